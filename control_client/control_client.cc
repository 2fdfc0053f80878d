// SPDX-License-Identifier: MIT
#include "control_client/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/device_directory.h"

namespace kavri::sim {

// Speaks JSON lines with a simulator over a Unix stream socket: connecting checks the greeting,
// then requests go out numbered and replies are matched by that number. Replies and events share
// the one stream, so Call queues the events it meets in events_, and NextEvent drains that queue
// before it reads on. Call and Expect wait for the reply, while Post returns once the request is
// sent. A constructor that throws runs no destructor, so its failure paths close fd_ themselves.
ControlClient::ControlClient(const std::string& device_dir)
    : path_(device_dir + "/" + device_directory::kControlEndpointName) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Equality fails too, since the terminating zero needs a byte: a sun_path of 108 bytes takes at
  // most 107 characters.
  if (path_.size() >= sizeof address.sun_path)
    throw std::runtime_error("control endpoint path " + path_ + " is too long");
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Taken before close, which may change errno.
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("no simulator's control endpoint at " + path_ + ": " + reason);
  }
  reader_ = std::make_unique<LineReader>(fd_);
  std::optional<nlohmann::json> first = Receive();
  if (!first || !first->is_object() || !first->contains("greeting") || !(*first)["greeting"].is_object()) {
    close(fd_);
    throw std::runtime_error("the control endpoint at " + path_ + " sent no greeting");
  }
  greeting_ = std::move((*first)["greeting"]);
  if (greeting_.value("protocol", "") != kControlProtocolName ||
      greeting_.value("version", 0) != kControlProtocolVersion) {
    close(fd_);
    throw std::runtime_error("the control endpoint at " + path_ + " speaks " + greeting_.value("protocol", "?") +
                             " version " + std::to_string(greeting_.value("version", 0)) + ", not " +
                             kControlProtocolName + " version " + std::to_string(kControlProtocolVersion));
  }
}

ControlClient::~ControlClient() { close(fd_); }

// Wakes a Receive blocked in recv, which then sees the end of the stream; fd_ itself stays open
// until the destructor.
void ControlClient::Shut() { shutdown(fd_, SHUT_RDWR); }

std::optional<nlohmann::json> ControlClient::Receive() {
  std::string line;
  if (!reader_->Next(&line)) return std::nullopt;
  // Malformed text gives a discarded value instead of an exception, and that value fails the
  // callers' is_object tests.
  return nlohmann::json::parse(line, nullptr, false);
}

void ControlClient::Send(nlohmann::json& request) {
  request["id"] = next_id_++;
  if (!SendLine(fd_, JsonLine(request)))
    throw std::runtime_error("the simulator ended the control connection at " + path_);
}

void ControlClient::Post(nlohmann::json request) { Send(request); }

nlohmann::json ControlClient::Call(nlohmann::json request) {
  Send(request);
  const nlohmann::json& id = request["id"];
  // A reply with another id, such as one to an earlier Post, is dropped here.
  while (std::optional<nlohmann::json> message = Receive()) {
    if (!message->is_object()) continue;
    if (message->contains("event")) {
      events_.push_back(std::move(*message));
    } else if (message->value("id", nlohmann::json()) == id) {
      return std::move(*message);
    }
  }
  throw std::runtime_error("the simulator ended the control connection at " + path_);
}

nlohmann::json ControlClient::Expect(nlohmann::json request) {
  nlohmann::json answer = Call(std::move(request));
  // An answer without ok counts as a refusal, and a class name that is not recognised becomes
  // kInternal.
  if (!answer.value("ok", false)) {
    const std::optional<ErrorClass> error_class = ErrorClassNamed(answer.value("class", ""));
    throw ControlRefusal(error_class.value_or(ErrorClass::kInternal), answer.value("error", std::string("refused")));
  }
  return answer;
}

std::optional<nlohmann::json> ControlClient::NextEvent() {
  while (events_.empty()) {
    std::optional<nlohmann::json> message = Receive();
    if (!message) return std::nullopt;
    if (message->is_object() && message->contains("event")) events_.push_back(std::move(*message));
  }
  nlohmann::json event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace kavri::sim
