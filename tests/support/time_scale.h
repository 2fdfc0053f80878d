// SPDX-License-Identifier: MIT
// The factor that stretches the tests' time limits on a slow machine
// (sanitizers, a loaded host): KAVRI_TEST_TIME_SCALE. Time limits in tests
// only stop a hung run; no test measures speed.
//
// Nothing here is tied to GoogleTest: helper programs use it too.
#ifndef KAVRIMOD_TESTS_SUPPORT_TIME_SCALE_H_
#define KAVRIMOD_TESTS_SUPPORT_TIME_SCALE_H_

#include <chrono>

namespace kavri::testing {

// KAVRI_TEST_TIME_SCALE as a whole positive number; 1 when it is unset or
// anything else ("0", "-2", "1.5", "x").
int TimeScale();

// `ms` times TimeScale().
std::chrono::milliseconds Scaled(int ms);

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_SUPPORT_TIME_SCALE_H_
