// SPDX-License-Identifier: MIT
// The driver's watchers: the request log's lines at each verbosity, a
// record begun while a device is open, with port values set, that replays
// with no difference, and watchers told only while they want requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "record/recorder.h"
#include "record/replay.h"
#include "record/request_log.h"
#include "request_builders.h"

namespace kavri::sim::testing {
namespace {

// Feeds requests straight into a Driver that has a RequestLog and a Recorder as watchers, then
// checks what each of them produced. Call serves one request and completes any grant at once,
// while the watchers' text lines gather in lines_. Logged returns those lines without their time
// stamps, so that they can be compared as fixed text. The record test changes driver state before
// it starts the recorder, stops it before replaying, and expects the replay to report no
// difference.
constexpr Peer kUser{100, 1000};

// A driver with a request log and a recorder among its watchers.
class WatchedDriverTest : public ::testing::Test {
 protected:
  explicit WatchedDriverTest(int verbosity = 1)
      : log_(verbosity, [this](const std::string& line) { lines_.push_back(line); }),
        recorder_([this](const std::string& line) { lines_.push_back("recorder: " + line); }),
        driver_(Options()) {}

  DriverOptions Options() {
    DriverOptions options;
    options.max_window_size = 1u << 20;
    options.handle_salt = 0x5a5a5a5a;
    options.watchers = {&log_, &recorder_};
    return options;
  }

  Bytes Call(uint32_t code, const Bytes& in, uint32_t out_size, const Peer& peer = kUser) {
    // The 0xEE fill makes bytes the driver leaves untouched stand out from zeros it wrote.
    Bytes out(out_size, 0xEE);
    Outcome outcome = driver_.Serve(peer, code, in.data(), static_cast<uint32_t>(in.size()), out_size, out.data());
    // A request that yields a grant is not complete after Serve; FinishGrant gets the same buffer
    // and an address, as if the client had mapped the window.
    if (outcome.grant) driver_.FinishGrant(peer, outcome.grant->token, 0x40000000, out.data());
    return out;
  }

  // The log lines, without the time stamp that begins each.
  std::vector<std::string> Logged() {
    std::vector<std::string> lines;
    // Cuts up to and including the first space. A recorder line loses its "recorder:" prefix the
    // same way, and a line with no space stays whole, since npos + 1 is 0.
    for (const std::string& line : lines_) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  // The order of these members matters: they are built downwards and destroyed upwards. The log
  // and recorder callbacks write to lines_, and driver_ is given the addresses of log_ and
  // recorder_, so each must exist before its user and outlive it.
  std::vector<std::string> lines_;
  RequestLog log_;
  Recorder recorder_;
  Driver driver_;
};

TEST_F(WatchedDriverTest, LogsEveryRefusedOrFailedRequestWithItsReason) {
  Call(kCodeRegister, RegisterInput({.name = "demo", .mem_size = 0x1000, .ports = {0x300}}), 4);
  Call(kCodeCheckVersion, Word(512), 260);     // succeeds: not logged at 1
  Call(kCodeOpen, OpenInput("nope", 100), 8);  // refused
  Call(kCodeTraceControl, Words(9, 0), 8);     // refused, a request the trace leaves out
  Call(0x85702099, Word(0), 4);                // no such code
  Call(kCodeCheckVersion, Bytes(5, 0), 260);   // a wrong input size
  Call(kCodeClose, Word(0x04030201), 4, {200, 1000});
  // Two of the seven calls succeed and leave no line at verbosity 1. A "refused" line ends in the
  // driver's status, such as 13, while a "failed" line reports an error number for a request with
  // an unknown code or a wrong size.
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "refused: pid 100 open device \"nope\" pid 100 -> 13 (Unknown device)",
                          "refused: pid 100 trace_control -> 6 (Illegal call)",
                          "failed: pid 100 request 0x85702099 in 4 out 4 -> error 1 (ERROR_INVALID_FUNCTION: no "
                          "request has this code)",
                          "failed: pid 100 request 0x85702000 in 5 out 260 -> error 87 (ERROR_INVALID_PARAMETER: "
                          "check_version takes 4 bytes in and 260 out)",
                          "refused: pid 200 close device 0x04030201 -> 13 (Unknown device)",
                      }));
}

class VeryVerboseTest : public WatchedDriverTest {
 protected:
  VeryVerboseTest() : WatchedDriverTest(2) {}
};

TEST_F(VeryVerboseTest, LogsEveryRequestAndBeginsEachLineWithItsTime) {
  Call(kCodeRegister, RegisterInput({.name = "demo", .mem_size = 0x1000, .ports = {0x300}}), 4);
  Call(kCodeOpen, OpenInput("demo", 100), 8);
  // The open passes through both Serve and FinishGrant, yet adds one line, not two.
  ASSERT_EQ(lines_.size(), 2u);
  // The stamp takes characters 0 to 26, the last being Z, and the space follows at 27.
  EXPECT_EQ(lines_[0].find(' '), 27u) << lines_[0];
  EXPECT_EQ(lines_[0].substr(26, 1), "Z") << lines_[0];
  EXPECT_EQ(Logged()[0],
            "answered: pid 100 register device \"demo\" mem 0x1000 at 0xd0000000 irq 5 ports 1 0x300 -> 0");
  // rfind with position 0 tests for a prefix, so the handle's digits are not compared.
  EXPECT_EQ(Logged()[1].rfind("answered: pid 100 open device \"demo\" pid 100 -> 0 handle 0x", 0), 0u)
      << "an open with a window is told once it is answered: " << Logged()[1];
}

TEST_F(WatchedDriverTest, ARecordBegunWhileADeviceIsOpenReplaysWithNoDifference) {
  // "first" needs its own address, because the default range is the one "demo" takes and
  // overlapping ranges are refused.
  Call(kCodeRegister, RegisterInput({.name = "first", .mem_size = 0x1000, .phys_addr = 0xC0000, .ports = {0x200}}), 4);
  Call(kCodeRegister, RegisterInput({.name = "demo", .mem_size = 0x1000, .ports = {0x300, 0x301}}), 4);
  Call(kCodeDiscard, NameInput("first"), 4);  // the slots the replay fills differ from these
  const uint32_t handle = wire::Load32(Call(kCodeOpen, OpenInput("demo", 100), 8).data() + 4);
  Call(kCodeWritePort, WritePortInput(handle, 0x300, 2, {0x5a, 0xa5}), 4);
  Call(kCodeControl, Words(handle, 7), 4);

  // The process id in the name keeps test processes running at the same time from sharing a
  // record.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kavri-record-" + std::to_string(getpid()) + ".jsonl")).string();
  ASSERT_EQ(recorder_.Start(path, driver_), "");
  Call(kCodeReadPort, ReadPortInput(handle, 0x300, 2), 8);  // the values set before the record
  Call(kCodeGetPhysMem, Word(handle), 8);
  Call(kCodeSnapshot, Word(0), 1878);
  // Refused while process 100 holds the device; the same request succeeds after the close below,
  // so the record holds both outcomes.
  Call(kCodeOpen, OpenInput("demo", 200), 8, {200, 1000});  // held by 100
  Call(kCodeClose, Word(handle), 4);
  Call(kCodeOpen, OpenInput("demo", 200), 8, {200, 1000});
  recorder_.Stop();

  std::ostringstream report, errors;
  EXPECT_EQ(Replay(path, report, errors), kReplaySame) << report.str() << errors.str();
  // The six are the calls between Start and Stop; the registrations, port write and other calls
  // made earlier are not counted.
  EXPECT_EQ(report.str(), "replayed 6 requests of " + path + ": no difference\n");
  std::filesystem::remove(path);
}

// A queue of one line under four threads of requests: every line is written
// or counted as dropped, never lost silently; a drop is logged once, shown
// by dropped() while the record goes on, and told by the record's last line.
TEST(RecorderQueueTest, EveryLineIsWrittenOrCountedAsDropped) {
  std::vector<std::string> logged;
  std::mutex logged_mu;
  Recorder recorder(
      [&](const std::string& line) {
        std::lock_guard lock(logged_mu);
        logged.push_back(line);
      },
      /*capacity=*/1);
  DriverOptions options;
  options.watchers = {&recorder};
  Driver driver(options);
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kavri-queue-" + std::to_string(getpid()) + ".jsonl")).string();
  ASSERT_EQ(recorder.Start(path, driver), "");
  constexpr int kThreads = 4;
  constexpr int kRequests = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&driver] {
      const Bytes in = Word(0);
      for (int i = 0; i < kRequests; ++i) {
        Bytes out(4);
        driver.Serve(kUser, kCodeDiscard + 0x1000, in.data(), 4, 4, out.data());  // an unknown code: a cheap call
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const uint64_t dropped = recorder.dropped();
  recorder.Stop();

  std::ifstream file(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
  std::filesystem::remove(path);
  ASSERT_GE(lines.size(), 1u);
  size_t requests = 0;
  for (const auto& line : lines) requests += line.value("kind", "") == "request" ? 1 : 0;
  const uint64_t ended = lines.back().value("kind", "") == "end" ? lines.back()["dropped"].get<uint64_t>() : 0;
  EXPECT_EQ(ended, dropped);
  EXPECT_EQ(requests + ended, static_cast<uint64_t>(kThreads) * kRequests);
  if (dropped > 0) {
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("the record " + path + " falls behind"), std::string::npos) << logged[0];
  } else {
    EXPECT_TRUE(logged.empty());
  }
}

// A watcher that wants requests only while `wants` is set, and keeps what
// it was told.
class SwitchedWatcher : public RequestWatcher {
 public:
  void Handled(const HandledRequest& request) override {
    descriptions.emplace_back(request.description);
    started.push_back(request.start);
  }
  bool Wants() const override { return wants; }

  bool wants = false;
  std::vector<std::string> descriptions;
  std::vector<std::chrono::system_clock::time_point> started;
};

TEST(DriverWatchersTest, AreToldOnlyOfTheRequestsServedWhileOneOfThemWantsThem) {
  SwitchedWatcher first, second;
  DriverOptions options;
  options.max_window_size = 1u << 20;
  options.watchers = {&first, &second};
  Driver driver(options);
  auto check_version = [&driver] {
    Bytes out(260, 0);
    const Bytes in = Word(512);
    driver.Serve(kUser, kCodeCheckVersion, in.data(), static_cast<uint32_t>(in.size()), 260, out.data());
  };
  check_version();  // neither wants it: nobody is told, nothing is described
  EXPECT_TRUE(first.descriptions.empty());
  EXPECT_TRUE(second.descriptions.empty());

  second.wants = true;
  const auto before = std::chrono::system_clock::now();
  check_version();
  // Every watcher is told of a request one of them wants, with its
  // description and start time as always.
  for (const SwitchedWatcher* watcher : {&first, &second}) {
    ASSERT_EQ(watcher->descriptions.size(), 1u);
    EXPECT_EQ(watcher->descriptions[0], "pid 100 check version 0x200 -> 0");
    EXPECT_GE(watcher->started[0], before - std::chrono::seconds(1));
  }

  second.wants = false;
  check_version();
  EXPECT_EQ(first.descriptions.size(), 1u);
  EXPECT_EQ(second.descriptions.size(), 1u);
}

}  // namespace
}  // namespace kavri::sim::testing
