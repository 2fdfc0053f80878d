// SPDX-License-Identifier: MIT
#include "bench/bench.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bench/card_memory.h"
#include "bench/hex.h"
#include "kavrimod.h"
#include "transport/requests.h"
#include "transport/wire_format.h"

namespace kavri::sim {

namespace {

// Read port and write port lay out their handle, port and width alike; the
// hooks read either through ReadPortIn's names.
static_assert(protocol::ReadPortIn::kHandle.offset == protocol::WritePortIn::kHandle.offset &&
              protocol::ReadPortIn::kPort.offset == protocol::WritePortIn::kPort.offset &&
              protocol::ReadPortIn::kWidth.offset == protocol::WritePortIn::kWidth.offset);

// Little-endian: the bytes 34 12 with width 2 give 0x1234. A width above 4 would shift past the 32
// bits.
uint32_t ValueOf(const uint8_t* data, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(data[k]) << (8 * k);
  return value;
}

// The inverse of ValueOf, low byte first. Bits above the width are dropped: 0x1FF with width 1
// stores FF.
void StoreValue(uint32_t value, uint32_t width, uint8_t* data) {
  for (uint32_t k = 0; k < width; ++k) data[k] = static_cast<uint8_t>(value >> (8 * k));
}

// Half-open ranges, summed in 64 bits so that an end past 4 GiB does not wrap. Ranges that only
// touch do not overlap: 4..8 and 8..12 give false.
bool Overlaps(uint32_t a, uint32_t a_length, uint32_t b, uint32_t b_length) {
  return static_cast<uint64_t>(a) < static_cast<uint64_t>(b) + b_length &&
         static_cast<uint64_t>(b) < static_cast<uint64_t>(a) + a_length;
}

}  // namespace

// Returns an empty string when the change is acceptable, else the reason. The width is tested
// first because the shifts and the range test below rely on it.
std::string CheckChange(const CardChange& change, uint32_t mem_size) {
  if (!protocol::ValidPortWidth(change.width)) return "width " + std::to_string(change.width) + " is not 1, 2 or 4";
  // Width 4 is left out because a shift by 32 bits is undefined. With width 1, the value 256
  // leaves 1 after the shift and is refused.
  if (change.width < 4 && change.value >> (8 * change.width) != 0) {
    return "value " + std::to_string(change.value) + " does not fit in " + std::to_string(change.width) + " byte(s)";
  }
  // The last byte may be the memory's last: with 4096 bytes, offset 4094 takes width 2 but not
  // width 4, which would end at 4098.
  if (change.target == CardChange::Target::kMemory && static_cast<uint64_t>(change.at) + change.width > mem_size) {
    return "offset " + std::to_string(change.at) + " and width " + std::to_string(change.width) +
           " pass the end of the memory (" + std::to_string(mem_size) + " bytes)";
  }
  if (change.target == CardChange::Target::kPort && change.add) return "a port change sets a value, it cannot add";
  return "";
}

// The hooks go in last, so the driver can call Before and After only once the scanner thread has
// been started.
Bench::Bench(Driver& driver, BenchOptions options) : driver_(driver), options_(std::move(options)) {
  scanner_ = std::thread([this] { ScanLoop(); });
  driver_.set_hooks(this);
}

Bench::~Bench() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.NotifyAll();
  scanner_.join();
}

void Bench::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "kavrimod-sim: %s\n", line.c_str());
  }
}

void Bench::FailWithStatus(uint32_t code, int32_t status, uint32_t count) {
  MutexLock lock(mu_);
  faults_[code] = Fault{false, static_cast<uint32_t>(status), count};
}

void Bench::FailWithError(uint32_t code, uint32_t error, uint32_t count) {
  MutexLock lock(mu_);
  faults_[code] = Fault{true, error, count};
}

void Bench::Delay(uint32_t code, std::chrono::milliseconds ms, uint32_t count) {
  MutexLock lock(mu_);
  delays_[code] = Delayed{ms, count};
}

std::string Bench::Change(const Name& device, const CardChange& change) {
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
  MutexLock lock(mu_);
  NoteOwnWrite(device, change.at, bytes, change.width);
  return "";
}

// Checks the change now, so that the caller learns of a mistake at once. Change checks again when
// the time comes, and a failure then can only be logged.
std::string Bench::ChangeLater(const Name& device, std::chrono::milliseconds after, const CardChange& change) {
  const std::optional<Driver::DeviceFacts> facts = driver_.Describe(device);
  if (!facts) return "unknown device " + NameText(device);
  if (std::string why = CheckChange(change, facts->reg.mem_size); !why.empty()) return why;
  scheduler_.After(after, [this, device, change] {
    if (std::string why = Change(device, change); !why.empty()) Log("timed change of " + NameText(device) + ": " + why);
  });
  return "";
}

std::string Bench::Poke(const Name& device, uint32_t offset, const std::vector<uint8_t>& bytes) {
  MutexLock events(events_mu_);
  const auto length = static_cast<uint32_t>(bytes.size());
  if (std::string why = WriteCardMemory(driver_, device, offset, bytes.data(), length); !why.empty()) return why;
  MutexLock lock(mu_);
  NoteOwnWrite(device, offset, bytes.data(), length);
  return "";
}

// Brings the snapshots up to date with a write by the bench, so that the next scan neither sends
// an event nor fires a memory rule for it. Snapshot bytes outside the write stay old, so a
// client's change beside it is still found. REQUIRES: events_mu_ held since before the write, and
// mu_.
void Bench::NoteOwnWrite(const Name& device, uint32_t offset, const uint8_t* data, uint32_t length) {
  for (Watch& watch : watches_) {
    if (watch.device != device || !Overlaps(watch.offset, watch.length, offset, length)) continue;
    // A watch of 8 bytes at 16 and a write of 8 bytes at 20 share 20..24: data[0..4) goes to
    // seen[4..8).
    const uint32_t from = std::max(watch.offset, offset);
    const uint32_t to = std::min(watch.offset + watch.length, offset + length);
    std::copy(data + (from - offset), data + (to - offset), watch.seen.begin() + (from - watch.offset));
  }
}

std::string Bench::AddRule(const CardRule& rule) {
  const std::optional<Driver::DeviceFacts> facts = driver_.Describe(rule.device);
  if (!facts) return "unknown device " + NameText(rule.device);
  if (rule.then.empty()) return "a rule needs at least one change";
  for (const CardChange& change : rule.then) {
    if (std::string why = CheckChange(change, facts->reg.mem_size); !why.empty()) return why;
  }
  Watch watch;
  if (rule.trigger == CardRule::Trigger::kMemoryWrite) {
    if (!protocol::ValidPortWidth(rule.width)) return "width " + std::to_string(rule.width) + " is not 1, 2 or 4";
    watch.seen.resize(rule.width);
    std::string why = ReadCardMemory(driver_, rule.device, rule.at, rule.width, watch.seen.data());
    if (!why.empty()) return why;
  }
  MutexLock lock(mu_);
  rules_.push_back(rule);
  if (rule.trigger == CardRule::Trigger::kMemoryWrite) {
    watch.device = rule.device;
    watch.offset = rule.at;
    watch.length = rule.width;
    watch.rule = rules_.size() - 1;
    watches_.push_back(std::move(watch));
    changed_.NotifyAll();
  }
  return "";
}

std::string Bench::Subscribe(const std::shared_ptr<EventSink>& sink, const Subscription& subscription) {
  if (!driver_.Describe(subscription.device)) return "unknown device " + NameText(subscription.device);
  std::vector<Watch> watches;
  for (const auto& [offset, length] : subscription.memory) {
    Watch watch;
    watch.device = subscription.device;
    watch.offset = offset;
    watch.length = length;
    watch.sink = sink;
    watch.seen.resize(length);
    std::string why = ReadCardMemory(driver_, subscription.device, offset, length, watch.seen.data());
    if (!why.empty()) return why;
    if (length == 0) return "a watched range needs a length";
    watches.push_back(std::move(watch));
  }
  MutexLock lock(mu_);
  if (subscription.port_reads) {
    for (const Sub& sub : subs_) {
      if (sub.what.device == subscription.device && sub.what.port_reads) {
        return "another card model answers the port reads of " + NameText(subscription.device);
      }
    }
  }
  subs_.push_back(Sub{subscription, sink});
  for (Watch& watch : watches) watches_.push_back(std::move(watch));
  changed_.NotifyAll();
  return "";
}

void Bench::Unsubscribe(const EventSink* sink) {
  MutexLock lock(mu_);
  std::erase_if(subs_, [&](const Sub& sub) { return sub.sink.get() == sink; });
  std::erase_if(watches_, [&](const Watch& watch) { return watch.sink.get() == sink; });
  std::erase_if(reads_, [&](const auto& read) { return read.second.sink == sink; });
  changed_.NotifyAll();
}

bool Bench::Answer(uint64_t id, uint32_t value) {
  MutexLock lock(mu_);
  auto it = reads_.find(id);
  if (it == reads_.end() || it->second.value) return false;
  it->second.value = value;
  changed_.NotifyAll();
  return true;
}

// A sink that cannot be sent to is unsubscribed, which takes mu_: call this without mu_. Callers
// hold events_mu_, so events go out one at a time.
void Bench::SendEvent(const std::shared_ptr<EventSink>& sink, const std::string& line) {
  if (!sink->Send(line)) Unsubscribe(sink.get());
}

void Bench::Fire(const CardRule& rule) {
  scheduler_.After(rule.after, [this, rule] { Apply(rule); });
}

// A change that fails is logged and the rest still run. Change may take events_mu_, so the caller
// must not hold it.
void Bench::Apply(const CardRule& rule) {
  for (const CardChange& change : rule.then) {
    if (std::string why = Change(rule.device, change); !why.empty()) {
      Log("card rule of " + NameText(rule.device) + ": " + why);
    }
  }
}

void Bench::ScanLoop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (watches_.empty()) {
      changed_.Wait(mu_);
      continue;
    }
    changed_.WaitUntil(mu_, std::chrono::steady_clock::now() + options_.scan_interval);
    if (stopping_) return;
    mu_.Unlock();
    {
      MutexLock events(events_mu_);
      Scan();
    }
    mu_.Lock();
  }
}

void Bench::Scan() {
  std::vector<std::pair<std::shared_ptr<EventSink>, std::string>> events;
  std::vector<CardRule> fired;
  {
    MutexLock lock(mu_);
    std::vector<uint8_t> now;
    for (Watch& watch : watches_) {
      now.resize(watch.length);
      if (!ReadCardMemory(driver_, watch.device, watch.offset, watch.length, now.data()).empty()) continue;
      if (now == watch.seen) continue;
      if (watch.rule) {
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
        events.emplace_back(watch.sink, event.dump());
      }
      watch.seen = now;
    }
  }
  for (const auto& [sink, line] : events) SendEvent(sink, line);
  for (const CardRule& rule : fired) Fire(rule);
}

std::optional<uint32_t> Bench::AskForRead(const Peer& peer, const Name& device, uint16_t port, uint32_t width) {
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
  const nlohmann::json event = {{"event", "port-read"}, {"id", id},       {"device", NameText(device)},
                                {"port", port},         {"width", width}, {"pid", peer.pid}};
  {
    MutexLock events(events_mu_);
    SendEvent(sink, event.dump());
  }
  bool answered = true;
  std::optional<uint32_t> value;
  {
    MutexLock lock(mu_);
    auto answered_or_gone = [&]() REQUIRES(mu_) {
      auto it = reads_.find(id);
      return it == reads_.end() || it->second.value.has_value();
    };
    const auto deadline = std::chrono::steady_clock::now() + options_.answer_timeout;
    while (!answered_or_gone()) {
      if (!changed_.WaitUntil(mu_, deadline)) {
        answered = answered_or_gone();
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

std::optional<Outcome> Bench::Before(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t out_size,
                                     uint8_t* out) {
  std::optional<Fault> fault;
  std::chrono::milliseconds delay{0};
  bool watching = false;
  {
    MutexLock lock(mu_);
    if (auto it = delays_.find(code); it != delays_.end()) {
      delay = it->second.ms;
      if (--it->second.remaining == 0) delays_.erase(it);
    }
    if (auto it = faults_.find(code); it != faults_.end()) {
      fault = it->second;
      if (--it->second.remaining == 0) faults_.erase(it);
    }
    watching = !watches_.empty();
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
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
  if (watching) {
    MutexLock events(events_mu_);
    Scan();
  }
  if (code == protocol::kReadPort.code) {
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

void Bench::After(const Peer& peer, uint32_t code, const uint8_t* in, const uint8_t* out) {
  if (code != protocol::kWritePort.code || wire::Load32(out) != KAVRI_STATUS_SUCCESS) return;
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
    for (const auto& sink : sinks) SendEvent(sink, event.dump());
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
