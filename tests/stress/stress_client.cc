// SPDX-License-Identifier: MIT
// A client program of libkavrimod.so for the stress test. The test starts
// several of these at once against one simulator; each role checks every
// answer it gets and exits 0 when all held. Failed checks are printed, one
// line each, to stderr.
//
// Usage:
//   stress_client worker INDEX THREADS ROUNDS
//       Each thread owns one device of names of its own and, round after
//       round, registers, renames, opens, copies, ports, closes and discards
//       it, a table full (12) being the only refusal it may meet. The threads
//       end and new ones carry on with the same devices and handles every few
//       rounds. Meanwhile the main thread forks children that write into its
//       own device's window, which it waits for. Says "started" before the
//       first round and "done" when the rounds are over and its devices
//       discarded.
//   stress_client victim
//       Registers and opens v0 and v1, writes a pattern into their windows,
//       forks a child that holds the process's descriptors until its stdin
//       ends, says "ready CHILD-PID", then hammers both devices from two
//       threads until its stdin ends (the test kills it first).
//   stress_client table
//       Prints one line per device of the table: "NAME open PID" or
//       "NAME closed".
//   stress_client inherit NAME
//       Opens a device the victim left behind, checks its window still holds
//       the victim's pattern, closes and discards it.
//
// The library finds the simulator through KAVRIMOD_DEVICE_DIR.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kavrimod.h"
#include "time_scale.h"

namespace {

std::atomic<int> failures{0};

void Fail(const char* what, int line, long long got, long long want) {
  ++failures;
  fprintf(stderr, "pid %d line %d: %s: got %lld, want %lld\n", static_cast<int>(getpid()), line, what, got, want);
}
#define CHECK_EQ(expr, want)                                                                   \
  do {                                                                                         \
    const long long got_ = static_cast<long long>(expr), want_ = static_cast<long long>(want); \
    if (got_ != want_) Fail(#expr, __LINE__, got_, want_);                                     \
  } while (0)

// Time limits only stop a hung run, stretched on a slow machine.
uint32_t ScaledMs(int ms) { return static_cast<uint32_t>(kavri::testing::Scaled(ms).count()); }

// The bytes a window region holds after its owner wrote round `seed` there:
// the seed itself, then bytes that differ from every other seed's.
constexpr uint32_t kPatternSize = 64;
std::array<uint8_t, kPatternSize> Pattern(uint32_t seed) {
  std::array<uint8_t, kPatternSize> bytes{};
  for (uint32_t i = 0; i < kPatternSize; ++i) {
    uint32_t x = seed * 0x9E3779B1u + i * 0x85EBCA77u;
    x ^= x >> 15;
    bytes[i] = static_cast<uint8_t>(i < 4 ? seed >> (8 * i) : x);
  }
  return bytes;
}

// What one device is made of. Every field is unique to its owner, so a reply
// meant for another request, thread or process shows as a wrong value.
struct DeviceShape {
  std::string names[2];  // the thread renames between the two
  uint32_t phys;
  uint32_t size;
  uint16_t irq;
  uint32_t ports[3];  // two ports and the list's end
};

// Device number `id` (0 to 99): 1 MiB of address space and two ports of its own.
DeviceShape ShapeOf(uint32_t id, const std::string& name_a, const std::string& name_b) {
  return DeviceShape{{name_a, name_b},
                     0x10000000u + id * 0x100000u,
                     4096u * (1 + id % 16),
                     static_cast<uint16_t>(id % 16),
                     {0x1000u + 2 * id, 0x1001u + 2 * id, 0}};
}

constexpr uint32_t kVictimIds[] = {90, 91};
const char* const kVictimNames[] = {"v0", "v1"};
uint32_t VictimSeed(uint32_t device) { return 0x5EED0000u + device; }

// The table's invariants as one process sees them: at most 8 devices, no
// name twice, no two devices over the same memory, every open device with a
// process.
void CheckTable(const uint8_t* snapshot) {
  const uint32_t count = KavriGetDeviceCount(snapshot);
  CHECK_EQ(count <= KAVRI_MAX_DEVICES, true);
  for (uint32_t i = 0; i < count && i < KAVRI_MAX_DEVICES; ++i) {
    if (KavriIsDeviceOpen(snapshot, i) != 0) CHECK_EQ(KavriGetDeviceProcessId(snapshot, i) != 0, true);
    for (uint32_t j = i + 1; j < count && j < KAVRI_MAX_DEVICES; ++j) {
      CHECK_EQ(strcmp(KavriGetDeviceName(snapshot, i), KavriGetDeviceName(snapshot, j)) == 0, false);
      const uint64_t a = KavriGetDevicePhysAddr(snapshot, i), b = KavriGetDevicePhysAddr(snapshot, j);
      CHECK_EQ(a < b + KavriGetDeviceMemSize(snapshot, j) && b < a + KavriGetDeviceMemSize(snapshot, i), false);
    }
  }
}

// The index of `name` in the snapshot, or -1; a name found twice is a failure.
int Find(const uint8_t* snapshot, const std::string& name) {
  int found = -1;
  for (uint32_t i = 0; i < KavriGetDeviceCount(snapshot) && i < KAVRI_MAX_DEVICES; ++i) {
    if (name != KavriGetDeviceName(snapshot, i)) continue;
    CHECK_EQ(found, -1);
    found = static_cast<int>(i);
  }
  return found;
}

// A device as its owner knows it, and what its window must hold.
class OwnedDevice {
 public:
  explicit OwnedDevice(DeviceShape shape) : shape_(std::move(shape)) {}

  const std::string& name() const { return shape_.names[name_index_]; }
  bool registered() const { return registered_; }
  bool open() const { return handle_ != 0; }
  uint32_t handle() const { return handle_; }
  uint32_t base() const { return base_; }

  // Registers the device; false when the table is full.
  bool Register() {
    const int32_t status = KavriRegisterDevice(name().c_str(), shape_.phys, shape_.size, shape_.irq, shape_.ports);
    if (status == KAVRI_STATUS_TOO_MANY_DEVICES) return false;
    CHECK_EQ(status, 0);
    registered_ = status == 0;
    written_ = 0;
    return registered_;
  }

  void Open() {
    CHECK_EQ(KavriOpenDevice(name().c_str(), &handle_), 0);
    uint32_t size = 0;
    CHECK_EQ(KavriGetPhysMem(handle_, &base_), 0);
    CHECK_EQ(KavriGetMemSize(handle_, &size), 0);
    CHECK_EQ(size, shape_.size);
    CHECK_EQ(base_ != 0, true);
  }

  // Copies into the window and through the ports values of this round alone,
  // after checking that the window still holds what the last round wrote
  // (zero after registration).
  void Use(uint32_t seed) {
    std::array<uint8_t, kPatternSize> back{};
    KavriReadPhysMem(base_, 0, back.data(), kPatternSize);
    CHECK_EQ(back == (written_ != 0 ? Pattern(written_) : std::array<uint8_t, kPatternSize>{}), true);
    const std::array<uint8_t, kPatternSize> now = Pattern(seed);
    KavriWritePhysMem(base_, 0, now.data(), kPatternSize);
    written_ = seed;
    KavriReadPhysMem(base_, 0, back.data(), kPatternSize);
    CHECK_EQ(back == now, true);
    CHECK_EQ(KavriWaitForMemValue(handle_, 0, 4, now.data(), ScaledMs(5000)), 0);
    CHECK_EQ(KavriWaitForMemChange(handle_, 0, 4, now.data(), 0), KAVRI_STATUS_TIMEOUT);

    const uint16_t value = static_cast<uint16_t>(seed * 0x9E37u);
    uint16_t value_back = 0;
    uint8_t high = 0;
    CHECK_EQ(KavriWritePort(handle_, static_cast<uint16_t>(shape_.ports[0]), 2, &value), 0);
    CHECK_EQ(KavriReadPort(handle_, static_cast<uint16_t>(shape_.ports[0]), 2, &value_back), 0);
    CHECK_EQ(value_back, value);
    CHECK_EQ(KavriReadPort(handle_, static_cast<uint16_t>(shape_.ports[1]), 1, &high), 0);
    CHECK_EQ(high, value >> 8);
  }

  void Close() {
    CHECK_EQ(KavriCloseDevice(handle_), 0);
    uint32_t base = 0;
    CHECK_EQ(KavriGetPhysMem(handle_, &base), KAVRI_STATUS_UNKNOWN_DEVICE);
    handle_ = 0;
  }

  void Rename() {
    const int next = 1 - name_index_;
    CHECK_EQ(KavriRenameDevice(name().c_str(), shape_.names[next].c_str()), 0);
    name_index_ = next;
  }

  void Discard() {
    CHECK_EQ(KavriDiscardDevice(name().c_str()), 0);
    registered_ = false;
  }

  void CloseAndDiscard() {
    if (open()) Close();
    if (registered()) Discard();
  }

  // The device as a snapshot shows it: present exactly once under its
  // current name while registered, with the fields it was registered with,
  // open for this process at its window's address while open.
  void CheckIn(const uint8_t* snapshot) const {
    const int other = Find(snapshot, shape_.names[1 - name_index_]);
    CHECK_EQ(other, -1);
    const int found = Find(snapshot, name());
    CHECK_EQ(found >= 0, registered_);
    if (found < 0) return;
    const uint32_t i = static_cast<uint32_t>(found);
    CHECK_EQ(KavriGetDevicePhysAddr(snapshot, i), shape_.phys);
    CHECK_EQ(KavriGetDeviceMemSize(snapshot, i), shape_.size);
    CHECK_EQ(KavriGetDeviceIrq(snapshot, i), shape_.irq);
    CHECK_EQ(KavriGetDevicePortsInUse(snapshot, i), 2u);
    CHECK_EQ(KavriGetDevicePort(snapshot, i, 0), shape_.ports[0]);
    CHECK_EQ(KavriGetDevicePort(snapshot, i, 1), shape_.ports[1]);
    CHECK_EQ(KavriIsDeviceOpen(snapshot, i) != 0, open());
    if (!open()) return;
    CHECK_EQ(KavriGetDeviceProcessId(snapshot, i), static_cast<uint32_t>(getpid()));
    CHECK_EQ(KavriGetDeviceLinAddr(snapshot, i), base_);
  }

  void CheckInTable() const {
    uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
    CHECK_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
    CheckTable(snapshot);
    CheckIn(snapshot);
  }

 private:
  const DeviceShape shape_;
  int name_index_ = 0;
  bool registered_ = false;
  uint32_t handle_ = 0;
  uint32_t base_ = 0;
  uint32_t written_ = 0;  // the seed last written into the window, 0 for none
};

// One round of a worker thread's device: what it does depends on where the
// device stands, so every path is taken over the rounds.
void Round(OwnedDevice& device, uint32_t seed, int round) {
  const int step = round % 4;
  if (!device.registered()) {
    device.Register();
  } else if (device.open()) {
    device.Use(seed);
    if (step >= 2) device.Close();
  } else if (step < 2) {
    device.Open();
    device.Use(seed);
  } else if (step == 2) {
    device.Rename();
  } else {
    device.Discard();
  }
  device.CheckInTable();
}

// A child of this multithreaded process: only a store into the shared window
// and _exit, both async-signal-safe.
void ForkWriter(const OwnedDevice& device, uint32_t value) {
  const pid_t child = fork();
  if (child == 0) {
    KavriWritePhysMem(device.base(), 0, &value, 4);
    _exit(0);
  }
  CHECK_EQ(child > 0, true);
  if (child <= 0) return;
  CHECK_EQ(KavriWaitForMemValue(device.handle(), 0, 4, &value, ScaledMs(20000)), 0);
  int status = 0;
  CHECK_EQ(waitpid(child, &status, 0), child);
  CHECK_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, true);
}

// Registers a device of the main thread, trying again while the table is
// full (other processes' threads discard theirs every few rounds).
void RegisterWhenRoom(OwnedDevice& device) {
  const auto deadline = std::chrono::steady_clock::now() + kavri::testing::Scaled(30000);
  while (!device.Register()) {
    if (std::chrono::steady_clock::now() > deadline) {
      Fail("room in the table for the main thread's device", __LINE__, 0, 1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Worker(int index, int thread_count, int rounds) {
  constexpr int kRoundsPerThread = 8;
  std::vector<OwnedDevice> devices;
  devices.reserve(static_cast<size_t>(thread_count));
  for (int t = 0; t < thread_count; ++t) {
    const std::string prefix = "w" + std::to_string(index) + "t" + std::to_string(t);
    devices.emplace_back(ShapeOf(static_cast<uint32_t>(index * 10 + t), prefix + "a", prefix + "b"));
  }
  OwnedDevice own(ShapeOf(static_cast<uint32_t>(index * 10 + 9), "w" + std::to_string(index) + "f", "unused"));
  RegisterWhenRoom(own);
  if (own.registered()) own.Open();
  printf("started\n");
  fflush(stdout);

  for (int first = 0; first < rounds; first += kRoundsPerThread) {
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&devices, t, first, rounds, index] {
        for (int round = first; round < first + kRoundsPerThread && round < rounds; ++round) {
          const uint32_t seed = (static_cast<uint32_t>(index) << 24) | (static_cast<uint32_t>(t) << 16) |
                                static_cast<uint32_t>(round + 1);
          Round(devices[static_cast<size_t>(t)], seed, round);
        }
      });
    }
    if (own.open()) ForkWriter(own, 0xF0000000u | (static_cast<uint32_t>(index) << 16) | static_cast<uint32_t>(first));
    for (std::thread& thread : threads) thread.join();
    if (own.open()) own.CheckInTable();
  }
  for (OwnedDevice& device : devices) device.CloseAndDiscard();
  own.CloseAndDiscard();
  for (OwnedDevice& device : devices) device.CheckInTable();
  own.CheckInTable();
  printf("done\n");
  return failures.load();
}

// Blocks until stdin ends.
void WaitForEndOfInput() {
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
}

int Victim() {
  std::vector<OwnedDevice> devices;
  devices.reserve(2);
  for (uint32_t d = 0; d < 2; ++d) {
    devices.emplace_back(ShapeOf(kVictimIds[d], kVictimNames[d], std::string(kVictimNames[d]) + "x"));
    CHECK_EQ(devices.back().Register(), true);
    devices.back().Open();
    const std::array<uint8_t, kPatternSize> pattern = Pattern(VictimSeed(d));
    KavriWritePhysMem(devices.back().base(), 0, pattern.data(), kPatternSize);
  }
  if (failures.load() != 0) return failures.load();
  // The child holds copies of every descriptor, the connections included,
  // for as long as it lives; it outlives this process.
  const pid_t child = fork();
  if (child == 0) {
    WaitForEndOfInput();
    _exit(0);
  }
  CHECK_EQ(child > 0, true);
  printf("ready %d\n", static_cast<int>(child));
  fflush(stdout);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (uint32_t d = 0; d < 2; ++d) {
    threads.emplace_back([&stop, &devices, d] {
      const OwnedDevice& device = devices[d];
      for (uint32_t i = 0; !stop.load(); ++i) {
        uint8_t value = static_cast<uint8_t>(i), back = 0;
        KavriWritePort(device.handle(), static_cast<uint16_t>(0x1000u + 2 * kVictimIds[d]), 1, &value);
        KavriReadPort(device.handle(), static_cast<uint16_t>(0x1000u + 2 * kVictimIds[d]), 1, &back);
        KavriWritePhysMem(device.base(), kPatternSize, &i, 4);
      }
    });
  }
  WaitForEndOfInput();
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  return failures.load();
}

int Table() {
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  CHECK_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
  CheckTable(snapshot);
  for (uint32_t i = 0; i < KavriGetDeviceCount(snapshot) && i < KAVRI_MAX_DEVICES; ++i) {
    if (KavriIsDeviceOpen(snapshot, i) != 0) {
      printf("%s open %u\n", KavriGetDeviceName(snapshot, i), KavriGetDeviceProcessId(snapshot, i));
    } else {
      printf("%s closed\n", KavriGetDeviceName(snapshot, i));
    }
  }
  return failures.load();
}

int Inherit(const std::string& name) {
  for (uint32_t d = 0; d < 2; ++d) {
    if (name != kVictimNames[d]) continue;
    uint32_t handle = 0, base = 0;
    CHECK_EQ(KavriOpenDevice(name.c_str(), &handle), 0);
    CHECK_EQ(KavriGetPhysMem(handle, &base), 0);
    if (failures.load() != 0) return failures.load();
    std::array<uint8_t, kPatternSize> back{};
    KavriReadPhysMem(base, 0, back.data(), kPatternSize);
    CHECK_EQ(back == Pattern(VictimSeed(d)), true);
    CHECK_EQ(KavriCloseDevice(handle), 0);
    CHECK_EQ(KavriDiscardDevice(name.c_str()), 0);
    return failures.load();
  }
  fprintf(stderr, "no victim device '%s'\n", name.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string role = argc > 1 ? argv[1] : "";
  int result;
  if (role == "worker" && argc == 5) {
    result = Worker(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  } else if (role == "victim") {
    result = Victim();
  } else if (role == "table") {
    result = Table();
  } else if (role == "inherit" && argc == 3) {
    result = Inherit(argv[2]);
  } else {
    fprintf(stderr, "usage: stress_client worker INDEX THREADS ROUNDS | victim | table | inherit NAME\n");
    return 2;
  }
  return result == 0 ? 0 : 1;
}
