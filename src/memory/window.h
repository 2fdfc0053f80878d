// SPDX-License-Identifier: MIT
// The memory window of an open device, as the driver reports it: the two
// queries behind KavriGetPhysMem and KavriGetMemSize, for the library's own
// use (the waits) without passing through the exports again.
#ifndef KAVRIMOD_SRC_MEMORY_WINDOW_H_
#define KAVRIMOD_SRC_MEMORY_WINDOW_H_

#include <stdint.h>

namespace kavri::memory {

// The get physical memory request: the window's base address in this
// process. Stores it only when the result is 0.
// REQUIRES: ConnectionStatus() == 0.
int32_t WindowBase(uint32_t handle, uint32_t* base);

// The get memory size request: the window's size in bytes. Stores it only
// when the result is 0. REQUIRES: ConnectionStatus() == 0.
int32_t WindowSize(uint32_t handle, uint32_t* size);

}  // namespace kavri::memory

#endif  // KAVRIMOD_SRC_MEMORY_WINDOW_H_
