// SPDX-License-Identifier: MIT
#include "scoped_env.h"

#include <stdlib.h>

namespace kavri::testing {

// Saves the variable's old value before changing it, keeping an unset variable apart from one set
// to an empty string, so that destruction restores either.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  if (old != nullptr) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace kavri::testing
