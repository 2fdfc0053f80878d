// SPDX-License-Identifier: MIT
// How kavri fails: the exit statuses it ends with and the errors that carry
// them to the command line, which reports them (output.h).
#ifndef KAVRIMOD_TOOLS_KAVRI_ERRORS_H_
#define KAVRIMOD_TOOLS_KAVRI_ERRORS_H_

#include <stdint.h>
#include <sysexits.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavri::tool {

// Exit statuses. A library status of 1 to 21 is itself the exit status; the
// statuses of kavri's own are those of <sysexits.h>.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = EX_USAGE;
inline constexpr int kExitBadData = EX_DATAERR;
inline constexpr int kExitNoInput = EX_NOINPUT;
inline constexpr int kExitUnavailable = EX_UNAVAILABLE;
inline constexpr int kExitSoftware = EX_SOFTWARE;
inline constexpr int kExitCannotCreate = EX_CANTCREAT;
inline constexpr int kExitIoError = EX_IOERR;
inline constexpr int kExitDriverStatus = 100;
// kavrimod-sim's status when `--simulate` starts it but it cannot start its simulator.
inline constexpr int kExitSimulatorFailure = 125;

// What an exit status means: the name a JSON error gives it and its line in
// the exit table of `kavri --help`.
struct ExitMeaning {
  int first;
  int last;          // first, or the end of a range
  const char* name;  // nullptr for statuses that kavri does not report itself or that keep the library's names
  const char* text;
};
inline constexpr ExitMeaning kExitMeanings[] = {
    {kExitSuccess, kExitSuccess, nullptr, "success"},
    {1, 21, nullptr, "the library's status code (3: a wait timed out, 10: no driver, 13: unknown device, ...)"},
    {kExitUsage, kExitUsage, "USAGE", "usage error: a bad number, an unknown command or option, a missing argument"},
    {kExitBadData, kExitBadData, "BAD_DATA", "a saved snapshot that is not exactly 1874 bytes"},
    {kExitNoInput, kExitNoInput, "NO_INPUT", "a file to read cannot be opened or read"},
    {kExitUnavailable, kExitUnavailable, "UNAVAILABLE", "--simulate cannot find or run kavrimod-sim"},
    {kExitSoftware, kExitSoftware, "SOFTWARE", "an internal error of kavri"},
    {kExitCannotCreate, kExitCannotCreate, "CANNOT_CREATE", "a file to write cannot be written"},
    {kExitIoError, kExitIoError, "IO_ERROR", "the output could not be written"},
    {kExitDriverStatus, kExitDriverStatus, nullptr, "a driver status outside 0 to 21"},
    {kExitSimulatorFailure, kExitSimulatorFailure, nullptr, "--simulate: kavrimod-sim could not start its simulator"},
};

// The meaning of `exit_status`, a single status of the table; nullptr for another.
const ExitMeaning* MeaningOf(int exit_status);

// The exit table, one line a status, as `kavri --help` ends.
std::string ExitTableText();

// The exit status for a library status other than 0: the status itself for
// 1 to 21, kExitDriverStatus for a driver status outside the table.
inline int ExitStatusOf(int32_t status) { return status >= 1 && status <= 21 ? status : kExitDriverStatus; }

// A command line that kavri cannot act on. The command line reports the
// message with the command's usage line and exits with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure described by its message alone ("kavri: WHAT: WHY", or empty when
// said already). The command line reports the message and exits with
// exit_status(); a failure of the library also carries the library's status.
class ToolFailure : public std::runtime_error {
 public:
  ToolFailure(int exit_status, const std::string& message) : std::runtime_error(message), exit_status_(exit_status) {}

  // The failure of a library call that returned `status` (not 0).
  static ToolFailure OfStatus(int32_t status, const std::string& message) {
    ToolFailure failure(ExitStatusOf(status), message);
    failure.library_status_ = status;
    return failure;
  }

  int exit_status() const { return exit_status_; }
  const std::optional<int32_t>& library_status() const { return library_status_; }

 private:
  int exit_status_;
  std::optional<int32_t> library_status_;
};

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_ERRORS_H_
