// SPDX-License-Identifier: MIT
// Requests through libkavrimod.so to a running driver simulator, from one
// and from many threads, and the copies and waits on a real memory window.
//
// Run it under a private simulator:
//   kavrimod-sim run -- build/bench/bench/roundtrip_bench
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "kavrimod.h"

namespace {

uint32_t handle = 0;
uint32_t base = 0;

// Registers and opens one device with 16 one-byte ports, once for the whole
// run.
void OpenBenchDevice() {
  static std::once_flag once;
  std::call_once(once, [] {
    uint32_t ports[17];
    for (uint32_t i = 0; i < 16; ++i) ports[i] = 0x500 + i;
    ports[16] = 0;
    int32_t status = KavriRegisterDevice("bench", 0x8000000, 65536, 9, ports);
    if (status == 0) status = KavriOpenDevice("bench", &handle);
    if (status == 0) status = KavriGetPhysMem(handle, &base);
    if (status != 0) {
      char text[64];
      KavriGetErrorText(status, text, sizeof text);
      fprintf(stderr, "cannot set up the bench device: %s (status %d); run under `kavrimod-sim run --`\n", text,
              status);
      exit(1);
    }
  });
}

// One port read per iteration; each thread reads a port of its own.
void BM_ReadPort(benchmark::State& state) {
  OpenBenchDevice();
  const uint16_t port = static_cast<uint16_t>(0x500 + state.thread_index() % 16);
  uint8_t value = 0;
  for (auto _ : state) {
    if (KavriReadPort(handle, port, 1, &value) != 0) state.SkipWithError("read port failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPort)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_MakeDeviceSnapshot(benchmark::State& state) {
  OpenBenchDevice();
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  for (auto _ : state) {
    if (KavriMakeDeviceSnapshot(snapshot) != 0) state.SkipWithError("snapshot failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeDeviceSnapshot)->Threads(1)->Threads(16)->UseRealTime();

void BM_ReadPhysMem(benchmark::State& state) {
  OpenBenchDevice();
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  static uint8_t buffer[65536];
  for (auto _ : state) {
    KavriReadPhysMem(base, 0, buffer, length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_ReadPhysMem)->Arg(7)->Arg(4096)->Arg(65536);

// A wait whose condition already holds: the fixed cost of one wait (two
// requests, an event and a watchdog thread).
void BM_WaitForMemValueAlreadyTrue(benchmark::State& state) {
  OpenBenchDevice();
  uint32_t reference = 0;
  KavriReadPhysMem(base, 64, &reference, 4);
  for (auto _ : state) {
    if (KavriWaitForMemValue(handle, 64, 4, &reference, 1000) != 0) state.SkipWithError("wait failed");
  }
}
BENCHMARK(BM_WaitForMemValueAlreadyTrue);

}  // namespace

BENCHMARK_MAIN();
