// SPDX-License-Identifier: MIT
#include "control/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "transport/device_directory.h"

namespace kavri::sim {

// Speaks JSON lines over a Unix socket on which replies and events arrive mixed. Call and
// NextEvent both sort what ReadLine gives them: an object with "event" is queued, and any other
// line is a reply, first to earlier posts as counted in unanswered_posts_, then to the call. This
// relies on replies coming in the order of the requests. The buffer, queue and count have no lock,
// so one thread at a time may send or read.
ControlClient::ControlClient(const std::string& device_dir)
    : path_(device_dir + "/" + device_directory::kControlEndpointName) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The terminating NUL needs a byte too, hence >=.
  if (path_.size() >= sizeof address.sun_path)
    throw std::runtime_error("control endpoint path " + path_ + " is too long");
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Read before close, which may change errno.
    const std::string reason = std::strerror(errno);
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("no simulator's control endpoint at " + path_ + ": " + reason);
  }
}

ControlClient::~ControlClient() { close(fd_); }

// Shutting down instead of closing wakes a recv in another thread and keeps the descriptor valid
// until the destructor.
void ControlClient::Shut() { shutdown(fd_, SHUT_RDWR); }

void ControlClient::SendLine(const std::string& line) {
  const std::string text = line + "\n";
  size_t sent = 0;
  while (sent < text.size()) {
    // send may take part of the text, hence the loop. MSG_NOSIGNAL makes a lost peer an error
    // instead of a SIGPIPE.
    const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the simulator ended the control connection at " + path_);
    sent += static_cast<size_t>(n);
  }
}

bool ControlClient::ReadLine(std::string* line) {
  while (true) {
    // The buffer is searched before receiving, as one chunk may hold several lines.
    const size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      *line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void ControlClient::Post(const nlohmann::json& request) {
  SendLine(request.dump());
  ++unanswered_posts_;
}

nlohmann::json ControlClient::Call(const nlohmann::json& request) {
  SendLine(request.dump());
  std::string line;
  while (ReadLine(&line)) {
    // Parses without exceptions: a malformed line becomes a discarded value, which is no object
    // and so counts as a reply.
    nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_object() && message.contains("event")) {
      events_.push_back(std::move(message));
    } else if (unanswered_posts_ > 0) {
      // After two posts and a call, two replies bring the count to 0 and the third is returned.
      --unanswered_posts_;
    } else {
      return message;
    }
  }
  throw std::runtime_error("the simulator ended the control connection at " + path_);
}

nlohmann::json ControlClient::Expect(const nlohmann::json& request) {
  nlohmann::json reply = Call(request);
  if (!reply.value("ok", false)) throw std::runtime_error(reply.value("error", std::string("refused")));
  return reply;
}

std::optional<nlohmann::json> ControlClient::NextEvent() {
  std::string line;
  while (events_.empty()) {
    if (!ReadLine(&line)) return std::nullopt;
    nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_object() && message.contains("event")) {
      events_.push_back(std::move(message));
    } else if (unanswered_posts_ > 0) {
      --unanswered_posts_;
    }
  }
  nlohmann::json event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace kavri::sim
