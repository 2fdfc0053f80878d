// SPDX-License-Identifier: MIT
// One simulator connection (Connection::Run, as the socket server runs it
// for each client) reading whatever messages the fuzzer sends: well-formed
// requests and kMapped answers, sizes that do not add up, too long or empty
// messages, file descriptors attached.
//
// Run must return, and what it sent must be the protocol of
// transport/message_format.h, message for message: each request answered by its
// reply (after any grants and revokes), a malformed message or one with
// descriptors ending the connection without a word, a grant answered by its
// kMapped completing the open (handle = token), one answered by anything
// else ending the connection, one not answered in time failed with a
// kRevoke and status 11 and its late kMapped dropped. Replies carry what
// was asked: a refusal with its error and no data, a served request with
// all its output and a status from the table. Afterwards no descriptor is
// left open, and once the client's process is gone (Driver::ProcessGone, as
// the server calls it when the process's pidfd polls readable) nothing is
// open in the driver's table.
//
// Script, from the fuzzer's bytes (zeros past the end): grant time-out
// (1; even: none, so every grant goes unanswered in time), then up to 16
// messages, each a head byte whose value % 8 picks: 0-3 a request of a code
// of the table (code byte, >= 240: a 4-byte code follows; bit 3 of the
// head: 2-byte input and output sizes follow, else the code's own; fix-up byte, bit 0: the client's pid
// in the pid field; the input), 4 a kMapped (token byte, < 192: a token of
// the first openings, else 4 bytes; address, 4), 5 raw bytes (length 2,
// the bytes), 6 a request as 0-3 with a descriptor attached, 7 an empty
// message.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "kavrimod.h"
#include "server/session.h"
#include "server/socket_channel.h"
#include "transport/descriptor_passing.h"
#include "transport/message_format.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"

namespace {

using kavri::fuzz::ByteReader;
using kavri::fuzz::CountOpenDescriptors;
using kavri::fuzz::HoldsAtLeast;
using kavri::protocol::kRequests;
using kavri::wire::Load32;
using kavri::wire::LoadS32;
using kavri::wire::Store32;
namespace protocol = kavri::protocol;
using Shape = kavri::protocol::RequestShape;

constexpr size_t kMaxMessages = 16;
constexpr kavri::sim::Peer kClient{4242, 1000};

struct Sent {
  std::vector<uint8_t> bytes;
  bool with_fd = false;
};

Sent MakeMessage(ByteReader& script) {
  const uint8_t head = script.U8();
  Sent m;
  switch (head % 8) {
    case 4: {
      const uint8_t pick = script.U8();
      // Handles are (generation << 4) | (slot + 1) without a salt.
      const uint32_t token = pick < 192 ? ((((pick >> 3) & 3) + 1u) << 4) | ((pick & 7) + 1u) : script.U32();
      m.bytes.resize(12);
      Store32(m.bytes.data(), protocol::kMapped);
      Store32(m.bytes.data() + 4, token);
      Store32(m.bytes.data() + 8, script.U32());
      break;
    }
    case 5:
      m.bytes.resize(script.U16() % (protocol::kMaxMessageSize + 64));
      script.Take(m.bytes.data(), m.bytes.size());
      break;
    case 7:
      break;
    default: {
      const uint8_t pick = script.U8();
      const Shape shape = pick < 240 ? kRequests[pick % std::size(kRequests)] : Shape{script.U32(), "any", 4, 4};
      uint32_t in_size = shape.in_size;
      uint32_t out_size = shape.out_size;
      if ((head & 8) != 0) {
        in_size = script.U16() % (protocol::kMaxMessageSize - 16 + 1);
        out_size = script.U16() % (2 * protocol::kMaxPayload);
      }
      const uint8_t fixups = script.U8();
      m.bytes.resize(16 + in_size);
      Store32(m.bytes.data(), protocol::kRequest);
      Store32(m.bytes.data() + 4, shape.code);
      Store32(m.bytes.data() + 8, in_size);
      Store32(m.bytes.data() + 12, out_size);
      uint8_t* in = m.bytes.data() + 16;
      script.Take(in, in_size);
      if ((fixups & 1) != 0 && shape.code == protocol::kOpenDevice.code && in_size >= 13) Store32(in + 9, kClient.pid);
      if ((fixups & 1) != 0 && shape.code == protocol::kProcessDetach.code && in_size >= 8)
        Store32(in + 4, kClient.pid);
      m.with_fd = head % 8 == 6;
      break;
    }
  }
  return m;
}

bool Send(int fd, const Sent& m) {
  const int passed = m.with_fd ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  KAVRI_FUZZ_CHECK(!m.with_fd || passed >= 0, "a descriptor to pass");
  const bool sent = kavri::protocol::SendMessage(fd, m.bytes.data(), m.bytes.size(), passed, MSG_DONTWAIT) ==
                    static_cast<ssize_t>(m.bytes.size());
  if (passed >= 0) close(passed);
  return sent;
}

struct Received {
  std::vector<uint8_t> bytes;
  int fd = -1;
  uint32_t kind() const { return bytes.size() >= 4 ? Load32(bytes.data()) : 0; }
};

std::vector<Received> ReceiveAll(int fd) {
  std::vector<Received> all;
  while (true) {
    Received r;
    r.bytes.resize(protocol::kMaxMessageSize);
    kavri::protocol::ReceivedMessage message =
        kavri::protocol::ReceiveMessage(fd, r.bytes.data(), r.bytes.size(), MSG_DONTWAIT);
    const ssize_t n = message.length;
    if (n <= 0) break;
    KAVRI_FUZZ_CHECK(!message.truncated && !message.fds_truncated, "server messages fit the client's buffers");
    KAVRI_FUZZ_CHECK(message.fd_count <= 1, "at most one descriptor a message");
    if (message.fd_count == 1) r.fd = message.fds[0];
    r.bytes.resize(static_cast<size_t>(n));
    all.push_back(std::move(r));
  }
  return all;
}

// Walks what the client sent and what the server answered side by side.
class Transcript {
 public:
  Transcript(const std::vector<Sent>& sent, std::vector<Received>& received, bool grant_times_out)
      : sent_(sent), received_(received), grant_times_out_(grant_times_out) {}

  void Check() {
    uint32_t stale = 0;
    while (next_sent_ < sent_.size()) {
      const Sent& m = sent_[next_sent_++];
      const std::optional<uint32_t> request = Request(m);
      if (!request) {
        // The late answer to a grant that timed out is dropped; anything
        // else malformed or out of place ends the connection.
        if (IsMapped(m) && stale != 0 && Load32(m.bytes.data() + 4) == stale) {
          stale = 0;
          continue;
        }
        break;
      }
      if (!Reply(m, &stale)) break;
    }
    KAVRI_FUZZ_CHECK_EQ(next_received_, received_.size(), "nothing is sent but the answers");
  }

 private:
  // The output size of a well-formed request without descriptors.
  std::optional<uint32_t> Request(const Sent& m) const {
    const size_t size = m.bytes.size();
    if (m.with_fd || size < 16 || size > protocol::kMaxMessageSize) return std::nullopt;
    if (Load32(m.bytes.data()) != protocol::kRequest || size - 16 != Load32(m.bytes.data() + 8)) return std::nullopt;
    return Load32(m.bytes.data() + 12);
  }

  static bool IsMapped(const Sent& m) {
    return !m.with_fd && m.bytes.size() == 12 && Load32(m.bytes.data()) == protocol::kMapped;
  }

  Received* Next() { return next_received_ < received_.size() ? &received_[next_received_++] : nullptr; }

  // Checks the server's answer to request `m`; false when the connection
  // ended during it.
  bool Reply(const Sent& m, uint32_t* stale) {
    const uint32_t code = Load32(m.bytes.data() + 4);
    const uint32_t in_size = Load32(m.bytes.data() + 8);
    const uint32_t out_size = Load32(m.bytes.data() + 12);
    const Shape* shape = nullptr;
    for (const Shape& s : kRequests) {
      if (s.code == code) shape = &s;
    }
    Received* r = Next();
    KAVRI_FUZZ_CHECK(r != nullptr, "a request is answered");
    uint32_t granted = 0;
    if (r->kind() == protocol::kGrant) {
      KAVRI_FUZZ_CHECK(code == protocol::kOpenDevice.code && r->bytes.size() == protocol::kGrantSize && r->fd >= 0,
                       "a grant answers an open, with one descriptor");
      const uint32_t size = Load32(r->bytes.data() + 8);
      KAVRI_FUZZ_CHECK(size > 0 && HoldsAtLeast(r->fd, size), "a grant's object holds its window");
      granted = Load32(r->bytes.data() + 4);
      if (!grant_times_out_) {
        // The next message is taken as the answer.
        if (next_sent_ >= sent_.size()) return false;
        const Sent& answer = sent_[next_sent_++];
        if (!IsMapped(answer) || Load32(answer.bytes.data() + 4) != granted) return false;
        if (Load32(answer.bytes.data() + 8) != 0) {
          r = Next();
          KAVRI_FUZZ_CHECK(r != nullptr && r->kind() == protocol::kReply, "a mapped grant completes the open");
          ExpectReply(*r, true, 0, 8);
          KAVRI_FUZZ_CHECK(LoadS32(r->bytes.data() + 16) == 0 && Load32(r->bytes.data() + 20) == granted,
                           "the open succeeds with the grant's token as its handle");
          return true;
        }
      } else {
        *stale = granted;
      }
      r = Next();
      KAVRI_FUZZ_CHECK(r != nullptr && r->kind() == protocol::kRevoke && r->bytes.size() == protocol::kRevokeSize &&
                           Load32(r->bytes.data() + 4) == granted,
                       "a grant not mapped is revoked");
      r = Next();
      KAVRI_FUZZ_CHECK(r != nullptr && r->kind() == protocol::kReply, "then the open is answered");
      ExpectReply(*r, true, 0, 8);
      KAVRI_FUZZ_CHECK_EQ(LoadS32(r->bytes.data() + 16), KAVRI_STATUS_NOT_ENOUGH_MEMORY,
                          "an unmapped window fails the open");
      return true;
    }
    while (r->kind() == protocol::kRevoke) {
      KAVRI_FUZZ_CHECK(r->bytes.size() == protocol::kRevokeSize && r->fd < 0 &&
                           (code == protocol::kCloseDevice.code || code == protocol::kProcessDetach.code),
                       "revokes come before the reply of a close or a detach");
      r = Next();
      KAVRI_FUZZ_CHECK(r != nullptr, "a request is answered");
    }
    KAVRI_FUZZ_CHECK(r->kind() == protocol::kReply, "a reply");
    if (in_size > protocol::kMaxPayload || out_size > protocol::kMaxPayload) {
      ExpectReply(*r, false, protocol::kErrorInvalidParameter, 0);
    } else if (shape == nullptr) {
      ExpectReply(*r, false, protocol::kErrorInvalidFunction, 0);
    } else if (shape->in_size != in_size || shape->out_size != out_size) {
      ExpectReply(*r, false, protocol::kErrorInvalidParameter, 0);
    } else {
      ExpectReply(*r, true, 0, out_size);
      const int32_t status = LoadS32(r->bytes.data() + 16);
      KAVRI_FUZZ_CHECK(status >= 0 && status < KAVRI_STATUS_COUNT, "a status from the table");
    }
    return true;
  }

  static void ExpectReply(const Received& r, bool ok, uint32_t error, uint32_t returned) {
    KAVRI_FUZZ_CHECK(r.fd < 0, "a reply carries no descriptor");
    KAVRI_FUZZ_CHECK_EQ(r.bytes.size(), size_t{16} + returned, "a reply's size");
    KAVRI_FUZZ_CHECK_EQ(Load32(r.bytes.data() + 4), ok ? 1u : 0u, "a reply's ok");
    KAVRI_FUZZ_CHECK_EQ(Load32(r.bytes.data() + 8), error, "a reply's error");
    KAVRI_FUZZ_CHECK_EQ(Load32(r.bytes.data() + 12), returned, "a reply's returned");
  }

  const std::vector<Sent>& sent_;
  std::vector<Received>& received_;
  const bool grant_times_out_;
  size_t next_sent_ = 0;
  size_t next_received_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int descriptors = CountOpenDescriptors();
  ByteReader script(data, size);
  const bool grant_times_out = script.U8() % 2 == 0;
  int ends[2];
  KAVRI_FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0, "a connected pair");
  const int client = ends[0];
  const int server = ends[1];

  std::vector<Sent> sent;
  while (!script.empty() && sent.size() < kMaxMessages) {
    Sent m = MakeMessage(script);
    if (!Send(client, m)) break;
    sent.push_back(std::move(m));
  }
  shutdown(client, SHUT_WR);

  {
    kavri::sim::DriverOptions options;
    options.max_window_size = 64u << 10;
    kavri::sim::Driver driver(options);
    const auto timeout = std::chrono::milliseconds(grant_times_out ? 0 : 10000);
    kavri::sim::SocketChannel channel(server);
    kavri::sim::Session(driver, channel, kClient, timeout, nullptr).Run();
    std::vector<Received> received = ReceiveAll(client);
    close(server);
    Transcript(sent, received, grant_times_out).Check();
    for (const Received& r : received) {
      if (r.fd >= 0) close(r.fd);
    }
    close(client);

    // The client process goes, as the server learns from its pidfd.
    driver.ProcessGone(kClient.pid);
    std::vector<uint8_t> in(4, 0), reply(1878);
    driver.Serve(kClient, protocol::kMakeDeviceSnapshot.code, in.data(), 4, 1878, reply.data());
    for (uint32_t k = 0; k < kavri::wire::Load16(reply.data() + 4); ++k) {
      KAVRI_FUZZ_CHECK_EQ(Load32(reply.data() + 6 + 234 * k + 222), 0u, "nothing open once the client has gone");
    }
  }
  // The driver's windows went with it.
  KAVRI_FUZZ_CHECK_EQ(CountOpenDescriptors(), descriptors, "every descriptor was closed");
  return 0;
}
