// SPDX-License-Identifier: MIT
// A fresh directory (mode 0700) under /tmp for one test, removed with all it
// holds when it goes, even parts that the test made unreadable or
// unwritable. A directory that cannot be made or removed fails the test.
#ifndef KAVRIMOD_TESTS_SUPPORT_TEMP_DIR_H_
#define KAVRIMOD_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace kavri::testing {

class TempDir {
 public:
  // Makes /tmp/PREFIX-XXXXXX.
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory; empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_SUPPORT_TEMP_DIR_H_
