// SPDX-License-Identifier: MIT
#include "driver/window.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavri::sim {

// Makes the window as an anonymous memory file, sized and then sealed; an early return closes the
// descriptor through UniqueFd.
Window Window::Create(const std::string& label, uint32_t size, std::string* error) {
  UniqueFd fd(memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) {
    *error = std::string("memfd_create: ") + std::strerror(errno);
    return Window();
  }
  const long page = sysconf(_SC_PAGESIZE);
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes need 2 pages, so the file gets
  // 8192. The sum is 64-bit so that a size near 4 GiB does not wrap.
  const uint64_t pages = (static_cast<uint64_t>(size) + static_cast<uint64_t>(page) - 1) / static_cast<uint64_t>(page);
  if (ftruncate(fd.get(), static_cast<off_t>(pages * static_cast<uint64_t>(page))) != 0) {
    *error = std::string("ftruncate: ") + std::strerror(errno);
    return Window();
  }
  // Must follow ftruncate, which F_SEAL_GROW would make fail. F_SEAL_SEAL keeps holders of a
  // duplicate from adding seals, such as one against writing.
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    *error = std::string("sealing: ") + std::strerror(errno);
    return Window();
  }
  return Window(std::move(fd), size);
}

UniqueFd Window::Duplicate() const { return UniqueFd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)); }

}  // namespace kavri::sim
