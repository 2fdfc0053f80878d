// SPDX-License-Identifier: MIT
// The channel of a connection whose client's request slot the server took
// (transport/request_slot.h): requests come from the slot and replies go
// there; grants and revokes go on the socket, and once one has, the rest of
// that request with it (the slot says kSocket first). kMapped answers come
// on the socket. The slot is the client's memory: a request is copied out
// before anything reads it, and a length beyond a message ends the link.
// A request is served in a turn (server/serving_turns.h); while the link
// holds one, waiting for its next request spins for a bound learnt from
// recent gaps. Then it gives the turn back and sleeps on the server's bell,
// which the client rings for a request and the link watcher for the socket:
// no time-out wakes an idle link.
#ifndef KAVRIMOD_SIM_SERVER_SLOT_CHANNEL_H_
#define KAVRIMOD_SIM_SERVER_SLOT_CHANNEL_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "server/channel.h"
#include "server/link_watcher.h"
#include "server/serving_turns.h"
#include "server/socket_channel.h"
#include "transport/request_slot.h"

namespace kavri::sim {

class SlotChannel : public Channel {
 public:
  ~SlotChannel() override;
  SlotChannel(const SlotChannel&) = delete;
  SlotChannel& operator=(const SlotChannel&) = delete;

  Received Receive(uint8_t* dest, size_t* size, Clock::time_point deadline, std::string* problem) override;
  bool Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass,
            std::string* problem) override;

  // What the slot links of a server share; it outlives their channels.
  struct Links {
    LinkWatcher watcher;
    ServingTurns turns;
  };

  // How the first message of connection `fd` (owned by the caller) sets it
  // up, waiting for it: kNoOffer when it is another message (left unread),
  // kDeclined for an offer declined (answered already, as every offer is
  // when `links` is null); kSlot with the channel of an accepted one; kEnd when
  // the link must end (the client went, or its offer was broken: *problem
  // says how). An accepted slot's socket is watched by `links`' watcher; a
  // slot whose socket cannot be watched is declined, with *problem.
  struct Setup {
    enum { kNoOffer, kDeclined, kSlot, kEnd } outcome = kEnd;
    std::unique_ptr<SlotChannel> channel;
  };
  static Setup TakeOffer(int fd, Links* links, std::string* problem);

 private:
  SlotChannel(int fd, uint8_t* slot, Links& links);
  // Copies the posted request out of the slot into `dest`.
  Received TakeRequest(uint8_t* dest, size_t* size, std::string* problem);
  // Whether the socket has something to read (or has ended).
  bool SocketReady() const;
  // The link watcher's ring: the socket got something to read, or ended.
  void Ring();

  SocketChannel socket_;
  const int fd_;
  uint8_t* const slot_;
  const request_slot::View view_;
  LinkWatcher& watcher_;
  ServingTurns::Place place_;
  uint64_t watch_ = 0;  // 0: not watched
  // Set by Ring, taken by a wait that is about to sleep.
  std::atomic<bool> socket_rung_{false};
  // The current request travels on the socket since a grant or revoke.
  bool on_socket_ = false;
  request_slot::SpinBound spin_;
  bool woke_client_ = false;  // the last reply woke the client
  bool woken_ = false;        // the last request was taken after a sleep
  // Requests served since the link last looked at the clock for its turn:
  // while it holds one, it looks every kTurnLookEvery-th request.
  static constexpr unsigned kTurnLookEvery = 64;
  unsigned served_ = 0;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_SLOT_CHANNEL_H_
