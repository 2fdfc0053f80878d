// SPDX-License-Identifier: MIT
// Many connections: many clients at once, many connections of one process,
// the connection limits and their sizes from the descriptor limit.
#include <sys/resource.h>

#include <atomic>
#include <optional>

#include "kavrimod.h"
#include "server/limits.h"
#include "server_fixture.h"

namespace kavri::sim::testing {
namespace {

TEST_F(SimServerTest, ManyClientsAtOnceEachGetTheirOwnReplies) {
  {
    RawClient setup(Endpoint());
    for (uint32_t d = 0; d < 8; ++d) {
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
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RawClient client(Endpoint(t % 2));
      if (t < 8) {
        CallResult opened =
            client.Call(kCodeOpen, OpenInput("dev" + std::to_string(t), static_cast<uint32_t>(getpid())), 8);
        if (opened.status() != 0) return failures.fetch_add(1), void();
        const uint32_t handle = opened.word(4);
        const uint16_t port = static_cast<uint16_t>(0x100 * (t + 1));
        for (int i = 0; i < kRounds; ++i) {
          const Bytes value = {static_cast<uint8_t>(i), static_cast<uint8_t>(t)};
          if (client.Call(kCodeWritePort, WritePortInput(handle, port, 2, value), 4).status() != 0) failures++;
          CallResult read = client.Call(kCodeReadPort, ReadPortInput(handle, port, 2), 8);
          if (read.status() != 0 || read.out[4] != value[0] || read.out[5] != value[1]) failures++;
        }
        if (client.Call(kCodeClose, Word(handle), 4).status() != 0) failures++;
      } else {
        for (int i = 0; i < kRounds; ++i) {
          CallResult version = client.Call(kCodeCheckVersion, Word(512), 260);
          if (version.status() != 0 || version.out.size() != 260) failures++;
          CallResult snap = client.Call(kCodeSnapshot, Word(0), 1878);
          if (snap.status() != 0 || wire::Load16(snap.out.data() + 4) != 8) failures++;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(SimServerTest, ElevenHundredConnectionsOfOneProcessAreAllServed) {
  constexpr int kConnections = 1100;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(Endpoint(i % 2)));
    ASSERT_TRUE(clients.back()->connected()) << i;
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
  const std::string line = helper->ReadLine(Scaled(30000));
  helper->Finish(Scaled(30000));
  return line;
}

TEST_F(SimServerTest, AConnectionOverALimitGetsStatus11ForItsOneRequestAndEnds) {
  const struct {
    const char* label;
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
    options.refusal_wait = std::chrono::milliseconds(100);
    StartServer(std::move(options));
    std::optional<RawClient> first(Endpoint());
    RawClient second(Endpoint(1));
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
    EXPECT_TRUE(Eventually([&] {
      again.emplace(Endpoint());
      return again->Call(kCodeCheckVersion, Word(512), 260).status() == 0;
    }));
  }
}

TEST_F(SimServerTest, TheConnectionLimitFollowsTheDescriptorLimitRaisedToTheHardLimit) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max) << "Start raised the soft limit";
  if (limit.rlim_max < 1024) GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " descriptors";
  // A simulator that starts with a soft limit of 64 still serves 300.
  const std::string dir = root_ + "/low";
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

}  // namespace
}  // namespace kavri::sim::testing
