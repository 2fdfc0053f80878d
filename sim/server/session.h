// SPDX-License-Identifier: MIT
// The protocol session of one client link, over any channel: requests in,
// grants (each answered by kMapped), revokes and replies out, in the order
// of transport/message_format.h; a late kMapped for a grant that timed out is
// dropped. Every request reaches the driver through Driver::Serve.
//
// No send waits without bound on the client. A client that follows the
// protocol takes every message it is sent, so its channel never fills; one
// that sends requests ahead of its replies and takes nothing fills it, and
// then a send waits for room only until its deadline and the link ends:
//  - a grant: the grant time-out, counted from the moment the grant is due
//    (before its send), covers both its send and the client's answer; a grant
//    not sent in that time fails the open as an unanswered one does;
//  - the revokes and the reply of one request: kSendTimeout for them all.
#ifndef KAVRIMOD_SIM_SERVER_SESSION_H_
#define KAVRIMOD_SIM_SERVER_SESSION_H_

#include <stdint.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "driver/driver.h"
#include "server/channel.h"
#include "transport/message_format.h"

namespace kavri::sim {

class Session {
 public:
  // How long the revokes and the reply of one request may wait for room in
  // the client's channel.
  static constexpr std::chrono::milliseconds kSendTimeout{5000};

  // `channel` must outlive the session.
  Session(Driver& driver, Channel& channel, const Peer& peer, std::chrono::milliseconds grant_timeout,
          std::function<void(const std::string&)> log);

  // Serves requests until the client closes the link, the channel fails or
  // the client breaks the protocol (each of which ends this link only).
  // Never throws for anything a client sends.
  void Run();

 private:
  using Clock = Channel::Clock;
  // Delivers the grant of *outcome and waits for its answer, then replaces
  // *outcome by the open request's outcome. Returns false when the link
  // must end (the open has failed then).
  bool DeliverGrant(Outcome* outcome);
  // Delivers the revokes of `outcome`, then the reply whose output is in
  // out_. Returns false when the link must end.
  bool Answer(const Outcome& outcome);
  // The channel's calls, with what they report logged.
  Received Receive(size_t* size, Clock::time_point deadline);
  bool Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass = -1);
  void Log(const std::string& what) const;

  Driver& driver_;
  Channel& channel_;
  const Peer peer_;
  const std::chrono::milliseconds grant_timeout_;
  const std::function<void(const std::string&)> log_;
  // A grant the client did not answer in time: its late answer is dropped.
  uint32_t stale_token_ = 0;
  std::array<uint8_t, protocol::kMaxMessageSize> in_{};
  std::array<uint8_t, protocol::kReplyHeaderSize + protocol::kMaxPayload> out_{};
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_SESSION_H_
