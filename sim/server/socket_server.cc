// SPDX-License-Identifier: MIT
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "server/device_directory.h"
#include "server/limits.h"
#include "server/refusals.h"
#include "server/server.h"
#include "server/session.h"
#include "server/sized_thread.h"
#include "server/slot_channel.h"
#include "server/socket_channel.h"
#include "transport/process_descriptor.h"

namespace kavri::sim {

namespace {

// A connection thread's stack: ample for a connection's buffers and the
// driver's calls, even under the sanitizers, and small enough that the
// thousands of connections a process may hold fit in a 32-bit address space.
constexpr size_t kConnectionStackSize = 512 * 1024;

[[noreturn]] void FailErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

sockaddr_un Address(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit as well: with a sun_path of 108 bytes, a path of 107 passes and
  // one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("endpoint path " + path + " is longer than " +
                             std::to_string(sizeof address.sun_path - 1) + " bytes");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// True when something accepts connections at `path`.
bool Listening(const std::string& path) {
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!probe.valid()) FailErrno("socket");
  const sockaddr_un address = Address(path);
  // A socket file whose server is gone refuses the connection, which is how Listen tells a stale
  // endpoint from a live one.
  return connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

class SocketServer : public Server {
 public:
  // refusals_ copies nothing from the parameter but reads options_, so options_ must stay declared
  // before it; by then WithLog has made sure of a log function.
  SocketServer(Driver& driver, ServerOptions options)
      : driver_(driver),
        options_(WithLog(std::move(options))),
        refusals_(driver, options_.refusal_wait, options_.log) {}
  ~SocketServer() override { Stop(); }

  void Start() override;
  void Stop() override;
  std::map<uint32_t, uint32_t> Connections() override;

 private:
  struct Endpoint {
    std::string path;
    UniqueFd fd;
    // Device and inode of the socket file as bound, by which RemoveEndpoints knows its own file.
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // An entry lives from Admit until Reap or Stop has taken its thread, so it outlasts the
  // connection itself. Inside this class the name hides the protocol session, which Serve
  // therefore calls sim::Session.
  struct Session {
    // Not owned: the connection's thread closes it. While mu_ is held and this is not -1, the
    // descriptor is still open, so a shutdown cannot hit a reused number.
    int fd = -1;  // -1 once the session has ended
    uint32_t pid = 0;
    uint64_t process = 0;  // the serial of its Process
    SizedThread thread;
  };
  // A client process, watched while it has a connection or an opening.
  struct Process {
    UniqueFd pidfd;
    uint64_t serial = 0;  // tells it from a later process of the same pid
    // Raised by Admit and lowered by Reap, so a connection that has ended counts until it is
    // reaped.
    size_t connections = 0;
  };

  static ServerOptions WithLog(ServerOptions options);
  void Listen(const std::string& name);
  void RemoveEndpoints();
  void AcceptLoop();
  void Accept(int listener);
  // Takes connection `fd` of `peer` on, or refuses it. Acceptor thread only.
  void Admit(UniqueFd fd, const Peer& peer);
  void Refuse(UniqueFd fd, const Peer& peer, const std::string& why);
  // Process `pid` has exited: its openings end, and so does every connection
  // still open under its pid (copies a child of it holds).
  void ProcessGone(uint32_t pid);
  void Serve(uint64_t id, UniqueFd fd, Peer peer);
  void Reap();
  void Wake();

  Driver& driver_;
  ServerOptions options_;
  ConnectionLimits limits_;
  bool started_ = false;
  UniqueFd dir_lock_;
  std::vector<Endpoint> endpoints_;
  UniqueFd wake_;
  // What the slot links share (their sockets' watcher, their turns): while
  // started, with the shared-memory transport.
  std::unique_ptr<SlotChannel::Links> links_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  Mutex mu_;
  std::unordered_map<uint64_t, Session> sessions_ GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);
  std::unordered_map<uint32_t, Process> processes_;  // by pid; acceptor thread only once started
  Refusals refusals_;                                // acceptor thread only once started
  uint64_t next_id_ = 1;                             // sessions and processes; acceptor thread only
  bool short_of_resources_ = false;                  // acceptor thread only
};

ServerOptions SocketServer::WithLog(ServerOptions options) {
  if (!options.log)
    options.log = [](const std::string& line) { std::fprintf(stderr, "kavrimod-sim: %s\n", line.c_str()); };
  return options;
}

void SocketServer::Listen(const std::string& name) {
  Endpoint endpoint;
  endpoint.path = options_.device_dir + "/" + name;
  const sockaddr_un address = Address(endpoint.path);
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path counts as something other than a
  // socket and is left alone.
  if (lstat(endpoint.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(endpoint.path + " exists and is not a socket");
    if (Listening(endpoint.path)) throw std::runtime_error("another simulator already serves at " + endpoint.path);
    // bind fails on a path that exists, even when nobody listens there any more.
    if (unlink(endpoint.path.c_str()) != 0) FailErrno("cannot remove the stale endpoint " + endpoint.path);
  }
  // Non-blocking, because Accept takes connections until none is queued; a blocking listener would
  // hold the acceptor there.
  endpoint.fd.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!endpoint.fd.valid()) FailErrno("socket");
  if (bind(endpoint.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    FailErrno("cannot bind " + endpoint.path);
  }
  if (stat(endpoint.path.c_str(), &st) != 0) FailErrno("cannot examine " + endpoint.path);
  endpoint.dev = st.st_dev;
  endpoint.ino = st.st_ino;
  const std::string path = endpoint.path;
  endpoints_.push_back(std::move(endpoint));  // from here on removed again on failure
  // Before listen: until then connections are refused, so no client gets in under the mode that
  // bind left.
  if (chmod(path.c_str(), 0600) != 0) FailErrno("cannot set the mode of " + path);
  if (listen(endpoints_.back().fd.get(), SOMAXCONN) != 0) FailErrno("cannot listen on " + path);
}

void SocketServer::RemoveEndpoints() {
  for (Endpoint& endpoint : endpoints_) {
    endpoint.fd.Reset();
    struct stat st;
    // Only our own socket: not one that replaced it.
    if (lstat(endpoint.path.c_str(), &st) == 0 && st.st_dev == endpoint.dev && st.st_ino == endpoint.ino) {
      unlink(endpoint.path.c_str());
    }
  }
  endpoints_.clear();
}

void SocketServer::Start() {
  if (started_) return;
  if (!process_descriptor::Available()) {
    throw std::runtime_error(std::string("cannot watch client processes (SO_PEERPIDFD, Linux 6.5, or pidfd_open, "
                                         "Linux 5.3): ") +
                             std::strerror(errno));
  }
  limits_ = DeriveLimits(RaiseDescriptorLimit(), options_.max_connections, options_.max_connections_per_process);
  dir_lock_ = PrepareDeviceDirectory(options_.device_dir);
  try {
    for (const char* name : kEndpointNames) Listen(name);
    wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) FailErrno("eventfd");
    if (options_.transport == Transport::kShm) links_ = std::make_unique<SlotChannel::Links>();
    acceptor_ = std::thread([this] { AcceptLoop(); });
  } catch (...) {
    links_.reset();
    RemoveEndpoints();
    dir_lock_.Reset();
    throw;
  }
  started_ = true;
}

void SocketServer::Wake() {
  const uint64_t one = 1;
  // Several wakes may add up to one before the acceptor reads; that is enough, as Reap handles
  // everything in finished_. A write that would overflow the counter fails, but then the
  // descriptor is readable anyway.
  [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
}

void SocketServer::AcceptLoop() {
  std::vector<pollfd> fds;
  std::vector<uint32_t> pids;  // of the pidfds in fds, in order
  while (true) {
    fds.clear();
    pids.clear();
    for (const Endpoint& endpoint : endpoints_) fds.push_back({endpoint.fd.get(), POLLIN, 0});
    fds.push_back({wake_.get(), POLLIN, 0});
    for (const auto& [pid, process] : processes_) {
      fds.push_back({process.pidfd.get(), POLLIN, 0});
      // Copied out, because Reap and ProcessGone erase from processes_ while the results of this
      // poll are still being gone through.
      pids.push_back(pid);
    }
    // With 2 endpoints and 3 watched processes, entries 0 and 1 are the endpoints, 2 is the wake
    // descriptor, 3 to 5 are the pidfds and the refusals begin at 6.
    const size_t first_refusal = fds.size();
    refusals_.AppendPollFds(&fds);
    // A time-out is not an error: the loop goes on to Refusals::Serve, which drops the connections
    // whose wait has run out.
    if (poll(fds.data(), fds.size(), refusals_.Timeout()) < 0) {
      if (errno == EINTR) continue;
      options_.log(std::string("poll failed: ") + std::strerror(errno));
      return;
    }
    const size_t wake = endpoints_.size();
    if (fds[wake].revents != 0) {
      uint64_t count;
      // Resets the counter before Reap looks at finished_: a session that ends after that look
      // makes the next poll return again.
      [[maybe_unused]] ssize_t n = read(wake_.get(), &count, sizeof count);
      if (stopping_.load()) return;
      Reap();
    }
    // The processes first: a pid that comes back in a new connection is
    // then a new process.
    for (size_t i = 0; i < pids.size(); ++i) {
      if (fds[wake + 1 + i].revents != 0) ProcessGone(pids[i]);
    }
    // Before Accept, which may add refusals: the pending ones must still match the entries that
    // poll filled in.
    refusals_.Serve(fds.data() + first_refusal);
    for (size_t i = 0; i < wake; ++i) {
      if (fds[i].revents != 0) Accept(fds[i].fd);
    }
  }
}

void SocketServer::Accept(int listener) {
  while (true) {
    // The accepted socket is a blocking one, unlike the listener: a session without a deadline
    // waits in the receive itself.
    UniqueFd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued; try again shortly rather than spin.
        if (!short_of_resources_) options_.log(std::string("cannot accept a connection yet: ") + std::strerror(errno));
        // Keeps the log to one line per shortage; the next connection accepted clears it.
        short_of_resources_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        options_.log(std::string("accept failed: ") + std::strerror(errno));
      }
      return;
    }
    short_of_resources_ = false;
    struct ucred cred = {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
      options_.log(std::string("cannot identify a client: ") + std::strerror(errno));
      continue;
    }
    // Closed without a reply, unlike a connection that Refuse takes.
    if (cred.uid != device_directory::DeviceUser()) {
      options_.log("refused a connection from uid " + std::to_string(cred.uid) + " (pid " + std::to_string(cred.pid) +
                   ")");
      continue;
    }
    Admit(std::move(fd), Peer{static_cast<uint32_t>(cred.pid), static_cast<uint32_t>(cred.uid)});
  }
}

void SocketServer::Admit(UniqueFd fd, const Peer& peer) {
  auto known = processes_.find(peer.pid);
  // A watched process that has exited meanwhile: this pid is another one.
  if (known != processes_.end() && process_descriptor::Exited(known->second.pidfd.get())) {
    ProcessGone(peer.pid);
    known = processes_.end();
  }
  MutexLock lock(mu_);
  if (sessions_.size() >= limits_.total) {
    return Refuse(std::move(fd), peer, std::to_string(limits_.total) + " connections are open");
  }
  if (known != processes_.end() && known->second.connections >= limits_.per_process) {
    return Refuse(std::move(fd), peer, "the process has " + std::to_string(limits_.per_process) + " connections open");
  }
  if (known == processes_.end()) {
    UniqueFd pidfd(process_descriptor::OfPeer(fd.get(), static_cast<pid_t>(peer.pid)));
    if (!pidfd.valid()) {
      // Gone already: nobody to answer.
      if (errno == ESRCH) return;
      return Refuse(std::move(fd), peer, std::string("cannot watch the process: ") + std::strerror(errno));
    }
    known = processes_.emplace(peer.pid, Process{std::move(pidfd), next_id_++, 0}).first;
  }
  const uint64_t id = next_id_++;
  Session& session = sessions_[id];
  session.fd = fd.get();
  session.pid = peer.pid;
  session.process = known->second.serial;
  try {
    session.thread =
        SizedThread(kConnectionStackSize, [this, id, peer, owned = fd.get()] { Serve(id, UniqueFd(owned), peer); });
  } catch (const std::system_error& e) {
    sessions_.erase(id);
    // The process stays watched until the next reap finds it idle.
    return Refuse(std::move(fd), peer, std::string("cannot start a connection thread: ") + e.what());
  }
  fd.Release();
  ++known->second.connections;
}

std::map<uint32_t, uint32_t> SocketServer::Connections() {
  std::map<uint32_t, uint32_t> connections;
  MutexLock lock(mu_);
  for (const auto& [id, session] : sessions_) {
    if (session.fd >= 0) ++connections[session.pid];
  }
  return connections;
}

// Admit calls this with mu_ held, so it must not lock it.
void SocketServer::Refuse(UniqueFd fd, const Peer& peer, const std::string& why) {
  options_.log("refused a connection from pid " + std::to_string(peer.pid) + ": " + why);
  refusals_.Add(std::move(fd), peer);
}

void SocketServer::ProcessGone(uint32_t pid) {
  driver_.ProcessGone(pid);
  {
    MutexLock lock(mu_);
    for (auto& [id, session] : sessions_) {
      if (session.pid == pid && session.fd >= 0) shutdown(session.fd, SHUT_RDWR);
    }
  }
  processes_.erase(pid);
}

void SocketServer::Serve(uint64_t id, UniqueFd fd, Peer peer) {
  std::string problem;
  SlotChannel::Setup setup =
      SlotChannel::TakeOffer(fd.get(), links_.get(), &problem);
  if (!problem.empty()) options_.log("pid " + std::to_string(peer.pid) + ": " + problem);
  if (setup.outcome == SlotChannel::Setup::kSlot) {
    sim::Session(driver_, *setup.channel, peer, options_.grant_timeout, options_.log).Run();
  } else if (setup.outcome != SlotChannel::Setup::kEnd) {
    SocketChannel channel(fd.get());
    sim::Session(driver_, channel, peer, options_.grant_timeout, options_.log).Run();
  }
  setup.channel.reset();
  {
    MutexLock lock(mu_);
    sessions_[id].fd = -1;  // Stop no longer shuts it down: it closes below
    finished_.push_back(id);
  }
  fd.Reset();
  Wake();
}

void SocketServer::Reap() {
  std::vector<SizedThread> done;
  std::vector<std::pair<uint32_t, uint64_t>> ended;  // pid, process serial
  {
    MutexLock lock(mu_);
    for (uint64_t id : finished_) {
      auto it = sessions_.find(id);
      done.push_back(std::move(it->second.thread));
      ended.emplace_back(it->second.pid, it->second.process);
      sessions_.erase(it);
    }
    finished_.clear();
  }
  for (SizedThread& thread : done) thread.join();
  for (const auto& [pid, serial] : ended) {
    auto it = processes_.find(pid);
    if (it != processes_.end() && it->second.serial == serial) --it->second.connections;
  }
  // A process with no connection and no opening is no longer watched; it is
  // watched again when it connects again.
  for (auto it = processes_.begin(); it != processes_.end();) {
    if (it->second.connections == 0 && !driver_.HasOpenings(it->first)) {
      it = processes_.erase(it);
    } else {
      ++it;
    }
  }
}

void SocketServer::Stop() {
  if (!started_) return;
  started_ = false;
  stopping_.store(true);
  Wake();
  acceptor_.join();
  RemoveEndpoints();
  std::vector<SizedThread> threads;
  {
    MutexLock lock(mu_);
    for (auto& [id, session] : sessions_) {
      if (session.fd >= 0) shutdown(session.fd, SHUT_RDWR);
      threads.push_back(std::move(session.thread));
    }
  }
  for (SizedThread& thread : threads) thread.join();
  links_.reset();
  {
    MutexLock lock(mu_);
    sessions_.clear();
    finished_.clear();
  }
  processes_.clear();
  refusals_.Clear();
  wake_.Reset();
  dir_lock_.Reset();
}

}  // namespace

std::unique_ptr<Server> MakeSocketServer(Driver& driver, ServerOptions options) {
  return std::make_unique<SocketServer>(driver, std::move(options));
}

}  // namespace kavri::sim
