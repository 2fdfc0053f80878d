// SPDX-License-Identifier: MIT
// Requests of the driver's control protocol, built byte by byte from their
// documented layouts, for the simulator's tests.
#ifndef KAVRIMOD_TESTS_SIM_REQUEST_BUILDERS_H_
#define KAVRIMOD_TESTS_SIM_REQUEST_BUILDERS_H_

#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/wire_format.h"

namespace kavri::sim::testing {

using Bytes = std::vector<uint8_t>;

// Request codes: 0x85702000 + 4 * k.
inline constexpr uint32_t kCodeCheckVersion = 0x85702000;
inline constexpr uint32_t kCodeSnapshot = 0x85702004;
inline constexpr uint32_t kCodeTraceControl = 0x85702008;
inline constexpr uint32_t kCodeTraceGetData = 0x8570200C;
inline constexpr uint32_t kCodeProcessDetach = 0x85702010;
inline constexpr uint32_t kCodeRegister = 0x85702014;
inline constexpr uint32_t kCodeDiscard = 0x85702018;
inline constexpr uint32_t kCodeOpen = 0x8570201C;
inline constexpr uint32_t kCodeClose = 0x85702020;
inline constexpr uint32_t kCodeGetPhysMem = 0x85702024;
inline constexpr uint32_t kCodeGetMemSize = 0x85702028;
inline constexpr uint32_t kCodeReadPort = 0x8570202C;
inline constexpr uint32_t kCodeWritePort = 0x85702030;
inline constexpr uint32_t kCodeRename = 0x85702034;
// The highest code in this list, with k = 14: 14 * 4 = 0x38.
inline constexpr uint32_t kCodeControl = 0x85702038;

// One request's code with its input and output sizes in bytes.
struct Shape {
  const char* name;
  uint32_t code;
  uint32_t in_size;
  uint32_t out_size;
};

// Sizes follow from the layouts: register is 157 + 65 = 222 bytes, and rename is two 9-byte names,
// 18. A builder below whose layout changes needs its row changed too.
inline constexpr Shape kShapes[] = {
    {"check_version", kCodeCheckVersion, 4, 260}, {"snapshot", kCodeSnapshot, 4, 1878},
    {"trace_control", kCodeTraceControl, 8, 8},   {"trace_get_data", kCodeTraceGetData, 8, 1032},
    {"process_detach", kCodeProcessDetach, 8, 4}, {"register", kCodeRegister, 222, 4},
    {"discard", kCodeDiscard, 9, 4},              {"open", kCodeOpen, 13, 8},
    {"close", kCodeClose, 4, 4},                  {"get_phys_mem", kCodeGetPhysMem, 4, 8},
    {"get_mem_size", kCodeGetMemSize, 4, 8},      {"read_port", kCodeReadPort, 10, 8},
    {"write_port", kCodeWritePort, 14, 4},        {"rename", kCodeRename, 18, 4},
    {"control", kCodeControl, 8, 4},
};

// The field must have 9 bytes. "demo" gives four letters and five zeros, a 9-character name fills
// the field with no zero at the end, and a longer one is cut. Tests use this to send names without
// a terminator.
inline void PutName(uint8_t* field, const std::string& name) {
  std::memset(field, 0, 9);
  std::memcpy(field, name.data(), std::min<size_t>(name.size(), 9));
}

// Serves the requests whose whole input is one 32-bit value, such as a handle.
inline Bytes Word(uint32_t value) {
  Bytes b(4);
  wire::Store32(b.data(), value);
  return b;
}

inline Bytes Words(uint32_t a, uint32_t b) {
  Bytes bytes(8);
  wire::Store32(bytes.data(), a);
  wire::Store32(bytes.data() + 4, b);
  return bytes;
}

// The defaults form a device that can be registered as it is. Two such devices clash in name and
// memory range, so a test that needs several sets other names and either other addresses or
// mem_size 0. Designated initialisers must name the fields in the order declared here.
struct DeviceFields {
  std::string name = "demo";
  uint32_t bus = 0;
  uint16_t slot = 0xFFFF;
  uint16_t irq = 5;
  uint32_t mem_size = 0x1000;
  uint32_t phys_addr = 0xD0000000;
  std::vector<uint32_t> ports;
  std::string id;
  // Overrides ports in use when not 0xFFFFFFFF (for counts the list lacks).
  uint32_t ports_in_use = 0xFFFFFFFF;
};

// Register device: name 0 (9), bus 9 (4), slot 13 (2), irq 15 (2), memory
// size 17 (4), physical address 21 (4), ports in use 25 (4), ports 29
// (32 x 4), id 157 (65).
inline Bytes RegisterInput(const DeviceFields& d) {
  // Starting from zeros leaves unused port entries and the tail of the id zero.
  Bytes in(222, 0);
  PutName(in.data(), d.name);
  wire::Store32(in.data() + 9, d.bus);
  wire::Store16(in.data() + 13, d.slot);
  wire::Store16(in.data() + 15, d.irq);
  wire::Store32(in.data() + 17, d.mem_size);
  wire::Store32(in.data() + 21, d.phys_addr);
  // The count is sent as given, even when it disagrees with the list, which lets a test claim 33
  // ports while supplying 32.
  wire::Store32(in.data() + 25, d.ports_in_use != 0xFFFFFFFF ? d.ports_in_use : static_cast<uint32_t>(d.ports.size()));
  // Entry 31 starts at 29 + 124 = 153 and ends just before the id at 157; further ports would
  // overwrite the id, so they are left out.
  for (size_t i = 0; i < d.ports.size() && i < 32; ++i) wire::Store32(in.data() + 29 + 4 * i, d.ports[i]);
  // An id of 65 or more characters fills the field and leaves no terminating zero.
  std::memcpy(in.data() + 157, d.id.data(), std::min<size_t>(d.id.size(), 65));
  return in;
}

inline Bytes NameInput(const std::string& name) {
  Bytes in(9);
  PutName(in.data(), name);
  return in;
}

inline Bytes RenameInput(const std::string& from, const std::string& to) {
  Bytes in(18);
  PutName(in.data(), from);
  // The new name follows directly after the 9 bytes of the old one.
  PutName(in.data() + 9, to);
  return in;
}

// Open device: name 0 (9), process id 9 (4).
inline Bytes OpenInput(const std::string& name, uint32_t pid) {
  Bytes in(13);
  PutName(in.data(), name);
  wire::Store32(in.data() + 9, pid);
  return in;
}

// Read port: handle 0 (4), port 4 (2), width 6 (4).
inline Bytes ReadPortInput(uint32_t handle, uint16_t port, uint32_t width) {
  Bytes in(10);
  wire::Store32(in.data(), handle);
  wire::Store16(in.data() + 4, port);
  wire::Store32(in.data() + 6, width);
  return in;
}

// Write port: handle 0 (4), port 4 (2), width 6 (4), data 10 (4).
inline Bytes WritePortInput(uint32_t handle, uint16_t port, uint32_t width, const Bytes& data) {
  Bytes in(14, 0);
  wire::Store32(in.data(), handle);
  wire::Store16(in.data() + 4, port);
  wire::Store32(in.data() + 6, width);
  // Copies up to four bytes whatever the width says, so a test can send more data than the access
  // covers. Missing bytes stay zero: {0x42} is sent as 42 00 00 00.
  std::memcpy(in.data() + 10, data.data(), std::min<size_t>(data.size(), 4));
  return in;
}

// Snapshot reply: status 0, count 4 (2), record k at 6 + 234 k.
inline constexpr size_t kRecord0 = 6;
// The 222 bytes of a registration, at the same offsets, followed by three 32-bit words at 222, 226
// and 230.
inline constexpr size_t kRecordSize = 234;
// There is no range check, so k must be below 8 for a full reply: record 7 starts at 6 + 7 * 234 =
// 1644 and ends at 1878. The pointer is valid only while the reply's buffer lives.
inline const uint8_t* Record(const Bytes& snapshot_reply, size_t k) {
  return snapshot_reply.data() + kRecord0 + kRecordSize * k;
}
const uint8_t* Record(const Bytes&& snapshot_reply, size_t k) = delete;  // would point into a temporary
inline uint16_t SnapshotCount(const Bytes& reply) { return wire::Load16(reply.data() + 4); }
// strnlen stops after 9 bytes, so a name field without a zero does not run on into the bus field.
inline std::string RecordName(const uint8_t* record) {
  return std::string(reinterpret_cast<const char*>(record), strnlen(reinterpret_cast<const char*>(record), 9));
}

}  // namespace kavri::sim::testing

#endif  // KAVRIMOD_TESTS_SIM_REQUEST_BUILDERS_H_
