// SPDX-License-Identifier: MIT
// Device memory windows that the driver grants the process (kGrant in
// transport/protocol.h): each is mapped once, shared and read-write, at an
// address below 4 GiB, so that its 32-bit base address is a valid pointer
// in the process whatever its word size.
//
// A card's memory window belongs to the whole process: a grant may arrive on
// any thread's connection, and the window is then reachable from every
// thread. They are kept by the driver handle they came through and the
// driver's token, under one mutex (grants are rare; nothing on a request's
// path takes it otherwise).
#ifndef KAVRIMOD_PLATFORM_LINUX_CARD_WINDOWS_H_
#define KAVRIMOD_PLATFORM_LINUX_CARD_WINDOWS_H_

#include <stddef.h>
#include <stdint.h>

namespace kavri::platform {

// Maps the shared-memory object `fd` (at least `size` bytes, size > 0) as
// the window `token` of driver `driver_id`, and returns its base address;
// a window already mapped under that key keeps its address. Returns 0 when
// the window cannot be mapped (the object is smaller than `size`, or there
// is no room below 4 GiB). Never takes ownership of `fd`.
uint32_t MapGrantedWindow(uint64_t driver_id, uint32_t token, int fd, uint32_t size);

// Takes the window `token` of driver `driver_id` from the process (its
// device was closed); an unknown one is ignored. Another thread may be
// inside a wait on, or a copy of, the window: its range never faults. Its
// pages become private zero pages, in one step, and the range is spare:
// MapGrantedWindow maps later windows into spare ranges before it asks for
// new room, so the ranges kept never exceed the most window bytes mapped at
// once. Once the process is exiting (process_exit.h) a revoked window is
// forgotten but stays mapped, for threads that may still be using it.
void RevokeWindow(uint64_t driver_id, uint32_t token);

// Unmaps every window of driver `driver_id` (its handle has been closed: the
// library unloads), and the spare ranges once no window is left; once the
// process is exiting they stay mapped, as with RevokeWindow.
void RevokeAllWindows(uint64_t driver_id);

// Maps `length` bytes of `fd` shared and read-write at an address below
// 4 GiB: with MAP_32BIT where the system has it, and by MapLowBySearch
// otherwise or when that fails. Returns nullptr when there is no room.
void* MapBelow4GiB(int fd, size_t length);

// The portable way: offers the system one free-standing hint address after
// another below 4 GiB (MAP_FIXED_NOREPLACE, so nothing mapped is touched)
// and keeps the first mapping that ends below 4 GiB.
void* MapLowBySearch(int fd, size_t length);

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_CARD_WINDOWS_H_
