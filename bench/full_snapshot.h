// SPDX-License-Identifier: MIT
// A device snapshot with a full table: eight devices, each named, with four
// ports, open. What the snapshot reader figures read.
#ifndef KAVRIMOD_BENCH_FULL_SNAPSHOT_H_
#define KAVRIMOD_BENCH_FULL_SNAPSHOT_H_

#include <stdint.h>
#include <string.h>

#include "kavrimod.h"

namespace kavri::bench {

inline void FillFullSnapshot(uint8_t (&snapshot)[KAVRI_SNAPSHOT_SIZE]) {
  memset(snapshot, 0, sizeof snapshot);
  snapshot[0] = KAVRI_MAX_DEVICES;
  for (uint32_t d = 0; d < KAVRI_MAX_DEVICES; ++d) {
    uint8_t* record = snapshot + KAVRI_SNAPSHOT_RECORDS_OFFSET + d * KAVRI_RECORD_SIZE;
    record[KAVRI_RECORD_NAME_OFFSET] = static_cast<uint8_t>('a' + d);
    record[KAVRI_RECORD_PORTS_IN_USE_OFFSET] = 4;
    record[KAVRI_RECORD_OPEN_FLAG_OFFSET] = 1;
  }
}

}  // namespace kavri::bench

#endif  // KAVRIMOD_BENCH_FULL_SNAPSHOT_H_
