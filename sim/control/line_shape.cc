// SPDX-License-Identifier: MIT
#include "control/line_shape.h"

namespace kavri::sim {

namespace {

// What one parsed value may cost beyond its text: the value itself, its
// place in an array or a map node with its key, and the allocator's share.
constexpr size_t kValueCost = 160;

}  // namespace

LineShape ShapeOf(std::string_view line) {
  LineShape shape;
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  shape.values = 1;
  for (const char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        ++shape.values;
        if (++depth > shape.depth) shape.depth = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
      case ':':
        ++shape.values;
        break;
      default:
        break;
    }
  }
  return shape;
}

size_t ParseCost(size_t length, const LineShape& shape) { return 2 * length + kValueCost * shape.values; }

}  // namespace kavri::sim
