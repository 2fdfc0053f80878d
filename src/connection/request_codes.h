// The 15 driver requests: their control codes and the fixed buffer sizes
// that every sender passes, whatever it fills.
#ifndef KAVRIMOD_SRC_CONNECTION_REQUEST_CODES_H_
#define KAVRIMOD_SRC_CONNECTION_REQUEST_CODES_H_

#include <stdint.h>

namespace kavri {

// CTL_CODE(0x8570, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr uint32_t ControlCode(uint32_t function) { return (0x8570u << 16) | (function << 2); }

// The reply status fills the first four bytes of the output buffer, so out_size is at least 4 in
// every entry below; where it is exactly 4, the reply is the status alone.
struct RequestShape {
  uint32_t code;
  uint32_t in_size;
  uint32_t out_size;
};

// The function numbers run from 0x800 to 0x80E without a gap, so each code is 4 above the one
// before: 0x85702000, then 0x85702004.
inline constexpr RequestShape kCheckVersion{ControlCode(0x800), 4, 260};
inline constexpr RequestShape kMakeDeviceSnapshot{ControlCode(0x801), 4, 1878};
inline constexpr RequestShape kTraceControl{ControlCode(0x802), 8, 8};
inline constexpr RequestShape kTraceGetData{ControlCode(0x803), 8, 1032};
inline constexpr RequestShape kProcessDetach{ControlCode(0x804), 8, 4};
// Input sizes such as 222, 9 and 13 are not multiples of 4, so a struct padded to 4-byte alignment
// would not match them.
inline constexpr RequestShape kRegisterDevice{ControlCode(0x805), 222, 4};
inline constexpr RequestShape kDiscardDevice{ControlCode(0x806), 9, 4};
inline constexpr RequestShape kOpenDevice{ControlCode(0x807), 13, 8};
inline constexpr RequestShape kCloseDevice{ControlCode(0x808), 4, 4};
inline constexpr RequestShape kGetPhysicalMemory{ControlCode(0x809), 4, 8};
inline constexpr RequestShape kGetMemorySize{ControlCode(0x80A), 4, 8};
inline constexpr RequestShape kReadPort{ControlCode(0x80B), 10, 8};
inline constexpr RequestShape kWritePort{ControlCode(0x80C), 14, 4};
inline constexpr RequestShape kRenameDevice{ControlCode(0x80D), 18, 4};
inline constexpr RequestShape kControlDevice{ControlCode(0x80E), 8, 4};

static_assert(kCheckVersion.code == 0x85702000u);
// 0x80E << 2 is 0x2038, added to 0x85700000.
static_assert(kControlDevice.code == 0x85702038u);

}  // namespace kavri

#endif  // KAVRIMOD_SRC_CONNECTION_REQUEST_CODES_H_
