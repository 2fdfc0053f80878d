// SPDX-License-Identifier: MIT
// What the driver does, for those who watch it live: the events of monitor
// subscribers (openings and closings, registrations, port accesses with
// their values, planted answers, processes gone) and the counts and
// latencies of `kavri top`, per request and per device.
//
// A watcher of the driver. While nobody monitors and nobody has asked for
// the counts lately, each request costs it one relaxed atomic load.
#ifndef KAVRIMOD_SIM_CONTROL_ACTIVITY_H_
#define KAVRIMOD_SIM_CONTROL_ACTIVITY_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "control_client/control_protocol.h"
#include "driver/driver.h"
#include "testbench/bench.h"

namespace kavri::sim {

// What one monitor subscriber takes; an empty set takes all.
struct MonitorFilter {
  std::set<std::string> devices;
  std::set<std::string> kinds;
  std::set<uint32_t> pids;
};

class Activity : public RequestWatcher {
 public:
  // How long the counts are kept after the last Stats call.
  static constexpr std::chrono::seconds kStatsLinger{10};

  // The driver that handles and device names come from. REQUIRES: set before
  // the driver serves, and it outlives its use here.
  void set_driver(Driver* driver) { driver_ = driver; }

  void Handled(const HandledRequest& request) override EXCLUDES(mu_);
  void ProcessGone(uint32_t pid) override EXCLUDES(mu_);
  // Whether a monitor or the counts want requests now.
  bool Wants() const override { return active_.load(std::memory_order_relaxed); }

  // Sends `sink` the events that pass `filter` from now on, until Unmonitor
  // or a failed send.
  void Monitor(const std::shared_ptr<EventSink>& sink, MonitorFilter filter) EXCLUDES(mu_);
  void Unmonitor(const EventSink* sink) EXCLUDES(mu_);

  // The counts since counting began: {"seconds", "requests": [...],
  // "devices": [...]}. Begins the counting when it is off, and keeps it on
  // for kStatsLinger more.
  nlohmann::json Stats() EXCLUDES(mu_);

 private:
  struct Counts {
    uint64_t count = 0;
    uint64_t failures = 0;  // reply status other than 0, or a failed call
    uint64_t total_ns = 0;
    uint64_t max_ns = 0;
    void Add(bool failed, uint64_t ns);
  };
  struct Subscriber {
    std::shared_ptr<EventSink> sink;
    MonitorFilter filter;
  };
  // What a request was about, decoded from its bytes.
  // Keeps the handles' devices as opens, closes and renames change them.
  void Track(const HandledRequest& request, const std::string& device) REQUIRES(mu_);
  // The monitor's event of a handled request on `device`; null for one the
  // monitor does not show.
  static nlohmann::json EventOf(const HandledRequest& request, const std::string& device);
  std::string DeviceOf(const HandledRequest& request) REQUIRES(mu_);
  // The device of `handle` for `pid`, as last seen.
  std::string DeviceOfHandle(uint32_t pid, uint32_t handle) REQUIRES(mu_);
  // Seeds the handles from the driver's table.
  void LearnHandles() REQUIRES(mu_);
  void UpdateActive() REQUIRES(mu_);
  // The subscribers whose filters show `event` on `device`.
  std::vector<std::shared_ptr<EventSink>> SinksFor(const nlohmann::json& event, const std::string& device)
      REQUIRES(mu_);
  void Send(const nlohmann::json& event, const std::vector<std::shared_ptr<EventSink>>& sinks) EXCLUDES(mu_);

  Driver* driver_ = nullptr;  // set before the driver serves, then only read
  std::atomic<bool> active_{false};

  Mutex mu_;
  std::vector<Subscriber> subscribers_ GUARDED_BY(mu_);
  bool counting_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point counting_since_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point counting_until_ GUARDED_BY(mu_);
  std::map<std::string, Counts> requests_ GUARDED_BY(mu_);  // by request name
  std::map<std::string, Counts> devices_ GUARDED_BY(mu_);
  std::map<std::pair<uint32_t, uint32_t>, std::string> handles_ GUARDED_BY(mu_);  // (pid, handle)
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_ACTIVITY_H_
