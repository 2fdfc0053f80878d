// SPDX-License-Identifier: MIT
// How many connections the server takes on, sized from the descriptors the
// system lets it have.
#ifndef KAVRIMOD_SIM_SERVER_LIMITS_H_
#define KAVRIMOD_SIM_SERVER_LIMITS_H_

#include <stddef.h>
#include <sys/resource.h>

namespace kavri::sim {

// Control connections served at once (sim/control): one descriptor each,
// taken out of the reserve below, so that a flood of them never reaches the
// descriptors of client connections.
inline constexpr size_t kMaxControlConnections = 32;

// Descriptors kept back for the server's own use: standard streams,
// endpoints, the directory lock, the wake-up events, device windows and the
// copies that grants hand out, connections being refused, whatever the C
// library and sanitizers open, and the control connections.
inline constexpr size_t kReservedDescriptors = 96 + kMaxControlConnections;

struct ConnectionLimits {
  size_t total = 0;        // connections of all processes at once
  size_t per_process = 0;  // connections of one process at once
};

// Raises this process's RLIMIT_NOFILE soft limit to its hard limit and
// returns the soft limit in force afterwards (the old one if raising fails).
rlim_t RaiseDescriptorLimit();

// The limits for `descriptors` open files. Every connection holds one
// descriptor and may need one more for its process's pidfd, so the total is
// half of what the reserve leaves (at least 1); `max_connections`, when not
// 0, lowers it. One process may hold 3/4 of the total (at least 1), so that
// it cannot lock the others out; `max_connections_per_process`, when not 0,
// sets that instead, within the total.
ConnectionLimits DeriveLimits(rlim_t descriptors, size_t max_connections, size_t max_connections_per_process);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_LIMITS_H_
