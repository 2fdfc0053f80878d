// How kavri fails: the exit statuses it ends with and the errors that carry
// them to main.
#ifndef KAVRIMOD_TOOLS_KAVRI_ERRORS_H_
#define KAVRIMOD_TOOLS_KAVRI_ERRORS_H_

#include <stdint.h>

#include <stdexcept>
#include <string>

namespace kavri::tool {

// Exit statuses. A library status of 1 to 21 is itself the exit status.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 64;          // bad number, unknown command or option, missing argument
inline constexpr int kExitBadData = 65;        // a saved snapshot that is not 1874 bytes
inline constexpr int kExitNoInput = 66;        // a file to read cannot be opened or read
inline constexpr int kExitUnavailable = 69;    // --simulate cannot start kavrimod-sim
inline constexpr int kExitSoftware = 70;       // an internal error of kavri
inline constexpr int kExitCannotCreate = 73;   // a file to write cannot be written
inline constexpr int kExitIoError = 74;        // the output could not be written
inline constexpr int kExitDriverStatus = 100;  // a driver status outside 0 to 21

// The exit status for a library status other than 0: the status itself for
// 1 to 21, kExitDriverStatus for a driver status outside the table.
inline int ExitStatusOf(int32_t status) { return status >= 1 && status <= 21 ? status : kExitDriverStatus; }

// A command line that kavri cannot act on. main prints the message and the
// command's usage line and exits with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that has been described already or is described by its message
// alone; main prints the message (when not empty) and exits with `exit_status`.
class ToolFailure : public std::runtime_error {
 public:
  ToolFailure(int exit_status, const std::string& message) : std::runtime_error(message), exit_status_(exit_status) {}
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_;
};

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_ERRORS_H_
