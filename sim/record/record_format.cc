// SPDX-License-Identifier: MIT
#include "record/record_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "testbench/card_memory.h"
#include "driver/time_stamp.h"
#include "protocol/requests.h"
#include "transport/message_format.h"

namespace kavri::sim {

using Json = nlohmann::ordered_json;

namespace {

// Pads to eight digits, so 0x1a becomes "0x0000001a": ten characters and a terminator, which fit
// the twelve-byte buffer.
std::string HexWord(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// A "0x…" word as HexWord writes it, or a plain number.
std::optional<uint32_t> ReadWord(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint32_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  // Three to ten characters means the prefix and one to eight digits, so the shifts below cannot
  // push a digit out of the 32-bit word.
  if (text.size() < 3 || text.size() > 10 || text.compare(0, 2, "0x") != 0) return std::nullopt;
  uint32_t word = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    // Only lowercase digits pass here, so "0x1F" is refused, while FromHex takes both cases.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // For "0x1f" the word goes from 0 to 1, then to 1 << 4 | 15 = 31.
    word = word << 4 | static_cast<uint32_t>(digit);
  }
  return word;
}

std::optional<Json> ParseObject(const std::string& line, std::string* error) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object either.
  // The one test below therefore catches broken JSON, an empty line and valid JSON of another
  // kind.
  Json json = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    *error = "not a JSON object";
    return std::nullopt;
  }
  return json;
}

// Reads the named field with `read`; a missing or ill-typed field sets
// *error and returns nothing.
template <typename T, typename Read>
std::optional<T> Field(const Json& json, const char* name, Read read, std::string* error) {
  // An absent field and one that `read` refuses both leave `value` empty, so callers have a single
  // case to test.
  auto it = json.find(name);
  std::optional<T> value;
  if (it != json.end()) value = read(*it);
  // Only the first failure is kept. Callers read several fields in a row and test them together
  // afterwards, and the message then names the earliest bad field. This needs *error to be empty
  // at the start, or a stale reason would be reported.
  if (!value && error->empty()) *error = std::string("field \"") + name + "\" is missing or not valid";
  return value;
}

std::optional<std::string> ReadString(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}
std::optional<bool> ReadBool(const Json& v) {
  return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt;
}

std::optional<uint32_t> ReadCount(const Json& v) {
  return v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX ? std::optional<uint32_t>(v.get<uint32_t>())
                                                                   : std::nullopt;
}
std::optional<int32_t> ReadInt(const Json& v) {
  return v.is_number_integer() && v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX
             ? std::optional<int32_t>(v.get<int32_t>())
             : std::nullopt;
}
std::optional<std::vector<uint8_t>> ReadHex(const Json& v) {
  return v.is_string() ? FromHex(v.get<std::string>()) : std::nullopt;
}
std::optional<int64_t> ReadMicroseconds(const Json& v) {
  return v.is_number_integer() && v.get<int64_t>() >= 0 ? std::optional<int64_t>(v.get<int64_t>()) : std::nullopt;
}

int64_t MicrosecondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Reads one element of "table" in the form HeaderLine writes. The field errors collected here stay
// local: ParseHeaderLine gives one general reason for a bad device.
std::optional<DeviceState> ReadDevice(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::string error;
  DeviceState state;
  const auto registration = Field<std::vector<uint8_t>>(v, "registration", ReadHex, &error);
  const auto control = Field<int32_t>(v, "control_value", ReadInt, &error);
  auto ports = v.find("ports");
  auto open = v.find("open");
  // The registration must fill the fixed-size array exactly, because the memcpy below copies the
  // array's full size from it. The "open" field must be present even for a closed device, where it
  // is null.
  if (!registration || registration->size() != state.registration.size() || !control || ports == v.end() ||
      !ports->is_array() || open == v.end()) {
    return std::nullopt;
  }
  std::memcpy(state.registration.data(), registration->data(), state.registration.size());
  state.control_value = *control;
  // Each port is a [port, value] pair of a 16-bit and an 8-bit number: [888, 255] is taken, [888,
  // 256] refuses the whole device.
  for (const Json& port : *ports) {
    if (!port.is_array() || port.size() != 2 || !port[0].is_number_unsigned() || !port[1].is_number_unsigned() ||
        port[0].get<uint64_t>() > 0xFFFF || port[1].get<uint64_t>() > 0xFF) {
      return std::nullopt;
    }
    state.ports.emplace_back(port[0].get<uint16_t>(), port[1].get<uint8_t>());
  }
  // Null means no process has the device open, and the owner fields keep their defaults. Any other
  // value must be an object with all three fields; a lookup in a non-object finds nothing, so that
  // is refused as well.
  if (!open->is_null()) {
    const auto pid = Field<uint32_t>(*open, "pid", ReadCount, &error);
    const auto handle = Field<uint32_t>(*open, "handle", ReadWord, &error);
    const auto address = Field<uint32_t>(*open, "address", ReadWord, &error);
    if (!pid || !handle || !address) return std::nullopt;
    state.open = true;
    state.owner_pid = *pid;
    state.handle = *handle;
    state.linear_address = *address;
  }
  return state;
}

}  // namespace

// The high half of a byte comes first, so 0x3f gives "3f". A size of 0 gives an empty string,
// which FromHex reads back as no bytes.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(2 * size, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::string OpenedName(const uint8_t* in) {
  const auto* name = reinterpret_cast<const char*>(in + protocol::OpenDeviceIn::kName.offset);
  return std::string(name, strnlen(name, protocol::OpenDeviceIn::kName.size));
}

// Empty text gives an empty vector, not a failure, so a request without input bytes survives the
// round trip.
std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    // Two digits share the index i / 2: for "a5" the byte is first 0x0a, then 0x0a << 4 | 5 =
    // 0xa5.
    bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] << 4 | digit);
  }
  return bytes;
}

std::string HeaderLine(const RecordHeader& header) {
  Json table = Json::array();
  for (const DeviceState& device : header.table) {
    Json ports = Json::array();
    for (const auto& [port, value] : device.ports) ports.push_back({port, value});
    Json open = nullptr;
    if (device.open) {
      open = {
          {"pid", device.owner_pid}, {"handle", HexWord(device.handle)}, {"address", HexWord(device.linear_address)}};
    }
    table.push_back({{"registration", Hex(device.registration.data(), device.registration.size())},
                     {"ports", ports},
                     {"control_value", device.control_value},
                     {"open", open}});
  }
  const Json json = {{"kavrimod_record", header.format},  {"simulator", header.simulator},
                     {"started", header.started},         {"max_window_size", header.max_window_size},
                     {"trace_level", header.trace_level}, {"table", table}};
  return json.dump();
}

std::string RequestLine(const HandledRequest& request, std::chrono::system_clock::time_point started) {
  Json json = {{"kind", "request"},
               {"time", TimeStamp(request.start)},
               {"at_us", MicrosecondsBetween(started, request.start)},
               {"pid", request.peer.pid},
               {"thread", request.thread},
               {"request", request.name != nullptr ? request.name : "unknown"},
               {"code", HexWord(request.code)},
               {"in", Hex(request.in, request.in_size)},
               {"out_size", request.out_size},
               {"ok", request.ok}};
  if (request.ok) {
    json["status"] = request.status();
    json["out"] = Hex(request.out, request.returned);
  } else {
    json["error"] = request.error;
  }
  if (request.mapped) json["mapped"] = HexWord(*request.mapped);
  if (request.planted) json["planted"] = true;
  json["duration_us"] = std::chrono::duration_cast<std::chrono::microseconds>(request.duration).count();
  return json.dump();
}

std::string CardWriteLine(const CardWrite& write, std::chrono::system_clock::time_point started) {
  const Json json = {{"kind", "card_write"},
                     {"time", TimeStamp(write.when)},
                     {"at_us", MicrosecondsBetween(started, write.when)},
                     {"device", NameText(write.device)},
                     {"offset", write.offset},
                     {"hex", Hex(write.data, write.size)}};
  return json.dump();
}

std::string EndLine(const RecordEnd& end) { return Json{{"kind", "end"}, {"dropped", end.dropped}}.dump(); }

std::optional<RecordHeader> ParseHeaderLine(const std::string& line, std::string* error) {
  std::optional<Json> json = ParseObject(line, error);
  if (!json) return std::nullopt;
  const auto format = Field<int32_t>(*json, "kavrimod_record", ReadInt, error);
  if (!format) {
    *error = "not a kavrimod-sim record: the header has no \"kavrimod_record\" field";
    return std::nullopt;
  }
  if (*format < kOldestRecordFormat || *format > kRecordFormat) {
    *error = "record format " + std::to_string(*format) + " is not one this simulator reads (" +
             std::to_string(kOldestRecordFormat) + " to " + std::to_string(kRecordFormat) + ")";
    return std::nullopt;
  }
  RecordHeader header;
  header.format = *format;
  const auto simulator = Field<std::string>(*json, "simulator", ReadString, error);
  const auto started = Field<std::string>(*json, "started", ReadString, error);
  const auto window = Field<uint32_t>(*json, "max_window_size", ReadCount, error);
  const auto level = Field<int32_t>(*json, "trace_level", ReadInt, error);
  auto table = json->find("table");
  if (!simulator || !started || !window || !level) return std::nullopt;
  if (table == json->end() || !table->is_array()) {
    *error = "field \"table\" is missing or not valid";
    return std::nullopt;
  }
  if (*window == 0 || *window > kLargestMaxWindowSize) {
    *error = "field \"max_window_size\" is " + std::to_string(*window) + ", not between 1 and " +
             std::to_string(kLargestMaxWindowSize) + " as --max-window-size allows";
    return std::nullopt;
  }
  header.simulator = *simulator;
  header.started = *started;
  header.max_window_size = *window;
  header.trace_level = *level;
  for (const Json& device : *table) {
    std::optional<DeviceState> state = ReadDevice(device);
    if (!state) {
      *error = "a device of \"table\" is not valid";
      return std::nullopt;
    }
    header.table.push_back(std::move(*state));
  }
  return header;
}

namespace {

std::optional<RecordedRequest> ParseRequest(const Json* json, int format, std::string* error) {
  RecordedRequest r;
  if (format >= 2) {
    const auto at = Field<int64_t>(*json, "at_us", ReadMicroseconds, error);
    const auto duration = Field<int64_t>(*json, "duration_us", ReadMicroseconds, error);
    if (!at || !duration) return std::nullopt;
    r.at_us = *at;
    r.duration_us = *duration;
  }
  const auto time = Field<std::string>(*json, "time", ReadString, error);
  const auto pid = Field<uint32_t>(*json, "pid", ReadCount, error);
  const auto thread = Field<uint32_t>(*json, "thread", ReadCount, error);
  const auto request = Field<std::string>(*json, "request", ReadString, error);
  const auto code = Field<uint32_t>(*json, "code", ReadWord, error);
  const auto in = Field<std::vector<uint8_t>>(*json, "in", ReadHex, error);
  const auto out_size = Field<uint32_t>(*json, "out_size", ReadCount, error);
  const auto ok = Field<bool>(*json, "ok", ReadBool, error);
  if (!time || !pid || !thread || !request || !code || !in || !out_size || !ok) return std::nullopt;
  if (*out_size > protocol::kMaxPayload) {
    *error = "out_size above " + std::to_string(protocol::kMaxPayload);
    return std::nullopt;
  }
  r.time = *time;
  r.pid = *pid;
  r.thread = *thread;
  r.request = *request;
  r.code = *code;
  r.in = *in;
  r.out_size = *out_size;
  r.ok = *ok;
  if (r.ok) {
    r.status = Field<int32_t>(*json, "status", ReadInt, error);
    const auto out = Field<std::vector<uint8_t>>(*json, "out", ReadHex, error);
    if (!r.status || !out) return std::nullopt;
    r.out = *out;
  } else {
    const auto failure = Field<uint32_t>(*json, "error", ReadCount, error);
    if (!failure) return std::nullopt;
    r.error = *failure;
  }
  if (json->contains("planted")) {
    const auto planted = Field<bool>(*json, "planted", ReadBool, error);
    if (!planted) return std::nullopt;
    r.planted = *planted;
  }
  if (json->contains("mapped")) {
    r.mapped = Field<uint32_t>(*json, "mapped", ReadWord, error);
    if (!r.mapped) return std::nullopt;
  }
  return r;
}

std::optional<RecordedCardWrite> ParseCardWrite(const Json* json, std::string* error) {
  RecordedCardWrite w;
  const auto time = Field<std::string>(*json, "time", ReadString, error);
  const auto at = Field<int64_t>(*json, "at_us", ReadMicroseconds, error);
  const auto device = Field<std::string>(*json, "device", ReadString, error);
  const auto offset = Field<uint32_t>(*json, "offset", ReadCount, error);
  const auto bytes = Field<std::vector<uint8_t>>(*json, "hex", ReadHex, error);
  if (!time || !at || !device || !offset || !bytes) return std::nullopt;
  if (!NameFromText(*device, &w.device)) {
    *error = "field \"device\" is not a device name";
    return std::nullopt;
  }
  w.time = *time;
  w.at_us = *at;
  w.offset = *offset;
  w.bytes = *bytes;
  return w;
}

}  // namespace

std::optional<RecordLine> ParseRecordLine(const std::string& line, int format, std::string* error) {
  std::optional<Json> json = ParseObject(line, error);
  if (!json) return std::nullopt;
  if (format < 2) {
    if (auto request = ParseRequest(&*json, format, error)) return RecordLine(std::move(*request));
    return std::nullopt;
  }
  const auto kind = Field<std::string>(*json, "kind", ReadString, error);
  if (!kind) return std::nullopt;
  if (*kind == "request") {
    if (auto request = ParseRequest(&*json, format, error)) return RecordLine(std::move(*request));
  } else if (*kind == "card_write") {
    if (auto write = ParseCardWrite(&*json, error)) return RecordLine(std::move(*write));
  } else if (*kind == "end") {
    const auto dropped = Field<uint32_t>(*json, "dropped", ReadCount, error);
    if (dropped) return RecordLine(RecordEnd{*dropped});
  } else {
    *error = "field \"kind\" is \"" + *kind + "\", not request, card_write or end";
  }
  return std::nullopt;
}

}  // namespace kavri::sim
