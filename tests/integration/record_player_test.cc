// SPDX-License-Identifier: MIT
// A record played back to a client (kavrimod-sim run --replay): a run of
// kavri against the command card's fixture rules is recorded, then the same
// commands run against the record alone, with no fixture and no rule; a
// changed request fails the replay and names its line.
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/private_simulator.h"

namespace {

using kavri::testing::ChildResult;
using kavri::testing::RunProgram;
using Json = nlohmann::json;

const std::string kKavri = KAVRI_TOOL_PATH;
const std::string kSim = KAVRI_SIM_PATH;
const std::string kFixture = std::string(KAVRI_FIXTURES_DIR) + "/command_card.toml";

std::vector<Json> ReadLines(const std::string& path) {
  std::vector<Json> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(Json::parse(line));
  return lines;
}

// The client: starts a command (port 0x300), waits for the card's status
// word at 0x40 (a card write, 20 ms later by the fixture's rule), reads the
// status port, then reads it again under a planted failure: four kavri
// processes and a control request.
std::string Client(const std::string& command_value) {
  return kKavri + " outport cmd0 0x300 " + command_value + " && " + kKavri +
         " wait cmd0 0x40 1 --width 4 --timeout 3000 && " + kKavri + " inport cmd0 0x301 && " + kSim +
         " ctl fail read_port --status ILLEGAL_CALL >/dev/null && { " + kKavri +
         " inport cmd0 0x301; echo \"planted: $?\"; }";
}

class RecordPlayerTest : public kavri::testing::SimulatorTest {
 protected:
  std::string RecordPath() { return scratch() + "/run.jsonl"; }

  ChildResult Sim(std::vector<std::string> options, const std::string& client) {
    std::vector<std::string> argv = {kSim, "run"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", "sh", "-c", client});
    return RunProgram(argv, {});
  }

  // Records the client against the fixture's rules.
  ChildResult Record() { return Sim({"--devices", kFixture, "--record", RecordPath()}, Client("1")); }

  // The record's line of the first write_port of the data `data_hex` (4
  // bytes at offset 10 of its input).
  size_t LineOfPortWrite(const std::string& data_hex) {
    const std::vector<Json> lines = ReadLines(RecordPath());
    for (size_t i = 1; i < lines.size(); ++i) {
      const Json& line = lines[i];
      if (line["kind"] == "request" && line["request"] == "write_port" &&
          line["in"].get<std::string>().substr(20) == data_hex) {
        return i + 1;
      }
    }
    return 0;
  }
};

TEST_F(RecordPlayerTest, ARecordOfRulesAndAPlantedFailureReplaysToTheSameClientWithNoCard) {
  const ChildResult recorded = Record();
  ASSERT_EQ(recorded.status, 0) << recorded;
  ASSERT_NE(recorded.out.find("planted: 6"), std::string::npos) << recorded;
  const std::vector<Json> lines = ReadLines(RecordPath());
  size_t card_writes = 0;
  for (const Json& line : lines) {
    if (line.value("kind", "") != "card_write") continue;
    ++card_writes;
    EXPECT_EQ(line["device"], "cmd0");
    EXPECT_TRUE(line.contains("at_us") && line.contains("time")) << line;
  }
  EXPECT_EQ(card_writes, 2u) << "the rule's status word and command count";

  // No fixture, so no rule: the status word the wait sees, the port's 0x80
  // and the planted status all come from the record.
  const ChildResult replayed = Sim({"--replay", RecordPath()}, Client("1"));
  EXPECT_EQ(replayed.status, 0) << replayed;
  EXPECT_EQ(replayed.out, recorded.out);
  EXPECT_NE(replayed.err.find("answered alike, no departure"), std::string::npos) << replayed;
  EXPECT_EQ(replayed.err.find("line "), std::string::npos) << replayed;
}

TEST_F(RecordPlayerTest, AClientThatSendsOneRequestDifferentlyFailsTheReplayNamingTheLine) {
  ASSERT_EQ(Record().status, 0);
  const size_t line = LineOfPortWrite("01000000");
  ASSERT_GT(line, 0u);
  const std::string named = RecordPath() + " line " + std::to_string(line) + ": pid ";
  const std::string difference = "the record has write_port in ";

  const ChildResult strict = Sim({"--replay", RecordPath()}, Client("3"));
  EXPECT_NE(strict.status, 0) << strict;
  EXPECT_NE(strict.err.find(named), std::string::npos) << strict;
  EXPECT_NE(strict.err.find(difference), std::string::npos) << strict;
  EXPECT_NE(strict.err.find("kavri: write port 0x300 of cmd0: General error"), std::string::npos)
      << "the client saw a failed call: " << strict;

  // Whatever the client's own status, a departure fails the run.
  const ChildResult ignored = Sim({"--replay", RecordPath()}, Client("3") + "; true");
  EXPECT_EQ(ignored.status, 1) << ignored;

  // Leniently the driver model serves the departure; the record the rest.
  const ChildResult lenient = Sim({"--replay", RecordPath(), "--lenient"}, Client("3"));
  EXPECT_EQ(lenient.status, 0) << lenient;
  EXPECT_NE(lenient.err.find(named), std::string::npos) << lenient;
  EXPECT_NE(lenient.err.find("(served by the driver model)"), std::string::npos) << lenient;
}

TEST_F(RecordPlayerTest, EachProcessOfTheRunPlaysItsOwnPartAndAnExtraOneDeparts) {
  ASSERT_EQ(Record().status, 0);
  // One process more than the record has: its first request departs.
  const ChildResult extra = Sim({"--replay", RecordPath()}, Client("1") + " && " + kKavri + " list");
  EXPECT_NE(extra.status, 0) << extra;
  EXPECT_NE(extra.err.find(RecordPath() + ": pid "), std::string::npos) << extra;
  EXPECT_NE(extra.err.find(" sent make_device_snapshot, but the record has no more processes (it has 4)"),
            std::string::npos)
      << extra;
  // One process fewer: what it would have sent is reported as not asked for.
  const ChildResult fewer = Sim({"--replay", RecordPath()}, kKavri + " outport cmd0 0x300 1");
  EXPECT_EQ(fewer.status, 1) << fewer;
  EXPECT_NE(fewer.err.find(": read_port of the record's pid "), std::string::npos) << fewer;
}

// A version 1 record (no card writes, no times from the start) is read by
// both replays.
TEST_F(RecordPlayerTest, AVersionOneRecordStillReplays) {
  const std::string client = kKavri + " register net0 --phys 0xd0000 --size 4K --port 0x300 && " + kKavri +
                             " outport net0 0x300 0x5a && " + kKavri + " inport net0 0x300";
  const ChildResult recorded = Sim({"--record", RecordPath()}, client);
  ASSERT_EQ(recorded.status, 0) << recorded;
  std::vector<Json> lines = ReadLines(RecordPath());
  const std::string old_path = scratch() + "/old.jsonl";
  std::ofstream old(old_path);
  lines[0]["kavrimod_record"] = 1;
  for (Json& line : lines) {
    line.erase("kind");
    line.erase("at_us");
    old << line.dump() << "\n";
  }
  old.close();
  const ChildResult replay = RunProgram({kSim, "replay", old_path}, {});
  EXPECT_EQ(replay.status, 0) << replay;
  EXPECT_NE(replay.out.find("no difference"), std::string::npos) << replay;
  const ChildResult played = Sim({"--replay", old_path}, client);
  EXPECT_EQ(played.status, 0) << played;
  EXPECT_EQ(played.out, recorded.out);
}

}  // namespace
