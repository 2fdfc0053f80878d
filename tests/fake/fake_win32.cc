// SPDX-License-Identifier: MIT
// Call lines recorded by the fake, one per seam call:
//   GetVersion
//   CreateFileA <name> <access hex> <share> <sa> <disposition> <flags hex> <template>
//   CreateFileMappingA <file> <sa> <protect> <max_high> <max_low> <name>
//   MapViewOfFile <mapping> <access> <offset_high> <offset_low> <bytes>
//   UnmapViewOfFile <view>          (the section view prints as "view")
//   DeviceIoControl <code hex> <in_size> <out_size> <overlapped>
//   CloseHandle <handle>            ("driver", "section", "event#N", "thread#N")
//   GetCurrentProcessId
//   CreateEventA <sa> <manual> <initial> <name>  (as event#N)
//   CreateThread <sa> <stack> <flags>            (as thread#N)
//   SetEvent event#N
//   WaitForSingleObject <handle> <ms>            (zero-time tests are counted, not recorded)
// Null pointers print as 0.
#include "fake_win32.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

namespace kavri::testing {
namespace {

// Answers the Win32 calls of the library under test from one shared FakeWin32 object. A seam
// function typically records its call as a line, then returns what the fields or the reply queue
// script, and a scripted failure leaves its code in last_error, kept per thread as on Win32.
// DeviceIoControl also stores the request before it takes an answer. Events and threads live in a
// handle table of their own, and each object has its own mutex for waiting, so a blocked wait
// holds up neither the table nor the call log. Reset comes before scripting, since it drops queued
// replies.
thread_local DWORD last_error = 0;

std::string Hex(uint32_t v) {
  // The longest result, "0xffffffff", takes 11 bytes with its terminator.
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Tells only whether there is a pointer, not its address, so expected lines stay the same from run
// to run.
std::string Ptr(const void* p) { return p == nullptr ? "0" : "ptr"; }

// Events and threads are real objects behind their handles.
struct Object {
  enum Kind { kEvent, kThread } kind;
  std::string name;
  // Guards `signalled`; waiters sleep on `changed` with this mutex.
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;  // event set, or thread ended
  // Stays empty for an event, which is why CloseHandle tests joinable() first.
  std::thread thread;
  explicit Object(Kind k, std::string n) : kind(k), name(std::move(n)) {}
};

// Guards the table and the serial number. Reset takes it while holding the fake's mutex_, so code
// that holds objects_mutex must not call a FakeWin32 method that locks mutex_: the opposite order
// could deadlock.
std::mutex objects_mutex;
std::map<HANDLE, Object*> objects;
// Shared by both kinds: an event created first is event#1, a thread created next is thread#2.
int object_serial = 0;

// The pointer is used after the lock is released, so it is valid only until CloseHandle deletes
// the object.
Object* Find(HANDLE h) {
  std::lock_guard<std::mutex> lock(objects_mutex);
  auto it = objects.find(h);
  return it == objects.end() ? nullptr : it->second;
}

HANDLE Add(Object::Kind kind, const char* prefix, Object** out) {
  std::lock_guard<std::mutex> lock(objects_mutex);
  auto* object = new Object(kind, prefix + std::to_string(++object_serial));
  // The object's address doubles as its handle, which keeps handles distinct as long as their
  // objects live.
  objects[object] = object;
  *out = object;
  return object;
}

// The driver and the section are plain scripted values with no Object behind them, so they are
// compared before the table is searched.
std::string HandleName(HANDLE h) {
  FakeWin32& fake = FakeWin32::Get();
  if (h == fake.driver) return "driver";
  if (h == fake.section) return "section";
  if (h == INVALID_HANDLE_VALUE) return "invalid";
  if (Object* object = Find(h)) return object->name;
  return "unknown";
}

void Signal(Object* object) {
  {
    // Setting the flag under the mutex keeps a waiter from missing it between its test and its
    // sleep. Nothing clears the flag again, so later waits on the object return at once.
    std::lock_guard<std::mutex> lock(object->mutex);
    object->signalled = true;
  }
  object->changed.notify_all();
}

}  // namespace

FakeWin32& FakeWin32::Get() {
  // Built on first use, and the constructor runs Reset, so the defaults hold even before a test
  // calls it.
  static FakeWin32 fake;
  return fake;
}

void FakeWin32::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  version = 0x0A280105;
  driver = reinterpret_cast<HANDLE>(0xD00D);
  driver_open_error = 0;
  driver_fails = false;
  section = reinterpret_cast<HANDLE>(0x5EC7);
  section_fails = false;
  section_error = 0;
  view_fails = false;
  // MapViewOfFile hands out this very array, so what the library writes through its view can be
  // read here; bytes not written since Reset still read 0xA5.
  memset(section_bytes, 0xA5, sizeof section_bytes);
  process_id = 0x00C0FFEE;
  event_fails = false;
  thread_fails = false;
  zero_time_waits_.store(0);
  {
    // Only the numbering restarts. Objects that are still open stay in the table, and OpenObjects
    // goes on counting them.
    std::lock_guard<std::mutex> objects_lock(objects_mutex);
    object_serial = 0;
  }
  calls_.clear();
  requests_.clear();
  replies_.clear();
  responder_ = nullptr;
}

void FakeWin32::Reply(std::vector<uint8_t> bytes, DWORD returned) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(ScriptedReply{false, 0, std::move(bytes), returned});
}

void FakeWin32::ReplyStatus(int32_t status, std::vector<uint8_t> data) {
  // The status goes first, in little-endian order: status 6 with data {0xAA} queues 06 00 00 00
  // AA. mutex_ is not held here because Reply locks it, and it is not recursive.
  std::vector<uint8_t> bytes = Le32(static_cast<uint32_t>(status));
  bytes.insert(bytes.end(), data.begin(), data.end());
  Reply(std::move(bytes));
}

void FakeWin32::FailNext(DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Failures share the queue with replies, so a mixed script plays back in the order it was
  // written.
  replies_.push_back(ScriptedReply{true, error, {}, 0});
}

std::vector<IoctlCall> FakeWin32::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

IoctlCall FakeWin32::LastRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no request yet, the result is a default IoctlCall: code 0 and no input.
  return requests_.empty() ? IoctlCall{} : requests_.back();
}

size_t FakeWin32::RequestCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

std::vector<std::string> FakeWin32::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeWin32::CallsTo(const std::string& function) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& line : calls_) {
    // The name must end the line or be followed by a space. "CreateFile" thus selects nothing,
    // although "CreateFileA ..." starts with it, and "GetVersion" matches its line without
    // arguments.
    if (line.compare(0, function.size(), function) == 0 &&
        (line.size() == function.size() || line[function.size()] == ' ')) {
      lines.push_back(line);
    }
  }
  return lines;
}

void FakeWin32::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued replies, the responder and the count of zero-time waits are kept.
  calls_.clear();
  requests_.clear();
}

void FakeWin32::Record(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(line));
}

void FakeWin32::SetResponder(std::function<ScriptedReply(const IoctlCall&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

ScriptedReply FakeWin32::NextReply(const IoctlCall& call) {
  std::function<ScriptedReply(const IoctlCall&)> responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued answers come before the responder, and each serves one request.
    if (!replies_.empty()) {
      ScriptedReply reply = std::move(replies_.front());
      replies_.pop_front();
      return reply;
    }
    // Copied so that it can run after the lock is released; a responder may then call Requests()
    // or Reply() on the fake without deadlocking.
    responder = responder_;
  }
  // With no responder either, the reply has no bytes, which DeviceIoControl turns into zeros.
  return responder ? responder(call) : ScriptedReply{};
}

void FakeWin32::CountZeroTimeWait() { zero_time_waits_.fetch_add(1); }

uint64_t FakeWin32::ZeroTimeWaits() const { return zero_time_waits_.load(); }

size_t FakeWin32::OpenObjects() const {
  std::lock_guard<std::mutex> lock(objects_mutex);
  return objects.size();
}

void FakeWin32::RecordRequest(IoctlCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(call));
}

std::vector<uint8_t> Le32(uint32_t v) {
  // Le32(0x12345678) gives 78 56 34 12.
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> Le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace kavri::testing

using kavri::testing::FakeWin32;
using kavri::testing::HandleName;
using kavri::testing::Hex;
using kavri::testing::Object;
using kavri::testing::Ptr;
using kavri::testing::last_error;

extern "C" {

DWORD WINAPI GetVersion(void) {
  FakeWin32& fake = FakeWin32::Get();
  fake.Record("GetVersion");
  return fake.version;
}

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                   HANDLE template_file) {
  FakeWin32& fake = FakeWin32::Get();
  fake.Record("CreateFileA " + std::string(name) + " " + Hex(access) + " " + std::to_string(share) + " " + Ptr(sa) +
              " " + std::to_string(disposition) + " " + Hex(flags) + " " + Ptr(template_file));
  // Either field is enough. driver_fails alone makes the open fail with last error 0, which
  // driver_open_error cannot express.
  if (fake.driver_fails || fake.driver_open_error != 0) {
    last_error = fake.driver_open_error;
    return INVALID_HANDLE_VALUE;
  }
  last_error = 0;
  return fake.driver;
}

HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD max_high, DWORD max_low,
                          LPCSTR name) {
  FakeWin32& fake = FakeWin32::Get();
  fake.Record("CreateFileMappingA " + std::string(file == INVALID_HANDLE_VALUE ? "invalid" : HandleName(file)) + " " +
              Ptr(sa) + " " + Hex(protect) + " " + std::to_string(max_high) + " " + std::to_string(max_low) + " " +
              (name == nullptr ? "0" : name));
  if (fake.section_fails) {
    last_error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // A last error can accompany a valid handle: Win32 reports a section that already existed with
  // ERROR_ALREADY_EXISTS in this way.
  last_error = fake.section_error;
  return fake.section;
}

LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  FakeWin32& fake = FakeWin32::Get();
  fake.Record("MapViewOfFile " + HandleName(mapping) + " " + Hex(access) + " " + std::to_string(offset_high) + " " +
              std::to_string(offset_low) + " " + std::to_string(bytes));
  if (fake.view_fails) {
    last_error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return fake.section_bytes;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID base) {
  FakeWin32& fake = FakeWin32::Get();
  fake.Record(std::string("UnmapViewOfFile ") + (base == fake.section_bytes ? "view" : Ptr(base)));
  return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped) {
  FakeWin32& fake = FakeWin32::Get();
  fake.Record("DeviceIoControl " + HandleName(device) + " " + Hex(code) + " " + std::to_string(in_size) + " " +
              std::to_string(out_size) + " " + Ptr(overlapped));
  const auto* in_bytes = static_cast<const uint8_t*>(in);
  kavri::testing::IoctlCall call{code, std::vector<uint8_t>(in_bytes, in_bytes + in_size), in_size, out_size};
  // Stored before the answer is chosen, so failed requests count too, and a responder that asks
  // for LastRequest() can find the request it is answering.
  fake.RecordRequest(call);
  kavri::testing::ScriptedReply reply = fake.NextReply(call);
  if (reply.fail) {
    last_error = reply.error;
    return FALSE;
  }
  // An unscripted request is answered with an all-zero reply: status 0.
  if (reply.bytes.empty()) reply.bytes.assign(out_size, 0);
  // An 8-byte reply to a 4-byte output copies 4 bytes and reports 4. A shorter reply leaves the
  // rest of the output untouched. A scripted `returned` is passed on as it is, even if it differs
  // from the bytes copied.
  const size_t n = reply.bytes.size() < out_size ? reply.bytes.size() : out_size;
  memcpy(out, reply.bytes.data(), n);
  *returned = reply.returned == UINT32_MAX ? static_cast<DWORD>(n) : reply.returned;
  last_error = 0;
  return TRUE;
}

DWORD WINAPI GetLastError(void) { return last_error; }

BOOL WINAPI CloseHandle(HANDLE object) {
  FakeWin32& fake = FakeWin32::Get();
  // The name is looked up before the entry is erased below; afterwards it would print as
  // "unknown".
  fake.Record("CloseHandle " + HandleName(object));
  Object* found = nullptr;
  {
    // The entry is removed under the lock, but the join happens outside it, since the ending
    // thread may still need the table, for instance in SetEvent.
    std::lock_guard<std::mutex> lock(kavri::testing::objects_mutex);
    auto it = kavri::testing::objects.find(object);
    if (it != kavri::testing::objects.end()) {
      found = it->second;
      kavri::testing::objects.erase(it);
    }
  }
  if (found != nullptr) {
    // Closing a thread's handle does not end the thread; the fake keeps it
    // joinable until it ends by itself.
    if (found->thread.joinable()) found->thread.join();
    // Must follow the join, because the last thing the thread does is signal this object.
    delete found;
  }
  return TRUE;
}

DWORD WINAPI GetCurrentProcessId(void) {
  FakeWin32& fake = FakeWin32::Get();
  fake.Record("GetCurrentProcessId");
  return fake.process_id;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  FakeWin32& fake = FakeWin32::Get();
  std::string line = "CreateEventA " + Ptr(sa) + " " + std::to_string(manual_reset) + " " +
                     std::to_string(initial_state) + " " + (name == nullptr ? "0" : name);
  // A failed creation is recorded without the "as" part and uses up no number.
  if (fake.event_fails) {
    fake.Record(line);
    last_error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  Object* event;
  HANDLE handle = kavri::testing::Add(Object::kEvent, "event#", &event);
  // Needs no lock, as no other thread has the handle yet.
  event->signalled = initial_state != FALSE;
  fake.Record(line + " as " + event->name);
  return handle;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD thread_id) {
  FakeWin32& fake = FakeWin32::Get();
  std::string line = "CreateThread " + Ptr(sa) + " " + std::to_string(stack) + " " + std::to_string(flags);
  if (fake.thread_fails) {
    fake.Record(line);
    last_error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  Object* thread;
  HANDLE handle = kavri::testing::Add(Object::kThread, "thread#", &thread);
  // Recorded before the thread starts, so this line precedes whatever the new thread records.
  fake.Record(line + " as " + thread->name);
  if (thread_id != nullptr) *thread_id = 0x7777;
  // The thread signals its own object once the routine returns, which is what ends a wait on its
  // handle. The routine's result is dropped.
  thread->thread = std::thread([thread, start, param] {
    start(param);
    kavri::testing::Signal(thread);
  });
  return handle;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  FakeWin32& fake = FakeWin32::Get();
  Object* object = kavri::testing::Find(handle);
  if (milliseconds == 0) {
    fake.CountZeroTimeWait();
  } else {
    // Recorded before blocking, so another thread can see that the wait has begun.
    fake.Record("WaitForSingleObject " + HandleName(handle) + " " + std::to_string(milliseconds));
  }
  if (object == nullptr) return 0xFFFFFFFFu;  // WAIT_FAILED
  std::unique_lock<std::mutex> lock(object->mutex);
  // INFINITE is 0xFFFFFFFF and would otherwise be taken as some 49 days. A time of 0 goes to
  // wait_for, which tests the flag and returns without waiting for a signal.
  if (milliseconds == INFINITE) {
    object->changed.wait(lock, [object] { return object->signalled; });
  } else if (!object->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                       [object] { return object->signalled; })) {
    return WAIT_TIMEOUT;
  }
  return WAIT_OBJECT_0;
}

BOOL WINAPI SetEvent(HANDLE event) {
  FakeWin32& fake = FakeWin32::Get();
  fake.Record("SetEvent " + HandleName(event));
  Object* object = kavri::testing::Find(event);
  if (object == nullptr) return FALSE;
  kavri::testing::Signal(object);
  return TRUE;
}

}  // extern "C"
