// Field offsets of the requests that the handlers and the test bench both
// read: the port requests and the reply's data.
#ifndef KAVRIMOD_SIM_DRIVER_REQUEST_FIELDS_H_
#define KAVRIMOD_SIM_DRIVER_REQUEST_FIELDS_H_

#include <stdint.h>

namespace kavri::sim::fields {

// Every reply: the status word, then the data.
inline constexpr uint32_t kReplyData = 4;

// Read port and write port input: handle, port number (16 bits), width (32
// bits), and for write port the data (4 bytes, byte k for port + k).
inline constexpr uint32_t kPortHandle = 0;
inline constexpr uint32_t kPortNumber = 4;
inline constexpr uint32_t kPortWidth = 6;
inline constexpr uint32_t kPortData = 10;

}  // namespace kavri::sim::fields

#endif  // KAVRIMOD_SIM_DRIVER_REQUEST_FIELDS_H_
