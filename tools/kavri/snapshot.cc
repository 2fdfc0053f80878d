// SPDX-License-Identifier: MIT
#include "snapshot.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <fstream>

#include "errors.h"
#include "library.h"

namespace kavri::tool {
namespace {

// The text of a field of `size` bytes at `field`, up to its zero byte or the
// field's end; `terminated` tells which.
std::string FieldText(const char* field, size_t size, bool* terminated) {
  // strnlen looks at no more than size bytes, so a field without a zero byte yields exactly size,
  // which is how the caller learns it was not terminated.
  const size_t length = strnlen(field, size);
  *terminated = length < size;
  return PrintableText(std::string_view(field, length));
}

std::string SystemError() { return strerror(errno); }

}  // namespace

SnapshotListing ReadSnapshot(const Snapshot& snapshot) {
  const void* s = snapshot.data();
  SnapshotListing table;
  table.count = KavriGetDeviceCount(s);
  // Rows are limited to what the snapshot can hold, while table.count keeps the number as read. A
  // count of 12 with 8 records gives 8 rows, a count of 12 and one warning.
  const uint32_t records = std::min(table.count, KAVRI_MAX_DEVICES);
  if (table.count > KAVRI_MAX_DEVICES) {
    table.warnings.push_back("the snapshot's count is " + std::to_string(table.count) + ", above the " +
                             std::to_string(KAVRI_MAX_DEVICES) + " records it holds; only those are shown");
  }
  for (uint32_t d = 0; d < records; ++d) {
    DeviceRow row;
    // FieldText sets this on every call, so one variable serves the name and then the id; each
    // must be tested before the next call.
    bool terminated = true;
    row.name = FieldText(KavriGetDeviceName(s, d), KAVRI_NAME_FIELD_SIZE, &terminated);
    if (!terminated)
      table.warnings.push_back("device " + std::to_string(d) + ": the name has no zero byte in its field");
    row.id = FieldText(KavriGetDeviceId(s, d), KAVRI_ID_FIELD_SIZE, &terminated);
    if (!terminated) table.warnings.push_back("device " + std::to_string(d) + ": the id has no zero byte in its field");
    row.bus = KavriGetDeviceBus(s, d);
    row.slot = KavriGetDeviceSlot(s, d);
    row.irq = KavriGetDeviceIrq(s, d);
    row.mem_size = KavriGetDeviceMemSize(s, d);
    row.phys_addr = KavriGetDevicePhysAddr(s, d);
    const uint32_t ports_in_use = KavriGetDevicePortsInUse(s, d);
    if (ports_in_use > KAVRI_MAX_PORTS) {
      table.warnings.push_back("device " + std::to_string(d) + ": " + std::to_string(ports_in_use) +
                               " ports in use, above the " + std::to_string(KAVRI_MAX_PORTS) +
                               " the record holds; only those are shown");
    }
    // The limit keeps p within the record's port entries. When it cuts ports off, the warning
    // above is where the claimed number is kept, as the row gets just the ports read.
    for (uint32_t p = 0; p < std::min(ports_in_use, KAVRI_MAX_PORTS); ++p)
      row.ports.push_back(KavriGetDevicePort(s, d, p));
    row.open_flag = KavriIsDeviceOpen(s, d);
    // The process id and linear address are read only for a device marked open; otherwise the row
    // keeps the values DeviceRow starts with.
    if (row.open_flag != 0) {
      row.process_id = KavriGetDeviceProcessId(s, d);
      row.lin_addr = KavriGetDeviceLinAddr(s, d);
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

Snapshot TakeSnapshot() {
  Snapshot snapshot{};
  // Check stands between the library call and the return, so a refused snapshot is not handed on
  // as an empty table.
  Check("snapshot", KavriMakeDeviceSnapshot(snapshot.data()));
  return snapshot;
}

Snapshot LoadSnapshot(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolFailure(kExitNoInput, "kavri: list --from: cannot open " + path + ": " + SystemError());
  // One byte more than a snapshot tells a longer file without reading all of it.
  std::array<char, KAVRI_SNAPSHOT_SIZE + 1> bytes{};
  in.read(bytes.data(), bytes.size());
  // The test is bad() and not !in because a good file is one byte shorter than the buffer: reading
  // it hits the end and sets failbit every time. Only badbit means a real read error here.
  if (in.bad()) throw ToolFailure(kExitNoInput, "kavri: list --from: cannot read " + path + ": " + SystemError());
  // gcount gives the bytes actually read, so a full buffer means the file is longer than a
  // snapshot by at least one byte.
  const auto length = static_cast<size_t>(in.gcount());
  if (length != KAVRI_SNAPSHOT_SIZE) {
    const std::string held =
        length > KAVRI_SNAPSHOT_SIZE ? "more than " + std::to_string(KAVRI_SNAPSHOT_SIZE) : std::to_string(length);
    throw ToolFailure(kExitBadData, "kavri: list --from: " + path + " holds " + held + " bytes; a device snapshot is " +
                                        std::to_string(KAVRI_SNAPSHOT_SIZE) + " bytes");
  }
  Snapshot snapshot{};
  // Copies exactly the snapshot's size, leaving out the extra byte that served to detect a longer
  // file.
  std::copy_n(bytes.begin(), KAVRI_SNAPSHOT_SIZE, snapshot.begin());
  return snapshot;
}

void SaveSnapshot(const Snapshot& snapshot, const std::string& path) {
  // Opening with trunc empties an existing file at once, so its old contents are gone even if the
  // write then fails.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(snapshot.data()), static_cast<std::streamsize>(snapshot.size()));
  // Closing here pushes buffered bytes out while the result can still be tested; the destructor
  // would hide a late failure such as a full disk. The check below thus covers open, write and
  // close together.
  if (out) out.close();
  if (!out) throw ToolFailure(kExitCannotCreate, "kavri: list --save: cannot write " + path + ": " + SystemError());
}

}  // namespace kavri::tool
