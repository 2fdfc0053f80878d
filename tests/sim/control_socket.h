// SPDX-License-Identifier: MIT
// A raw connection to the simulator's control endpoint: lines of any bytes
// out, JSON lines in, every wait bounded by a scaled time limit. Free of
// GoogleTest, for the fuzz target too.
#ifndef KAVRIMOD_TESTS_SIM_CONTROL_SOCKET_H_
#define KAVRIMOD_TESTS_SIM_CONTROL_SOCKET_H_

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "driver/unique_fd.h"
#include "time_scale.h"

namespace kavri::sim::testing {

// Whether `reply` is an object with "ok": true.
inline bool Ok(const nlohmann::json& reply) { return reply.is_object() && reply.value("ok", false); }
// Whether `reply` is an answer with "ok": false.
inline bool Refused(const nlohmann::json& reply) { return reply.is_object() && !reply.value("ok", true); }

class ControlSocket {
 public:
  explicit ControlSocket(const std::string& path, int limit_ms = 20000)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), limit_(kavri::testing::Scaled(limit_ms)) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_.Reset();
  }

  bool connected() const { return fd_.valid(); }

  // Sends `bytes` as they are; false when not all of them went.
  bool SendWithoutEnd(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends `line` and its end, and returns the next line (null when none
  // came). A refused connection's answer is read even when the send failed.
  nlohmann::json Call(const std::string& line) {
    SendWithoutEnd(line + "\n");
    return NextLine();
  }

  // The next line as JSON; null at the end or past the time limit, a
  // discarded value when it is not JSON.
  nlohmann::json NextLine() {
    std::optional<nlohmann::json> line = MaybeNextLine();
    return line ? *line : nlohmann::json(nullptr);
  }

  // The next line, nothing at the end or past the time limit.
  std::optional<nlohmann::json> MaybeNextLine() {
    std::optional<std::string> text = NextText();
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text, nullptr, false);
  }

  // The greeting, once a line after it has been read; null before.
  const nlohmann::json& greeting() const { return greeting_; }

  // The next line as it came, without its end; nothing at the end or past
  // the time limit.
  // The greeting that every connection begins with is read on the way, the
  // first time.
  std::optional<std::string> NextText() {
    std::string text;
    if (!ReadLine(&text)) return std::nullopt;
    if (!greeted_) {
      greeted_ = true;
      nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
      if (line.is_object() && line.contains("greeting")) {
        greeting_ = std::move(line);
        return NextText();
      }
    }
    return text;
  }

  // Ends what this side sends; what the endpoint sends can still be read.
  void ShutWrite() { shutdown(fd_.get(), SHUT_WR); }

  // True when the endpoint closes the connection within the time limit,
  // after whatever it sent first.
  bool Ended() {
    std::string ignored;
    while (ReadLine(&ignored)) {
    }
    return ended_;
  }

 private:
  bool ReadLine(std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    while (true) {
      const size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        *line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return true;
      }
      if (ended_) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p = {fd_.get(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char chunk[65536];
      const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  UniqueFd fd_;
  const std::chrono::milliseconds limit_;
  std::string buffered_;
  bool ended_ = false;
  bool greeted_ = false;
  nlohmann::json greeting_;
};

// The answer to "state" on a fresh connection to `path`, tried again while
// connections are refused (the places of ended ones are freed as their ends
// are seen), up to a scaled time limit.
inline nlohmann::json StateOnceServed(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kavri::testing::Scaled(10000);
  nlohmann::json reply;
  do {
    reply = ControlSocket(path).Call(R"({"op":"state"})");
  } while (!Ok(reply) && std::chrono::steady_clock::now() < deadline);
  return reply;
}

}  // namespace kavri::sim::testing

#endif  // KAVRIMOD_TESTS_SIM_CONTROL_SOCKET_H_
