// SPDX-License-Identifier: MIT
// The one form of a moment in the simulator's trace, request log and
// records: UTC, ISO 8601 with microseconds, "2025-03-14T09:26:53.589793Z".
#ifndef KAVRIMOD_SIM_DRIVER_TIME_STAMP_H_
#define KAVRIMOD_SIM_DRIVER_TIME_STAMP_H_

#include <chrono>
#include <string>

namespace kavri::sim {

// The length of every time stamp, in characters.
inline constexpr size_t kTimeStampLength = 27;

std::string TimeStamp(std::chrono::system_clock::time_point when);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_TIME_STAMP_H_
