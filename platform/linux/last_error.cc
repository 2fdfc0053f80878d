// SPDX-License-Identifier: MIT
// GetLastError: one error value per thread, set by each platform function
// that fails (and by the few that report a detail on success).
#include <errno.h>

#include "seam/win32.h"
#include "win32_errors.h"

namespace kavri::platform {
namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

}  // namespace

void SetLastError(DWORD error) { last_error = error; }

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EPIPE:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace kavri::platform

DWORD WINAPI GetLastError(void) { return kavri::platform::last_error; }
