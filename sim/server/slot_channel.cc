// SPDX-License-Identifier: MIT
#include "server/slot_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "protocol/wire_format.h"
#include "transport/descriptor_passing.h"
#include "transport/messages.h"

namespace kavri::sim {
namespace {

namespace slot = request_slot;

// Maps the offered descriptor when it is a memfd of the slot's size that
// cannot shrink under the mapping; else nullptr with *problem.
uint8_t* MapOffered(int fd, uint32_t size, std::string* problem) {
  struct stat st;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (size != slot::kSlotSize || fstat(fd, &st) != 0 || st.st_size != slot::kSlotSize || seals < 0 ||
      (seals & F_SEAL_SHRINK) == 0) {
    *problem =
        "protocol error: an offered slot that is not a sealed memfd of " + std::to_string(slot::kSlotSize) + " bytes";
    return nullptr;
  }
  void* base = mmap(nullptr, slot::kSlotSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    *problem = std::string("cannot map an offered slot: ") + std::strerror(errno);
    return nullptr;
  }
  return static_cast<uint8_t*>(base);
}

}  // namespace

SlotChannel::SlotChannel(int fd, uint8_t* slot, Links& links)
    : socket_(fd),
      fd_(fd),
      slot_(slot),
      view_(slot),
      watcher_(links.watcher),
      place_(links.turns, &view_) {}

SlotChannel::~SlotChannel() {
  if (watch_ != 0) watcher_.Forget(watch_, fd_);
  place_.Leave();
  munmap(slot_, slot::kSlotSize);
}

SlotChannel::Setup SlotChannel::TakeOffer(int fd, Links* links, std::string* problem) {
  Setup setup;
  uint8_t first[protocol::kOfferSize];
  ssize_t peeked;
  while ((peeked = recv(fd, first, sizeof first, MSG_PEEK)) < 0 && errno == EINTR) {
  }
  if (peeked <= 0) return setup;
  if (peeked < 4 || wire::Load32(first) != protocol::kOffer) {
    setup.outcome = Setup::kNoOffer;
    return setup;
  }
  uint8_t in[protocol::kOfferSize + 1];
  protocol::ReceivedMessage received = protocol::ReceiveMessage(fd, in, sizeof in, 0);
  protocol::Message offer;
  if (received.length <= 0 || received.truncated || received.fds_truncated || received.fd_count != 1 ||
      !protocol::DecodeMessage(in, static_cast<size_t>(received.length), &offer)) {
    protocol::CloseDescriptors(&received);
    *problem = "protocol error: a malformed offer of a slot";
    return setup;
  }
  uint8_t* base = links != nullptr ? MapOffered(received.fds[0], offer.size, problem) : nullptr;
  protocol::CloseDescriptors(&received);
  if (links != nullptr && base == nullptr) return setup;
  // A slot of another layout is declined, not misread: its client goes on
  // over the socket.
  if (base != nullptr && slot::View(base).word(slot::kLayoutOffset).load(std::memory_order_relaxed) != slot::kLayout) {
    munmap(base, slot::kSlotSize);
    base = nullptr;
  }
  std::unique_ptr<SlotChannel> channel;
  if (base != nullptr) {
    channel.reset(new SlotChannel(fd, base, *links));
    SlotChannel* rung = channel.get();
    channel->watch_ = links->watcher.Watch(
        fd, [rung] { rung->Ring(); }, problem);
    if (channel->watch_ == 0) channel.reset();  // declined: the socket alone
  }
  uint8_t answer[protocol::kOfferAnswerSize];
  const size_t length = protocol::EncodeOfferAnswer(answer, channel != nullptr);
  // A fresh connection's send buffer is empty: the answer fits, or the
  // client has gone.
  if (send(fd, answer, length, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return setup;
  setup.outcome = channel != nullptr ? Setup::kSlot : Setup::kDeclined;
  setup.channel = std::move(channel);
  return setup;
}

void SlotChannel::Ring() {
  socket_rung_.store(true, std::memory_order_seq_cst);
  view_.RingServerBell();
}

bool SlotChannel::SocketReady() const {
  pollfd p = {fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

Received SlotChannel::TakeRequest(uint8_t* dest, size_t* size, std::string* problem) {
  // Taken once: a client that posts it again posts a new request.
  uint32_t expected = slot::kRequest;
  if (!view_.state().compare_exchange_strong(expected, slot::kIdle, std::memory_order_acquire)) return Received::kNone;
  const uint32_t length = view_.word(slot::kLengthOffset).load(std::memory_order_relaxed);
  if (length > protocol::kMaxMessageSize) {
    *problem = "protocol error: a slot message of " + std::to_string(length) + " bytes";
    return Received::kBroken;
  }
  std::memcpy(dest, view_.message(), length);
  *size = length;
  // A link that holds its turn looks at the clock for it now and then only.
  if (!place_.holds() || ++served_ % kTurnLookEvery == 0) place_.Serve(Clock::now());
  return Received::kMessage;
}

Received SlotChannel::Receive(uint8_t* dest, size_t* size, Clock::time_point deadline, std::string* problem) {
  // Spins only when the wait begins, while a request is expected and the
  // link holds a turn: a wait woken for anything else sleeps again at once.
  // A busy link's client that the reply woke comes back a wake-up late: the
  // wait spins for that, and its gap teaches nothing. After a request that
  // woke it, it spins at least kMinSpin, without learning: one call of the
  // library often sends requests in a row.
  std::chrono::nanoseconds bound = place_.holds() ? spin_.Next() : std::chrono::nanoseconds(0);
  bool learn = bound.count() != 0 && !woke_client_;
  if (bound.count() != 0 && woke_client_) bound = slot::kSpinAfterWake;
  if (place_.holds() && woken_ && bound < slot::kMinSpin) {
    bound = slot::kMinSpin;
    learn = false;
  }
  woken_ = false;
  for (;; bound = {}) {
    const slot::Spun spun = slot::Spin(view_, slot::Bit(slot::kRequest), bound);
    if (learn && bound.count() != 0) {
      spin_.Learn(spun.state == slot::kRequest ? spun.spun : slot::SpinBound::kSlept);
    }
    if (spun.state == slot::kRequest) {
      const Received taken = TakeRequest(dest, size, problem);
      if (taken != Received::kNone) return taken;
      continue;
    }
    place_.Give();
    // From here a request posted or a socket that gets something to read
    // rings the bell after it was read, and the sleep below returns at once.
    // Anything but a posted request sleeps: the client's own reply state, or
    // whatever a client wrote there.
    std::atomic_ref<uint32_t> sleeping = view_.word(slot::kServerSleepingOffset);
    sleeping.store(1, std::memory_order_seq_cst);
    const uint32_t bell = view_.word(slot::kServerBellOffset).load(std::memory_order_seq_cst);
    if (view_.state().load(std::memory_order_seq_cst) != slot::kRequest) {
      // The socket is looked at only when the watcher rang for it; it stays
      // rung while it has something to read (one ring may stand for several
      // messages).
      if (socket_rung_.exchange(false, std::memory_order_seq_cst) && SocketReady()) {
        socket_rung_.store(true, std::memory_order_relaxed);
        sleeping.store(0, std::memory_order_relaxed);
        return socket_.Receive(dest, size, deadline, problem);
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        sleeping.store(0, std::memory_order_relaxed);
        return Received::kNone;
      }
      if (deadline == Clock::time_point::max()) {
        view_.Wait(slot::kServerBellOffset, bell, nullptr);
      } else {
        const std::chrono::nanoseconds left = deadline - now;
        view_.Wait(slot::kServerBellOffset, bell, &left);
      }
    }
    woken_ = true;
    sleeping.store(0, std::memory_order_relaxed);
  }
}

bool SlotChannel::Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass,
                       std::string* problem) {
  const bool reply = wire::Load32(data) == protocol::kReply;
  if (reply && !on_socket_) {
    std::memcpy(view_.message(), data, size);
    woke_client_ = view_.Post(slot::kReply, static_cast<uint32_t>(size), slot::Side::kClient);
    return true;
  }
  if (!on_socket_) {
    on_socket_ = true;
    view_.Post(slot::kSocket, 0, slot::Side::kClient);
  }
  const bool sent = socket_.Send(what, data, size, deadline, fd_to_pass, problem);
  if (reply) {
    on_socket_ = false;
    woke_client_ = false;
  }
  return sent;
}

}  // namespace kavri::sim
