#include "library.h"

#include <iostream>
#include <utility>

#include "format.h"
#include "kavrimod.h"

namespace kavri::tool {

std::string StatusText(int32_t status) {
  char text[64] = {};
  KavriGetErrorText(status, text, sizeof text);
  return text;
}

const char* StatusName(int32_t status) {
  switch (status) {
#define KAVRI_STATUS_NAME_(code, name, text) \
  case code:                                 \
    return #name;
    KAVRI_STATUS_TABLE(KAVRI_STATUS_NAME_)
#undef KAVRI_STATUS_NAME_
  }
  return nullptr;
}

ToolFailure StatusFailure(std::string_view operation, int32_t status) {
  return ToolFailure::OfStatus(status, StatusLine(operation, status, StatusText(status)));
}

void Check(std::string_view operation, int32_t status) {
  if (status != KAVRI_STATUS_SUCCESS) throw StatusFailure(operation, status);
}

OpenDevice::OpenDevice(std::string name) : name_(std::move(name)) {
  Check("open " + name_, KavriOpenDevice(name_.c_str(), &handle_));
  open_ = true;
}

OpenDevice::~OpenDevice() {
  if (!open_) return;
  // Only reached while another failure is on its way out; that one is the
  // exit status, but a refused close is still said.
  const int32_t status = KavriCloseDevice(handle_);
  if (status != KAVRI_STATUS_SUCCESS) std::cerr << StatusLine("close " + name_, status, StatusText(status)) << "\n";
}

MemoryWindow OpenDevice::Window() const {
  MemoryWindow window;
  Check("memory window of " + name_, KavriGetPhysMem(handle_, &window.base));
  Check("memory size of " + name_, KavriGetMemSize(handle_, &window.size));
  return window;
}

void OpenDevice::Close() {
  open_ = false;
  Check("close " + name_, KavriCloseDevice(handle_));
}

}  // namespace kavri::tool
