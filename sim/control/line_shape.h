// SPDX-License-Identifier: MIT
// What a request line costs before it is parsed: how deeply it nests and an
// upper bound on the values it holds, from one pass over its bytes.
#ifndef KAVRIMOD_SIM_CONTROL_LINE_SHAPE_H_
#define KAVRIMOD_SIM_CONTROL_LINE_SHAPE_H_

#include <stddef.h>

#include <string_view>

namespace kavri::sim {

struct LineShape {
  size_t depth = 0;   // the deepest nesting of [ and { outside strings
  size_t values = 0;  // at least the number of JSON values the line holds
};

// The shape of `line` read as JSON: brackets and separators outside strings
// (with their escapes) are counted; the line need not be valid JSON.
LineShape ShapeOf(std::string_view line);

// An upper bound on the memory that parsing a line of `length` bytes and
// `shape` takes, the line's own copy included.
size_t ParseCost(size_t length, const LineShape& shape);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_LINE_SHAPE_H_
