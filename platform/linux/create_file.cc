// SPDX-License-Identifier: MIT
// CreateFileA: opens a driver endpoint of the device directory.
//
// Only device names are opened: "\\.\NAME", NAME a plain file name (see
// IsPlainFileName). Any other name is refused with ERROR_INVALID_PARAMETER;
// the access, share mode, disposition and flags are not looked at, since a
// driver endpoint is always opened for requests.
#include "driver_file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "device_directory.h"
#include "seam/win32.h"
#include "win32_errors.h"

namespace kavri::platform {
namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

std::atomic<uint64_t> next_driver_id{1};

HANDLE OpenDriver(LPCSTR name) {
  const size_t prefix_length = sizeof kDevicePrefix - 1;
  if (name == nullptr || strncmp(name, kDevicePrefix, prefix_length) != 0 || !IsPlainFileName(name + prefix_length)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_SUCCESS;
  const std::string directory = device_directory::Find().path;
  const int dir_fd = OpenTrustedDirectory(AT_FDCWD, directory.c_str(), &error);
  if (dir_fd < 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  close(dir_fd);
  const uint64_t id = next_driver_id.fetch_add(1, std::memory_order_relaxed);
  std::unique_ptr<DriverTransport> first;
  std::unique_ptr<DriverEndpoint> endpoint =
      OpenDriverEndpoint(directory + "/" + (name + prefix_length), id, &first, &error);
  if (endpoint == nullptr) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto driver = std::make_unique<DriverFile>(id, std::move(endpoint));
  // A thread without per-thread storage could never send on the handle.
  if (!driver->AdoptTransport(std::move(first), &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertHandle(std::move(driver));
  if (handle == nullptr) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace
}  // namespace kavri::platform

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD /*access*/, DWORD /*share*/, LPSECURITY_ATTRIBUTES /*sa*/,
                          DWORD /*disposition*/, DWORD /*flags*/, HANDLE /*template_file*/) {
  return kavri::platform::OpenDriver(name);
}
