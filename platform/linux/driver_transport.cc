// SPDX-License-Identifier: MIT
#include "driver_transport.h"

#include "slot_channel.h"
#include "socket_channel.h"

namespace kavri::platform {

// Opens the path as a socket endpoint, handing it MakeSlotLink as the link maker; results and
// errors come straight from OpenSocketEndpoint.
std::unique_ptr<DriverEndpoint> OpenDriverEndpoint(const std::string& path, uint64_t driver_id,
                                                   std::unique_ptr<DriverTransport>* first, DWORD* error) {
  return OpenSocketEndpoint(path, driver_id, MakeSlotLink, first, error);
}

}  // namespace kavri::platform
