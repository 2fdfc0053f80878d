// SPDX-License-Identifier: MIT
#include "server/link_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavri::sim {
namespace {

// The id of the stop event in the epoll set; watches count from 1.
constexpr uint64_t kStopId = 0;

}  // namespace

LinkWatcher::LinkWatcher() : epoll_(epoll_create1(EPOLL_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = kStopId;
  if (!epoll_.valid() || !stop_.valid() || epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &event) != 0) {
    throw std::runtime_error(std::string("cannot watch the links' sockets: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] { Run(); });
}

LinkWatcher::~LinkWatcher() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stop_.get(), &one, sizeof one);
  thread_.join();
}

uint64_t LinkWatcher::Watch(int fd, std::function<void()> ring, std::string* problem) {
  MutexLock lock(mu_);
  const uint64_t id = next_id_++;
  rings_.emplace(id, std::move(ring));
  epoll_event event = {};
  // Edge-triggered: a ring for each arrival, none for what waits unread.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    *problem = std::string("cannot watch a link's socket: ") + std::strerror(errno);
    rings_.erase(id);
    return 0;
  }
  return id;
}

void LinkWatcher::Forget(uint64_t id, int fd) {
  MutexLock lock(mu_);
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  rings_.erase(id);
}

void LinkWatcher::Run() {
  epoll_event events[64];
  while (true) {
    const int count = epoll_wait(epoll_.get(), events, 64, -1);
    if (count < 0) continue;  // a signal: nothing else fails a wait on a valid set
    MutexLock lock(mu_);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kStopId) return;
      const auto ring = rings_.find(events[i].data.u64);
      if (ring != rings_.end()) ring->second();
    }
  }
}

}  // namespace kavri::sim
