// SPDX-License-Identifier: MIT
// KavriMakeDeviceSnapshot: its request, the copy of the reply into
// the caller's buffer, and a buffer that a new snapshot replaces. Failed
// requests are in sender_outcome_test.cc, the gate in gate_test.cc.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "attached_test.h"
#include "kavrimod.h"
#include "registry_test_support.h"

namespace kavri::testing {
namespace {

// 1874 bytes in which no two neighbouring bytes are equal and the count is
// 0: the whole buffer is copied whatever the count.
std::vector<uint8_t> PatternSnapshot() {
  std::vector<uint8_t> bytes(kSnapshotBytes);
  // Each byte is 7 above the one before it, modulo 256, so from offset 2 (17, 24, 31, ...) a value
  // returns only after 256 bytes and a copy shifted by a few bytes cannot match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  // The first two bytes are the device count, little-endian. They are cleared last because the
  // loop has just put 3 and 10 there.
  bytes[0] = 0;
  bytes[1] = 0;
  return bytes;
}

using RegistrySnapshot = AttachedTest;

TEST_F(RegistrySnapshot, SendsOneRequestOfFourZeroBytes) {
  GuardedBytes buffer(kSnapshotBytes);
  EXPECT_EQ(KavriMakeDeviceSnapshot(buffer.data()), 0);
  // No reply is queued, so the fake answers with zeros, which is status 0. SetUp cleared the
  // attach's calls, so this one line is the complete list. 1878 is the 4-byte status word plus the
  // 1874 snapshot bytes.
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{"DeviceIoControl driver 0x85702004 4 1878 0"});
  const IoctlCall request = fake().LastRequest();
  EXPECT_EQ(request.code, 0x85702004u);
  EXPECT_EQ(request.in_size, 4u);
  EXPECT_EQ(request.out_size, 1878u);
  EXPECT_EQ(request.in, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(RegistrySnapshot, CopiesAllBytesBehindTheStatusWordAndNoMore) {
  const std::vector<uint8_t> reply = PatternSnapshot();
  fake().ReplyStatus(0, reply);
  // Flush against the inaccessible page: a byte written past 1874 faults.
  GuardedBytes buffer(kSnapshotBytes);
  ASSERT_EQ(KavriMakeDeviceSnapshot(buffer.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + kSnapshotBytes), reply);
  // The inaccessible page catches writes past the end only; the canary catches those in the 64
  // bytes before the buffer.
  EXPECT_TRUE(buffer.CanaryIntact());
  EXPECT_EQ(KavriGetDeviceCount(buffer.data()), 0u);
}

TEST_F(RegistrySnapshot, ReplyStatusIsReadWhateverTheReturnedCount) {
  const std::vector<uint8_t> data = PatternSnapshot();
  // The driver claims 4 returned bytes, the status word alone, although all 1878 are in the
  // output. The call must still succeed and copy the full snapshot. Reply is used here because
  // ReplyStatus takes no returned count.
  fake().Reply(Concat({Le32(0), data}), /*returned=*/4);
  GuardedBytes buffer(kSnapshotBytes);
  ASSERT_EQ(KavriMakeDeviceSnapshot(buffer.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + kSnapshotBytes), data);
}

TEST_F(RegistrySnapshot, ReadersSeeTheDriversTable) {
  SnapshotImage image;
  image.SetCount(2);
  image.SetText(0, field::kName, "CARD0", 9);
  image.Set32(0, field::kPhysAddr, 0xFEDC0000u);
  image.Set32(0, field::kPortsInUse, 2);
  image.SetPort(0, 0, 0x300);
  // Lands at byte 2 + 29 + 4 = 35. The ports-in-use count of 2 set above makes index 1 a used
  // entry.
  image.SetPort(0, 1, 0x378);
  image.SetText(1, field::kName, "CARD1", 9);
  // Record 1 starts at 2 + 234 = 236, so its open flag is at 458 and its process id at 462. Record
  // 0 keeps a zero flag and must read as closed.
  image.Set32(1, field::kOpenFlag, 1);
  image.Set32(1, field::kProcessId, 0x00C0FFEE);
  fake().ReplyStatus(0, image.Bytes());
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  ASSERT_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
  EXPECT_EQ(KavriGetDeviceCount(snapshot), 2u);
  EXPECT_STREQ(KavriGetDeviceName(snapshot, 0), "CARD0");
  EXPECT_EQ(KavriGetDevicePhysAddr(snapshot, 0), 0xFEDC0000u);
  EXPECT_EQ(KavriGetDevicePort(snapshot, 0, 1), 0x378u);
  EXPECT_EQ(KavriIsDeviceOpen(snapshot, 0), 0);
  EXPECT_STREQ(KavriGetDeviceName(snapshot, 1), "CARD1");
  EXPECT_EQ(KavriGetDeviceProcessId(snapshot, 1), 0x00C0FFEEu);
  // Index 2 equals the count, so it is the first one past the table and gives a null name.
  EXPECT_EQ(KavriGetDeviceName(snapshot, 2), nullptr);
}

TEST_F(RegistrySnapshot, ANewSnapshotReplacesTheBufferUnderEarlierPointers) {
  SnapshotImage first;
  first.SetCount(1);
  first.SetText(0, field::kName, "OLDNAME", 9);
  SnapshotImage second;
  second.SetCount(1);
  second.SetText(0, field::kName, "NEW", 9);
  // Queued replies are used up in order: the first call gets OLDNAME, the second NEW.
  fake().ReplyStatus(0, first.Bytes());
  fake().ReplyStatus(0, second.Bytes());
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  ASSERT_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
  const char* name = KavriGetDeviceName(snapshot, 0);
  EXPECT_STREQ(name, "OLDNAME");
  ASSERT_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
  // The pointer leads into the caller's buffer, so it now reads the new record without being
  // fetched again. The zero bytes that fill the name field matter: without them the old tail would
  // show as NEWNAME.
  EXPECT_STREQ(name, "NEW");
  EXPECT_EQ(std::vector<uint8_t>(snapshot, snapshot + sizeof snapshot), second.Bytes());
}

TEST_F(RegistrySnapshot, AFailedSnapshotLeavesTheLastGoodOneReadable) {
  SnapshotImage good;
  good.SetCount(1);
  good.SetText(0, field::kName, "GOOD", 9);
  fake().ReplyStatus(0, good.Bytes());
  // The refusal carries a full snapshot of other bytes, so copying before checking the status
  // would show in the comparison below.
  fake().ReplyStatus(KAVRI_STATUS_GENERAL_ERROR, PatternSnapshot());
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  ASSERT_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
  EXPECT_EQ(KavriMakeDeviceSnapshot(snapshot), KAVRI_STATUS_GENERAL_ERROR);
  EXPECT_EQ(std::vector<uint8_t>(snapshot, snapshot + sizeof snapshot), good.Bytes());
  EXPECT_STREQ(KavriGetDeviceName(snapshot, 0), "GOOD");
}

}  // namespace
}  // namespace kavri::testing
