// SPDX-License-Identifier: MIT
// What one control endpoint takes on at most: connections, line length and
// nesting, memory for the lines in flight, events queued for a slow reader.
#ifndef KAVRIMOD_SIM_CONTROL_CONTROL_LIMITS_H_
#define KAVRIMOD_SIM_CONTROL_CONTROL_LIMITS_H_

#include <stddef.h>

#include "control_client/json_lines.h"
#include "server/limits.h"

namespace kavri::sim {

struct ControlLimits {
  // Connections served at once; one more is answered "too many control
  // connections" and closed.
  size_t connections = kMaxControlConnections;
  // The longest request line; a longer one is answered "line too long" and
  // ends its connection.
  size_t max_line = kMaxControlLine;
  // The deepest nesting of arrays and objects in a request; a deeper one is
  // answered "too deeply nested".
  size_t max_depth = 32;
  // Memory of all lines in flight, on all connections: what is buffered of
  // them and what parsing them costs (ParseCost). A line that finds no room
  // is answered "not enough memory".
  size_t memory = 64u << 20;
  // Bytes of events queued for one connection (one event, however long, is
  // always taken into an empty queue); a subscriber whose queue would grow
  // past it is told ("dropped") and its connection ends.
  size_t queued_events = 1u << 20;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_CONTROL_LIMITS_H_
