// SPDX-License-Identifier: MIT
// What every snapshot reply must show, whatever requests came before.
#ifndef KAVRIMOD_TESTS_SIM_SNAPSHOT_INVARIANTS_H_
#define KAVRIMOD_TESTS_SIM_SNAPSHOT_INVARIANTS_H_

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "request_builders.h"

namespace kavri::sim::testing {

// Walks the records of one snapshot and compares each with those before it: names, ports and
// address ranges gather in sets and a list that outlive the loop turn, so a clash shows at the
// later record. The first failed ASSERT ends this function only; the calling test carries on.
inline void CheckInvariants(const Bytes& snap, uint32_t max_window_size) {
  const uint16_t count = SnapshotCount(snap);
  ASSERT_LE(count, 8);
  std::set<std::string> names;
  std::set<uint32_t> ports;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint16_t k = 0; k < count; ++k) {
    const uint8_t* r = Record(snap, k);
    ASSERT_EQ(r[8], 0);
    ASSERT_NE(r[0], 0) << "no empty name";
    ASSERT_TRUE(names.insert(RecordName(r)).second) << "names are unique";
    ASSERT_EQ(r[221], 0) << "id zero-terminated";
    const uint32_t in_use = wire::Load32(r + 25);
    ASSERT_LE(in_use, 32u);
    for (uint32_t i = 0; i < in_use; ++i) {
      const uint32_t port = wire::Load32(r + 29 + 4 * i);
      ASSERT_TRUE(port >= 1 && port <= 0xFFFF);
      ASSERT_TRUE(ports.insert(port).second) << "a port belongs to one device";
    }
    const uint32_t size = wire::Load32(r + 17);
    // Held in 64 bits so that base + size cannot wrap: 0xFFFFF000 + 0x1000 gives 0x100000000, not
    // 0. Ranges are half-open, so devices that merely touch pass, and one of size 0 takes no part.
    const uint64_t base = wire::Load32(r + 21);
    ASSERT_LE(size, max_window_size);
    if (size > 0) {
      for (const auto& [b, e] : ranges) ASSERT_TRUE(base + size <= b || e <= base) << "ranges do not overlap";
      ranges.emplace_back(base, base + size);
    }
    const uint32_t open = wire::Load32(r + 222);
    ASSERT_TRUE(open == 0 || open == 1);
    if (open == 0) {
      ASSERT_EQ(wire::Load32(r + 226), 0u);
    }
  }
}

}  // namespace kavri::sim::testing

#endif  // KAVRIMOD_TESTS_SIM_SNAPSHOT_INVARIANTS_H_
