// SPDX-License-Identifier: MIT
// The library's attach to and detach from the driver, run by the platform
// through DllMain when it loads and unloads the library.
#include <stdint.h>

#include "connection/connection.h"
#include "connection/status.h"
#include "seam/win32.h"
#include "protocol/wire_format.h"

namespace kavri {
namespace {

constexpr char kNtDevicePath[] = "\\\\.\\kavrimod";
constexpr char kWin9xDevicePath[] = "\\\\.\\kavrimod.vxd";
constexpr char kSectionName[] = "KAVRI32 Shared Memory";
constexpr DWORD kSectionSize = 1;

// The shared section, held for as long as the library is attached. Nothing
// but attach and detach touches it.
HANDLE section_handle = nullptr;
void* section_view = nullptr;

HANDLE OpenDriver() {
  const bool win9x = (GetVersion() & 0x80000000u) != 0;
  if (win9x) {
    return CreateFileA(kWin9xDevicePath, 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  return CreateFileA(kNtDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

void Attach() {
  HANDLE driver = OpenDriver();
  if (driver == INVALID_HANDLE_VALUE) {
    SetConnection(StatusFromLastError(), driver);
    return;
  }
  section_handle = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSectionSize, kSectionName);
  if (section_handle != nullptr) {
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    section_view = MapViewOfFile(section_handle, FILE_MAP_WRITE, 0, 0, 0);
    if (section_view != nullptr) {
      if (!existed) static_cast<volatile uint8_t*>(section_view)[0] = 0;
      SetConnection(KAVRI_STATUS_SUCCESS, driver);
      return;
    }
    CloseHandle(section_handle);
    section_handle = nullptr;
  }
  CloseHandle(driver);
  SetConnection(KAVRI_STATUS_NOT_ENOUGH_MEMORY, driver);
}

void Detach() {
  if (ConnectionStatus() != KAVRI_STATUS_SUCCESS) return;
  uint8_t in[kProcessDetach.in_size];
  uint8_t out[kProcessDetach.out_size] = {};
  wire::Store32(in + protocol::ProcessDetachIn::kReserved.offset, 0);
  wire::Store32(in + protocol::ProcessDetachIn::kPid.offset, GetCurrentProcessId());
  SendRequest(kProcessDetach, in, out);  // whatever the driver answers, detach goes on
  CloseHandle(DriverHandle());
  UnmapViewOfFile(section_view);
  section_view = nullptr;
  CloseHandle(section_handle);
  section_handle = nullptr;
}

}  // namespace
}  // namespace kavri

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      kavri::Attach();
      break;
    case DLL_PROCESS_DETACH:
      kavri::Detach();
      break;
    default:
      break;
  }
  return TRUE;
}
