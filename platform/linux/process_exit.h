// SPDX-License-Identifier: MIT
// Telling process exit from an unload while the process goes on.
//
// Both run the library's ELF destructor, and so the detach sequence; only an
// unload (dlclose) may unmap what other threads of the process may still be
// using (the memory windows, the per-thread storage), since at exit those
// threads run on until the kernel ends them.
//
// The marker is an exit handler registered at the first request (so
// always after the program's start-up has registered the loader's own exit
// hook, which runs the ELF destructors). exit() runs its handlers newest
// first: the marker runs before the loader calls the destructor. At dlclose
// the destructor runs first, and the handlers that this library registered
// are run (and dropped) only afterwards, by the C runtime's own destructor of
// the library, which is the last of its destructors; the marker is then still
// clear. This holds for a library loaded with dlopen and for one linked at
// start alike. The marker names this library's handle when it registers
// (__cxa_atexit, as atexit does in a shared object through the C runtime's
// static part): a sanitizer's runtime that takes the name atexit registers
// for the whole process, and would call the marker after an unload.
#ifndef KAVRIMOD_PLATFORM_LINUX_PROCESS_EXIT_H_
#define KAVRIMOD_PLATFORM_LINUX_PROCESS_EXIT_H_

namespace kavri::platform {

// Registers the exit marker, once. Called at every request; REQUIRES: not
// called from a constructor that runs before main.
void WatchForProcessExit();

// True once exit() has begun running its handlers, when the marker was
// registered before.
bool ProcessIsExiting();

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_PROCESS_EXIT_H_
