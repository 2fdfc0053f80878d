// SPDX-License-Identifier: MIT
// The request slot: one shared-memory object of kSlotSize bytes per client link
// (a memfd the client offers with kOffer, transport/protocol.h) in which a
// request and its reply travel as the same bytes a socket message has.
//
//   0   u32 state    the futex word: kIdle, kRequest (the client posted one),
//                    kReply (the server answered in the slot), kSocket (the
//                    rest of this request travels on the socket)
//   4   u32 length   bytes of the message at kMessageOffset
//   8   u32 server_sleeping  1 while the server sleeps on state
//   12  u32 client_sleeping  1 while the client sleeps on state
//   64  the message: at most protocol::kMaxMessageSize bytes
//
// The words are atomics in shared memory, in the byte order of the host
// (both ends run on it). Each side posts a message by writing its bytes and
// length first, then state, and wakes the other side when it sleeps. Either
// side may find anything at all in the slot: the server copies a request out
// before it judges it and only then reads it, the client judges a reply's
// length before it copies it.
#ifndef KAVRIMOD_TRANSPORT_REQUEST_SLOT_H_
#define KAVRIMOD_TRANSPORT_REQUEST_SLOT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>

#include "transport/protocol.h"

namespace kavri::request_slot {

inline constexpr uint32_t kStateOffset = 0;
inline constexpr uint32_t kLengthOffset = 4;
inline constexpr uint32_t kServerSleepingOffset = 8;
inline constexpr uint32_t kClientSleepingOffset = 12;
inline constexpr uint32_t kMessageOffset = 64;
inline constexpr uint32_t kSlotSize = 12288;
static_assert(kMessageOffset + protocol::kMaxMessageSize <= kSlotSize);

enum State : uint32_t {
  kIdle = 0,
  kRequest = 1,
  kReply = 2,
  kSocket = 3,
};

// How long a sleeping side sleeps at most before it looks at the socket
// (whether the other side has gone, or sent something there).
inline constexpr std::chrono::milliseconds kClientSleep{10};
inline constexpr std::chrono::milliseconds kServerSleep{50};

// The longest a side spins before it sleeps.
inline constexpr std::chrono::microseconds kMaxSpin{50};

// A mapped slot of kSlotSize bytes.
class View {
 public:
  explicit View(uint8_t* base) : base_(base) {}

  std::atomic_ref<uint32_t> word(uint32_t offset) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset));
  }
  std::atomic_ref<uint32_t> state() const { return word(kStateOffset); }
  uint8_t* message() const { return base_ + kMessageOffset; }

  // Posts the `length` bytes already written at message() as `state`, and
  // wakes the other side when its sleeping word (at `peer_sleeping`) says
  // it sleeps.
  void Post(State state, uint32_t length, uint32_t peer_sleeping) const;

  // Sleeps while state() is `seen`, until woken or `timeout` has passed,
  // with the word at `own_sleeping` set meanwhile.
  void Sleep(uint32_t seen, uint32_t own_sleeping, std::chrono::nanoseconds timeout) const;

 private:
  uint8_t* base_;
};

// A bound on spinning learnt from recent gaps: twice their moving average,
// at most kMaxSpin; none once the gaps are longer than that.
class SpinBound {
 public:
  std::chrono::nanoseconds bound() const { return bound_; }
  void Learn(std::chrono::nanoseconds gap);

 private:
  std::chrono::nanoseconds average_{0};
  std::chrono::nanoseconds bound_{kMaxSpin};
};

// The bit of `state` in a set of awaited states.
constexpr uint32_t Bit(uint32_t state) { return state < 32 ? 1u << state : 0; }

// Spins on `view`'s state until it is one of `awaited` (a set of Bit()s) or
// `bound` has passed, unless `spinners` (one per process and side) already
// counts `max_spinners`; returns the state last seen.
uint32_t Spin(const View& view, uint32_t awaited, std::chrono::nanoseconds bound, std::atomic<int>& spinners,
              int max_spinners);

// A quarter of the processors, at least one: the most threads of one side
// (a client process, or the simulator) that spin at once, so that both
// sides together leave half the processors to the threads at work.
int MaxSpinners();

}  // namespace kavri::request_slot

#endif  // KAVRIMOD_TRANSPORT_REQUEST_SLOT_H_
