// SPDX-License-Identifier: MIT
// A Win32 seam that answers every driver request at once with status 0 and
// a zero reply, so that benchmarks of the core measure the core alone.
#include <string.h>

#include "seam/win32.h"

namespace {
uint8_t section[4096];
thread_local DWORD last_error = 0;
}  // namespace

extern "C" {

DWORD WINAPI GetVersion(void) { return 0x0A280105; }
HANDLE WINAPI CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  return reinterpret_cast<HANDLE>(0xD00D);
}
HANDLE WINAPI CreateFileMappingA(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR) {
  return reinterpret_cast<HANDLE>(0x5EC7);
}
LPVOID WINAPI MapViewOfFile(HANDLE, DWORD, DWORD, DWORD, SIZE_T) { return section; }
BOOL WINAPI UnmapViewOfFile(LPCVOID) { return TRUE; }
BOOL WINAPI DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID out, DWORD out_size, LPDWORD returned, LPOVERLAPPED) {
  memset(out, 0, out_size);
  *returned = out_size;
  return TRUE;
}
DWORD WINAPI GetLastError(void) { return last_error; }
BOOL WINAPI CloseHandle(HANDLE) { return TRUE; }
DWORD WINAPI GetCurrentProcessId(void) { return 1234; }
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
  last_error = 1;
  return nullptr;
}
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
  last_error = 1;
  return nullptr;
}
DWORD WINAPI WaitForSingleObject(HANDLE, DWORD) { return WAIT_TIMEOUT; }
BOOL WINAPI SetEvent(HANDLE) { return TRUE; }

}  // extern "C"
