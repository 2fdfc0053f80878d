// SPDX-License-Identifier: MIT
// DeviceIoControl against a fake driver speaking transport/message_format.h: the
// request and reply as laid out there, memory grants and revokes, malformed
// replies, a driver that goes away, and threads sending at once.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform_testing.h"
#include "seam/win32.h"
#include "transport/message_format.h"
#include "win32_errors.h"

namespace kavri::platform::testing {
namespace {

using protocol::kGrant;
using protocol::kMapped;
using protocol::kReply;
using protocol::kRequest;
using protocol::kRevoke;
// Exercises CreateFileA, DeviceIoControl and CloseHandle while a FakeDriver serves the other end
// of a socket in the test's directory. A test passes Start a serve function that receives requests
// and sends scripted replies, grants or revokes; it then opens a handle and checks result, last
// error, byte count and buffer. Serve functions run on threads of their own, so what they share
// with the test is mostly guarded by mu_. Connection 0 is made when the handle is opened, and
// other sending threads connect for themselves. The code below has to arrive unchanged as a
// request's second word.
constexpr uint32_t kCode = 0x85702024;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// Builds a message from 32-bit words in the order given: {kGrant, 1, 4096} becomes 12 bytes of
// kind, token and size. Nothing is checked, so tests can also build messages that break the
// format.
std::vector<uint8_t> Fields(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) Put32(&bytes, v);
  return bytes;
}

// Returns a descriptor that the caller has to close, or -1 on failure; a short write counts as a
// failure too. pwrite leaves the file offset at 0.
int SharedObject(size_t size, uint8_t fill) {
  const int fd = memfd_create("window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  std::vector<uint8_t> bytes(size, fill);
  if (pwrite(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) return -1;
  return fd;
}

// msync fails with ENOMEM on a range that is not mapped, which tests an address without touching
// it and risking a fault. The address has to be page-aligned, and a length of 1 covers only the
// page it starts.
bool IsMapped(uint32_t address) {
  return msync(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 1, MS_ASYNC) == 0;
}

class DeviceIoTest : public DeviceDirTest {
 protected:
  void Start(FakeDriver::Serve serve) { driver_ = std::make_unique<FakeDriver>(dir() + "/kavrimod", serve); }
  void Stop() { driver_.reset(); }
  // A failed open is recorded but does not stop the test, which goes on with INVALID_HANDLE_VALUE.
  HANDLE Open() {
    HANDLE handle = CreateFileA("\\\\.\\kavrimod", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    return handle;
  }
  // Sends `in` with an 8-byte output prefilled with 0xEE.
  BOOL Call(HANDLE driver, std::vector<uint8_t> in, std::vector<uint8_t>* out, DWORD* returned) {
    // Both presets reveal what the call wrote: a byte still 0xEE was left alone, and a count of 0
    // can only have been set by the call.
    out->assign(8, 0xEE);
    *returned = 0xFFFFFFFF;
    // An empty input goes as a null pointer with length 0, a pair that has to be accepted.
    return DeviceIoControl(driver, kCode, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()), out->data(),
                           8, returned, nullptr);
  }

  FakeDriver* driver() { return driver_.get(); }

  std::mutex mu_;  // guards what serving threads record for the test
  // Declared after mu_ and therefore destroyed before it, since serve functions lock mu_ while the
  // driver runs.
  std::unique_ptr<FakeDriver> driver_;
};

TEST_F(DeviceIoTest, RequestTravelsAsLaidOutAndTheDriversBytesComeBack) {
  std::vector<std::vector<uint8_t>> requests;
  Start([&](int fd, int) {
    // An empty message means that the connection has ended, which stops the loop.
    for (Message m = Receive(fd); !m.bytes.empty(); m = Receive(fd)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests.push_back(m.bytes);
      }
      // Sent after the request is recorded: the reply lets the test continue, and it then expects
      // to find the request in the list.
      Send(fd, ReplyMessage(1, 0, {0x01, 0x02, 0x03}));
    }
  });
  HANDLE handle = Open();
  std::vector<uint8_t> out;
  DWORD returned;
  ASSERT_TRUE(Call(handle, {0x11, 0x22, 0x33, 0x44, 0x55}, &out, &returned)) << "error " << GetLastError();
  EXPECT_EQ(returned, 3u) << "the count is what the driver wrote, not the output size";
  EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  ASSERT_TRUE(Call(handle, {}, &out, &returned));

  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(requests.size(), 2u);
  // Kind, code, input length and room for output, then the input itself: 16 + 5 = 21 bytes. The
  // second request, with no input, is the 16-byte header alone.
  std::vector<uint8_t> expected = Fields({kRequest, kCode, 5, 8});
  expected.insert(expected.end(), {0x11, 0x22, 0x33, 0x44, 0x55});
  EXPECT_EQ(requests[0], expected);
  EXPECT_EQ(requests[1], Fields({kRequest, kCode, 0, 8}));
  CloseHandle(handle);
}

TEST_F(DeviceIoTest, DriverAnswersReachTheCallerAsTheyWereGiven) {
  const struct {
    uint32_t ok;
    uint32_t error;
    BOOL result;
    DWORD last_error;
  } cases[] = {
      {1, 0, TRUE, 0},
      {0, ERROR_INVALID_FUNCTION, FALSE, ERROR_INVALID_FUNCTION},
      {0, ERROR_INVALID_PARAMETER, FALSE, ERROR_INVALID_PARAMETER},
      // A failure without an error would read as success to the caller.
      {0, 0, FALSE, ERROR_GEN_FAILURE},
  };
  // Moves one row per request, so the calls below have to go through the table in the same order,
  // once each.
  size_t next = 0;
  Start([&](int fd, int) {
    for (Message m = Receive(fd); !m.bytes.empty(); m = Receive(fd)) {
      std::lock_guard<std::mutex> lock(mu_);
      const auto& c = cases[next++];  // not after the reply: the test may be over by then
      Send(fd, ReplyMessage(c.ok, c.error, {}));
    }
  });
  HANDLE handle = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ok " << c.ok << " error " << c.error);
    std::vector<uint8_t> out;
    DWORD returned;
    EXPECT_EQ(Call(handle, {1}, &out, &returned), c.result);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.last_error);
    }
    EXPECT_EQ(returned, 0u);
  }
  CloseHandle(handle);
}

// A driver that breaks the protocol fails the call with ERROR_GEN_FAILURE,
// writes nothing into the caller's buffer, and loses that connection; the
// next call connects anew.
TEST_F(DeviceIoTest, MalformedMessagesFailTheCallAndDropOnlyThatConnection) {
  // The call asks for at most 8 bytes, so a reply with 9 is too long. In the row where count and
  // length disagree, the reply announces 4 bytes but carries 8. A grant has three words and a
  // descriptor, a revoke two words and none; the rows break one of these at a time.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool with_fd;
  } cases[] = {
      {"shorter than a kind", {2, 0, 0}, false},
      {"reply header cut short", Fields({kReply, 1}), false},
      {"more output than asked for", ReplyMessage(1, 0, std::vector<uint8_t>(9, 0x99)), false},
      {"count and length disagree", Fields({kReply, 1, 0, 4, 0x99999999, 0x99999999}), false},
      {"ok neither 0 nor 1", Fields({kReply, 2, 0, 0}), false},
      {"reply carrying a descriptor", ReplyMessage(1, 0, {}), true},
      {"unknown kind", Fields({9, 0, 0}), false},
      {"a request from the driver", Fields({kRequest, kCode, 0, 8}), false},
      {"grant without a descriptor", Fields({kGrant, 1, 4096}), false},
      {"grant of the wrong length", Fields({kGrant, 1, 4096, 0}), true},
      {"revoke carrying a descriptor", Fields({kRevoke, 1}), true},
      {"longer than any message", std::vector<uint8_t>(9000, 0x02), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed_by_client = false;
    // The first call uses the connection made by Open, number 0, which gets the bad message. Later
    // connections echo, so the second call succeeds only if the client has connected again.
    Start([&](int fd, int connection) {
      if (connection == 0) {
        if (Receive(fd).bytes.empty()) return;
        const int object = c.with_fd ? SharedObject(4096, 0) : -1;
        Send(fd, c.bytes, object);
        if (object >= 0) close(object);
        // Waits for the client's next move; an empty result means that it closed the connection
        // rather than sending more on it.
        const bool eof = Receive(fd).bytes.empty();
        std::lock_guard<std::mutex> lock(mu_);
        closed_by_client = eof;
        if (!eof) Send(fd, ReplyMessage(1, 0, {}));  // so that a wrong client does not hang
      }
      EchoRequests(fd, connection);
    });
    HANDLE handle = Open();
    std::vector<uint8_t> out;
    DWORD returned;
    EXPECT_FALSE(Call(handle, {0x42}, &out, &returned));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
    EXPECT_TRUE(Call(handle, {0x42}, &out, &returned)) << "error " << GetLastError();
    EXPECT_EQ(out[0], 0x42);
    CloseHandle(handle);
    // Comes before the flag is read, because the serving thread may notice the closed connection
    // later than the calls return.
    Stop();
    EXPECT_TRUE(closed_by_client) << "the client must close a connection that broke the protocol";
  }
}

TEST_F(DeviceIoTest, GrantMapsTheWindowBelow4GiBSharedAndRevokeDetachesIt) {
  // 8208 bytes, not a whole number of 4096-byte pages, so the last byte lies in a third page that
  // is only partly used.
  constexpr uint32_t kSize = 2 * 4096 + 16;
  const int object = SharedObject(kSize, 0x5C);
  ASSERT_GE(object, 0);
  std::vector<std::vector<uint8_t>> mapped;  // the kMapped answers
  Start([&](int fd, int) {
    // Runs while the client is still waiting for its reply, so DeviceIoControl has to map the
    // window and answer in the middle of a call. The answer's words are kind, token and address,
    // which puts the address at byte 8.
    auto grant = [&](uint32_t token) {
      Send(fd, Fields({kGrant, token, kSize}), object);
      Message answer = Receive(fd);
      std::lock_guard<std::mutex> lock(mu_);
      mapped.push_back(answer.bytes);
      return Get32(answer.bytes, 8);
    };
    for (Message m = Receive(fd); !m.bytes.empty(); m = Receive(fd)) {
      std::vector<uint8_t> out;
      // The first input byte, right after the 16-byte header, tells the driver which step to play.
      switch (m.bytes[16]) {
        case 1:  // grant token 7 twice: the same window
          grant(7);
          Put32(&out, grant(7));
          break;
        case 2:  // revoke it, and a token never granted
          Send(fd, Fields({kRevoke, 7}));
          // Token 99 was never granted. Revoking it must do no harm: the call still has to
          // succeed.
          Send(fd, Fields({kRevoke, 99}));
          break;
        case 3:  // a window that the handle's close must take away
          Put32(&out, grant(8));
          break;
      }
      Send(fd, ReplyMessage(1, 0, out));
    }
  });
  HANDLE handle = Open();
  std::vector<uint8_t> out;
  DWORD returned;
  ASSERT_TRUE(Call(handle, {1}, &out, &returned)) << "error " << GetLastError();
  ASSERT_EQ(returned, 4u);
  const uint32_t address = Get32(out, 0);
  ASSERT_NE(address, 0u) << "the window was not mapped";
  // Added in 64 bits, because a 32-bit sum would wrap: 0xFFFFF000 + 8208 would become 0x1010 and
  // pass.
  EXPECT_LE(uint64_t{address} + kSize, kFourGiB);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0], Fields({kMapped, 7, address}));
    EXPECT_EQ(mapped[1], Fields({kMapped, 7, address})) << "a second grant of a token keeps its address";
  }
  // Volatile, so that each access really goes to memory. Otherwise the compiler could reuse the
  // 0x42 stored below when the byte is read again after the revoke.
  auto* window = reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(address));
  EXPECT_EQ(window[0], 0x5C);
  EXPECT_EQ(window[kSize - 1], 0x5C);
  window[100] = 0x42;
  uint8_t seen = 0;
  ASSERT_EQ(pread(object, &seen, 1, 100), 1);
  EXPECT_EQ(seen, 0x42) << "the window is not shared with the driver's object";

  ASSERT_TRUE(Call(handle, {2}, &out, &returned));
  // Another thread may still be polling or copying the window: its range
  // stays readable, but it is the driver's object no longer.
  ASSERT_TRUE(IsMapped(address)) << "revoke left a hole where the window was";
  // The object still holds 0x42 at this offset, so reading 0 shows that other memory has taken the
  // window's place.
  EXPECT_EQ(window[100], 0) << "revoke left the driver's object mapped";
  window[200] = 0x17;
  ASSERT_EQ(pread(object, &seen, 1, 200), 1);
  EXPECT_EQ(seen, 0x5C) << "a write after the revoke reached the driver's object";

  ASSERT_TRUE(Call(handle, {3}, &out, &returned));
  const uint32_t second = Get32(out, 0);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(second, address) << "the revoked window's range was not used again";
  // The 0x42 written through the first window is still in the object, while a range left as it was
  // after the revoke would show 0.
  EXPECT_EQ(reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(second))[100], 0x42)
      << "the new window is not the driver's object";
  EXPECT_TRUE(IsMapped(second));
  CloseHandle(handle);
  EXPECT_FALSE(IsMapped(second)) << "closing the driver handle left its window mapped";
  close(object);
}

TEST_F(DeviceIoTest, DriverThatGoesAwayFailsTheCallAtOnceAndForGood) {
  const struct {
    const char* when;
    bool reads_request;
  } cases[] = {{"before the request is sent", false}, {"after reading the request", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    // Returning from the serve function ends the connection, either at once or after one request
    // has been read and left unanswered.
    Start([&](int fd, int) {
      if (c.reads_request) Receive(fd);
    });
    HANDLE handle = Open();
    // Sending on a closed connection must not raise SIGPIPE.
    if (!c.reads_request) {
      // Makes sure that the connection has ended before the call sends; otherwise the request
      // might still go out and the other case be tested instead.
      ASSERT_TRUE(driver()->WaitForEnded(1));
    }
    std::vector<uint8_t> out;
    DWORD returned;
    EXPECT_FALSE(Call(handle, {1}, &out, &returned));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

    // A new driver at the same place is not the one this handle was opened to.
    Stop();
    Start(EchoRequests);
    EXPECT_FALSE(Call(handle, {1}, &out, &returned));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    // Preset to TRUE so that the check below fails unless the thread stored a failure. The error
    // is fetched inside the thread because GetLastError is kept per thread.
    BOOL other_thread = TRUE;
    DWORD other_error = 0;
    std::thread([&] {
      other_thread = Call(handle, {1}, &out, &returned);
      other_error = GetLastError();
    }).join();
    EXPECT_FALSE(other_thread);
    EXPECT_EQ(other_error, ERROR_BROKEN_PIPE);
    // The new driver must not even see a connection: the handle remembers that its own driver is
    // gone.
    EXPECT_EQ(driver()->accepted(), 0);
    CloseHandle(handle);
    Stop();
  }
}

// A thread's first request connects anew; if another process listens at the
// endpoint by then, the driver of this handle is gone.
TEST_F(DeviceIoTest, NewConnectionToAnotherDriverProcessIsRefused) {
  Start(EchoRequests);
  HANDLE handle = Open();
  Stop();
  const std::string path = dir() + "/kavrimod";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // A FakeDriver runs inside this process, so a listener that belongs to another process needs a
  // fork.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls, as in any child of a process that may
    // have threads.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind fails with EADDRINUSE if a socket file is still at the path.
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) _exit(1);
    const char byte = 1;
    // Written only after listen has succeeded, so that the parent does not try to connect too
    // early.
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // Never accepts. A connect still succeeds through the listen backlog, so the client has to
    // tell by itself that this is another process.
    for (;;) pause();  // until killed
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  BOOL result = TRUE;
  DWORD error = 0;
  // A new thread has no connection yet, so its call has to make one and meets the other listener.
  std::thread([&] {
    std::vector<uint8_t> out;
    DWORD returned;
    result = Call(handle, {1}, &out, &returned);
    error = GetLastError();
  }).join();
  EXPECT_FALSE(result);
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  // The child never ends by itself; waitpid then reaps it so that no zombie is left.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  CloseHandle(handle);
}

// Each request is held by the driver until a second one has arrived: if the
// client let only one thread at a time talk to the driver, the second could
// never be sent.
TEST_F(DeviceIoTest, ThreadsSendAtOnceEachOnItsOwnConnection) {
  constexpr int kThreads = 2;
  int arrived = 0;
  std::condition_variable all_arrived;
  Start([&](int fd, int connection) {
    Message request = Receive(fd);
    // The opening connection carries no request here, so it ends empty and is not counted as an
    // arrival.
    if (request.bytes.empty()) return;
    bool together;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++arrived;
      all_arrived.notify_all();
      // Waiting releases mu_, which lets the other serving thread count its own request. If no
      // second request comes in time the result is false, and the caller gets error 0xBAD instead
      // of hanging.
      together = all_arrived.wait_for(lock, Scaled(10000), [&] { return arrived >= kThreads; });
    }
    std::vector<uint8_t> echo(request.bytes.begin() + 16, request.bytes.end());
    Send(fd, together ? ReplyMessage(1, 0, echo) : ReplyMessage(0, 0xBAD, {}));
    // Keeps serving after the reply, so that the connection ends when the client closes it and not
    // because the driver left.
    EchoRequests(fd, connection);
  });
  HANDLE handle = Open();
  BOOL results[kThreads] = {};
  std::vector<uint8_t> outs[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DWORD returned;
      // The threads send 0xA0 and 0xA1, so a reply handed to the wrong thread shows in its first
      // byte.
      const auto mark = static_cast<uint8_t>(0xA0 + t);
      results[t] = Call(handle, {mark, mark, mark, mark}, &outs[t], &returned);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(results[t]) << "the requests were not in flight together";
    EXPECT_EQ(outs[t][0], 0xA0 + t) << "a thread received another's reply";
  }
  EXPECT_EQ(driver()->accepted(), 1 + kThreads) << "the opening connection, then one per sending thread";
  // Checked while the handle is still open: the end of a thread alone has to close its connection.
  EXPECT_TRUE(driver()->WaitForEnded(kThreads)) << "an ended thread's connection stayed open";
  CloseHandle(handle);
  EXPECT_TRUE(driver()->WaitForEnded(kThreads + 1)) << "closing the handle left its connection open";
}

TEST_F(DeviceIoTest, RefusedCallsNeverReachTheDriver) {
  Start(EchoRequests);
  HANDLE handle = Open();
  uint8_t in[5000] = {};
  uint8_t out[5000];
  DWORD returned;
  // Any non-null pointer will do, as the call has to be refused before it uses the structure.
  auto overlapped = reinterpret_cast<LPOVERLAPPED>(out);
  // Each row breaks one rule and keeps the rest valid. The buffers hold 5000 bytes, so 4097 is
  // refused for passing the limit and not for overrunning the buffer.
  const struct {
    const char* what;
    LPVOID in;
    DWORD in_size;
    LPVOID out;
    DWORD out_size;
    LPDWORD returned;
    LPOVERLAPPED overlapped;
  } cases[] = {
      {"overlapped", in, 4, out, 4, &returned, overlapped},
      {"no returned count", in, 4, out, 4, nullptr, nullptr},
      {"input over 4096", in, 4097, out, 4, &returned, nullptr},
      {"output over 4096", in, 4, out, 4097, &returned, nullptr},
      {"no input buffer", nullptr, 4, out, 4, &returned, nullptr},
      {"no output buffer", in, 4, nullptr, 4, &returned, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DeviceIoControl(handle, kCode, c.in, c.in_size, c.out, c.out_size, c.returned, c.overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // Still the same connection, and it still works.
  ASSERT_TRUE(DeviceIoControl(handle, kCode, in, 4096, out, 4096, &returned, nullptr));
  // 4096 both ways is accepted where 4097 was refused, which fixes the limit exactly.
  EXPECT_EQ(returned, 4096u);
  EXPECT_EQ(driver()->accepted(), 1);
  CloseHandle(handle);
}

}  // namespace
}  // namespace kavri::platform::testing
