// SPDX-License-Identifier: MIT
// Request slots a connection offers: declined over the connection limit or
// of another layout, the request then served on the socket.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>

#include "kavrimod.h"
#include "server_fixture.h"
#include "transport/request_slot.h"

namespace kavri::sim::testing {
namespace {

// A connection over the limit that offers a request slot first has the
// offer declined (kind 7, accepted 0), then its request answered with
// status 11 as any refused connection's.
TEST_F(SimServerTest, ARefusedConnectionDeclinesTheOfferOfASlotAndAnswersItsRequest) {
  ServerOptions options = Options(std::chrono::milliseconds(60000));
  options.max_connections_per_process = 1;
  StartServer(std::move(options));
  RawClient served(Endpoint());
  ASSERT_EQ(served.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
  RawClient over(Endpoint());
  UniqueFd slot(memfd_create("refused-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(slot.valid());
  ASSERT_EQ(ftruncate(slot.get(), 12288), 0);
  ASSERT_EQ(fcntl(slot.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  const Bytes offer = Words(6, 12288);
  ASSERT_EQ(protocol::SendMessage(over.fd(), offer.data(), offer.size(), slot.get(), 0),
            static_cast<ssize_t>(offer.size()));
  std::optional<ServerMessage> answer = over.Receive();
  ASSERT_TRUE(answer.has_value()) << "the offer is answered";
  EXPECT_EQ(answer->bytes, Words(7, 0));
  CallResult refused = over.Call(kCodeCheckVersion, Word(512), 260);
  ASSERT_TRUE(refused.replied);
  EXPECT_EQ(refused.status(), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(over.Closed());
}

// A slot of another layout (an older library's: its layout word is 0, or 2
// before the spin word) is declined, and the connection is served on the
// socket.
TEST_F(SimServerTest, ASlotOfAnotherLayoutIsDeclinedAndTheSocketServes) {
  StartServer(std::chrono::milliseconds(60000));
  for (const uint32_t layout : {0u, 2u}) {
    SCOPED_TRACE(layout);
    RawClient client(Endpoint());
    UniqueFd slot(memfd_create("old-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(slot.valid());
    ASSERT_EQ(ftruncate(slot.get(), request_slot::kSlotSize), 0);
    ASSERT_EQ(fcntl(slot.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    ASSERT_EQ(pwrite(slot.get(), &layout, sizeof layout, request_slot::kLayoutOffset), 4);
    const Bytes offer = Words(6, request_slot::kSlotSize);
    ASSERT_EQ(protocol::SendMessage(client.fd(), offer.data(), offer.size(), slot.get(), 0),
              static_cast<ssize_t>(offer.size()));
    std::optional<ServerMessage> answer = client.Receive();
    ASSERT_TRUE(answer.has_value()) << "the offer is answered";
    EXPECT_EQ(answer->bytes, Words(7, 0));
    EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
  }
}

}  // namespace
}  // namespace kavri::sim::testing
