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
//                    older library's reads 0), which leaves the link on the
//                    socket
//   64  the message: at most protocol::kMaxMessageSize bytes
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
// This layout's number: the server bell is new in it.
inline constexpr uint32_t kLayout = 2;
inline constexpr uint32_t kMessageOffset = 64;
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
  // `peer`, and wakes it when its sleeping word says it sleeps.
  void Post(State state, uint32_t length, Side peer) const;

  // Wakes a server asleep on its bell.
  void RingServerBell() const;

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

// A bound on spinning learnt from recent gaps: twice their moving average
// and kMinSpin more, at most kMaxSpin; none once the gaps are longer than
// that.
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

// How many threads of one side (a client process, or the simulator) spin
// at once: at most half the processors, and no more than the rest of the
// machine leaves idle, so that spinning threads do not keep the threads
// they wait for off the processors (a side that does not spin sleeps at
// once, which costs a round trip a wake-up on each side, as on a socket). A client thread that spins waits for its own
// reply, and the server thread that answers it spins only between
// requests: on an idle machine as many pairs as half the processors all
// take the fast road. What the rest of the machine runs is looked at (the
// tasks running now, in /proc/loadavg, less this side's own spinners) at
// most every kLookEvery, by the thread that is about to spin. Thread-safe.
class SpinBudget {
 public:
  static constexpr std::chrono::milliseconds kLookEvery{10};

  // Whether the calling thread may spin now; when true it counts as
  // spinning until it calls Release.
  bool Take();
  void Release() { spinners_.fetch_sub(1, std::memory_order_relaxed); }

  // The most spinners of this side a machine of `processors` allows, with
  // `running` tasks running now (the asking thread among them, -1: not
  // known) of which `own_spinners` spin for this side: half the processors,
  // and no more than the others leave.
  static int Allowed(int processors, int running, int own_spinners);

 private:
  std::atomic<int> spinners_{0};
  std::atomic<int> allowed_{0};
  std::atomic<int64_t> looked_ns_{0};  // steady clock, when last looked
};

// Spins on `view`'s state until it is one of `awaited` (a set of Bit()s) or
// `bound` has passed, when `budget` lets the calling thread spin; returns
// the state last seen.
uint32_t Spin(const View& view, uint32_t awaited, std::chrono::nanoseconds bound, SpinBudget& budget);

}  // namespace kavri::request_slot

#endif  // KAVRIMOD_TRANSPORT_REQUEST_SLOT_H_
