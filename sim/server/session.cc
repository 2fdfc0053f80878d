// SPDX-License-Identifier: MIT
#include "server/session.h"

#include <cstdio>
#include <exception>

#include "transport/messages.h"

namespace kavri::sim {

// Runs one client's link as a strict loop: Run receives a message, has the driver serve it into
// out_, lets DeliverGrant finish an open that needs a window mapped, and hands the result to
// Answer, which sends the revokes and then the reply. in_ and out_ are reused from one request to
// the next, so a request is finished before the next is read. The bool that DeliverGrant and
// Answer return decides whether the loop goes on.
Session::Session(Driver& driver, Channel& channel, const Peer& peer, std::chrono::milliseconds grant_timeout,
                 std::function<void(const std::string&)> log)
    : driver_(driver), channel_(channel), peer_(peer), grant_timeout_(grant_timeout), log_(std::move(log)) {}

void Session::Log(const std::string& what) const {
  if (log_) log_("pid " + std::to_string(peer_.pid) + ": " + what);
}

Received Session::Receive(size_t* size, Clock::time_point deadline) {
  std::string problem;
  const Received received = channel_.Receive(in_.data(), size, deadline, &problem);
  if (!problem.empty()) Log(problem);
  return received;
}

bool Session::Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass) {
  std::string problem;
  const bool sent = channel_.Send(what, data, size, deadline, fd_to_pass, &problem);
  if (!problem.empty()) Log(problem);
  return sent;
}

bool Session::DeliverGrant(Outcome* outcome) {
  // Counted from now, when the grant is due: a client that does not take it
  // cannot keep the device being opened for longer by stalling the send.
  const Clock::time_point deadline = Clock::now() + grant_timeout_;
  // Moved out first, because FinishGrant's result replaces *outcome as a whole below.
  Grant grant = std::move(*outcome->grant);
  uint8_t* out = out_.data() + protocol::kReplyHeaderSize;
  uint8_t message[protocol::kGrantSize];
  // Each failing path finishes the grant with address 0, so the driver is not left with an open
  // half done.
  if (!Send("grant", message, protocol::EncodeGrant(message, grant.token, grant.size), deadline, grant.fd.get())) {
    *outcome = driver_.FinishGrant(peer_, grant.token, 0, out);
    return false;
  }
  // The client got its own descriptor with the message, so the server's copy need not stay open
  // during the wait.
  grant.fd.Reset();
  size_t size = 0;
  const Received received = Receive(&size, deadline);
  if (received == Received::kNone) {
    char token[16];
    std::snprintf(token, sizeof token, "0x%08x", grant.token);
    Log(std::string("no answer to the grant of window ") + token + " in time; the open fails");
    // The only failure that keeps the link: the client still gets a reply to its open, and Run
    // drops the kMapped that may follow.
    stale_token_ = grant.token;
    *outcome = driver_.FinishGrant(peer_, grant.token, 0, out);
    return true;
  }
  protocol::Message answer;
  const bool decoded = received == Received::kMessage && protocol::DecodeMessage(in_.data(), size, &answer);
  if (!decoded || answer.kind != protocol::kMapped || answer.token != grant.token) {
    if (received == Received::kMessage) Log("protocol error: a grant was not answered by its kMapped");
    *outcome = driver_.FinishGrant(peer_, grant.token, 0, out);
    return false;
  }
  *outcome = driver_.FinishGrant(peer_, grant.token, answer.address, out);
  return true;
}

bool Session::Answer(const Outcome& outcome) {
  // One deadline for the whole series: if the revokes take 4 of the 5 seconds, the reply has 1
  // left.
  const Clock::time_point deadline = Clock::now() + kSendTimeout;
  for (uint32_t token : outcome.revokes) {
    uint8_t revoke[protocol::kRevokeSize];
    if (!Send("revoke", revoke, protocol::EncodeRevoke(revoke, token), deadline)) return false;
  }
  // The output already lies behind the header space, so filling in the header completes the
  // message in place.
  const size_t reply = protocol::EncodeReplyHeader(out_.data(), outcome.ok, outcome.error, outcome.returned);
  return Send("reply", out_.data(), reply, deadline);
}

void Session::Run() {
  try {
    while (true) {
      size_t size = 0;
      const Received received = Receive(&size, Clock::time_point::max());
      if (received != Received::kMessage) return;
      protocol::Message message;
      if (!protocol::DecodeMessage(in_.data(), size, &message) || !protocol::SentByClient(message.kind)) {
        return Log("protocol error: a malformed message of " + std::to_string(size) + " bytes");
      }
      if (message.kind == protocol::kMapped) {
        // 0 means that no late answer is due, so a kMapped with token 0 must not match.
        if (stale_token_ != 0 && message.token == stale_token_) {
          stale_token_ = 0;  // the late answer to a grant that timed out
          continue;
        }
        return Log("protocol error: a kMapped without a grant");
      }
      Outcome outcome;
      if (!protocol::FitsPayload(message)) {
        outcome.error = protocol::kErrorInvalidParameter;
      } else {
        outcome = driver_.Serve(peer_, message.code, message.payload, message.in_size, message.out_size,
                                 out_.data() + protocol::kReplyHeaderSize);
      }
      if (outcome.grant && !DeliverGrant(&outcome)) return;
      if (!Answer(outcome)) return;
    }
  } catch (const std::exception& e) {
    Log(std::string("connection ended: ") + e.what());
  }
}

}  // namespace kavri::sim
