// SPDX-License-Identifier: MIT
// The attach and detach sequences that frame the library's life in a process.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "attached_test.h"
#include "kavrimod.h"

namespace kavri::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().Reset(); }
  static FakeWin32& fake() { return FakeWin32::Get(); }
  static void Attach() { EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE); }
  static void Detach() { EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE); }
};

TEST_F(AttachTest, NtPlatformOpensDriverAndCreatesSection) {
  Attach();
  EXPECT_THAT(fake().Calls(),
              ElementsAre("GetVersion", "CreateFileA \\\\.\\kavrimod 0xc0000000 0 0 3 0x80 0",
                          "CreateFileMappingA invalid 0 0x4 0 1 KAVRI32 Shared Memory",
                          "MapViewOfFile section 0x2 0 0 0"));
  EXPECT_EQ(fake().section_bytes[0], 0) << "the creator writes the section's zero byte";
  EXPECT_EQ(fake().section_bytes[1], 0xA5) << "and only that byte";
  EXPECT_EQ(KavriTraceFlush(), KAVRI_STATUS_SUCCESS);
}

TEST_F(AttachTest, Win9xPlatformOpensVxdByItsFileName) {
  fake().version = 0x80000A04;
  Attach();
  EXPECT_THAT(fake().CallsTo("CreateFileA"), ElementsAre("CreateFileA \\\\.\\kavrimod.vxd 0x0 0 0 0 0x4000000 0"));
}

TEST_F(AttachTest, SecondProcessMapsExistingSectionWithoutWritingIt) {
  fake().section_error = ERROR_ALREADY_EXISTS;
  Attach();
  EXPECT_EQ(fake().section_bytes[0], 0xA5);
  EXPECT_EQ(KavriTraceFlush(), KAVRI_STATUS_SUCCESS);
}

TEST_F(AttachTest, MissingDriverLeavesStatus10AndNothingToRelease) {
  fake().driver_open_error = ERROR_FILE_NOT_FOUND;
  Attach();
  EXPECT_THAT(fake().CallsTo("CreateFileMappingA"), IsEmpty());
  EXPECT_EQ(KavriTraceFlush(), KAVRI_STATUS_DRIVER_NOT_FOUND);
  char text[32];
  KavriGetErrorText(KAVRI_STATUS_DRIVER_NOT_FOUND, text, sizeof text);
  EXPECT_STREQ(text, "Driver not found");
  fake().ClearCalls();
  Detach();
  EXPECT_THAT(fake().Calls(), IsEmpty());
}

TEST_F(AttachTest, SectionThatCannotBeCreatedClosesDriver) {
  fake().section_fails = true;
  Attach();
  EXPECT_THAT(fake().Calls(), ElementsAre("GetVersion", ::testing::StartsWith("CreateFileA"),
                                          ::testing::StartsWith("CreateFileMappingA"), "CloseHandle driver"));
  EXPECT_EQ(KavriTraceFlush(), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
}

TEST_F(AttachTest, ViewThatCannotBeMappedClosesSectionThenDriver) {
  fake().view_fails = true;
  Attach();
  EXPECT_THAT(fake().Calls(),
              ElementsAre("GetVersion", ::testing::StartsWith("CreateFileA"),
                          ::testing::StartsWith("CreateFileMappingA"), ::testing::StartsWith("MapViewOfFile"),
                          "CloseHandle section", "CloseHandle driver"));
  EXPECT_EQ(KavriTraceFlush(), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
  fake().ClearCalls();
  Detach();
  EXPECT_THAT(fake().Calls(), IsEmpty()) << "a failed attach leaves nothing for detach";
}

TEST_F(AttachTest, DetachTellsDriverThenReleasesEverything) {
  Attach();
  fake().ClearCalls();
  Detach();
  EXPECT_THAT(fake().Calls(),
              ElementsAre("GetCurrentProcessId", "DeviceIoControl driver 0x85702010 8 4 0", "CloseHandle driver",
                          "UnmapViewOfFile view", "CloseHandle section"));
  EXPECT_EQ(fake().LastRequest().in, Concat({Le32(0), Le32(0x00C0FFEE)}));
}

TEST_F(AttachTest, DetachGoesOnWhenTheDriverRefusesOrFails) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "request fails" : "driver refuses");
    fake().Reset();
    Attach();
    if (fail) {
      fake().FailNext(ERROR_ACCESS_DENIED);
    } else {
      fake().ReplyStatus(KAVRI_STATUS_UNKNOWN_DEVICE);
    }
    fake().ClearCalls();
    Detach();
    EXPECT_THAT(fake().CallsTo("CloseHandle"), ElementsAre("CloseHandle driver", "CloseHandle section"));
    EXPECT_THAT(fake().CallsTo("UnmapViewOfFile"), ElementsAre("UnmapViewOfFile view"));
  }
}

TEST_F(AttachTest, ThreadNotificationsChangeNothing) {
  EXPECT_EQ(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr), TRUE);
  EXPECT_EQ(DllMain(nullptr, DLL_THREAD_DETACH, nullptr), TRUE);
  EXPECT_EQ(DllMain(nullptr, 77, nullptr), TRUE);
  EXPECT_THAT(fake().Calls(), IsEmpty());
}

}  // namespace
}  // namespace kavri::testing
