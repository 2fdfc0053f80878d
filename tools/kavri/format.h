// SPDX-License-Identifier: MIT
// kavri's output: the device table, hex dumps, numbers and status lines.
// Nothing here talks to the library; snapshot.h turns a snapshot into the
// rows formatted here.
#ifndef KAVRIMOD_TOOLS_KAVRI_FORMAT_H_
#define KAVRIMOD_TOOLS_KAVRI_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::tool {

// One device of a snapshot, as its readers report it.
struct DeviceRow {
  std::string name;  // printable: see PrintableText
  int32_t bus = 0;
  uint16_t slot = 0;
  uint32_t irq = 0;
  uint32_t mem_size = 0;
  uint32_t phys_addr = 0;
  std::vector<uint32_t> ports;
  std::string id;  // printable
  int32_t open_flag = 0;
  std::optional<uint32_t> process_id;  // only while open
  std::optional<uint32_t> lin_addr;    // only while open
};

// A snapshot's devices, with notes on whatever in it broke the snapshot's
// rules (a count above 8, an unterminated name, ...).
struct SnapshotListing {
  uint32_t count = 0;  // the count the snapshot holds, even when above 8
  std::vector<DeviceRow> rows;
  std::vector<std::string> warnings;
};

// `bytes` with every byte outside printable ASCII (0x20 to 0x7E) and every
// backslash written as \xNN, so that a name from the driver or a saved file
// can neither disturb a terminal nor break JSON.
std::string PrintableText(std::string_view bytes);

// "0x" and `digits` lower-case hex digits at least (more when the value needs them).
std::string Hex(uint64_t value, int digits = 0);

// A size as the shortest exact text kavri also reads: "1M", "4K" or plain bytes ("100").
std::string SizeText(uint32_t size);

// Port numbers in hex with runs of consecutive ports joined: "0x300-0x303,0x310"; "-" for none.
std::string PortsText(const std::vector<uint32_t>& ports);

// The aligned table of `kavri list`: a heading line and one line per device.
std::string SnapshotListingText(const SnapshotListing& table);

// The JSON document of `kavri list --json`. Its fields may gain siblings in
// later versions but are never renamed or removed.
nlohmann::ordered_json SnapshotListingJson(const SnapshotListing& table);

// An xxd-style dump of `length` bytes read at card offset `offset`: 16 bytes a
// line, the offset in 8 hex digits, pairs of bytes in hex, then the bytes as
// ASCII with '.' for the unprintable.
std::string HexDump(uint32_t offset, const uint8_t* data, size_t length);

// "kavri: OPERATION: TEXT (status N)", with advice on how to reach a driver
// when the status says that there is none (10), or that it may have gone
// since the program started (2). `text` is KavriGetErrorText's.
std::string StatusLine(std::string_view operation, int32_t status, std::string_view text);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_FORMAT_H_
