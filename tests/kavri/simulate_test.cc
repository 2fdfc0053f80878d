// SPDX-License-Identifier: MIT
// Where `kavri --simulate` finds kavrimod-sim: beside kavri first, then on PATH.
#include "simulate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace kavri::tool {
namespace {

// Checks the search order of FindSimulator with real files. SetUp makes three empty directories
// under a fresh temporary root, and Place puts a candidate file in one of them, with or without
// execute permission. Each test then passes one directory as kavri's own and a hand-built string
// as PATH, so the real PATH plays no part.
class FindSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    ASSERT_FALSE(root_.empty());
    for (const char* dir : {"/self", "/path1", "/path2"}) ASSERT_EQ(mkdir((root_ + dir).c_str(), 0700), 0);
  }

  // Puts a file named kavrimod-sim into `dir`, executable or not.
  std::string Place(const std::string& dir, bool executable) {
    const std::string path = root_ + dir + "/kavrimod-sim";
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), executable ? 0700 : 0600);
    return path;
  }

  kavri::testing::TempDir root_dir_{"kavri-find-sim"};
  std::string root_;
};

TEST_F(FindSimulatorTest, BesideKavriWinsOverPath) {
  const std::string beside = Place("/self", true);
  Place("/path1", true);
  EXPECT_EQ(FindSimulator(root_ + "/self", (root_ + "/path1").c_str()), beside);
}

TEST_F(FindSimulatorTest, FirstExecutableOnPathWhenNoneBeside) {
  Place("/path1", false);
  const std::string second = Place("/path2", true);
  // The search must step over two empty entries, a directory that does not exist and a file
  // without execute permission before it reaches path2.
  const std::string path = "::" + root_ + "/missing:" + root_ + "/path1:" + root_ + "/path2";
  EXPECT_EQ(FindSimulator(root_ + "/self", path.c_str()), second);
}

TEST_F(FindSimulatorTest, NoneWhenNowhere) {
  // Being beside kavri is not enough: without execute permission this file must be passed over
  // too.
  Place("/self", false);
  ASSERT_EQ(mkdir((root_ + "/path1/kavrimod-sim").c_str(), 0700), 0);  // a directory is not a program
  EXPECT_EQ(FindSimulator(root_ + "/self", (root_ + "/path1").c_str()), std::nullopt);
  // A null PATH must give no result, just as an unsuccessful search does.
  EXPECT_EQ(FindSimulator(root_ + "/self", nullptr), std::nullopt);
}

}  // namespace
}  // namespace kavri::tool
