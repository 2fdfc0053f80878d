// SPDX-License-Identifier: MIT
// One thread that watches the sockets of many links at once (one epoll set)
// and rings a link's bell each time its socket gets something to read or
// ends, so that the thread serving a link can sleep without a time-out: an
// idle link costs the simulator nothing, however many there are.
#ifndef KAVRIMOD_SIM_SERVER_LINK_WATCHER_H_
#define KAVRIMOD_SIM_SERVER_LINK_WATCHER_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "driver/unique_fd.h"

namespace kavri::sim {

class LinkWatcher {
 public:
  // Throws std::runtime_error when the epoll set or its thread cannot be made.
  LinkWatcher();
  // Stops the thread. REQUIRES: every watch forgotten.
  ~LinkWatcher();
  LinkWatcher(const LinkWatcher&) = delete;
  LinkWatcher& operator=(const LinkWatcher&) = delete;

  // Calls `ring` on the watcher's thread each time socket `fd` gets
  // something to read or ends (once at once when it has already), until
  // Forget. Returns the watch's id, or 0 with *problem when the socket
  // cannot be watched.
  uint64_t Watch(int fd, std::function<void()> ring, std::string* problem) EXCLUDES(mu_);

  // Ends watch `id` of socket `fd`: once it returns, its ring is not called
  // again. REQUIRES: `fd` is still open.
  void Forget(uint64_t id, int fd) EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  UniqueFd epoll_;
  UniqueFd stop_;
  Mutex mu_;  // held while a ring is called: Forget waits for it
  std::unordered_map<uint64_t, std::function<void()>> rings_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::thread thread_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_LINK_WATCHER_H_
