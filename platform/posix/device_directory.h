// The device directory: the one place where a client finds the driver's
// endpoints (\\.\NAME is the socket DIR/NAME) and where named sections live
// (DIR/sections). It plays the part of the system's device namespace.
#ifndef KAVRIMOD_PLATFORM_POSIX_DEVICE_DIRECTORY_H_
#define KAVRIMOD_PLATFORM_POSIX_DEVICE_DIRECTORY_H_

#include <string>

#include "seam/win32.h"

namespace kavri::posix {

// KAVRIMOD_DEVICE_DIR when it is set and not empty; otherwise
// $XDG_RUNTIME_DIR/kavrimod when XDG_RUNTIME_DIR is an absolute path;
// otherwise /tmp/kavrimod-<uid>. Read afresh at every call; a set-user-ID
// or set-group-ID process ignores both variables.
std::string DeviceDirectory();

// Opens the directory `path` if the calling user may trust it: it belongs to
// the user (getuid()) and neither its group nor others may write to it.
// Returns a descriptor (close-on-exec), or -1 with *error set:
// ERROR_FILE_NOT_FOUND when it does not exist, ERROR_PATH_NOT_FOUND when it
// is not a directory, ERROR_ACCESS_DENIED when it may not be trusted.
int OpenTrustedDirectory(const std::string& path, DWORD* error);

// Whether `name` may stand as one entry of a directory: not empty, not "."
// or "..", no '/' and no '\\', and at most NAME_MAX bytes.
bool IsPlainFileName(const std::string& name);

}  // namespace kavri::posix

#endif  // KAVRIMOD_PLATFORM_POSIX_DEVICE_DIRECTORY_H_
