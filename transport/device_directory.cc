// SPDX-License-Identifier: MIT
#include "transport/device_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kavri::device_directory {
namespace {

// Picks the device directory from the environment or a per-user default, and opens a directory
// only if its type, owner and permission bits pass. Find returns a path with its source, which
// SourceText puts into words. OpenTrusted opens a path and has Judge examine the descriptor;
// Reason turns the resulting Judgement into text. The default path and the owner check both take
// their user from DeviceUser, so they agree on whose directory it is.
constexpr mode_t kOwnerAccess = S_IRUSR | S_IWUSR | S_IXUSR;

// The judgement on what `fd` is (opened without following a link).
Judgement Judge(int fd) {
  Judgement judgement;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    judgement.verdict = Verdict::kInaccessible;
    judgement.error = errno;
  } else if (S_ISLNK(st.st_mode)) {
    // A link gets this far because O_PATH together with O_NOFOLLOW opens the link itself instead
    // of failing.
    judgement.verdict = Verdict::kSymbolicLink;
  } else if (!S_ISDIR(st.st_mode)) {
    judgement.verdict = Verdict::kNotDirectory;
  } else if (st.st_uid != DeviceUser()) {
    judgement.verdict = Verdict::kOtherOwner;
    judgement.owner = st.st_uid;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Either write bit is enough: 0775 stops here, while 0755 goes on, as reading by others is
    // accepted.
    judgement.verdict = Verdict::kWritableByOthers;
  } else if ((st.st_mode & kOwnerAccess) != kOwnerAccess) {
    // All three bits must be present: 0500 masked with 0700 stays 0500, so a missing write bit
    // fails.
    judgement.verdict = Verdict::kNoOwnerAccess;
    // The mask drops the file type, so 040500 is kept as 0500.
    judgement.mode = st.st_mode & 07777;
  } else {
    judgement.verdict = Verdict::kTrusted;
  }
  return judgement;
}

}  // namespace

uid_t DeviceUser() { return geteuid(); }

const char* RuntimeDirectory() {
  const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
  // An empty value fails the test as well, its first character being the terminator.
  return runtime != nullptr && runtime[0] == '/' ? runtime : nullptr;
}

Location Find() {
  const char* configured = secure_getenv("KAVRIMOD_DEVICE_DIR");
  if (configured != nullptr && configured[0] != '\0') return {configured, Source::kDeviceDirVariable};
  if (const char* runtime = RuntimeDirectory()) return {std::string(runtime) + "/kavrimod", Source::kRuntimeDirectory};
  return {"/tmp/kavrimod-" + std::to_string(DeviceUser()), Source::kUserDefault};
}

std::string SourceText(const Location& location) {
  switch (location.source) {
    case Source::kDeviceDirVariable:
      return "KAVRIMOD_DEVICE_DIR";
    case Source::kRuntimeDirectory:
      return "XDG_RUNTIME_DIR";
    case Source::kUserDefault:
      break;
  }
  std::string text = "the default for user " + std::to_string(DeviceUser());
  const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
  // Only a relative value earns the note; an unset or empty one counts as not given.
  if (runtime != nullptr && runtime[0] != '\0' && runtime[0] != '/') {
    text += "; XDG_RUNTIME_DIR is ignored, not being an absolute path";
  }
  return text;
}

int OpenTrusted(int dir_fd, const char* path, Judgement* judgement) {
  // O_PATH needs no read permission on the directory itself, so one its owner cannot read still
  // opens and can be judged kNoOwnerAccess.
  const int fd = openat(dir_fd, path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *judgement = Judgement{};
    // ENOENT keeps the default verdict, kMissing; other errors are reported with their errno.
    if (errno != ENOENT) {
      judgement->verdict = Verdict::kInaccessible;
      judgement->error = errno;
    }
    return -1;
  }
  *judgement = Judge(fd);
  // Only here does the descriptor pass to the caller, who must close it; after any other verdict
  // it is closed below.
  if (judgement->verdict == Verdict::kTrusted) return fd;
  close(fd);
  return -1;
}

std::string Reason(const Judgement& judgement) {
  switch (judgement.verdict) {
    case Verdict::kTrusted:
      return "";
    case Verdict::kMissing:
      return "missing";
    case Verdict::kInaccessible:
      return "inaccessible: " + std::generic_category().message(judgement.error);
    case Verdict::kSymbolicLink:
      return "a symbolic link";
    case Verdict::kNotDirectory:
      return "not a directory";
    case Verdict::kOtherOwner:
      return "owned by uid " + std::to_string(judgement.owner) + " (this user is uid " + std::to_string(DeviceUser()) +
             ")";
    case Verdict::kWritableByOthers:
      return "writable by group or others";
    case Verdict::kNoOwnerAccess: {
      // The mode was masked to 07777, so four digits and the terminator fit; 0500 prints with its
      // leading zero.
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(judgement.mode));
      return std::string("not readable, writable and searchable by its owner (mode ") + mode + ")";
    }
  }
  return "";
}

}  // namespace kavri::device_directory
