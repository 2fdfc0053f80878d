// SPDX-License-Identifier: MIT
// What kavri prints: a command's results as text or, under --json, as JSON
// on standard output, and its failure as one line or, under --json, one JSON
// object on standard error. Under --quiet a command that only acts prints
// nothing when it succeeds; what was asked for is printed all the same.
#ifndef KAVRIMOD_TOOLS_KAVRI_OUTPUT_H_
#define KAVRIMOD_TOOLS_KAVRI_OUTPUT_H_

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kavri::tool {

// The JSON documents kavri prints: fields may gain siblings in later
// versions but are never renamed or removed.
using Json = nlohmann::ordered_json;

// {"status":13,"name":"UNKNOWN_DEVICE","text":"Unknown device"}: a library
// status, its name in the header's table (null outside it) and its text.
Json StatusJson(int32_t status);

// `document` as kavri prints it: indented, or with `one_line` on one line;
// bytes that are not UTF-8 are replaced, never a reason to fail.
std::string JsonText(const Json& document, bool one_line = false);

class Output {
 public:
  Output(bool json, bool quiet) : json_(json), quiet_(quiet) {}

  bool json() const { return json_; }
  bool quiet() const { return quiet_; }

  // What the command was asked for: `text` (lines, each ending in a newline)
  // or, under --json, `document`. Printed under --quiet too.
  void Data(const std::string& text, const Json& document) const;

  // What confirms an action: `text` or `document` as Data, but nothing under --quiet.
  void Done(const std::string& text, const Json& document) const;

 private:
  bool json_;
  bool quiet_;
};

// How kavri failed, as reported on standard error.
struct Failure {
  int exit_status = 0;
  std::string message;                    // "kavri: WHAT: WHY"; empty when said already (text only)
  std::optional<int32_t> library_status;  // set for a failure of the library
  std::string usage;                      // a usage error's usage line
};

// Prints `failure` on standard error: its message and usage line, or under
// `json` one object: StatusJson's fields for a library status (else the exit
// status with the name and text of kavri's exit table), "exit", "message"
// and, for a usage error, "usage".
void ReportFailure(const Failure& failure, bool json);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_OUTPUT_H_
