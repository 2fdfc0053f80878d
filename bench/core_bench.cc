// SPDX-License-Identifier: MIT
// The cost of the library core itself: packing a request and unpacking its
// reply against a seam that answers at once, the snapshot readers, and the
// status texts.
#include <benchmark/benchmark.h>
#include <string.h>

#include "full_snapshot.h"
#include "kavrimod.h"
#include "seam/win32.h"

namespace {

// Times library calls whose driver requests are answered at once, so the figures show the core's
// own work. The global object below attaches the library before main runs, which the benchmarks
// rely on. Each one hands its result to DoNotOptimize, so that the compiler keeps the call.
struct Attached {
  Attached() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
} attached;

void BM_RegisterDevice(benchmark::State& state) {
  // Eight ports; the 0 ends the list.
  const uint32_t ports[] = {0x300, 0x301, 0x302, 0x303, 0x304, 0x305, 0x306, 0x307, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(KavriRegisterDevice("bench", 0xD0000, 4096, 5, ports));
  }
}
BENCHMARK(BM_RegisterDevice);

void BM_ReadPort(benchmark::State& state) {
  uint32_t value = 0;
  for (auto _ : state) {
    // Handle 1 was never opened, which works because the seam answers without looking at it.
    benchmark::DoNotOptimize(KavriReadPort(1, 0x300, 4, &value));
  }
}
BENCHMARK(BM_ReadPort);

void BM_MakeDeviceSnapshot(benchmark::State& state) {
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  for (auto _ : state) {
    benchmark::DoNotOptimize(KavriMakeDeviceSnapshot(snapshot));
    // Makes the compiler assume the snapshot is read, so the writes into it are kept.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MakeDeviceSnapshot);

// All thirteen readers over a full table of eight devices.
void BM_ReadWholeSnapshot(benchmark::State& state) {
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  // Filled once outside the loop, so only the readers are timed.
  kavri::bench::FillFullSnapshot(snapshot);
  for (auto _ : state) {
    uint64_t sum = 0;
    const uint32_t count = KavriGetDeviceCount(snapshot);
    for (uint32_t d = 0; d < count; ++d) {
      sum += reinterpret_cast<uintptr_t>(KavriGetDeviceName(snapshot, d));
      sum += static_cast<uint32_t>(KavriGetDeviceBus(snapshot, d));
      sum += KavriGetDeviceSlot(snapshot, d) + KavriGetDeviceIrq(snapshot, d) + KavriGetDeviceMemSize(snapshot, d);
      sum += KavriGetDevicePhysAddr(snapshot, d);
      // The port count is read again at each test: with 4 ports, 5 times for each device.
      for (uint32_t p = 0; p < KavriGetDevicePortsInUse(snapshot, d); ++p) sum += KavriGetDevicePort(snapshot, d, p);
      sum += reinterpret_cast<uintptr_t>(KavriGetDeviceId(snapshot, d));
      sum += static_cast<uint32_t>(KavriIsDeviceOpen(snapshot, d));
      sum += KavriGetDeviceProcessId(snapshot, d) + KavriGetDeviceLinAddr(snapshot, d);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadWholeSnapshot);

void BM_GetErrorText(benchmark::State& state) {
  const int32_t status = static_cast<int32_t>(state.range(0));
  char text[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(KavriGetErrorText(status, text, sizeof text));
    benchmark::ClobberMemory();
  }
}
// Each argument is a separate run and arrives through state.range(0).
BENCHMARK(BM_GetErrorText)->Arg(13)->Arg(-1);

}  // namespace

BENCHMARK_MAIN();
