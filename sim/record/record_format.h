// SPDX-License-Identifier: MIT
// The request record: one JSON object per line. The first line is the
// header: the simulator, when the record began, the options that shape the
// replies, and the device table at that moment. Every later line is one
// answered request. kavrimod-sim(1) documents the fields; this is their one
// home, for the recorder that writes them and for replay that reads them.
#ifndef KAVRIMOD_SIM_RECORD_RECORD_FORMAT_H_
#define KAVRIMOD_SIM_RECORD_RECORD_FORMAT_H_

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "driver/request_watcher.h"

namespace kavri::sim {

// The value of the header's "kavrimod_record" field: the format's version.
inline constexpr int kRecordFormat = 1;

// Bytes as lowercase hexadecimal, two digits a byte.
std::string Hex(const uint8_t* bytes, size_t size);
// The bytes of an even-length hexadecimal text, nothing for any other text.
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);

struct RecordHeader {
  std::string simulator;  // the version text of the simulator that recorded
  std::string started;    // a time stamp
  uint32_t max_window_size = 0;
  int32_t trace_level = 0;
  std::vector<DeviceState> table;
};

// A request line as replay needs it (its duration is not).
struct RecordedRequest {
  std::string time;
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

std::string HeaderLine(const RecordHeader& header);
std::string RequestLine(const HandledRequest& request);

// Each reads one line; on a line that is not what it should be, returns
// nothing with the reason in *error.
std::optional<RecordHeader> ParseHeaderLine(const std::string& line, std::string* error);
std::optional<RecordedRequest> ParseRequestLine(const std::string& line, std::string* error);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_RECORD_FORMAT_H_
