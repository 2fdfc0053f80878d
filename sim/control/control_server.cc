// SPDX-License-Identifier: MIT
#include "control/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/mutex.h"
#include "control/control_connection.h"
#include "control/control_requests.h"
#include "control/line_shape.h"
#include "control/memory_budget.h"
#include "control_client/control_protocol.h"
#include "control_client/json_lines.h"
#include "driver/unique_fd.h"
#include "server/sized_thread.h"
#include "transport/device_directory.h"

namespace kavri::sim {

namespace {

// A connection thread's stack: ample for parsing a bounded line, the
// requests and their replies, even under the sanitizers.
constexpr size_t kConnectionStackSize = size_t{512} << 10;
// How long the acceptor waits after an accept failed (out of descriptors or
// memory) before it tries again.
constexpr int kAcceptBackOffMs = 100;

// Call it straight after the failing call, because a library call in between may overwrite errno.
[[noreturn]] void FailErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// An answer for a line that could not be carried out (no request id can be
// read from it).
std::string ErrorLine(ErrorClass error_class, const std::string& why) {
  return JsonLine(FailedAnswer(nullptr, error_class, why));
}

class Control : public ControlServer {
 public:
  Control(const Controlled& simulator, std::string path, std::function<void(const std::string&)> log,
          const ControlLimits& limits)
      : simulator_(simulator), path_(std::move(path)), log_(std::move(log)), limits_(limits), budget_(limits.memory) {}
  ~Control() override { Stop(); }

  void Start();
  void Stop() override;

 private:
  struct Session {
    std::shared_ptr<ControlConnection> connection;
    SizedThread thread;
    bool done = false;  // under the server's mu_
  };
  void AcceptLoop() EXCLUDES(mu_);
  // Takes on connection `fd`, or refuses it with an answer.
  void Take(UniqueFd fd) EXCLUDES(mu_);
  // Joins the threads of the sessions that ended.
  void Reap() REQUIRES(mu_);
  void Serve(Session* session) EXCLUDES(mu_);
  // Reads and answers the requests of `connection` until it ends.
  void ServeLines(const std::shared_ptr<ControlConnection>& connection);
  // The reply to request `line`, as one line.
  std::string Answer(const std::string& line, const std::shared_ptr<ControlConnection>& connection);

  const Controlled simulator_;
  const std::string path_;
  const std::function<void(const std::string&)> log_;
  const ControlLimits limits_;
  MemoryBudget budget_;
  UniqueFd listener_;
  UniqueFd wake_;   // Stop: the acceptor returns
  UniqueFd ended_;  // a session ended: the acceptor reaps it
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::thread acceptor_;  // the owner's thread only (Start, Stop)
  bool started_ = false;  // the owner's thread only

  Mutex mu_;
  std::list<Session> sessions_ GUARDED_BY(mu_);
  size_t serving_ GUARDED_BY(mu_) = 0;  // sessions not yet done
};

void Control::Start() {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path)
    throw std::runtime_error("control endpoint path " + path_ + " is too long");
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // The directory is ours (its lock is held): a socket left here by a
  // simulator that crashed is replaced.
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path_ + " exists and is not a socket");
    if (unlink(path_.c_str()) != 0) FailErrno("cannot remove the stale endpoint " + path_);
  }
  listener_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_.valid()) FailErrno("socket");
  if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    FailErrno("cannot bind " + path_);
  if (stat(path_.c_str(), &st) != 0) FailErrno("cannot examine " + path_);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  started_ = true;  // from here on removed again by Stop
  if (chmod(path_.c_str(), 0600) != 0) FailErrno("cannot set the mode of " + path_);
  if (listen(listener_.get(), SOMAXCONN) != 0) FailErrno("cannot listen on " + path_);
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ended_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid() || !ended_.valid()) FailErrno("eventfd");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void Control::AcceptLoop() {
  bool backing_off = false;
  bool failing = false;
  while (true) {
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {ended_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    // After a failed accept the listener is left alone for a while: the
    // connection waiting there would fail again at once.
    if (poll(fds, backing_off ? 2 : 3, backing_off ? kAcceptBackOffMs : -1) < 0) {
      if (errno == EINTR) continue;
      log_(std::string("control endpoint: poll failed: ") + std::strerror(errno));
      return;
    }
    backing_off = false;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(ended_.get(), &count, sizeof count);
      MutexLock lock(mu_);
      Reap();
    }
    if (fds[2].revents == 0) continue;
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Said once for a run of failures, not at every try.
        if (!failing) log_(std::string("control endpoint: cannot accept connections: ") + std::strerror(errno));
        failing = true;
        backing_off = true;
      }
      continue;
    }
    failing = false;
    struct ucred cred = {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        cred.uid != device_directory::DeviceUser()) {
      log_("control endpoint: refused a connection from uid " + std::to_string(cred.uid) + " (pid " +
           std::to_string(cred.pid) + ")");
      continue;
    }
    Take(std::move(fd));
  }
}

void Control::Take(UniqueFd fd) {
  std::shared_ptr<ControlConnection> connection;
  try {
    connection = std::make_shared<ControlConnection>(std::move(fd), limits_, budget_);
  } catch (const std::bad_alloc&) {
    log_("control endpoint: no memory for another connection");
    return;
  }
  MutexLock lock(mu_);
  if (serving_ >= limits_.connections) {
    connection->Refuse(JsonLine(Greeting()) + "\n" + ErrorLine(ErrorClass::kRefused, "too many control connections"));
    return;
  }
  bool listed = false;
  try {
    connection->Start();
    Session& session = sessions_.emplace_back();
    listed = true;
    session.connection = connection;
    session.thread = SizedThread(kConnectionStackSize, [this, &session] { Serve(&session); });
    ++serving_;
  } catch (const std::exception& e) {
    log_(std::string("control endpoint: cannot take on a connection: ") + e.what());
    if (listed) sessions_.pop_back();
    connection->Refuse(JsonLine(Greeting()) + "\n" +
                       ErrorLine(ErrorClass::kRefused, "the simulator cannot take on another control connection"));
    connection->Close();
  }
}

void Control::Reap() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->done) {
      it->thread.join();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void Control::Serve(Session* session) {
  const std::shared_ptr<ControlConnection> connection = session->connection;
  try {
    if (connection->Reply(JsonLine(Greeting()))) ServeLines(connection);
  } catch (const std::exception& e) {
    // No answer could be made (not even an error's): the connection ends,
    // the simulator goes on.
    log_(std::string("control endpoint: a connection ended without its answer: ") + e.what());
  }
  EndControlConnection(simulator_, connection.get());
  // Closed at once, not when the session is reaped: the peer sees the end.
  connection->Close();
  MutexLock lock(mu_);
  session->done = true;
  --serving_;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(ended_.get(), &one, sizeof one);
}

void Control::ServeLines(const std::shared_ptr<ControlConnection>& connection) {
  std::string line;
  while (true) {
    switch (connection->ReadLine(&line)) {
      case ControlConnection::Read::kLine:
        break;
      case ControlConnection::Read::kEnd:
        return;
      case ControlConnection::Read::kTooLong:
        connection->Reply(ErrorLine(ErrorClass::kInvalidRequest, "line too long"));
        return;
      case ControlConnection::Read::kNoMemory:
        connection->Reply(ErrorLine(ErrorClass::kNoMemory, "not enough memory"));
        return;
    }
    if (!connection->Reply(Answer(line, connection))) return;
  }
}

std::string Control::Answer(const std::string& line, const std::shared_ptr<ControlConnection>& connection) {
  const LineShape shape = ShapeOf(line);
  if (shape.depth > limits_.max_depth) return ErrorLine(ErrorClass::kInvalidRequest, "too deeply nested");
  const BudgetHold hold(budget_, ParseCost(line.size(), shape));
  if (!hold.held()) return ErrorLine(ErrorClass::kNoMemory, "not enough memory");
  try {
    return JsonLine(HandleControlLine(line, simulator_, connection));
  } catch (const std::bad_alloc&) {
    return ErrorLine(ErrorClass::kNoMemory, "not enough memory");
  } catch (const std::exception& e) {
    log_(std::string("control endpoint: cannot answer a request: ") + e.what());
    return ErrorLine(ErrorClass::kInternal, std::string("cannot answer the request: ") + e.what());
  }
}

void Control::Stop() {
  if (!started_) return;
  started_ = false;
  if (acceptor_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
    acceptor_.join();
  }
  listener_.Reset();
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
  std::list<Session> sessions;
  {
    MutexLock lock(mu_);
    for (Session& session : sessions_) session.connection->Shut();
    sessions.splice(sessions.end(), sessions_);
  }
  for (Session& session : sessions) session.thread.join();
}

}  // namespace

std::unique_ptr<ControlServer> StartControlServer(const Controlled& simulator, const std::string& device_dir,
                                                  std::function<void(const std::string&)> log,
                                                  const ControlLimits& limits) {
  auto control = std::make_unique<Control>(simulator, device_dir + "/" + device_directory::kControlEndpointName,
                                           std::move(log), limits);
  control->Start();
  return control;
}

}  // namespace kavri::sim
