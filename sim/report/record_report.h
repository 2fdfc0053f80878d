// SPDX-License-Identifier: MIT
// A record (record/record_format.h) drawn as one self-contained HTML page:
// no resource from the network, the page's data, style and script inline.
// Its script draws a timeline of the requests, a row per process and device,
// coloured by outcome (answered, refused with a status, failed as a call,
// planted by the test bench), with the card's writes on rows of their own; a
// latency histogram per request kind; and it lists the refused and failed
// requests with their record lines.
#ifndef KAVRIMOD_SIM_REPORT_RECORD_REPORT_H_
#define KAVRIMOD_SIM_REPORT_RECORD_REPORT_H_

#include <ostream>
#include <string>

namespace kavri::sim {

// Reads the record at `path` and writes its page to `output` (a regular
// file, created or emptied). Writes the reason it cannot to `errors`.
// Returns the exit status: 0 when written, 1 when the page cannot be
// written, kExitBadRecord for a record that cannot be read.
int Report(const std::string& path, const std::string& output, std::ostream& errors);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_REPORT_RECORD_REPORT_H_
