// SPDX-License-Identifier: MIT
// A program that forks while the platform layer has a parked thread, and
// checks in each child that CreateThread still runs a routine there (the
// parked thread is the parent's, not the child's).
//
// Exit status: 0 when every child ran its routine; 1 when a child's routine
// did not finish within the limit; 2 when a thread could not be made or
// joined in the parent; 3 when fork or waitpid failed.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "seam/win32.h"

namespace {

constexpr int kRounds = 20;

DWORD WINAPI DoNothing(LPVOID) { return 0; }

bool RunOneThread(DWORD limit_ms) {
  HANDLE thread = CreateThread(nullptr, 0, DoNothing, nullptr, 0, nullptr);
  if (thread == nullptr) return false;
  const bool ended = WaitForSingleObject(thread, limit_ms) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  const DWORD limit_ms = argc > 1 ? static_cast<DWORD>(atoi(argv[1])) : 10000;
  for (int round = 0; round < kRounds; ++round) {
    // The routine has returned; its thread parks right after.
    if (!RunOneThread(INFINITE)) return 2;
    const pid_t child = fork();
    if (child < 0) return 3;
    if (child == 0) _exit(RunOneThread(limit_ms) ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 3;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
