// SPDX-License-Identifier: MIT
// What the driver model tells an observer about each request it has
// answered: the recorder and the request log are such observers.
#ifndef KAVRIMOD_SIM_DRIVER_REQUEST_WATCHER_H_
#define KAVRIMOD_SIM_DRIVER_REQUEST_WATCHER_H_

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "driver/device_table.h"
#include "driver/outcome.h"

namespace kavri::sim {

struct HandledRequest {
  Peer peer;
  // The simulator thread that served the request (its Linux thread id). The
  // socket transport serves each client connection, one per client thread,
  // on a thread of its own.
  uint32_t thread = 0;
  uint32_t code = 0;
  // The request's name ("open_device"), or nullptr for an unknown code.
  const char* name = nullptr;
  const uint8_t* in = nullptr;
  uint32_t in_size = 0;
  // The output size the caller passed, and the reply: outcome.returned bytes
  // at `out` when outcome.ok.
  uint32_t out_size = 0;
  const uint8_t* out = nullptr;
  bool ok = false;
  uint32_t error = 0;
  // Whether the test bench answered in the driver's stead (a planted status
  // or error, kavrimod-sim ctl fail): the reply is what the client got, and
  // the driver changed nothing.
  bool planted = false;
  uint32_t returned = 0;
  // For an open that handed the client a window: the address the client
  // mapped it at (0 when it could not, or did not answer).
  std::optional<uint32_t> mapped;
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  // What was asked and answered, as the trace's level-1 line puts it; empty
  // for the requests about the trace itself.
  std::string_view description;

  // The reply status (the output's first word); REQUIRES: ok.
  int32_t status() const;
};

// A write the card made to its own memory (a card rule, a timed change, a
// card model's or the operator's poke), not a client's.
struct CardWrite {
  Name device{};
  uint32_t offset = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  std::chrono::system_clock::time_point when;
};

class RequestWatcher {
 public:
  virtual ~RequestWatcher() = default;
  // Called once per answered request, on the thread that served it, after
  // the driver let go of its table lock; any number of threads call at once.
  virtual void Handled(const HandledRequest& request) = 0;
  // Called once per card write, after it is in the memory, on the thread
  // that made it; any number of threads call at once. Ignored by default.
  virtual void CardWrote(const CardWrite& /*write*/) {}

  // Called when process `pid` is gone (Driver::ProcessGone), after its
  // openings ended; a watcher that keeps nothing per process ignores it.
  virtual void ProcessGone(uint32_t pid) { static_cast<void>(pid); }

  // Whether it wants to be told of requests now: while no watcher does, the
  // driver reads no clock and writes no description for them.
  virtual bool Wants() const { return true; }
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_REQUEST_WATCHER_H_
