// SPDX-License-Identifier: MIT
// Runs the library's DllMain as the system loads and unloads the shared
// library: DLL_PROCESS_ATTACH from an ELF constructor, DLL_PROCESS_DETACH
// from the matching destructor (at dlclose or at process exit). Every
// platform object the detach sequence needs is never destroyed, so it still
// works then. At process exit other threads may still be using the library:
// the detach then leaves their windows mapped and their per-thread storage
// alone (process_exit.h tells exit from an unload).
#include <unistd.h>

#include "driver_file.h"
#include "process_exit.h"
#include "seam/win32.h"
#include "thread_pool.h"

namespace {

pid_t attached_process = 0;

__attribute__((constructor)) void OnLibraryLoad() {
  attached_process = getpid();
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

// A forked child inherits the attached state but never attached itself; its
// copies of the handles go with it, and the parent's connection stays the
// parent's. The parked threads of the pool (a child's own, in a child) end
// and are joined after the detach sequence, before the code is unmapped.
__attribute__((destructor)) void OnLibraryUnload() {
  if (getpid() == attached_process) {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    if (!kavri::platform::ProcessIsExiting()) kavri::platform::ReleaseThreadLinks();
  }
  kavri::platform::StopThreadPool();
}

}  // namespace
