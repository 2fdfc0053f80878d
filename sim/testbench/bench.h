// SPDX-License-Identifier: MIT
// The test bench around the driver model: planted failures and delays per
// request, timed card changes, card rules that answer like hardware, and
// card models (programs on the control channel) that see a device's port
// accesses and memory writes, answer its port reads and write its memory.
//
// Thread-safe. Installed as the driver's RequestHooks.
#ifndef KAVRIMOD_SIM_TESTBENCH_BENCH_H_
#define KAVRIMOD_SIM_TESTBENCH_BENCH_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "driver/driver.h"
#include "testbench/card_memory.h"
#include "testbench/scheduler.h"

namespace kavri::sim {

// A change the card makes by itself: a value written to card memory (or
// added to what is there), or a port's latched value set (what the next read
// of it answers).
struct CardChange {
  enum class Target { kMemory, kPort };
  Target target = Target::kMemory;
  uint32_t at = 0;  // memory offset or port number
  uint32_t value = 0;
  uint32_t width = 1;  // 1, 2 or 4 bytes, little-endian
  bool add = false;    // memory only: add value to what is there
};

// When the card answers: on a client's write to a port (at the port number
// of the access), or on a write to card memory seen at an offset (`width`
// bytes there, compared as one little-endian value); of `value`, or of any
// value when it is not given. Then, `after` the trigger, the changes in order.
struct CardRule {
  enum class Trigger { kPortWrite, kMemoryWrite };
  Name device{};
  Trigger trigger = Trigger::kPortWrite;
  uint32_t at = 0;
  uint32_t width = 1;
  std::optional<uint32_t> value;
  std::chrono::milliseconds after{0};
  std::vector<CardChange> then;
};

// The receiving end of a card model's events: one JSON line each. Send may
// block briefly; it fails (returns false) for a model that is gone.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool Send(const std::string& line) = 0;
};

// How much card memory may be watched: by all the subscriptions and memory
// rules of the simulator together, and by one subscription. Every watched
// byte is compared at each periodic scan and at each request to its device,
// so the bound is what keeps an idle simulator idle.
inline constexpr uint64_t kMaxWatchedBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxWatchedBytesPerSubscription = uint64_t{256} << 10;

// What a card model takes of one device.
struct Subscription {
  Name device{};
  bool port_writes = false;
  bool port_reads = false;                            // and answers them
  std::vector<std::pair<uint32_t, uint32_t>> memory;  // watched ranges: offset, length
};

struct BenchOptions {
  // How often watched card memory is compared with what was last seen.
  std::chrono::milliseconds scan_interval{2};
  // How long a port read waits for a card model's answer.
  std::chrono::milliseconds answer_timeout{2000};
  std::function<void(const std::string&)> log;
};

class TestBench : public RequestHooks {
 public:
  // Installs itself as `driver`'s hooks. `driver` must outlive the bench.
  TestBench(Driver& driver, BenchOptions options);
  ~TestBench() override;

  // Ends the planted delays and the waits for card models' answers, now and
  // for every later request, so that a shutdown is not held up by them; the
  // periodic scan of watched memory ends too.
  void Stop() EXCLUDES(mu_);

  // The next `count` requests of `code` get reply status `status` (output
  // otherwise zero), or fail as calls with the Win32 `error`; they change
  // nothing. A later plan for the same code replaces an earlier one.
  void FailWithStatus(uint32_t code, int32_t status, uint32_t count) EXCLUDES(mu_);
  void FailWithError(uint32_t code, uint32_t error, uint32_t count) EXCLUDES(mu_);
  // The next `count` requests of `code` are answered `ms` late, or at once
  // once the bench stops.
  void Delay(uint32_t code, std::chrono::milliseconds ms, uint32_t count) EXCLUDES(mu_);

  // A planted failure or delay still to come: for the next `remaining`
  // requests of `code`, reply status `value`, Win32 error `value`, or a
  // delay of `value` ms.
  struct Plan {
    enum class Kind { kStatus, kError, kDelay };
    uint32_t code = 0;
    Kind kind = Kind::kStatus;
    uint32_t value = 0;
    uint32_t remaining = 0;
  };
  std::vector<Plan> Plans() EXCLUDES(mu_);

  // A range of card memory compared for changes, for a card rule or for a
  // subscription; `compared` while the device that has the name has memory
  // that holds the range.
  struct WatchedRange {
    Name device{};
    uint32_t offset = 0;
    uint32_t length = 0;
    bool rule = false;
    bool compared = false;
  };
  std::vector<WatchedRange> WatchedRanges() EXCLUDES(watch_mu_);

  // Makes `change` to the named device `after` from now. Returns "" or why
  // not (unknown device, bad width, a range past the memory).
  std::string ChangeLater(const Name& device, std::chrono::milliseconds after, const CardChange& change);
  // Makes `change` now; "" or why not.
  std::string Change(const Name& device, const CardChange& change) EXCLUDES(events_mu_);

  // Writes card memory as the card: watchers do not see it as a write.
  std::string Poke(const Name& device, uint32_t offset, const std::vector<uint8_t>& bytes) EXCLUDES(events_mu_);

  // "" or why the rule cannot be kept (unknown device, a range past its
  // memory, bad width, a memory rule past kMaxWatchedBytes).
  std::string AddRule(const CardRule& rule) EXCLUDES(events_mu_, watch_mu_, mu_);

  // Starts sending `sink` the events of `subscription`; "" or why not (an
  // unknown device, a range past its memory or of length 0, more watched
  // bytes than kMaxWatchedBytesPerSubscription, or than kMaxWatchedBytes
  // with those watched already).
  std::string Subscribe(const std::shared_ptr<EventSink>& sink, const Subscription& subscription)
      EXCLUDES(events_mu_, watch_mu_, mu_);
  // Ends every subscription of `sink`; its unanswered reads get no answer.
  void Unsubscribe(const EventSink* sink) EXCLUDES(watch_mu_, mu_);
  // The answer to port read event `read`, from the sink the event was sent to.
  // False when no read waits for it, or it was sent to another sink.
  bool Answer(uint64_t read, uint32_t value, const EventSink* from) EXCLUDES(mu_);

  // Back to an empty bench: planted failures and delays, timed changes and
  // the delayed changes of rules not made yet, rules, and every subscription
  // (unanswered reads get no answer) all end. The models stay connected.
  void Reset() EXCLUDES(events_mu_, watch_mu_, mu_);

  std::optional<Outcome> Before(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t out_size,
                                uint8_t* out) override EXCLUDES(events_mu_, watch_mu_, mu_);
  void After(const Peer& peer, uint32_t code, const uint8_t* in, const uint8_t* out) override
      EXCLUDES(events_mu_, watch_mu_, mu_);

 private:
  struct Fault {
    bool with_error = false;
    uint32_t value = 0;  // the status or the error
    uint32_t remaining = 0;
  };
  struct Delayed {
    std::chrono::milliseconds ms{0};
    uint32_t remaining = 0;
  };
  // A watched range of card memory and what was last seen there; it belongs
  // to a rule (`rule` its index) or a subscription (`sink`). It watches the
  // name: `registration` is the device last found under it (0: none with
  // memory), `memory` that device's window while the range lies inside it,
  // else null, and then nothing is compared.
  struct Watch {
    Name device{};
    uint32_t offset = 0;
    uint32_t length = 0;
    uint64_t registration = 0;
    std::shared_ptr<CardMemoryView> memory;
    std::vector<uint8_t> seen;
    std::optional<size_t> rule;
    std::shared_ptr<EventSink> sink;
  };
  struct Sub {
    Subscription what;
    std::shared_ptr<EventSink> sink;
  };
  struct PendingRead {
    const EventSink* sink = nullptr;
    std::optional<uint32_t> value;
  };

  void ScanLoop() EXCLUDES(events_mu_, watch_mu_, mu_);
  // When a name has changed hands since the last call, each watch whose name
  // now belongs to another device, or to none, maps that device's window (or
  // none) and takes what was seen afresh from it, so that the change itself
  // fires nothing. One atomic load while no name changed. Called by each
  // scan, and after each register, discard and rename request, before its
  // reply.
  void FollowNames() REQUIRES(watch_mu_);
  // Compares the watches of device `only` (of every device when it is not
  // given) with card memory, sends memory events and fires memory rules.
  void Scan(const std::optional<Name>& only) REQUIRES(events_mu_) EXCLUDES(watch_mu_, mu_);
  // The device a request names by its handle, when anything is watched on
  // it: its watches are compared before the request is served.
  std::optional<Name> WatchedDeviceOf(const Peer& peer, uint32_t code, const uint8_t* in) EXCLUDES(mu_);
  // "" or why `bytes` more watched bytes of `device` are refused; otherwise
  // counts them.
  std::string CountWatched(const Name& device, uint64_t bytes) REQUIRES(mu_);
  // Takes the bytes of `watch` off the counts.
  void UncountWatched(const Watch& watch) REQUIRES(mu_);
  // Sends `line` to `sink`; a sink that fails is unsubscribed.
  void SendEvent(const std::shared_ptr<EventSink>& sink, const std::string& line) REQUIRES(events_mu_)
      EXCLUDES(watch_mu_, mu_);
  // Makes the rule's changes `after` from now, on the scheduler's thread.
  void Fire(const CardRule& rule);
  // Makes the rule's changes now.
  void Apply(const CardRule& rule) EXCLUDES(events_mu_);
  // Records a card-made write in the watches that cover it, so that it is not
  // taken for a client's write.
  void NoteOwnWrite(const Name& device, uint32_t offset, const uint8_t* data, uint32_t length) REQUIRES(events_mu_)
      EXCLUDES(watch_mu_);
  // The value a card model answers for a read of `port`, if one answers in
  // time; the wait for it lets go of every lock.
  std::optional<uint32_t> AskForRead(const Peer& peer, const Name& device, uint16_t port, uint32_t width)
      EXCLUDES(events_mu_, mu_);
  // The answer to read `id` has come, its model went away, or the bench stops.
  bool ReadSettled(uint64_t id) const REQUIRES(mu_);
  void Log(const std::string& line) const;

  Driver& driver_;
  const BenchOptions options_;

  // Held while memory is scanned and while events are sent, so that a
  // model sees a client's memory writes before the port write that follows
  // them.
  Mutex events_mu_ ACQUIRED_BEFORE(watch_mu_, mu_);

  // Held while watches are compared or changed, after events_mu_ and before
  // mu_: a long scan never holds up the requests of unwatched devices.
  Mutex watch_mu_ ACQUIRED_BEFORE(mu_);
  std::vector<Watch> watches_ GUARDED_BY(watch_mu_);
  uint64_t names_followed_ GUARDED_BY(watch_mu_) = 0;  // Driver::NameChanges() the watches follow

  Mutex mu_;
  CondVar changed_;
  // What the requests must look at, of kPlanted, kWatching, kPortReads and
  // kPortWrites; kept by Settle, so that a request to a bench with nothing
  // planted, watched or subscribed to takes no lock of it.
  enum Hook : uint32_t { kPlanted = 1, kWatching = 2, kPortReads = 4, kPortWrites = 8 };
  std::atomic<uint32_t> hooks_{0};
  void Settle() REQUIRES(mu_);
  std::map<uint32_t, Fault> faults_ GUARDED_BY(mu_);    // by request code
  std::map<uint32_t, Delayed> delays_ GUARDED_BY(mu_);  // by request code
  std::vector<CardRule> rules_ GUARDED_BY(mu_);
  std::map<Name, uint64_t> watched_bytes_by_device_ GUARDED_BY(mu_);  // no zero counts
  uint64_t watched_bytes_ GUARDED_BY(mu_) = 0;
  std::vector<Sub> subs_ GUARDED_BY(mu_);
  std::map<uint64_t, PendingRead> reads_ GUARDED_BY(mu_);
  uint64_t next_read_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;

  Scheduler scheduler_;
  std::thread scanner_;
};

// Checks a change's width (1, 2, 4) and, for memory, that it lies within
// `mem_size`; "" or why not.
std::string CheckChange(const CardChange& change, uint32_t mem_size);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_TESTBENCH_BENCH_H_
