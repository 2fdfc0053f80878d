// SPDX-License-Identifier: MIT
// The driver's control requests, as both ends of the protocol know them:
// each one's control code, name, fixed input and output sizes and the named
// fields of its input and output. The library packs requests and reads
// replies by these fields; the simulator's dispatch table and the fuzz
// model are generated from KAVRI_REQUESTS. Every request's input and output
// have exactly the fixed size named here, whatever the sender fills; the
// first 32-bit word of every output is the reply status.
//
// Fields are little-endian at the byte offset named, packed (most lie at odd
// offsets); read and write them with protocol/wire_format.h.
#ifndef KAVRIMOD_PROTOCOL_REQUESTS_H_
#define KAVRIMOD_PROTOCOL_REQUESTS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

namespace kavri::protocol {

// CTL_CODE(0x8570, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr uint32_t ControlCode(uint32_t function) { return (0x8570u << 16) | (function << 2); }

struct RequestShape {
  uint32_t code;
  const char* name;
  uint32_t in_size;
  uint32_t out_size;
};

// X(Name, function, "name", in_size, out_size), one row per request. The
// name is the one records, logs and the control channel use.
#define KAVRI_REQUESTS(X)                                       \
  X(CheckVersion, 0x800, "check_version", 4, 260)               \
  X(MakeDeviceSnapshot, 0x801, "make_device_snapshot", 4, 1878) \
  X(TraceControl, 0x802, "trace_control", 8, 8)                 \
  X(TraceGetData, 0x803, "trace_get_data", 8, 1032)             \
  X(ProcessDetach, 0x804, "process_detach", 8, 4)               \
  X(RegisterDevice, 0x805, "register_device", 222, 4)           \
  X(DiscardDevice, 0x806, "discard_device", 9, 4)               \
  X(OpenDevice, 0x807, "open_device", 13, 8)                    \
  X(CloseDevice, 0x808, "close_device", 4, 4)                   \
  X(GetPhysicalMemory, 0x809, "get_physical_memory", 4, 8)      \
  X(GetMemorySize, 0x80A, "get_memory_size", 4, 8)              \
  X(ReadPort, 0x80B, "read_port", 10, 8)                        \
  X(WritePort, 0x80C, "write_port", 14, 4)                      \
  X(RenameDevice, 0x80D, "rename_device", 18, 4)                \
  X(ControlDevice, 0x80E, "control_device", 8, 4)

// F(Request, In|Out, kField, offset, size): every byte of every input and
// output belongs to exactly one field (checked below).
#define KAVRI_REQUEST_FIELDS(F)                  \
  F(CheckVersion, In, kVersion, 0, 4)            \
  F(CheckVersion, Out, kStatus, 0, 4)            \
  F(CheckVersion, Out, kText, 4, 256)            \
  F(MakeDeviceSnapshot, In, kReserved, 0, 4)     \
  F(MakeDeviceSnapshot, Out, kStatus, 0, 4)      \
  F(MakeDeviceSnapshot, Out, kSnapshot, 4, 1874) \
  F(TraceControl, In, kOperation, 0, 4)          \
  F(TraceControl, In, kLevel, 4, 4)              \
  F(TraceControl, Out, kStatus, 0, 4)            \
  F(TraceControl, Out, kLevel, 4, 4)             \
  F(TraceGetData, In, kPeek, 0, 4)               \
  F(TraceGetData, In, kCount, 4, 4)              \
  F(TraceGetData, Out, kStatus, 0, 4)            \
  F(TraceGetData, Out, kCount, 4, 4)             \
  F(TraceGetData, Out, kData, 8, 1024)           \
  F(ProcessDetach, In, kReserved, 0, 4)          \
  F(ProcessDetach, In, kPid, 4, 4)               \
  F(ProcessDetach, Out, kStatus, 0, 4)           \
  F(RegisterDevice, In, kRecord, 0, 222)         \
  F(RegisterDevice, Out, kStatus, 0, 4)          \
  F(DiscardDevice, In, kName, 0, 9)              \
  F(DiscardDevice, Out, kStatus, 0, 4)           \
  F(OpenDevice, In, kName, 0, 9)                 \
  F(OpenDevice, In, kPid, 9, 4)                  \
  F(OpenDevice, Out, kStatus, 0, 4)              \
  F(OpenDevice, Out, kHandle, 4, 4)              \
  F(CloseDevice, In, kHandle, 0, 4)              \
  F(CloseDevice, Out, kStatus, 0, 4)             \
  F(GetPhysicalMemory, In, kHandle, 0, 4)        \
  F(GetPhysicalMemory, Out, kStatus, 0, 4)       \
  F(GetPhysicalMemory, Out, kAddress, 4, 4)      \
  F(GetMemorySize, In, kHandle, 0, 4)            \
  F(GetMemorySize, Out, kStatus, 0, 4)           \
  F(GetMemorySize, Out, kSize, 4, 4)             \
  F(ReadPort, In, kHandle, 0, 4)                 \
  F(ReadPort, In, kPort, 4, 2)                   \
  F(ReadPort, In, kWidth, 6, 4)                  \
  F(ReadPort, Out, kStatus, 0, 4)                \
  F(ReadPort, Out, kData, 4, 4)                  \
  F(WritePort, In, kHandle, 0, 4)                \
  F(WritePort, In, kPort, 4, 2)                  \
  F(WritePort, In, kWidth, 6, 4)                 \
  F(WritePort, In, kData, 10, 4)                 \
  F(WritePort, Out, kStatus, 0, 4)               \
  F(RenameDevice, In, kName, 0, 9)               \
  F(RenameDevice, In, kNewName, 9, 9)            \
  F(RenameDevice, Out, kStatus, 0, 4)            \
  F(ControlDevice, In, kHandle, 0, 4)            \
  F(ControlDevice, In, kValue, 4, 4)             \
  F(ControlDevice, Out, kStatus, 0, 4)

// k<Name>: the shape of each request.
#define KAVRI_REQUEST_SHAPE(name, function, text, in, out) \
  inline constexpr RequestShape k##name{ControlCode(function), text, in, out};
KAVRI_REQUESTS(KAVRI_REQUEST_SHAPE)
#undef KAVRI_REQUEST_SHAPE

// Every request, in the order of KAVRI_REQUESTS.
inline constexpr RequestShape kRequests[] = {
#define KAVRI_REQUEST_ROW(name, function, text, in, out) k##name,
    KAVRI_REQUESTS(KAVRI_REQUEST_ROW)
#undef KAVRI_REQUEST_ROW
};
inline constexpr size_t kRequestCount = sizeof kRequests / sizeof kRequests[0];

// The position of each request in kRequests.
enum RequestIndex : int {
#define KAVRI_REQUEST_INDEX(name, function, text, in, out) k##name##Index,
  KAVRI_REQUESTS(KAVRI_REQUEST_INDEX)
#undef KAVRI_REQUEST_INDEX
};

// The index in kRequests of the request with control code `code`, or -1 for
// a code of none. A code listed twice does not compile.
constexpr int FindRequest(uint32_t code) {
  switch (code) {
#define KAVRI_REQUEST_CASE(name, function, text, in, out) \
  case ControlCode(function):                             \
    return k##name##Index;
    KAVRI_REQUESTS(KAVRI_REQUEST_CASE)
#undef KAVRI_REQUEST_CASE
    default:
      return -1;
  }
}

struct Field {
  uint32_t offset;
  uint32_t size;
};

// The reply status, the first field of every request's output (each
// <Name>Out::kStatus).
inline constexpr Field kReplyStatus{0, 4};

// <Name>In::kField and <Name>Out::kField: the fields of each request.
#define KAVRI_REQUEST_FIELD(request, side, field, at, bytes) \
  namespace request##side {                                  \
    inline constexpr Field field{at, bytes};                 \
  }
KAVRI_REQUEST_FIELDS(KAVRI_REQUEST_FIELD)
#undef KAVRI_REQUEST_FIELD

namespace internal {

struct FieldRow {
  uint32_t code;
  bool in;
  const char* name;  // "kHandle" for <Name>In::kHandle
  uint32_t offset;
  uint32_t size;
};

inline constexpr FieldRow kFieldRows[] = {
#define KAVRI_FIELD_ROW(request, side, field, at, bytes) \
  {k##request.code, static_cast<bool>(sizeof(#side) == sizeof("In")), #field, at, bytes},
    KAVRI_REQUEST_FIELDS(KAVRI_FIELD_ROW)
#undef KAVRI_FIELD_ROW
};

// Whether the fields of one side of `shape` cover its bytes exactly once.
constexpr bool FieldsTile(const RequestShape& shape, bool in) {
  const uint32_t size = in ? shape.in_size : shape.out_size;
  uint32_t covered = 0;
  for (const FieldRow& row : kFieldRows) {
    if (row.code != shape.code || row.in != in) continue;
    if (row.size == 0 || row.offset + row.size > size) return false;
    for (const FieldRow& other : kFieldRows) {
      if (&other == &row || other.code != shape.code || other.in != in) continue;
      if (row.offset < other.offset + other.size && other.offset < row.offset + row.size) return false;
    }
    covered += row.size;
  }
  return covered == size;
}

// Whether the output of `shape` begins with a 4-byte field: the status.
constexpr bool StatusFirst(const RequestShape& shape) {
  for (const FieldRow& row : kFieldRows) {
    if (row.code == shape.code && !row.in && row.offset == 0) return row.size == 4;
  }
  return false;
}

constexpr bool EveryRequestTiled() {
  for (const RequestShape& shape : kRequests) {
    if (!FieldsTile(shape, true) || !FieldsTile(shape, false) || !StatusFirst(shape)) return false;
  }
  return true;
}

constexpr bool SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace internal

// The field of a request's input that holds the handle of the device the
// request concerns (its <Name>In::kHandle), or nothing for a request that
// names no device by handle.
constexpr std::optional<Field> HandleField(uint32_t code) {
  for (const internal::FieldRow& row : internal::kFieldRows) {
    if (row.code == code && row.in && internal::SameText(row.name, "kHandle")) return Field{row.offset, row.size};
  }
  return std::nullopt;
}

static_assert(kRequestCount == 15);
static_assert(FindRequest(kRenameDevice.code) == kRenameDeviceIndex && FindRequest(kCheckVersion.code + 1) == -1);
static_assert(kCheckVersion.code == 0x85702000u && kControlDevice.code == 0x85702038u);
static_assert(HandleField(kControlDevice.code)->offset == ControlDeviceIn::kHandle.offset &&
              HandleField(kReadPort.code)->size == 4 && !HandleField(kOpenDevice.code) &&
              !HandleField(kOpenDevice.code + 1));
static_assert(internal::EveryRequestTiled(),
              "a request's fields overlap, leave a gap, pass its size or lack the status");

// Trace control operations (TraceControlIn::kOperation).
inline constexpr uint32_t kTraceFlush = 0;
inline constexpr uint32_t kTraceGetLevel = 1;
inline constexpr uint32_t kTraceSetLevel = 2;

// The width (ReadPortIn::kWidth, WritePortIn::kWidth) of a port access in
// bytes: 1, 2 or 4; the value travels in the first `width` bytes of the data
// field.
constexpr bool ValidPortWidth(uint32_t width) { return width == 1 || width == 2 || width == 4; }

}  // namespace kavri::protocol

#endif  // KAVRIMOD_PROTOCOL_REQUESTS_H_
