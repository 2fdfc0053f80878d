// SPDX-License-Identifier: MIT
// The shared library's load and unload glue: loading runs the attach
// sequence, unloading (or process exit) the detach sequence, once each, in
// the process that loaded it. Each case loads libkavrimod.so in a helper
// process (platform_helper.cc), against a fake driver in this one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform_testing.h"

namespace kavri::platform::testing {
namespace {

constexpr uint32_t kProcessDetach = 0x85702010;
constexpr char kSectionFile[] = "/sections/KAVRI32%20Shared%20Memory";

class LibraryLoadTest : public DeviceDirTest {
 protected:
  // A driver that records every request and answers it with status 0.
  void StartDriver() {
    driver_ = std::make_unique<FakeDriver>(dir() + "/kavrimod", [this](int fd, int) {
      for (Message m = Receive(fd); !m.bytes.empty(); m = Receive(fd)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(m.bytes);
        }
        Send(fd, ReplyMessage(1, 0, std::vector<uint8_t>(Get32(m.bytes, 12), 0)));
      }
    });
  }

  // Starts a scenario of platform_helper, its stdin a pipe for its "go".
  static std::unique_ptr<kavri::testing::ChildProcess> Helper(std::vector<std::string> args) {
    args.insert(args.begin(), KAVRI_PLATFORM_HELPER);
    kavri::testing::ChildOptions options;
    options.stdin_pipe = true;
    auto helper = std::make_unique<kavri::testing::ChildProcess>(args, options);
    EXPECT_TRUE(helper->started()) << helper->error();
    return helper;
  }

  std::string SectionFile() const { return dir() + kSectionFile; }

  bool SectionExists() const {
    struct stat st;
    return stat(SectionFile().c_str(), &st) == 0;
  }

  std::vector<uint8_t> DetachRequest(pid_t pid) const {
    std::vector<uint8_t> bytes;
    for (uint32_t v : {1u, kProcessDetach, 8u, 4u, 0u, static_cast<uint32_t>(pid)}) Put32(&bytes, v);
    return bytes;
  }

  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  std::mutex mu_;
  std::vector<std::vector<uint8_t>> requests_;
  std::unique_ptr<FakeDriver> driver_;
};

TEST_F(LibraryLoadTest, LoadAttachesAndUnloadDetachesOnce) {
  StartDriver();
  auto helper = Helper({"load-unload", SectionFile()});
  ASSERT_EQ(helper->ReadLine(Scaled(20000)), "loaded") << helper->Finish(Scaled(20000));
  EXPECT_TRUE(Requests().empty()) << "requests at load";
  helper->Send("go");
  const kavri::testing::ChildResult result = helper->Finish(Scaled(60000));
  ASSERT_EQ(result.status, 0) << "10: no load, 11: no shared section, 13: no unload, 14: section left after unload\n"
                              << result;
  EXPECT_EQ(driver_->accepted(), 1);
  EXPECT_TRUE(driver_->WaitForEnded(1)) << "unload left the driver connection open";
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u) << "exactly the process-detach request";
  EXPECT_EQ(requests[0], DetachRequest(helper->pid()));
}

TEST_F(LibraryLoadTest, ProcessExitDetachesOnce) {
  StartDriver();
  auto helper = Helper({"load-exit"});
  const kavri::testing::ChildResult result = helper->Finish(Scaled(60000));
  ASSERT_EQ(result.status, 0) << result;
  EXPECT_TRUE(driver_->WaitForEnded(1));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], DetachRequest(helper->pid()));
  EXPECT_FALSE(SectionExists());
}

// A child forked by a process that has the library loaded did not attach:
// its exit must send nothing on, nor close, its parent's connection.
TEST_F(LibraryLoadTest, ForkedChildOfALoadedProcessDoesNotDetach) {
  StartDriver();
  auto helper = Helper({"fork-after-load"});
  ASSERT_EQ(helper->ReadLine(Scaled(20000)), "child ended") << helper->Finish(Scaled(20000));
  EXPECT_TRUE(Requests().empty()) << "the forked child sent a request";
  EXPECT_TRUE(SectionExists()) << "the forked child removed its parent's section";
  helper->Send("go");
  const kavri::testing::ChildResult result = helper->Finish(Scaled(60000));
  ASSERT_EQ(result.status, 0) << "11: the forked child did not exit\n" << result;
  EXPECT_TRUE(driver_->WaitForEnded(1));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], DetachRequest(helper->pid()));
}

TEST_F(LibraryLoadTest, WithoutADriverLoadSucceedsAndDriverCallsSayDriverNotFound) {
  const kavri::testing::ChildResult result = Helper({"no-driver", SectionFile()})->Finish(Scaled(60000));
  EXPECT_EQ(result.status, 0) << "12: not status 10, 13: a section without a driver\n" << result;
}

}  // namespace
}  // namespace kavri::platform::testing
