// SPDX-License-Identifier: MIT
// The C++ front end against the driver simulator: each case runs in a
// private simulator of its own (`kavrimod-sim run --`), so it starts with an
// empty device table.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kavrimod.hpp"
#include "time_scale.h"

namespace {

using kavrimod::Device;
using kavrimod::Snapshot;
using kavrimod::Status;

using kavri::testing::Scaled;

// Takes the C++ front end through registering, opening, memory, ports, waits and discarding on a
// live simulator. A device must be registered before Device::Open, and the Device closes its
// opening when it goes out of scope, which the tests time with inner blocks. IsOpen takes a fresh
// snapshot on each call, so it reports the driver's table and not the Device's own flag; an
// unknown name counts as not open. Failures are checked in both styles, through a std::error_code
// argument and as a thrown kavrimod::Error.
bool IsOpen(const std::string& name) {
  // The snapshot needs a name of its own, because the record points into it and must not outlive
  // it.
  const Snapshot snapshot = Snapshot::Take();
  const std::optional<kavrimod::DeviceRecord> record = snapshot.Find(name);
  return record && record->is_open();
}

TEST(DeviceTest, RoadFromRegisterToDiscard) {
  EXPECT_FALSE(kavrimod::CheckVersion().empty());
  kavrimod::RegisterDevice("cpp0", 0xD0000, 4096, 5, {0x300, 0x301});
  kavrimod::RegisterDevice("cpp1", 0xE0000, 64);

  std::vector<std::string> names;
  const Snapshot before = Snapshot::Take();
  for (const kavrimod::DeviceRecord& record : before) names.emplace_back(record.name());
  // Comparing the whole list also shows that the table holds no other device.
  EXPECT_EQ(names, (std::vector<std::string>{"cpp0", "cpp1"}));
  const std::optional<kavrimod::DeviceRecord> record = before.Find("cpp0");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->irq(), 5u);
  EXPECT_EQ(record->phys_addr(), 0xD0000u);
  EXPECT_EQ(record->mem_size(), 4096u);
  EXPECT_EQ(record->ports(), (std::vector<uint32_t>{0x300, 0x301}));
  EXPECT_FALSE(record->is_open());
  EXPECT_EQ(record->process_id(), std::nullopt);
  // Both names begin with "cpp", but Find wants the whole name.
  EXPECT_FALSE(before.Find("cpp"));

  {
    // Lives until the end of the block. The device has to be closed before DiscardDevice below,
    // which refuses an open one.
    const Device card = Device::Open("cpp0");
    const kavrimod::MemoryView memory = card.Memory();
    EXPECT_EQ(memory.size(), 4096u);
    memory.Write(0x10, "Kavrimod", 8);
    // Exactly eight bytes with no room for a terminator, hence the explicit length when the string
    // is built.
    char back[8] = {};
    memory.Read(0x10, back, sizeof back);
    EXPECT_EQ(std::string(back, sizeof back), "Kavrimod");

    // A new snapshot is needed: the earlier one keeps showing the table as it was before the
    // opening.
    const Snapshot now = Snapshot::Take();
    const std::optional<kavrimod::DeviceRecord> open = now.Find("cpp0");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->process_id(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(open->lin_addr(), memory.base());
  }
  EXPECT_FALSE(IsOpen("cpp0")) << "the Device closed itself";
  kavrimod::RenameDevice("cpp1", "cpp2");
  kavrimod::DiscardDevice("cpp0");
  kavrimod::DiscardDevice("cpp2");
  EXPECT_TRUE(Snapshot::Take().empty());
}

TEST(DeviceTest, MovingHandsTheOpeningOverAndAssigningClosesTheOldOne) {
  kavrimod::RegisterDevice("a", 0xD0000, 4096);
  kavrimod::RegisterDevice("b", 0xE0000, 4096);
  Device kept;
  {
    Device first = Device::Open("a");
    // The opening passes from first to second and then to kept. Both locals are empty when the
    // block ends, so their destructors close nothing and "a" stays open.
    Device second(std::move(first));
    EXPECT_FALSE(first.is_open());
    kept = std::move(second);
  }
  EXPECT_TRUE(IsOpen("a")) << "a moved-from Device closed the opening it handed over";
  // The right side runs first, so for a moment both devices are open; the assignment then closes
  // "a".
  kept = Device::Open("b");
  EXPECT_FALSE(IsOpen("a")) << "assignment kept the old opening";
  EXPECT_TRUE(IsOpen("b"));
  kept.Close();
  EXPECT_FALSE(kept.is_open());
  EXPECT_FALSE(IsOpen("b"));
  std::error_code code;
  // Uses the form with an error code because closing without an opening is an error, which the
  // plain form would throw.
  kept.Close(code);
  EXPECT_EQ(code, Status::UNKNOWN_DEVICE) << "a second close reached no opening";
}

TEST(DeviceTest, MemoryCopiesPastTheWindowCopyNothing) {
  kavrimod::RegisterDevice("small", 0xD0000, 64);
  const Device card = Device::Open("small");
  const kavrimod::MemoryView memory = card.Memory();
  ASSERT_EQ(memory.size(), 64u);
  // Fills bytes 60 to 63, the last four of the window, as a pattern to check after the refused
  // write.
  memory.Write(60, "\x01\x02\x03\x04", 4);

  std::error_code code;
  // 60 + 5 is 65, one past the window. The copy is refused as a whole, not shortened to the four
  // bytes that fit.
  memory.Write(60, "ABCDE", 5, code);
  EXPECT_EQ(code, Status::PHYSICAL_MEMORY_OVERRUN);
  // Filled with x so that a refused read that still stored something would show.
  char back[5] = {'x', 'x', 'x', 'x', 'x'};
  memory.Read(60, back, 5, code);
  EXPECT_EQ(code, Status::PHYSICAL_MEMORY_OVERRUN);
  EXPECT_EQ(std::string(back, 5), "xxxxx");
  memory.Read(60, back, 4);
  EXPECT_EQ(std::string(back, 4), "\x01\x02\x03\x04") << "a refused write changed the window";
}

TEST(DeviceTest, PortWidthComesFromTheValueTypeLowByteFirst) {
  kavrimod::RegisterDevice("io", 0xD0000, 4096, 0, {0x300, 0x301, 0x302, 0x303});
  const Device card = Device::Open("io");

  // The braces fix the type and with it the width; a bare 0xBEEF would be an int and ask for four
  // bytes. 0xEF goes to port 0x300 and 0xBE to 0x301.
  card.WritePort(0x300, uint16_t{0xBEEF});
  EXPECT_EQ(card.ReadPort<uint8_t>(0x300), 0xEF);
  EXPECT_EQ(card.ReadPort<uint8_t>(0x301), 0xBE);
  EXPECT_EQ(card.ReadPort<uint8_t>(0x302), 0x00) << "a 2-byte write reached a third port";

  card.WritePort(0x300, uint32_t{0x04030201});
  const struct {
    uint16_t port;
    uint8_t value;
  } bytes[] = {{0x300, 0x01}, {0x301, 0x02}, {0x302, 0x03}, {0x303, 0x04}};
  for (const auto& b : bytes) {
    SCOPED_TRACE(b.port);
    EXPECT_EQ(card.ReadPort<uint8_t>(b.port), b.value);
  }
  // Ports 0x302 and 0x303 hold 0x03 and 0x04, and the lower port gives the low byte: 0x0403.
  EXPECT_EQ(card.ReadPort<uint16_t>(0x302), 0x0403);
  EXPECT_EQ(card.ReadPort<uint32_t>(0x300), 0x04030201u);
  // Replaces the top byte only, so 0x04030201 becomes 0xAA030201.
  card.WritePort(0x303, uint8_t{0xAA});
  EXPECT_EQ(card.ReadPort<uint32_t>(0x300), 0xAA030201u);

  std::error_code code;
  // Four bytes from 0x302 would run to 0x305. A refused read returns 0, which is also a valid port
  // value, so only the code tells the two apart.
  EXPECT_EQ(card.ReadPort<uint32_t>(0x302, code), 0u);
  EXPECT_EQ(code, Status::RESOURCE_ACCESS_ERROR) << "ports 0x304 and 0x305 are not the device's";
  try {
    card.WritePort(0x302, uint32_t{1});
    ADD_FAILURE() << "no throw";
  } catch (const kavrimod::Error& error) {
    EXPECT_EQ(error.status(), 18);
    EXPECT_EQ(error.name(), "RESOURCE_ACCESS_ERROR");
  }
}

TEST(DeviceTest, WaitsHoldTimeOutOrFailWithTheLibrarysStatus) {
  kavrimod::RegisterDevice("wait", 0xD0000, 4096);
  const Device card = Device::Open("wait");
  const kavrimod::MemoryView memory = card.Memory();

  // The write may land before or after the wait begins, and either order works, because the wait
  // looks for the value itself and not for a change. Stored low byte first, the bytes 42 EE FF C0
  // read as 0xC0FFEE42.
  std::thread writer([&memory] { memory.Write(0x40, "\x42\xEE\xFF\xC0", 4); });
  EXPECT_TRUE(card.WaitForValue(0x40, uint32_t{0xC0FFEE42}, Scaled(20000)));
  // The check above is an EXPECT, so this join is reached even when it fails; destroying a thread
  // that was not joined would end the program.
  writer.join();
  EXPECT_TRUE(card.WaitForValue(0x40, uint16_t{0xEE42}, std::chrono::milliseconds(0))) << "low byte first";

  std::error_code code;
  // Waits for the byte to differ from 0x42. Nobody writes to it, so the time runs out.
  EXPECT_FALSE(card.WaitForChange(0x40, uint8_t{0x42}, std::chrono::milliseconds(50), code));
  EXPECT_EQ(code, Status::TIMEOUT);
  EXPECT_EQ(code, std::errc::timed_out);
  EXPECT_FALSE(card.WaitForChange(0x40, uint8_t{0x42}, std::chrono::milliseconds(20))) << "a time-out is no throw";
  // The byte is 0x42 and already differs from 0, so no waiting is needed even with a time-out of
  // zero.
  EXPECT_TRUE(card.WaitForChange(0x40, uint8_t{0x00}, std::chrono::seconds(0)));

  // 4094 + 2 is exactly 4096, which a wait refuses. Memory copies are more lenient: writing 4
  // bytes at 60 into a window of 64 succeeds.
  EXPECT_FALSE(card.WaitForValue(4094, uint16_t{0}, std::chrono::milliseconds(0), code));
  EXPECT_EQ(code, Status::PHYSICAL_MEMORY_OVERRUN) << "offset + length reaches the window's end";
  // The form without a code throws for this failure, while a time-out just returns false.
  EXPECT_THROW(card.WaitForValue(4096, uint8_t{0}, std::chrono::milliseconds(0)), kavrimod::Error);
}

TEST(DeviceTest, RefusalsComeBackAsTheLibrarysStatuses) {
  std::error_code code;
  // On failure the form with a code still returns a Device, one that has no opening.
  const Device none = Device::Open("nosuch", code);
  EXPECT_EQ(code, Status::UNKNOWN_DEVICE);
  EXPECT_FALSE(none.is_open());
  try {
    Device::Open("nosuch");
    ADD_FAILURE() << "no throw";
  } catch (const kavrimod::Error& error) {
    EXPECT_EQ(error.status(), 13);
    EXPECT_EQ(error.name(), "UNKNOWN_DEVICE");
    EXPECT_EQ(std::string(error.what()), "KavriOpenDevice: Unknown device");
  }

  kavrimod::RegisterDevice("twice", 0xD0000, 4096, 0, {}, code);
  EXPECT_FALSE(code);
  // The address differs from the first registration; the equal name alone makes the clash.
  kavrimod::RegisterDevice("twice", 0xE0000, 4096, 0, {}, code);
  EXPECT_EQ(code, Status::DEVICE_ALREADY_EXISTS);
  {
    const Device open = Device::Open("twice");
    kavrimod::DiscardDevice("twice", code);
    EXPECT_EQ(code, Status::DEVICE_ACCESS_ERROR) << "an open device stays";
  }
  kavrimod::DiscardDevice("twice", code);
  EXPECT_FALSE(code);
  // One above the highest client version the header allows.
  kavrimod::CheckVersion(KAVRI_CLIENT_VERSION_MAX + 1, code);
  EXPECT_EQ(code, Status::VERSION_ERROR);
}

TEST(DeviceTest, TraceLevelAndData) {
  EXPECT_EQ(kavrimod::TraceLevel(), 0);
  kavrimod::SetTraceLevel(1);
  EXPECT_EQ(kavrimod::TraceLevel(), 1);
  // The result is dropped; the call is made for the entry it leaves in the trace.
  Snapshot::Take();
  const std::string trace = kavrimod::TraceData();
  EXPECT_NE(trace.find("pid " + std::to_string(getpid())), std::string::npos) << trace;
  // Tracing stops before the flush, so the calls after it add nothing and the trace reads back
  // empty.
  kavrimod::SetTraceLevel(0);
  kavrimod::TraceFlush();
  EXPECT_EQ(kavrimod::TraceData(), "");
}

}  // namespace
