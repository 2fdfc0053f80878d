// SPDX-License-Identifier: MIT
// The control endpoint of a kavrimod-sim of its own, flooded: more control
// connections than its descriptors allow, and lines that would take more
// memory than its address space allows. Through all of it the simulator
// serves its clients, answers the control channel once the flood is gone,
// and ends promptly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "control_socket.h"
#include "raw_client.h"
#include "request_builders.h"
#include "server/limits.h"
#include "temp_dir.h"
#include "time_scale.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVRI_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVRI_SANITIZED 1
#endif
#endif

namespace kavri::sim::testing {
namespace {

using kavri::testing::ChildProcess;
using kavri::testing::Scaled;
using kavri::testing::TempDir;
using nlohmann::json;

class ControlFloodTest : public ::testing::Test {
 protected:
  // Starts kavrimod-sim under `/usr/bin/prlimit limits...`.
  void Start(const std::vector<std::string>& limits) {
    std::vector<std::string> argv = {"/usr/bin/prlimit"};
    argv.insert(argv.end(), limits.begin(), limits.end());
    argv.insert(argv.end(), {KAVRI_SIM_BINARY, "serve", "--device-dir", Dir()});
    sim_ = std::make_unique<ChildProcess>(argv);
    ASSERT_TRUE(sim_->started()) << sim_->error();
    ASSERT_NE(sim_->ReadLine(Scaled(20000)).find(": serving in "), std::string::npos) << sim_->Finish(Scaled(5000));
  }
  std::string Dir() const { return dir_.path() + "/dev"; }
  std::string Endpoint() const { return Dir() + "/kavrimod.ctl"; }

  // A client's request is served.
  void ExpectClientServed() {
    RawClient client(Dir() + "/kavrimod");
    ASSERT_TRUE(client.connected());
    const CallResult result = client.Call(kCodeSnapshot, Word(0), 1878);
    EXPECT_TRUE(result.replied && result.ok) << "a client request went unanswered";
  }
  void ExpectControlServed() { EXPECT_TRUE(Ok(ControlSocket(Endpoint()).Call(R"({"op":"state"})"))); }
  // SIGTERM ends the simulator promptly and well.
  void ExpectPromptStop() {
    sim_->Signal(SIGTERM);
    const kavri::testing::ChildResult result = sim_->Finish(Scaled(10000));
    EXPECT_EQ(result.status, 0) << result;
  }

  TempDir dir_{"kavri-flood"};
  std::unique_ptr<ChildProcess> sim_;
};

TEST_F(ControlFloodTest, ControlConnectionsPastTheDescriptorsAreRefusedAndClientsStayServed) {
  Start({"--nofile=300:300", "--"});
  constexpr size_t kFlood = 400;
  std::vector<std::unique_ptr<ControlSocket>> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<ControlSocket>(Endpoint()));
    ASSERT_TRUE(flood.back()->connected()) << i;
    ASSERT_TRUE(flood.back()->SendWithoutEnd("{\"op\":\"state\"}\n")) << i;
  }
  ExpectClientServed();
  size_t served = 0;
  size_t refused = 0;
  for (size_t i = 0; i < kFlood; ++i) {
    const json reply = flood[i]->NextLine();
    ASSERT_TRUE(reply.is_object()) << "control connection " << i << " got no answer";
    if (Ok(reply)) {
      ++served;
    } else {
      EXPECT_EQ(reply.value("error", ""), "too many control connections");
      EXPECT_TRUE(flood[i]->Ended());
      ++refused;
    }
  }
  EXPECT_LE(served, kMaxControlConnections);
  EXPECT_EQ(served + refused, kFlood);
  ExpectClientServed();
  flood.clear();
  // Once the flood has gone, its places are free again.
  const json reply = StateOnceServed(Endpoint());
  EXPECT_TRUE(Ok(reply)) << reply;
  ExpectClientServed();
  ExpectPromptStop();
}

// The simulator's address space now, from /proc.
size_t AddressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_F(ControlFloodTest, LinesThatWouldTakeTooMuchMemoryAreAnsweredWithinALimitedAddressSpace) {
#ifdef KAVRI_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve address space far beyond any limit worth setting";
#endif
  // One malloc arena: otherwise each thread's arena reserves 64 MiB of
  // address space it may never use, and the limit below measures that.
  Start({"--", "/usr/bin/env", "MALLOC_ARENA_MAX=1"});
  {
    RawClient client(Dir() + "/kavrimod");
    DeviceFields fields;
    fields.name = "small";
    ASSERT_EQ(client.Call(kCodeRegister, RegisterInput(fields), 4).status(), 0);
  }
  // Room for what the simulator does, not for a copy of 4 GiB nor for the
  // parse of a few lines of four million values.
  const size_t base = AddressSpace(sim_->pid());
  ASSERT_GT(base, 0u);
  const rlimit limit = {base + (256u << 20), base + (256u << 20)};
  ASSERT_EQ(prlimit(sim_->pid(), RLIMIT_AS, &limit, nullptr), 0);

  const std::string big_range = R"({"op":"subscribe","device":"small","memory":[{"offset":16,"length":4294967280}]})";
  const json subscribed = ControlSocket(Endpoint()).Call(big_range);
  EXPECT_TRUE(Refused(subscribed)) << subscribed;

  const std::string nested = std::string(2u << 20, '[') + std::string(2u << 20, ']') + "\n";
  std::string flat = "[0";
  while (flat.size() < (4u << 20) - 4) flat += ",0";
  flat += "]\n";
  std::vector<std::unique_ptr<ControlSocket>> lines;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    lines.push_back(std::make_unique<ControlSocket>(Endpoint()));
    senders.emplace_back(
        [socket = lines.back().get(), &nested, &flat, i] { socket->SendWithoutEnd(i % 2 == 0 ? nested : flat); });
  }
  for (std::thread& sender : senders) sender.join();
  for (auto& socket : lines) {
    const json reply = socket->NextLine();
    EXPECT_TRUE(Refused(reply)) << reply;
  }
  // A line far past the bound is cut short.
  ControlSocket huge(Endpoint());
  const std::string chunk(1u << 20, ' ');
  for (int i = 0; i < 1024 && huge.SendWithoutEnd(chunk); ++i) {
  }
  EXPECT_EQ(huge.NextLine(), json({{"ok", false}, {"error", "line too long"}, {"class", "invalid-request"}}));

  ExpectClientServed();
  ExpectControlServed();
  ExpectPromptStop();
}

}  // namespace
}  // namespace kavri::sim::testing
