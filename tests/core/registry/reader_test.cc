// SPDX-License-Identifier: MIT
// The thirteen snapshot readers, as tables: every reader against
// every device index case, the port reader against port index cases, every
// reader with the buffer cut right behind its field, and the open flag.
//
// Every snapshot here lies flush against a PROT_NONE page and is read-only,
// so a reader that touches a byte past the 1874 bytes (or past its own
// field), or writes any byte, faults. The readers are also called without a
// connection: they never reach the seam.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "attached_test.h"
#include "kavrimod.h"
#include "registry_test_support.h"

namespace kavri::testing {
namespace {

// ---- The reference snapshot: all 8 records filled, distinct bytes in every
// field of every record, whatever the count. ----

uint32_t RefBus(uint32_t k) { return 0x8B0000A0u + k; }  // negative as a 32-bit integer
uint16_t RefSlot(uint32_t k) { return static_cast<uint16_t>(0x51B0 + k); }
uint16_t RefIrq(uint32_t k) { return static_cast<uint16_t>(0xF1C0 + k); }  // top bit set: widened with zeros
uint32_t RefMemSize(uint32_t k) { return 0x001000D0u * (k + 1); }
uint32_t RefPhysAddr(uint32_t k) { return 0xFE0000E0u + 0x10000u * k; }
uint32_t RefPortsInUse(uint32_t k) { return k + 1; }
uint32_t RefPort(uint32_t k, uint32_t j) { return 0x00030000u + 0x100u * k + j; }
uint32_t RefUnusedPort(uint32_t j) { return 0xDEAD0000u + j; }
uint32_t RefOpenFlag(uint32_t k) { return k == 2 ? 2u : k == 7 ? 0x80000000u : 1u; }
uint32_t RefProcessId(uint32_t k) { return 0x00C0FF00u + k; }
uint32_t RefLinAddr(uint32_t k) { return 0x7FF00F00u + 0x1000u * k; }
std::string RefName(uint32_t k) { return "KAVCARD" + std::to_string(k); }  // 8 characters
std::string RefId(uint32_t k) { return "PCI\\VEN_8570&DEV_000" + std::to_string(k); }

SnapshotImage Reference(uint16_t count) {
  SnapshotImage image;
  image.SetCount(count);
  for (uint32_t k = 0; k < 8; ++k) {
    image.SetText(k, field::kName, RefName(k), 9);
    image.Set32(k, field::kBus, RefBus(k));
    image.Set16(k, field::kSlot, RefSlot(k));
    image.Set16(k, field::kIrq, RefIrq(k));
    image.Set32(k, field::kMemSize, RefMemSize(k));
    image.Set32(k, field::kPhysAddr, RefPhysAddr(k));
    image.Set32(k, field::kPortsInUse, RefPortsInUse(k));
    for (uint32_t j = 0; j < 32; ++j) image.SetPort(k, j, j < RefPortsInUse(k) ? RefPort(k, j) : RefUnusedPort(j));
    image.SetText(k, field::kId, RefId(k), 65);
    image.Set32(k, field::kOpenFlag, RefOpenFlag(k));
    image.Set32(k, field::kProcessId, RefProcessId(k));
    image.Set32(k, field::kLinAddr, RefLinAddr(k));
  }
  return image;
}

// A snapshot in guarded, read-only memory: its first `accessible` bytes, the
// rest (if any) on the inaccessible page.
class PlacedSnapshot {
 public:
  explicit PlacedSnapshot(const SnapshotImage& image, size_t accessible = kSnapshotBytes) : bytes_(accessible) {
    image.CopyTo(bytes_.data(), accessible);
    bytes_.MakeReadOnly();
  }
  const uint8_t* get() const { return bytes_.data(); }

 private:
  GuardedBytes bytes_;
};

// ---- The readers that take a device index, as one table. ----

// Pointer results compare as their offset from the snapshot; a null pointer
// as kNull.
constexpr uint64_t kNull = ~uint64_t{0};
uint64_t OffsetOf(const uint8_t* snapshot, const char* p) {
  return p == nullptr ? kNull : static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(p) - snapshot);
}
uint64_t U(int32_t v) { return static_cast<uint32_t>(v); }

struct Reader {
  const char* name;
  uint64_t (*read)(const uint8_t* snapshot, uint32_t device);
  uint64_t failure;
  uint64_t (*expected)(uint32_t device);  // in the reference snapshot
  size_t field_end;                       // within the record: just past the last byte the reader may touch
};

void PrintTo(const Reader& r, std::ostream* os) { *os << r.name; }

const std::vector<Reader>& Readers() {
  static const std::vector<Reader> readers = {
      {"Name", [](const uint8_t* s, uint32_t d) { return OffsetOf(s, KavriGetDeviceName(s, d)); }, kNull,
       [](uint32_t d) -> uint64_t { return RecordAt(d) + field::kName; }, field::kName + 9},
      {"Bus", [](const uint8_t* s, uint32_t d) { return U(KavriGetDeviceBus(s, d)); }, 0xFFFFFFFFu,
       [](uint32_t d) -> uint64_t { return RefBus(d); }, field::kBus + 4},
      {"Slot", [](const uint8_t* s, uint32_t d) -> uint64_t { return KavriGetDeviceSlot(s, d); }, 0xFFFFu,
       [](uint32_t d) -> uint64_t { return RefSlot(d); }, field::kSlot + 2},
      {"Irq", [](const uint8_t* s, uint32_t d) -> uint64_t { return KavriGetDeviceIrq(s, d); }, 0xFFFFFFFFu,
       [](uint32_t d) -> uint64_t { return RefIrq(d); }, field::kIrq + 2},
      {"MemSize", [](const uint8_t* s, uint32_t d) -> uint64_t { return KavriGetDeviceMemSize(s, d); }, 0xFFFFFFFFu,
       [](uint32_t d) -> uint64_t { return RefMemSize(d); }, field::kMemSize + 4},
      {"PhysAddr", [](const uint8_t* s, uint32_t d) -> uint64_t { return KavriGetDevicePhysAddr(s, d); }, 0xFFFFFFFFu,
       [](uint32_t d) -> uint64_t { return RefPhysAddr(d); }, field::kPhysAddr + 4},
      {"PortsInUse", [](const uint8_t* s, uint32_t d) -> uint64_t { return KavriGetDevicePortsInUse(s, d); },
       0xFFFFFFFFu, [](uint32_t d) -> uint64_t { return RefPortsInUse(d); }, field::kPortsInUse + 4},
      {"Port0", [](const uint8_t* s, uint32_t d) -> uint64_t { return KavriGetDevicePort(s, d, 0); }, 0xFFFFFFFFu,
       [](uint32_t d) -> uint64_t { return RefPort(d, 0); }, field::kPorts + 4},
      {"Id", [](const uint8_t* s, uint32_t d) { return OffsetOf(s, KavriGetDeviceId(s, d)); }, kNull,
       [](uint32_t d) -> uint64_t { return RecordAt(d) + field::kId; }, field::kId + 65},
      {"IsOpen", [](const uint8_t* s, uint32_t d) { return U(KavriIsDeviceOpen(s, d)); }, 0,
       [](uint32_t d) -> uint64_t { return RefOpenFlag(d); }, field::kOpenFlag + 4},
      {"ProcessId", [](const uint8_t* s, uint32_t d) -> uint64_t { return KavriGetDeviceProcessId(s, d); }, 0xFFFFFFFFu,
       [](uint32_t d) -> uint64_t { return RefProcessId(d); }, field::kProcessId + 4},
      {"LinAddr", [](const uint8_t* s, uint32_t d) -> uint64_t { return KavriGetDeviceLinAddr(s, d); }, 0xFFFFFFFFu,
       [](uint32_t d) -> uint64_t { return RefLinAddr(d); }, field::kLinAddr + 4},
  };
  return readers;
}

struct IndexCase {
  uint16_t count;
  uint32_t device;
  bool passes;
};

// Counts above 8 are of a caller's own making: the driver never reports one.
// Record 8 would begin at byte 1874, on the inaccessible page.
const std::vector<IndexCase>& IndexCases() {
  static const std::vector<IndexCase> cases = {
      {0, 0, false},
      {0, 1, false},
      {0, 0xFFFFFFFFu, false},
      {1, 0, true},
      {1, 1, false},
      {3, 0, true},
      {3, 2, true},
      {3, 3, false},
      {3, 7, false},
      {3, 0x80000000u, false},
      {3, 0xFFFFFFFFu, false},
      {8, 0, true},
      {8, 5, true},
      {8, 7, true},
      {8, 8, false},
      {8, 0xFFFFFFFFu, false},
      {9, 7, true},
      {9, 8, false},
      {200, 7, true},
      {200, 8, false},
      {200, 199, false},
      {200, 200, false},
      {0xFFFF, 7, true},
      {0xFFFF, 8, false},
      {0xFFFF, 0xFFFE, false},
      {0xFFFF, 0xFFFF, false},
      {0xFFFF, 0xFFFFFFFFu, false},
  };
  return cases;
}

std::string IndexCaseName(const IndexCase& c) {
  return "count" + std::to_string(c.count) + "_device" + std::to_string(c.device);
}

// Readers run with the connection status 11: they never look at it.
class RegistryReaderTest : public AttachedTest {
 protected:
  void SetUp() override { AttachFailingWithNotEnoughMemory(); }
  void TearDown() override { EXPECT_EQ(fake().Calls(), std::vector<std::string>{}); }
};

class RegistryReaderIndex : public RegistryReaderTest,
                            public ::testing::WithParamInterface<std::tuple<Reader, IndexCase>> {};

TEST_P(RegistryReaderIndex, ReturnsTheFieldOnlyForAnIndexBelowCountAndEight) {
  const auto& [reader, c] = GetParam();
  PlacedSnapshot snapshot(Reference(c.count));
  const uint64_t got = reader.read(snapshot.get(), c.device);
  if (c.passes) {
    EXPECT_EQ(got, reader.expected(c.device));
  } else {
    EXPECT_EQ(got, reader.failure);
  }
}

INSTANTIATE_TEST_SUITE_P(ReadersByIndex, RegistryReaderIndex,
                         ::testing::Combine(::testing::ValuesIn(Readers()), ::testing::ValuesIn(IndexCases())),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" + IndexCaseName(std::get<1>(p.param));
                         });

// Each reader of record 3 with the snapshot cut right behind the reader's
// field: the bytes after it lie on the inaccessible page.
class RegistryReaderField : public RegistryReaderTest, public ::testing::WithParamInterface<Reader> {};

TEST_P(RegistryReaderField, TouchesNoBytePastItsField) {
  const Reader& reader = GetParam();
  constexpr uint32_t kDevice = 3;
  PlacedSnapshot snapshot(Reference(8), RecordAt(kDevice) + reader.field_end);
  EXPECT_EQ(reader.read(snapshot.get(), kDevice), reader.expected(kDevice));
}

INSTANTIATE_TEST_SUITE_P(Readers, RegistryReaderField, ::testing::ValuesIn(Readers()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The port reader: the port index against ports in use and 32. ----

struct PortCase {
  uint32_t ports_in_use;
  uint32_t port;
  bool passes;
};

// Ports in use above 32 are of a caller's own making. Port 100 of record 7
// would lie at byte 2069, on the inaccessible page.
const std::vector<PortCase>& PortCases() {
  static const std::vector<PortCase> cases = {
      {0, 0, false},
      {0, 31, false},
      {1, 0, true},
      {1, 1, false},
      {5, 4, true},
      {5, 5, false},
      {32, 0, true},
      {32, 31, true},
      {32, 32, false},
      {32, 0xFFFFFFFFu, false},
      {33, 31, true},
      {33, 32, false},
      {1000, 31, true},
      {1000, 32, false},
      {1000, 100, false},
      {1000, 999, false},
      {0xFFFFFFFFu, 32, false},
      {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  return cases;
}

class RegistryReaderPort : public RegistryReaderTest,
                           public ::testing::WithParamInterface<std::tuple<uint32_t, PortCase>> {};

TEST_P(RegistryReaderPort, ReturnsAPortOnlyBelowPortsInUseAndThirtyTwo) {
  const auto& [device, c] = GetParam();
  SnapshotImage image = Reference(8);
  image.Set32(device, field::kPortsInUse, c.ports_in_use);
  for (uint32_t j = 0; j < 32; ++j) image.SetPort(device, j, RefPort(device, j));
  PlacedSnapshot snapshot(image);
  EXPECT_EQ(KavriGetDevicePortsInUse(snapshot.get(), device), c.ports_in_use);
  EXPECT_EQ(KavriGetDevicePort(snapshot.get(), device, c.port), c.passes ? RefPort(device, c.port) : 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Ports, RegistryReaderPort,
                         ::testing::Combine(::testing::Values(0u, 7u), ::testing::ValuesIn(PortCases())),
                         [](const auto& p) {
                           const PortCase& c = std::get<1>(p.param);
                           return "device" + std::to_string(std::get<0>(p.param)) + "_inuse" +
                                  std::to_string(c.ports_in_use) + "_port" + std::to_string(c.port);
                         });

TEST_F(RegistryReaderTest, PortOfADeviceIndexThatFailsFailsForEveryPortIndex) {
  PlacedSnapshot snapshot(Reference(2));
  for (uint32_t port : {0u, 1u, 31u}) {
    EXPECT_EQ(KavriGetDevicePort(snapshot.get(), 2, port), 0xFFFFFFFFu) << port;
    EXPECT_EQ(KavriGetDevicePort(snapshot.get(), 0xFFFFFFFFu, port), 0xFFFFFFFFu) << port;
  }
}

// ---- The open flag and the two fields that depend on it. ----

struct OpenCase {
  uint32_t open_flag;
  bool open;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << "open flag " << c.open_flag; }

class RegistryReaderOpen : public RegistryReaderTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(RegistryReaderOpen, ProcessIdAndLinAddrOnlyWhileOpen) {
  const OpenCase& c = GetParam();
  SnapshotImage image = Reference(8);
  image.Set32(4, field::kOpenFlag, c.open_flag);
  image.Set32(4, field::kProcessId, 0x00000ABCu);
  image.Set32(4, field::kLinAddr, 0x80001000u);
  PlacedSnapshot snapshot(image);
  EXPECT_EQ(KavriIsDeviceOpen(snapshot.get(), 4), static_cast<int32_t>(c.open_flag));  // unchanged, not 0 or 1
  EXPECT_EQ(KavriGetDeviceProcessId(snapshot.get(), 4), c.open ? 0x00000ABCu : 0xFFFFFFFFu);
  EXPECT_EQ(KavriGetDeviceLinAddr(snapshot.get(), 4), c.open ? 0x80001000u : 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(OpenFlags, RegistryReaderOpen,
                         ::testing::Values(OpenCase{0, false}, OpenCase{1, true}, OpenCase{2, true},
                                           OpenCase{0x100, true}, OpenCase{0x80000000u, true},
                                           OpenCase{0xFFFFFFFFu, true}),
                         [](const auto& p) { return "flag" + std::to_string(p.param.open_flag); });

// ---- The count, the texts and stored values that equal failure values. ----

class RegistryReaderCount : public RegistryReaderTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(RegistryReaderCount, ReturnsTheStoredCountWidenedWithoutAnyTest) {
  PlacedSnapshot snapshot(Reference(GetParam()));
  EXPECT_EQ(KavriGetDeviceCount(snapshot.get()), uint32_t{GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Counts, RegistryReaderCount, ::testing::Values(0, 1, 7, 8, 9, 200, 0x1234, 0x8000, 0xFFFF));

TEST_F(RegistryReaderTest, CountReadsOnlyItsTwoBytes) {
  SnapshotImage image;
  image.SetCount(0x0305);
  PlacedSnapshot snapshot(image, 2);
  EXPECT_EQ(KavriGetDeviceCount(snapshot.get()), 0x0305u);
}

TEST_F(RegistryReaderTest, NameAndIdPointIntoTheCallersBufferAsZeroTerminatedTexts) {
  PlacedSnapshot snapshot(Reference(8));
  for (uint32_t k = 0; k < 8; ++k) {
    const char* name = KavriGetDeviceName(snapshot.get(), k);
    const char* id = KavriGetDeviceId(snapshot.get(), k);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(name), snapshot.get() + 2 + 234 * k);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(id), snapshot.get() + 2 + 234 * k + 157);
    EXPECT_STREQ(name, RefName(k).c_str());
    EXPECT_STREQ(id, RefId(k).c_str());
  }
}

TEST_F(RegistryReaderTest, EmptyIdAndShortNameOfARegisteredDevice) {
  SnapshotImage image;
  image.SetCount(1);
  image.SetText(0, field::kName, "A", 9);
  image.Set16(0, field::kSlot, 0xFFFF);  // the slot the library registers
  PlacedSnapshot snapshot(image);
  EXPECT_STREQ(KavriGetDeviceName(snapshot.get(), 0), "A");
  EXPECT_STREQ(KavriGetDeviceId(snapshot.get(), 0), "");
  EXPECT_EQ(KavriGetDeviceSlot(snapshot.get(), 0), 0xFFFF);  // the same as the failure value
  EXPECT_EQ(KavriGetDeviceBus(snapshot.get(), 0), 0);
  EXPECT_EQ(KavriGetDevicePortsInUse(snapshot.get(), 0), 0u);
  EXPECT_EQ(KavriGetDevicePort(snapshot.get(), 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(KavriIsDeviceOpen(snapshot.get(), 0), 0);
}

TEST_F(RegistryReaderTest, StoredAllOnesReadsTheSameAsAFailedTest) {
  SnapshotImage image;
  image.SetCount(1);
  image.Set32(0, field::kBus, 0xFFFFFFFFu);
  image.Set16(0, field::kIrq, 0xFFFF);
  image.Set32(0, field::kMemSize, 0xFFFFFFFFu);
  image.Set32(0, field::kPhysAddr, 0xFFFFFFFFu);
  image.Set32(0, field::kOpenFlag, 1);
  image.Set32(0, field::kProcessId, 0xFFFFFFFFu);
  PlacedSnapshot snapshot(image);
  EXPECT_EQ(KavriGetDeviceBus(snapshot.get(), 0), -1);
  EXPECT_EQ(KavriGetDeviceIrq(snapshot.get(), 0), 0x0000FFFFu);  // widened: not the failure value
  EXPECT_EQ(KavriGetDeviceMemSize(snapshot.get(), 0), 0xFFFFFFFFu);
  EXPECT_EQ(KavriGetDevicePhysAddr(snapshot.get(), 0), 0xFFFFFFFFu);
  EXPECT_EQ(KavriGetDeviceProcessId(snapshot.get(), 0), 0xFFFFFFFFu);
}

// The guard page is real: touching the byte after a placed snapshot faults,
// so a reader that did would fail its test by crashing.
TEST(RegistryGuardDeathTest, TheByteAfterAPlacedSnapshotIsInaccessible) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PlacedSnapshot snapshot(Reference(8));
  const volatile uint8_t* last = snapshot.get() + kSnapshotBytes - 1;
  EXPECT_EQ(last[0], 0x7F);  // the top byte of record 7's linear address, 0x7FF07F00: readable
  EXPECT_DEATH(
      {
        const uint8_t past = last[1];
        (void)past;
      },
      "");
}

}  // namespace
}  // namespace kavri::testing
