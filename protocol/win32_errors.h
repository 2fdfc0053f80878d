// SPDX-License-Identifier: MIT
// The Win32 error values of the system: the one table of them. They cross
// the wire in a failed reply (a DeviceIoControl that fails with one, as the
// driver answers it), the platform layer reports them through GetLastError,
// and the test bench plants them by name. The seam header and the platform
// layer keep their Win32 macro names (on Windows they come from the system's
// own headers) and check them against this table at compile time
// (platform/linux/win32_errors.h).
#ifndef KAVRIMOD_PROTOCOL_WIN32_ERRORS_H_
#define KAVRIMOD_PROTOCOL_WIN32_ERRORS_H_

#include <stdint.h>

#include <string_view>

// X(name, value), in the order of their values.
#define KAVRI_WIN32_ERRORS(X)        \
  X(ERROR_SUCCESS, 0)                \
  X(ERROR_INVALID_FUNCTION, 1)       \
  X(ERROR_FILE_NOT_FOUND, 2)         \
  X(ERROR_PATH_NOT_FOUND, 3)         \
  X(ERROR_TOO_MANY_OPEN_FILES, 4)    \
  X(ERROR_ACCESS_DENIED, 5)          \
  X(ERROR_INVALID_HANDLE, 6)         \
  X(ERROR_NOT_ENOUGH_MEMORY, 8)      \
  X(ERROR_GEN_FAILURE, 31)           \
  X(ERROR_INVALID_PARAMETER, 87)     \
  X(ERROR_BROKEN_PIPE, 109)          \
  X(ERROR_DISK_FULL, 112)            \
  X(ERROR_ALREADY_EXISTS, 183)       \
  X(ERROR_FILENAME_EXCED_RANGE, 206) \
  X(ERROR_INVALID_ADDRESS, 487)      \
  X(ERROR_IO_PENDING, 997)

namespace kavri::win32 {

struct NamedError {
  std::string_view name;
  uint32_t value;
};

inline constexpr NamedError kErrors[] = {
#define KAVRI_WIN32_ERROR_ENTRY_(name, value) {#name, value},
    KAVRI_WIN32_ERRORS(KAVRI_WIN32_ERROR_ENTRY_)
#undef KAVRI_WIN32_ERROR_ENTRY_
};

// Never defined: reaching it in a constant evaluation is a compile error.
void NotAWin32ErrorOfTheTable();

// The value of the error named `name` in the table, at compile time; a name
// the table lacks does not compile.
consteval uint32_t ErrorValue(std::string_view name) {
  for (const NamedError& error : kErrors) {
    if (error.name == name) return error.value;
  }
  NotAWin32ErrorOfTheTable();
  return 0;
}

}  // namespace kavri::win32

#endif  // KAVRIMOD_PROTOCOL_WIN32_ERRORS_H_
