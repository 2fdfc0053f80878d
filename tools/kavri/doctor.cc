#include "doctor.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <iostream>

#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "snapshot.h"

namespace kavri::tool {
namespace {

// The driver endpoint's name in the device directory (the library opens
// \\.\kavrimod there).
constexpr char kEndpointName[] = "kavrimod";

void Passed(const std::string& check, const std::string& detail) {
  std::cout << "  ok    " << check << std::string(12 - check.size(), ' ') << detail << "\n";
}

// Prints the failed check and how to mend it, then throws with `status`.
[[noreturn]] void Failed(const std::string& check, const std::string& detail, int32_t status, const std::string& fix) {
  std::cout << "  FAIL  " << check << std::string(12 - check.size(), ' ') << detail << "\n"
            << "  fix:  " << fix << "\n";
  std::cout.flush();
  // The advice the status line would give for a missing driver is the fix above.
  throw ToolFailure(ExitStatusOf(status),
                    "kavri: doctor: " + check + ": " + StatusText(status) + " (status " + std::to_string(status) + ")");
}

std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KavriGetErrorText), &info) != 0 && info.dli_fname != nullptr) {
    return info.dli_fname;
  }
  return "(path unknown)";
}

}  // namespace

DeviceDirectory FindDeviceDirectory() {
  const char* dir = getenv("KAVRIMOD_DEVICE_DIR");
  if (dir != nullptr && dir[0] != '\0') return {dir, "KAVRIMOD_DEVICE_DIR"};
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return {std::string(runtime) + "/kavrimod", "XDG_RUNTIME_DIR"};
  return {"/tmp/kavrimod-" + std::to_string(getuid()), "the default for user " + std::to_string(getuid())};
}

int RunDoctor() {
  std::cout << "kavri doctor\n";

  // 1. The library: kavri cannot start without it, so this shows which one it is.
  std::array<char, 32> text{};
  KavriGetErrorText(KAVRI_STATUS_DRIVER_NOT_FOUND, text.data(), static_cast<uint32_t>(text.size()));
  if (std::string(text.data()) != "Driver not found") {
    Failed("library", LibraryPath() + ": its status texts are wrong", KAVRI_STATUS_INTERNAL_ERROR,
           "reinstall libkavrimod.so; kavri may have loaded a library of another version");
  }
  Passed("library", LibraryPath() + " (library version " + std::to_string(KAVRI_LIBRARY_VERSION) + ")");

  // The library's own verdict on the connection, which the checks of the
  // directory and the endpoint explain when they fail.
  Snapshot snapshot{};
  const int32_t connection = KavriMakeDeviceSnapshot(snapshot.data());
  const int32_t absent = connection != KAVRI_STATUS_SUCCESS ? connection : KAVRI_STATUS_DRIVER_NOT_FOUND;

  // 2. The device directory.
  const DeviceDirectory dir = FindDeviceDirectory();
  const std::string where = dir.path + " (from " + dir.source + ")";
  const std::string serve = "start a driver with `kavrimod-sim serve --device-dir " + dir.path +
                            "`, or run the command as `kavri --simulate ...`";
  struct stat info {};
  if (stat(dir.path.c_str(), &info) != 0) {
    Failed("device dir", where + ": " + strerror(errno), absent,
           serve + ", or point KAVRIMOD_DEVICE_DIR at the directory of a running driver");
  }
  if (!S_ISDIR(info.st_mode)) Failed("device dir", where + ": not a directory", absent, "remove it, then " + serve);
  // The library trusts only a directory of the user's own that nobody else
  // can write to, and keeps its shared section in it.
  if (info.st_uid != getuid()) {
    Failed("device dir", where + ": belongs to user " + std::to_string(info.st_uid) + ", not to you", absent,
           "use a directory of your own: " + serve);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Failed("device dir", where + ": writable by group or others", absent,
           "make it private with chmod go-w " + dir.path + ", or use a directory of your own");
  }
  if (access(dir.path.c_str(), R_OK | W_OK | X_OK) != 0) {
    Failed("device dir", where + ": " + strerror(errno), absent,
           "give yourself read, write and search permission on " + dir.path + " (chmod u+rwx)");
  }
  Passed("device dir", where);

  // 3. The driver endpoint in it.
  const std::string endpoint = dir.path + "/" + kEndpointName;
  if (lstat(endpoint.c_str(), &info) != 0) {
    Failed("endpoint", endpoint + ": " + strerror(errno), absent, "no driver serves " + dir.path + ": " + serve);
  }
  if (!S_ISSOCK(info.st_mode)) {
    Failed("endpoint", endpoint + ": not a socket", absent, "remove it, then " + serve);
  }
  if (access(endpoint.c_str(), R_OK | W_OK) != 0) {
    Failed("endpoint", endpoint + ": " + strerror(errno), absent,
           "run kavri as the user who started the driver, or start one of your own: " + serve);
  }
  Passed("endpoint", endpoint);

  // 4. The connection.
  if (connection != KAVRI_STATUS_SUCCESS) {
    const std::string fix =
        connection == KAVRI_STATUS_DRIVER_NOT_FOUND
            ? "the endpoint is there but no driver answers on it (has the simulator stopped?): " + serve
            : "the library could not set up its connection; see the status above and restart the driver";
    Failed("connection", "the library is not connected", connection, fix);
  }
  const uint32_t count = KavriGetDeviceCount(snapshot.data());
  Passed("connection", "connected; " + std::to_string(count) + (count == 1 ? " device" : " devices") + " registered");

  // 5. The version handshake.
  std::array<char, KAVRI_VERSION_TEXT_MAX + 1> version{};
  const int32_t status = KavriCheckVersion(KAVRI_LIBRARY_VERSION, version.data(), KAVRI_VERSION_TEXT_MAX);
  const std::string driver_text = "\"" + PrintableText(version.data()) + "\"";
  if (status == KAVRI_STATUS_DRIVER_VERSION_ERROR) {
    Failed("version", "the driver " + driver_text + " refuses library version " + std::to_string(KAVRI_LIBRARY_VERSION),
           status, "install a library and a driver that belong together");
  }
  if (status != KAVRI_STATUS_SUCCESS) {
    Failed("version", "the version handshake failed", status, "restart the driver, then run kavri doctor again");
  }
  Passed("version", "the driver " + driver_text + " accepts library version " + std::to_string(KAVRI_LIBRARY_VERSION));

  std::cout << "all checks passed\n";
  return kExitSuccess;
}

}  // namespace kavri::tool
