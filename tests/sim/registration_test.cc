// SPDX-License-Identifier: MIT
// Register, discard, rename and the snapshot that shows them.
#include "driver_fixture.h"
#include "kavrimod.h"

namespace kavri::sim::testing {
namespace {

using wire::Load16;
using wire::Load32;

// Checks how registering, discarding and renaming change the device table, using the snapshot
// reply as the view of it. Tests send requests through the fixture, then read records at fixed
// byte offsets or compare whole snapshots. Comparing a snapshot taken before a refusal with one
// taken after shows that the refused request changed nothing. Record returns a pointer into the
// reply, so each snapshot is kept in a local variable while its records are read.
TEST_F(SimDriverTest, SnapshotShowsEveryRegisteredFieldAtItsRecordOffset) {
  // The numbers have differing bytes, as in 0x04030201, so a swapped byte or a field read from the
  // wrong offset changes the value.
  DeviceFields fields{.name = "card1",
                  .bus = 0x04030201,
                  .slot = 0x0605,
                  .irq = 0x0807,
                  .mem_size = 0x2000,
                  .phys_addr = 0xC0DE0000,
                  .ports = {0x310, 0x311, 0x1234},
                  .id = "PCI\\VEN_1234"};
  ASSERT_EQ(Register(fields), 0);
  const Bytes snap = Snapshot();
  // The size is fixed, whatever the number of devices: 6 + 8 * 234 = 1878, room for eight records.
  ASSERT_EQ(snap.size(), 1878u);
  EXPECT_EQ(SnapshotCount(snap), 1);
  const uint8_t* r = Record(snap, 0);
  EXPECT_EQ(RecordName(r), "card1");
  // "card1" takes bytes 0 to 4, and the rest of the 9-byte name field must be zero.
  for (int i = 5; i < 9; ++i) EXPECT_EQ(r[i], 0);
  EXPECT_EQ(Load32(r + 9), 0x04030201u);
  EXPECT_EQ(Load16(r + 13), 0x0605);
  EXPECT_EQ(Load16(r + 15), 0x0807);
  EXPECT_EQ(Load32(r + 17), 0x2000u);
  EXPECT_EQ(Load32(r + 21), 0xC0DE0000u);
  EXPECT_EQ(Load32(r + 25), 3u);
  EXPECT_EQ(Load32(r + 29), 0x310u);
  EXPECT_EQ(Load32(r + 33), 0x311u);
  EXPECT_EQ(Load32(r + 37), 0x1234u);
  // Three ports end at 29 + 3 * 4 = 41; the unused entries run up to the id at 157.
  for (int i = 41; i < 157; ++i) EXPECT_EQ(r[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 157)), "PCI\\VEN_1234");
  // The last byte of the 65-byte id field, which spans 157 to 221.
  EXPECT_EQ(r[221], 0);
  EXPECT_EQ(Load32(r + 222), 0u) << "not open";
  EXPECT_EQ(Load32(r + 226), 0u);
  EXPECT_EQ(Load32(r + 230), 0u);
}

TEST_F(SimDriverTest, NamesAndIdsAreZeroTerminatedWithinTheirFields) {
  Bytes in = RegisterInput({.name = "x"});
  for (int i = 0; i < 9; ++i) in[i] = static_cast<uint8_t>('A' + i);  // no zero in the name field
  for (int i = 157; i < 222; ++i) in[i] = 'z';                         // nor in the id
  ASSERT_EQ(Call(kAlice, kCodeRegister, in).status(), 0);
  const Bytes snap = Snapshot();
  const uint8_t* r = Record(snap, 0);
  EXPECT_EQ(RecordName(r), "ABCDEFGH");
  EXPECT_EQ(r[8], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 157)), std::string(64, 'z'));
}

TEST_F(SimDriverTest, SnapshotListsDevicesInRegistrationOrder) {
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(Register({.name = name, .mem_size = 0}), 0);
  ASSERT_EQ(Call(kAlice, kCodeDiscard, NameInput("b")).status(), 0);
  // Registered after "b" has gone, "d" must still be listed last and not in the place "b" had.
  ASSERT_EQ(Register({.name = "d", .mem_size = 0}), 0);
  const Bytes snap = Snapshot();
  ASSERT_EQ(SnapshotCount(snap), 3);
  EXPECT_EQ(RecordName(Record(snap, 0)), "a");
  EXPECT_EQ(RecordName(Record(snap, 1)), "c");
  EXPECT_EQ(RecordName(Record(snap, 2)), "d");
}

struct RegisterCase {
  const char* label;
  DeviceFields fields;
  int32_t status;
};

// GoogleTest finds this overload by its name and prints the label for a failing case, in place of
// the raw bytes of the struct.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.label; }

// Against a table holding "held": memory 0x10000 bytes at 0xA0000, ports
// 0x300 and 0x301.
class SimRegisterRefusalTest : public SimDriverTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(SimRegisterRefusalTest, RefusesWithItsStatusAndLeavesTheTableAlone) {
  ASSERT_EQ(Register({.name = "held", .mem_size = 0x10000, .phys_addr = 0xA0000, .ports = {0x300, 0x301}}), 0);
  const Bytes before = Snapshot();
  const RegisterCase& c = GetParam();
  EXPECT_EQ(Register(c.fields), c.status);
  // A case expecting status 0 adds a device, so its snapshot rightly differs.
  if (c.status != 0) {
    EXPECT_EQ(Snapshot(), before);
  }
}

std::vector<uint32_t> PortRange(uint32_t first, uint32_t count) {
  std::vector<uint32_t> ports;
  for (uint32_t i = 0; i < count; ++i) ports.push_back(first + i);
  return ports;
}

// "held" covers 0xA0000 to 0xAFFFF. A range of 0x1000 bytes from 0x9F001 ends at 0xA0000 and
// overlaps by one byte, while one from 0x9F000 ends at 0x9FFFF and fits. 0xFFFFF000 + 0x1000
// reaches exactly 4 GiB and is allowed; with 0x2000 a 32-bit sum would wrap to 0x1000. Names with
// an explicit length keep their inner zero, and what follows it must not make them differ from
// "held". The huge port count is 0xFFFFFFFE because 0xFFFFFFFF means "no override" in
// DeviceFields.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimRegisterRefusalTest,
    ::testing::Values(
        RegisterCase{"name_taken", {.name = "held", .mem_size = 0}, KAVRI_STATUS_DEVICE_ALREADY_EXISTS},
        RegisterCase{"name_taken_after_its_zero", {.name = std::string("held\0xy", 7), .mem_size = 0}, 14},
        RegisterCase{"name_taken_with_byte_8_set", {.name = std::string("held\0\0\0\0X", 9), .mem_size = 0}, 14},
        RegisterCase{"empty_name", {.name = "", .mem_size = 0}, KAVRI_STATUS_ILLEGAL_CALL},
        RegisterCase{"port_of_another_device", {.name = "n", .mem_size = 0, .ports = {0x400, 0x301}}, 16},
        RegisterCase{"port_twice", {.name = "n", .mem_size = 0, .ports = {0x400, 0x400}}, 16},
        RegisterCase{"port_zero", {.name = "n", .mem_size = 0, .ports = {0}, .ports_in_use = 1}, 21},
        RegisterCase{"port_above_16_bits", {.name = "n", .mem_size = 0, .ports = {0x10000}}, 21},
        RegisterCase{"32_ports", {.name = "n", .mem_size = 0, .ports = PortRange(0x1000, 32)}, 0},
        RegisterCase{"33_ports", {.name = "n", .mem_size = 0, .ports = PortRange(0x1000, 32), .ports_in_use = 33},
                     KAVRI_STATUS_TOO_MANY_PORTS},
        RegisterCase{"ports_in_use_huge", {.name = "n", .mem_size = 0, .ports_in_use = 0xFFFFFFFF - 1}, 20},
        RegisterCase{"overlap_start", {.name = "n", .mem_size = 0x1000, .phys_addr = 0x9F001}, 17},
        RegisterCase{"overlap_end", {.name = "n", .mem_size = 0x1000, .phys_addr = 0xAFFFF}, 17},
        RegisterCase{"inside", {.name = "n", .mem_size = 0x10, .phys_addr = 0xA8000}, 17},
        RegisterCase{"around", {.name = "n", .mem_size = 0x100000, .phys_addr = 0}, 17},
        RegisterCase{"adjacent_below", {.name = "n", .mem_size = 0x1000, .phys_addr = 0x9F000}, 0},
        RegisterCase{"adjacent_above", {.name = "n", .mem_size = 0x1000, .phys_addr = 0xB0000}, 0},
        RegisterCase{"no_memory_at_the_same_address", {.name = "n", .mem_size = 0, .phys_addr = 0xA0000}, 0},
        RegisterCase{"range_past_4_gib", {.name = "n", .mem_size = 0x2000, .phys_addr = 0xFFFFF000}, 21},
        RegisterCase{"range_to_4_gib", {.name = "n", .mem_size = 0x1000, .phys_addr = 0xFFFFF000}, 0},
        RegisterCase{"largest_window", {.name = "n", .mem_size = SimDriverTest::kMaxWindow, .phys_addr = 0x10000000},
                     0},
        RegisterCase{"window_too_large",
                     {.name = "n", .mem_size = SimDriverTest::kMaxWindow + 1, .phys_addr = 0x10000000},
                     KAVRI_STATUS_NOT_ENOUGH_MEMORY}),
    [](const ::testing::TestParamInfo<RegisterCase>& param_info) { return std::string(param_info.param.label); });

TEST_F(SimDriverTest, TheNinthDeviceIsRefusedWithTooManyDevices) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Register({.name = "d" + std::to_string(i), .mem_size = 0}), 0) << i;
  const Bytes before = Snapshot();
  EXPECT_EQ(SnapshotCount(before), 8);
  EXPECT_EQ(Register({.name = "d8", .mem_size = 0}), KAVRI_STATUS_TOO_MANY_DEVICES);
  // The table is full here as well, so this status shows that the name is checked before the room.
  EXPECT_EQ(Register({.name = "d3", .mem_size = 0}), KAVRI_STATUS_DEVICE_ALREADY_EXISTS) << "a taken name wins";
  EXPECT_EQ(Snapshot(), before);
  // Discarding one device makes room for exactly the registration that was refused.
  ASSERT_EQ(Call(kAlice, kCodeDiscard, NameInput("d0")).status(), 0);
  EXPECT_EQ(Register({.name = "d8", .mem_size = 0}), 0);
}

TEST_F(SimDriverTest, DiscardRefusesUnknownAndOpenDevicesAndFreesResources) {
  ASSERT_EQ(Register({.name = "dev", .ports = {0x300}}), 0);
  EXPECT_EQ(Call(kAlice, kCodeDiscard, NameInput("nope")).status(), KAVRI_STATUS_UNKNOWN_DEVICE);
  EXPECT_EQ(Call(kAlice, kCodeDiscard, NameInput("")).status(), KAVRI_STATUS_UNKNOWN_DEVICE);
  Opened opened = Open(kAlice, "dev");
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(Call(kBob, kCodeDiscard, NameInput("dev")).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  // Even the process that holds the device cannot discard it; it must close it first.
  EXPECT_EQ(Call(kAlice, kCodeDiscard, NameInput("dev")).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_EQ(SnapshotCount(Snapshot()), 1);
  ASSERT_EQ(Close(kAlice, opened.handle), 0);
  // Discarding does not depend on who opened the device: kBob never did.
  EXPECT_EQ(Call(kBob, kCodeDiscard, NameInput("dev")).status(), 0);
  EXPECT_EQ(SnapshotCount(Snapshot()), 0);
  // Its name, port and memory range are free again.
  EXPECT_EQ(Register({.name = "dev", .ports = {0x300}}), 0);
}

TEST_F(SimDriverTest, RenameRefusalsAndResults) {
  ASSERT_EQ(Register({.name = "one", .mem_size = 0}), 0);
  ASSERT_EQ(Register({.name = "two", .mem_size = 0}), 0);
  const Bytes before = Snapshot();
  EXPECT_EQ(Call(kAlice, kCodeRename, RenameInput("nope", "three")).status(), KAVRI_STATUS_UNKNOWN_DEVICE);
  EXPECT_EQ(Call(kAlice, kCodeRename, RenameInput("one", "two")).status(), KAVRI_STATUS_DEVICE_ALREADY_EXISTS);
  EXPECT_EQ(Call(kAlice, kCodeRename, RenameInput("one", "")).status(), KAVRI_STATUS_ILLEGAL_CALL);
  EXPECT_EQ(Snapshot(), before);
  // A device's own name does not count as taken, so this succeeds and changes nothing.
  EXPECT_EQ(Call(kAlice, kCodeRename, RenameInput("one", "one")).status(), 0);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Call(kAlice, kCodeRename, RenameInput("one", "uno")).status(), 0);
  const Bytes after = Snapshot();
  EXPECT_EQ(RecordName(Record(after, 0)), "uno");
  EXPECT_EQ(RecordName(Record(after, 1)), "two");
  // The old name must stop resolving once the rename is done.
  EXPECT_EQ(Call(kAlice, kCodeDiscard, NameInput("one")).status(), KAVRI_STATUS_UNKNOWN_DEVICE);
}

TEST_F(SimDriverTest, AnOpenDeviceMayBeRenamedAndKeepsItsHandle) {
  ASSERT_EQ(Register({.name = "old", .ports = {0x300}}), 0);
  Opened opened = Open(kAlice, "old");
  ASSERT_EQ(opened.status, 0);
  // kBob renames a device that kAlice holds open, so a rename needs neither the handle nor
  // ownership.
  ASSERT_EQ(Call(kBob, kCodeRename, RenameInput("old", "new")).status(), 0);
  EXPECT_EQ(Call(kAlice, kCodeGetMemSize, Word(opened.handle)).status(), 0);
  // The two statuses tell the names apart: "new" is found but held by kAlice, while "old" no
  // longer exists.
  EXPECT_EQ(Open(kBob, "new").status, KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_EQ(Open(kBob, "old").status, KAVRI_STATUS_UNKNOWN_DEVICE);
  const Bytes snap = Snapshot();
  EXPECT_EQ(RecordName(Record(snap, 0)), "new");
  // The word at 222 is 1 for an open device and 0 for a closed one.
  EXPECT_EQ(Load32(Record(snap, 0) + 222), 1u);
}

}  // namespace
}  // namespace kavri::sim::testing
