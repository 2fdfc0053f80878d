// SPDX-License-Identifier: MIT
// Turns to be served promptly, shared by the simulator's slot links.
//
// A link served promptly costs two processors while it is busy: its client
// thread and its serving thread each spin while the other works, which is
// what makes a round trip a fraction of a microsecond. Past half the
// processors such pairs only keep each other off the processors, and a
// link whose threads sleep instead costs every request two wake-ups, which
// preempt the pairs that spin. So the links take turns: at most allowed()
// of them hold a turn at once; a serving thread holds one while it serves
// and spins for its link's next request, and the others wait for one in
// the order they asked, asleep, with their clients asleep too.
//
// A turn is given back when its link goes to sleep (no request came within
// its spin), or after kTurn when others wait (at the holder's next request),
// and then goes straight to the link that has waited longest. A holder that
// keeps its turn past kStuck while others wait (a request that blocks: a
// planted delay, a port read that a card model answers) has it taken from
// it by the first waiter, which waits at most that long, so that no wait for
// a turn lasts more than that for each link ahead of it.
//
// allowed() follows the processors the rest of the machine leaves idle: half
// of the processors at most, and no more pairs than fit beside the tasks
// running now that are not this simulator's holders and their clients
// (/proc/loadavg, looked at most every kLookEvery by a thread that takes or
// waits for a turn; the most that the last three looks allowed), but always
// one.
#ifndef KAVRIMOD_SIM_SERVER_SERVING_TURNS_H_
#define KAVRIMOD_SIM_SERVER_SERVING_TURNS_H_

#include <stdint.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

#include "base/mutex.h"
#include "transport/request_slot.h"

namespace kavri::sim {

class ServingTurns {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kTurn{4};
  static constexpr std::chrono::milliseconds kStuck{8};
  static constexpr std::chrono::milliseconds kLookEvery{10};

  // One link's place in the turns, used by its serving thread alone. The
  // spin word of `slot` (the link's, or null) is kept 0 while it waits in
  // line or its turn was taken from it, and 1 from when it gets a turn, so
  // that its client spins for its replies only while they come promptly (a
  // link that gave its turn back and sleeps is woken and served at once,
  // unless others wait). A client asleep when its link gets a turn is woken
  // then, so that it wakes while the serving thread does.
  class Place {
   public:
    Place(ServingTurns& turns, const request_slot::View* slot) : turns_(turns), slot_(slot) {}
    ~Place() { Leave(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Whether it holds a turn now (one can be taken from it meanwhile).
    bool holds() const { return holds_.load(std::memory_order_acquire); }
    // ServingTurns::Serve and Give for this place.
    void Serve(Clock::time_point now) { turns_.Serve(*this, now); }
    void Give() { turns_.Give(*this); }
    // Leaves the turns for good, and then no longer touches the slot.
    void Leave() { turns_.Leave(*this); }

   private:
    friend class ServingTurns;

    ServingTurns& turns_;
    const request_slot::View* slot_;
    bool queued_ = false;  // in the line; under turns_.mu_
    std::atomic<bool> holds_{false};
    std::atomic<int64_t> since_ns_{0};  // when it got its turn, steady clock
    CondVar turn_;                      // notified when it gets a turn, or becomes the first waiter
  };

  // The tasks running on the machine now, -1 when not known.
  using RunningTasks = int (*)();
  static int TasksRunningNow();

  struct Options {
    int processors = 0;  // the machine's; 0: the ones this process may run on
    RunningTasks running_tasks = TasksRunningNow;
    std::chrono::milliseconds stuck = kStuck;
  };
  explicit ServingTurns(const Options& options);
  ServingTurns() : ServingTurns(Options()) {}
  ServingTurns(const ServingTurns&) = delete;
  ServingTurns& operator=(const ServingTurns&) = delete;

  // Before a request of `place`'s link is served, at `now`: returns at once
  // while it holds a turn. It waits for one when it holds none, and also
  // when it has held its turn for kTurn while another link waits, or while
  // more turns are held than allowed(): then it goes to the back of the line.
  // A link that holds a turn may call it only now and then (each call reads
  // the clock): its turn then ends at the first call past kTurn.
  void Serve(Place& place, Clock::time_point now);
  // Gives `place`'s turn back, when it holds one: its link goes to sleep.
  void Give(Place& place);

  int allowed() const { return allowed_.load(std::memory_order_relaxed); }

  // The turns allowed with `processors`, `running` tasks running now (-1:
  // not known) of which `holders` pairs are the holders' and their clients':
  // half the processors, no more pairs than the other tasks leave room for,
  // and one at least.
  static int Allowed(int processors, int running, int holders);

 private:
  void Leave(Place& place);
  // Sets `place`'s spin word, when it has a slot, and wakes its client to
  // spin when it is prompt.
  void ShowPrompt(Place& place, bool prompt) REQUIRES(mu_);
  void Queue(Place& place, bool first) REQUIRES(mu_);
  void Drop(Place& place) REQUIRES(mu_);
  // Hands free turns to the first waiters, and tells the one first in line
  // then that it is.
  void HandOut(Clock::time_point now) REQUIRES(mu_);
  // Takes the turns of the holders that have kept theirs for stuck_.
  void TakeFromStuck(Clock::time_point now) REQUIRES(mu_);

  const int processors_;
  const RunningTasks running_tasks_;
  const std::chrono::milliseconds stuck_;
  std::atomic<int> allowed_;
  std::atomic<int> waiting_count_{0};
  std::atomic<int64_t> looked_ns_{0};  // steady clock, when /proc/loadavg was last looked at
  Mutex mu_;
  std::vector<Place*> holders_ GUARDED_BY(mu_);
  std::deque<Place*> waiting_ GUARDED_BY(mu_);
  std::array<int, 3> recent_ GUARDED_BY(mu_);  // what the last looks allowed
  size_t next_recent_ GUARDED_BY(mu_) = 0;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_SERVING_TURNS_H_
