// SPDX-License-Identifier: MIT
// A whole record read from its file (record/record_format.h): the header and
// every later line with its line number, for replay and report.
#ifndef KAVRIMOD_SIM_RECORD_RECORD_FILE_H_
#define KAVRIMOD_SIM_RECORD_RECORD_FILE_H_

#include <optional>
#include <string>
#include <vector>

#include "record/record_format.h"

namespace kavri::sim {

// The exit status of replay and report for a record they cannot read.
inline constexpr int kExitBadRecord = 3;

struct NumberedLine {
  size_t number = 0;  // from 1, the header's
  RecordLine line;
};

struct Record {
  RecordHeader header;
  std::vector<NumberedLine> lines;
};

// Reads the record at `path` (a regular file). On failure returns nothing
// with the reason in *error: "<path>: <reason>", or "<path> line N:
// <reason>" for a line that is not what it should be.
std::optional<Record> ReadRecordFile(const std::string& path, std::string* error);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_RECORD_FILE_H_
