// SPDX-License-Identifier: MIT
// Status texts and the mapping of platform errors to status codes.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "attached_test.h"
#include "kavrimod.h"

namespace kavri::testing {
namespace {

struct TextCase {
  int32_t status;
  const char* text;
};

// The fixed texts, as the status table documents them.
const TextCase kTexts[] = {
    {0, ""},
    {1, "Internal error"},
    {2, "General error"},
    {3, "Timeout"},
    {4, "I/O is pending"},
    {5, "I/O cancelled"},
    {6, "Illegal call"},
    {7, "Not supported"},
    {8, "Version error"},
    {9, "Driver version error"},
    {10, "Driver not found"},
    {11, "Not enough memory"},
    {12, "Too many devices"},
    {13, "Unknown device"},
    {14, "Device already exists"},
    {15, "Device access error"},
    {16, "Resource already registered"},
    {17, "Resource conflict"},
    {18, "Resource access error"},
    {19, "Physical memory overrun"},
    {20, "Too many ports"},
    {21, "Unknown resource"},
    {22, "??? (22)"},
    {-1, "??? (-1)"},
    {1000, "??? (1000)"},
    {INT32_MAX, "??? (2147483647)"},
    {INT32_MIN, "??? (-2147483648)"},
};

TEST(ErrorText, EveryCodeGetsItsTextAndResult) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.status);
    char buffer[64];
    memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(KavriGetErrorText(c.status, buffer, sizeof buffer), c.status == 0 ? 0 : 1);
    EXPECT_STREQ(buffer, c.text);
    // Nothing behind the terminating zero is written.
    for (size_t i = strlen(c.text) + 1; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0x5A) << i;
  }
}

TEST(ErrorText, LongestOutOfRangeTextHasSeventeenCharacters) {
  char buffer[18];
  KavriGetErrorText(INT32_MIN, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "??? (-2147483648)");
}

struct CutCase {
  int32_t status;
  uint32_t length;
  const char* expected;  // what the first `length` bytes hold, zero included
};

const CutCase kCuts[] = {
    {10, 7, "Driver"},                 // six characters and the zero
    {10, 17, "Driver not found"},      // text length + 1: the whole text
    {10, 16, "Driver not foun"},       // one less loses the last character
    {10, 1, ""},                       // only the zero byte
    {0, 10, ""},                       // success: a single zero byte
    {-1, 4, "???"},
};

TEST(ErrorText, ShortBufferGetsTextCutAndTerminated) {
  for (const CutCase& c : kCuts) {
    SCOPED_TRACE(std::to_string(c.status) + " length " + std::to_string(c.length));
    char buffer[32];
    memset(buffer, 0x5A, sizeof buffer);
    KavriGetErrorText(c.status, buffer, c.length);
    EXPECT_STREQ(buffer, c.expected);
    for (size_t i = c.length; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0x5A) << i;
  }
}

TEST(ErrorText, ZeroLengthWritesNothingAndStillReportsTheCode) {
  char buffer[8];
  memset(buffer, 0x5A, sizeof buffer);
  EXPECT_EQ(KavriGetErrorText(0, buffer, 0), 0);
  EXPECT_EQ(KavriGetErrorText(13, buffer, 0), 1);
  EXPECT_EQ(KavriGetErrorText(-7, buffer, 0), 1);
  for (char b : buffer) EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(KavriGetErrorText(13, nullptr, 0), 1);  // the pointer is not used
}

struct MappingCase {
  DWORD error;
  int32_t status;
};

// Platform errors a failed request can report, and the status each becomes.
const MappingCase kMappings[] = {
    {ERROR_FILE_NOT_FOUND, KAVRI_STATUS_DRIVER_NOT_FOUND},
    {ERROR_INVALID_PARAMETER, KAVRI_STATUS_ILLEGAL_CALL},
    {ERROR_IO_PENDING, KAVRI_STATUS_IO_PENDING},
    {ERROR_ACCESS_DENIED, KAVRI_STATUS_GENERAL_ERROR},
    // A platform call that fails without an error is still a failure.
    {ERROR_SUCCESS, KAVRI_STATUS_GENERAL_ERROR},
    {1, KAVRI_STATUS_GENERAL_ERROR},
    {109, KAVRI_STATUS_GENERAL_ERROR},
    {0xFFFFFFFF, KAVRI_STATUS_GENERAL_ERROR},
};

using SystemErrorMapping = AttachedTest;

TEST_F(SystemErrorMapping, FailedRequestReportsMappedStatus) {
  for (const MappingCase& c : kMappings) {
    SCOPED_TRACE(c.error);
    fake().FailNext(c.error);
    EXPECT_EQ(KavriTraceFlush(), c.status);
  }
}

TEST_F(SystemErrorMapping, FailedDriverOpenStoresMappedStatus) {
  for (const MappingCase& c : kMappings) {
    SCOPED_TRACE(c.error);
    fake().Reset();
    fake().driver_fails = true;
    fake().driver_open_error = c.error;
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    EXPECT_EQ(KavriTraceFlush(), c.status);
  }
}

}  // namespace
}  // namespace kavri::testing
