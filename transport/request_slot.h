// SPDX-License-Identifier: MIT
// The request slot: one shared-memory object of kSlotSize bytes per client link
// (a memfd the client offers with kOffer, transport/message_format.h) in which a
// request and its reply travel as the same bytes a socket message has.
//
//   0   u32 state    the futex word: kIdle, kRequest (the client posted one),
//                    kReply (the server answered in the slot), kSocket (the
//                    rest of this request travels on the socket)
//   4   u32 length   bytes of the message at kMessageOffset
//   8   u32 server_sleeping  1 while the server sleeps on state
//   12  u32 client_sleeping  1 while the client sleeps on state
//   16  u32 server_bell      the server's futex word: the client adds one to it
//                    to wake a sleeping server (so does the server itself
//                    when the link's socket has something to read)
//   20  u32 layout   kLayout, written by the client before it offers the
//                    slot; the server declines a slot of another layout (an
//                    older library's reads 2 or 0), which leaves the link on
//                    the socket
//   24  u32 spin     1 while the server serves this link promptly (it holds
//                    a turn, sim/server/serving_turns.h): only then does the
//                    client spin for its reply
//   32  the message: at most protocol::kMaxMessageSize bytes; its first 32
//                    bytes share the state's cache line, so that a short
//                    message moves between the processors with its state
//
// The words are atomics in shared memory, in the byte order of the host
// (both ends run on it). Each side posts a message by writing its bytes and
// length first, then state, and wakes the other side when it sleeps: the
// client sleeps on state itself, the server on its bell, which is rung both
// for a request and for the socket, so that a server needs no time-out to
// look at the socket of an idle link. Either
// side may find anything at all in the slot: the server copies a request out
// before it judges it and only then reads it, the client judges a reply's
// length before it copies it.
#ifndef KAVRIMOD_TRANSPORT_REQUEST_SLOT_H_
#define KAVRIMOD_TRANSPORT_REQUEST_SLOT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>

#include "transport/message_format.h"

namespace kavri::request_slot {

inline constexpr uint32_t kStateOffset = 0;
inline constexpr uint32_t kLengthOffset = 4;
inline constexpr uint32_t kServerSleepingOffset = 8;
inline constexpr uint32_t kClientSleepingOffset = 12;
inline constexpr uint32_t kServerBellOffset = 16;
inline constexpr uint32_t kLayoutOffset = 20;
inline constexpr uint32_t kSpinOffset = 24;
// This layout's number: the spin word is new in it.
inline constexpr uint32_t kLayout = 3;
inline constexpr uint32_t kMessageOffset = 32;
inline constexpr uint32_t kSlotSize = 12288;
static_assert(kMessageOffset + protocol::kMaxMessageSize <= kSlotSize);

enum State : uint32_t {
  kIdle = 0,
  kRequest = 1,
  kReply = 2,
  kSocket = 3,
};

// How long a sleeping client sleeps at most before it looks at the socket
// (whether the server has gone, or sent something there).
inline constexpr std::chrono::milliseconds kClientSleep{10};

// The side a message is posted to.
enum class Side { kServer, kClient };

// The longest a side spins before it sleeps.
inline constexpr std::chrono::microseconds kMaxSpin{50};

// How long a side that has just woken the other spins for its answer (a
// client for the reply, a busy link's server for the next request): a
// wake-up's lateness and more (up to a hundred microseconds or so on a
// virtualised machine), so that the answer does not find it asleep in turn
// and cost a second wake-up.
inline constexpr std::chrono::microseconds kSpinAfterWake{250};

// A mapped slot of kSlotSize bytes.
class View {
 public:
  explicit View(uint8_t* base) : base_(base) {}

  std::atomic_ref<uint32_t> word(uint32_t offset) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset));
  }
  std::atomic_ref<uint32_t> state() const { return word(kStateOffset); }
  uint8_t* message() const { return base_ + kMessageOffset; }

  // Posts the `length` bytes already written at message() as `state` to
  // `peer`, and wakes it when its sleeping word says it sleeps; returns
  // whether it woke it.
  bool Post(State state, uint32_t length, Side peer) const;

  // Wakes a server asleep on its bell.
  void RingServerBell() const;
  // Wakes the client when it sleeps on state; returns whether it did.
  bool WakeClient() const;

  // The client's sleep: while state() is `seen`, until woken or `timeout`
  // has passed, with client_sleeping set meanwhile. Returns false when it
  // slept for the whole time-out.
  bool ClientSleep(uint32_t seen, std::chrono::nanoseconds timeout) const;

  // Sleeps while the word at `offset` is `seen`, until woken or `timeout`
  // has passed (none: no limit). Returns false when the time-out passed.
  bool Wait(uint32_t offset, uint32_t seen, const std::chrono::nanoseconds* timeout) const;

 private:
  uint8_t* base_;
};

// The least a side spins while the gaps are short: a side that has gone to
// sleep costs the next message a wake-up of tens of microseconds, so a
// hiccup of the other side (an interrupt, a moment off its processor) must
// not send it to sleep.
inline constexpr std::chrono::microseconds kMinSpin{20};

// A bound on spinning learnt from recent gaps (each counted as 2 * kMaxSpin
// at most; a side that slept learns kSlept): twice their moving average and
// kMinSpin more, at most kMaxSpin; none once the average is longer than
// kMaxSpin, but then every kProbeEvery-th wait spins for kMaxSpin again, so
// that a side which has become quick is spun for again. A wait that did not
// spin teaches nothing: its gap holds the side's own wake-up.
class SpinBound {
 public:
  static constexpr unsigned kProbeEvery = 16;

  // The bound of the next wait.
  std::chrono::nanoseconds Next();
  // What the last wait (for Next()'s bound) spun until its message came, or
  // kSlept when none came within the bound.
  void Learn(std::chrono::nanoseconds gap);
  static constexpr std::chrono::nanoseconds kSlept = 2 * kMaxSpin;

 private:
  std::chrono::nanoseconds average_{0};
  std::chrono::nanoseconds last_{0};  // Next()'s last bound
  unsigned skipped_ = 0;              // waits with no spin since the last probe
};

// The bit of `state` in a set of awaited states.
constexpr uint32_t Bit(uint32_t state) { return state < 32 ? 1u << state : 0; }

// What a spin saw: the state it saw last, and about how long it spun (0
// for one that ended within its first 64 passes, which are not timed).
struct Spun {
  uint32_t state;
  std::chrono::nanoseconds spun;
};

// Spins on `view`'s state until it is one of `awaited` (a set of Bit()s) or
// `bound` has passed (a little more: the first 64 passes are not timed),
// or, `while_spin_word`, the slot's spin word is 0.
Spun Spin(const View& view, uint32_t awaited, std::chrono::nanoseconds bound, bool while_spin_word = false);

}  // namespace kavri::request_slot

#endif  // KAVRIMOD_TRANSPORT_REQUEST_SLOT_H_
