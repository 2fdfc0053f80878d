// SPDX-License-Identifier: MIT
// The request record: one JSON object per line. The first line is the
// header: the format's version, the simulator, when the record began, the
// options that shape the replies, and the device table at that moment. Every
// later line is, by its "kind", one answered request ("request"), one write
// the card made to its memory ("card_write"), or the record's end when lines
// were lost ("end"). Version 1 records hold requests only, without "kind".
// kavrimod-sim(1) documents the fields; this is their one home, for the
// recorder that writes them and for replay and report that read them.
#ifndef KAVRIMOD_SIM_RECORD_RECORD_FORMAT_H_
#define KAVRIMOD_SIM_RECORD_RECORD_FORMAT_H_

#include <stdint.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/driver.h"
#include "driver/request_watcher.h"

namespace kavri::sim {

// The value of the header's "kavrimod_record" field: the format's version.
inline constexpr int kRecordFormat = 2;
// The oldest version still read.
inline constexpr int kOldestRecordFormat = 1;

// Bytes as lowercase hexadecimal, two digits a byte.
std::string Hex(const uint8_t* bytes, size_t size);
// The bytes of an even-length hexadecimal text, nothing for any other text.
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);

// The device name an open_device input names: its name field's bytes up to
// the first 0. REQUIRES: `in` holds a whole open_device input.
std::string OpenedName(const uint8_t* in);

struct RecordHeader {
  int format = kRecordFormat;
  std::string simulator;  // the version text of the simulator that recorded
  std::string started;    // a time stamp
  uint32_t max_window_size = 0;
  int32_t trace_level = 0;
  std::vector<DeviceState> table;
};

// A request line as replay needs it (its duration is not).
struct RecordedRequest {
  std::string time;
  // Microseconds from the record's start to the request's, and how long it
  // took (0 in a version 1 record).
  int64_t at_us = 0;
  int64_t duration_us = 0;
  uint32_t pid = 0;
  uint32_t thread = 0;
  std::string request;  // the request's name, "unknown" for an unknown code
  uint32_t code = 0;
  std::vector<uint8_t> in;
  uint32_t out_size = 0;
  bool ok = false;
  uint32_t error = 0;             // when !ok
  std::optional<int32_t> status;  // when ok
  std::vector<uint8_t> out;       // the returned bytes, when ok
  std::optional<uint32_t> mapped;
  // Answered by the test bench in the driver's stead: it changed nothing,
  // and a replay does not send it.
  bool planted = false;
};

// A card's write to its memory.
struct RecordedCardWrite {
  std::string time;
  int64_t at_us = 0;  // from the record's start
  Name device{};
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};

// The last line of a record that lost lines: how many.
struct RecordEnd {
  uint64_t dropped = 0;
};

using RecordLine = std::variant<RecordedRequest, RecordedCardWrite, RecordEnd>;

std::string HeaderLine(const RecordHeader& header);
// `started` is when the record began (its header's time).
std::string RequestLine(const HandledRequest& request, std::chrono::system_clock::time_point started);
std::string CardWriteLine(const CardWrite& write, std::chrono::system_clock::time_point started);
std::string EndLine(const RecordEnd& end);

// Each reads one line; on a line that is not what it should be, returns
// nothing with the reason in *error. A header of a version other than those
// read is refused with a message that names both.
std::optional<RecordHeader> ParseHeaderLine(const std::string& line, std::string* error);
// A line after the header of a record of version `format`.
std::optional<RecordLine> ParseRecordLine(const std::string& line, int format, std::string* error);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_RECORD_FORMAT_H_
