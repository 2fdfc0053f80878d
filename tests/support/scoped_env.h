// SPDX-License-Identifier: MIT
// Sets (or, with a null value, unsets) an environment variable of this
// process for its lifetime, and puts back what was there. Only for a test
// that has no other thread reading the environment meanwhile.
#ifndef KAVRIMOD_TESTS_SUPPORT_SCOPED_ENV_H_
#define KAVRIMOD_TESTS_SUPPORT_SCOPED_ENV_H_

#include <optional>
#include <string>

namespace kavri::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_SUPPORT_SCOPED_ENV_H_
