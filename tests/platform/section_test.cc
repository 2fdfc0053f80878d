// SPDX-License-Identifier: MIT
// Named sections: created or opened by name across processes, gone when the
// last holder lets go (also when it dies), and never a path.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform_testing.h"
#include "seam/win32.h"
#include "win32_errors.h"

namespace kavri::platform::testing {
namespace {

constexpr char kLibraryName[] = "KAVRI32 Shared Memory";
// On 4 KiB pages this is two pages, so the checks of byte 0 and byte kSize - 1 touch a different
// page each.
constexpr DWORD kSize = 8192;

// INVALID_HANDLE_VALUE asks for a section with no file behind it. A non-null result covers both a
// new and an already existing section; the last error tells them apart (ERROR_SUCCESS or
// ERROR_ALREADY_EXISTS), so callers read GetLastError() before their next platform call.
HANDLE Create(const char* name, DWORD size = kSize) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
}

// Offset 0 and length 0 map the whole section, whatever size it was created with.
uint8_t* Map(HANDLE section) { return static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0)); }

// A directory that cannot be opened gives the same empty set as an empty one, so comparing with an
// empty set does not show that the directory is still there.
std::set<std::string> Entries(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

// Runs a scenario of platform_helper, in a process of its own, to its end.
kavri::testing::ChildResult InHelper(std::vector<std::string> args) {
  // The helper's own path becomes argv[0]; the scenario's name follows it as argv[1].
  args.insert(args.begin(), KAVRI_PLATFORM_HELPER);
  kavri::testing::ChildProcess helper(args);
  EXPECT_TRUE(helper.started()) << helper.error();
  return helper.Finish(Scaled(60000));
}

using SectionTest = DeviceDirTest;

TEST_F(SectionTest, SecondProcessOpensTheSameBytesAndTheLastCloseRemovesIt) {
  HANDLE section = Create(kLibraryName);
  ASSERT_NE(section, nullptr) << "error " << GetLastError();
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new section must not report ERROR_ALREADY_EXISTS";
  uint8_t* view = Map(section);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 0);
  EXPECT_EQ(view[kSize - 1], 0);
  // Marks at both ends for the helper to compare with what it maps. The section stays held here
  // while the helper runs, so the helper must open it rather than make a zeroed one.
  view[0] = 0x5A;
  view[kSize - 1] = 0xC3;

  const kavri::testing::ChildResult child = InHelper({"section-reopen", kLibraryName, std::to_string(kSize)});
  EXPECT_EQ(child.status, 0) << "10: no section, 11: not reported as existing, 12: no view, 13: other bytes\n" << child;
  EXPECT_EQ(view[1], 0xA5) << "the child's write must reach this process";

  // The helper has ended, so this view and this handle are the last holders. Both must go: either
  // one alone would keep the section, and the next Create would report ERROR_ALREADY_EXISTS.
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(CloseHandle(section));
  HANDLE again = Create(kLibraryName);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the section outlived its last holder";
  view = Map(again);
  // Byte 0 held 0x5A and byte 1 the helper's 0xA5; zeros in both show new memory, not the old
  // section under its old name.
  EXPECT_EQ(view[0], 0);
  EXPECT_EQ(view[1], 0);
  UnmapViewOfFile(view);
  CloseHandle(again);
}

TEST_F(SectionTest, HolderThatEndsWithoutClosingLeavesNoSection) {
  const struct {
    const char* how;
    bool closes;
  } cases[] = {{"closes", true}, {"dies holding it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const kavri::testing::ChildResult child =
        InHelper({"section-hold", "left behind", std::to_string(kSize), c.closes ? "closes" : "dies"});
    ASSERT_EQ(child.status, 0) << child;
    // Both cases use this name, so the handle and view must be released before the next round.
    // Otherwise the second helper would open this section, and the Create after it could not tell
    // what that helper left behind.
    HANDLE section = Create("left behind");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    uint8_t* view = Map(section);
    EXPECT_EQ(view[0], 0) << "the new section kept the old one's bytes";
    UnmapViewOfFile(view);
    CloseHandle(section);
  }
}

// The holders change step by step: a handle and its view, the view alone, a second handle joined
// by a second view, that handle alone, then none. The byte written through the first view shows
// that the second handle reaches the same memory.
TEST_F(SectionTest, HandlesAndViewsEachHoldTheSection) {
  HANDLE first = Create("held");
  uint8_t* view = Map(first);
  ASSERT_NE(view, nullptr);
  view[0] = 1;
  ASSERT_TRUE(CloseHandle(first));

  HANDLE second = Create("held");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "an open view must keep the section";
  uint8_t* second_view = Map(second);
  EXPECT_EQ(second_view[0], 1);
  // With both views gone, the second handle is the one holder left when the third Create asks for
  // the name.
  EXPECT_TRUE(UnmapViewOfFile(second_view));
  EXPECT_TRUE(UnmapViewOfFile(view));

  HANDLE third = Create("held");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "an open handle must keep the section";
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_TRUE(CloseHandle(third));

  HANDLE fresh = Create("held");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(fresh);
}

TEST_F(SectionTest, NamesNeverBecomePaths) {
  // The pair a/b and a%2Fb would meet in one file if a slash were written as %2F while the percent
  // sign was left as it is. The dot names and the absolute path would leave the directory if they
  // were used unencoded.
  const char* names[] = {"../escape", "a/b", "a%2Fb", ".", "..", "/etc/passwd", ".lock", kLibraryName};
  // The handles stay open together: a section closed at once would vanish, and a later name that
  // fell on the same file would still report ERROR_SUCCESS.
  std::vector<HANDLE> held;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    HANDLE section = Create(name);
    ASSERT_NE(section, nullptr) << "error " << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "two names met in one section";
    held.push_back(section);
  }
  EXPECT_EQ(Entries(dir()), std::set<std::string>{"sections"});
  // Eight names are held here, so nine entries are expected.
  EXPECT_EQ(Entries(dir() + "/sections").size(), std::size(names) + 1) << "one file per name, and the lock";
  struct stat st;
  EXPECT_NE(stat((dir() + "/../escape").c_str(), &st), 0);
  for (HANDLE h : held) CloseHandle(h);
  EXPECT_EQ(Entries(dir()), std::set<std::string>{}) << "the last close leaves the device directory as it was";
}

// Closers that remove the sections directory while others create in it:
// every create must still find or make its section, and a section that no
// one holds any more must be made anew.
TEST_F(SectionTest, CreatesAndLastClosesRaceSafely) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread keeps to its own name, so ERROR_ALREADY_EXISTS is a failure here too. What the
      // threads contend for is the directory that their sections share.
      const std::string name = "racer " + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        HANDLE section = Create(name.c_str(), 4096);
        // Read before Map, which may set the last error itself.
        const DWORD error = GetLastError();
        uint8_t* view = section != nullptr ? Map(section) : nullptr;
        if (view == nullptr || error != ERROR_SUCCESS || view[0] != 0) {
          ++failures;
        } else {
          // A mark for the next round: if this section outlived its close, the thread's next view
          // would start with 1 instead of 0.
          view[0] = 1;
        }
        if (view != nullptr) UnmapViewOfFile(view);
        if (section != nullptr) CloseHandle(section);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Entries(dir()), std::set<std::string>{});
}

TEST_F(SectionTest, RefusesWhatItDoesNotProvide) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const DWORD kPageReadOnly = 0x02;
  // An event's handle stands where a file's would, which asks for a section backed by something
  // other than shared memory.
  EXPECT_EQ(CreateFileMappingA(event, nullptr, PAGE_READWRITE, 0, 1, "file backed"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, kPageReadOnly, 0, 1, "read only"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Create(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Create(""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Create("empty", 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Each slash takes three bytes when encoded, and 300 bytes exceed the 255 that Linux file
  // systems commonly allow for one name.
  EXPECT_EQ(Create(std::string(100, '/').c_str()), nullptr) << "300 bytes encoded: too long a file name";
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  HANDLE section = Create("views", 4096);
  EXPECT_EQ(MapViewOfFile(section, 0x20, 0, 0, 0), nullptr) << "an access that is not read or write";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One byte more than the 4096 the section has.
  EXPECT_EQ(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 4097), nullptr) << "a view past the end";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Length 0 means up to the end of the section, and from offset 4096 nothing is left to map.
  EXPECT_EQ(MapViewOfFile(section, FILE_MAP_WRITE, 0, 4096, 0), nullptr) << "an offset at the end";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  int local = 0;
  EXPECT_FALSE(UnmapViewOfFile(&local));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  CloseHandle(section);
  CloseHandle(event);

  // Mode 0777 lets group and others write to the device directory, and Create must then refuse to
  // make a section in it.
  ASSERT_EQ(chmod(dir().c_str(), 0777), 0);
  EXPECT_EQ(Create("untrusted"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  chmod(dir().c_str(), 0700);
}

}  // namespace
}  // namespace kavri::platform::testing
