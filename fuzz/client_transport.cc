// SPDX-License-Identifier: MIT
// The platform layer's side of transport/message_format.h: one DeviceIoControl
// through a real socket transport (OpenSocketEndpoint, as the library opens
// it) against a server that answers with whatever messages the fuzzer makes,
// with file descriptors attached or not.
//
// The outcome must be the documented one: the first well-formed kReply (ok
// 0 or 1, returned within the caller's output size, a length that adds up,
// no descriptor) gives the call's result, with a failure's 0 error taken as
// ERROR_GEN_FAILURE; before it, each well-formed kGrant (exactly one
// descriptor) is answered by a kMapped with the address of a mapping of that
// object below 4 GiB (0 when it is smaller than the grant, the same address
// again for a token already mapped) and each well-formed kRevoke unmaps its
// window; anything else breaks the transport with ERROR_GEN_FAILURE, and the
// server's end of file with ERROR_BROKEN_PIPE. The output buffer is written
// only within the reply's returned bytes, every descriptor that arrived is
// closed, and a window still held is a shared mapping of its object.
//
// Script, from the fuzzer's bytes (zeros past the end): code (4), input size
// (1, at most 64), output size (2, at most 4096), the input, then up to 24
// messages, each a head byte (bits 0-2 the kind: 0-1 reply, 2-3 grant, 4
// revoke, 5 raw bytes, 6 a well-formed message cut or lengthened, 7 empty;
// bits 3-4 the descriptors: as the kind has them, none, one, or two to six)
// and the kind's fields.
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "card_windows.h"
#include "socket_channel.h"
#include "protocol/win32_errors.h"
#include "transport/descriptor_passing.h"
#include "transport/message_format.h"
#include "protocol/wire_format.h"

namespace {

using kavri::fuzz::ByteReader;
using kavri::fuzz::CountOpenDescriptors;
using kavri::wire::Load32;
using kavri::wire::Store32;
namespace protocol = kavri::protocol;

constexpr uint64_t kDriverId = 0x5EED;
constexpr size_t kMaxMessages = 24;
constexpr size_t kPage = 4096;
// Win32 errors of the transport.
constexpr DWORD kErrorGenFailure = kavri::win32::ErrorValue("ERROR_GEN_FAILURE");
constexpr DWORD kErrorBrokenPipe = kavri::win32::ErrorValue("ERROR_BROKEN_PIPE");

// A listening socket in a private directory and the library's endpoint to
// it, made once per process: each input then makes one new connection.
class Server {
 public:
  static Server& Get() {
    static Server* const server = new Server();
    return *server;
  }

  // A new transport, and the server's end of its connection.
  std::unique_ptr<kavri::platform::DriverTransport> Connect(int* server_end) {
    DWORD error = 0;
    bool gone = false;
    std::unique_ptr<kavri::platform::DriverTransport> transport = endpoint_->Connect(&error, &gone);
    KAVRI_FUZZ_CHECK(transport != nullptr, "the endpoint connects again");
    *server_end = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    KAVRI_FUZZ_CHECK(*server_end >= 0, "the server accepts");
    return transport;
  }

 private:
  Server() {
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kavri-fuzz-XXXXXX";
    KAVRI_FUZZ_CHECK(mkdtemp(dir.data()) != nullptr, "a private directory");
    dir_ = dir;
    path_ = dir_ + "/kavrimod";
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    KAVRI_FUZZ_CHECK(path_.size() < sizeof address.sun_path, "a socket path that fits");
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    KAVRI_FUZZ_CHECK(listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         listen(listener_, 8) == 0,
                     "a listening socket");
    std::unique_ptr<kavri::platform::DriverTransport> first;
    DWORD error = 0;
    endpoint_ = kavri::platform::OpenSocketEndpoint(path_, kDriverId, kavri::platform::MakeSocketLink, &first,
                                                 &error);
    KAVRI_FUZZ_CHECK(endpoint_ != nullptr, "the endpoint opens");
    const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    KAVRI_FUZZ_CHECK(accepted >= 0, "the server accepts");
    close(accepted);
    atexit([] {
      unlink(Get().path_.c_str());
      rmdir(Get().dir_.c_str());
    });
  }

  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::unique_ptr<kavri::platform::DriverEndpoint> endpoint_;
};

// A shared-memory object of `pages` pages (0: empty), kept open by the
// script until its end.
int SharedObject(size_t pages, std::vector<int>* keep) {
  const int fd = memfd_create("kavri-fuzz-window", MFD_CLOEXEC);
  KAVRI_FUZZ_CHECK(fd >= 0 && ftruncate(fd, static_cast<off_t>(pages * kPage)) == 0, "a shared-memory object");
  keep->push_back(fd);
  return fd;
}

struct Message {
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
  int object = -1;  // the object a grant carries
  size_t object_size = 0;
};

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  size_t at = 0;
  for (uint32_t w : words) {
    Store32(bytes.data() + at, w);
    at += 4;
  }
  return bytes;
}

uint32_t Token(ByteReader& script) {
  const uint8_t pick = script.U8();
  return pick < 192 ? 1u + pick % 4 : script.U32();  // mostly a few tokens, so that they repeat
}

Message MakeWellFormed(ByteReader& script, int kind, uint32_t out_size, std::vector<int>* keep) {
  Message m;
  switch (kind) {
    case 0: {  // reply
      const uint8_t ok_pick = script.U8();
      const uint32_t ok = ok_pick < 224 ? ok_pick % 2 : script.U32();
      const uint32_t error = script.U8() < 128 ? 0 : script.U32();
      const uint32_t returned = script.U16() % (out_size + 17);
      m.bytes = Words({protocol::kReply, ok, error, returned});
      m.bytes.resize(16 + returned);
      script.Take(m.bytes.data() + 16, returned);
      break;
    }
    case 1: {  // grant
      const uint32_t token = Token(script);
      const size_t pages = script.U8() % 3;
      const uint8_t size_pick = script.U8();
      const uint32_t size = size_pick < 64    ? static_cast<uint32_t>(pages * kPage)
                            : size_pick < 128 ? static_cast<uint32_t>(pages * kPage) + 1
                            : size_pick < 192 ? 1 + size_pick % 64
                                              : script.U32();
      m.bytes = Words({protocol::kGrant, token, size});
      m.object = SharedObject(pages, keep);
      m.object_size = pages * kPage;
      m.fds.push_back(m.object);
      break;
    }
    default:  // revoke
      m.bytes = Words({protocol::kRevoke, Token(script)});
      break;
  }
  return m;
}

Message MakeMessage(ByteReader& script, uint32_t out_size, std::vector<int>* keep) {
  const uint8_t head = script.U8();
  const int kind = head & 7;
  Message m;
  if (kind <= 4) {
    m = MakeWellFormed(script, kind <= 1 ? 0 : kind <= 3 ? 1 : 2, out_size, keep);
  } else if (kind == 5) {
    m.bytes.resize(script.U16() % (protocol::kMaxMessageSize + 64));
    script.Take(m.bytes.data(), m.bytes.size());
  } else if (kind == 6) {
    m = MakeWellFormed(script, script.U8() % 3, out_size, keep);
    const int delta = static_cast<int8_t>(script.U8());
    const size_t length = delta < 0 ? m.bytes.size() - std::min<size_t>(m.bytes.size(), static_cast<size_t>(-delta))
                                    : m.bytes.size() + static_cast<size_t>(delta);
    m.bytes.resize(length);
  }
  switch ((head >> 3) & 3) {
    case 1:
      m.fds.clear();
      break;
    case 2:
      m.fds.assign(1, SharedObject(1, keep));
      m.object = m.fds[0];
      m.object_size = kPage;
      break;
    case 3: {
      const size_t n = 2 + script.U8() % 5;
      m.fds.clear();
      for (size_t i = 0; i < n; ++i) m.fds.push_back(SharedObject(1, keep));
      break;
    }
    default:
      break;
  }
  if (m.fds.size() != 1) m.object = -1;
  return m;
}

// Sends without waiting; false when the socket has no room (the script
// ends there).
bool Send(int fd, const Message& m) {
  const iovec part{const_cast<uint8_t*>(m.bytes.data()), m.bytes.size()};
  return kavri::protocol::SendMessage(fd, &part, 1, m.fds.data(), m.fds.size(), MSG_DONTWAIT) ==
         static_cast<ssize_t>(m.bytes.size());
}

// What the client does with one message.
enum class Step { kMap, kUnmap, kEnd };

struct Expected {
  bool ok = false;
  DWORD error = kErrorBrokenPipe;  // the end of the server's messages
  DWORD returned = 0;
  bool broken = true;
  const Message* reply = nullptr;
  std::vector<Step> steps;  // one per message the client read
};

// What the documented protocol makes of the messages, in order.
Expected Model(const std::vector<Message>& sent, uint32_t out_size) {
  Expected e;
  for (const Message& m : sent) {
    const size_t length = m.bytes.size();
    e.steps.push_back(Step::kEnd);
    if (length == 0) return e;  // reads as the end of the stream
    e.error = kErrorGenFailure;
    if (length > protocol::kMaxMessageSize || m.fds.size() > 4 || length < 4) return e;
    const uint32_t kind = Load32(m.bytes.data());
    if (kind == protocol::kReply && length >= 16 && m.fds.empty()) {
      const uint32_t ok = Load32(m.bytes.data() + 4);
      const uint32_t error = Load32(m.bytes.data() + 8);
      const uint32_t returned = Load32(m.bytes.data() + 12);
      if (ok > 1 || returned > out_size || length != 16 + size_t{returned}) return e;
      e.broken = false;
      e.ok = ok == 1;
      e.error = e.ok ? 0 : error != 0 ? error : kErrorGenFailure;
      e.returned = returned;
      e.reply = &m;
      return e;
    }
    if (kind == protocol::kGrant && length == protocol::kGrantSize && m.fds.size() == 1) {
      e.steps.back() = Step::kMap;
    } else if (kind == protocol::kRevoke && length == protocol::kRevokeSize && m.fds.empty()) {
      e.steps.back() = Step::kUnmap;
    } else {
      return e;
    }
    e.error = kErrorBrokenPipe;
  }
  return e;
}

// The next message the client sent, without waiting. A client that hung up
// with messages of ours unread leaves the error ECONNRESET to be reported
// once before its own messages; that is no loss of what it sent.
ssize_t ReceiveFromClient(int fd, std::vector<uint8_t>& message) {
  ssize_t n = recv(fd, message.data(), message.size(), MSG_DONTWAIT);
  if (n < 0 && errno == ECONNRESET) n = recv(fd, message.data(), message.size(), MSG_DONTWAIT);
  return n;
}

struct Window {
  uint32_t address;
  int object;
  uint32_t size;
};

void Check(const std::vector<Message>& sent, const Expected& e, const kavri::platform::CallResult& result,
           const std::vector<uint8_t>& out, int server_end, uint32_t code, const std::vector<uint8_t>& in) {
  KAVRI_FUZZ_CHECK_EQ(result.broken, e.broken, "broken");
  KAVRI_FUZZ_CHECK_EQ(result.ok, e.ok, "the call's result");
  KAVRI_FUZZ_CHECK_EQ(result.error, e.error, "the call's error");
  KAVRI_FUZZ_CHECK_EQ(result.returned, e.returned, "the returned count");
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t expected = i < e.returned ? e.reply->bytes[16 + i] : 0xC3;
    KAVRI_FUZZ_CHECK_EQ(out[i], expected, "the output is the reply's, and only as far as it goes");
  }

  // What the client sent: its request, then one kMapped per grant.
  std::vector<uint8_t> message(protocol::kMaxMessageSize + 1);
  ssize_t n = ReceiveFromClient(server_end, message);
  KAVRI_FUZZ_CHECK_EQ(n, static_cast<ssize_t>(16 + in.size()), "the request's size");
  KAVRI_FUZZ_CHECK(Load32(message.data()) == protocol::kRequest && Load32(message.data() + 4) == code &&
                       Load32(message.data() + 8) == in.size() && Load32(message.data() + 12) == out.size() &&
                       std::equal(in.begin(), in.end(), message.begin() + 16),
                   "the request as documented");
  std::map<uint32_t, Window> windows;  // by token
  for (size_t i = 0; i < e.steps.size(); ++i) {
    const Message& m = sent[i];
    if (e.steps[i] == Step::kUnmap) windows.erase(Load32(m.bytes.data() + 4));
    if (e.steps[i] != Step::kMap) continue;
    n = ReceiveFromClient(server_end, message);
    KAVRI_FUZZ_CHECK_EQ(n, static_cast<ssize_t>(protocol::kMappedSize), "a grant is answered");
    const uint32_t token = Load32(m.bytes.data() + 4);
    const uint32_t size = Load32(m.bytes.data() + 8);
    KAVRI_FUZZ_CHECK(Load32(message.data()) == protocol::kMapped && Load32(message.data() + 4) == token,
                     "a kMapped for the grant's token");
    const uint32_t address = Load32(message.data() + 8);
    auto held = windows.find(token);
    if (held != windows.end()) {
      KAVRI_FUZZ_CHECK_EQ(address, held->second.address, "a token already mapped keeps its address");
    } else if (size == 0 || m.object < 0 || m.object_size < size) {
      KAVRI_FUZZ_CHECK_EQ(address, 0u, "an object smaller than its grant is not mapped");
    } else {
      KAVRI_FUZZ_CHECK(address != 0, "a window that fits is mapped");
      windows[token] = {address, m.object, size};
    }
  }
  // Then nothing: a broken transport has hung up, a working one waits.
  n = ReceiveFromClient(server_end, message);
  KAVRI_FUZZ_CHECK(e.broken ? n == 0 : n < 0 && errno == EAGAIN, "nothing else was sent");

  // Each window still held is a shared mapping of its object.
  for (const auto& [token, w] : windows) {
    auto* last = reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(w.address) + w.size - 1);
    const auto mark = static_cast<uint8_t>(token ^ 0x5A);
    *last = mark;
    uint8_t seen = 0;
    KAVRI_FUZZ_CHECK(pread(w.object, &seen, 1, static_cast<off_t>(w.size - 1)) == 1 && seen == mark,
                     "a window is a shared mapping of its object");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& server = Server::Get();
  const int descriptors = CountOpenDescriptors();
  ByteReader script(data, size);
  const uint32_t code = script.U32();
  std::vector<uint8_t> in(script.U8() % 65);
  const uint32_t out_size = script.U16() % (protocol::kMaxPayload + 1);
  script.Take(in.data(), in.size());

  int server_end = -1;
  std::unique_ptr<kavri::platform::DriverTransport> transport = server.Connect(&server_end);
  std::vector<int> objects;
  std::vector<Message> sent;
  while (!script.empty() && sent.size() < kMaxMessages) {
    Message m = MakeMessage(script, out_size, &objects);
    if (!Send(server_end, m)) break;
    sent.push_back(std::move(m));
  }
  shutdown(server_end, SHUT_WR);

  std::vector<uint8_t> out(out_size, 0xC3);  // exactly the caller's size
  const kavri::platform::CallResult result =
      transport->Call(code, in.data(), static_cast<DWORD>(in.size()), out.data(), out_size);
  Check(sent, Model(sent, out_size), result, out, server_end, code, in);

  transport.reset();
  kavri::platform::RevokeAllWindows(kDriverId);
  close(server_end);
  for (int fd : objects) close(fd);
  KAVRI_FUZZ_CHECK_EQ(CountOpenDescriptors(), descriptors, "every descriptor that arrived was closed");
  return 0;
}
