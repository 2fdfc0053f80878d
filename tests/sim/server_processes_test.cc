// SPDX-License-Identifier: MIT
// The processes behind the connections: the process id comes from the
// socket, another user is refused, and openings end with the process that
// made them (not with one of its connections, nor while a child it forked
// lives).
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "kavrimod.h"
#include "server_fixture.h"

namespace kavri::sim::testing {
namespace {

TEST_F(SimServerTest, TheProcessIdComesFromTheSocketNotFromTheRequest) {
  RawClient client(Endpoint());
  ASSERT_EQ(Register(client, {.name = "demo"}), 0);
  const uint32_t other_pid = static_cast<uint32_t>(getpid()) + 1;
  EXPECT_EQ(client.Call(kCodeOpen, OpenInput("demo", other_pid), 8).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_TRUE(client.granted_fds.empty());
  EXPECT_EQ(client.Call(kCodeProcessDetach, Words(0, other_pid), 4).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_EQ(OpenFlag(client), 0u);
}

TEST_F(SimServerTest, TheOpeningsOfAProcessThatDiesEndWithItsConnections) {
  RawClient client(Endpoint());
  ASSERT_EQ(Register(client, {.name = "demo"}), 0);
  auto child = SpawnHelper({"--hold-open", Endpoint(), "demo"});
  ASSERT_TRUE(child->started());
  ASSERT_EQ(child->ReadLine(Scaled(30000)), "opened");
  const Bytes snap = Snapshot(client);
  EXPECT_EQ(Load32(Record(snap, 0) + 222), 1u);
  EXPECT_EQ(Load32(Record(snap, 0) + 226), static_cast<uint32_t>(child->pid()));
  ASSERT_EQ(child->Kill(), 128 + SIGKILL);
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
  EXPECT_EQ(child->Finish(Scaled(30000)).status, 0);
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
    RawClient client(Endpoint());
    if (Register(client, {.name = "demo", .mem_size = 0x1000}) != 0) return;
    CallResult opened = client.Call(kCodeOpen, OpenInput("demo", pid), 8);
    if (opened.status() == 0) handle = opened.word(4);
  });
  worker.join();
  ASSERT_NE(handle, 0u);
  std::optional<RawClient> later;
  ASSERT_TRUE(Eventually([&] {
    later.emplace(Endpoint());
    return later->Call(kCodeCheckVersion, Word(512), 260).status() == 0;
  })) << "a new connection is served once the worker's has ended";
  const Bytes snap = Snapshot(*later);
  EXPECT_EQ(Load32(Record(snap, 0) + 222), 1u) << "still open";
  EXPECT_EQ(Load32(Record(snap, 0) + 226), pid);
  EXPECT_EQ(later->Call(kCodeGetMemSize, Word(handle), 8).status(), 0) << "the handle serves the process";
  EXPECT_EQ(later->Call(kCodeOpen, OpenInput("demo", pid), 8).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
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
  ASSERT_EQ(line.rfind("opened ", 0), 0u) << line;
  const pid_t child = static_cast<pid_t>(std::stol(line.substr(7)));
  const Bytes snap = Snapshot(client);
  EXPECT_EQ(Load32(Record(snap, 0) + 226), static_cast<uint32_t>(parent->pid()));
  ASSERT_EQ(parent->Kill(), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return OpenFlag(client) == 0; }));
  EXPECT_EQ(kill(child, 0), 0) << "the child, with its copies of the connections, lives on";
  EXPECT_EQ(client.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8).status(), 0);
  EXPECT_EQ(client.Call(kCodeDiscard, NameInput("demo"), 4).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  parent->CloseStdin();  // the child exits at the end of its input
}

}  // namespace
}  // namespace kavri::sim::testing
