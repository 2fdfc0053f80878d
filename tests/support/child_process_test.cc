// SPDX-License-Identifier: MIT
// ChildProcess's reads: what a child's pipes hold now, even when the child
// never stops writing.
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kavri::testing {
namespace {

// The most a fresh pipe holds, as the child's stdout pipe is made.
size_t PipeSize() {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const int size = fcntl(fds[0], F_GETPIPE_SZ);
  close(fds[0]);
  close(fds[1]);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

TEST(ChildProcessTest, ReadAvailableTakesNoMoreThanThePipeHeldWhileTheChildKeepsWriting) {
  const size_t pipe_size = PipeSize();
  ASSERT_GT(pipe_size, 0u);
  // Four writers that never stop, faster together than one reader: a read
  // until the pipe is empty need never end.
  ChildProcess child({"/bin/sh", "-c", "yes & yes & yes & exec yes"});
  ASSERT_TRUE(child.started()) << child.error();
  ASSERT_TRUE(child.WaitForOutput("y\n", Scaled(20000)));
  for (int i = 0; i < 50; ++i) {
    const size_t before = child.out().size();
    child.ReadAvailable();
    ASSERT_LE(child.out().size() - before, pipe_size) << "call " << i << " read on past what the pipe held";
  }
  EXPECT_EQ(child.out().find_first_not_of("y\n"), std::string::npos) << "bytes garbled";
}

TEST(ChildProcessTest, ReadAvailableTakesBothPipesOfASilentChildThatKeepsThemOpen) {
  // stderr first: once stdout shows "out", "err" is in its pipe.
  ChildProcess child({"/bin/sh", "-c", "echo err >&2; echo out; exec sleep 600"});
  ASSERT_TRUE(child.started()) << child.error();
  ASSERT_TRUE(child.WaitForOutput("out\n", Scaled(20000)));
  child.ReadAvailable();
  EXPECT_EQ(child.out(), "out\n");
  EXPECT_EQ(child.err(), "err\n");
}

}  // namespace
}  // namespace kavri::testing
