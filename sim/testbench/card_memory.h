// SPDX-License-Identifier: MIT
// The simulator's own access to a device's card memory: the shared window
// that the device's opener maps, read and written from outside the client,
// as the card itself would.
#ifndef KAVRIMOD_SIM_TESTBENCH_CARD_MEMORY_H_
#define KAVRIMOD_SIM_TESTBENCH_CARD_MEMORY_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace kavri::sim {

// A device's whole memory window, mapped shared and read-write into the
// simulator for as long as the view lives. The device's opener may write it
// at any time.
class CardMemoryView {
 public:
  // Maps the named device's window. Returns nullptr and sets `why` for an
  // unknown device, one without memory, or a window that cannot be mapped.
  static std::shared_ptr<CardMemoryView> Map(Driver& driver, const Name& name, std::string* why);
  ~CardMemoryView();
  CardMemoryView(const CardMemoryView&) = delete;
  CardMemoryView& operator=(const CardMemoryView&) = delete;

  uint8_t* bytes() const { return bytes_; }
  uint32_t size() const { return size_; }
  // The registration whose window this is (Driver::WindowRegistration).
  uint64_t registration() const { return registration_; }
  // "" when `length` bytes at `offset` lie inside the window, else why not.
  std::string CheckRange(const Name& name, uint32_t offset, uint32_t length) const;

 private:
  CardMemoryView(uint8_t* bytes, uint32_t size, uint64_t registration)
      : bytes_(bytes), size_(size), registration_(registration) {}
  uint8_t* const bytes_;
  const uint32_t size_;
  const uint64_t registration_;
};

// Copies `length` bytes at `offset` of the named device's memory to or from
// `data`. Returns "" on success, else why not: an unknown device, one
// without memory, a range past the memory's end, a window the simulator
// could not map.
std::string ReadCardMemory(Driver& driver, const Name& name, uint32_t offset, uint32_t length, uint8_t* data);
std::string WriteCardMemory(Driver& driver, const Name& name, uint32_t offset, const uint8_t* data, uint32_t length);

// A name as the control channel and fixtures give it: at most 8 bytes, none
// of them 0. Returns false for another text.
bool NameFromText(const std::string& text, Name* name);
std::string NameText(const Name& name);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_TESTBENCH_CARD_MEMORY_H_
