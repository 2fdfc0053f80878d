// SPDX-License-Identifier: MIT
// The process-wide connection to the driver and the one request routine.
//
// The connection status is 1 ("Internal error") from load until the attach
// sequence runs, then 0 or the failure it met. Only attach writes it, inside
// the platform's serialised load notification; everything else only reads it,
// so no lock is needed.
#ifndef KAVRIMOD_SRC_CONNECTION_CONNECTION_H_
#define KAVRIMOD_SRC_CONNECTION_CONNECTION_H_

#include <stdint.h>

#include "connection/request_shapes.h"
#include "seam/win32.h"

namespace kavri {

// The connection gate: 0 when driver requests may be sent, otherwise the
// status every driver-bound export returns before it looks at an argument.
int32_t ConnectionStatus();

// Sends one request on the driver handle and waits for its reply. Returns the
// reply status (the first 32-bit word of `out`), or the mapped platform error
// when the platform call fails, in which case `out` is not read.
// REQUIRES: ConnectionStatus() == 0; in_size and out_size are the request's
// fixed sizes, out_size >= 4.
int32_t SendRequest(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size);

// The same, with the code and sizes of `shape`.
inline int32_t SendRequest(const RequestShape& shape, const uint8_t* in, uint8_t* out) {
  return SendRequest(shape.code, in, shape.in_size, out, shape.out_size);
}

// Written only by the attach sequence.
void SetConnection(int32_t status, HANDLE driver);
HANDLE DriverHandle();

}  // namespace kavri

#endif  // KAVRIMOD_SRC_CONNECTION_CONNECTION_H_
