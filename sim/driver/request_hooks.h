// SPDX-License-Identifier: MIT
// What a test bench adds around every request the driver model handles:
// planted failures and delays before it, card models after it.
#ifndef KAVRIMOD_SIM_DRIVER_REQUEST_HOOKS_H_
#define KAVRIMOD_SIM_DRIVER_REQUEST_HOOKS_H_

#include <stdint.h>

#include <optional>

#include "driver/outcome.h"

namespace kavri::sim {

class RequestHooks {
 public:
  virtual ~RequestHooks() = default;

  // Called for a request whose code and sizes are the driver's, before it is
  // handled, on the thread that serves it (which it may hold up, as a slow
  // driver would). An outcome returned answers the request instead of the
  // driver: the request then changes nothing. `out` has room for out_size
  // bytes, for the answer's output.
  virtual std::optional<Outcome> Before(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t out_size,
                                        uint8_t* out) = 0;

  // Called after the driver answered a request (not one that yields a grant,
  // nor one that Before answered), with its input and the output written.
  virtual void After(const Peer& peer, uint32_t code, const uint8_t* in, const uint8_t* out) = 0;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_REQUEST_HOOKS_H_
