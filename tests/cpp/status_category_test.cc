// SPDX-License-Identifier: MIT
// The C++ front end without a driver: the status codes as an error category,
// their names, the exception, and what the front end refuses itself before
// any call reaches the library. Linked against the core and the fake seam,
// never attached, so every driver-bound export answers 1 ("Internal error").
#include <gtest/gtest.h>
#include <stdint.h>

#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "kavrimod.hpp"

namespace {

using kavrimod::Status;
using kavrimod::StatusCode;
using kavrimod::StatusName;

// Checks the status codes as a standard error category, and what the front end decides without the
// library. The rows come from KAVRI_STATUS_TABLE, so a status added there is tested without a
// change here, while a second test writes some numbers out by hand to catch a changed table. The
// later tests cover time-outs, memory bounds, port lists and a Device without an opening. They
// tell who refused a call by its code: INTERNAL_ERROR means that it got through to the library,
// other codes that the front end stopped it.
struct TableRow {
  int32_t code;
  const char* name;
  const char* text;
};
// The # turns the name into a string, so an entry 13, UNKNOWN_DEVICE, "Unknown device" becomes the
// row {13, "UNKNOWN_DEVICE", "Unknown device"}. The trailing comma separates the rows.
#define ROW_(code, name, text) {code, #name, text},
constexpr TableRow kTable[] = {KAVRI_STATUS_TABLE(ROW_)};
#undef ROW_

// A record read out of a temporary snapshot would point at freed bytes: the
// front end refuses to compile it.
template <typename S, typename = void>
struct CanFind : std::false_type {};
// Chosen only if calling Find on an S compiles; otherwise the general template above answers
// false. A reference type stands for a named snapshot, a plain type for a temporary.
template <typename S>
struct CanFind<S, std::void_t<decltype(std::declval<S>().Find(""))>> : std::true_type {};
// Shows that the probe can say yes. Without it, a renamed Find would make the next assertion hold
// for the wrong reason.
static_assert(CanFind<const kavrimod::Snapshot&>::value);
static_assert(!CanFind<kavrimod::Snapshot>::value, "Find on a temporary Snapshot compiles");

TEST(StatusCategoryTest, EveryCodeOfTheTableHasItsNameTextAndEnumerator) {
  std::set<std::string> names;
  for (const TableRow& row : kTable) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StatusName(row.code), row.name);
    EXPECT_EQ(StatusCode(row.code).message(), row.text);
    EXPECT_EQ(StatusCode(row.code), static_cast<Status>(row.code));
    EXPECT_EQ(StatusCode(row.code).category().name(), std::string("kavrimod"));
    names.insert(row.name);
  }
  // The set drops duplicates, so the sizes agree only if all names differ and the table has as
  // many rows as the count says.
  EXPECT_EQ(names.size(), size_t{KAVRI_STATUS_COUNT});
  EXPECT_FALSE(StatusCode(0)) << "0 is no error";
}

TEST(StatusCategoryTest, EnumeratorsCarryTheLibrarysCodesNotTheirPositions) {
  const struct {
    Status status;
    int code;
    const char* name;
  } cases[] = {{Status::SUCCESS, 0, "SUCCESS"},
               {Status::TIMEOUT, 3, "TIMEOUT"},
               {Status::DRIVER_NOT_FOUND, 10, "DRIVER_NOT_FOUND"},
               {Status::UNKNOWN_DEVICE, 13, "UNKNOWN_DEVICE"},
               {Status::UNKNOWN_RESOURCE, 21, "UNKNOWN_RESOURCE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.status), c.code);
    EXPECT_EQ(StatusName(c.code), c.name);
  }
  EXPECT_EQ(StatusCode(13).message(), "Unknown device");
}

TEST(StatusCategoryTest, CodesOutsideTheTableHaveNoNameAndTheLibrarysText) {
  // -1 and 22 lie just outside the table, and the two extremes check that the text can carry any
  // 32-bit number.
  for (int32_t code : {-1, 22, 100, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(StatusName(code), "");
    EXPECT_EQ(StatusCode(code).message(), "??? (" + std::to_string(code) + ")");
    EXPECT_TRUE(StatusCode(code)) << "a driver's unknown code is still a failure";
  }
}

TEST(StatusCategoryTest, ComparesWithStatusesAndPortableConditionsOnlyWhereTheyMeanTheSame) {
  // Comparing with a std::errc value asks the category whether the code means that condition, so a
  // status with no portable counterpart must not match one by accident.
  EXPECT_EQ(StatusCode(3), std::errc::timed_out);
  EXPECT_EQ(StatusCode(11), std::errc::not_enough_memory);
  EXPECT_EQ(StatusCode(7), std::errc::not_supported);
  EXPECT_NE(StatusCode(13), std::errc::timed_out);
  EXPECT_EQ(StatusCode(13), Status::UNKNOWN_DEVICE);
  EXPECT_NE(StatusCode(13), Status::TIMEOUT);
  // The same number in another category is another error.
  EXPECT_NE(std::error_code(13, std::generic_category()), Status::UNKNOWN_DEVICE);
  EXPECT_NE(std::error_code(3, std::system_category()), StatusCode(3));
}

TEST(StatusCategoryTest, ErrorCarriesTheOperationTheStatusItsNameAndText) {
  const kavrimod::Error error(StatusCode(13), "KavriOpenDevice");
  EXPECT_EQ(error.status(), 13);
  EXPECT_EQ(error.name(), "UNKNOWN_DEVICE");
  EXPECT_EQ(std::string(error.what()), "KavriOpenDevice: Unknown device");
  EXPECT_EQ(error.code(), Status::UNKNOWN_DEVICE);

  // An Error can also carry a code from another category. Its status() is then 0, so a handler
  // must not read 0 as success; code() still holds the real reason.
  const kavrimod::Error refused(std::make_error_code(std::errc::invalid_argument), "KavriRegisterDevice");
  EXPECT_EQ(refused.status(), 0) << "not a library status";
  EXPECT_EQ(refused.name(), "");
}

TEST(StatusCategoryTest, TimeOutsBecomeWholeMillisecondsRoundedUpAndClamped) {
  using namespace std::chrono;
  using kavrimod::internal::TimeoutMs;
  EXPECT_EQ(TimeoutMs(milliseconds(0)), 0u);
  EXPECT_EQ(TimeoutMs(seconds(-5)), 0u);
  // Rounding down would give 0 and turn a short wait into no wait at all.
  EXPECT_EQ(TimeoutMs(microseconds(1)), 1u);
  EXPECT_EQ(TimeoutMs(microseconds(1500)), 2u);
  EXPECT_EQ(TimeoutMs(seconds(2)), 2000u);
  EXPECT_EQ(TimeoutMs(duration<double>(0.25)), 250u);
  // The largest time-out that is still finite; one more would be the value that means no time-out.
  EXPECT_EQ(TimeoutMs(milliseconds(KAVRI_INFINITE - 1)), KAVRI_INFINITE - 1);
  // 60 days are 5184000000 ms, more than the 4294967295 that 32 bits hold.
  EXPECT_EQ(TimeoutMs(hours(24 * 60)), KAVRI_INFINITE) << "60 days does not fit: no time-out";
  // Turning this many hours into milliseconds would overflow, so the limit has to be applied
  // before the conversion.
  EXPECT_EQ(TimeoutMs(hours::max()), KAVRI_INFINITE);
  EXPECT_EQ(TimeoutMs(nanoseconds::max()), KAVRI_INFINITE);
}

TEST(StatusCategoryTest, MemoryViewRefusesCopiesPastTheWindowWithoutTouchingMemory) {
  // Base 0 is no window: a copy that reached the library would crash.
  const kavrimod::MemoryView view(0, 64);
  // An empty range at 64, the window's end, is inside, but one at 65 is not. The large values
  // catch a check that adds first: 0xFFFFFFFF + 2 wraps to 1 in 32 bits, and 1 + SIZE_MAX wraps to
  // 0.
  const struct {
    uint32_t offset;
    size_t length;
    bool inside;
  } cases[] = {
      {0, 64, true},  {60, 4, true},  {64, 0, true},           {60, 5, false},       {64, 1, false},
      {65, 0, false}, {0, 65, false}, {0xFFFFFFFFu, 2, false}, {1, SIZE_MAX, false}, {0, SIZE_MAX / 2 + 1, false}};
  // Much smaller than most of the refused lengths, so a refusal must come before the buffer is
  // touched.
  char buffer[8] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.length));
    EXPECT_EQ(view.Contains(c.offset, c.length), c.inside);
    // Ranges inside the window are checked with Contains alone, since copying them would use the
    // address 0.
    if (c.inside) continue;
    std::error_code code;
    view.Read(c.offset, buffer, c.length, code);
    EXPECT_EQ(code, Status::PHYSICAL_MEMORY_OVERRUN);
    view.Write(c.offset, buffer, c.length, code);
    EXPECT_EQ(code, Status::PHYSICAL_MEMORY_OVERRUN);
    EXPECT_THROW(view.Read(c.offset, buffer, c.length), kavrimod::Error);
  }
}

TEST(StatusCategoryTest, PortZeroIsRefusedBeforeTheLibrarySeesTheList) {
  std::error_code code;
  // Reaching the library would answer 1: it is not connected.
  kavrimod::RegisterDevice("card0", 0xD0000, 4096, 5, {0x300, 0, 0x301}, code);
  EXPECT_EQ(code, std::errc::invalid_argument);
  // The same call with a valid list does reach the library and gets its answer, which shows that
  // the refusal above was the front end's own.
  kavrimod::RegisterDevice("card0", 0xD0000, 4096, 5, {0x300}, code);
  EXPECT_EQ(code, Status::INTERNAL_ERROR);
  EXPECT_THROW(kavrimod::RegisterDevice("card0", 0xD0000, 4096, 5, {0}), kavrimod::Error);
}

TEST(StatusCategoryTest, DeviceWithoutAnOpeningClosesAsAnUnknownDevice) {
  kavrimod::Device device;
  EXPECT_FALSE(device.is_open());
  std::error_code code;
  // This Device never had an opening, yet it gives the same status as one that is closed twice.
  device.Close(code);
  EXPECT_EQ(code, Status::UNKNOWN_DEVICE);
  try {
    device.Close();
    ADD_FAILURE() << "no throw";
  } catch (const kavrimod::Error& error) {
    EXPECT_EQ(error.name(), "UNKNOWN_DEVICE");
  }
}

TEST(StatusCategoryTest, SucceedingCallsClearAStaleErrorCode) {
  // Starts with an error, so the test fails if a successful call leaves the code untouched.
  std::error_code code = StatusCode(13);
  // No bytes are copied, so the null buffer and the base 0 are never used.
  kavrimod::MemoryView(0, 64).Read(0, nullptr, 0, code);
  EXPECT_FALSE(code);
}

}  // namespace
