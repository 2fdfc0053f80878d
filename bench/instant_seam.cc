// A Win32 seam that answers every driver request at once with status 0 and
// a zero reply, so that benchmarks of the core measure the core alone.
#include <string.h>

#include "seam/win32.h"

namespace {
uint8_t section[4096];
thread_local DWORD last_error = 0;
}  // namespace

extern "C" {

DWORD GetVersion(void) { return 0x0A280105; }
HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  return reinterpret_cast<HANDLE>(0xD00D);
}
HANDLE CreateFileMappingA(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR) {
  return reinterpret_cast<HANDLE>(0x5EC7);
}
LPVOID MapViewOfFile(HANDLE, DWORD, DWORD, DWORD, SIZE_T) { return section; }
BOOL UnmapViewOfFile(LPCVOID) { return TRUE; }
BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID out, DWORD out_size, LPDWORD returned, LPOVERLAPPED) {
  memset(out, 0, out_size);
  *returned = out_size;
  return TRUE;
}
DWORD GetLastError(void) { return last_error; }
BOOL CloseHandle(HANDLE) { return TRUE; }
DWORD GetCurrentProcessId(void) { return 1234; }
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
  last_error = 1;
  return nullptr;
}
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
  last_error = 1;
  return nullptr;
}
DWORD WaitForSingleObject(HANDLE, DWORD) { return WAIT_TIMEOUT; }
BOOL SetEvent(HANDLE) { return TRUE; }

}  // extern "C"
