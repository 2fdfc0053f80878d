// SPDX-License-Identifier: MIT
// The simulator's own access to a device's card memory: the shared window
// that the device's opener maps, read and written from outside the client,
// as the card itself would.
#ifndef KAVRIMOD_SIM_BENCH_CARD_MEMORY_H_
#define KAVRIMOD_SIM_BENCH_CARD_MEMORY_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "driver/driver.h"

namespace kavri::sim {

// Copies `length` bytes at `offset` of the named device's memory to or from
// `data`. Returns "" on success, else why not: an unknown device, one
// without memory, a range past the memory's end, a window the simulator
// could not map.
std::string ReadCardMemory(Driver& driver, const Name& name, uint32_t offset, uint32_t length, uint8_t* data);
std::string WriteCardMemory(Driver& driver, const Name& name, uint32_t offset, const uint8_t* data, uint32_t length);

// "" when `length` bytes at `offset` lie within the named device's memory,
// else why not, as ReadCardMemory says it; allocates and copies nothing.
std::string CheckCardRange(Driver& driver, const Name& name, uint32_t offset, uint32_t length);

// A name as the control channel and fixtures give it: at most 8 bytes, none
// of them 0. Returns false for another text.
bool NameFromText(const std::string& text, Name* name);
std::string NameText(const Name& name);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_BENCH_CARD_MEMORY_H_
