// SPDX-License-Identifier: MIT
// The socket server: endpoints, the protocol with its grants and revokes,
// peer identity, misbehaving clients and many clients at once.
//
// The binary doubles as a client process of its own (see main) for the cases
// that need a second process: one that dies holding a device, one that forks
// and is killed, one of another uid, one that calls while this one is at its
// limit, and a simulator started with a low descriptor limit.
#include "server/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "child_process.h"
#include "kavrimod.h"
#include "raw_client.h"
#include "server/device_dir.h"
#include "server/limits.h"
#include "snapshot_invariants.h"
#include "temp_dir.h"

namespace kavri::sim::testing {
namespace {

using wire::Load32;

// main sets this before it picks a helper mode or starts gtest, and SpawnHelper uses it as argv[0]
// of each helper, so a helper is the same binary with other arguments.
std::string g_self;  // this binary, for the helper processes

using kavri::testing::ChildProcess;
using kavri::testing::Scaled;

// Waits for `condition` for at most 30 s (scaled), checking it every 5 ms.
template <typename F>
bool Eventually(F condition) {
  // Scaled stretches the wait only; the 5 ms poll stays as it is. The condition runs at least once
  // and may run many times, so a condition with side effects, such as one that opens a device,
  // must be fit to repeat.
  const auto deadline = std::chrono::steady_clock::now() + Scaled(30000);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a socket server inside the test process, over a Driver that outlives it, so a test can
// restart the server with other options and keep the driver. As clients and server share one
// process here, getpid() is also the peer's process id that the server sees for a RawClient of the
// test.
class SimServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    ASSERT_FALSE(root_.empty());
    // The directory does not exist yet: the server creates it when it starts, and the first test
    // checks the mode it gets.
    dir_ = root_ + "/dev";
    // A minute is far longer than these tests leave a grant open, so a grant times out only in the
    // tests that restart the server with a short limit.
    StartServer(std::chrono::milliseconds(60000));
  }
  // The server has to go here and not with the members: its log callback locks log_mu_ and appends
  // to log_, which are declared after server_ and would therefore be destroyed before it.
  void TearDown() override { server_.reset(); }

  ServerOptions Options(std::chrono::milliseconds grant_timeout) {
    ServerOptions options;
    options.device_dir = dir_;
    options.grant_timeout = grant_timeout;
    options.log = [this](const std::string& line) {
      // The server can log while a test reads the lines through Logged, so both take this lock.
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    };
    return options;
  }

  void StartServer(std::chrono::milliseconds grant_timeout) { StartServer(Options(grant_timeout)); }
  void StartServer(ServerOptions options) {
    // The old server must be gone before the new one starts, because a second server in the same
    // directory is refused while the first still serves there.
    server_.reset();
    server_ = MakeSocketServer(driver_, std::move(options));
    server_->Start();
  }

  std::string Endpoint(int i = 0) const { return dir_ + "/" + kEndpointNames[i]; }

  // On a failed call this returns 1878 zero bytes after the expectations have reported it, so that
  // callers can go on reading records at fixed offsets without running past the end.
  Bytes Snapshot(RawClient& client) {
    CallResult r = client.Call(kCodeSnapshot, Word(0), 1878);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status(), 0);
    return r.out.size() == 1878 ? r.out : Bytes(1878, 0);
  }
  // The word at offset 222 of a device's record is 1 while the device is open and 0 otherwise. The
  // owner's process id follows at 226 and the address the client mapped the window at follows at
  // 230.
  uint32_t OpenFlag(RawClient& client, size_t k = 0) {
    Bytes snap = Snapshot(client);
    return Load32(Record(snap, k) + 222);
  }

  bool Logged(const std::string& part) {
    std::lock_guard lock(log_mu_);
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

  // Returns the driver's status, 0 for success; the status is the first word of the output, and
  // for a register it is the whole output.
  int32_t Register(RawClient& client, const DeviceFields& fields) {
    return client.Call(kCodeRegister, RegisterInput(fields), 4).status();
  }

  Driver driver_{DriverOptions{}};
  kavri::testing::TempDir root_dir_{"kavrimod-sim-test"};
  std::string root_, dir_;
  std::unique_ptr<Server> server_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(SimServerTest, ServesBothEndpointsInADirectoryOfMode0700) {
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits as well, so a directory with one of those
  // would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(Endpoint(i));
    ASSERT_EQ(lstat(Endpoint(i).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RawClient client(Endpoint(i));
    ASSERT_TRUE(client.connected());
    CallResult r = client.Call(kCodeCheckVersion, Word(512), 260);
    ASSERT_TRUE(r.replied);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, 0u);
    ASSERT_EQ(r.out.size(), 260u);
    EXPECT_EQ(r.status(), 0);
    // The text starts after the 4-byte status and is read up to its terminating zero, so the
    // output must hold one within its remaining 256 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.out.data() + 4)),
              "kavrimod-sim " KAVRI_SIM_VERSION " (Kavrimod driver simulator)");
  }
}

TEST_F(SimServerTest, CallsWithUnknownCodesOrWrongSizesFailButTheConnectionGoesOn) {
  RawClient client(Endpoint());
  const struct {
    const char* label;
    uint32_t code;
    uint32_t in_size;
    uint32_t out_size;
    uint32_t error;
  } cases[] = {
      {"unknown_code", 0x8570203C, 4, 4, 1},
      {"in_size", kCodeCheckVersion, 5, 260, 87},
      {"out_size", kCodeCheckVersion, 4, 259, 87},
      {"out_past_payload", kCodeCheckVersion, 4, 4097, 87},
      {"in_past_payload", kCodeSnapshot, 4097, 1878, 87},
  };
  // Each message is well formed in itself, as its declared input size matches the bytes sent; only
  // the call it asks for is wrong. That is why it gets a failed reply without output, where a
  // malformed message would end the connection. The 4097-byte input must therefore still fit in a
  // message of protocol::kMaxMessageSize.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CallResult r = client.Call(c.code, Bytes(c.in_size, 0), c.out_size);
    ASSERT_TRUE(r.replied);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.out.empty());
  }
  // The same connection has carried all the failed calls, so this shows that they left it in step,
  // with one reply for each request.
  EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
}

TEST_F(SimServerTest, OpenPassesTheWindowAndCloseRevokesIt) {
  RawClient client(Endpoint());
  ASSERT_EQ(Register(client, {.name = "demo", .mem_size = 0x2000, .ports = {0x300}}), 0);
  // The messages are sent and received one by one, not through Call, so that the grant can be
  // examined and its window written before it is answered.
  ASSERT_TRUE(client.SendRequest(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8));
  auto grant = client.Receive();
  ASSERT_TRUE(grant.has_value());
  ASSERT_EQ(grant->kind, protocol::kGrant);
  ASSERT_EQ(grant->bytes.size(), protocol::kGrantSize);
  // A grant holds its kind at offset 0, its token at 4 and the size of the window at 8.
  EXPECT_EQ(grant->word(8), 0x2000u);
  ASSERT_TRUE(grant->fd.valid()) << "the window travels with the grant";
  void* map = mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, grant->fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  // Offset 0x1FF0 lies in the last 16 bytes of the 0x2000-byte window, so the write also shows
  // that the second page is backed.
  std::memcpy(static_cast<char*>(map) + 0x1FF0, "hello", 5);
  munmap(map, 0x2000);
  const uint32_t token = grant->word(4);
  // The address is just a number the server records; nothing is mapped there. The open completes
  // only once this answer has arrived.
  ASSERT_TRUE(client.SendMapped(token, 0x40000000));
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, protocol::kReply);
  // A reply has a 16-byte header followed by the output, here 8 bytes: the status at offset 16 and
  // the handle at 20.
  ASSERT_EQ(reply->bytes.size(), 24u);
  EXPECT_EQ(reply->word(16), 0u);
  const uint32_t handle = reply->word(20);
  // The grant's token becomes the handle, which lets a client match a later revoke to the window
  // it mapped.
  EXPECT_EQ(handle, token);

  const Bytes snap = Snapshot(client);
  EXPECT_EQ(Load32(Record(snap, 0) + 222), 1u);
  EXPECT_EQ(Load32(Record(snap, 0) + 226), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(Load32(Record(snap, 0) + 230), 0x40000000u);
  // The base returned for the handle is the address the client sent in its answer, the same value
  // the snapshot shows at offset 230.
  CallResult base = client.Call(kCodeGetPhysMem, Word(handle), 8);
  EXPECT_EQ(base.status(), 0);
  EXPECT_EQ(base.word(4), 0x40000000u);

  CallResult closed = client.Call(kCodeClose, Word(handle), 4);
  EXPECT_EQ(closed.status(), 0);
  EXPECT_EQ(closed.revokes, std::vector<uint32_t>{handle}) << "the revoke comes before the reply";

  // The next opener, on another connection, finds what was written.
  RawClient other(Endpoint(1));
  // Another endpoint, connection and mapping address, but the same bytes: the window's memory
  // belongs to the device and survives the close.
  CallResult again = other.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8, 0x50000000);
  ASSERT_EQ(again.status(), 0);
  ASSERT_EQ(other.granted_fds.size(), 1u);
  map = mmap(nullptr, 0x2000, PROT_READ, MAP_SHARED, other.granted_fds[0].get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(std::memcmp(static_cast<char*>(map) + 0x1FF0, "hello", 5), 0);
  munmap(map, 0x2000);
}

TEST_F(SimServerTest, TheProcessIdComesFromTheSocketNotFromTheRequest) {
  RawClient client(Endpoint());
  ASSERT_EQ(Register(client, {.name = "demo"}), 0);
  // Any id but this process's own will do; it need not belong to a running process, since the
  // server compares it with the peer of the socket.
  const uint32_t other_pid = static_cast<uint32_t>(getpid()) + 1;
  EXPECT_EQ(client.Call(kCodeOpen, OpenInput("demo", other_pid), 8).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_TRUE(client.granted_fds.empty());
  EXPECT_EQ(client.Call(kCodeProcessDetach, Words(0, other_pid), 4).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  // A refused open must stop before the grant, so neither a descriptor nor an open flag may come
  // of it.
  EXPECT_EQ(OpenFlag(client), 0u);
}

TEST_F(SimServerTest, AClientThatDoesNotAnswerItsGrantStallsNobodyElse) {
  RawClient slow(Endpoint());
  RawClient other(Endpoint());
  ASSERT_EQ(Register(other, {.name = "demo"}), 0);
  // The last argument makes Call return at the grant instead of answering it, so the open stays
  // half done until SendMapped below.
  CallResult pending = slow.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8, 0, false);
  ASSERT_EQ(pending.grants.size(), 1u);
  EXPECT_FALSE(pending.replied);
  // While the grant waits for its answer, the other connection is served.
  EXPECT_EQ(other.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
  // While an open waits for its answer the device is not shown as open, yet it is already taken:
  // the next open from another connection is refused at once and does not wait for the first.
  EXPECT_EQ(OpenFlag(other), 0u);
  EXPECT_EQ(other.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8).status(),
            KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  ASSERT_TRUE(slow.SendMapped(pending.grants[0], 0x40000000));
  auto reply = slow.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, protocol::kReply);
  EXPECT_EQ(reply->word(16), 0u);
  EXPECT_EQ(OpenFlag(other), 1u);
}

TEST_F(SimServerTest, AnUnansweredGrantTimesOutAndFailsTheOpen) {
  StartServer(std::chrono::milliseconds(50));
  RawClient client(Endpoint());
  ASSERT_EQ(Register(client, {.name = "demo"}), 0);
  CallResult pending = client.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8, 0, false);
  ASSERT_EQ(pending.grants.size(), 1u);
  // The order matters: the client is told to drop the window before it learns that the open
  // failed.
  auto revoke = client.Receive();
  ASSERT_TRUE(revoke.has_value());
  EXPECT_EQ(revoke->kind, protocol::kRevoke);
  EXPECT_EQ(revoke->word(4), pending.grants[0]);
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, protocol::kReply);
  // The call itself went through, so the reply is marked as successful; the failure shows only in
  // the driver's status at offset 16.
  EXPECT_EQ(reply->word(4), 1u);
  EXPECT_EQ(static_cast<int32_t>(reply->word(16)), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
  // The late answer is dropped, and the connection goes on.
  ASSERT_TRUE(client.SendMapped(pending.grants[0], 0x40000000));
  EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
  EXPECT_EQ(OpenFlag(client), 0u);
  // The device is free again after the timeout, and the late answer did not complete the earlier
  // open. Call answers this grant itself, which has to happen within the 50 ms.
  EXPECT_EQ(client.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8).status(), 0);
}

// Waits until the server has received all that `client` sent, for at most
// `timeout_ms`.
bool Taken(const RawClient& client, int timeout_ms) {
  // This limit is not scaled: FillWithReplies relies on it staying below the server's own wait on
  // a full socket, and a stretched limit could outlast that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (client.Untaken() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sends snapshot requests one at a time and reads none of their replies,
// until the server stops taking them. It takes a request only after it has
// sent the reply to the one before; so when request k stays, reply k - 1
// found the client's socket full, and the k - 2 replies before it filled it.
// Returns that count, or 0 when the socket never filled.
size_t FillWithReplies(RawClient& client) {
  // For example, if request 12 stays untaken, reply 11 is the one that is stuck and replies 1 to
  // 10 fill the socket, so the result is 10. With fewer than 3 requests sent there is no full
  // reply to count, and the result is 0.
  for (size_t sent = 1; sent <= 10000; ++sent) {
    if (!client.SendRequest(kCodeSnapshot, Word(0), 1878)) return 0;
    // Far longer than the server takes for a request it is free to answer,
    // and shorter than it waits for a full socket.
    if (!Taken(client, 1000)) return sent >= 3 ? sent - 2 : 0;
  }
  return 0;
}

TEST_F(SimServerTest, AClientThatReadsNoneOfItsRepliesLosesItsConnection) {
  RawClient pipelining(Endpoint());
  ASSERT_GT(FillWithReplies(pipelining), 0u);
  // The client still reads nothing here, so the hang-up comes from the server giving up on its
  // send.
  EXPECT_TRUE(pipelining.HungUp()) << "the reply's send waits without bound";
  EXPECT_TRUE(Logged("took no reply in time"));
  RawClient other(Endpoint());
  EXPECT_EQ(other.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
}

TEST_F(SimServerTest, AGrantThatCannotBeSentTimesOutAndFreesTheDeviceForOthers) {
  StartServer(std::chrono::milliseconds(200));
  RawClient other(Endpoint());
  // The registration is made on a connection that reads its replies, and that connection later
  // tries to take the device from the stalled one.
  ASSERT_EQ(Register(other, {.name = "demo", .mem_size = 0x1000}), 0);
  size_t fill = 0;
  {
    // The probe is used up by the measurement, as the server is stuck on its reply. Its count
    // holds for the connections below because they use the same kind of socket and the same size
    // of reply.
    RawClient probe(Endpoint());
    fill = FillWithReplies(probe);
  }
  ASSERT_GT(fill, 0u);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const struct {
    const char* label;
    std::function<bool()> succeeds;
  } cases[] = {
      {"open",
       [&] {
         CallResult opened = other.Call(kCodeOpen, OpenInput("demo", pid), 8);
         // The close undoes a successful open, so the device is free again when the next case
         // starts. An attempt that comes too early fails at the open and is repeated by
         // Eventually.
         return opened.status() == 0 && other.Call(kCodeClose, Word(opened.word(4)), 4).status() == 0;
       }},
      {"discard", [&] { return other.Call(kCodeDiscard, NameInput("demo"), 4).status() == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // As many requests as fill the socket with replies, then an open: its
    // grant finds the socket full, and the client reads nothing.
    RawClient pipelining(Endpoint());
    // With a fill of 10, ten replies go into the socket without blocking, the server takes request
    // 11, which is the open, and it is the grant that gets stuck. One snapshot more and a reply
    // would be stuck instead, which is the case of the test before.
    for (size_t i = 0; i < fill; ++i) ASSERT_TRUE(pipelining.SendRequest(kCodeSnapshot, Word(0), 1878));
    ASSERT_TRUE(pipelining.SendRequest(kCodeOpen, OpenInput("demo", pid), 8));
    ASSERT_TRUE(Taken(pipelining, kReplyTimeoutMs)) << "the server takes the open";
    // The other client can succeed only after the stalled open has been given up, about 200 ms
    // after its grant was tried.
    EXPECT_TRUE(Eventually(c.succeeds)) << "the device stays being opened";
    EXPECT_TRUE(pipelining.HungUp());
  }
  EXPECT_TRUE(Logged("took no grant in time"));
}

TEST_F(SimServerTest, AMalformedMessageEndsOnlyItsOwnConnection) {
  RawClient keeper(Endpoint());
  // The keeper holds a device open through all the cases; reading a port on its handle after each
  // one shows that neither its connection nor its opening was touched.
  ASSERT_EQ(Register(keeper, {.name = "demo", .ports = {0x300}}), 0);
  const CallResult opened = keeper.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8);
  ASSERT_EQ(opened.status(), 0);
  const struct {
    const char* label;
    Bytes bytes;
  } cases[] = {
      {"too_short", {1, 0}},
      {"unknown_kind", Words(9, 0)},
      {"reply_kind", Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"sizes_do_not_add_up",
       [] {
         // The header declares 8 bytes of input, but the message is cut to 20 bytes, a 16-byte
         // header with 4 bytes after it.
         Bytes m = Words(1, kCodeCheckVersion);
         Bytes sizes = Words(8, 260);
         m.insert(m.end(), sizes.begin(), sizes.end());
         m.resize(20);
         return m;
       }()},
      {"longer_than_the_largest", Bytes(protocol::kMaxMessageSize + 1, 1)},
      {"mapped_without_grant",
       [] {
         // The answer is filled up with zeros to 12 bytes and names token 1, on a connection that
         // has not asked to open anything.
         Bytes m = Words(3, 1);
         m.resize(12);
         return m;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh connection, because the one before has been ended by its own message.
    RawClient bad(Endpoint());
    ASSERT_TRUE(bad.Send(c.bytes));
    EXPECT_TRUE(bad.Closed());
    EXPECT_EQ(keeper.Call(kCodeReadPort, ReadPortInput(opened.word(4), 0x300, 1), 8).status(), 0);
  }
  {
    SCOPED_TRACE("descriptor_passed_by_a_client");
    RawClient bad(Endpoint());
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Apart from the descriptor this is a complete check version request, 16 bytes of header and 4
    // of input, so the descriptor alone must be what ends the connection.
    Bytes m = Words(1, kCodeCheckVersion);
    Bytes rest = Words(4, 260);
    m.insert(m.end(), rest.begin(), rest.end());
    m.resize(20, 0);
    ASSERT_EQ(protocol::SendMessage(bad.fd(), m.data(), m.size(), fd, 0), static_cast<ssize_t>(m.size()));
    // The message carries its own reference to the open file, so this copy can be closed as soon
    // as the send is done.
    close(fd);
    EXPECT_TRUE(bad.Closed());
  }
  {
    SCOPED_TRACE("grant_answered_with_a_request");
    ASSERT_EQ(Register(keeper, {.name = "two", .phys_addr = 0x1000}), 0);
    RawClient bad(Endpoint());
    // The grant is left unanswered, so the server now expects an answer to it. The request that
    // follows would be valid at another time, and is an error only at this point.
    CallResult pending = bad.Call(kCodeOpen, OpenInput("two", static_cast<uint32_t>(getpid())), 8, 0, false);
    ASSERT_EQ(pending.grants.size(), 1u);
    ASSERT_TRUE(bad.SendRequest(kCodeCheckVersion, Word(512), 260));
    EXPECT_TRUE(bad.Closed());
    // The device "two" was registered second and so has record 1. The broken connection must also
    // undo its half-done open.
    EXPECT_EQ(OpenFlag(keeper, 1), 0u) << "the open failed and left nothing open";
  }
  // The keeper's own device, in record 0, has stayed open throughout.
  EXPECT_EQ(OpenFlag(keeper, 0), 1u);
  std::lock_guard lock(log_mu_);
  // Six cases in the table and two in the blocks after it make 8. More lines are allowed, since
  // the server may log other things as well.
  EXPECT_GE(log_.size(), 8u) << "each protocol error is told";
}

// Runs `args` of this binary as a helper process; with `input`, its standard
// input is a pipe (closing it ends the input).
std::unique_ptr<ChildProcess> SpawnHelper(const std::vector<std::string>& args, bool input = false) {
  std::vector<std::string> argv = {g_self};
  argv.insert(argv.end(), args.begin(), args.end());
  auto helper = std::make_unique<ChildProcess>(argv, kavri::testing::ChildOptions{.stdin_pipe = input});
  // A function that returns a value cannot use ASSERT, so this only reports the failure; callers
  // test started() again before they go on.
  EXPECT_TRUE(helper->started()) << helper->error();
  return helper;
}

TEST_F(SimServerTest, TheOpeningsOfAProcessThatDiesEndWithItsConnections) {
  RawClient client(Endpoint());
  ASSERT_EQ(Register(client, {.name = "demo"}), 0);
  auto child = SpawnHelper({"--hold-open", Endpoint(), "demo"});
  ASSERT_TRUE(child->started());
  // The helper prints this line after its open has succeeded, so the snapshot below cannot come
  // too early.
  ASSERT_EQ(child->ReadLine(Scaled(30000)), "opened");
  const Bytes snap = Snapshot(client);
  EXPECT_EQ(Load32(Record(snap, 0) + 222), 1u);
  EXPECT_EQ(Load32(Record(snap, 0) + 226), static_cast<uint32_t>(child->pid()));
  // The exit status of a process ended by a signal is given as 128 plus the signal number, here
  // 137.
  ASSERT_EQ(child->Kill(), 128 + SIGKILL);
  // The kernel closes the dead process's socket and the server notices it a little later, so the
  // flag is polled and not read once.
  EXPECT_TRUE(Eventually([&] { return OpenFlag(client) == 0; }));
  EXPECT_EQ(client.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8).status(), 0);
}

TEST_F(SimServerTest, AClientOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Let the other user reach the socket at all, so that the server's own
  // check is what refuses it.
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(Endpoint().c_str(), 0666), 0);
  auto child = SpawnHelper({"--as-nobody", Endpoint()});
  ASSERT_TRUE(child->started());
  EXPECT_EQ(child->ReadLine(Scaled(30000)), "closed");
  // The status matters beside the printed line: the helper returns 2 when it could not change its
  // user.
  EXPECT_EQ(child->Finish(Scaled(30000)).status, 0);
}

TEST_F(SimServerTest, ManyClientsAtOnceEachGetTheirOwnReplies) {
  {
    RawClient setup(Endpoint());
    for (uint32_t d = 0; d < 8; ++d) {
      // The devices get separate memory ranges and ports: dev2, for example, lies at 0x30000 with
      // ports 0x300 and 0x301. None can therefore be refused for clashing with another.
      ASSERT_EQ(Register(setup, {.name = "dev" + std::to_string(d),
                                 .mem_size = 0x1000,
                                 .phys_addr = 0x10000 * (d + 1),
                                 .ports = {0x100 * (d + 1), 0x100 * (d + 1) + 1}}),
                0);
    }
  }
  constexpr int kThreads = 16;
  constexpr int kRounds = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Threads 0 to 7 each open a device of their own and write and read its ports, while 8 to 15
  // only ask for versions and snapshots. Both groups are split over the two endpoints.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RawClient client(Endpoint(t % 2));
      if (t < 8) {
        CallResult opened =
            client.Call(kCodeOpen, OpenInput("dev" + std::to_string(t), static_cast<uint32_t>(getpid())), 8);
        // The comma expression counts the failure and then yields void, as the lambda returns
        // nothing.
        if (opened.status() != 0) return failures.fetch_add(1), void();
        const uint32_t handle = opened.word(4);
        const uint16_t port = static_cast<uint16_t>(0x100 * (t + 1));
        for (int i = 0; i < kRounds; ++i) {
          // The second byte names the thread, so a reply that reached the wrong client would show
          // another thread's number. The first wraps at 256 and still differs from one round to
          // the next.
          const Bytes value = {static_cast<uint8_t>(i), static_cast<uint8_t>(t)};
          if (client.Call(kCodeWritePort, WritePortInput(handle, port, 2, value), 4).status() != 0) failures++;
          CallResult read = client.Call(kCodeReadPort, ReadPortInput(handle, port, 2), 8);
          // The bytes read from the ports follow the 4-byte status in the output.
          if (read.status() != 0 || read.out[4] != value[0] || read.out[5] != value[1]) failures++;
        }
        if (client.Call(kCodeClose, Word(handle), 4).status() != 0) failures++;
      } else {
        for (int i = 0; i < kRounds; ++i) {
          CallResult version = client.Call(kCodeCheckVersion, Word(512), 260);
          if (version.status() != 0 || version.out.size() != 260) failures++;
          CallResult snap = client.Call(kCodeSnapshot, Word(0), 1878);
          // The 16-bit number after the status is the count of registered devices, which stays 8
          // while the other threads open and close them.
          if (snap.status() != 0 || wire::Load16(snap.out.data() + 4) != 8) failures++;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(SimServerTest, RandomMessagesNeverBringTheServerDown) {
  {
    RawClient setup(Endpoint());
    ASSERT_EQ(Register(setup, {.name = "a", .ports = {1, 2, 3}}), 0);
    ASSERT_EQ(Register(setup, {.name = "b", .mem_size = 0, .phys_addr = 0x1000}), 0);
  }
  // A fixed seed makes the drawn values the same in each run, so a failure can be brought back.
  std::mt19937 rng(777);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  for (int connection = 0; connection < 150; ++connection) {
    RawClient client(Endpoint(connection % 2));
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 20; ++i) {
      Bytes m;
      // One message in eight is pure noise of 0 to 63 bytes. The others start from a valid call
      // and have single parts changed, so that many get beyond the first checks.
      if (rng() % 8 == 0) {
        m.resize(rng() % 64);
        for (uint8_t& b : m) b = static_cast<uint8_t>(rng());
      } else {
        const Shape& shape = kShapes[rng() % 15];
        // One input in ten has a random size of up to 299 bytes; the rest have the size their code
        // calls for. The declared size always follows the real one, so these messages add up.
        Bytes in(rng() % 10 == 0 ? rng() % 300 : shape.in_size);
        // About three quarters of the bytes are zero, which keeps many fields small or empty.
        for (uint8_t& b : in) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
        // An open with random bytes would hardly ever name a registered device or this process, so
        // those two fields are filled in to make the server reach its grants. The name takes the
        // first 9 bytes and the process id the last 4 of the 13.
        if (shape.code == kCodeOpen && in.size() == 13) {
          PutName(in.data(), rng() % 2 ? "a" : "b");
          wire::Store32(in.data() + 9, pid);
        }
        m = Words(protocol::kRequest, rng() % 20 == 0 ? static_cast<uint32_t>(rng()) : shape.code);
        Bytes sizes = Words(static_cast<uint32_t>(in.size()),
                            rng() % 10 == 0 ? static_cast<uint32_t>(rng() % 5000) : shape.out_size);
        m.insert(m.end(), sizes.begin(), sizes.end());
        m.insert(m.end(), in.begin(), in.end());
      }
      // The send fails when the server has already hung up after an earlier message, which is an
      // allowed outcome; the next round connects anew.
      if (!client.Send(m)) break;
      // Read to the reply, answering grants; stop when the server hangs up.
      bool replied = false, closed = false;
      // Other messages, such as revokes, are read and passed over, as they may come before the
      // reply.
      while (!replied && !closed) {
        auto reply = client.Receive();
        if (!reply) {
          closed = true;
        } else if (reply->kind == protocol::kGrant) {
          // One answer in four gives the address 0, so that the server also meets that value from
          // a client.
          client.SendMapped(reply->word(4), rng() % 4 == 0 ? 0 : 0x40000000);
        } else if (reply->kind == protocol::kReply) {
          replied = true;
        }
      }
      if (closed) break;
    }
  }
  RawClient after(Endpoint());
  EXPECT_EQ(after.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
  // Staying up is not enough: the driver's state must also still be consistent after all the
  // opens, closes and broken connections.
  CheckInvariants(Snapshot(after), DriverOptions{}.max_window_size);
}

// A connection over the limit that offers a request slot first has the
// offer declined (kind 7, accepted 0), then its request answered with
// status 11 as any refused connection's.
TEST_F(SimServerTest, ARefusedConnectionDeclinesTheOfferOfASlotAndAnswersItsRequest) {
  ServerOptions options = Options(std::chrono::milliseconds(60000));
  options.max_connections_per_process = 1;
  StartServer(std::move(options));
  RawClient served(Endpoint());
  // The reply shows that this connection has been accepted and counted, so the next one is sure to
  // be over the limit of 1.
  ASSERT_EQ(served.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
  RawClient over(Endpoint());
  UniqueFd slot(memfd_create("refused-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(slot.valid());
  ASSERT_EQ(ftruncate(slot.get(), 12288), 0);
  // The seals fix the size of the memory for good, so a process that maps it cannot have it
  // shortened underneath. Adding them works only because the memfd was created with
  // MFD_ALLOW_SEALING.
  ASSERT_EQ(fcntl(slot.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  const Bytes offer = Words(6, 12288);
  ASSERT_EQ(protocol::SendMessage(over.fd(), offer.data(), offer.size(), slot.get(), 0),
            static_cast<ssize_t>(offer.size()));
  std::optional<ServerMessage> answer = over.Receive();
  ASSERT_TRUE(answer.has_value()) << "the offer is answered";
  EXPECT_EQ(answer->bytes, Words(7, 0));
  // Declining the offer does not use up the one request the refused connection may make; the
  // connection ends after this reply.
  CallResult refused = over.Call(kCodeCheckVersion, Word(512), 260);
  ASSERT_TRUE(refused.replied);
  EXPECT_EQ(refused.status(), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(over.Closed());
}

// A slot of another layout (an older library's: its word at offset 20 is
// not 2) is declined, and the connection is served on the socket.
TEST_F(SimServerTest, ASlotOfAnotherLayoutIsDeclinedAndTheSocketServes) {
  StartServer(std::chrono::milliseconds(60000));
  RawClient client(Endpoint());
  UniqueFd slot(memfd_create("old-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(slot.valid());
  // ftruncate fills the new memory with zeros, so the word at offset 20 reads 0 without any
  // further writing. The connection is within the limits here, and the layout is what the server
  // objects to.
  ASSERT_EQ(ftruncate(slot.get(), 12288), 0);
  ASSERT_EQ(fcntl(slot.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  const Bytes offer = Words(6, 12288);
  ASSERT_EQ(protocol::SendMessage(client.fd(), offer.data(), offer.size(), slot.get(), 0),
            static_cast<ssize_t>(offer.size()));
  std::optional<ServerMessage> answer = client.Receive();
  ASSERT_TRUE(answer.has_value()) << "the offer is answered";
  EXPECT_EQ(answer->bytes, Words(7, 0));
  EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
}

TEST_F(SimServerTest, AnOpeningOutlivesTheConnectionOfTheThreadThatMadeItWhileTheProcessLives) {
  // One connection per process at a time: a second one is served only once
  // the first has ended on the server's side too.
  ServerOptions options = Options(std::chrono::milliseconds(60000));
  options.max_connections_per_process = 1;
  StartServer(std::move(options));
  const uint32_t pid = static_cast<uint32_t>(getpid());
  uint32_t handle = 0;
  std::thread worker([&] {
    // The client is local to the thread, so its connection closes when the thread's function
    // returns, without a close of the device.
    RawClient client(Endpoint());
    if (Register(client, {.name = "demo", .mem_size = 0x1000}) != 0) return;
    CallResult opened = client.Call(kCodeOpen, OpenInput("demo", pid), 8);
    if (opened.status() == 0) handle = opened.word(4);
  });
  // After the join the handle can be read without a lock. It is still 0 if the registration or the
  // open failed.
  worker.join();
  ASSERT_NE(handle, 0u);
  std::optional<RawClient> later;
  ASSERT_TRUE(Eventually([&] {
    // emplace destroys the connection of the last attempt before it makes the next, so a refused
    // attempt does not stay behind beside the new one.
    later.emplace(Endpoint());
    return later->Call(kCodeCheckVersion, Word(512), 260).status() == 0;
  })) << "a new connection is served once the worker's has ended";
  const Bytes snap = Snapshot(*later);
  EXPECT_EQ(Load32(Record(snap, 0) + 222), 1u) << "still open";
  EXPECT_EQ(Load32(Record(snap, 0) + 226), pid);
  EXPECT_EQ(later->Call(kCodeGetMemSize, Word(handle), 8).status(), 0) << "the handle serves the process";
  // The device still counts as open, so even the process that owns the opening is refused a second
  // one.
  EXPECT_EQ(later->Call(kCodeOpen, OpenInput("demo", pid), 8).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  // Detaching ends the openings of the whole process, including this one made on a connection that
  // no longer exists; its revoke goes to the connection that asked.
  CallResult detached = later->Call(kCodeProcessDetach, Words(0, pid), 4);
  EXPECT_EQ(detached.status(), 0);
  EXPECT_EQ(detached.revokes, std::vector<uint32_t>{handle});
  EXPECT_EQ(OpenFlag(*later), 0u);
}

TEST_F(SimServerTest, TheOpeningsOfAKilledProcessEndWhileAChildItForkedHoldsItsConnections) {
  RawClient client(Endpoint());
  ASSERT_EQ(Register(client, {.name = "demo"}), 0);
  auto parent = SpawnHelper({"--fork-and-hold", Endpoint(), "demo"}, /*input=*/true);
  ASSERT_TRUE(parent->started());
  const std::string line = parent->ReadLine(Scaled(30000));
  // rfind with position 0 tests whether the line starts with "opened ". That is 7 characters, so
  // for "opened 4242" the substring from 7 gives 4242.
  ASSERT_EQ(line.rfind("opened ", 0), 0u) << line;
  const pid_t child = static_cast<pid_t>(std::stol(line.substr(7)));
  const Bytes snap = Snapshot(client);
  EXPECT_EQ(Load32(Record(snap, 0) + 226), static_cast<uint32_t>(parent->pid()));
  ASSERT_EQ(parent->Kill(), 128 + SIGKILL);
  // The child's copies keep the sockets open, so the server sees no end of the connection. It has
  // to notice that the process itself is gone.
  EXPECT_TRUE(Eventually([&] { return OpenFlag(client) == 0; }));
  // Signal 0 is not delivered; the call only tells whether the process exists.
  EXPECT_EQ(kill(child, 0), 0) << "the child, with its copies of the connections, lives on";
  EXPECT_EQ(client.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8).status(), 0);
  // The discard is refused because the line above has opened the device again, now for this
  // process.
  EXPECT_EQ(client.Call(kCodeDiscard, NameInput("demo"), 4).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  parent->CloseStdin();  // the child exits at the end of its input
}

TEST_F(SimServerTest, ElevenHundredConnectionsOfOneProcessAreAllServed) {
  // Both ends of each connection are in this process, which takes at least 2200 descriptors. By
  // the figures in SimConnectionLimitsTest, a share of 1100 for one process needs a descriptor
  // limit of about 3062.
  constexpr int kConnections = 1100;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(Endpoint(i % 2)));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // All the requests go out before any reply is read, so the connections are all open at the
    // same time and none can take the place of one that ended.
    ASSERT_TRUE(clients.back()->SendRequest(kCodeCheckVersion, Word(512), 260)) << i;
  }
  for (int i = 0; i < kConnections; ++i) {
    auto reply = clients[i]->Receive();
    ASSERT_TRUE(reply.has_value()) << "connection " << i << " got no reply";
    ASSERT_EQ(reply->kind, protocol::kReply) << i;
    ASSERT_EQ(reply->bytes.size(), 16u + 260u) << i;
    EXPECT_EQ(reply->word(16), 0u) << i;
  }
}

// Helper process `--call ENDPOINT`: one check version on a connection of its
// own; prints the reply status, or "none".
std::string StatusOfAnotherProcess(const std::string& endpoint) {
  auto helper = SpawnHelper({"--call", endpoint});
  if (!helper->started()) return "not started";
  // The line is "0" when the call was served and "11" when the connection was over a limit.
  const std::string line = helper->ReadLine(Scaled(30000));
  helper->Finish(Scaled(30000));
  return line;
}

TEST_F(SimServerTest, AConnectionOverALimitGetsStatus11ForItsOneRequestAndEnds) {
  const struct {
    const char* label;
    // Two connections of this process are in use when the helper calls. With a total of 4 there is
    // room for another process although this one is at its limit of 2; with a total of 2 there is
    // room for nobody.
    size_t total;
    std::string other_process;  // what a connection of another process gets meanwhile
  } limits[] = {
      {"per_process", 4, "0"},
      {"total", 2, "11"},
  };
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.label);
    ServerOptions options = Options(std::chrono::milliseconds(60000));
    options.max_connections = limit.total;
    options.max_connections_per_process = 2;
    // This is how long a refused connection may stay silent; it is kept short because the silent
    // one below has to wait it out.
    options.refusal_wait = std::chrono::milliseconds(100);
    StartServer(std::move(options));
    // It is optional so that it can be ended before the end of the test, to make room for another
    // connection.
    std::optional<RawClient> first(Endpoint());
    RawClient second(Endpoint(1));
    // These two calls make sure that both connections are counted before a third arrives;
    // otherwise it could be the third that gets a place.
    ASSERT_EQ(first->Call(kCodeCheckVersion, Word(512), 260).status(), 0);
    ASSERT_EQ(second.Call(kCodeCheckVersion, Word(512), 260).status(), 0);

    // A connection that says nothing holds up nobody, and is let go.
    RawClient silent(Endpoint());
    EXPECT_EQ(StatusOfAnotherProcess(Endpoint()), limit.other_process);
    EXPECT_TRUE(silent.Closed());

    const struct {
      const char* label;
      uint32_t code, in_size, out_size;
      bool ok;
      uint32_t error;
    } requests[] = {
        {"check_version", kCodeCheckVersion, 4, 260, true, 0},
        {"snapshot", kCodeSnapshot, 4, 1878, true, 0},
        {"open", kCodeOpen, 13, 8, true, 0},
        {"unknown_code", 0x8570203C, 4, 4, false, 1},
        {"wrong_size", kCodeCheckVersion, 4, 259, false, 87},
        {"past_payload", kCodeCheckVersion, 4, 4097, false, 87},
    };
    // The refusal still checks the call: a known code with the right sizes gets status 11 and
    // zeros in an output of the full size, and a bad one gets the same error as on a served
    // connection.
    for (const auto& r : requests) {
      SCOPED_TRACE(r.label);
      RawClient over(Endpoint());
      CallResult refused = over.Call(r.code, Bytes(r.in_size, 0), r.out_size);
      ASSERT_TRUE(refused.replied);
      EXPECT_EQ(refused.ok, r.ok);
      EXPECT_EQ(refused.error, r.error);
      if (r.ok) {
        ASSERT_EQ(refused.out.size(), r.out_size);
        EXPECT_EQ(refused.status(), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
        EXPECT_TRUE(std::all_of(refused.out.begin() + 4, refused.out.end(), [](uint8_t b) { return b == 0; }));
      } else {
        EXPECT_TRUE(refused.out.empty());
      }
      EXPECT_FALSE(over.SendRequest(kCodeCheckVersion, Word(512), 260)) << "the server reads no more";
      EXPECT_TRUE(over.Closed());
    }
    EXPECT_EQ(OpenFlag(second), 0u) << "the refused open opened nothing";
    // Once a connection has ended, the next one is served.
    first.reset();
    std::optional<RawClient> again;
    // The server learns of the closed connection a little later, so the first attempts may still
    // be refused.
    EXPECT_TRUE(Eventually([&] {
      again.emplace(Endpoint());
      return again->Call(kCodeCheckVersion, Word(512), 260).status() == 0;
    }));
  }
}

TEST_F(SimServerTest, TheConnectionLimitFollowsTheDescriptorLimitRaisedToTheHardLimit) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // SetUp has started a server in this process, and that is what raised the limit.
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max) << "Start raised the soft limit";
  // At 1024 descriptors one process may have 336 connections, enough for the 300 below; with a
  // much lower limit the test could not pass.
  if (limit.rlim_max < 1024) GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " descriptors";
  // A simulator that starts with a soft limit of 64 still serves 300.
  const std::string dir = root_ + "/low";
  // Without the raise, 64 descriptors would leave room for a single connection, as in the smallest
  // rows of SimConnectionLimitsTest.
  auto helper = SpawnHelper({"--serve-with-nofile", dir, "64"}, /*input=*/true);
  ASSERT_TRUE(helper->started());
  ASSERT_EQ(helper->ReadLine(Scaled(30000)), "serving");
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(dir + "/" + kEndpointNames[0]));
    ASSERT_TRUE(clients.back()->SendRequest(kCodeCheckVersion, Word(512), 260)) << i;
  }
  for (int i = 0; i < kConnections; ++i) {
    auto reply = clients[i]->Receive();
    ASSERT_TRUE(reply.has_value()) << "connection " << i << " got no reply";
    EXPECT_EQ(reply->word(16), 0u) << i;
  }
  clients.clear();
  helper->CloseStdin();  // the helper stops at the end of its input
  EXPECT_EQ(helper->Finish(Scaled(30000)).status, 0);
}

// The rows follow (descriptors - 128) / 2 for the total and three quarters of the total for one
// process: 1024 gives 448 and 336. An option of 0 means the derived value, a larger one is capped,
// and neither result falls below 1, even where the descriptors do not cover the reserve.
TEST(SimConnectionLimitsTest, AreSizedFromTheDescriptorsWithAReserveAndAShareForOneProcess) {
  const struct {
    rlim_t descriptors;
    size_t max_connections, max_per_process;
    size_t total, per_process;
  } cases[] = {
      {1024, 0, 0, 448, 336},    {20000, 0, 0, 9936, 7452}, {1048576, 0, 0, 524224, 393168},
      {1024, 100, 0, 100, 75},   {1024, 5000, 0, 448, 336}, {1024, 0, 10, 448, 10},
      {1024, 0, 1000, 448, 448}, {128, 0, 0, 1, 1},         {0, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors, options " + std::to_string(c.max_connections) + "/" +
                 std::to_string(c.max_per_process));
    const ConnectionLimits limits = DeriveLimits(c.descriptors, c.max_connections, c.max_per_process);
    EXPECT_EQ(limits.total, c.total);
    EXPECT_EQ(limits.per_process, c.per_process);
  }
}

// Start-up in the device directory.
class SimDeviceDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    ASSERT_FALSE(root_.empty());
  }
  std::unique_ptr<Server> Make(const std::string& dir) {
    ServerOptions options;
    options.device_dir = dir;
    options.log = [](const std::string&) {};
    return MakeSocketServer(driver_, options);
  }
  // The message of the refusal, or "" when Start succeeded.
  std::string StartError(Server& server) {
    try {
      server.Start();
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link that leads nowhere also counts as existing.
    return lstat(path.c_str(), &st) == 0;
  }
  // Binds a socket at the path. With keep null the descriptor closes on return, but the file
  // stays, as a crashed process would leave it; with listening and keep set, the endpoint looks
  // like a live server for as long as the caller holds the descriptor.
  static void MakeSocketFile(const std::string& path, bool listening, UniqueFd* keep) {
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is left out, so the path is terminated at any
    // length.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      ASSERT_EQ(listen(fd.get(), 4), 0);
    }
    if (keep != nullptr) *keep = std::move(fd);
  }

  Driver driver_{DriverOptions{}};
  kavri::testing::TempDir root_dir_{"kavrimod-sim-test"};
  std::string root_;
};

TEST_F(SimDeviceDirTest, ASecondServerInTheSameDirectoryIsRefused) {
  auto first = Make(root_);
  ASSERT_EQ(StartError(*first), "");
  auto second = Make(root_);
  EXPECT_NE(StartError(*second).find("another simulator already serves"), std::string::npos);
  RawClient client(root_ + "/kavrimod");
  EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0) << "the first one still serves";
}

TEST_F(SimDeviceDirTest, StopRemovesTheEndpoints) {
  auto server = Make(root_);
  ASSERT_EQ(StartError(*server), "");
  RawClient client(root_ + "/kavrimod");
  // A completed call makes sure the server has accepted the connection before Stop has to end it.
  ASSERT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
  server->Stop();
  EXPECT_FALSE(Exists(root_ + "/kavrimod"));
  EXPECT_FALSE(Exists(root_ + "/kavrimod.vxd"));
  EXPECT_TRUE(client.Closed()) << "connections end with the server";
  server->Stop();  // a second stop does nothing
}

TEST_F(SimDeviceDirTest, StaleEndpointsOfACrashedSimulatorAreReplaced) {
  // Nobody listens on these two files, which is how the server can tell them from those of a
  // running simulator.
  MakeSocketFile(root_ + "/kavrimod", false, nullptr);
  MakeSocketFile(root_ + "/kavrimod.vxd", false, nullptr);
  auto server = Make(root_);
  ASSERT_EQ(StartError(*server), "");
  RawClient client(root_ + "/kavrimod.vxd");
  EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
}

TEST_F(SimDeviceDirTest, RefusesEndpointsItCannotTakeOver) {
  {
    UniqueFd live;
    MakeSocketFile(root_ + "/kavrimod", true, &live);
    auto server = Make(root_);
    EXPECT_NE(StartError(*server).find("already serves at " + root_ + "/kavrimod"), std::string::npos);
    EXPECT_TRUE(Exists(root_ + "/kavrimod")) << "a live listener's socket is left alone";
    // The refusal at the first endpoint must not leave the second one behind.
    EXPECT_FALSE(Exists(root_ + "/kavrimod.vxd"));
  }
  // Closing the listener left its file in place. It is removed so that the plain file at the
  // second endpoint is the one obstacle for the next server.
  unlink((root_ + "/kavrimod").c_str());
  { std::ofstream(root_ + "/kavrimod.vxd") << "x"; }
  auto server = Make(root_);
  EXPECT_NE(StartError(*server).find("is not a socket"), std::string::npos);
  // The first endpoint was free to take, so a start that fails at the second must clear up the
  // first as well.
  EXPECT_FALSE(Exists(root_ + "/kavrimod")) << "nothing is left behind";
}

TEST_F(SimDeviceDirTest, RefusesUnfitDirectories) {
  const std::string file = root_ + "/file";
  { std::ofstream(file) << "x"; }
  const std::string open_dir = root_ + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  // The mode given to mkdir is reduced by the umask, so the write bit is set by a chmod of its
  // own.
  ASSERT_EQ(chmod(open_dir.c_str(), 0770), 0);
  const std::string world = root_ + "/world";
  ASSERT_EQ(mkdir(world.c_str(), 0700), 0);
  ASSERT_EQ(chmod(world.c_str(), 0702), 0);
  const std::string link = root_ + "/link";
  // The link leads to a directory that would be accepted by its own name, so being a link is its
  // one fault.
  ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {file, "is not a directory"},
      {open_dir, "writable by group or others"},
      {world, "writable by group or others"},
      {link, "symbolic link"},
      {root_ + "/missing/dev", "cannot create device directory"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto server = Make(c.path);
    EXPECT_NE(StartError(*server).find(c.message), std::string::npos);
    EXPECT_FALSE(Exists(c.path + "/kavrimod"));
  }
  // Giving a directory to another user takes root, so this case runs only there.
  if (geteuid() == 0) {
    const std::string foreign = root_ + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
    auto server = Make(foreign);
    EXPECT_NE(StartError(*server).find("is owned by uid 12345"), std::string::npos);
  }
}

// Helper process: opens `name` and waits to be killed.
int HoldOpen(const std::string& endpoint, const std::string& name) {
  RawClient client(endpoint);
  CallResult r = client.Call(kCodeOpen, OpenInput(name, static_cast<uint32_t>(getpid())), 8);
  if (r.status() != 0) return 1;
  std::printf("opened\n");
  // The standard output is a pipe here and would hold the line back, while the test waits for it
  // before it goes on.
  std::fflush(stdout);
  // The client must still be in scope while the process waits, or its connection would close
  // before the kill.
  pause();
  return 0;
}

// Helper process: opens `name`, forks a child that lives until its standard
// input ends, prints "opened CHILD" and waits to be killed. The child holds
// copies of the connection and calls only async-signal-safe functions.
int ForkAndHold(const std::string& endpoint, const std::string& name) {
  RawClient client(endpoint);
  CallResult r = client.Call(kCodeOpen, OpenInput(name, static_cast<uint32_t>(getpid())), 8);
  if (r.status() != 0) return 1;
  // The fork comes after the open, so that the child inherits the connection the opening was made
  // on.
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    // _exit runs no destructors or exit handlers and flushes no stdio buffers, which a child of
    // fork shares in copy with its parent.
    _exit(0);
  }
  std::printf("opened %d\n", static_cast<int>(child));
  std::fflush(stdout);
  pause();
  return 0;
}

// Helper process: one check version; prints its status, or "none".
int CallOnce(const std::string& endpoint) {
  RawClient client(endpoint);
  CallResult r = client.Call(kCodeCheckVersion, Word(512), 260);
  std::printf("%s\n", r.replied ? std::to_string(r.status()).c_str() : "none");
  return 0;
}

// Helper process: serves in `dir` after lowering its soft descriptor limit
// to `soft`, until its standard input ends.
int ServeWithDescriptorLimit(const std::string& dir, const std::string& soft) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  // Only the soft limit is lowered. The hard limit stays as it was, so that Start can raise the
  // soft one again.
  limit.rlim_cur = std::stoul(soft);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  Driver driver{DriverOptions{}};
  ServerOptions options;
  options.device_dir = dir;
  std::unique_ptr<Server> server = MakeSocketServer(driver, options);
  server->Start();
  std::printf("serving\n");
  std::fflush(stdout);
  char byte;
  // Nothing is expected on the input; read returns 0 once the test closes its end of the pipe.
  while (read(0, &byte, 1) > 0) {
  }
  server->Stop();
  return 0;
}

// Helper process: becomes user nobody, connects and tells whether the server
// hung up.
int AsNobody(const std::string& endpoint) {
  // The group has to change first, because after setuid the process no longer has the right to
  // change it.
  if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
  RawClient client(endpoint);
  // The three words keep the outcomes apart: "unreachable" means the file modes stopped the client
  // before the server could, and "closed" that the server refused it.
  std::printf("%s\n", !client.connected() ? "unreachable" : client.Closed() ? "closed" : "served");
  return 0;
}

}  // namespace
}  // namespace kavri::sim::testing

int main(int argc, char** argv) {
  kavri::sim::testing::g_self = "/proc/self/exe";
  char resolved[4096];
  const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  // readlink adds no terminating zero, so the length is taken from its result. If it fails, the
  // /proc path set above stays in use.
  if (n > 0) kavri::sim::testing::g_self.assign(resolved, static_cast<size_t>(n));
  // The helper modes are handled before gtest is set up, so a helper process runs no tests and
  // prints nothing but its own lines.
  if (argc == 4 && std::strcmp(argv[1], "--hold-open") == 0) return kavri::sim::testing::HoldOpen(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--as-nobody") == 0) return kavri::sim::testing::AsNobody(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--fork-and-hold") == 0) {
    return kavri::sim::testing::ForkAndHold(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--call") == 0) return kavri::sim::testing::CallOnce(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--serve-with-nofile") == 0) {
    return kavri::sim::testing::ServeWithDescriptorLimit(argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
