// SPDX-License-Identifier: MIT
// The driver handle: what CreateFileA("\\.\NAME") opens and DeviceIoControl
// sends on.
//
// Each thread that sends on a driver handle has its own transport to the
// driver, made at its first request (the thread that opened the handle keeps
// the connection made by the open), so threads never wait for one another.
// A thread's transports close when the thread ends; all of them close, and
// the driver's memory windows are unmapped, when the handle closes (but not
// at process exit: see process_exit.h).
//
// A connection that fails costs only the call that meets it: a request that
// could not be sent on the thread's existing connection is sent once more on
// a new one; a connection that ends while the reply is awaited fails that
// call with ERROR_BROKEN_PIPE, and a failed connection attempt with its own
// error; the thread's next request connects anew. Only once the endpoint
// finds the driver instance gone does every later request on the handle
// fail at once with ERROR_BROKEN_PIPE.
#ifndef KAVRIMOD_PLATFORM_LINUX_DRIVER_FILE_H_
#define KAVRIMOD_PLATFORM_LINUX_DRIVER_FILE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "driver_transport.h"
#include "fork_locks.h"
#include "handles.h"
#include "seam/win32.h"

namespace kavri::platform {

struct DriverLink;

class DriverFile : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kDriver;

  // `id` is unique for the life of the process; grants are kept under it.
  DriverFile(uint64_t id, std::unique_ptr<DriverEndpoint> endpoint);
  ~DriverFile() override;

  // Makes `transport` the calling thread's link to the driver; false, with
  // *error set, when the thread has no per-thread storage left for it.
  bool AdoptTransport(std::unique_ptr<DriverTransport> transport, DWORD* error);

  // DeviceIoControl's request: returns its outcome and sets *returned; sets
  // the last error when it returns false.
  bool Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned);

 private:
  // The calling thread's link, connected if it has none yet; owned by the
  // thread's list, valid until the thread drops it.
  // Sets *fresh when it connected.
  DriverLink* ThreadLink(DWORD* error, bool* fresh);
  DriverLink* Reconnect(DWORD* error);
  DriverLink* AddThreadLink(std::unique_ptr<DriverTransport> transport, DWORD* error);
  void DropThreadLink();

  const uint64_t id_;
  const std::unique_ptr<DriverEndpoint> endpoint_;
  std::atomic<bool> gone_{false};
  std::vector<std::weak_ptr<DriverLink>> links_ GUARDED_BY(DriverLinksMutex());
};

// Closes the calling thread's links to every driver, as the thread's end
// does: a pooled thread whose routine has returned ends this way.
void EndThreadLinks();

// Lets go of the calling thread's links and of the per-thread storage, so
// that no thread-exit hook into the library remains. REQUIRES: the library
// is being unloaded while the process goes on (not at exit, when other
// threads may still send), and every driver handle is closed.
void ReleaseThreadLinks();

// In a forked child: the links made before the fork are the parent's, and
// are dropped, unused, at each thread's next request. Async-signal-safe.
void ForgetLinksInChild();

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_DRIVER_FILE_H_
