// SPDX-License-Identifier: MIT
// Status codes inside the library, and the mapping of platform errors to them.
#ifndef KAVRIMOD_SRC_CONNECTION_STATUS_H_
#define KAVRIMOD_SRC_CONNECTION_STATUS_H_

#include <stdint.h>

#include "kavrimod.h"

namespace kavri {

// Maps the platform error that GetLastError reports right after a failed
// driver open or driver request to a status code. REQUIRES: called at once
// after the failing call, so the error read is that call's. A failure that
// reports ERROR_SUCCESS still gives 2 ("General error"), never 0.
int32_t StatusFromLastError();

}  // namespace kavri

#endif  // KAVRIMOD_SRC_CONNECTION_STATUS_H_
