// SPDX-License-Identifier: MIT
// The driver model under any script of requests from three processes over
// any of their connections, in the order the socket server hands them on: a
// connection sends its next request only after the last one's reply, an
// open that yields a grant is finished (with the client's address, or 0 when
// the client hangs up) before anything else on that connection, and a
// process's openings end when the process is gone (with every connection
// still open under its pid), never because a connection closed.
//
// A small model of the table, kept from the documented refusals and
// effects, says what every reply must be. After every step a snapshot
// request must show a table that keeps the snapshot's invariants (at most 8
// devices, names unique and zero-terminated, at most 32 ports each and each
// port in one device only, ranges inside 4 GiB and apart, open devices owned
// by a process that is not gone) and that is, record for record, the
// model's.
//
// Script, from the fuzzer's bytes (zeros past the end):
//   trace level (1), handle salt (4), then steps, each a head byte whose
//   value % 8 picks: 0-4 a request on a connection (or, when that
//   connection awaits its grant's answer, the answer), 5 a new connection
//   (of a process picked by the next byte; of a new process when the last of
//   that pid is gone), 6 a connection closed (next byte even: its value / 2
//   picks the connection) or a process gone (odd: its value / 2 picks the
//   process), 7 the answer to the oldest grant awaiting one. The head's
//   value / 8 picks the connection. A request: code byte (< 240:
//   a code of the table, then a size byte, whose values >= 240 say that
//   other sizes follow; >= 240: a 4-byte code and its sizes follow), sizes
//   as two 2-byte values (at most 4096, as the server lets through), fix-up
//   byte (bit 0: the sender's pid in the pid field; bit 1: a handle seen
//   before at offset 0; bits 2 and 3: a registered name at offset 0 and 9),
//   the fix-ups' index bytes, then the input bytes.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "kavrimod.h"
#include "transport/message_format.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"

namespace {

using kavri::fuzz::ByteReader;
using kavri::fuzz::HoldsAtLeast;
using kavri::sim::Driver;
using kavri::sim::Outcome;
using kavri::sim::Peer;
using Shape = kavri::protocol::RequestShape;
using kavri::protocol::kRequests;
using kavri::wire::Load16;
using kavri::wire::Load32;
using kavri::wire::LoadS32;
using kavri::wire::Store32;
namespace requests = kavri::protocol;

constexpr uint32_t kMaxWindow = 64u << 10;
constexpr uint32_t kAcceptedVersion = 0x200;
constexpr size_t kMaxConnections = 6;
constexpr size_t kMaxSteps = 128;
constexpr Peer kPeers[] = {{100, 1000}, {200, 1000}, {300, 1001}};

using Name = std::array<uint8_t, 9>;

// A name field as the driver compares it: the bytes up to the first zero,
// at most 8, then zeros.
Name CanonicalName(const uint8_t* field) {
  Name name{};
  for (size_t i = 0; i < 8 && field[i] != 0; ++i) name[i] = field[i];
  return name;
}

enum class State { kClosed, kPending, kOpen };

struct ModelDevice {
  Name name{};
  uint32_t bus = 0;
  uint16_t slot = 0;
  uint16_t irq = 0;
  uint32_t mem_size = 0;
  uint32_t phys_addr = 0;
  std::vector<uint32_t> ports;
  std::array<uint8_t, 32> latches{};
  std::array<uint8_t, 65> id{};
  State state = State::kClosed;
  uint32_t owner = 0;
  uint32_t handle = 0;
  uint32_t linear = 0;

  int PortIndex(uint32_t port) const {
    for (size_t i = 0; i < ports.size(); ++i) {
      if (ports[i] == port) return static_cast<int>(i);
    }
    return -1;
  }
};

struct Connection {
  size_t peer = 0;
  uint32_t pending_token = 0;  // a grant delivered and not answered yet
};

class Harness {
 public:
  explicit Harness(ByteReader& script)
      : script_(script), trace_level_(script.U8() % 3), driver_(Options(trace_level_, script.U32())) {}

  void Run() {
    for (size_t p = 0; p < std::size(kPeers); ++p) OpenConnection(p);
    for (size_t step = 0; step < kMaxSteps && !script_.empty(); ++step) {
      const uint8_t head = script_.U8();
      switch (head % 8) {
        case 5:
          OpenConnection(script_.U8() % std::size(kPeers));
          break;
        case 6: {
          const uint8_t pick = script_.U8();
          if (pick % 2 == 1) {
            ProcessGone((pick / 2) % std::size(kPeers));
          } else if (!connections_.empty()) {
            CloseConnection((pick / 2) % connections_.size());
          }
          break;
        }
        case 7: {
          auto waiting = std::find_if(connections_.begin(), connections_.end(),
                                      [](const Connection& c) { return c.pending_token != 0; });
          if (waiting != connections_.end()) AnswerGrant(*waiting, script_.U32());
          break;
        }
        default: {
          if (connections_.empty()) OpenConnection(head % std::size(kPeers));
          Connection& c = connections_[(head / 8) % connections_.size()];
          if (c.pending_token != 0) {
            AnswerGrant(c, script_.U32());
          } else {
            Request(c);
          }
          break;
        }
      }
      CheckTable();
    }
    // The client's side hangs up: every grant is finished and every
    // connection closed, which leaves the openings; then the processes go,
    // and nothing is open any more.
    while (!connections_.empty()) {
      CloseConnection(connections_.size() - 1);
      CheckTable();
    }
    for (size_t p = 0; p < std::size(kPeers); ++p) {
      ProcessGone(p);
      CheckTable();
    }
    for (const ModelDevice& d : devices_)
      KAVRI_FUZZ_CHECK(d.state == State::kClosed, "an opening outlived its process");
  }

 private:
  static kavri::sim::DriverOptions Options(int32_t trace_level, uint32_t salt) {
    kavri::sim::DriverOptions options;
    options.max_window_size = kMaxWindow;
    options.trace_level = trace_level;
    options.trace_capacity = 4096;  // small, so that old lines are dropped often
    options.handle_salt = salt;
    return options;
  }

  uint32_t Pid(size_t peer) const { return kPeers[peer].pid; }

  void OpenConnection(size_t peer) {
    if (connections_.size() >= kMaxConnections) return;
    connections_.push_back({peer, 0});
    gone_[peer] = false;
  }

  // As the server does when a client hangs up: a grant it awaited fails.
  // The process's openings stay.
  void CloseConnection(size_t index) {
    if (connections_[index].pending_token != 0) AnswerGrant(connections_[index], 0);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // As the server does when a process's pidfd polls readable: its openings
  // end, then its connections, whose awaited grants fail.
  void ProcessGone(size_t peer) {
    driver_.ProcessGone(Pid(peer));
    EndOpenings(Pid(peer), nullptr);
    gone_[peer] = true;
    for (size_t i = connections_.size(); i-- > 0;) {
      if (connections_[i].peer == peer) CloseConnection(i);
    }
  }

  bool Alive(uint32_t pid) const {
    for (size_t p = 0; p < std::size(kPeers); ++p) {
      if (Pid(p) == pid) return !gone_[p];
    }
    return false;
  }

  // Ends every opening of `pid`; collects the handles of complete openings
  // with a window.
  void EndOpenings(uint32_t pid, std::vector<uint32_t>* revoked) {
    for (ModelDevice& d : devices_) {
      if (d.state == State::kClosed || d.owner != pid) continue;
      if (revoked != nullptr && d.state == State::kOpen && d.mem_size > 0) revoked->push_back(d.handle);
      Close(d);
    }
  }

  static void Close(ModelDevice& d) {
    d.state = State::kClosed;
    d.owner = d.handle = d.linear = 0;
  }

  ModelDevice* FindName(const Name& name) {
    for (ModelDevice& d : devices_) {
      if (d.name == name) return &d;
    }
    return nullptr;
  }

  ModelDevice* FindHandle(uint32_t handle, uint32_t pid) {
    for (ModelDevice& d : devices_) {
      if (d.state == State::kOpen && d.handle == handle && d.owner == pid) return &d;
    }
    return nullptr;
  }

  bool HandleInUse(uint32_t handle) const {
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const ModelDevice& d) { return d.state != State::kClosed && d.handle == handle; });
  }

  static void CheckRevokes(std::vector<uint32_t> actual, std::vector<uint32_t> expected) {
    std::sort(actual.begin(), actual.end());
    std::sort(expected.begin(), expected.end());
    KAVRI_FUZZ_CHECK(actual == expected, "revokes differ from the windows that closed");
  }

  void AnswerGrant(Connection& c, uint32_t address) {
    const uint32_t token = c.pending_token;
    c.pending_token = 0;
    const Peer& peer = kPeers[c.peer];
    std::vector<uint8_t> out(8, 0xEE);
    const Outcome outcome = driver_.FinishGrant(peer, token, address, out.data());
    KAVRI_FUZZ_CHECK(outcome.ok && outcome.returned == 8 && !outcome.grant, "a finished grant is an open's reply");
    ModelDevice* d = nullptr;
    for (ModelDevice& m : devices_) {
      if (m.state == State::kPending && m.handle == token && m.owner == peer.pid) d = &m;
    }
    int32_t expected;
    if (d == nullptr) {
      expected = KAVRI_STATUS_DEVICE_ACCESS_ERROR;  // the process detached meanwhile
    } else if (address == 0) {
      expected = KAVRI_STATUS_NOT_ENOUGH_MEMORY;
      Close(*d);
    } else {
      expected = KAVRI_STATUS_SUCCESS;
      d->state = State::kOpen;
      d->linear = address;
    }
    KAVRI_FUZZ_CHECK_EQ(LoadS32(out.data()), expected, "status of a finished open");
    if (expected == KAVRI_STATUS_SUCCESS) {
      KAVRI_FUZZ_CHECK_EQ(Load32(out.data() + 4), token, "an open's handle is its grant's token");
      CheckRevokes(outcome.revokes, {});
    } else {
      CheckRevokes(outcome.revokes, {token});
    }
  }

  // Picks the request's code and sizes, fills its input and applies the
  // fix-ups that help the fuzzer reach deep paths.
  void Request(Connection& c) {
    const Peer& peer = kPeers[c.peer];
    const uint8_t code_byte = script_.U8();
    const Shape* shape = code_byte < 240 ? &kRequests[code_byte % std::size(kRequests)] : nullptr;
    const uint32_t code = shape != nullptr ? shape->code : script_.U32();
    uint32_t in_size = shape != nullptr ? shape->in_size : 0;
    uint32_t out_size = shape != nullptr ? shape->out_size : 0;
    if (shape == nullptr || script_.U8() >= 240) {
      // The server refuses sizes above its payload limit before the driver
      // sees them.
      in_size = script_.U16() % (kavri::protocol::kMaxPayload + 1);
      out_size = script_.U16() % (kavri::protocol::kMaxPayload + 1);
    }
    const uint8_t fixups = script_.U8();
    const uint8_t handle_pick = (fixups & 2) != 0 ? script_.U8() : 0;
    const uint8_t name_pick = (fixups & 4) != 0 ? script_.U8() : 0;
    const uint8_t second_name_pick = (fixups & 8) != 0 ? script_.U8() : 0;
    std::vector<uint8_t> in(in_size);
    script_.Take(in.data(), in.size());
    if ((fixups & 1) != 0 && code == requests::kOpenDevice.code && in_size >= 13) Store32(in.data() + 9, peer.pid);
    if ((fixups & 1) != 0 && code == requests::kProcessDetach.code && in_size >= 8) Store32(in.data() + 4, peer.pid);
    if ((fixups & 2) != 0 && in_size >= 4 && !handles_seen_.empty()) {
      Store32(in.data(), handles_seen_[handle_pick % handles_seen_.size()]);
    }
    if ((fixups & 4) != 0 && in_size >= 9 && !devices_.empty()) {
      std::copy_n(devices_[name_pick % devices_.size()].name.begin(), 9, in.begin());
    }
    if ((fixups & 8) != 0 && in_size >= 18 && !devices_.empty()) {
      std::copy_n(devices_[second_name_pick % devices_.size()].name.begin(), 9, in.begin() + 9);
    }

    // Exactly the sizes given: a read or write past them is caught.
    std::vector<uint8_t> out(out_size, 0xEE);
    Outcome outcome = driver_.Serve(peer, code, in.data(), in_size, out_size, out.data());

    if (shape == nullptr) {
      for (const Shape& s : kRequests) {
        if (s.code == code) shape = &s;
      }
    }
    if (shape == nullptr || shape->in_size != in_size || shape->out_size != out_size) {
      const uint32_t error =
          shape == nullptr ? kavri::protocol::kErrorInvalidFunction : kavri::protocol::kErrorInvalidParameter;
      KAVRI_FUZZ_CHECK(!outcome.ok && outcome.returned == 0 && !outcome.grant && outcome.revokes.empty(),
                       "a refused call does nothing");
      KAVRI_FUZZ_CHECK_EQ(outcome.error, error, "the error of a refused call");
      KAVRI_FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }),
                       "a refused call writes no output");
      return;
    }
    if (outcome.grant) {
      ExpectGrant(c, in.data(), outcome);
      return;
    }
    KAVRI_FUZZ_CHECK(outcome.ok && outcome.error == 0 && outcome.returned == out_size,
                     "a call of the right shape succeeds");
    const int32_t status = LoadS32(out.data());
    KAVRI_FUZZ_CHECK(status >= 0 && status < KAVRI_STATUS_COUNT, "a reply status from the status table");
    std::vector<uint32_t> revoked;
    const int32_t expected = Expect(peer, code, in.data(), out.data(), &revoked);
    KAVRI_FUZZ_CHECK_EQ(status, expected, "reply status");
    CheckRevokes(outcome.revokes, revoked);
    if (code == requests::kOpenDevice.code && status == KAVRI_STATUS_SUCCESS)
      handles_seen_.push_back(Load32(out.data() + 4));
  }

  void ExpectGrant(Connection& c, const uint8_t* in, Outcome& outcome) {
    const uint32_t pid = kPeers[c.peer].pid;
    ModelDevice* d = FindName(CanonicalName(in));
    KAVRI_FUZZ_CHECK(Load32(in + 9) == pid && d != nullptr && d->state == State::kClosed && d->mem_size > 0,
                     "a grant only for a closed device with memory, to the process that asked");
    const kavri::sim::Grant& grant = *outcome.grant;
    KAVRI_FUZZ_CHECK_EQ(grant.size, d->mem_size, "a grant's size is the device's memory size");
    KAVRI_FUZZ_CHECK(grant.fd.valid() && HoldsAtLeast(grant.fd.get(), grant.size),
                     "a grant's descriptor holds the whole window");
    KAVRI_FUZZ_CHECK(grant.token != 0 && !HandleInUse(grant.token), "a grant's token is a fresh handle");
    KAVRI_FUZZ_CHECK(outcome.revokes.empty(), "a grant comes alone");
    d->state = State::kPending;
    d->owner = pid;
    d->handle = grant.token;
    c.pending_token = grant.token;
    handles_seen_.push_back(grant.token);
  }

  // What the model says request `code` must answer; applies its effects.
  int32_t Expect(const Peer& peer, uint32_t code, const uint8_t* in, const uint8_t* out,
                 std::vector<uint32_t>* revoked) {
    switch (code) {
      case requests::kCheckVersion.code: {
        KAVRI_FUZZ_CHECK(out[4] != 0 && memchr(out + 4, 0, 256) != nullptr, "a version text, zero-terminated");
        return Load32(in) == kAcceptedVersion ? KAVRI_STATUS_SUCCESS : KAVRI_STATUS_DRIVER_VERSION_ERROR;
      }
      case requests::kMakeDeviceSnapshot.code:
        return KAVRI_STATUS_SUCCESS;
      case requests::kTraceControl.code:
        switch (Load32(in)) {
          case 0:
            return KAVRI_STATUS_SUCCESS;
          case 1:
            KAVRI_FUZZ_CHECK_EQ(LoadS32(out + 4), trace_level_, "the trace level as it was set");
            return KAVRI_STATUS_SUCCESS;
          case 2:
            trace_level_ = LoadS32(in + 4);
            return KAVRI_STATUS_SUCCESS;
          default:
            return KAVRI_STATUS_ILLEGAL_CALL;
        }
      case requests::kTraceGetData.code: {
        const uint32_t n = Load32(out + 4);
        KAVRI_FUZZ_CHECK(n <= std::min(Load32(in + 4), 1024u), "trace data within the count asked and 1024");
        for (uint32_t i = 0; i < n; ++i) {
          const uint8_t b = out[8 + i];
          KAVRI_FUZZ_CHECK(b == '\n' || (b >= 0x20 && b < 0x7F), "the trace holds printable lines only");
        }
        return KAVRI_STATUS_SUCCESS;
      }
      case requests::kProcessDetach.code:
        if (Load32(in + 4) != peer.pid) return KAVRI_STATUS_DEVICE_ACCESS_ERROR;
        EndOpenings(peer.pid, revoked);
        return KAVRI_STATUS_SUCCESS;
      case requests::kRegisterDevice.code:
        return ExpectRegister(in);
      case requests::kDiscardDevice.code: {
        ModelDevice* d = FindName(CanonicalName(in));
        if (d == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
        if (d->state != State::kClosed) return KAVRI_STATUS_DEVICE_ACCESS_ERROR;
        devices_.erase(devices_.begin() + (d - devices_.data()));
        return KAVRI_STATUS_SUCCESS;
      }
      case requests::kOpenDevice.code: {
        // A device with memory yields a grant (handled before); here it is
        // refused or has no window.
        if (Load32(in + 9) != peer.pid) return KAVRI_STATUS_DEVICE_ACCESS_ERROR;
        ModelDevice* d = FindName(CanonicalName(in));
        if (d == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
        if (d->state != State::kClosed) return KAVRI_STATUS_DEVICE_ACCESS_ERROR;
        KAVRI_FUZZ_CHECK(d->mem_size == 0, "a device with memory opens through a grant");
        const uint32_t handle = Load32(out + 4);
        KAVRI_FUZZ_CHECK(handle != 0 && !HandleInUse(handle), "a fresh handle");
        d->state = State::kOpen;
        d->owner = peer.pid;
        d->handle = handle;
        return KAVRI_STATUS_SUCCESS;
      }
      case requests::kCloseDevice.code: {
        ModelDevice* d = FindHandle(Load32(in), peer.pid);
        if (d == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
        if (d->mem_size > 0) revoked->push_back(d->handle);
        Close(*d);
        return KAVRI_STATUS_SUCCESS;
      }
      case requests::kGetPhysicalMemory.code:
      case requests::kGetMemorySize.code: {
        ModelDevice* d = FindHandle(Load32(in), peer.pid);
        if (d == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
        KAVRI_FUZZ_CHECK_EQ(Load32(out + 4), code == requests::kGetPhysicalMemory.code ? d->linear : d->mem_size,
                            "the window's address or size");
        return KAVRI_STATUS_SUCCESS;
      }
      case requests::kReadPort.code:
      case requests::kWritePort.code:
        return ExpectPort(peer, code == requests::kWritePort.code, in, out);
      case requests::kRenameDevice.code: {
        ModelDevice* d = FindName(CanonicalName(in));
        const Name to = CanonicalName(in + 9);
        if (d == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
        if (to[0] == 0) return KAVRI_STATUS_ILLEGAL_CALL;
        const ModelDevice* holder = FindName(to);
        if (holder != nullptr && holder != d) return KAVRI_STATUS_DEVICE_ALREADY_EXISTS;
        d->name = to;
        return KAVRI_STATUS_SUCCESS;
      }
      case requests::kControlDevice.code:
        return FindHandle(Load32(in), peer.pid) == nullptr ? KAVRI_STATUS_UNKNOWN_DEVICE : KAVRI_STATUS_SUCCESS;
      default:
        KAVRI_FUZZ_CHECK(false, "a request code outside the table was served");
        return -1;
    }
  }

  // Refusals in the order the simulator documents them.
  int32_t ExpectRegister(const uint8_t* in) {
    ModelDevice d;
    d.name = CanonicalName(in);
    d.bus = Load32(in + 9);
    d.slot = Load16(in + 13);
    d.irq = Load16(in + 15);
    d.mem_size = Load32(in + 17);
    d.phys_addr = Load32(in + 21);
    const uint32_t in_use = Load32(in + 25);
    if (in_use > 32) return KAVRI_STATUS_TOO_MANY_PORTS;
    if (d.name[0] == 0) return KAVRI_STATUS_ILLEGAL_CALL;
    for (uint32_t i = 0; i < in_use; ++i) {
      const uint32_t port = Load32(in + 29 + 4 * i);
      if (port == 0 || port > 0xFFFF) return KAVRI_STATUS_UNKNOWN_RESOURCE;
      if (d.PortIndex(port) >= 0) return KAVRI_STATUS_RESOURCE_ALREADY_REGISTERED;
      d.ports.push_back(port);
    }
    for (size_t i = 0; i < 64 && in[157 + i] != 0; ++i) d.id[i] = in[157 + i];
    const uint64_t end = uint64_t{d.phys_addr} + d.mem_size;
    if (end > (uint64_t{1} << 32)) return KAVRI_STATUS_UNKNOWN_RESOURCE;
    if (d.mem_size > kMaxWindow) return KAVRI_STATUS_NOT_ENOUGH_MEMORY;
    if (FindName(d.name) != nullptr) return KAVRI_STATUS_DEVICE_ALREADY_EXISTS;
    if (devices_.size() >= 8) return KAVRI_STATUS_TOO_MANY_DEVICES;
    for (const ModelDevice& other : devices_) {
      for (uint32_t port : d.ports) {
        if (other.PortIndex(port) >= 0) return KAVRI_STATUS_RESOURCE_ALREADY_REGISTERED;
      }
    }
    for (const ModelDevice& other : devices_) {
      const uint64_t other_end = uint64_t{other.phys_addr} + other.mem_size;
      if (d.mem_size > 0 && other.mem_size > 0 && d.phys_addr < other_end && other.phys_addr < end) {
        return KAVRI_STATUS_RESOURCE_CONFLICT;
      }
    }
    devices_.push_back(d);
    return KAVRI_STATUS_SUCCESS;
  }

  int32_t ExpectPort(const Peer& peer, bool write, const uint8_t* in, const uint8_t* out) {
    const uint32_t width = Load32(in + 6);
    if (width != 1 && width != 2 && width != 4) return KAVRI_STATUS_ILLEGAL_CALL;
    ModelDevice* d = FindHandle(Load32(in), peer.pid);
    if (d == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
    const uint32_t port = Load16(in + 4);
    int indexes[4];
    for (uint32_t k = 0; k < width; ++k) {
      indexes[k] = d->PortIndex(port + k);
      if (indexes[k] < 0) return KAVRI_STATUS_RESOURCE_ACCESS_ERROR;
    }
    for (uint32_t k = 0; k < width; ++k) {
      uint8_t& latch = d->latches[static_cast<size_t>(indexes[k])];
      if (write) {
        latch = in[10 + k];
      } else {
        KAVRI_FUZZ_CHECK_EQ(out[4 + k], latch, "a port reads what was last written to it");
      }
    }
    if (!write) {
      for (uint32_t k = width; k < 4; ++k) KAVRI_FUZZ_CHECK_EQ(out[4 + k], 0, "reply bytes past the width are 0");
    }
    return KAVRI_STATUS_SUCCESS;
  }

  // The snapshot's invariants, then the model's table record for record.
  void CheckTable() {
    std::vector<uint8_t> in(4, 0), reply(1878, 0xEE);
    const Outcome outcome =
        driver_.Serve(kPeers[0], requests::kMakeDeviceSnapshot.code, in.data(), 4, 1878, reply.data());
    KAVRI_FUZZ_CHECK(outcome.ok && outcome.returned == 1878 && LoadS32(reply.data()) == 0,
                     "a snapshot is always given");
    const uint8_t* snap = reply.data() + 4;
    const uint32_t count = Load16(snap);
    KAVRI_FUZZ_CHECK(count <= 8, "at most 8 devices");
    std::vector<uint32_t> all_ports;
    for (uint32_t k = 0; k < count; ++k) {
      const uint8_t* r = snap + 2 + 234 * k;
      KAVRI_FUZZ_CHECK(r[0] != 0 && r[8] == 0, "a name of 1 to 8 characters, zero-terminated");
      for (uint32_t j = 0; j < k; ++j) {
        KAVRI_FUZZ_CHECK(memcmp(r, snap + 2 + 234 * j, 9) != 0, "names are unique");
      }
      KAVRI_FUZZ_CHECK(r[157 + 64] == 0, "the id zero-terminated");
      const uint32_t in_use = Load32(r + 25);
      KAVRI_FUZZ_CHECK(in_use <= 32, "at most 32 ports");
      for (uint32_t i = 0; i < in_use; ++i) {
        const uint32_t port = Load32(r + 29 + 4 * i);
        KAVRI_FUZZ_CHECK(port >= 1 && port <= 0xFFFF, "port numbers 1 to 0xFFFF");
        KAVRI_FUZZ_CHECK(std::find(all_ports.begin(), all_ports.end(), port) == all_ports.end(),
                         "a port belongs to one device");
        all_ports.push_back(port);
      }
      const uint32_t size = Load32(r + 17);
      const uint64_t base = Load32(r + 21);
      KAVRI_FUZZ_CHECK(size <= kMaxWindow && base + size <= (uint64_t{1} << 32), "a memory range within bounds");
      for (uint32_t j = 0; j < k && size > 0; ++j) {
        const uint8_t* o = snap + 2 + 234 * j;
        const uint32_t o_size = Load32(o + 17);
        const uint64_t o_base = Load32(o + 21);
        KAVRI_FUZZ_CHECK(o_size == 0 || base + size <= o_base || o_base + o_size <= base, "memory ranges apart");
      }
      const uint32_t open = Load32(r + 222);
      KAVRI_FUZZ_CHECK(open == 0 || open == 1, "the open flag is 0 or 1");
      if (open == 0) {
        KAVRI_FUZZ_CHECK(Load32(r + 226) == 0 && Load32(r + 230) == 0, "a closed device has no owner or address");
      } else {
        KAVRI_FUZZ_CHECK(Alive(Load32(r + 226)), "an open device's owner is not gone");
      }
    }

    KAVRI_FUZZ_CHECK_EQ(count, devices_.size(), "the count is the model's");
    for (uint32_t k = 0; k < count; ++k) {
      const uint8_t* r = snap + 2 + 234 * k;
      uint8_t expected[234] = {};
      const ModelDevice& d = devices_[k];
      std::copy(d.name.begin(), d.name.end(), expected);
      Store32(expected + 9, d.bus);
      kavri::wire::Store16(expected + 13, d.slot);
      kavri::wire::Store16(expected + 15, d.irq);
      Store32(expected + 17, d.mem_size);
      Store32(expected + 21, d.phys_addr);
      Store32(expected + 25, static_cast<uint32_t>(d.ports.size()));
      for (size_t i = 0; i < d.ports.size(); ++i) Store32(expected + 29 + 4 * i, d.ports[i]);
      std::copy(d.id.begin(), d.id.end(), expected + 157);
      if (d.state == State::kOpen) {
        Store32(expected + 222, 1);
        Store32(expected + 226, d.owner);
        Store32(expected + 230, d.linear);
      }
      for (size_t i = 0; i < sizeof expected; ++i) {
        KAVRI_FUZZ_CHECK_EQ(r[i], expected[i], "a snapshot record differs from the model's");
      }
    }
  }

  ByteReader& script_;
  int32_t trace_level_;
  Driver driver_;
  std::vector<Connection> connections_;
  std::array<bool, std::size(kPeers)> gone_{};
  std::vector<ModelDevice> devices_;  // in registration order
  std::vector<uint32_t> handles_seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader script(data, size);
  Harness(script).Run();
  return 0;
}
