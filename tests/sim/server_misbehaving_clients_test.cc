// SPDX-License-Identifier: MIT
// Clients that misbehave cost only themselves: one that does not answer its
// grant, one that reads none of its replies, malformed and random messages.
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "kavrimod.h"
#include "server_fixture.h"
#include "snapshot_invariants.h"

namespace kavri::sim::testing {
namespace {

TEST_F(SimServerTest, AClientThatDoesNotAnswerItsGrantStallsNobodyElse) {
  RawClient slow(Endpoint());
  RawClient other(Endpoint());
  ASSERT_EQ(Register(other, {.name = "demo"}), 0);
  CallResult pending = slow.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8, 0, false);
  ASSERT_EQ(pending.grants.size(), 1u);
  EXPECT_FALSE(pending.replied);
  // While the grant waits for its answer, the other connection is served.
  EXPECT_EQ(other.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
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
  auto revoke = client.Receive();
  ASSERT_TRUE(revoke.has_value());
  EXPECT_EQ(revoke->kind, protocol::kRevoke);
  EXPECT_EQ(revoke->word(4), pending.grants[0]);
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, protocol::kReply);
  EXPECT_EQ(reply->word(4), 1u);
  EXPECT_EQ(static_cast<int32_t>(reply->word(16)), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
  // The late answer is dropped, and the connection goes on.
  ASSERT_TRUE(client.SendMapped(pending.grants[0], 0x40000000));
  EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
  EXPECT_EQ(OpenFlag(client), 0u);
  EXPECT_EQ(client.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8).status(), 0);
}

// Waits until the server has received all that `client` sent, for at most
// `timeout_ms`.
bool Taken(const RawClient& client, int timeout_ms) {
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
  EXPECT_TRUE(pipelining.HungUp()) << "the reply's send waits without bound";
  EXPECT_TRUE(Logged("took no reply in time"));
  RawClient other(Endpoint());
  EXPECT_EQ(other.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
}

TEST_F(SimServerTest, AGrantThatCannotBeSentTimesOutAndFreesTheDeviceForOthers) {
  StartServer(std::chrono::milliseconds(200));
  RawClient other(Endpoint());
  ASSERT_EQ(Register(other, {.name = "demo", .mem_size = 0x1000}), 0);
  size_t fill = 0;
  {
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
         return opened.status() == 0 && other.Call(kCodeClose, Word(opened.word(4)), 4).status() == 0;
       }},
      {"discard", [&] { return other.Call(kCodeDiscard, NameInput("demo"), 4).status() == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // As many requests as fill the socket with replies, then an open: its
    // grant finds the socket full, and the client reads nothing.
    RawClient pipelining(Endpoint());
    for (size_t i = 0; i < fill; ++i) ASSERT_TRUE(pipelining.SendRequest(kCodeSnapshot, Word(0), 1878));
    ASSERT_TRUE(pipelining.SendRequest(kCodeOpen, OpenInput("demo", pid), 8));
    ASSERT_TRUE(Taken(pipelining, kReplyTimeoutMs)) << "the server takes the open";
    EXPECT_TRUE(Eventually(c.succeeds)) << "the device stays being opened";
    EXPECT_TRUE(pipelining.HungUp());
  }
  EXPECT_TRUE(Logged("took no grant in time"));
}

TEST_F(SimServerTest, AMalformedMessageEndsOnlyItsOwnConnection) {
  RawClient keeper(Endpoint());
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
         Bytes m = Words(1, kCodeCheckVersion);
         Bytes sizes = Words(8, 260);
         m.insert(m.end(), sizes.begin(), sizes.end());
         m.resize(20);
         return m;
       }()},
      {"longer_than_the_largest", Bytes(protocol::kMaxMessageSize + 1, 1)},
      {"mapped_without_grant",
       [] {
         Bytes m = Words(3, 1);
         m.resize(12);
         return m;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient bad(Endpoint());
    ASSERT_TRUE(bad.Send(c.bytes));
    EXPECT_TRUE(bad.Closed());
    EXPECT_EQ(keeper.Call(kCodeReadPort, ReadPortInput(opened.word(4), 0x300, 1), 8).status(), 0);
  }
  {
    SCOPED_TRACE("descriptor_passed_by_a_client");
    RawClient bad(Endpoint());
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Bytes m = Words(1, kCodeCheckVersion);
    Bytes rest = Words(4, 260);
    m.insert(m.end(), rest.begin(), rest.end());
    m.resize(20, 0);
    ASSERT_EQ(protocol::SendMessage(bad.fd(), m.data(), m.size(), fd, 0), static_cast<ssize_t>(m.size()));
    close(fd);
    EXPECT_TRUE(bad.Closed());
  }
  {
    SCOPED_TRACE("grant_answered_with_a_request");
    ASSERT_EQ(Register(keeper, {.name = "two", .phys_addr = 0x1000}), 0);
    RawClient bad(Endpoint());
    CallResult pending = bad.Call(kCodeOpen, OpenInput("two", static_cast<uint32_t>(getpid())), 8, 0, false);
    ASSERT_EQ(pending.grants.size(), 1u);
    ASSERT_TRUE(bad.SendRequest(kCodeCheckVersion, Word(512), 260));
    EXPECT_TRUE(bad.Closed());
    EXPECT_EQ(OpenFlag(keeper, 1), 0u) << "the open failed and left nothing open";
  }
  EXPECT_EQ(OpenFlag(keeper, 0), 1u);
  std::lock_guard lock(log_mu_);
  EXPECT_GE(log_.size(), 8u) << "each protocol error is told";
}

TEST_F(SimServerTest, RandomMessagesNeverBringTheServerDown) {
  {
    RawClient setup(Endpoint());
    ASSERT_EQ(Register(setup, {.name = "a", .ports = {1, 2, 3}}), 0);
    ASSERT_EQ(Register(setup, {.name = "b", .mem_size = 0, .phys_addr = 0x1000}), 0);
  }
  std::mt19937 rng(777);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  for (int connection = 0; connection < 150; ++connection) {
    RawClient client(Endpoint(connection % 2));
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 20; ++i) {
      Bytes m;
      if (rng() % 8 == 0) {
        m.resize(rng() % 64);
        for (uint8_t& b : m) b = static_cast<uint8_t>(rng());
      } else {
        const Shape& shape = kShapes[rng() % 15];
        Bytes in(rng() % 10 == 0 ? rng() % 300 : shape.in_size);
        for (uint8_t& b : in) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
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
      if (!client.Send(m)) break;
      // Read to the reply, answering grants; stop when the server hangs up.
      bool replied = false, closed = false;
      while (!replied && !closed) {
        auto reply = client.Receive();
        if (!reply) {
          closed = true;
        } else if (reply->kind == protocol::kGrant) {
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
  CheckInvariants(Snapshot(after), DriverOptions{}.max_window_size);
}

}  // namespace
}  // namespace kavri::sim::testing
