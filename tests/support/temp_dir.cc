#include "temp_dir.h"

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace kavri::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (error) ADD_FAILURE() << "could not remove " << path_ << ": " << error.message();
}

}  // namespace kavri::testing
