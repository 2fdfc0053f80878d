// SPDX-License-Identifier: MIT
#include "memory/closes.h"

namespace kavri::memory {
namespace {

constexpr uint32_t kSlotBits = 6;

CloseSlot close_slots[1u << kSlotBits];

}  // namespace

// Handles are the driver's tokens, often small and consecutive: a
// multiplicative hash spreads them over the slots.
CloseSlot& CloseSlotOf(uint32_t handle) { return close_slots[(handle * 0x9E3779B1u) >> (32 - kSlotBits)]; }

void BeginClose(uint32_t handle) { CloseSlotOf(handle).begun.fetch_add(1, std::memory_order_seq_cst); }

void EndClose(uint32_t handle) { CloseSlotOf(handle).ended.fetch_add(1, std::memory_order_release); }

}  // namespace kavri::memory
