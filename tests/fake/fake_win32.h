// SPDX-License-Identifier: MIT
// A scripted fake of the Win32 seam for unit tests of the library core.
//
// It records every seam call in order (as a readable line) and every
// DeviceIoControl with its code, exact input bytes and both sizes, and
// answers from a script: handles and last errors for the attach sequence,
// reply bytes or a failure for each driver request. Unscripted requests get
// an all-zero reply (status 0).
//
// Events and threads are real (a condition variable and std::thread), so the
// library's waits run as they would on a platform; each can be scripted to
// fail.
#ifndef KAVRIMOD_TESTS_FAKE_FAKE_WIN32_H_
#define KAVRIMOD_TESTS_FAKE_FAKE_WIN32_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "seam/win32.h"

namespace kavri::testing {

struct IoctlCall {
  uint32_t code = 0;
  std::vector<uint8_t> in;  // exactly in_size bytes
  uint32_t in_size = 0;
  uint32_t out_size = 0;
};

// One scripted answer to a DeviceIoControl call.
struct ScriptedReply {
  bool fail = false;             // return FALSE ...
  DWORD error = 0;               // ... with this last error
  std::vector<uint8_t> bytes;    // written to the start of the output (at most out_size)
  DWORD returned = UINT32_MAX;   // count of returned bytes; UINT32_MAX: bytes.size()
};

class FakeWin32 {
 public:
  static FakeWin32& Get();

  // Forgets every call and every script, and restores the defaults: an NT
  // platform, a driver that opens, a section that is new and maps.
  void Reset();

  // ---- attach sequence ----
  DWORD version = 0x0A280105;  // bit 31 clear: the NT family
  HANDLE driver = reinterpret_cast<HANDLE>(0xD00D);
  DWORD driver_open_error = 0;  // not 0: CreateFileA fails with it
  bool driver_fails = false;    // CreateFileA fails, with driver_open_error
  HANDLE section = reinterpret_cast<HANDLE>(0x5EC7);
  bool section_fails = false;  // CreateFileMappingA returns NULL
  DWORD section_error = 0;     // last error after a successful CreateFileMappingA
  bool view_fails = false;     // MapViewOfFile returns NULL
  uint8_t section_bytes[4096];
  DWORD process_id = 0x00C0FFEE;

  // ---- driver requests ----
  // Queues the answer to the next unanswered request.
  void Reply(std::vector<uint8_t> bytes, DWORD returned = UINT32_MAX);
  // Queues a reply of `out_size` bytes: `status`, then `data` from offset 4.
  void ReplyStatus(int32_t status, std::vector<uint8_t> data = {});
  // Queues a failure of the next request: FALSE with `error`.
  void FailNext(DWORD error);
  // Answers every request for which nothing is queued by calling `responder`
  // (from the sending thread); an empty function restores all-zero replies.
  void SetResponder(std::function<ScriptedReply(const IoctlCall&)> responder);

  std::vector<IoctlCall> Requests();
  IoctlCall LastRequest();
  size_t RequestCount();

  // ---- events and threads ----
  // Handles are numbered from 1 again after Reset (event#1, thread#2, ...).
  bool event_fails = false;   // CreateEventA returns NULL
  bool thread_fails = false;  // CreateThread returns NULL
  // The zero-time WaitForSingleObject calls since Reset, from any thread
  // (they are counted, not recorded). Safe to read while other threads wait,
  // so a test can let a waiting call poll a number of times before it acts.
  uint64_t ZeroTimeWaits() const;
  // The events and threads created and not yet closed.
  size_t OpenObjects() const;

  // Every seam call so far, in order, one line each (see fake_win32.cc for
  // the forms), and the lines of the calls of one function.
  std::vector<std::string> Calls();
  std::vector<std::string> CallsTo(const std::string& function);
  void ClearCalls();

  // Used by the seam functions.
  void Record(std::string line);
  void CountZeroTimeWait();
  ScriptedReply NextReply(const IoctlCall& call);
  void RecordRequest(IoctlCall call);

 private:
  FakeWin32() { Reset(); }
  std::mutex mutex_;
  std::atomic<uint64_t> zero_time_waits_{0};
  std::vector<std::string> calls_;
  std::vector<IoctlCall> requests_;
  std::deque<ScriptedReply> replies_;
  std::function<ScriptedReply(const IoctlCall&)> responder_;
};

// Little-endian byte helpers for building expected requests and replies.
std::vector<uint8_t> Le32(uint32_t value);
std::vector<uint8_t> Le16(uint16_t value);
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_FAKE_FAKE_WIN32_H_
