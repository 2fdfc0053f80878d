// SPDX-License-Identifier: MIT
// A client that speaks transport/message_format.h directly, for testing the
// simulator's server without the library.
#ifndef KAVRIMOD_TESTS_SIM_RAW_CLIENT_H_
#define KAVRIMOD_TESTS_SIM_RAW_CLIENT_H_

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/unique_fd.h"
#include "request_builders.h"
#include "transport/descriptor_passing.h"
#include "transport/message_format.h"

namespace kavri::sim::testing {

// Generous: only a broken server makes a test wait this long.
inline constexpr int kReplyTimeoutMs = 30000;

struct ServerMessage {
  uint32_t kind = 0;
  Bytes bytes;
  UniqueFd fd;  // passed with a grant
  uint32_t word(size_t offset) const { return wire::Load32(bytes.data() + offset); }
};

struct CallResult {
  bool replied = false;  // false: the connection ended or broke the protocol
  bool ok = false;
  uint32_t error = 0;
  Bytes out;                      // the returned bytes
  std::vector<uint32_t> grants;   // tokens, in order
  std::vector<uint32_t> revokes;  // tokens, in order
  int32_t status() const { return out.size() >= 4 ? wire::LoadS32(out.data()) : -1; }
  uint32_t word(size_t offset) const { return wire::Load32(out.data() + offset); }
};

class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_.Reset();
  }

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  bool Send(const Bytes& message) {
    return send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  }

  bool SendRequest(uint32_t code, const Bytes& in, uint32_t out_size) {
    Bytes m(16);
    wire::Store32(m.data(), protocol::kRequest);
    wire::Store32(m.data() + 4, code);
    wire::Store32(m.data() + 8, static_cast<uint32_t>(in.size()));
    wire::Store32(m.data() + 12, out_size);
    m.insert(m.end(), in.begin(), in.end());
    return Send(m);
  }

  bool SendMapped(uint32_t token, uint32_t address) {
    Bytes m(12);
    wire::Store32(m.data(), protocol::kMapped);
    wire::Store32(m.data() + 4, token);
    wire::Store32(m.data() + 8, address);
    return Send(m);
  }

  // The next message, or nothing when the server closed the connection or
  // sent nothing within the time-out.
  std::optional<ServerMessage> Receive(int timeout_ms = kReplyTimeoutMs) {
    pollfd p = {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    ServerMessage message;
    message.bytes.resize(protocol::kMaxMessageSize);
    protocol::ReceivedMessage received =
        protocol::ReceiveMessage(fd_.get(), message.bytes.data(), message.bytes.size(), 0);
    const ssize_t n = received.length;
    if (n <= 0) return std::nullopt;
    if (received.fd_count > 0) message.fd.Reset(received.fds[--received.fd_count]);
    protocol::CloseDescriptors(&received);
    message.bytes.resize(static_cast<size_t>(n));
    message.kind = n >= 4 ? wire::Load32(message.bytes.data()) : 0;
    return message;
  }

  // True when the server has closed the connection (within the time-out).
  bool Closed(int timeout_ms = kReplyTimeoutMs) {
    pollfd p = {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char byte;
    return recv(fd_.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }

  // The bytes of sent messages that the server has not received yet (their
  // kernel buffers included), or -1 when that cannot be told.
  int Untaken() const {
    int queued = 0;
    return ioctl(fd_.get(), SIOCOUTQ, &queued) == 0 ? queued : -1;
  }

  // True when the server has hung up (within the time-out), whether or not
  // messages it sent before are still unread.
  bool HungUp(int timeout_ms = kReplyTimeoutMs) const {
    pollfd p = {fd_.get(), 0, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLHUP) != 0;
  }

  // One request to its reply. Grants are answered with `address` (their
  // descriptors kept in granted_fds) unless answer_grants is false, in which
  // case the call returns after the grant.
  CallResult Call(uint32_t code, const Bytes& in, uint32_t out_size, uint32_t address = 0x40000000,
                  bool answer_grants = true) {
    CallResult result;
    if (!SendRequest(code, in, out_size)) return result;
    while (auto m = Receive()) {
      if (m->kind == protocol::kGrant && m->bytes.size() == protocol::kGrantSize) {
        result.grants.push_back(m->word(4));
        granted_fds.push_back(std::move(m->fd));
        if (!answer_grants) return result;
        if (!SendMapped(m->word(4), address)) return result;
      } else if (m->kind == protocol::kRevoke && m->bytes.size() == protocol::kRevokeSize) {
        result.revokes.push_back(m->word(4));
      } else if (m->kind == protocol::kReply && m->bytes.size() >= 16 && m->bytes.size() == 16 + m->word(12)) {
        result.replied = true;
        result.ok = m->word(4) == 1;
        result.error = m->word(8);
        result.out.assign(m->bytes.begin() + 16, m->bytes.end());
        return result;
      } else {
        return result;
      }
    }
    return result;
  }

  std::vector<UniqueFd> granted_fds;

 private:
  UniqueFd fd_;
};

}  // namespace kavri::sim::testing

#endif  // KAVRIMOD_TESTS_SIM_RAW_CLIENT_H_
