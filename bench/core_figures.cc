// SPDX-License-Identifier: MIT
// The core's own figures, against a seam that answers at once: its cost per
// request over a bare call of that seam, and the snapshot readers.
#include <stdint.h>
#include <string.h>

#include "figures.h"
#include "full_snapshot.h"
#include "kavrimod.h"
#include "seam/win32.h"

namespace {

using kavri::bench::NowNs;
using kavri::bench::Row;

constexpr int kCalls = 20000000;

// The best of five runs of `body` kCalls times, in ns a call.
template <class Body>
double NsPerCall(Body body) {
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const double start = NowNs();
    for (int i = 0; i < kCalls; ++i) body();
    best = std::min(best, (NowNs() - start) / kCalls);
  }
  return best;
}

}  // namespace

int main() {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);

  volatile uint32_t sink = 0;
  uint8_t in[8] = {}, out[4];
  DWORD returned = 0;
  const double seam = NsPerCall([&] {
    DeviceIoControl(reinterpret_cast<HANDLE>(0xD00D), 0x85702000, in, sizeof in, out, sizeof out, &returned, nullptr);
    sink = sink + out[0];
  });
  uint32_t value = 0;
  const double read_port = NsPerCall([&] { sink = sink + static_cast<uint32_t>(KavriReadPort(1, 0x300, 4, &value)); });
  Row("read port through the core (seam answers at once)", read_port, "ns", "bare seam call", seam);
  Row("the core's own cost per request", read_port - seam, "ns", "goal: at most", 20);

  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  kavri::bench::FillFullSnapshot(snapshot);
  uint32_t device = 0;
  const double reader = NsPerCall([&] {
    device = (device + 1) % KAVRI_MAX_DEVICES;
    sink = sink + KavriGetDeviceIrq(snapshot, device);
  });
  const double field = NsPerCall([&] {
    device = (device + 1) % KAVRI_MAX_DEVICES;
    uint32_t word;
    memcpy(&word, snapshot + KAVRI_SNAPSHOT_RECORDS_OFFSET + device * KAVRI_RECORD_SIZE + KAVRI_RECORD_IRQ_OFFSET,
           sizeof word);
    sink = sink + word;
  });
  Row("a snapshot reader, per call (device IRQ)", reader, "ns", "a 32-bit field load", field);
  return 0;
}
