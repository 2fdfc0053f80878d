// SPDX-License-Identifier: MIT
// A device snapshot of any 1874 bytes, as `kavri list --from FILE` may
// read one: counts above 8, ports in use above 32, names and ids without a
// zero byte, any open flag.
//
// The library's thirteen readers run on the bytes placed flush against an
// inaccessible page, once ending at one and once starting after one, with
// device and port indexes around every bound: they never touch a byte
// outside the snapshot, and each returns its field at its documented
// offset, or its failure value when the device index is not below the count
// and 8, or the port index not below ports in use and 32. Then kavri's
// reading and rendering of the snapshot (ReadSnapshot, the table and the
// JSON document) run on an exact-size copy: the rows are the readers'
// values, everything cut is named in a warning, and the table and the JSON
// document are printable text.
//
// Input: the snapshot's 1874 bytes (zeros past the end), then any number of
// 4-byte device and port indexes to try besides the fixed ones.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "format.h"
#include "fuzz_support.h"
#include "kavrimod.h"
#include "snapshot.h"
#include "protocol/wire_format.h"

namespace {

using kavri::fuzz::ByteReader;
using kavri::wire::Load16;
using kavri::wire::Load32;
using kavri::wire::LoadS32;

constexpr size_t kSize = KAVRI_SNAPSHOT_SIZE;
constexpr uint32_t kFail32 = 0xFFFFFFFFu;

// Three pages, the outer two inaccessible, made once.
uint8_t* GuardedPage() {
  static uint8_t* const page = [] {
    const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* region = mmap(nullptr, 3 * page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    KAVRI_FUZZ_CHECK(region != MAP_FAILED, "room for a guarded page");
    auto* middle = static_cast<uint8_t*>(region) + page_size;
    KAVRI_FUZZ_CHECK(mprotect(middle, page_size, PROT_READ | PROT_WRITE) == 0, "a readable page between guards");
    return middle;
  }();
  return page;
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void CheckReaders(const uint8_t* s, const std::vector<uint32_t>& extra) {
  const uint32_t count = Load16(s);
  KAVRI_FUZZ_CHECK_EQ(KavriGetDeviceCount(s), count, "the count, widened");
  std::vector<uint32_t> devices = {0, 1, 7, 8, 9, count - 1, count, count + 1, 0x7FFFFFFF, 0x80000000, kFail32};
  devices.insert(devices.end(), extra.begin(), extra.end());
  for (uint32_t d : devices) {
    const bool valid = d < count && d < KAVRI_MAX_DEVICES;
    const uint8_t* r = valid ? s + KAVRI_SNAPSHOT_RECORDS_OFFSET + KAVRI_RECORD_SIZE * size_t{d} : nullptr;
    auto field32 = [&](size_t offset) { return valid ? Load32(r + offset) : kFail32; };
    const char* name = KavriGetDeviceName(s, d);
    KAVRI_FUZZ_CHECK(name == (valid ? reinterpret_cast<const char*>(r + KAVRI_RECORD_NAME_OFFSET) : nullptr),
                     "the name points at its field");
    const char* id = KavriGetDeviceId(s, d);
    KAVRI_FUZZ_CHECK(id == (valid ? reinterpret_cast<const char*>(r + KAVRI_RECORD_ID_OFFSET) : nullptr),
                     "the id points at its field");
    KAVRI_FUZZ_CHECK_EQ(static_cast<uint32_t>(KavriGetDeviceBus(s, d)), field32(KAVRI_RECORD_BUS_OFFSET), "bus");
    KAVRI_FUZZ_CHECK_EQ(KavriGetDeviceSlot(s, d), valid ? Load16(r + KAVRI_RECORD_SLOT_OFFSET) : uint16_t{0xFFFF},
                        "slot");
    KAVRI_FUZZ_CHECK_EQ(KavriGetDeviceIrq(s, d), valid ? uint32_t{Load16(r + KAVRI_RECORD_IRQ_OFFSET)} : kFail32,
                        "irq");
    KAVRI_FUZZ_CHECK_EQ(KavriGetDeviceMemSize(s, d), field32(KAVRI_RECORD_MEM_SIZE_OFFSET), "memory size");
    KAVRI_FUZZ_CHECK_EQ(KavriGetDevicePhysAddr(s, d), field32(KAVRI_RECORD_PHYS_ADDR_OFFSET), "physical address");
    const uint32_t in_use = field32(KAVRI_RECORD_PORTS_IN_USE_OFFSET);
    KAVRI_FUZZ_CHECK_EQ(KavriGetDevicePortsInUse(s, d), in_use, "ports in use");
    std::vector<uint32_t> ports = {0, 1, 30, 31, 32, 33, in_use - 1, in_use, in_use + 1, 0x80000000, kFail32};
    ports.insert(ports.end(), extra.begin(), extra.end());
    for (uint32_t p : ports) {
      const bool port_valid = valid && p < in_use && p < KAVRI_MAX_PORTS;
      KAVRI_FUZZ_CHECK_EQ(KavriGetDevicePort(s, d, p),
                          port_valid ? Load32(r + KAVRI_RECORD_PORTS_OFFSET + 4 * size_t{p}) : kFail32, "port");
    }
    const int32_t open = valid ? LoadS32(r + KAVRI_RECORD_OPEN_FLAG_OFFSET) : 0;
    KAVRI_FUZZ_CHECK_EQ(KavriIsDeviceOpen(s, d), open, "open flag, unchanged");
    KAVRI_FUZZ_CHECK_EQ(KavriGetDeviceProcessId(s, d), open != 0 ? field32(KAVRI_RECORD_PROCESS_ID_OFFSET) : kFail32,
                        "owning process id, only while open");
    KAVRI_FUZZ_CHECK_EQ(KavriGetDeviceLinAddr(s, d), open != 0 ? field32(KAVRI_RECORD_LIN_ADDR_OFFSET) : kFail32,
                        "linear address, only while open");
  }
}

bool PrintableLines(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
}

void CheckRendering(const uint8_t* bytes) {
  auto snapshot = std::make_unique<kavri::tool::Snapshot>();  // exactly 1874 bytes on the heap
  std::copy_n(bytes, kSize, snapshot->begin());
  const kavri::tool::SnapshotListing table = kavri::tool::ReadSnapshot(*snapshot);
  const uint8_t* s = snapshot->data();

  const uint32_t count = Load16(s);
  KAVRI_FUZZ_CHECK_EQ(table.count, count, "the table keeps the snapshot's count");
  KAVRI_FUZZ_CHECK_EQ(table.rows.size(), size_t{std::min(count, KAVRI_MAX_DEVICES)}, "one row per record held");
  size_t cuts = count > KAVRI_MAX_DEVICES ? 1 : 0;
  for (size_t d = 0; d < table.rows.size(); ++d) {
    const kavri::tool::DeviceRow& row = table.rows[d];
    const uint8_t* r = s + KAVRI_SNAPSHOT_RECORDS_OFFSET + KAVRI_RECORD_SIZE * d;
    const auto* name = reinterpret_cast<const char*>(r + KAVRI_RECORD_NAME_OFFSET);
    const auto* id = reinterpret_cast<const char*>(r + KAVRI_RECORD_ID_OFFSET);
    const size_t name_length = strnlen(name, KAVRI_NAME_FIELD_SIZE);
    const size_t id_length = strnlen(id, KAVRI_ID_FIELD_SIZE);
    KAVRI_FUZZ_CHECK(row.name == kavri::tool::PrintableText(std::string_view(name, name_length)),
                     "the row's name is the field's text, made printable");
    KAVRI_FUZZ_CHECK(row.id == kavri::tool::PrintableText(std::string_view(id, id_length)),
                     "the row's id is the field's text, made printable");
    const uint32_t in_use = Load32(r + KAVRI_RECORD_PORTS_IN_USE_OFFSET);
    KAVRI_FUZZ_CHECK_EQ(row.ports.size(), size_t{std::min(in_use, KAVRI_MAX_PORTS)}, "the ports the record holds");
    for (size_t p = 0; p < row.ports.size(); ++p) {
      KAVRI_FUZZ_CHECK_EQ(row.ports[p], Load32(r + KAVRI_RECORD_PORTS_OFFSET + 4 * p), "a row's port");
    }
    KAVRI_FUZZ_CHECK_EQ(row.irq, uint32_t{Load16(r + KAVRI_RECORD_IRQ_OFFSET)}, "a row's irq");
    KAVRI_FUZZ_CHECK_EQ(row.mem_size, Load32(r + KAVRI_RECORD_MEM_SIZE_OFFSET), "a row's memory size");
    KAVRI_FUZZ_CHECK_EQ(row.phys_addr, Load32(r + KAVRI_RECORD_PHYS_ADDR_OFFSET), "a row's physical address");
    const int32_t open = LoadS32(r + KAVRI_RECORD_OPEN_FLAG_OFFSET);
    KAVRI_FUZZ_CHECK_EQ(row.open_flag, open, "a row's open flag");
    KAVRI_FUZZ_CHECK(row.process_id.has_value() == (open != 0) && row.lin_addr.has_value() == (open != 0),
                     "process id and address only for an open device");
    cuts += (name_length == KAVRI_NAME_FIELD_SIZE ? 1 : 0) + (id_length == KAVRI_ID_FIELD_SIZE ? 1 : 0) +
            (in_use > KAVRI_MAX_PORTS ? 1 : 0);
  }
  KAVRI_FUZZ_CHECK_EQ(table.warnings.size(), cuts, "one warning for each thing cut");

  const std::string text = kavri::tool::SnapshotListingText(table);
  KAVRI_FUZZ_CHECK_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), table.rows.size() + 1,
                      "a heading and a line per row");
  KAVRI_FUZZ_CHECK(PrintableLines(text), "the table is printable text");
  // dump() throws for text that is not UTF-8: every byte must have been
  // made printable before.
  const nlohmann::ordered_json document = kavri::tool::SnapshotListingJson(table);
  KAVRI_FUZZ_CHECK(document["devices"].size() == table.rows.size(), "one JSON device per row");
  KAVRI_FUZZ_CHECK(PrintableLines(document.dump(2)), "the JSON document is printable text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader script(data, size);
  std::vector<uint8_t> bytes(kSize);
  script.Take(bytes.data(), kSize);
  std::vector<uint32_t> extra;
  while (!script.empty() && extra.size() < 8) extra.push_back(script.U32());

  uint8_t* page = GuardedPage();
  for (uint8_t* placed : {page + PageSize() - kSize, page}) {
    std::copy(bytes.begin(), bytes.end(), placed);
    CheckReaders(placed, extra);
  }
  CheckRendering(bytes.data());
  return 0;
}
