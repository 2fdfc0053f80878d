// SPDX-License-Identifier: MIT
// The device directory: where the two ends of transport/message_format.h meet. The
// simulator serves its endpoints there and a client connects to them there
// (\\.\NAME is the socket DIR/NAME); the platform layer keeps its named
// sections there too. Both ends, and `kavri doctor`, find it and judge it by
// the functions below and by nothing else.
//
// Built into libkavrimod.so as well as into the simulator and kavri: no
// exceptions, nothing visible outside the program that links it.
#ifndef KAVRIMOD_TRANSPORT_DEVICE_DIRECTORY_H_
#define KAVRIMOD_TRANSPORT_DEVICE_DIRECTORY_H_

#include <sys/types.h>

#include <string>

namespace kavri::device_directory {

// The endpoint names, one per platform family's device path: \\.\kavrimod
// (the NT path, the one the library opens) and \\.\kavrimod.vxd (the 9x one).
inline constexpr const char* kEndpointNames[] = {"kavrimod", "kavrimod.vxd"};

// The simulator's control endpoint beside them: a stream socket that speaks
// JSON lines (the operator's view, fault plans and card models; see
// sim/README.md). Not a device path: the library never opens it.
inline constexpr const char* kControlEndpointName = "kavrimod.ctl";

// The one user the device directory, its endpoints and its sections belong
// to, and the only user a client and a simulator accept as their peer: the
// effective user, the one that owns every file the process makes and that
// SO_PEERCRED reports. A set-user-ID program thus trusts only its effective
// user's directory, never one of the user who started it.
uid_t DeviceUser();

// The user's runtime directory: $XDG_RUNTIME_DIR when it is an absolute path;
// otherwise (unset, empty or relative, which the XDG rules say to ignore)
// nullptr. A set-user-ID or set-group-ID process ignores the variable.
const char* RuntimeDirectory();

// Where the directory was found.
enum class Source {
  kDeviceDirVariable,  // KAVRIMOD_DEVICE_DIR
  kRuntimeDirectory,   // RuntimeDirectory() + "/kavrimod"
  kUserDefault,        // /tmp/kavrimod-<DeviceUser()>
};

struct Location {
  std::string path;
  Source source;
};

// KAVRIMOD_DEVICE_DIR when it is set and not empty (taken as it is, also
// when relative); otherwise RuntimeDirectory() + "/kavrimod" when there is
// one; otherwise /tmp/kavrimod-<DeviceUser()>. Read afresh at every call; a
// set-user-ID or set-group-ID process ignores the environment
// (secure_getenv) and always gets the last.
Location Find();

// Where `location` came from, for people: "KAVRIMOD_DEVICE_DIR",
// "XDG_RUNTIME_DIR", or "the default for user <uid>" (noting a relative
// XDG_RUNTIME_DIR that was ignored).
std::string SourceText(const Location& location);

// The verdict on a directory, in the order it is reached.
enum class Verdict {
  kTrusted,
  kMissing,           // nothing by that name (or a missing directory on the way)
  kInaccessible,      // it cannot be examined; `error` says why
  kSymbolicLink,      // the path names a symbolic link (the path leading to it may pass through links)
  kNotDirectory,      // something else than a directory
  kOtherOwner,        // it belongs to another user than DeviceUser()
  kWritableByOthers,  // group or others may write to it
  kNoOwnerAccess,     // its owner lacks read, write or search permission
};

struct Judgement {
  Verdict verdict = Verdict::kMissing;
  int error = 0;    // the errno of kInaccessible, else 0
  uid_t owner = 0;  // for kOtherOwner
  mode_t mode = 0;  // the permission bits, for kNoOwnerAccess
};

// Opens the directory `path` (relative to `dir_fd`, or to the working
// directory when AT_FDCWD) if it may be trusted: it is a directory itself,
// not a symbolic link to one; it belongs to DeviceUser(); neither group nor
// others may write to it; its owner may read, write and search it. Judges by
// the directory it opened, never by a second look at the path. Returns a
// descriptor (O_PATH, close-on-exec) good for the *at calls and fstat, or -1;
// either way *judgement says why.
int OpenTrusted(int dir_fd, const char* path, Judgement* judgement);

// What is wrong with a directory, to follow its name: "missing", "a symbolic
// link", "not a directory", "owned by uid 12 (this user is uid 1000)",
// "writable by group or others", "not readable, writable and searchable by
// its owner (mode 0500)", "inaccessible: <the system's text>". Empty for
// kTrusted.
std::string Reason(const Judgement& judgement);

}  // namespace kavri::device_directory

#endif  // KAVRIMOD_TRANSPORT_DEVICE_DIRECTORY_H_
