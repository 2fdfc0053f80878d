// SPDX-License-Identifier: MIT
#include "server/refusals.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "server/slot_channel.h"
#include "server/socket_io.h"
#include "transport/messages.h"
#include "transport/protocol.h"

namespace kavri::sim {

// `log` must be callable: unlike Connection, this class calls it without testing for an empty
// function.
Refusals::Refusals(Driver& driver, std::chrono::milliseconds wait, std::function<void(const std::string&)> log)
    : driver_(driver), wait_(wait), log_(std::move(log)) {}

void Refusals::Add(UniqueFd fd, const Peer& peer) {
  // Returning without storing `fd` lets it close, which bounds the descriptors that waiting
  // refusals can hold.
  if (pending_.size() >= kMaxRefusalsInFlight) {
    log_("pid " + std::to_string(peer.pid) +
         ": a connection closed unanswered: " + std::to_string(kMaxRefusalsInFlight) + " refusals wait already");
    return;
  }
  pending_.push_back({std::move(fd), peer, Clock::now() + wait_});
}

// Adds one entry per refusal in the order of pending_. Serve pairs entries by index, so it must
// get a pointer to the first of these, with no Add in between.
void Refusals::AppendPollFds(std::vector<pollfd>* fds) const {
  for (const Pending& refusal : pending_) fds->push_back({refusal.fd.get(), POLLIN, 0});
}

bool Refusals::Answer(Pending& refusal) {
  std::string problem;
  // The offer of a slot that may come first is declined: the request follows.
  // Called when the socket is readable, so the look at its first message
  // does not wait.
  const SlotChannel::Setup setup = SlotChannel::TakeOffer(refusal.fd.get(), nullptr, &problem);
  if (setup.outcome == SlotChannel::Setup::kDeclined) return false;
  if (setup.outcome == SlotChannel::Setup::kEnd) return true;
  std::array<uint8_t, protocol::kMaxMessageSize> in;
  size_t size = 0;
  const Received received = ReceiveMessage(refusal.fd.get(), in.data(), MSG_DONTWAIT, &size, &problem);
  if (received == Received::kNone) return false;
  if (received != Received::kMessage) return true;
  protocol::Message request;
  if (!protocol::DecodeMessage(in.data(), size, &request) || request.kind != protocol::kRequest) return true;
  std::array<uint8_t, protocol::kReplyHeaderSize + protocol::kMaxPayload> out;
  Outcome outcome;
  if (!protocol::FitsPayload(request)) {
    outcome.error = protocol::kErrorInvalidParameter;
  } else {
    outcome = driver_.Decline(refusal.peer, request.code, request.in_size, request.out_size,
                              out.data() + protocol::kReplyHeaderSize);
  }
  shutdown(refusal.fd.get(), SHUT_RD);
  const size_t length = protocol::EncodeReplyHeader(out.data(), outcome.ok, outcome.error, outcome.returned);
  // A fresh connection's send buffer is empty: the one reply fits, or the
  // client has gone.
  send(refusal.fd.get(), out.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
  return true;
}

void Refusals::Serve(const pollfd* ready) {
  const Clock::time_point now = Clock::now();
  std::vector<bool> done(pending_.size());
  for (size_t i = 0; i < pending_.size(); ++i) {
    // The deadline applies even when Answer asks to wait on, so a client that sends only an offer
    // is still dropped in time.
    done[i] = (ready[i].revents != 0 && Answer(pending_[i])) || now >= pending_[i].deadline;
  }
  size_t kept = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (!done[i]) pending_[kept++] = std::move(pending_[i]);
  }
  pending_.resize(kept);
}

// Gives a time-out for poll: -1, no limit, when nothing is pending, else the time to the earliest
// deadline.
int Refusals::Timeout() const {
  if (pending_.empty()) return -1;
  Clock::time_point first = pending_.front().deadline;
  for (const Pending& refusal : pending_) first = std::min(first, refusal.deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
  // The cast drops fractions, so 2.7 ms left becomes 2, and the added 1 makes it 3: poll then does
  // not wake just short of the deadline and spin. A deadline 5 ms past gives -4, raised to 0.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

}  // namespace kavri::sim
