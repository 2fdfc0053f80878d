// SPDX-License-Identifier: MIT
// Test fixtures that put the library core into a known connection state
// through the fake seam.
#ifndef KAVRIMOD_TESTS_FAKE_ATTACHED_TEST_H_
#define KAVRIMOD_TESTS_FAKE_ATTACHED_TEST_H_

#include <gtest/gtest.h>

#include "fake_win32.h"
#include "seam/win32.h"

namespace kavri::testing {

// Attaches the library to a fake driver that opens and a section that maps,
// then forgets the attach's calls, so a test sees only its own.
class AttachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().Reset();
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    fake().ClearCalls();
  }

  // Re-runs attach so that the connection status becomes 11 ("Not enough
  // memory"): the driver opens, the section view does not map.
  void AttachFailingWithNotEnoughMemory() {
    fake().Reset();
    fake().view_fails = true;
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    fake().ClearCalls();
  }

  static FakeWin32& fake() { return FakeWin32::Get(); }
};

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_FAKE_ATTACHED_TEST_H_
