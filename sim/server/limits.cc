// SPDX-License-Identifier: MIT
#include "server/limits.h"

#include <algorithm>

namespace kavri::sim {

namespace {

// What a hard limit of "unlimited" counts as: the kernel's default ceiling
// on open files (fs.nr_open).
constexpr rlim_t kUnlimitedDescriptors = 1u << 20;

}  // namespace

rlim_t RaiseDescriptorLimit() {
  struct rlimit limit;
  // Returning just the reserve leaves nothing usable, so DeriveLimits then arrives at its minimum
  // of one connection.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kReservedDescriptors;
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = {limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = limit.rlim_max;
  }
  return limit.rlim_cur == RLIM_INFINITY ? kUnlimitedDescriptors : limit.rlim_cur;
}

// With 1024 descriptors and no overrides, 896 are usable, giving a total of 448 and 336 per
// process. With max_connections 100 the figures are 100 and 75, as the share is taken from the
// lowered total.
ConnectionLimits DeriveLimits(rlim_t descriptors, size_t max_connections, size_t max_connections_per_process) {
  // rlim_t is unsigned: subtracting the reserve from a smaller limit would wrap to a huge number.
  const rlim_t usable = descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
  ConnectionLimits limits;
  limits.total = std::max<size_t>(1, static_cast<size_t>(usable / 2));
  if (max_connections != 0) limits.total = std::min(limits.total, max_connections);
  limits.per_process = max_connections_per_process != 0 ? std::min(limits.total, max_connections_per_process)
                                                        : std::max<size_t>(1, limits.total * 3 / 4);
  return limits;
}

}  // namespace kavri::sim
