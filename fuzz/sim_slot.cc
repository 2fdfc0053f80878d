// SPDX-License-Identifier: MIT
// One simulator connection over a request slot (SlotChannel::TakeOffer and
// the Session on its channel, as the socket server runs them) while the
// fuzzer's script writes whatever it likes into the slot: lengths beyond any
// message, requests of the table, random bytes, any state word.
//
// Each posted request must be answered by a well-formed kReply in the slot,
// or the slot must say kSocket and the rest of the request (grants, each
// answered here with kMapped 0, revokes, the reply) come on the socket, or
// the connection must end; Run returns once the client closes, and no
// descriptor is left open.
//
// Script, from the fuzzer's bytes (zeros past the end): up to 16 steps, each
// a head byte (bits 0-1: 0-1 a request of the table, its input from the
// script; 2 raw bytes; 3 a length beyond a message), then for 0-1 a code
// byte and for 2 a length byte and the bytes.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"
#include "server/session.h"
#include "server/slot_channel.h"
#include "transport/descriptor_passing.h"
#include "transport/messages.h"
#include "transport/request_slot.h"

namespace {

using kavri::fuzz::ByteReader;
using kavri::fuzz::CountOpenDescriptors;
namespace protocol = kavri::protocol;
namespace slot = kavri::request_slot;

constexpr size_t kMaxSteps = 16;
constexpr kavri::sim::Peer kClient{4242, 1000};

// Writes one step's message into the slot; returns its length.
uint32_t WriteStep(ByteReader& script, uint8_t* message) {
  const uint8_t head = script.U8();
  switch (head % 4) {
    case 2: {
      const uint32_t length = script.U8();
      script.Take(message, length);
      return length;
    }
    case 3:
      return protocol::kMaxMessageSize + 1 + script.U16();
    default: {
      const protocol::RequestShape shape = protocol::kRequests[script.U8() % std::size(protocol::kRequests)];
      protocol::EncodeRequestHeader(message, shape.code, shape.in_size, shape.out_size);
      script.Take(message + protocol::kRequestHeaderSize, shape.in_size);
      return protocol::kRequestHeaderSize + shape.in_size;
    }
  }
}

// Takes the rest of a request from the socket; false when it ended.
bool FinishOnSocket(int fd) {
  uint8_t buffer[protocol::kMaxMessageSize];
  while (true) {
    protocol::ReceivedMessage received = protocol::ReceiveMessage(fd, buffer, sizeof buffer, 0);
    protocol::Message m;
    const bool decoded =
        received.length > 0 && protocol::DecodeMessage(buffer, static_cast<size_t>(received.length), &m);
    protocol::CloseDescriptors(&received);
    if (received.length <= 0) return false;
    KAVRI_FUZZ_CHECK(decoded, "the socket carries well-formed messages");
    if (m.kind == protocol::kReply) return true;
    if (m.kind == protocol::kGrant) {
      uint8_t mapped[protocol::kMappedSize];
      protocol::SendMessage(fd, mapped, protocol::EncodeMapped(mapped, m.token, 0), -1, 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int descriptors = CountOpenDescriptors();
  ByteReader script(data, size);
  int ends[2];
  KAVRI_FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0, "a connected pair");
  const int client = ends[0];
  const int server = ends[1];
  const int memfd = memfd_create("fuzz-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  KAVRI_FUZZ_CHECK(memfd >= 0 && ftruncate(memfd, slot::kSlotSize) == 0 &&
                       fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0,
                   "a sealed memfd");
  auto* base = static_cast<uint8_t*>(mmap(nullptr, slot::kSlotSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
  KAVRI_FUZZ_CHECK(base != MAP_FAILED, "the slot maps");
  slot::View(base).word(slot::kLayoutOffset).store(slot::kLayout, std::memory_order_relaxed);
  uint8_t offer[protocol::kOfferSize];
  protocol::SendMessage(client, offer, protocol::EncodeOffer(offer, slot::kSlotSize), memfd, 0);
  close(memfd);
  {
    kavri::sim::DriverOptions options;
    options.max_window_size = 64u << 10;
    kavri::sim::Driver driver(options);
    kavri::sim::SlotChannel::Links links;
    std::string problem;
    kavri::sim::SlotChannel::Setup setup = kavri::sim::SlotChannel::TakeOffer(server, &links, &problem);
    KAVRI_FUZZ_CHECK(setup.outcome == kavri::sim::SlotChannel::Setup::kSlot, "a well-formed offer is taken");
    uint8_t answer[protocol::kOfferAnswerSize];
    KAVRI_FUZZ_CHECK(recv(client, answer, sizeof answer, 0) == static_cast<ssize_t>(sizeof answer), "an answer");
    std::thread session([&] {
      kavri::sim::Session(driver, *setup.channel, kClient, std::chrono::milliseconds(10000), nullptr).Run();
      shutdown(server, SHUT_RDWR);
    });
    const slot::View view(base);
    for (size_t step = 0; step < kMaxSteps && !script.empty(); ++step) {
      const uint32_t length = WriteStep(script, view.message());
      view.Post(slot::kRequest, length, slot::Side::kServer);
      uint32_t state = slot::kRequest;
      pollfd p = {client, POLLIN, 0};
      while ((state = view.state().load()) != slot::kReply && state != slot::kSocket && poll(&p, 1, 1) == 0) {
      }
      if (state == slot::kReply) {
        const uint32_t reply = view.word(slot::kLengthOffset).load();
        protocol::Message m;
        KAVRI_FUZZ_CHECK(reply <= protocol::kMaxMessageSize && protocol::DecodeMessage(view.message(), reply, &m) &&
                             m.kind == protocol::kReply,
                         "a reply in the slot is well-formed");
      } else if (state != slot::kSocket || !FinishOnSocket(client)) {
        break;  // the link ended
      }
    }
    shutdown(client, SHUT_RDWR);
    session.join();
    setup.channel.reset();
    close(server);
    close(client);
  }
  munmap(base, slot::kSlotSize);
  KAVRI_FUZZ_CHECK_EQ(CountOpenDescriptors(), descriptors, "every descriptor was closed");
  return 0;
}
