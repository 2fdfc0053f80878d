// SPDX-License-Identifier: MIT
#include "control/card_model.h"

#include <cstdio>
#include <stdexcept>

namespace kavri::sim {

using nlohmann::json;

namespace {

// Lets a program play one device's card over two control connections. Start subscribes on the
// first and hands it to a thread, where Loop turns events into handler calls and sends port read
// answers back on the same connection. The memory and port accessors use the second, so a handler
// can call them while the first carries events. The thread reads the handlers and watches without
// a lock, which is why they must be in place before Start.
std::string HexOf(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

std::vector<uint8_t> BytesOf(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

CardModel::CardModel(const std::string& device_dir, std::string device)
    : device_(std::move(device)), events_(device_dir), requests_(device_dir) {}

CardModel::~CardModel() { Stop(); }

void CardModel::WatchMemory(uint32_t offset, uint32_t length, MemoryWrite handler) {
  watches_.push_back(Watch{offset, length, std::move(handler)});
}

void CardModel::Start() {
  json memory = json::array();
  for (const Watch& watch : watches_) memory.push_back({{"offset", watch.offset}, {"length", watch.length}});
  // Asks for port events only where a handler is set. Expect throws on a refusal, so the thread
  // starts only once the subscription is accepted.
  events_.Expect({{"op", "subscribe"},
                  {"device", device_},
                  {"port_writes", static_cast<bool>(port_write_)},
                  {"port_reads", static_cast<bool>(port_read_)},
                  {"memory", memory}});
  thread_ = std::thread([this] { Loop(); });
}

void CardModel::Stop() {
  // Makes Stop harmless without a Start or when called twice, as when the destructor follows an
  // explicit Stop.
  if (!thread_.joinable()) return;
  // Must come before the join: it makes a waiting NextEvent return nothing, which ends Loop.
  events_.Shut();
  thread_.join();
}

void CardModel::Loop() {
  while (std::optional<json> event = events_.NextEvent()) {
    const std::string kind = event->value("event", "");
    if (kind == "port-write" && port_write_) {
      port_write_(event->at("port").get<uint16_t>(), event->at("width").get<uint32_t>(),
                  event->at("value").get<uint32_t>());
    } else if (kind == "port-read" && port_read_) {
      const uint32_t value = port_read_(event->at("port").get<uint16_t>(), event->at("width").get<uint32_t>());
      events_.Post({{"op", "answer"}, {"read", event->at("read")}, {"value", value}});
    } else if (kind == "memory-write") {
      const auto offset = event->at("offset").get<uint32_t>();
      const std::vector<uint8_t> bytes = BytesOf(event->at("hex").get<std::string>());
      for (const Watch& watch : watches_) {
        if (offset >= watch.offset && offset < watch.offset + watch.length) watch.handler(offset, bytes);
      }
    }
  }
}

void CardModel::WriteMemory(uint32_t offset, const std::vector<uint8_t>& bytes) {
  requests_.Expect({{"op", "poke"}, {"device", device_}, {"offset", offset}, {"hex", HexOf(bytes)}});
}

void CardModel::WriteValue(uint32_t offset, uint32_t value, uint32_t width) {
  std::vector<uint8_t> bytes(width);
  // Lowest byte first: 0x0102 at width 4 becomes 02 01 00 00. The width must be at most 4, since a
  // shift by 32 or more is undefined.
  for (uint32_t k = 0; k < width; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
  WriteMemory(offset, bytes);
}

std::vector<uint8_t> CardModel::ReadMemory(uint32_t offset, uint32_t length) {
  const json reply = requests_.Expect({{"op", "peek"}, {"device", device_}, {"offset", offset}, {"length", length}});
  return BytesOf(reply.at("hex").get<std::string>());
}

uint32_t CardModel::ReadValue(uint32_t offset, uint32_t width) {
  const std::vector<uint8_t> bytes = ReadMemory(offset, width);
  uint32_t value = 0;
  // The cast keeps the top byte's shift by 24 out of signed int.
  for (uint32_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(bytes[k]) << (8 * k);
  return value;
}

void CardModel::SetPort(uint16_t port, uint32_t value, uint32_t width) {
  requests_.Expect({{"op", "port"}, {"device", device_}, {"port", port}, {"value", value}, {"width", width}});
}

}  // namespace kavri::sim
