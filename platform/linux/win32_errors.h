// SPDX-License-Identifier: MIT
// Win32 error codes and values that the Linux platform layer reports beyond
// those the seam header names, and the one mapping from errno to them.
#ifndef KAVRIMOD_PLATFORM_LINUX_WIN32_ERRORS_H_
#define KAVRIMOD_PLATFORM_LINUX_WIN32_ERRORS_H_

#include "protocol/win32_errors.h"
#include "seam/win32.h"

#define ERROR_INVALID_FUNCTION 1u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_GEN_FAILURE 31u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_DISK_FULL 112u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_INVALID_ADDRESS 487u
#define WAIT_FAILED 0xFFFFFFFFu
#define FILE_MAP_READ 0x0004u

// The seam's and these, as the one table has them: every name of the table
// is a macro here or in the seam, with the table's value.
#define KAVRI_CHECK_WIN32_ERROR_ROW_(name, value) \
  static_assert((name) == (value), #name " differs from protocol/win32_errors.h");
KAVRI_WIN32_ERRORS(KAVRI_CHECK_WIN32_ERROR_ROW_)
#undef KAVRI_CHECK_WIN32_ERROR_ROW_

namespace kavri::platform {

// Sets the calling thread's last error, which GetLastError returns.
void SetLastError(DWORD error);

// The Win32 error that stands for an errno value. Values without a closer
// match give ERROR_GEN_FAILURE.
DWORD ErrorFromErrno(int error);

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_WIN32_ERRORS_H_
