// SPDX-License-Identifier: MIT
// GetVersion and GetCurrentProcessId.
#include <unistd.h>

#include "seam/win32.h"

// The NT family (bit 31 clear), major version 10, minor 0, build 0: the
// library opens the driver by its NT device path.
DWORD WINAPI GetVersion(void) { return 0x0000000Au; }

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
