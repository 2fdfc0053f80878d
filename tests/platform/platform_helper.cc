// SPDX-License-Identifier: MIT
// The other process of the platform tests that need one. Each subcommand is
// one scenario, run in a process started afresh by the test (never a fork of
// the test process, which may have threads). It reports through its exit
// status: 0 when every step held, else the number of the step that did not,
// which the test's message explains. Where the test checks something while
// the scenario is half done, the helper prints a line on stdout and waits
// for "go" on stdin.
//
//   platform_helper load-unload SECTION_FILE
//       load libkavrimod.so; "loaded"; unload; the section file comes and goes
//   platform_helper load-exit
//       load libkavrimod.so and exit without unloading it
//   platform_helper fork-after-load
//       load it, fork a child that exits; "child ended"; unload
//   platform_helper no-driver SECTION_FILE
//       load it with no driver: driver-bound calls return 10, no section
//   platform_helper section-reopen NAME SIZE
//       open the section NAME that the test created and filled
//   platform_helper section-hold NAME SIZE closes|dies
//       create the section NAME, write into it, and close it or not
//   platform_helper zero-time-wait
//       test events with a zero time-out under strict seccomp
//   platform_helper full-filesystem-load MOUNT_POINT
//       (as root of a user and mount namespace) load the library with the
//       device directory on a full tmpfs mounted at MOUNT_POINT
//
// The device directory is the test's, through KAVRIMOD_DEVICE_DIR.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "include/kavrimod.h"
#include "seam/win32.h"
#include "simulator.h"
#include "win32_errors.h"

namespace {

// The full-filesystem scenario cannot make its filesystem here.
constexpr int kCannotMakeFilesystem = 77;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Prints `line` for the test, then waits for its "go".
bool Handshake(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
  char answer[16];
  return fgets(answer, sizeof answer, stdin) != nullptr && strcmp(answer, "go\n") == 0;
}

void* Load() { return dlopen(KAVRI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }

int LoadUnload(const std::string& section_file) {
  void* library = Load();
  if (library == nullptr) return 10;
  if (!Exists(section_file)) return 11;
  if (!Handshake("loaded")) return 12;
  if (dlclose(library) != 0) return 13;
  if (Exists(section_file)) return 14;
  return 0;
}

int LoadExit() {
  if (Load() == nullptr) return 10;
  exit(0);  // the exit-time detach, with the library still loaded
}

// This process has no threads of its own, so its forked child may run
// anything: here the library's exit-time code in a process that did not
// attach.
int ForkAfterLoad() {
  void* library = Load();
  if (library == nullptr) return 10;
  const pid_t child = fork();
  if (child == 0) exit(0);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 11;
  if (!Handshake("child ended")) return 12;
  dlclose(library);
  return 0;
}

int NoDriver(const std::string& section_file) {
  void* library = Load();
  if (library == nullptr) return 10;
  auto trace_flush = reinterpret_cast<decltype(&KavriTraceFlush)>(dlsym(library, "KavriTraceFlush"));
  if (trace_flush == nullptr) return 11;
  if (trace_flush() != KAVRI_STATUS_DRIVER_NOT_FOUND) return 12;
  if (Exists(section_file)) return 13;
  return dlclose(library) == 0 ? 0 : 14;
}

HANDLE CreateSection(const char* name, DWORD size) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
}

uint8_t* MapSection(HANDLE section) { return static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0)); }

// The test made the section with 0x5A in its first byte and 0xC3 in its
// last; this process writes 0xA5 into the second.
int SectionReopen(const char* name, DWORD size) {
  HANDLE section = CreateSection(name, size);
  if (section == nullptr) return 10;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return 11;
  uint8_t* bytes = MapSection(section);
  if (bytes == nullptr) return 12;
  if (bytes[0] != 0x5A || bytes[size - 1] != 0xC3) return 13;
  bytes[1] = 0xA5;
  UnmapViewOfFile(bytes);
  CloseHandle(section);
  return 0;
}

int SectionHold(const char* name, DWORD size, bool closes) {
  HANDLE section = CreateSection(name, size);
  uint8_t* view = section != nullptr ? MapSection(section) : nullptr;
  if (view == nullptr) return 10;
  view[0] = 0x77;
  if (closes) {
    UnmapViewOfFile(view);
    CloseHandle(section);
  }
  return 0;
}

// Under strict seccomp any system call but read, write and exit kills the
// process: a zero-time test of an event must make none.
int ZeroTimeWait() {
  HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (set == nullptr || unset == nullptr) return 92;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) return 90;
  const bool right = WaitForSingleObject(set, 0) == WAIT_OBJECT_0 && WaitForSingleObject(unset, 0) == WAIT_TIMEOUT;
  syscall(SYS_exit, right ? 0 : 91);
  return 91;
}

// The paths of everything below `dir`, relative to it.
std::set<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::set<std::string> paths;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return paths;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    paths.insert(prefix + name);
    if (e->d_type == DT_DIR) paths.merge(Tree(dir + "/" + name, prefix + name + "/"));
  }
  closedir(d);
  return paths;
}

// Writes into `path` until the filesystem has no room left.
bool FillUp(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char kChunk[4096] = {};
  ssize_t n;
  do {
    n = write(fd, kChunk, sizeof kChunk);
  } while (n > 0 || (n < 0 && errno == EINTR));
  const bool full = n < 0 && errno == ENOSPC;
  close(fd);
  return full;
}

// A simulator serves a device directory on a tmpfs that is full by the time
// the library loads: the shared section cannot get its byte, the load goes
// on with the connection status 11, and the section leaves nothing behind.
int FullFilesystemLoad(const std::string& mount_point) {
  if (mount("kavri-full", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
    fprintf(stderr, "cannot mount a tmpfs at %s: %s\n", mount_point.c_str(), strerror(errno));
    return kCannotMakeFilesystem;
  }
  const std::string device_dir = mount_point + "/dev";
  kavri::testing::ChildOptions in_this_group;
  in_this_group.own_group = false;
  std::string error;
  const std::unique_ptr<kavri::testing::ChildProcess> simulator =
      kavri::testing::StartSimulator(KAVRI_SIM_PATH, device_dir, &error, in_this_group);
  if (simulator == nullptr) {
    fprintf(stderr, "%s\n", error.c_str());
    return 20;
  }
  if (!FillUp(mount_point + "/filler")) return 21;
  const std::set<std::string> before = Tree(device_dir);
  setenv("KAVRIMOD_DEVICE_DIR", device_dir.c_str(), 1);
  void* library = Load();
  if (library == nullptr) return 22;
  auto check_version = reinterpret_cast<decltype(&KavriCheckVersion)>(dlsym(library, "KavriCheckVersion"));
  if (check_version == nullptr) return 22;
  char text[KAVRI_VERSION_TEXT_MAX];
  const int32_t status = check_version(KAVRI_LIBRARY_VERSION, text, sizeof text);
  if (status != KAVRI_STATUS_NOT_ENOUGH_MEMORY) {
    fprintf(stderr, "KavriCheckVersion returned %d\n", status);
    return 23;
  }
  if (CreateSection("no room", 1) != nullptr || GetLastError() != ERROR_DISK_FULL) return 27;
  if (Tree(device_dir) != before) return 24;
  if (dlclose(library) != 0) return 25;
  simulator->Signal(SIGTERM);
  return simulator->Finish(kavri::testing::Scaled(20000)).status == 0 ? 0 : 26;
}

// A process that unloaded the library ends with _exit: the tables that the
// library keeps for as long as it is loaded are unreachable once it is
// unmapped, and LeakSanitizer's exit-time check would report them.
[[noreturn]] void EndAfterUnload(int status) {
  fflush(stdout);
  _exit(status);
}

DWORD Size(const std::string& text) { return static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (command == "load-unload" && args.size() == 2) EndAfterUnload(LoadUnload(args[1]));
  if (command == "load-exit" && args.size() == 1) return LoadExit();
  if (command == "fork-after-load" && args.size() == 1) EndAfterUnload(ForkAfterLoad());
  if (command == "no-driver" && args.size() == 2) EndAfterUnload(NoDriver(args[1]));
  if (command == "section-reopen" && args.size() == 3) {
    return SectionReopen(args[1].c_str(), Size(args[2]));
  }
  if (command == "section-hold" && args.size() == 4 && (args[3] == "closes" || args[3] == "dies")) {
    return SectionHold(args[1].c_str(), Size(args[2]), args[3] == "closes");
  }
  if (command == "zero-time-wait" && args.size() == 1) return ZeroTimeWait();
  if (command == "full-filesystem-load" && args.size() == 2) EndAfterUnload(FullFilesystemLoad(args[1]));
  fprintf(stderr, "platform_helper: unknown scenario\n");
  return 2;
}
