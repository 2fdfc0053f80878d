// A fresh directory under /tmp for one test, removed with all it holds when
// the test is done with it.
#ifndef KAVRI_TESTS_SUPPORT_TEMP_DIR_H_
#define KAVRI_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace kavri::testing {

class TempDir {
 public:
  // Makes /tmp/PREFIX-XXXXXX; path() is empty (and the test failed) when it
  // could not be made.
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kavri::testing

#endif  // KAVRI_TESTS_SUPPORT_TEMP_DIR_H_
