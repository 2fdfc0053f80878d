// SPDX-License-Identifier: MIT
#include "device_directory.h"

#include <limits.h>

#include "win32_errors.h"

namespace kavri::platform {

// Turns directory verdicts into Win32 errors and checks names that callers join to the directory's
// path.
DWORD ErrorFromVerdict(const device_directory::Judgement& judgement) {
  using device_directory::Verdict;
  switch (judgement.verdict) {
    case Verdict::kTrusted:
      return ERROR_SUCCESS;
    case Verdict::kMissing:
      return ERROR_FILE_NOT_FOUND;
    case Verdict::kInaccessible:
      return ErrorFromErrno(judgement.error);
    case Verdict::kNotDirectory:
      return ERROR_PATH_NOT_FOUND;
    case Verdict::kSymbolicLink:
    case Verdict::kOtherOwner:
    case Verdict::kWritableByOthers:
    case Verdict::kNoOwnerAccess:
      return ERROR_ACCESS_DENIED;
  }
  // The switch has no default, so only a value outside the listed verdicts gets here.
  return ERROR_GEN_FAILURE;
}

int OpenTrustedDirectory(int dir_fd, const char* path, DWORD* error) {
  device_directory::Judgement judgement;
  const int fd = device_directory::OpenTrusted(dir_fd, path, &judgement);
  // On success *error keeps the caller's value.
  if (fd < 0) *error = ErrorFromVerdict(judgement);
  return fd;
}

// OpenDriver appends the name after a "/", so refusing separators and ".." keeps the path an entry
// of that directory.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find_first_of("/\\") == std::string::npos;
}

}  // namespace kavri::platform
