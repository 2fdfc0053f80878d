// SPDX-License-Identifier: MIT
// The Win32 seam: the only platform functions the library core calls.
//
// On Windows this header includes the system's own declarations. On other
// hosts it declares the functions below with their Win32 names, C linkage,
// Win32 signatures and the Win32 calling convention (WINAPI: stdcall on
// 32-bit x86, the platform's default elsewhere); an implementation of them
// (the Linux platform layer, or a test's fake) is linked with the core. The
// core also defines DllMain, which the platform runs at load
// (DLL_PROCESS_ATTACH) and unload (DLL_PROCESS_DETACH); the core never calls
// it itself.
#ifndef KAVRIMOD_SRC_SEAM_WIN32_H_
#define KAVRIMOD_SRC_SEAM_WIN32_H_

#if defined(_WIN32)

#include <windows.h>

#else  // !defined(_WIN32)

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__)
#define WINAPI __attribute__((stdcall))
#else
#define WINAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef void *HANDLE;
typedef HANDLE HINSTANCE;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef const char *LPCSTR;
typedef DWORD *LPDWORD;
typedef size_t SIZE_T;
typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;  // NOLINT(bugprone-reserved-identifier): the Win32 name
typedef struct _OVERLAPPED *LPOVERLAPPED;  // NOLINT(bugprone-reserved-identifier): the Win32 name
typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID);

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_WRITE 0x0002u
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_IO_PENDING 997u
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define INFINITE 0xFFFFFFFFu
#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// What the core relies on of each function; the rest is Win32's own
// contract. A failing call sets the calling thread's last error.

// Bit 31 set on the 9x family (the core then opens \\.\kavrimod.vxd), clear
// on NT; nothing else of the value is read.
DWORD WINAPI GetVersion(void);
// Opens the driver endpoint NAME of "\\.\NAME" (the core passes only the two
// device paths): a handle for DeviceIoControl, usable from every thread at
// once, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when no driver is
// there (the library's status 10) and another error otherwise.
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                   HANDLE template_file);
// A named, paging-file backed (INVALID_HANDLE_VALUE), PAGE_READWRITE section
// shared by every process that names it; the last error is
// ERROR_ALREADY_EXISTS when another holder made it first (and 0 otherwise).
// NULL on failure.
HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD max_high, DWORD max_low,
                          LPCSTR name);
// Maps the whole section (bytes 0) read-write, zero-filled when new; NULL on
// failure.
LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes);
// Unmaps a view of MapViewOfFile.
BOOL WINAPI UnmapViewOfFile(LPCVOID base);
// One synchronous request to the driver (overlapped is always NULL), from any
// thread at once on the same handle: TRUE with *returned the number of
// output bytes the driver wrote, or FALSE with the driver's or the
// transport's Win32 error as the last error. A reply may grant a device's
// memory window, which the platform maps below 4 GiB before it returns.
BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped);
// The calling thread's own last error.
DWORD WINAPI GetLastError(void);
// Closes a handle of any of these functions; closing the driver handle ends
// its connections and unmaps the windows granted through it.
BOOL WINAPI CloseHandle(HANDLE object);
// The calling process's id, as the driver knows the process.
DWORD WINAPI GetCurrentProcessId(void);
// An unnamed, manual-reset event (the core passes no name and
// manual_reset TRUE); NULL on failure.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name);
// Runs `start(param)` on another thread (flags 0, the default stack); its
// handle is signalled once the routine has returned. NULL on failure.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD thread_id);
// Waits on an event or a thread: WAIT_OBJECT_0 once it is signalled,
// WAIT_TIMEOUT after `milliseconds` (INFINITE: never; 0: a look).
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Signals an event of CreateEventA; it stays signalled (manual reset).
BOOL WINAPI SetEvent(HANDLE event);

#ifdef __cplusplus
}
#endif

#endif  // defined(_WIN32)

#ifdef __cplusplus
extern "C" {
#endif

// Defined by the core.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

#ifdef __cplusplus
}
#endif

#endif  // KAVRIMOD_SRC_SEAM_WIN32_H_
