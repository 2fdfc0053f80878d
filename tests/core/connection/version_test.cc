// SPDX-License-Identifier: MIT
// The version handshake: the library's version goes to the driver; the
// client's is judged by the library alone, and only once the driver accepts.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attached_test.h"
#include "kavrimod.h"

namespace kavri::testing {
namespace {

using VersionHandshake = AttachedTest;

// A reply of `status` carrying `text` in its 256-byte text field.
std::vector<uint8_t> VersionReply(int32_t status, const std::string& text) {
  std::vector<uint8_t> reply = Le32(static_cast<uint32_t>(status));
  reply.resize(260, 0);
  memcpy(reply.data() + 4, text.data(), text.size() < 256 ? text.size() : 256);
  return reply;
}

TEST_F(VersionHandshake, SendsLibraryVersionWhateverTheClientVersion) {
  for (uint32_t client : {0u, 256u, 0xFFFFFFFFu}) {
    char text[16];
    KavriCheckVersion(client, text, sizeof text);
    const IoctlCall request = fake().LastRequest();
    EXPECT_EQ(request.code, 0x85702000u);
    EXPECT_EQ(request.in, Le32(512));
    EXPECT_EQ(request.out_size, 260u);
  }
}

struct ClientCase {
  uint32_t client;
  int32_t expected;
};

TEST_F(VersionHandshake, JudgesClientVersionWhenDriverAccepts) {
  const ClientCase cases[] = {{256, 0}, {512, 0}, {300, 0}, {255, 8}, {513, 8}, {0, 8}, {0xFFFFFFFF, 8}};
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.client);
    fake().Reply(VersionReply(0, "drv 1.0"));
    char text[16];
    memset(text, 0x5A, sizeof text);
    EXPECT_EQ(KavriCheckVersion(c.client, text, sizeof text), c.expected);
    EXPECT_STREQ(text, "drv 1.0") << "the text is delivered before the client version is judged";
  }
}

TEST_F(VersionHandshake, DriverRefusalWinsOverBadClientVersionAndDeliversText) {
  fake().Reply(VersionReply(9, "too new"));
  char text[16] = {};
  EXPECT_EQ(KavriCheckVersion(0, text, sizeof text), KAVRI_STATUS_DRIVER_VERSION_ERROR);
  EXPECT_STREQ(text, "too new");
}

TEST_F(VersionHandshake, OtherResultsLeaveTextUntouched) {
  for (bool fail : {false, true}) {
    if (fail) {
      fake().FailNext(ERROR_ACCESS_DENIED);
    } else {
      fake().Reply(VersionReply(7, "never copied"));
    }
    char text[16];
    memset(text, 0x5A, sizeof text);
    EXPECT_EQ(KavriCheckVersion(0, text, sizeof text), fail ? KAVRI_STATUS_GENERAL_ERROR : KAVRI_STATUS_NOT_SUPPORTED);
    for (char b : text) ASSERT_EQ(b, 0x5A);
  }
}

struct CopyCase {
  uint32_t length;   // the caller's buffer length
  size_t written;    // bytes the copy writes
  const char* head;  // what they start with; zeros follow up to `written`
};

TEST_F(VersionHandshake, TextIsBoundedCopyOfAtMost256Bytes) {
  const CopyCase cases[] = {
      {300, 256, "0123456789"},         // 10 characters, then 246 zeros
      {0xFFFFFFFF, 256, "0123456789"},  // top bit set: still 256
      {11, 11, "0123456789"},           // the text and its zero
      {10, 10, "0123456789"},           // no room for the zero
      {5, 5, "01234"},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.length);
    fake().Reply(VersionReply(0, "0123456789"));
    std::vector<char> buffer(400, 0x5A);
    EXPECT_EQ(KavriCheckVersion(256, buffer.data(), c.length), 0);
    EXPECT_EQ(std::string(buffer.data(), strlen(c.head)), c.head);
    for (size_t i = strlen(c.head); i < c.written; ++i) ASSERT_EQ(buffer[i], 0) << i;
    for (size_t i = c.written; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x5A) << i;
  }
}

TEST_F(VersionHandshake, FullLengthTextWithoutZeroFillsAll256Bytes) {
  fake().Reply(VersionReply(0, std::string(256, 'v')));
  std::vector<char> buffer(300, 0x5A);
  EXPECT_EQ(KavriCheckVersion(256, buffer.data(), 300), 0);
  for (size_t i = 0; i < 256; ++i) ASSERT_EQ(buffer[i], 'v') << i;
  for (size_t i = 256; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x5A) << i;
}

TEST_F(VersionHandshake, ZeroLengthDoesNotUseThePointer) {
  fake().Reply(VersionReply(0, "drv"));
  EXPECT_EQ(KavriCheckVersion(100, nullptr, 0), 8);
}

}  // namespace
}  // namespace kavri::testing
