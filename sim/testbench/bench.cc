// SPDX-License-Identifier: MIT
#include "testbench/bench.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "control_client/json_lines.h"
#include "kavrimod.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"
#include "testbench/card_memory.h"
#include "testbench/hex.h"

namespace kavri::sim {

namespace {

// Read port and write port lay out their handle, port and width alike; the
// hooks read either through ReadPortIn's names.
static_assert(protocol::ReadPortIn::kHandle.offset == protocol::WritePortIn::kHandle.offset &&
              protocol::ReadPortIn::kPort.offset == protocol::WritePortIn::kPort.offset &&
              protocol::ReadPortIn::kWidth.offset == protocol::WritePortIn::kWidth.offset);

uint32_t ValueOf(const uint8_t* data, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(data[k]) << (8 * k);
  return value;
}

void StoreValue(uint32_t value, uint32_t width, uint8_t* data) {
  for (uint32_t k = 0; k < width; ++k) data[k] = static_cast<uint8_t>(value >> (8 * k));
}

bool Overlaps(uint32_t a, uint32_t a_length, uint32_t b, uint32_t b_length) {
  return static_cast<uint64_t>(a) < static_cast<uint64_t>(b) + b_length &&
         static_cast<uint64_t>(b) < static_cast<uint64_t>(a) + a_length;
}

}  // namespace

std::string CheckChange(const CardChange& change, uint32_t mem_size) {
  if (!protocol::ValidPortWidth(change.width)) return "width " + std::to_string(change.width) + " is not 1, 2 or 4";
  if (change.width < 4 && change.value >> (8 * change.width) != 0) {
    return "value " + std::to_string(change.value) + " does not fit in " + std::to_string(change.width) + " byte(s)";
  }
  if (change.target == CardChange::Target::kMemory && static_cast<uint64_t>(change.at) + change.width > mem_size) {
    return "offset " + std::to_string(change.at) + " and width " + std::to_string(change.width) +
           " pass the end of the memory (" + std::to_string(mem_size) + " bytes)";
  }
  if (change.target == CardChange::Target::kPort && change.add) return "a port change sets a value, it cannot add";
  return "";
}

TestBench::TestBench(Driver& driver, BenchOptions options) : driver_(driver), options_(std::move(options)) {
  scanner_ = std::thread([this] { ScanLoop(); });
  driver_.set_hooks(this);
}

TestBench::~TestBench() {
  Stop();
  scanner_.join();
}

void TestBench::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.NotifyAll();
}

void TestBench::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "kavrimod-sim: %s\n", line.c_str());
  }
}

void TestBench::Settle() {
  uint32_t hooks = 0;
  if (!faults_.empty() || !delays_.empty()) hooks |= kPlanted;
  if (watched_bytes_ != 0) hooks |= kWatching;
  for (const Sub& sub : subs_) {
    if (sub.what.port_reads) hooks |= kPortReads;
    if (sub.what.port_writes) hooks |= kPortWrites;
  }
  for (const CardRule& rule : rules_) {
    if (rule.trigger == CardRule::Trigger::kPortWrite) hooks |= kPortWrites;
  }
  hooks_.store(hooks, std::memory_order_release);
}

void TestBench::FailWithStatus(uint32_t code, int32_t status, uint32_t count) {
  MutexLock lock(mu_);
  faults_[code] = Fault{false, static_cast<uint32_t>(status), count};
  Settle();
}

void TestBench::FailWithError(uint32_t code, uint32_t error, uint32_t count) {
  MutexLock lock(mu_);
  faults_[code] = Fault{true, error, count};
  Settle();
}

void TestBench::Delay(uint32_t code, std::chrono::milliseconds ms, uint32_t count) {
  MutexLock lock(mu_);
  delays_[code] = Delayed{ms, count};
  Settle();
}

std::vector<TestBench::Plan> TestBench::Plans() {
  MutexLock lock(mu_);
  std::vector<Plan> plans;
  for (const auto& [code, fault] : faults_) {
    plans.push_back(
        Plan{code, fault.with_error ? Plan::Kind::kError : Plan::Kind::kStatus, fault.value, fault.remaining});
  }
  for (const auto& [code, delayed] : delays_) {
    plans.push_back(Plan{code, Plan::Kind::kDelay, static_cast<uint32_t>(delayed.ms.count()), delayed.remaining});
  }
  return plans;
}

std::vector<TestBench::WatchedRange> TestBench::WatchedRanges() {
  MutexLock watching(watch_mu_);
  std::vector<WatchedRange> ranges;
  for (const Watch& watch : watches_) {
    ranges.push_back(
        WatchedRange{watch.device, watch.offset, watch.length, watch.rule.has_value(), watch.memory != nullptr});
  }
  return ranges;
}

std::string TestBench::Change(const Name& device, const CardChange& change) {
  const std::optional<Driver::DeviceFacts> facts = driver_.Describe(device);
  if (!facts) return "unknown device " + NameText(device);
  if (std::string why = CheckChange(change, facts->reg.mem_size); !why.empty()) return why;
  uint8_t bytes[4] = {};
  if (change.target == CardChange::Target::kPort) {
    StoreValue(change.value, change.width, bytes);
    const int32_t status = driver_.AccessPort(device, static_cast<uint16_t>(change.at), change.width, bytes, true);
    if (status != KAVRI_STATUS_SUCCESS) {
      return "port " + std::to_string(change.at) + " (width " + std::to_string(change.width) + ") is not all of " +
             NameText(device) + "'s";
    }
    return "";
  }
  MutexLock events(events_mu_);
  uint32_t value = change.value;
  if (change.add) {
    if (std::string why = ReadCardMemory(driver_, device, change.at, change.width, bytes); !why.empty()) return why;
    value += ValueOf(bytes, change.width);
  }
  StoreValue(value, change.width, bytes);
  if (std::string why = WriteCardMemory(driver_, device, change.at, bytes, change.width); !why.empty()) return why;
  driver_.TellCardWrite(device, change.at, bytes, change.width);
  NoteOwnWrite(device, change.at, bytes, change.width);
  return "";
}

std::string TestBench::ChangeLater(const Name& device, std::chrono::milliseconds after, const CardChange& change) {
  const std::optional<Driver::DeviceFacts> facts = driver_.Describe(device);
  if (!facts) return "unknown device " + NameText(device);
  if (std::string why = CheckChange(change, facts->reg.mem_size); !why.empty()) return why;
  scheduler_.After(after, [this, device, change] {
    if (std::string why = Change(device, change); !why.empty()) Log("timed change of " + NameText(device) + ": " + why);
  });
  return "";
}

std::string TestBench::Poke(const Name& device, uint32_t offset, const std::vector<uint8_t>& bytes) {
  MutexLock events(events_mu_);
  const auto length = static_cast<uint32_t>(bytes.size());
  if (std::string why = WriteCardMemory(driver_, device, offset, bytes.data(), length); !why.empty()) return why;
  driver_.TellCardWrite(device, offset, bytes.data(), length);
  NoteOwnWrite(device, offset, bytes.data(), length);
  return "";
}

void TestBench::NoteOwnWrite(const Name& device, uint32_t offset, const uint8_t* data, uint32_t length) {
  MutexLock watches(watch_mu_);
  for (Watch& watch : watches_) {
    if (watch.device != device || !Overlaps(watch.offset, watch.length, offset, length)) continue;
    const uint32_t from = std::max(watch.offset, offset);
    const uint32_t to = std::min(watch.offset + watch.length, offset + length);
    std::copy(data + (from - offset), data + (to - offset), watch.seen.begin() + (from - watch.offset));
  }
}

std::string TestBench::AddRule(const CardRule& rule) {
  const std::optional<Driver::DeviceFacts> facts = driver_.Describe(rule.device);
  if (!facts) return "unknown device " + NameText(rule.device);
  if (rule.then.empty()) return "a rule needs at least one change";
  for (const CardChange& change : rule.then) {
    if (std::string why = CheckChange(change, facts->reg.mem_size); !why.empty()) return why;
  }
  if (rule.trigger == CardRule::Trigger::kPortWrite) {
    MutexLock lock(mu_);
    rules_.push_back(rule);
    Settle();
    return "";
  }
  if (!protocol::ValidPortWidth(rule.width)) return "width " + std::to_string(rule.width) + " is not 1, 2 or 4";
  Watch watch;
  watch.device = rule.device;
  watch.offset = rule.at;
  watch.length = rule.width;
  std::string why;
  // No scan between the mapping and the watch: one that followed a name's
  // change meanwhile would not see this watch, and leave it on the old device.
  MutexLock events(events_mu_);
  watch.memory = CardMemoryView::Map(driver_, rule.device, &why);
  if (!watch.memory) return why;
  if (why = watch.memory->CheckRange(rule.device, rule.at, rule.width); !why.empty()) return why;
  watch.registration = watch.memory->registration();
  watch.seen.assign(watch.memory->bytes() + rule.at, watch.memory->bytes() + rule.at + rule.width);
  MutexLock watches(watch_mu_);
  MutexLock lock(mu_);
  if (why = CountWatched(rule.device, rule.width); !why.empty()) return why;
  rules_.push_back(rule);
  watch.rule = rules_.size() - 1;
  watches_.push_back(std::move(watch));
  Settle();
  changed_.NotifyAll();
  return "";
}

std::string TestBench::CountWatched(const Name& device, uint64_t bytes) {
  if (watched_bytes_ + bytes > kMaxWatchedBytes) {
    return "watching " + std::to_string(bytes) + " more bytes would pass the " + std::to_string(kMaxWatchedBytes) +
           " bytes of card memory the simulator watches at most (" + std::to_string(watched_bytes_) + " are watched)";
  }
  watched_bytes_ += bytes;
  watched_bytes_by_device_[device] += bytes;
  return "";
}

void TestBench::UncountWatched(const Watch& watch) {
  watched_bytes_ -= watch.length;
  auto it = watched_bytes_by_device_.find(watch.device);
  it->second -= watch.length;
  if (it->second == 0) watched_bytes_by_device_.erase(it);
}

std::string TestBench::Subscribe(const std::shared_ptr<EventSink>& sink, const Subscription& subscription) {
  if (!driver_.Describe(subscription.device)) return "unknown device " + NameText(subscription.device);
  uint64_t watched = 0;
  for (const auto& range : subscription.memory) watched += range.second;
  if (watched > kMaxWatchedBytesPerSubscription) {
    return "the watched ranges come to " + std::to_string(watched) + " bytes, more than the " +
           std::to_string(kMaxWatchedBytesPerSubscription) + " one subscription may watch";
  }
  std::shared_ptr<CardMemoryView> memory;
  std::string why;
  MutexLock events(events_mu_);  // no scan between the mapping and the watches (see AddRule)
  if (!subscription.memory.empty()) {
    memory = CardMemoryView::Map(driver_, subscription.device, &why);
    if (!memory) return why;
  }
  std::vector<Watch> watches;
  for (const auto& [offset, length] : subscription.memory) {
    if (why = memory->CheckRange(subscription.device, offset, length); !why.empty()) return why;
    if (length == 0) return "a watched range needs a length";
    Watch watch;
    watch.device = subscription.device;
    watch.offset = offset;
    watch.length = length;
    watch.registration = memory->registration();
    watch.memory = memory;
    watch.sink = sink;
    watches.push_back(std::move(watch));
  }
  for (Watch& watch : watches) {
    watch.seen.assign(memory->bytes() + watch.offset, memory->bytes() + watch.offset + watch.length);
  }
  MutexLock watching(watch_mu_);
  MutexLock lock(mu_);
  if (subscription.port_reads) {
    for (const Sub& sub : subs_) {
      if (sub.what.device == subscription.device && sub.what.port_reads) {
        return "another card model answers the port reads of " + NameText(subscription.device);
      }
    }
  }
  if (watched != 0) {
    if (why = CountWatched(subscription.device, watched); !why.empty()) return why;
  }
  subs_.push_back(Sub{subscription, sink});
  for (Watch& watch : watches) watches_.push_back(std::move(watch));
  Settle();
  changed_.NotifyAll();
  return "";
}

void TestBench::Unsubscribe(const EventSink* sink) {
  MutexLock watching(watch_mu_);
  MutexLock lock(mu_);
  std::erase_if(subs_, [&](const Sub& sub) { return sub.sink.get() == sink; });
  for (const Watch& watch : watches_) {
    if (watch.sink.get() == sink) UncountWatched(watch);
  }
  std::erase_if(watches_, [&](const Watch& watch) { return watch.sink.get() == sink; });
  std::erase_if(reads_, [&](const auto& read) { return read.second.sink == sink; });
  Settle();
  changed_.NotifyAll();
}

bool TestBench::Answer(uint64_t read, uint32_t value, const EventSink* from) {
  MutexLock lock(mu_);
  auto it = reads_.find(read);
  if (it == reads_.end() || it->second.sink != from || it->second.value) return false;
  it->second.value = value;
  changed_.NotifyAll();
  return true;
}

void TestBench::Reset() {
  // After a scan under way has sent its events and handed its fired rules to
  // the scheduler, so that none of them outlives the reset.
  MutexLock events(events_mu_);
  scheduler_.Clear();
  MutexLock watching(watch_mu_);
  MutexLock lock(mu_);
  faults_.clear();
  delays_.clear();
  rules_.clear();
  watches_.clear();
  watched_bytes_by_device_.clear();
  watched_bytes_ = 0;
  subs_.clear();
  reads_.clear();
  Settle();
  changed_.NotifyAll();
}

void TestBench::SendEvent(const std::shared_ptr<EventSink>& sink, const std::string& line) {
  if (!sink->Send(line)) Unsubscribe(sink.get());
}

void TestBench::Fire(const CardRule& rule) {
  scheduler_.After(rule.after, [this, rule] { Apply(rule); });
}

void TestBench::Apply(const CardRule& rule) {
  for (const CardChange& change : rule.then) {
    if (std::string why = Change(rule.device, change); !why.empty()) {
      Log("card rule of " + NameText(rule.device) + ": " + why);
    }
  }
}

void TestBench::ScanLoop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (watched_bytes_ == 0) {
      changed_.Wait(mu_);
      continue;
    }
    changed_.WaitUntil(mu_, std::chrono::steady_clock::now() + options_.scan_interval);
    if (stopping_) return;
    mu_.Unlock();
    {
      MutexLock events(events_mu_);
      Scan(std::nullopt);
    }
    mu_.Lock();
  }
}

void TestBench::Scan(const std::optional<Name>& only) {
  std::vector<std::pair<std::shared_ptr<EventSink>, std::string>> events;
  std::vector<CardRule> fired;
  {
    MutexLock watching(watch_mu_);
    FollowNames();
    std::vector<uint8_t> now;
    for (Watch& watch : watches_) {
      if (!watch.memory || (only && watch.device != *only)) continue;
      // The opener writes the window from another process, never this one's
      // threads: a plain comparison is the fast look, and a copy is taken
      // only of what differs from what was seen.
      const uint8_t* bytes = watch.memory->bytes() + watch.offset;
      if (std::memcmp(bytes, watch.seen.data(), watch.length) == 0) continue;
      now.assign(bytes, bytes + watch.length);
      if (now == watch.seen) continue;
      if (watch.rule) {
        MutexLock lock(mu_);
        const CardRule& rule = rules_[*watch.rule];
        if (!rule.value || *rule.value == ValueOf(now.data(), watch.length)) fired.push_back(rule);
      } else {
        size_t first = 0;
        while (now[first] == watch.seen[first]) ++first;
        size_t last = watch.length;
        while (now[last - 1] == watch.seen[last - 1]) --last;
        const nlohmann::json event = {{"event", "memory-write"},
                                      {"device", NameText(watch.device)},
                                      {"offset", watch.offset + first},
                                      {"hex", HexOf(now.data() + first, last - first)}};
        events.emplace_back(watch.sink, JsonLine(event));
      }
      watch.seen.swap(now);
    }
  }
  for (const auto& [sink, line] : events) SendEvent(sink, line);
  for (const CardRule& rule : fired) Fire(rule);
}

void TestBench::FollowNames() {
  const uint64_t changes = driver_.NameChanges();
  if (changes == names_followed_) return;
  names_followed_ = changes;
  std::map<Name, std::shared_ptr<CardMemoryView>> mapped;  // in this pass, for the watches of a name to share
  for (Watch& watch : watches_) {
    const uint64_t registration = driver_.WindowRegistration(watch.device);
    if (registration == watch.registration) continue;
    watch.registration = 0;
    watch.memory.reset();
    if (registration == 0) continue;
    auto [it, fresh] = mapped.try_emplace(watch.device);
    std::string why;
    if (fresh) {
      it->second = CardMemoryView::Map(driver_, watch.device, &why);
      if (!it->second) Log("the watched memory of " + NameText(watch.device) + ": " + why);
    }
    const std::shared_ptr<CardMemoryView>& view = it->second;
    if (!view) continue;
    watch.registration = view->registration();
    if (why = view->CheckRange(watch.device, watch.offset, watch.length); !why.empty()) {
      Log(std::string(watch.rule ? "a card rule's" : "a subscription's") + " watched range: " + why +
          "; it is compared again once a device with room for it has the name");
      continue;
    }
    watch.memory = view;
    watch.seen.assign(view->bytes() + watch.offset, view->bytes() + watch.offset + watch.length);
  }
}

std::optional<Name> TestBench::WatchedDeviceOf(const Peer& peer, uint32_t code, const uint8_t* in) {
  const std::optional<protocol::Field> handle = protocol::HandleField(code);
  if (!handle) return std::nullopt;
  std::optional<Name> device = driver_.NameOfHandle(wire::Load32(in + handle->offset), peer.pid);
  if (!device) return std::nullopt;
  MutexLock lock(mu_);
  if (watched_bytes_by_device_.count(*device) == 0) return std::nullopt;
  return device;
}

std::optional<uint32_t> TestBench::AskForRead(const Peer& peer, const Name& device, uint16_t port, uint32_t width) {
  std::shared_ptr<EventSink> sink;
  uint64_t id = 0;
  {
    MutexLock lock(mu_);
    for (const Sub& sub : subs_) {
      if (sub.what.device == device && sub.what.port_reads) sink = sub.sink;
    }
    if (!sink) return std::nullopt;
    id = next_read_++;
    reads_[id] = PendingRead{sink.get(), std::nullopt};
  }
  const nlohmann::json event = {{"event", "port-read"}, {"read", id},     {"device", NameText(device)},
                                {"port", port},         {"width", width}, {"pid", peer.pid}};
  {
    MutexLock events(events_mu_);
    SendEvent(sink, JsonLine(event));
  }
  std::optional<uint32_t> value;
  bool answered = true;
  {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + options_.answer_timeout;
    while (!ReadSettled(id)) {
      if (!changed_.WaitUntil(mu_, deadline)) {
        answered = ReadSettled(id);
        break;
      }
    }
    if (auto it = reads_.find(id); it != reads_.end()) {
      value = it->second.value;
      reads_.erase(it);
    }
  }
  if (!value) {
    Log("the card model of " + NameText(device) + (answered ? " went away before answering" : " did not answer") +
        " a read of port " + std::to_string(port) + "; the port's latched value stands");
  }
  return value;
}

bool TestBench::ReadSettled(uint64_t id) const {
  auto it = reads_.find(id);
  return stopping_ || it == reads_.end() || it->second.value.has_value();
}

std::optional<Outcome> TestBench::Before(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t out_size,
                                         uint8_t* out) {
  const uint32_t hooks = hooks_.load(std::memory_order_acquire);
  if (hooks == 0 || hooks == kPortWrites) return std::nullopt;
  std::optional<Fault> fault;
  std::chrono::milliseconds delay{0};
  if ((hooks & kPlanted) != 0) {
    MutexLock lock(mu_);
    if (auto it = delays_.find(code); it != delays_.end()) {
      delay = it->second.ms;
      if (--it->second.remaining == 0) delays_.erase(it);
    }
    if (auto it = faults_.find(code); it != faults_.end()) {
      fault = it->second;
      if (--it->second.remaining == 0) faults_.erase(it);
    }
    Settle();
  }
  const bool watching = (hooks & kWatching) != 0;
  if (delay.count() > 0) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (!stopping_) {
      if (!changed_.WaitUntil(mu_, deadline)) break;
    }
  }
  if (fault) {
    Outcome outcome;
    if (fault->with_error) {
      outcome.error = fault->value;
    } else {
      wire::Store32(out, fault->value);
      outcome.ok = true;
      outcome.returned = out_size;
    }
    return outcome;
  }
  // A model sees the client's writes to card memory before the request
  // that follows them; the watches of other devices are left to the
  // periodic scan.
  if (watching) {
    if (const std::optional<Name> device = WatchedDeviceOf(peer, code, in)) {
      MutexLock events(events_mu_);
      Scan(device);
    }
  }
  if (code == protocol::kReadPort.code && (hooks & kPortReads) != 0) {
    const uint32_t width = wire::Load32(in + protocol::ReadPortIn::kWidth.offset);
    const uint16_t port = wire::Load16(in + protocol::ReadPortIn::kPort.offset);
    const std::optional<Name> device =
        driver_.NameOfHandle(wire::Load32(in + protocol::ReadPortIn::kHandle.offset), peer.pid);
    if (device && protocol::ValidPortWidth(width)) {
      if (std::optional<uint32_t> value = AskForRead(peer, *device, port, width)) {
        uint8_t bytes[4];
        StoreValue(*value, width, bytes);
        driver_.AccessPort(*device, port, width, bytes, true);
      }
    }
  }
  return std::nullopt;
}

void TestBench::After(const Peer& peer, uint32_t code, const uint8_t* in, const uint8_t* out) {
  const uint32_t hooks = hooks_.load(std::memory_order_acquire);
  // The watches of a name that changed hands take the new device's bytes
  // before its client hears of the change, and so before it can write them.
  if (code == protocol::kRegisterDevice.code || code == protocol::kDiscardDevice.code ||
      code == protocol::kRenameDevice.code) {
    if ((hooks & kWatching) != 0) {
      MutexLock watching(watch_mu_);
      FollowNames();
    }
    return;
  }
  if ((hooks & kPortWrites) == 0 || code != protocol::kWritePort.code || wire::Load32(out) != KAVRI_STATUS_SUCCESS) {
    return;
  }
  const std::optional<Name> device =
      driver_.NameOfHandle(wire::Load32(in + protocol::ReadPortIn::kHandle.offset), peer.pid);
  if (!device) return;
  const uint16_t port = wire::Load16(in + protocol::ReadPortIn::kPort.offset);
  const uint32_t width = wire::Load32(in + protocol::ReadPortIn::kWidth.offset);
  const uint32_t value = ValueOf(in + protocol::WritePortIn::kData.offset, width);
  std::vector<std::shared_ptr<EventSink>> sinks;
  std::vector<CardRule> fired;
  {
    MutexLock lock(mu_);
    for (const Sub& sub : subs_) {
      if (sub.what.device == *device && sub.what.port_writes) sinks.push_back(sub.sink);
    }
    for (const CardRule& rule : rules_) {
      if (rule.device == *device && rule.trigger == CardRule::Trigger::kPortWrite && rule.at == port &&
          (!rule.value || *rule.value == value)) {
        fired.push_back(rule);
      }
    }
  }
  if (!sinks.empty()) {
    const nlohmann::json event = {{"event", "port-write"}, {"device", NameText(*device)},
                                  {"port", port},          {"width", width},
                                  {"value", value},        {"pid", peer.pid}};
    MutexLock events(events_mu_);
    for (const auto& sink : sinks) SendEvent(sink, JsonLine(event));
  }
  // A port rule without delay answers as the write is done, before its
  // reply: a client that writes the port and then looks sees the changes.
  for (const CardRule& rule : fired) {
    if (rule.after.count() == 0) {
      Apply(rule);
    } else {
      Fire(rule);
    }
  }
}

}  // namespace kavri::sim
