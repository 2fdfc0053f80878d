// SPDX-License-Identifier: MIT
#include "doctor.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <iostream>

#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "output.h"
#include "snapshot.h"
#include "transport/device_directory.h"

namespace kavri::tool {
namespace {

// The checks as they are made: one line each, or under --json one document
// once the checks end; under --quiet only a failed check and its fix.
class Report {
 public:
  // Keeps a reference, so the Output has to outlive the report.
  explicit Report(const Output& out) : out_(out) {
    if (!out_.json() && !out_.quiet()) std::cout << "kavri doctor\n";
  }

  // The check is recorded in every mode but printed only as plain text. Under --json the record
  // waits for the single document that Failed or AllPassed hands over.
  void Passed(const std::string& check, const std::string& detail) {
    checks_.push_back({{"check", check}, {"ok", true}, {"detail", detail}});
    if (!out_.json() && !out_.quiet()) std::cout << Line("ok  ", check, detail);
  }

  // Prints the failed check and how to mend it, then throws with `status`.
  [[noreturn]] void Failed(const std::string& check, const std::string& detail, int32_t status,
                           const std::string& fix) {
    // Recorded before Document(false) is built, so the failed check is the last entry of the
    // document, after those that passed. It alone carries a "fix" member.
    checks_.push_back({{"check", check}, {"ok", false}, {"detail", detail}, {"fix", fix}});
    // The text holds this check only, as the lines of the passed ones are already out.
    out_.Data(Line("FAIL", check, detail) + "  fix:  " + fix + "\n", Document(false));
    // Flushed before the throw, so the report is out ahead of anything printed for the exception.
    std::cout.flush();
    // The advice the status line would give for a missing driver is the fix above.
    throw ToolFailure::OfStatus(
        status, "kavri: doctor: " + check + ": " + StatusText(status) + " (status " + std::to_string(status) + ")");
  }

  void AllPassed() const { out_.Done("all checks passed\n", Document(true)); }

 private:
  static std::string Line(const std::string& mark, const std::string& check, const std::string& detail) {
    // Pads the name to 12 columns: "endpoint" has 8 characters and gets 4 spaces. A name longer
    // than 12 would make the unsigned subtraction wrap to a huge count, so new check names must
    // stay within that.
    return "  " + mark + "  " + check + std::string(12 - check.size(), ' ') + detail + "\n";
  }

  Json Document(bool passed) const { return {{"checks", checks_}, {"passed", passed}}; }

  const Output& out_;
  Json checks_ = Json::array();
};

// Asks the dynamic linker which loaded object holds the address of a library function, so it names
// the file in use rather than one found by searching. dladdr returns 0 when it finds no match.
std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KavriGetErrorText), &info) != 0 && info.dli_fname != nullptr) {
    return info.dli_fname;
  }
  return "(path unknown)";
}

// How to mend a device directory that the library does not trust.
std::string FixFor(const device_directory::Judgement& judgement, const std::string& path, const std::string& serve) {
  using device_directory::Verdict;
  // There is no default case, so a compiler that checks enum switches can point out a new verdict
  // that lacks advice. kTrusted has nothing to mend and falls out to the general advice at the
  // end.
  switch (judgement.verdict) {
    case Verdict::kTrusted:
      break;
    case Verdict::kMissing:
      return serve + ", or point KAVRIMOD_DEVICE_DIR at the directory of a running driver";
    case Verdict::kInaccessible:
      return "make the directories leading to " + path + " searchable, or use another directory: " + serve;
    case Verdict::kSymbolicLink: {
      char target[PATH_MAX];
      // realpath fails when the link leads nowhere or in a circle. There is then no directory to
      // recommend, so the advice is to remove the link.
      if (realpath(path.c_str(), target) == nullptr) return "remove the link, then " + serve;
      return "the library does not follow a symbolic link: point KAVRIMOD_DEVICE_DIR at " + std::string(target) +
             ", where it leads";
    }
    case Verdict::kNotDirectory:
      return "remove it, then " + serve;
    case Verdict::kOtherOwner:
      return "use a directory of your own: " + serve;
    case Verdict::kWritableByOthers:
      return "make it private with chmod go-w " + path + ", or use a directory of your own";
    case Verdict::kNoOwnerAccess:
      return "give its owner read, write and search permission with chmod u+rwx " + path;
  }
  return serve;
}

}  // namespace

// The checks run from the library outwards to the driver, and each relies on those before it.
// Failed throws, so the first failure ends the run and is the only one reported.
int RunDoctor(const Output& out) {
  Report report(out);

  // 1. The library: kavri cannot start without it, so this shows which one it is.
  std::array<char, 32> text{};
  // A known status text serves as the probe. It has 16 characters and fits the 32-byte buffer,
  // which starts zeroed so that the comparison reads a terminated string.
  KavriGetErrorText(KAVRI_STATUS_DRIVER_NOT_FOUND, text.data(), static_cast<uint32_t>(text.size()));
  if (std::string(text.data()) != "Driver not found") {
    report.Failed("library", LibraryPath() + ": its status texts are wrong", KAVRI_STATUS_INTERNAL_ERROR,
                  "reinstall libkavrimod.so; kavri may have loaded a library of another version");
  }
  report.Passed("library", LibraryPath() + " (library version " + std::to_string(KAVRI_LIBRARY_VERSION) + ")");

  // The library's own verdict on the connection, which the checks of the
  // directory and the endpoint explain when they fail.
  Snapshot snapshot{};
  // Taken now but judged only in step 4, so that a failure in steps 2 or 3 can end with the status
  // the library itself gave.
  const int32_t connection = KavriMakeDeviceSnapshot(snapshot.data());
  // Steps 2 and 3 can fail even though the library connected. They then report DRIVER_NOT_FOUND,
  // so a failed check never carries the success status.
  const int32_t absent = connection != KAVRI_STATUS_SUCCESS ? connection : KAVRI_STATUS_DRIVER_NOT_FOUND;

  // 2. The device directory, judged as the library and the simulator judge it.
  const device_directory::Location dir = device_directory::Find();
  const std::string where = dir.path + " (from " + device_directory::SourceText(dir) + ")";
  const std::string serve = "start a driver with `kavrimod-sim serve --device-dir " + dir.path +
                            "`, or run the command as `kavri --simulate ...`";
  device_directory::Judgement judgement;
  const int dir_fd = device_directory::OpenTrusted(AT_FDCWD, dir.path.c_str(), &judgement);
  if (dir_fd < 0) {
    report.Failed("device dir", where + ": " + device_directory::Reason(judgement), absent,
                  FixFor(judgement, dir.path, serve));
  }
  // Only the judgement was wanted; the steps below go by path and not through this descriptor.
  close(dir_fd);
  report.Passed("device dir", where);

  // 3. The driver endpoint in it.
  const std::string endpoint = dir.path + "/" + device_directory::kEndpointNames[0];
  struct stat info {};
  // lstat does not follow a link, so a symbolic link in the endpoint's place fails the socket test
  // below even if it leads to a socket.
  if (lstat(endpoint.c_str(), &info) != 0) {
    report.Failed("endpoint", endpoint + ": " + strerror(errno), absent, "no driver serves " + dir.path + ": " + serve);
  }
  if (!S_ISSOCK(info.st_mode)) {
    report.Failed("endpoint", endpoint + ": not a socket", absent, "remove it, then " + serve);
  }
  // Connecting to a Unix socket takes write permission on its file. access() tests for the real
  // user of the process.
  if (access(endpoint.c_str(), R_OK | W_OK) != 0) {
    report.Failed("endpoint", endpoint + ": " + strerror(errno), absent,
                  "run kavri as the user who started the driver, or start one of your own: " + serve);
  }
  report.Passed("endpoint", endpoint);

  // 4. The connection.
  if (connection != KAVRI_STATUS_SUCCESS) {
    // The directory and the socket have passed by now. A socket file outlives the process that
    // bound it, so DRIVER_NOT_FOUND here points to a driver that has stopped, not to a wrong path.
    const std::string fix =
        connection == KAVRI_STATUS_DRIVER_NOT_FOUND
            ? "the endpoint is there but no driver answers on it (has the simulator stopped?): " + serve
            : "the library could not set up its connection; see the status above and restart the driver";
    report.Failed("connection", "the library is not connected", connection, fix);
  }
  // Counts from the snapshot taken at the start, which is known to be filled now that `connection`
  // is a success.
  const uint32_t count = KavriGetDeviceCount(snapshot.data());
  report.Passed("connection",
                "connected; " + std::to_string(count) + (count == 1 ? " device" : " devices") + " registered");

  // 5. The version handshake.
  std::array<char, KAVRI_VERSION_TEXT_MAX + 1> version{};
  // The length passed is one less than the array's, so the last zero stays in place and the text
  // is terminated.
  const int32_t status = KavriCheckVersion(KAVRI_LIBRARY_VERSION, version.data(), KAVRI_VERSION_TEXT_MAX);
  const std::string driver_text = "\"" + PrintableText(version.data()) + "\"";
  // A refusal is an answer from the driver, so its version text is quoted. The other failures
  // below leave the text out, since it may not have been filled in.
  if (status == KAVRI_STATUS_DRIVER_VERSION_ERROR) {
    report.Failed("version",
                  "the driver " + driver_text + " refuses library version " + std::to_string(KAVRI_LIBRARY_VERSION),
                  status, "install a library and a driver that belong together");
  }
  if (status != KAVRI_STATUS_SUCCESS) {
    report.Failed("version", "the version handshake failed", status, "restart the driver, then run kavri doctor again");
  }
  report.Passed("version",
                "the driver " + driver_text + " accepts library version " + std::to_string(KAVRI_LIBRARY_VERSION));

  report.AllPassed();
  return kExitSuccess;
}

}  // namespace kavri::tool
