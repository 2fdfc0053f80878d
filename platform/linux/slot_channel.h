// SPDX-License-Identifier: MIT
// The request slot transport (transport/request_slot.h): each fresh
// connection offers the driver a slot of its own, and when the driver takes
// it, requests and replies travel there while grants, revokes and the rest
// of a request that needed them travel on the socket. A driver that declines
// leaves the connection a socket transport. Waiting for a reply spins for a
// bound learnt from recent replies, then sleeps on the slot; a sleep looks
// at the socket every request_slot::kClientSleep, so a driver that has gone
// (its end of the socket closed) fails the call in bounded time, and a
// request it never took counts as unsent.
#ifndef KAVRIMOD_PLATFORM_LINUX_SLOT_CHANNEL_H_
#define KAVRIMOD_PLATFORM_LINUX_SLOT_CHANNEL_H_

#include <stdint.h>

#include <memory>

#include "driver_transport.h"

namespace kavri::platform {

// The transport of fresh connection `fd` (taken): offers a slot and waits
// for the answer. Where no slot can be made, or the offer cannot be sent or
// is declined, the connection is a socket transport (one whose connection
// ended fails its first call as such).
std::unique_ptr<DriverTransport> MakeSlotLink(int fd, uint64_t driver_id);

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_SLOT_CHANNEL_H_
