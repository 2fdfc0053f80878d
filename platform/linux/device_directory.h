// SPDX-License-Identifier: MIT
// The device directory as the platform layer sees it: the one place where a
// client finds the driver's endpoints (\\.\NAME is the socket DIR/NAME) and
// where named sections live (DIR/sections). Where it is and whether it may
// be trusted is decided in transport/device_directory.h; this gives the
// Win32 errors for it.
#ifndef KAVRIMOD_PLATFORM_LINUX_DEVICE_DIRECTORY_H_
#define KAVRIMOD_PLATFORM_LINUX_DEVICE_DIRECTORY_H_

#include <string>

#include "seam/win32.h"
#include "transport/device_directory.h"

namespace kavri::platform {

// The Win32 error that stands for a verdict other than kTrusted:
// ERROR_FILE_NOT_FOUND when it is missing (no driver there), ERROR_PATH_NOT_FOUND
// when it is not a directory, ERROR_ACCESS_DENIED when it may not be trusted
// (a symbolic link, another user's, writable by group or others, lacking its
// owner's permission), and the errno's error when it cannot be examined.
DWORD ErrorFromVerdict(const device_directory::Judgement& judgement);

// Opens the directory `path` (relative to `dir_fd`, or AT_FDCWD) if it may
// be trusted (device_directory::OpenTrusted). Returns the descriptor, or -1
// with *error set by ErrorFromVerdict.
int OpenTrustedDirectory(int dir_fd, const char* path, DWORD* error);

// Whether `name` may stand as one entry of a directory: not empty, not "."
// or "..", no '/' and no '\\', and at most NAME_MAX bytes.
bool IsPlainFileName(const std::string& name);

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_DEVICE_DIRECTORY_H_
