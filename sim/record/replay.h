// SPDX-License-Identifier: MIT
// Replay of a request record (record/record_format.h) against a fresh
// driver model: the header's device table is registered again (ports, port
// values, control values, and the openings, for their processes), then each
// recorded request is sent as its process sent it, and each reply compared
// with the recorded one.
//
// What differs between two runs by nature is mapped, not compared: a handle
// that an open returned in the record stands, in later requests and replies,
// for the handle the replayed open returned; a window is "mapped" at the
// address the record names; trace data (time stamps, handles) is compared by
// its status only.
#ifndef KAVRIMOD_SIM_RECORD_REPLAY_H_
#define KAVRIMOD_SIM_RECORD_REPLAY_H_

#include <ostream>
#include <string>

namespace kavri::sim {

// Exit statuses of replay, beside kExitBadRecord (record/record_file.h).
inline constexpr int kReplaySame = 0;
inline constexpr int kReplayDiffers = 1;

// Replays the record at `path`. Writes one line per reply that differs and
// a summary to `report`, and the reason a record cannot be replayed to
// `errors`. Returns one of the statuses above.
int Replay(const std::string& path, std::ostream& report, std::ostream& errors);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_REPLAY_H_
