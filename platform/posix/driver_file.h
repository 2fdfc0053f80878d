// The driver handle: what CreateFileA("\\.\NAME") opens and DeviceIoControl
// sends on.
//
// Each thread that sends on a driver handle has its own transport to the
// driver, made at its first request (the thread that opened the handle keeps
// the connection made by the open), so threads never wait for one another.
// A thread's transports close when the thread ends; all of them close, and
// the driver's memory windows are unmapped, when the handle closes. Once the
// driver is found gone, every later request on the handle fails at once
// with ERROR_BROKEN_PIPE.
#ifndef KAVRIMOD_PLATFORM_POSIX_DRIVER_FILE_H_
#define KAVRIMOD_PLATFORM_POSIX_DRIVER_FILE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "driver_transport.h"
#include "handles.h"
#include "seam/win32.h"

namespace kavri::posix {

struct DriverLink;

class DriverFile : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kDriver;

  // `id` is unique for the life of the process; grants are kept under it.
  DriverFile(uint64_t id, std::unique_ptr<DriverEndpoint> endpoint);
  ~DriverFile() override;

  // Makes `transport` the calling thread's link to the driver.
  void AdoptTransport(std::unique_ptr<DriverTransport> transport);

  // DeviceIoControl's request: returns its outcome and sets *returned; sets
  // the last error when it returns false.
  bool Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned);

 private:
  // The calling thread's link, connected if it has none yet; owned by the
  // thread's list, valid until the thread drops it.
  DriverLink* ThreadLink(DWORD* error);
  DriverLink* AddThreadLink(std::unique_ptr<DriverTransport> transport, DWORD* error);
  void DropThreadLink();

  const uint64_t id_;
  const std::unique_ptr<DriverEndpoint> endpoint_;
  std::atomic<bool> gone_{false};
  std::mutex links_mu_;  // guards links_
  std::vector<std::weak_ptr<DriverLink>> links_;
};

// Closes the calling thread's links to every driver, as the thread's end
// does: a pooled thread whose routine has returned ends this way.
void EndThreadLinks();

// Lets go of the calling thread's links and of the per-thread storage, so
// that no thread-exit hook into the library remains. REQUIRES: the library
// is being unloaded and every driver handle is closed.
void ReleaseThreadLinks();

}  // namespace kavri::posix

#endif  // KAVRIMOD_PLATFORM_POSIX_DRIVER_FILE_H_
