// SPDX-License-Identifier: MIT
// KavriRegisterDevice, KavriDiscardDevice and KavriRenameDevice:
// the exact bytes of each request, the port list and its limit of 32, and
// names cut to 8 characters. Failed requests are in sender_outcome_test.cc,
// the gate in gate_test.cc.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attached_test.h"
#include "kavrimod.h"
#include "registry_test_support.h"

namespace kavri::testing {
namespace {

const std::vector<std::string> kRegisterCall = {"DeviceIoControl driver 0x85702014 222 4 0"};

// The 222-byte register device request as its documented layout has it.
std::vector<uint8_t> RegisterRequest(const std::string& name, uint32_t phys_addr, uint32_t mem_size, uint16_t irq,
                                     const std::vector<uint32_t>& ports) {
  std::vector<uint8_t> port_bytes;
  for (uint32_t port : ports) port_bytes = Concat({port_bytes, Le32(port)});
  port_bytes.resize(128, 0);
  return Concat({NameField(name), Le32(0), Le16(0xFFFF), Le16(irq), Le32(mem_size), Le32(phys_addr),
                 Le32(static_cast<uint32_t>(ports.size())), port_bytes, std::vector<uint8_t>(65, 0)});
}

std::vector<uint32_t> Ports(uint32_t n, uint32_t first = 0x1000) {
  std::vector<uint32_t> ports;
  for (uint32_t j = 0; j < n; ++j) ports.push_back(first + 0x11 * j);
  return ports;
}

std::vector<uint32_t> Concat32(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<uint32_t> Terminated(std::vector<uint32_t> ports) {
  ports.push_back(0);
  return ports;
}

struct RegisterCase {
  const char* label;
  std::string name;
  uint32_t phys_addr;
  uint32_t mem_size;
  uint16_t irq;
  std::optional<std::vector<uint32_t>> list;  // as passed, with its ending 0; nullopt: a null pointer
  std::vector<uint32_t> sent;                 // the ports the request must carry
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.label; }

const std::vector<RegisterCase>& RegisterCases() {
  static const std::vector<RegisterCase> cases = {
      {"Typical", "CARD0", 0xFEDC0000u, 0x00010000u, 11, std::vector<uint32_t>{0x300, 0x378, 0}, {0x300, 0x378}},
      {"NullPortList", "CARD0", 0xFEDC0000u, 0x00010000u, 11, std::nullopt, {}},
      {"PortListOfJustTheEndingZero", "CARD0", 0xFEDC0000u, 0x00010000u, 11, std::vector<uint32_t>{0}, {}},
      {"ThirtyTwoPorts", "CARD0", 0xFEDC0000u, 0x00010000u, 11, Terminated(Ports(32)), Ports(32)},
      {"ThirtyOnePorts", "CARD0", 0xFEDC0000u, 0x00010000u, 11, Terminated(Ports(31)), Ports(31)},
      {"AZeroEndsTheList",
       "CARD0",
       0xFEDC0000u,
       0x00010000u,
       11,
       std::vector<uint32_t>{0x300, 0, 0x301, 0x302, 0},
       {0x300}},
      {"AZeroEndsAListOfMoreThan32", "CARD0", 0, 0, 0, Concat32({Ports(3), {0}, Ports(40)}), Ports(3)},
      {"PortNumbersOfAllBits",
       "CARD0",
       0,
       0,
       0,
       std::vector<uint32_t>{0xFFFFFFFFu, 0x80000000u, 1, 0},
       {0xFFFFFFFFu, 0x80000000u, 1}},
      {"EightCharacterName", "ABCDEFGH", 1, 2, 3, std::nullopt, {}},
      {"NineCharacterNameCutToEight", "ABCDEFGHI", 1, 2, 3, std::nullopt, {}},
      {"LongNameCutToEight", "ABCDEFGHIJKLMNOP", 1, 2, 3, std::nullopt, {}},
      {"EmptyName", "", 1, 2, 3, std::nullopt, {}},
      // The arguments come as address, size, irq; the record holds irq, size, address.
      {"ArgumentOrder", "ORDER", 0x11223344u, 0x55667788u, 0x99AA, std::nullopt, {}},
      {"AllOnesResources", "MAX", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, std::vector<uint32_t>{0xFFFF, 0}, {0xFFFF}},
      {"ZeroResources", "MIN", 0, 0, 0, std::nullopt, {}},
  };
  return cases;
}

class RegistryRegister : public AttachedTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegistryRegister, SendsTheRecordsFirst222Bytes) {
  const RegisterCase& c = GetParam();
  const uint32_t* list = c.list.has_value() ? c.list->data() : nullptr;
  EXPECT_EQ(KavriRegisterDevice(c.name.c_str(), c.phys_addr, c.mem_size, c.irq, list), 0);
  EXPECT_EQ(fake().Calls(), kRegisterCall);
  const IoctlCall request = fake().LastRequest();
  EXPECT_EQ(request.code, 0x85702014u);
  EXPECT_EQ(request.in_size, 222u);
  EXPECT_EQ(request.out_size, 4u);
  EXPECT_EQ(request.in, RegisterRequest(c.name, c.phys_addr, c.mem_size, c.irq, c.sent));
}

INSTANTIATE_TEST_SUITE_P(Requests, RegistryRegister, ::testing::ValuesIn(RegisterCases()),
                         [](const auto& p) { return std::string(p.param.label); });

class RegistryTooManyPorts : public AttachedTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RegistryTooManyPorts, ReturnsTwentyAndSendsNothing) {
  const std::vector<uint32_t> list = Terminated(Ports(GetParam()));
  EXPECT_EQ(KavriRegisterDevice("CARD0", 0xFEDC0000u, 0x10000, 11, list.data()), KAVRI_STATUS_TOO_MANY_PORTS);
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(PortCounts, RegistryTooManyPorts, ::testing::Values(33u, 34u, 64u, 1000u));

using RegistryRegistration = AttachedTest;

// A list whose last accessible word is its 33rd port: the list is refused at
// that word, before the word after it is read.
TEST_F(RegistryRegistration, ThirtyThirdPortRefusesTheListBeforeTheNextWordIsRead) {
  GuardedBytes bytes(33 * 4);
  const std::vector<uint32_t> ports = Ports(33);
  memcpy(bytes.data(), ports.data(), 33 * 4);
  bytes.MakeReadOnly();
  EXPECT_EQ(KavriRegisterDevice("CARD0", 0, 0, 0, reinterpret_cast<const uint32_t*>(bytes.data())),
            KAVRI_STATUS_TOO_MANY_PORTS);
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{});
}

struct GuardedListCase {
  const char* label;
  std::vector<uint32_t> list;  // ends in 0, flush against the inaccessible page
  std::vector<uint32_t> sent;
};

void PrintTo(const GuardedListCase& c, std::ostream* os) { *os << c.label; }

class RegistryGuardedList : public AttachedTest, public ::testing::WithParamInterface<GuardedListCase> {};

TEST_P(RegistryGuardedList, ReadsNoWordPastTheEndingZero) {
  const GuardedListCase& c = GetParam();
  GuardedBytes bytes(c.list.size() * 4);
  memcpy(bytes.data(), c.list.data(), c.list.size() * 4);
  bytes.MakeReadOnly();
  EXPECT_EQ(KavriRegisterDevice("CARD0", 1, 2, 3, reinterpret_cast<const uint32_t*>(bytes.data())), 0);
  EXPECT_EQ(fake().LastRequest().in, RegisterRequest("CARD0", 1, 2, 3, c.sent));
}

INSTANTIATE_TEST_SUITE_P(Lists, RegistryGuardedList,
                         ::testing::Values(GuardedListCase{"JustTheZero", {0}, {}},
                                           GuardedListCase{"OnePort", {0x300, 0}, {0x300}},
                                           GuardedListCase{"ThirtyTwoPorts", Terminated(Ports(32)), Ports(32)}),
                         [](const auto& p) { return std::string(p.param.label); });

// ---- Names: the three functions send the same 9-byte field. ----

struct NameCase {
  const char* label;
  std::string name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class RegistryNames : public AttachedTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RegistryNames, DiscardSendsTheNameField) {
  EXPECT_EQ(KavriDiscardDevice(GetParam().name.c_str()), 0);
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{"DeviceIoControl driver 0x85702018 9 4 0"});
  const IoctlCall request = fake().LastRequest();
  EXPECT_EQ(request.code, 0x85702018u);
  EXPECT_EQ(request.in, NameField(GetParam().name));
}

TEST_P(RegistryNames, RenameSendsBothNameFields) {
  const std::string current = GetParam().name;
  const std::string renamed = "R" + current;
  EXPECT_EQ(KavriRenameDevice(current.c_str(), renamed.c_str()), 0);
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{"DeviceIoControl driver 0x85702034 18 4 0"});
  const IoctlCall request = fake().LastRequest();
  EXPECT_EQ(request.code, 0x85702034u);
  EXPECT_EQ(request.in, Concat({NameField(current), NameField(renamed)}));
}

TEST_P(RegistryNames, RegisterSendsTheNameField) {
  EXPECT_EQ(KavriRegisterDevice(GetParam().name.c_str(), 0, 0, 0, nullptr), 0);
  const std::vector<uint8_t> in = fake().LastRequest().in;
  ASSERT_EQ(in.size(), 222u);
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 9), NameField(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Names, RegistryNames,
                         ::testing::Values(NameCase{"Empty", ""}, NameCase{"One", "A"}, NameCase{"Seven", "ABCDEFG"},
                                           NameCase{"Eight", "ABCDEFGH"}, NameCase{"Nine", "ABCDEFGHI"},
                                           NameCase{"Long", "A_NAME_OF_TWENTY_SIX_CHARS"},
                                           NameCase{"HighBytes", "\xC4\xD6\xDC\xFF"}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(RegistryRegistration, NamesAgreeingInTheirFirstEightReachTheDriverAsOne) {
  ASSERT_EQ(KavriRegisterDevice("ABCDEFGH-one", 1, 2, 3, nullptr), 0);
  ASSERT_EQ(KavriRegisterDevice("ABCDEFGH-two", 1, 2, 3, nullptr), 0);
  ASSERT_EQ(KavriDiscardDevice("ABCDEFGH-one"), 0);
  ASSERT_EQ(KavriDiscardDevice("ABCDEFGH-two"), 0);
  ASSERT_EQ(KavriRenameDevice("ABCDEFGH-one", "XYZXYZXY-one"), 0);
  ASSERT_EQ(KavriRenameDevice("ABCDEFGH-two", "XYZXYZXY-two"), 0);
  const std::vector<IoctlCall> requests = fake().Requests();
  ASSERT_EQ(requests.size(), 6u);
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(requests[i].code, requests[i + 1].code) << i;
    EXPECT_EQ(requests[i].in, requests[i + 1].in) << i;
  }
  EXPECT_EQ(requests[4].in, Concat({NameField("ABCDEFGH"), NameField("XYZXYZXY")}));
}

TEST_F(RegistryRegistration, RenameToTheSameNameIsSent) {
  EXPECT_EQ(KavriRenameDevice("CARD0", "CARD0"), 0);
  EXPECT_EQ(fake().LastRequest().in, Concat({NameField("CARD0"), NameField("CARD0")}));
}

// A name of 8 characters with no terminating zero travels as those 8: no
// export that takes a name reads a byte past the 8th. Each name lies flush
// against an inaccessible page, or in a heap block of exactly 8 bytes (where
// AddressSanitizer reports the read of a 9th).
struct UnterminatedNameCase {
  const char* label;
  // Calls the export with `name` where it takes a name, a terminated name
  // elsewhere; returns its status.
  int32_t (*call)(const char* name);
  size_t request_offset;  // where the name field lies in the request
};

void PrintTo(const UnterminatedNameCase& c, std::ostream* os) { *os << c.label; }

const UnterminatedNameCase kUnterminatedNameCases[] = {
    {"Register", [](const char* name) { return KavriRegisterDevice(name, 0, 0, 0, nullptr); }, 0},
    {"Discard", [](const char* name) { return KavriDiscardDevice(name); }, 0},
    {"RenameFrom", [](const char* name) { return KavriRenameDevice(name, "CARD0"); }, 0},
    {"RenameTo", [](const char* name) { return KavriRenameDevice("CARD0", name); }, 9},
    {"Open",
     [](const char* name) {
       uint32_t handle = 0;
       return KavriOpenDevice(name, &handle);
     },
     0},
};

class RegistryUnterminatedName : public AttachedTest, public ::testing::WithParamInterface<UnterminatedNameCase> {
 protected:
  void ExpectSentAsItsEight(const char* name) {
    ASSERT_EQ(GetParam().call(name), 0);
    const IoctlCall request = fake().LastRequest();
    const size_t at = GetParam().request_offset;
    ASSERT_GE(request.in.size(), at + 9);
    EXPECT_EQ(std::vector<uint8_t>(request.in.begin() + at, request.in.begin() + at + 9), NameField("ABCDEFGH"));
  }
};

TEST_P(RegistryUnterminatedName, FlushAgainstAnInaccessiblePage) {
  GuardedBytes bytes(8);
  memcpy(bytes.data(), "ABCDEFGH", 8);
  bytes.MakeReadOnly();
  ExpectSentAsItsEight(reinterpret_cast<const char*>(bytes.data()));
}

TEST_P(RegistryUnterminatedName, InAHeapBlockOfEightBytes) {
  const std::unique_ptr<char[]> name(new char[8]);
  memcpy(name.get(), "ABCDEFGH", 8);
  ExpectSentAsItsEight(name.get());
}

INSTANTIATE_TEST_SUITE_P(Exports, RegistryUnterminatedName, ::testing::ValuesIn(kUnterminatedNameCases),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(RegistryRegistration, DriverStatusComesBackUnchanged) {
  fake().ReplyStatus(KAVRI_STATUS_DEVICE_ALREADY_EXISTS);
  EXPECT_EQ(KavriRegisterDevice("CARD0", 1, 2, 3, nullptr), KAVRI_STATUS_DEVICE_ALREADY_EXISTS);
  fake().ReplyStatus(KAVRI_STATUS_RESOURCE_CONFLICT);
  EXPECT_EQ(KavriRegisterDevice("CARD1", 1, 2, 3, nullptr), KAVRI_STATUS_RESOURCE_CONFLICT);
  EXPECT_EQ(fake().RequestCount(), 2u);
}

}  // namespace
}  // namespace kavri::testing
