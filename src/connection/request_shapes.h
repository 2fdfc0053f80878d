// SPDX-License-Identifier: MIT
// The driver requests as the core sends them: each one's shape (control
// code and the fixed buffer sizes that every sender passes, whatever it
// fills), taken from the protocol's request table.
#ifndef KAVRIMOD_SRC_CONNECTION_REQUEST_SHAPES_H_
#define KAVRIMOD_SRC_CONNECTION_REQUEST_SHAPES_H_

#include "protocol/requests.h"

namespace kavri {

using protocol::RequestShape;
#define KAVRI_CORE_REQUEST(name, function, text, in, out) using protocol::k##name;
KAVRI_REQUESTS(KAVRI_CORE_REQUEST)
#undef KAVRI_CORE_REQUEST

}  // namespace kavri

#endif  // KAVRIMOD_SRC_CONNECTION_REQUEST_SHAPES_H_
