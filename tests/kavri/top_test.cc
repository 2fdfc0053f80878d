// SPDX-License-Identifier: MIT
// kavri top's snapshot on a pipe: --json shows what the view's filters leave,
// as the screen does, against a simulator with two devices whose names begin
// alike and a process that holds one of them.
#include <algorithm>
#include <regex>
#include <set>

#include "cli_fixture.h"

namespace kavri::tool::testing {
namespace {

using nlohmann::json;

class TopTest : public CliTest {
 protected:
  // The trace at level 1 while these processes make their requests (fewer
  // lines than the 20 of its tail): two registrations, a short-lived process
  // that opens dev2, writes a port and closes it, the holder of dev, and a
  // process that dev is refused to.
  void SetUp() override {
    CliTest::SetUp();
    StartSimulator();
    Ok({"trace", "level", "1"});
    Ok({"register", "dev", "--phys", "0xD0000", "--size", "4K", "--port", "0x300"});
    Ok({"register", "dev2", "--phys", "0xE0000", "--size", "4K", "--port", "0x310"});
    Ok({"outport", "dev2", "0x310", "0x5a"});
    holder_ = std::make_unique<kavri::testing::ChildProcess>(
        std::vector<std::string>{kKavri, "wait", "dev", "0x10", "0xaa", "--timeout", "600000"},
        kavri::testing::ChildOptions{.env = Env()});
    ASSERT_TRUE(holder_->started()) << holder_->error();
    const auto deadline = std::chrono::steady_clock::now() + Scaled(20000);
    while (!HolderHoldsDev()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holder did not open dev";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Result refused = Kavri({"control", "dev", "5"});
    ASSERT_EQ(refused.status, 15) << refused;
    Ok({"trace", "level", "0"});  // the trace stays as it is: kavri top's own lines would push it on
  }

  // Asked through the simulator's control channel, which the trace does not record.
  bool HolderHoldsDev() {
    const Result r = KavriWith({"ctl", "--device-dir", device_dir_, "state"}, Env(), kSimulator);
    if (r.status != 0) return false;
    const json state = json::parse(r.out);
    for (const json& device : state["devices"]) {
      if (device["name"] == "dev" && device.value("pid", 0u) == static_cast<uint32_t>(holder_->pid())) return true;
    }
    return false;
  }

  std::unique_ptr<kavri::testing::ChildProcess> holder_;
};

std::set<std::string> Names(const json& list, const char* key) {
  std::set<std::string> names;
  for (const json& entry : list) names.insert(entry.at(key).get<std::string>());
  return names;
}

// That `lines` are trace lines that go on after "[TIME ]pid N " as `expected` begin.
void ExpectTraced(const char* what, const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  SCOPED_TRACE(what);
  static const std::regex kLine("(\\S+ )?pid [0-9]+ (.*)");
  std::vector<std::string> traced;
  for (const std::string& line : lines) {
    std::smatch words;
    ASSERT_TRUE(std::regex_match(line, words, kLine)) << line;
    traced.push_back(words[2]);
  }
  ASSERT_EQ(traced.size(), expected.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < traced.size(); ++i) EXPECT_THAT(traced[i], StartsWith(expected[i]));
}

TEST_F(TopTest, JsonLeavesOutWhatTheFiltersLeaveOut) {
  const std::string holder = std::to_string(holder_->pid());
  const struct {
    std::vector<std::string> filters;
    std::set<std::string> devices;    // of the state; the stats and rates have rows of no others
    std::set<std::string> processes;  // "holder", "other" (kavri top itself)
    std::vector<std::string> traced;  // the trace lines shown, by how they go on after "pid N "
  } cases[] = {
      {{},
       {"dev", "dev2"},
       {"holder", "other"},
       {"process detach", "register device \"dev\"", "process detach", "register device \"dev2\"", "process detach",
        "open device \"dev2\"", "write port", "close device", "process detach", "open device \"dev\"",
        "get physical memory", "get memory size", "open device \"dev\"", "make device snapshot", "process detach"}},
      {{"--device", "dev"},
       {"dev"},
       {"holder"},
       {"register device \"dev\"", "open device \"dev\" pid " + holder, "open device \"dev\""}},
      {{"--device", "dev2"}, {"dev2"}, {}, {"register device \"dev2\"", "open device \"dev2\""}},
      {{"--device", "de"}, {}, {}, {}},
      {{"--pid", holder}, {"dev"}, {"holder"}, {"open device \"dev\"", "get physical memory", "get memory size"}},
      {{"--pid", holder, "--device", "dev"}, {"dev"}, {"holder"}, {"open device \"dev\""}},
      {{"--pid", holder, "--device", "dev2"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"top", "--json", "--interval", "1"};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    std::string shown;
    for (const std::string& arg : c.filters) shown += arg + " ";
    SCOPED_TRACE("filters: " + shown);
    const json top = json::parse(Ok(args).out);
    EXPECT_EQ(Names(top["state"]["devices"], "name"), c.devices) << top.dump(1);
    for (const json& row : top["stats"]["devices"]) EXPECT_EQ(c.devices.count(row["device"]), 1u) << row;
    for (const auto& [name, row] : top["rates"]["devices"].items()) EXPECT_EQ(c.devices.count(name), 1u) << name;
    std::set<std::string> processes;
    for (const json& process : top["state"]["processes"])
      processes.insert(process["pid"] == static_cast<uint32_t>(holder_->pid()) ? "holder" : "other");
    EXPECT_EQ(processes, c.processes) << top["state"]["processes"].dump(1);
    std::vector<std::string> from_json;
    for (const json& line : top["state"]["trace_tail"]) from_json.push_back(line.get<std::string>());
    ExpectTraced("--json", from_json, c.traced);
    // The screen's text, which a pipe gets without --json, shows the same lines.
    args.erase(args.begin() + 1);
    const std::vector<std::string> text = Lines(Ok(args).out);
    auto trace = std::find(text.begin(), text.end(), "TRACE (last lines; trace level 1 or more):");
    ASSERT_NE(trace, text.end()) << Ok(args).out;
    std::vector<std::string> from_text;
    for (++trace; trace != text.end(); ++trace) from_text.push_back(trace->substr(2));
    ExpectTraced("text", from_text, c.traced);
  }
}

}  // namespace
}  // namespace kavri::tool::testing
