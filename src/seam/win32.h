// SPDX-License-Identifier: MIT
// The Win32 seam: the only platform functions the library core calls.
//
// On Windows this header includes the system's own declarations. On other
// hosts it declares the 13 functions with their Win32 names, C linkage,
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

DWORD WINAPI GetVersion(void);
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                   HANDLE template_file);
HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD max_high, DWORD max_low,
                          LPCSTR name);
LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes);
BOOL WINAPI UnmapViewOfFile(LPCVOID base);
BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped);
DWORD WINAPI GetLastError(void);
BOOL WINAPI CloseHandle(HANDLE object);
DWORD WINAPI GetCurrentProcessId(void);
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name);
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD thread_id);
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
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
