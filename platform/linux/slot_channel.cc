// SPDX-License-Identifier: MIT
#include "slot_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "protocol/wire_format.h"
#include "socket_channel.h"
#include "transport/descriptor_passing.h"
#include "transport/messages.h"
#include "transport/request_slot.h"
#include "win32_errors.h"

namespace kavri::platform {
namespace {

namespace slot = request_slot;

class SlotChannel : public SocketChannel {
 public:
  SlotChannel(int fd, uint64_t driver_id, uint8_t* base) : SocketChannel(fd, driver_id), base_(base), view_(base) {}
  ~SlotChannel() override { munmap(base_, slot::kSlotSize); }

 private:
  bool Send(const iovec* parts, size_t count, size_t total, CallResult* failure) override;
  bool Receive(protocol::ReceivedMessage* message, CallResult* failure) override;
  // Waits for the reply in the slot; false when the rest of the request is
  // on the socket, or *failure when the link ended.
  bool AwaitSlotReply(protocol::ReceivedMessage* message, CallResult* failure, bool* on_socket);
  bool SocketReady() const;

  uint8_t* const base_;
  const slot::View view_;
  // The current request's messages travel on the socket.
  bool on_socket_ = false;
  slot::SpinBound spin_;
  bool rang_ = false;  // posting the request woke the server
};

bool SlotChannel::SocketReady() const {
  pollfd p = {fd(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool SlotChannel::Send(const iovec* parts, size_t count, size_t total, CallResult* failure) {
  const bool request =
      parts[0].iov_len >= 4 && wire::Load32(static_cast<const uint8_t*>(parts[0].iov_base)) == protocol::kRequest;
  if (!request || on_socket_) return SocketChannel::Send(parts, count, total, failure);
  if (fd() < 0) {
    *failure = Break(ERROR_BROKEN_PIPE);
    return false;
  }
  uint8_t* at = view_.message();
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].iov_len != 0) memcpy(at, parts[i].iov_base, parts[i].iov_len);
    at += parts[i].iov_len;
  }
  rang_ = view_.Post(slot::kRequest, static_cast<uint32_t>(total), slot::Side::kServer);
  return true;
}

bool SlotChannel::AwaitSlotReply(protocol::ReceivedMessage* message, CallResult* failure, bool* on_socket) {
  constexpr uint32_t kAwaited = slot::Bit(slot::kReply) | slot::Bit(slot::kSocket);
  // Spins only while the server serves this link promptly (the spin word):
  // as the wait begins, for a wake-up's lateness when the request woke the
  // server, else for the bound learnt from the replies that came while it was
  // awake; and after a wake-up with no reply yet, for a wake-up's lateness
  // (the server wakes a waiting link's client as it gets its turn, so that
  // both wake at once). A wait woken by its time-out sleeps again at once,
  // and only then looks at the socket first.
  const bool prompt = view_.word(slot::kSpinOffset).load(std::memory_order_relaxed) != 0;
  bool learn = prompt && !rang_;
  bool look = false;
  std::chrono::nanoseconds bound{0};
  if (prompt) bound = rang_ ? std::chrono::nanoseconds(slot::kSpinAfterWake) : spin_.Next();
  for (;;) {
    const slot::Spun spun = slot::Spin(view_, kAwaited, bound, /*while_spin_word=*/true);
    const uint32_t state = spun.state;
    // The answer came while it spun, or it sleeps from here.
    if (learn && bound.count() != 0) {
      spin_.Learn((slot::Bit(state) & kAwaited) != 0 ? spun.spun : slot::SpinBound::kSlept);
    }
    learn = false;
    if (state == slot::kReply) {
      const uint32_t length = view_.word(slot::kLengthOffset).load(std::memory_order_relaxed);
      if (length < 4 || length > protocol::kMaxMessageSize) {
        *failure = Break(ERROR_GEN_FAILURE);
        return false;
      }
      memcpy(mutable_buffer(), view_.message(), length);
      *message = protocol::ReceivedMessage();
      message->length = length;
      return true;
    }
    if (state == slot::kSocket) {
      *on_socket = true;
      return false;
    }
    if (look && SocketReady()) {
      // The driver posts kSocket before it sends on the socket: a socket
      // that has something to read meanwhile is then no end of the link.
      if ((slot::Bit(view_.state().load(std::memory_order_acquire)) & kAwaited) != 0) {
        bound = {};
        continue;
      }
      // The driver ended the link: a request it never took may be sent again.
      uint32_t posted = slot::kRequest;
      const bool untaken = view_.state().compare_exchange_strong(posted, slot::kIdle, std::memory_order_acq_rel);
      *failure = Break(ERROR_BROKEN_PIPE);
      failure->unsent = untaken;
      return false;
    }
    const bool woken = view_.ClientSleep(state, slot::kClientSleep);
    look = !woken;
    bound = woken && view_.word(slot::kSpinOffset).load(std::memory_order_relaxed) != 0
                ? std::chrono::nanoseconds(slot::kSpinAfterWake)
                : std::chrono::nanoseconds(0);
  }
}

bool SlotChannel::Receive(protocol::ReceivedMessage* message, CallResult* failure) {
  if (!on_socket_) {
    if (AwaitSlotReply(message, failure, &on_socket_)) return true;
    if (!on_socket_) return false;
  }
  const bool received = SocketChannel::Receive(message, failure);
  if (!received || wire::Load32(buffer()) == protocol::kReply) on_socket_ = false;
  return received;
}

// A sealed memfd of the slot's size, mapped at *base; -1 where none can be
// made.
int MakeSlot(uint8_t** base) {
  const int memfd = memfd_create("kavrimod-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd < 0) return -1;
  void* mapped = MAP_FAILED;
  if (ftruncate(memfd, slot::kSlotSize) == 0 &&
      fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    mapped = mmap(nullptr, slot::kSlotSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  }
  if (mapped == MAP_FAILED) {
    close(memfd);
    return -1;
  }
  *base = static_cast<uint8_t*>(mapped);
  slot::View(*base).word(slot::kLayoutOffset).store(slot::kLayout, std::memory_order_relaxed);
  return memfd;
}

}  // namespace

std::unique_ptr<DriverTransport> MakeSlotLink(int fd, uint64_t driver_id) {
  uint8_t* base = nullptr;
  const int memfd = MakeSlot(&base);
  if (memfd < 0) return MakeSocketLink(fd, driver_id);
  uint8_t offer[protocol::kOfferSize];
  const size_t length = protocol::EncodeOffer(offer, slot::kSlotSize);
  const bool sent = protocol::SendMessage(fd, offer, length, memfd, 0) == static_cast<ssize_t>(length);
  close(memfd);
  bool accepted = false;
  if (sent) {
    uint8_t in[protocol::kOfferAnswerSize + 1];
    protocol::ReceivedMessage answer = protocol::ReceiveMessage(fd, in, sizeof in, 0);
    protocol::Message decoded;
    accepted = answer.length > 0 && !answer.truncated && answer.fd_count == 0 &&
               protocol::DecodeMessage(in, static_cast<size_t>(answer.length), &decoded) &&
               decoded.kind == protocol::kOfferAnswer && decoded.ok;
    protocol::CloseDescriptors(&answer);
  }
  if (accepted) return std::make_unique<SlotChannel>(fd, driver_id, base);
  munmap(base, slot::kSlotSize);
  return MakeSocketLink(fd, driver_id);
}

}  // namespace kavri::platform
