// SPDX-License-Identifier: MIT
// The socket server's endpoints and protocol: both endpoints in a directory
// of mode 0700, calls it cannot serve, and an open that passes the card's
// window with its grant and a close that revokes it.
#include <sys/mman.h>
#include <sys/stat.h>

#include "kavrimod.h"
#include "server_fixture.h"

namespace kavri::sim::testing {
namespace {

TEST_F(SimServerTest, ServesBothEndpointsInADirectoryOfMode0700) {
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CallResult r = client.Call(c.code, Bytes(c.in_size, 0), c.out_size);
    ASSERT_TRUE(r.replied);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
}

TEST_F(SimServerTest, OpenPassesTheWindowAndCloseRevokesIt) {
  RawClient client(Endpoint());
  ASSERT_EQ(Register(client, {.name = "demo", .mem_size = 0x2000, .ports = {0x300}}), 0);
  ASSERT_TRUE(client.SendRequest(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8));
  auto grant = client.Receive();
  ASSERT_TRUE(grant.has_value());
  ASSERT_EQ(grant->kind, protocol::kGrant);
  ASSERT_EQ(grant->bytes.size(), protocol::kGrantSize);
  EXPECT_EQ(grant->word(8), 0x2000u);
  ASSERT_TRUE(grant->fd.valid()) << "the window travels with the grant";
  void* map = mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, grant->fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(static_cast<char*>(map) + 0x1FF0, "hello", 5);
  munmap(map, 0x2000);
  const uint32_t token = grant->word(4);
  ASSERT_TRUE(client.SendMapped(token, 0x40000000));
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, protocol::kReply);
  ASSERT_EQ(reply->bytes.size(), 24u);
  EXPECT_EQ(reply->word(16), 0u);
  const uint32_t handle = reply->word(20);
  EXPECT_EQ(handle, token);

  const Bytes snap = Snapshot(client);
  EXPECT_EQ(Load32(Record(snap, 0) + 222), 1u);
  EXPECT_EQ(Load32(Record(snap, 0) + 226), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(Load32(Record(snap, 0) + 230), 0x40000000u);
  CallResult base = client.Call(kCodeGetPhysMem, Word(handle), 8);
  EXPECT_EQ(base.status(), 0);
  EXPECT_EQ(base.word(4), 0x40000000u);

  CallResult closed = client.Call(kCodeClose, Word(handle), 4);
  EXPECT_EQ(closed.status(), 0);
  EXPECT_EQ(closed.revokes, std::vector<uint32_t>{handle}) << "the revoke comes before the reply";

  // The next opener, on another connection, finds what was written.
  RawClient other(Endpoint(1));
  CallResult again = other.Call(kCodeOpen, OpenInput("demo", static_cast<uint32_t>(getpid())), 8, 0x50000000);
  ASSERT_EQ(again.status(), 0);
  ASSERT_EQ(other.granted_fds.size(), 1u);
  map = mmap(nullptr, 0x2000, PROT_READ, MAP_SHARED, other.granted_fds[0].get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(std::memcmp(static_cast<char*>(map) + 0x1FF0, "hello", 5), 0);
  munmap(map, 0x2000);
}

}  // namespace
}  // namespace kavri::sim::testing
