// SPDX-License-Identifier: MIT
#include "bench/card_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace kavri::sim {

namespace {

// The named device's window and its size, when `length` bytes at `offset`
// lie within it; else an invalid descriptor and why not in *why.
UniqueFd WindowFor(Driver& driver, const Name& name, uint32_t offset, uint32_t length, uint32_t* size,
                   std::string* why) {
  UniqueFd fd = driver.WindowOf(name, size);
  if (!fd.valid()) {
    *why = driver.Describe(name) ? "device " + NameText(name) + " has no memory" : "unknown device " + NameText(name);
  } else if (static_cast<uint64_t>(offset) + length > *size) {
    *why = "offset " + std::to_string(offset) + " and length " + std::to_string(length) + " pass the end of " +
           NameText(name) + "'s " + std::to_string(*size) + " bytes";
    fd.Reset();
  }
  return fd;
}

// Maps the whole window for the one copy; the copy is done byte by byte on
// volatile memory, since the device's opener may write it at the same time.
std::string Copy(Driver& driver, const Name& name, uint32_t offset, uint32_t length, uint8_t* data, bool write) {
  uint32_t size = 0;
  std::string why;
  const UniqueFd fd = WindowFor(driver, name, offset, length, &size, &why);
  if (!fd.valid()) return why;
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED)
    return std::string("cannot map the memory of ") + NameText(name) + ": " + std::strerror(errno);
  volatile uint8_t* bytes = static_cast<volatile uint8_t*>(base) + offset;
  for (uint32_t i = 0; i < length; ++i) {
    if (write) {
      bytes[i] = data[i];
    } else {
      data[i] = bytes[i];
    }
  }
  munmap(base, size);
  return "";
}

}  // namespace

std::string CheckCardRange(Driver& driver, const Name& name, uint32_t offset, uint32_t length) {
  uint32_t size = 0;
  std::string why;
  WindowFor(driver, name, offset, length, &size, &why);
  return why;
}

std::string ReadCardMemory(Driver& driver, const Name& name, uint32_t offset, uint32_t length, uint8_t* data) {
  return Copy(driver, name, offset, length, data, false);
}

std::string WriteCardMemory(Driver& driver, const Name& name, uint32_t offset, const uint8_t* data, uint32_t length) {
  // Dropping const is sound because Copy only reads `data` when `write` is true.
  return Copy(driver, name, offset, length, const_cast<uint8_t*>(data), true);
}

bool NameFromText(const std::string& text, Name* name) {
  // The size limit keeps a zero byte at the end, where NameText stops; an inner zero would cut the
  // name short there. On false, *name is left untouched.
  if (text.empty() || text.size() >= kNameSize || text.find('\0') != std::string::npos) return false;
  *name = Name{};
  std::memcpy(name->data(), text.data(), text.size());
  return true;
}

std::string NameText(const Name& name) { return std::string(reinterpret_cast<const char*>(name.data())); }

}  // namespace kavri::sim
