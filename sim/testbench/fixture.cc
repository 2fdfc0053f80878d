// SPDX-License-Identifier: MIT
#include "testbench/fixture.h"

#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "testbench/card_memory.h"
#include "testbench/hex.h"
#include "testbench/status_names.h"
#include "kavrimod.h"

namespace kavri::sim {

namespace {

// Where a value is, for messages: "FILE:LINE".
std::string Where(const std::string& path, const toml::node& node) {
  const toml::source_region& source = node.source();
  return path + ":" + std::to_string(source.begin.line);
}

[[noreturn]] void Refuse(const std::string& path, const toml::node& node, const std::string& why) {
  throw std::runtime_error(Where(path, node) + ": " + why);
}

// Refuses any key of `table` that is not in `known`: a misspelt key must not
// be silently ignored.
void OnlyKeys(const std::string& path, const toml::table& table, const std::set<std::string>& known,
              const std::string& what) {
  for (const auto& [key, value] : table) {
    if (known.count(std::string(key.str())) == 0)
      Refuse(path, value, "unknown key \"" + std::string(key.str()) + "\" in " + what);
  }
}

uint64_t Integer(const std::string& path, const toml::table& table, const std::string& key, uint64_t max,
                 std::optional<uint64_t> fallback = std::nullopt) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    if (fallback) return *fallback;
    Refuse(path, table, "missing key \"" + key + "\"");
  }
  const std::optional<int64_t> value = node->value_exact<int64_t>();
  if (!value || *value < 0 || static_cast<uint64_t>(*value) > max) {
    Refuse(path, *node, "\"" + key + "\" must be an integer from 0 to " + std::to_string(max));
  }
  return static_cast<uint64_t>(*value);
}

std::vector<uint8_t> Hex(const std::string& path, const toml::node& node) {
  const std::optional<std::string> text = node.value_exact<std::string>();
  std::optional<std::vector<uint8_t>> bytes;
  if (text) bytes = BytesOfHex(*text);
  if (!bytes) Refuse(path, node, "memory must be pairs of hex digits");
  return *bytes;
}

// The bytes of a memory file, to go at `offset` in a memory of `mem_size`
// bytes. Only a regular file that fits is read: a device node or a directory
// never is, nor a file larger than the room left.
std::vector<uint8_t> FileBytes(const std::string& path, const toml::node& node, uint32_t offset, uint32_t mem_size) {
  const std::optional<std::string> name = node.value_exact<std::string>();
  if (!name) Refuse(path, node, "\"file\" must be a file name");
  const std::filesystem::path file = std::filesystem::path(path).parent_path() / *name;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (error) Refuse(path, node, "cannot read memory file " + file.string() + ": " + error.message());
  if (!std::filesystem::is_regular_file(status))
    Refuse(path, node, "memory file " + file.string() + " is not a regular file");
  const uintmax_t size = std::filesystem::file_size(file, error);
  if (error) Refuse(path, node, "cannot read memory file " + file.string() + ": " + error.message());
  const uint64_t room = offset < mem_size ? uint64_t{mem_size} - offset : 0;
  if (size > room) {
    Refuse(path, node,
           "memory file " + file.string() + " (" + std::to_string(size) + " bytes) does not fit at offset " +
               std::to_string(offset) + " of the " + std::to_string(mem_size) + "-byte memory");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) Refuse(path, node, "cannot read memory file " + file.string());
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size()) || in.peek() != std::ifstream::traits_type::eof()) {
    Refuse(path, node, "memory file " + file.string() + " changed size while it was read");
  }
  return bytes;
}

void ReadMemory(const std::string& path, const toml::node& node, FixtureDevice* device) {
  const uint32_t mem_size = device->reg.mem_size;
  if (node.is_string()) {
    device->memory.emplace_back(0, Hex(path, node));
    return;
  }
  const toml::array* pieces = node.as_array();
  if (pieces == nullptr) Refuse(path, node, "memory is hex text or an array of { offset, hex | file }");
  for (const toml::node& piece : *pieces) {
    const toml::table* table = piece.as_table();
    if (table == nullptr) Refuse(path, piece, "a memory piece is a table { offset, hex | file }");
    OnlyKeys(path, *table, {"offset", "hex", "file"}, "a memory piece");
    const auto offset = static_cast<uint32_t>(Integer(path, *table, "offset", UINT32_MAX, 0));
    const toml::node* hex = table->get("hex");
    const toml::node* file = table->get("file");
    if ((hex == nullptr) == (file == nullptr)) Refuse(path, piece, "a memory piece has one of \"hex\" and \"file\"");
    device->memory.emplace_back(offset, hex != nullptr ? Hex(path, *hex) : FileBytes(path, *file, offset, mem_size));
  }
}

CardChange ReadChange(const std::string& path, const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) Refuse(path, node, "a change is a table { memory | port, value | add, width }");
  OnlyKeys(path, *table, {"memory", "port", "value", "add", "width"}, "a change");
  CardChange change;
  const bool memory = table->contains("memory");
  if (memory == table->contains("port")) Refuse(path, node, "a change has one of \"memory\" and \"port\"");
  change.target = memory ? CardChange::Target::kMemory : CardChange::Target::kPort;
  change.at = static_cast<uint32_t>(Integer(path, *table, memory ? "memory" : "port", memory ? UINT32_MAX : 0xFFFF));
  change.add = table->contains("add");
  if (change.add == table->contains("value")) Refuse(path, node, "a change has one of \"value\" and \"add\"");
  change.value = static_cast<uint32_t>(Integer(path, *table, change.add ? "add" : "value", UINT32_MAX));
  change.width = static_cast<uint32_t>(Integer(path, *table, "width", 4, 1));
  return change;
}

CardRule ReadRule(const std::string& path, const toml::node& node, const Name& name) {
  const toml::table* table = node.as_table();
  if (table == nullptr) Refuse(path, node, "a rule is a table { when, after_ms, then }");
  OnlyKeys(path, *table, {"when", "after_ms", "then"}, "a rule");
  CardRule rule;
  rule.device = name;
  const toml::table* when = table->get_as<toml::table>("when");
  if (when == nullptr) Refuse(path, node, "a rule needs \"when\" = { port | memory, value, width }");
  OnlyKeys(path, *when, {"port", "memory", "value", "width"}, "\"when\"");
  const bool memory = when->contains("memory");
  if (memory == when->contains("port")) Refuse(path, *when, "\"when\" has one of \"port\" and \"memory\"");
  rule.trigger = memory ? CardRule::Trigger::kMemoryWrite : CardRule::Trigger::kPortWrite;
  rule.at = static_cast<uint32_t>(Integer(path, *when, memory ? "memory" : "port", memory ? UINT32_MAX : 0xFFFF));
  rule.width = static_cast<uint32_t>(Integer(path, *when, "width", 4, memory ? 4 : 1));
  if (when->contains("value")) rule.value = static_cast<uint32_t>(Integer(path, *when, "value", UINT32_MAX));
  rule.after = std::chrono::milliseconds(Integer(path, *table, "after_ms", 3600000, 0));
  const toml::array* then = table->get_as<toml::array>("then");
  if (then == nullptr || then->empty()) Refuse(path, node, "a rule needs \"then\", an array of changes");
  for (const toml::node& change : *then) rule.then.push_back(ReadChange(path, change));
  return rule;
}

FixtureDevice ReadDevice(const std::string& path, const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) Refuse(path, node, "a [[device]] is a table");
  OnlyKeys(path, *table, {"name", "phys", "size", "irq", "bus", "slot", "id", "ports", "memory", "rule"},
           "a [[device]]");
  FixtureDevice device;
  const std::optional<std::string> name =
      table->get("name") ? table->get("name")->value_exact<std::string>() : std::nullopt;
  if (!name || !NameFromText(*name, &device.reg.name))
    Refuse(path, node, "a device needs a \"name\" of 1 to 8 characters");
  device.reg.phys_addr = static_cast<uint32_t>(Integer(path, *table, "phys", UINT32_MAX, 0));
  device.reg.mem_size = static_cast<uint32_t>(Integer(path, *table, "size", UINT32_MAX, 0));
  device.reg.irq = static_cast<uint16_t>(Integer(path, *table, "irq", 0xFFFF, 0));
  device.reg.bus = static_cast<uint32_t>(Integer(path, *table, "bus", UINT32_MAX, 0));
  device.reg.slot = static_cast<uint16_t>(Integer(path, *table, "slot", 0xFFFF, 0));
  if (const toml::node* id = table->get("id")) {
    const std::optional<std::string> text = id->value_exact<std::string>();
    if (!text || text->size() >= kIdSize || text->find('\0') != std::string::npos) {
      Refuse(path, *id, "\"id\" is a text of at most " + std::to_string(kIdSize - 1) + " characters");
    }
    std::copy(text->begin(), text->end(), device.reg.id.begin());
  }
  if (const toml::node* ports = table->get("ports")) {
    const toml::array* list = ports->as_array();
    if (list == nullptr || list->size() > kMaxPorts) {
      Refuse(path, *ports, "\"ports\" is an array of at most " + std::to_string(kMaxPorts) + " port numbers");
    }
    for (const toml::node& port : *list) {
      const std::optional<int64_t> number = port.value_exact<int64_t>();
      if (!number || *number < 1 || *number > 0xFFFF) Refuse(path, port, "a port number is 1 to 0xFFFF");
      device.reg.ports[device.reg.ports_in_use++] = static_cast<uint32_t>(*number);
    }
  }
  if (const toml::node* memory = table->get("memory")) ReadMemory(path, *memory, &device);
  if (const toml::node* rules = table->get("rule")) {
    const toml::array* list = rules->as_array();
    if (list == nullptr) Refuse(path, *rules, "rules are [[device.rule]] tables");
    for (const toml::node& rule : *list) device.rules.push_back(ReadRule(path, rule, device.reg.name));
  }
  return device;
}

}  // namespace

std::vector<FixtureDevice> ReadFixture(const std::string& path) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    throw std::runtime_error(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  }
  OnlyKeys(path, root, {"device"}, "the fixture");
  std::vector<FixtureDevice> devices;
  const toml::array* list = root.get_as<toml::array>("device");
  if (list == nullptr) throw std::runtime_error(path + ": no [[device]] tables");
  for (const toml::node& node : *list) devices.push_back(ReadDevice(path, node));
  return devices;
}

void LoadFixture(const std::vector<FixtureDevice>& devices, Driver& driver, TestBench& bench) {
  for (const FixtureDevice& device : devices) {
    const std::string name = NameText(device.reg.name);
    std::string error;
    const int32_t status = driver.Register(device.reg, &error);
    if (status != KAVRI_STATUS_SUCCESS) {
      throw std::runtime_error("fixture device " + name + " refused: " + StatusText(status) + " (status " +
                               std::to_string(status) + ")" + (error.empty() ? "" : ": " + error));
    }
    for (const auto& [offset, bytes] : device.memory) {
      if (std::string why = bench.Poke(device.reg.name, offset, bytes); !why.empty()) {
        throw std::runtime_error("fixture device " + name + ": " + why);
      }
    }
    for (const CardRule& rule : device.rules) {
      if (std::string why = bench.AddRule(rule); !why.empty())
        throw std::runtime_error("fixture device " + name + " rule: " + why);
    }
  }
}

}  // namespace kavri::sim
