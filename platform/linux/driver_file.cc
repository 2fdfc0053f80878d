// SPDX-License-Identifier: MIT
// The driver handle (DriverFile), and each thread's links to the drivers it
// sends to.
//
// A thread finds its link to a driver handle in its own list (per-thread
// storage through a pthread key, whose destructor closes the thread's links
// when it ends), so a request takes no lock shared with other threads. A
// link's transport is used only by its own thread, while that thread holds
// the driver handle pinned; the handle's destructor, which closes every
// link, runs only when no call pins it any more.
#include "driver_file.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "card_windows.h"
#include "fork_locks.h"
#include "process_exit.h"
#include "seam/win32.h"
#include "transport/protocol.h"
#include "win32_errors.h"

namespace kavri::platform {

struct DriverLink {
  DriverLink(uint64_t id, std::unique_ptr<DriverTransport> t) : driver_id(id), transport(std::move(t)) {}

  const uint64_t driver_id;
  std::unique_ptr<DriverTransport> transport;  // null once the handle closed it
  std::atomic<bool> closed{false};
};

namespace {

// A forked child must not speak on its parent's connections: links made
// before a fork are dropped, unused, in the child.
std::atomic<uint64_t> fork_generation{0};

struct ThreadLinks {
  uint64_t fork_generation = 0;
  std::vector<std::shared_ptr<DriverLink>> links;
};

void DeleteThreadLinks(void* links) { delete static_cast<ThreadLinks*>(links); }

struct ThreadKey {
  std::once_flag once;
  pthread_key_t key{};
  std::atomic<bool> ready{false};
};

// Never destroyed: the detach sequence still sends a request while the
// library unloads.
ThreadKey& thread_key() {
  static ThreadKey* const k = new ThreadKey();
  return *k;
}

// The calling thread's links, made on first use; nullptr when the system
// has no per-thread storage left.
ThreadLinks* CurrentThreadLinks() {
  ThreadKey& k = thread_key();
  std::call_once(k.once, [&k] {
    if (pthread_key_create(&k.key, DeleteThreadLinks) == 0) k.ready.store(true, std::memory_order_release);
  });
  if (!k.ready.load(std::memory_order_acquire)) return nullptr;
  auto* links = static_cast<ThreadLinks*>(pthread_getspecific(k.key));
  if (links == nullptr) {
    links = new ThreadLinks();
    if (pthread_setspecific(k.key, links) != 0) {
      delete links;
      return nullptr;
    }
    links->fork_generation = fork_generation.load(std::memory_order_relaxed);
  }
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (links->fork_generation != generation) {
    links->links.clear();
    links->fork_generation = generation;
  }
  return links;
}

}  // namespace

Mutex& DriverLinksMutex() {
  // Never destroyed, like the handles whose links it guards.
  static Mutex* const mu = [] {
    RegisterForkHandlers();
    return new Mutex();
  }();
  return *mu;
}

void ForgetLinksInChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

DriverFile::DriverFile(uint64_t id, std::unique_ptr<DriverEndpoint> endpoint)
    : Object(kKind), id_(id), endpoint_(std::move(endpoint)) {}

DriverFile::~DriverFile() {
  {
    MutexLock lock(DriverLinksMutex());
    for (const std::weak_ptr<DriverLink>& weak : links_) {
      if (std::shared_ptr<DriverLink> link = weak.lock()) {
        link->transport.reset();
        link->closed.store(true, std::memory_order_release);
      }
    }
  }
  RevokeAllWindows(id_);
}

bool DriverFile::AdoptTransport(std::unique_ptr<DriverTransport> transport, DWORD* error) {
  return AddThreadLink(std::move(transport), error) != nullptr;
}

DriverLink* DriverFile::AddThreadLink(std::unique_ptr<DriverTransport> transport, DWORD* error) {
  ThreadLinks* links = CurrentThreadLinks();
  if (links == nullptr) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  auto link = std::make_shared<DriverLink>(id_, std::move(transport));
  {
    MutexLock lock(DriverLinksMutex());
    std::erase_if(links_, [](const std::weak_ptr<DriverLink>& weak) { return weak.expired(); });
    links_.push_back(link);
  }
  links->links.push_back(link);
  return link.get();
}

DriverLink* DriverFile::ThreadLink(DWORD* error, bool* fresh) {
  *fresh = false;
  ThreadLinks* links = CurrentThreadLinks();
  if (links == nullptr) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // Links of handles closed since the thread last looked are dropped here.
  std::erase_if(links->links,
                [](const std::shared_ptr<DriverLink>& link) { return link->closed.load(std::memory_order_acquire); });
  for (const std::shared_ptr<DriverLink>& link : links->links) {
    if (link->driver_id == id_) return link.get();
  }
  *fresh = true;
  return Reconnect(error);
}

DriverLink* DriverFile::Reconnect(DWORD* error) {
  bool gone = false;
  std::unique_ptr<DriverTransport> transport = endpoint_->Connect(error, &gone);
  if (gone) gone_.store(true, std::memory_order_release);
  if (transport == nullptr) return nullptr;
  return AddThreadLink(std::move(transport), error);
}

void DriverFile::DropThreadLink() {
  ThreadLinks* links = CurrentThreadLinks();
  if (links == nullptr) return;
  std::erase_if(links->links, [this](const std::shared_ptr<DriverLink>& link) { return link->driver_id == id_; });
}

bool DriverFile::Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  *returned = 0;
  WatchForProcessExit();
  DWORD error = ERROR_BROKEN_PIPE;
  bool fresh = false;
  DriverLink* link = gone_.load(std::memory_order_acquire) ? nullptr : ThreadLink(&error, &fresh);
  CallResult result;
  result.error = error;
  if (link != nullptr) {
    result = link->transport->Call(code, in, in_size, out, out_size);
    if (result.broken) DropThreadLink();
    // The driver never saw the request: an old connection that ended since
    // the last request (the driver closed it, or refused it) is no reason to
    // fail it. Once, so that a driver that closes at once cannot hold a
    // thread here.
    if (result.unsent && !fresh) {
      link = Reconnect(&error);
      result = CallResult();
      result.error = error;
      if (link != nullptr) {
        result = link->transport->Call(code, in, in_size, out, out_size);
        if (result.broken) DropThreadLink();
      }
    }
  }
  *returned = result.returned;
  if (!result.ok) SetLastError(result.error);
  return result.ok;
}

void EndThreadLinks() {
  ThreadKey& k = thread_key();
  if (!k.ready.load(std::memory_order_acquire)) return;
  if (auto* links = static_cast<ThreadLinks*>(pthread_getspecific(k.key))) links->links.clear();
}

void ReleaseThreadLinks() {
  ThreadKey& k = thread_key();
  if (!k.ready.exchange(false, std::memory_order_acq_rel)) return;
  DeleteThreadLinks(pthread_getspecific(k.key));
  pthread_setspecific(k.key, nullptr);
  pthread_key_delete(k.key);
}

}  // namespace kavri::platform
