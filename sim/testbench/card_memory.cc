// SPDX-License-Identifier: MIT
#include "testbench/card_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace kavri::sim {

std::shared_ptr<CardMemoryView> CardMemoryView::Map(Driver& driver, const Name& name, std::string* why) {
  uint32_t size = 0;
  uint64_t registration = 0;
  const UniqueFd fd = driver.WindowOf(name, &size, &registration);
  if (!fd.valid()) {
    *why = driver.Describe(name) ? "device " + NameText(name) + " has no memory" : "unknown device " + NameText(name);
    return nullptr;
  }
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) {
    *why = std::string("cannot map the memory of ") + NameText(name) + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<CardMemoryView>(new CardMemoryView(static_cast<uint8_t*>(base), size, registration));
}

CardMemoryView::~CardMemoryView() { munmap(bytes_, size_); }

std::string CardMemoryView::CheckRange(const Name& name, uint32_t offset, uint32_t length) const {
  if (static_cast<uint64_t>(offset) + length <= size_) return "";
  return "offset " + std::to_string(offset) + " and length " + std::to_string(length) + " pass the end of " +
         NameText(name) + "'s " + std::to_string(size_) + " bytes";
}

namespace {

// Maps the whole window for the one copy; the copy is done byte by byte on
// volatile memory, since the device's opener may write it at the same time.
std::string Copy(Driver& driver, const Name& name, uint32_t offset, uint32_t length, uint8_t* data, bool write) {
  std::string why;
  const std::shared_ptr<CardMemoryView> view = CardMemoryView::Map(driver, name, &why);
  if (!view) return why;
  if (why = view->CheckRange(name, offset, length); !why.empty()) return why;
  volatile uint8_t* bytes = view->bytes() + offset;
  for (uint32_t i = 0; i < length; ++i) {
    if (write) {
      bytes[i] = data[i];
    } else {
      data[i] = bytes[i];
    }
  }
  return "";
}

}  // namespace

std::string ReadCardMemory(Driver& driver, const Name& name, uint32_t offset, uint32_t length, uint8_t* data) {
  return Copy(driver, name, offset, length, data, false);
}

std::string WriteCardMemory(Driver& driver, const Name& name, uint32_t offset, const uint8_t* data, uint32_t length) {
  return Copy(driver, name, offset, length, const_cast<uint8_t*>(data), true);
}

bool NameFromText(const std::string& text, Name* name) {
  if (text.empty() || text.size() >= kNameSize || text.find('\0') != std::string::npos) return false;
  *name = Name{};
  std::memcpy(name->data(), text.data(), text.size());
  return true;
}

std::string NameText(const Name& name) { return std::string(reinterpret_cast<const char*>(name.data())); }

}  // namespace kavri::sim
