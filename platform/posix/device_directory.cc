/*
 * Chooses the directory of the driver's endpoints from the environment or the user id, opens
 * directories after checking owner and mode, and tests single entry names.
 */
#include "device_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win32_errors.h"

namespace kavri::posix {

std::string DeviceDirectory() {
  const char* configured = secure_getenv("KAVRIMOD_DEVICE_DIR");
  if (configured != nullptr && configured[0] != '\0') return configured;
  const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/kavrimod";
  return "/tmp/kavrimod-" + std::to_string(getuid());
}

int OpenTrustedDirectory(const std::string& path, DWORD* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = ErrorFromErrno(errno);
    return -1;
  }
  // The checks read the open descriptor, not the path, so the directory examined is the one
  // returned even if the path is renamed meanwhile.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = ErrorFromErrno(errno);
  } else if (st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = ERROR_ACCESS_DENIED;
  } else {
    return fd;
  }
  // *error is already set, so close may change errno without harm.
  close(fd);
  return -1;
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find_first_of("/\\") == std::string::npos;
}

}  // namespace kavri::posix
