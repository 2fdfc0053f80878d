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
#include <stdexcept>
#include <thread>

#include "base/mutex.h"
#include "control/control_requests.h"
#include "driver/unique_fd.h"
#include "transport/device_directory.h"

namespace kavri::sim {

namespace {

// The longest request line; longer ones end the connection.
constexpr size_t kMaxLine = 4u << 20;
// How long a send to a control client may block (a card model that stops
// reading its events loses its subscriptions rather than stall a client).
constexpr int kSendTimeoutSeconds = 2;

[[noreturn]] void FailErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// One control connection; the events of its subscriptions go out on it too.
class ControlConnection : public EventSink {
 public:
  explicit ControlConnection(UniqueFd fd) : fd_(std::move(fd)) {
    const timeval timeout = {kSendTimeoutSeconds, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }

  bool Send(const std::string& line) override {
    MutexLock lock(send_mu_);
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = send(fd_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line, without its end; false at the end of the stream.
  bool ReadLine(std::string* line) {
    while (true) {
      const size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        *line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return true;
      }
      if (buffered_.size() > kMaxLine) return false;
      char chunk[4096];
      const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  void Shut() { shutdown(fd_.get(), SHUT_RDWR); }

 private:
  UniqueFd fd_;
  Mutex send_mu_;         // held while a line is sent, so that lines do not mix
  std::string buffered_;  // reader thread only
};

class Control : public ControlServer {
 public:
  Control(const Controlled& simulator, std::string path, std::function<void(const std::string&)> log)
      : simulator_(simulator), path_(std::move(path)), log_(std::move(log)) {}
  ~Control() override { Stop(); }

  void Start();
  void Stop() override;

 private:
  struct Session {
    std::shared_ptr<ControlConnection> connection;
    std::thread thread;
    bool done = false;
  };
  void AcceptLoop();
  void Serve(Session* session);

  const Controlled simulator_;
  const std::string path_;
  const std::function<void(const std::string&)> log_;
  UniqueFd listener_;
  UniqueFd wake_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::thread acceptor_;
  bool started_ = false;

  Mutex mu_;
  std::list<Session> sessions_ GUARDED_BY(mu_);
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
  if (!wake_.valid()) FailErrno("eventfd");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void Control::AcceptLoop() {
  pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_(std::string("control endpoint: poll failed: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    struct ucred cred = {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        cred.uid != device_directory::DeviceUser()) {
      log_("control endpoint: refused a connection from uid " + std::to_string(cred.uid) + " (pid " +
           std::to_string(cred.pid) + ")");
      continue;
    }
    MutexLock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {  // reap the ended ones
      if (it->done) {
        it->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    Session& session = sessions_.emplace_back();
    session.connection = std::make_shared<ControlConnection>(std::move(fd));
    try {
      session.thread = std::thread([this, &session] { Serve(&session); });
    } catch (const std::system_error& e) {
      log_(std::string("control endpoint: cannot start a connection thread: ") + e.what());
      sessions_.pop_back();
    }
  }
}

void Control::Serve(Session* session) {
  const std::shared_ptr<ControlConnection> connection = session->connection;
  std::string line;
  while (connection->ReadLine(&line)) {
    nlohmann::json reply;
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded()) {
      reply = {{"ok", false}, {"error", "a request line is one JSON object"}};
    } else {
      reply = HandleControl(request, simulator_, connection);
    }
    if (!connection->Send(reply.dump())) break;
  }
  simulator_.bench.Unsubscribe(connection.get());
  MutexLock lock(mu_);
  session->done = true;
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
                                                  std::function<void(const std::string&)> log) {
  auto control =
      std::make_unique<Control>(simulator, device_dir + "/" + device_directory::kControlEndpointName, std::move(log));
  control->Start();
  return control;
}

}  // namespace kavri::sim
