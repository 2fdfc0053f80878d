// SPDX-License-Identifier: MIT
#include "server/device_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavri::sim {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

}  // namespace

UniqueFd PrepareDeviceDirectory(const std::string& path) {
  if (path.empty()) Fail("the device directory name is empty");
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) FailErrno("cannot create device directory " + path);
  device_directory::Judgement judgement;
  const UniqueFd dir(device_directory::OpenTrusted(AT_FDCWD, path.c_str(), &judgement));
  if (!dir.valid()) Fail("device directory " + path + " is " + device_directory::Reason(judgement));
  const std::string lock_path = path + "/" + kLockName;
  UniqueFd lock(openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) FailErrno("cannot open " + lock_path);
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) Fail("another simulator already serves in " + path);
    FailErrno("cannot lock " + lock_path);
  }
  return lock;
}

}  // namespace kavri::sim
