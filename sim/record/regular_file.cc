// SPDX-License-Identifier: MIT
#include "record/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavri::sim {

UniqueFd OpenRegularFile(const std::string& path, bool for_writing, std::string* error) {
  // O_NONBLOCK: the open of a FIFO returns (or fails) at once, and a device
  // is not waited for; it is cleared again for the regular file.
  const int flags = (for_writing ? O_WRONLY | O_CREAT : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd.valid()) {
    *error = errno == ENXIO ? "is not a regular file" : std::strerror(errno);
    return fd;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    *error = std::strerror(errno);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
    return UniqueFd();
  }
  if (fcntl(fd.get(), F_SETFL, for_writing ? O_WRONLY : O_RDONLY) != 0 ||
      (for_writing && ftruncate(fd.get(), 0) != 0)) {
    *error = std::strerror(errno);
    return UniqueFd();
  }
  return fd;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kavri::sim
