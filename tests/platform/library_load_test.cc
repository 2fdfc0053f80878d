// The shared library's load and unload glue: loading runs the attach
// sequence, unloading (or process exit) the detach sequence, once each, in
// the process that loaded it. Each case loads libkavrimod.so in a child
// process, against a fake driver in this one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform_testing.h"

namespace kavri::posix::testing {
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

  // Runs `body` in a child and returns its exit status, or -1.
  template <class Body>
  int InChild(Body body, pid_t* pid = nullptr) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    if (pid != nullptr) *pid = child;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  bool SectionExists() const {
    struct stat st;
    return stat((dir() + kSectionFile).c_str(), &st) == 0;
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
  pid_t pid = 0;
  const int status = InChild(
      [this] {
        void* library = dlopen(KAVRI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return 10;
        if (!SectionExists()) return 11;
        if (!Requests().empty()) return 12;
        if (dlclose(library) != 0) return 13;
        if (SectionExists()) return 14;
        return 0;
      },
      &pid);
  ASSERT_EQ(status, 0) << "10: no load, 11: no shared section, 12: requests at load, 13: no unload, "
                          "14: section left after unload";
  EXPECT_EQ(driver_->accepted(), 1);
  EXPECT_TRUE(driver_->WaitForEnded(1)) << "unload left the driver connection open";
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u) << "exactly the process-detach request";
  EXPECT_EQ(requests[0], DetachRequest(pid));
}

TEST_F(LibraryLoadTest, ProcessExitDetachesOnce) {
  StartDriver();
  pid_t pid = 0;
  const int status = InChild(
      [] {
        if (dlopen(KAVRI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr) return 10;
        exit(0);
      },
      &pid);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(driver_->WaitForEnded(1));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], DetachRequest(pid));
  EXPECT_FALSE(SectionExists());
}

// A child forked by a process that has the library loaded did not attach:
// its exit must send nothing on, nor close, its parent's connection.
TEST_F(LibraryLoadTest, ForkedChildOfALoadedProcessDoesNotDetach) {
  StartDriver();
  pid_t pid = 0;
  const int status = InChild(
      [this] {
        void* library = dlopen(KAVRI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return 10;
        const pid_t grandchild = fork();
        if (grandchild == 0) exit(0);
        int grandchild_status = 0;
        if (waitpid(grandchild, &grandchild_status, 0) != grandchild) return 11;
        if (!Requests().empty()) return 12;
        if (!SectionExists()) return 13;
        dlclose(library);
        return 0;
      },
      &pid);
  ASSERT_EQ(status, 0) << "12: the forked child sent a request, 13: it removed the parent's section";
  EXPECT_TRUE(driver_->WaitForEnded(1));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], DetachRequest(pid));
}

TEST_F(LibraryLoadTest, WithoutADriverLoadSucceedsAndDriverCallsSayDriverNotFound) {
  const int status = InChild([this] {
    void* library = dlopen(KAVRI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 10;
    auto trace_flush = reinterpret_cast<int32_t (*)()>(dlsym(library, "KavriTraceFlush"));
    if (trace_flush == nullptr) return 11;
    if (trace_flush() != 10) return 12;  // "Driver not found"
    if (SectionExists()) return 13;
    return dlclose(library) == 0 ? 0 : 14;
  });
  EXPECT_EQ(status, 0) << "12: not status 10, 13: a section without a driver";
}

}  // namespace
}  // namespace kavri::posix::testing
