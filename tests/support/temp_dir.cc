// SPDX-License-Identifier: MIT
#include "temp_dir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace kavri::testing {
namespace {

namespace fs = std::filesystem;

// Gives the owner every right on each directory under `dir` (not following
// symbolic links), so that its whole content can be listed and removed.
void MakeRemovable(const fs::path& dir) {
  chmod(dir.c_str(), S_IRWXU);
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    if (entry.is_directory(error) && !entry.is_symlink(error)) MakeRemovable(entry.path());
  }
}

}  // namespace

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
  MakeRemovable(path_);
  std::error_code error;
  fs::remove_all(path_, error);
  if (error) ADD_FAILURE() << "could not remove " << path_ << ": " << error.message();
}

}  // namespace kavri::testing
