// SPDX-License-Identifier: MIT
// Integration tests across real processes: the driver simulator, and client
// programs that load libkavrimod.so and use only its public API. Each test
// starts its own simulator in its own directory, so tests run in parallel.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "simulator.h"
#include "temp_dir.h"
#include "transport/request_slot.h"

namespace {

using kavri::testing::ClientProcess;
using kavri::testing::Scaled;
using Clock = std::chrono::steady_clock;

class Integration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    device_dir_ = dir_.path() + "/dev";
  }

  void StartSimulator() {
    std::string error;
    simulator_ = kavri::testing::StartSimulator(KAVRI_SIM_PATH, device_dir_, &error);
    ASSERT_NE(simulator_, nullptr) << error;
  }

  std::unique_ptr<ClientProcess> Client(std::vector<std::string> args) {
    args.insert(args.begin(), KAVRI_CLIENT_PATH);
    return std::make_unique<ClientProcess>(args, device_dir_);
  }

  // Runs a client scenario to its end and expects every check to hold.
  void RunScenario(std::vector<std::string> args) {
    auto client = Client(std::move(args));
    EXPECT_EQ(client->Wait(), 0) << client->Output();
  }

  // Polls until device `name` shows closed (its opener's end noticed).
  void ExpectClosedSoon(const std::string& name) {
    const auto deadline = Clock::now() + Scaled(10000);
    for (;;) {
      auto show = Client({"show", name});
      ASSERT_EQ(show->Wait(), 0) << show->Output();
      if (show->Output() == "closed\n") return;
      ASSERT_LT(Clock::now(), deadline) << "still " << show->Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Destroyed in reverse order: the simulator ends before its directory goes.
  kavri::testing::TempDir dir_{"kavri-itest"};
  std::string device_dir_;
  std::unique_ptr<kavri::testing::ChildProcess> simulator_;
};

TEST_F(Integration, TypicalClientRoad) {
  StartSimulator();
  RunScenario({"road"});
}

TEST_F(Integration, DriverAbsentGivesDriverNotFoundAndReadersStillWork) {
  ASSERT_EQ(mkdir(device_dir_.c_str(), 0700), 0);
  RunScenario({"absent"});
}

TEST_F(Integration, TwoClientsSeeEachOthersOpenings) {
  StartSimulator();
  auto first = Client({"hold-open", "first"});
  const std::string first_line = first->ReadLine();
  ASSERT_EQ(first_line, "open " + std::to_string(first->pid())) << first->Output();
  auto second = Client({"hold-open", "second"});
  ASSERT_EQ(second->ReadLine(), "open " + std::to_string(second->pid())) << second->Output();

  // Both processes hold the one shared section the first one created.
  const std::string sections = device_dir_ + "/sections";
  struct stat section {};
  EXPECT_EQ(stat((sections + "/KAVRI32%20Shared%20Memory").c_str(), &section), 0);

  auto show = Client({"show", "first"});
  EXPECT_EQ(show->Wait(), 0);
  EXPECT_EQ(show->Output(), "open " + std::to_string(first->pid()) + "\n");
  // Another process may not open what the first one holds.
  RunScenario({"open", "first", "15"});

  first->Send("go");
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  second->Send("go");
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  // The section goes away with its last holder.
  EXPECT_NE(stat(sections.c_str(), &section), 0);
}

TEST_F(Integration, CrashedClientsOpeningEnds) {
  StartSimulator();
  auto holder = Client({"hold-open", "victim"});
  ASSERT_EQ(holder->ReadLine(), "open " + std::to_string(holder->pid())) << holder->Output();
  kill(holder->pid(), SIGKILL);
  holder->Wait();

  // The simulator notices the closed connection; poll until it has.
  ExpectClosedSoon("victim");
  RunScenario({"open", "victim", "0"});
}

TEST_F(Integration, SixteenThreadsEachGetTheirOwnReplies) {
  StartSimulator();
  RunScenario({"threads"});
}

// The times the threads of process `pid` have gone to sleep and been woken
// so far: the sum of their context switches.
uint64_t ContextSwitches(pid_t pid) {
  uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(field, 0) == 0) total += std::stoull(line.substr(strlen(field)));
      }
    }
  }
  return total;
}

// Idle links cost the simulator nothing however many there are: hundreds of
// client threads, each with a link of its own and no request outstanding,
// wake none of its threads. (A server that looks at each idle link every
// 50 ms wakes thousands of times in the half second watched.)
TEST_F(Integration, IdleLinksDoNotWakeTheSimulator) {
  constexpr int kLinks = 300;
  StartSimulator();
  auto client = Client({"idle-links", std::to_string(kLinks)});
  ASSERT_EQ(client->ReadLine(), "ready") << client->Output();
  // Past the end of the last request: its thread spins for a while, then sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t before = ContextSwitches(simulator_->pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t woken = ContextSwitches(simulator_->pid()) - before;
  client->Send("go");
  EXPECT_EQ(client->Wait(), 0) << client->Output();
  EXPECT_LT(woken, 150u) << kLinks << " idle links woke the simulator " << woken << " times in 500 ms";
}

TEST_F(Integration, WaitEndedByAnotherProcessAndWaitThatTimesOut) {
  StartSimulator();
  RunScenario({"wait-across"});
}

TEST_F(Integration, CloseUnderWaitsAndCopiesEndsTheWaitsWithAStatus) {
  StartSimulator();
  RunScenario({"close-under-wait"});
}

// Kills the busy client, whose requests follow each other without pause,
// so that it dies inside one; its opening ends and the simulator serves on.
TEST_F(Integration, ClientKilledMidRequestLeavesSimulatorServing) {
  StartSimulator();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto busy = Client({"busy", "busy"});
    ASSERT_EQ(busy->ReadLine(), "open " + std::to_string(busy->pid())) << busy->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(busy->pid(), SIGKILL);
    ASSERT_EQ(busy->Wait(), 128 + SIGKILL) << "the client ended before it was killed: " << busy->Output();
    ExpectClosedSoon("busy");
  }
  RunScenario({"alive"});
}

// The simulator dies while the client is inside a request: the request
// fails with the driver-gone status in bounded time.
TEST_F(Integration, SimulatorKilledUnderClientInsideARequest) {
  StartSimulator();
  auto busy = Client({"busy", "busy"});
  ASSERT_EQ(busy->ReadLine(), "open " + std::to_string(busy->pid())) << busy->Output();
  simulator_->Kill();
  EXPECT_EQ(busy->Wait(Scaled(20000)), 0) << busy->Output();
}

TEST_F(Integration, SimulatorKilledUnderRunningClient) {
  StartSimulator();
  auto client = Client({"driver-gone"});
  ASSERT_EQ(client->ReadLine(), "ready") << client->Output();
  simulator_->Kill();
  client->Send("go");
  // Wait() fails the test if the client hangs instead of failing promptly.
  EXPECT_EQ(client->Wait(Scaled(20000)), 0) << client->Output();
}

TEST_F(Integration, GarbageOnTheEndpointLeavesSimulatorServing) {
  StartSimulator();
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/kavrimod", device_dir_.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    const int messages = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < messages; ++m) {
      std::vector<uint8_t> bytes(random() % 64 + (round % 10 == 0 ? 9000 : 0));
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      // Some messages look like requests: a known kind with wild sizes.
      if (bytes.size() >= 16 && round % 2 == 0) {
        bytes[0] = 1;
        bytes[1] = bytes[2] = bytes[3] = 0;
      }
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(fd);
  }
  RunScenario({"alive"});
}

// A raw client that offers a request slot (the layout of the slot and the
// codes of the offer written out here) and fills it with nonsense while the
// simulator reads it: each posted request is answered with a well-formed
// reply, or the link is dropped, and the simulator serves on.
TEST_F(Integration, GarbageInARequestSlotLeavesSimulatorServing) {
  StartSimulator();
  constexpr size_t kSlotSize = 12288;
  std::mt19937 random(4242);
  for (int link = 0; link < 20; ++link) {
    SCOPED_TRACE(link);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/kavrimod", device_dir_.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    const int memfd = memfd_create("garbage-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(ftruncate(memfd, kSlotSize), 0);
    ASSERT_EQ(fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    auto* slot = static_cast<uint8_t*>(mmap(nullptr, kSlotSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
    ASSERT_NE(slot, MAP_FAILED);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + kavri::request_slot::kLayoutOffset))
        .store(kavri::request_slot::kLayout);
    const uint8_t offer[8] = {6, 0, 0, 0, kSlotSize & 0xff, kSlotSize >> 8, 0, 0};
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part = {const_cast<uint8_t*>(offer), sizeof offer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &memfd, sizeof memfd);
    ASSERT_EQ(sendmsg(fd, &message, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof offer)) << strerror(errno);
    close(memfd);
    uint8_t answer[8] = {};
    ASSERT_EQ(recv(fd, answer, sizeof answer, 0), 8);
    ASSERT_EQ(answer[0], 7);
    if (answer[4] == 0) {
      munmap(slot, kSlotSize);
      close(fd);
      GTEST_SKIP() << "the simulator serves on the socket alone: no slot to fill";
    }
    auto word = [slot](size_t offset) {
      return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + offset));
    };
    bool dropped = false;
    for (int request = 0; request < 12 && !dropped; ++request) {
      // Well-formed requests of unknown or known codes first (each answered),
      // then the link's garbage: a length beyond any message, random bytes,
      // or a request header whose sizes do not add up.
      const int garbage = request < 8 ? -1 : link % 3;
      uint8_t* const body = slot + kavri::request_slot::kMessageOffset;
      for (size_t i = 0; i < 64; ++i) body[i] = static_cast<uint8_t>(random());
      uint32_t length = 16;
      if (garbage != 1) {
        const uint32_t header[4] = {1, request % 2 == 0 ? 0x85702000u : static_cast<uint32_t>(random()), 0,
                                    static_cast<uint32_t>(random() % 64)};
        memcpy(body, header, sizeof header);
      }
      if (garbage == 0) length = 8193 + static_cast<uint32_t>(random() % 0x7fffffff);
      if (garbage == 1) length = static_cast<uint32_t>(random() % 80);
      if (garbage == 2) length = 20;
      word(4).store(length);
      word(0).store(1);
      word(16).fetch_add(1);  // the server's bell
      syscall(SYS_futex, slot + 16, FUTEX_WAKE, 1, nullptr, nullptr, 0);
      // Scribbles over the request while the simulator may be copying it.
      const auto deadline = Clock::now() + Scaled(10000);
      while (word(0).load() != 2) {
        // After the header: scribbling over it would make every request garbage.
        for (size_t i = 16; i < 32; ++i) body[i] = static_cast<uint8_t>(random());
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
          dropped = true;  // the simulator ended the link
          break;
        }
        ASSERT_LT(Clock::now(), deadline) << "neither a reply nor the end of the link";
      }
      if (dropped) break;
      const uint32_t reply_length = word(4).load();
      ASSERT_GE(reply_length, 16u);
      ASSERT_LE(reply_length, 8192u);
      EXPECT_EQ(body[0], 2);  // kReply
      EXPECT_LE(body[4], 1);  // ok 0 or 1
      EXPECT_LT(request, 8) << "garbage answered instead of ending the link";
    }
    EXPECT_TRUE(dropped) << "the link's garbage did not end it";
    munmap(slot, kSlotSize);
    close(fd);
  }
  RunScenario({"alive"});
}

}  // namespace
