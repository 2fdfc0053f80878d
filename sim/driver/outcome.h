// SPDX-License-Identifier: MIT
// What the driver model needs to know about a caller, and what it hands back
// to the transport for one request.
#ifndef KAVRIMOD_SIM_DRIVER_OUTCOME_H_
#define KAVRIMOD_SIM_DRIVER_OUTCOME_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "driver/unique_fd.h"

namespace kavri::sim {

// The process at the other end of a connection, as the kernel reports it
// (never as a request claims it).
struct Peer {
  uint32_t pid = 0;
  uint32_t uid = 0;
};

// A memory window to hand to the client before the reply: the descriptor to
// pass, the window's size and the token the client maps it under.
struct Grant {
  UniqueFd fd;
  uint32_t size = 0;
  uint32_t token = 0;
};

// The outcome of one request.
//  - With a grant: the transport delivers it, waits for the client's answer
//    and calls Driver::FinishGrant, whose outcome is the reply; the other
//    fields here are unset.
//  - Otherwise: first the revokes are delivered, then the reply: the call
//    succeeds (ok) with `returned` bytes of output written, or fails with the
//    Win32 `error`.
struct Outcome {
  bool ok = false;
  uint32_t error = 0;
  uint32_t returned = 0;
  std::optional<Grant> grant;
  std::vector<uint32_t> revokes;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_OUTCOME_H_
