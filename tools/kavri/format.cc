// SPDX-License-Identifier: MIT
#include "format.h"

#include <stdio.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "kavrimod.h"

namespace kavri::tool {

// Turns values, device rows and raw bytes into the text and JSON that kavri prints. The functions
// keep no state and build their result from their arguments alone. The device table and its JSON
// form are two views of one SnapshotListing, with the small formatters for numbers, sizes and
// ports supplying the table's cells. Names are expected to have gone through PrintableText before
// they reach a row, since the table copies them as they are.
std::string PrintableText(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // Through unsigned char, a byte such as 0xE9 compares as 233 and prints as \xe9, even where
    // plain char is signed.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E && byte != '\\') {
      out.push_back(c);
    } else {
      // Room for the backslash, the x, two digits and the terminating NUL.
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

std::string Hex(uint64_t value, int digits) {
  // The longest 64-bit value takes 2 + 16 characters and a NUL; a larger minimum than 21 digits
  // would be cut off by snprintf.
  char text[24];
  snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string SizeText(uint32_t size) {
  constexpr uint32_t kMiB = 1024 * 1024;
  constexpr uint32_t kKiB = 1024;
  // Zero divides evenly by both units, so it is kept out and prints as "0". 1572864 is no whole
  // number of MiB and prints as "1536K"; 1500 stays "1500".
  if (size != 0 && size % kMiB == 0) return std::to_string(size / kMiB) + "M";
  if (size != 0 && size % kKiB == 0) return std::to_string(size / kKiB) + "K";
  return std::to_string(size);
}

std::string PortsText(const std::vector<uint32_t>& ports) {
  if (ports.empty()) return "-";
  std::string out;
  size_t i = 0;
  while (i < ports.size()) {
    // Extends a run while the next port is one higher: 0x300, 0x301, 0x310 gives
    // "0x300-0x301,0x310". Input order is kept, and a duplicate starts a new run. The test against
    // 0xFFFFFFFF stops the addition from wrapping and joining that port to 0.
    size_t last = i;
    while (last + 1 < ports.size() && ports[last] != 0xFFFFFFFFu && ports[last + 1] == ports[last] + 1) ++last;
    if (!out.empty()) out += ",";
    out += Hex(ports[i]);
    if (last > i) out += "-" + Hex(ports[last]);
    i = last + 1;
  }
  return out;
}

std::string SnapshotListingText(const SnapshotListing& table) {
  constexpr size_t kColumns = 8;
  using Line = std::array<std::string, kColumns>;
  std::vector<Line> lines;
  lines.push_back({"NAME", "IRQ", "PHYS", "SIZE", "PORTS", "OPEN", "PID", "LINEAR"});
  for (const DeviceRow& row : table.rows) {
    lines.push_back({row.name, std::to_string(row.irq), Hex(row.phys_addr, 8), SizeText(row.mem_size),
                     PortsText(row.ports), row.open_flag != 0 ? "yes" : "no",
                     row.process_id ? std::to_string(*row.process_id) : "-",
                     row.lin_addr ? Hex(*row.lin_addr, 8) : "-"});
  }
  // Widths start at zero and grow to the longest cell, headings included, so all lines must be
  // built before the first is laid out.
  std::array<size_t, kColumns> widths{};
  for (const Line& line : lines) {
    for (size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], line[c].size());
  }
  std::string out;
  for (const Line& line : lines) {
    std::string text;
    for (size_t c = 0; c < kColumns; ++c) {
      text += line[c];
      // Two spaces separate the columns; the last is left unpadded so that lines have no trailing
      // blanks.
      if (c + 1 < kColumns) text += std::string(widths[c] - line[c].size() + 2, ' ');
    }
    out += text + "\n";
  }
  return out;
}

nlohmann::ordered_json SnapshotListingJson(const SnapshotListing& table) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const DeviceRow& row : table.rows) {
    devices.push_back({
        {"name", row.name},
        {"bus", row.bus},
        {"slot", row.slot},
        {"irq", row.irq},
        {"phys_addr", row.phys_addr},
        {"mem_size", row.mem_size},
        {"ports", row.ports},
        {"id", row.id},
        {"open", row.open_flag != 0},
        {"open_flag", row.open_flag},
        {"process_id", row.process_id ? nlohmann::ordered_json(*row.process_id) : nlohmann::ordered_json(nullptr)},
        {"lin_addr", row.lin_addr ? nlohmann::ordered_json(*row.lin_addr) : nlohmann::ordered_json(nullptr)},
    });
  }
  // The count is the snapshot's own and may differ from the number of devices listed.
  return {{"count", table.count}, {"devices", devices}, {"warnings", table.warnings}};
}

std::string HexDump(uint32_t offset, const uint8_t* data, size_t length) {
  std::string out;
  for (size_t line = 0; line < length; line += 16) {
    char text[80];
    // The sum is made in 64 bits: a dump from 0xfffffff8 continues at 100000008 instead of
    // wrapping to 0.
    int used = snprintf(text, sizeof text, "%08llx: ", static_cast<unsigned long long>(offset) + line);
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < length) {
        const uint8_t byte = data[line + i];
        used += snprintf(text + used, sizeof text - static_cast<size_t>(used), "%02x", byte);
        ascii.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.');
      } else {
        // A short last line gets blanks in place of the missing digits, which keeps its ASCII
        // column under the others.
        used += snprintf(text + used, sizeof text - static_cast<size_t>(used), "  ");
      }
      if (i % 2 == 1) used += snprintf(text + used, sizeof text - static_cast<size_t>(used), " ");
    }
    out += text;
    out += " " + ascii + "\n";
  }
  return out;
}

std::string StatusLine(std::string_view operation, int32_t status, std::string_view text) {
  std::string line =
      "kavri: " + std::string(operation) + ": " + std::string(text) + " (status " + std::to_string(status) + ")";
  if (status == KAVRI_STATUS_DRIVER_NOT_FOUND) {
    line +=
        "; no driver answered as kavri started (the library looks for its driver once, when a program loads "
        "it, so a simulator started later is not seen): start a simulator with kavrimod-sim serve first, run "
        "the command with kavri --simulate, or see kavri doctor";
  } else if (status == KAVRI_STATUS_GENERAL_ERROR) {
    line +=
        "; if the driver stopped or was restarted while kavri ran, the library has lost it for good: run the "
        "command again";
  }
  return line;
}

}  // namespace kavri::tool
