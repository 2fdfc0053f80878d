// SPDX-License-Identifier: MIT
// Request records end to end: a private simulator records a short run of
// kavri commands, the record is read line by line against the documented
// request layouts, and replayed; a planted change is reported by replay; the
// request log names a refused request. Uses the GoogleTest fixture of
// tests/support.
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/private_simulator.h"

namespace {

using kavri::testing::ChildResult;
using Json = nlohmann::json;

const std::string kKavri = KAVRI_TOOL_PATH;
const std::string kSim = KAVRI_SIM_PATH;

std::vector<Json> ReadRecord(const std::string& path) {
  std::vector<Json> lines;
  std::ifstream file(path);
  // parse throws on a line that is not JSON, which fails the test. A file that cannot be opened
  // gives no lines, hence the checks on the size or on empty() before lines[0] is used.
  for (std::string line; std::getline(file, line);) lines.push_back(Json::parse(line));
  return lines;
}

void WriteRecord(const std::string& path, const std::vector<Json>& lines) {
  std::ofstream file(path);
  // dump without an indent writes no line breaks, which keeps one JSON value to a line as
  // ReadRecord expects.
  for (const Json& line : lines) file << line.dump() << "\n";
}

// A little-endian word of a hex field, at a byte offset.
uint32_t Word(const Json& hex, size_t offset) {
  // Two digits stand for a byte, so offset 4 starts at digit 8 and the word takes eight digits. A
  // field that ends at or before the offset throws instead of giving a wrong value.
  const std::string text = hex.get<std::string>().substr(2 * offset, 8);
  uint32_t value = 0;
  // The first byte is the lowest: "5a000000" gives 0x5a, and "00030000" gives 0x300.
  for (size_t i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16)) << (8 * i);
  return value;
}

class RecordTest : public kavri::testing::SimulatorTest {
 protected:
  std::string Record() { return scratch() + "/record.jsonl"; }

  void Kavri(const std::vector<std::string>& args, int status = 0) {
    std::vector<std::string> argv = {kKavri};
    argv.insert(argv.end(), args.begin(), args.end());
    // The tool's exit status is the driver's status, so a test passes 13 for an unknown device and
    // 14 for a name already registered. A mismatch is only an EXPECT: the run goes on and later
    // checks still report.
    const ChildResult r = simulator().Run(argv);
    EXPECT_EQ(r.status, status) << r;
  }

  // Registers a device, writes a port, reads it back and opens an unknown
  // device: four kavri processes.
  void ShortRun() {
    Kavri(
        {"register", "net0", "--phys", "0xd0000", "--size", "4K", "--irq", "5", "--port", "0x300", "--port", "0x301"});
    Kavri({"outport", "net0", "0x300", "0x5a"});
    Kavri({"inport", "net0", "0x300"});
    Kavri({"read", "nosuch", "0"}, 13);
  }

  // Replay is a program run of its own that is given only the file, so it works after Stop as well
  // as beside a running simulator.
  ChildResult Replay(const std::string& path) { return kavri::testing::RunProgram({kSim, "replay", path}, {}); }
};

TEST_F(RecordTest, ARecordHoldsEveryRequestOfAShortRunAndReplaysWithNoDifference) {
  StartSimulator({"--record", Record()});
  ShortRun();
  // Stopping comes before reading, so that the record is complete when it is parsed.
  ASSERT_EQ(simulator().Stop(), 0);
  const std::vector<Json> lines = ReadRecord(Record());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["kavrimod_record"], 2);
  EXPECT_EQ(lines[0]["table"], Json::array()) << "the simulator started with no device";
  EXPECT_EQ(lines[0]["max_window_size"], 16u << 20);

  // Each process's requests in order: its name and reply status; the
  // library ends each process with a process detach.
  const std::vector<std::pair<std::string, int>> expected = {
      {"register_device", 0}, {"process_detach", 0},                                              // register
      {"open_device", 0},     {"write_port", 0},     {"close_device", 0}, {"process_detach", 0},  // outport
      {"open_device", 0},     {"read_port", 0},      {"close_device", 0}, {"process_detach", 0},  // inport
      {"open_device", 13},    {"process_detach", 0},                                              // read nosuch
  };
  // Twelve requests and the header make 13 lines. This is an ASSERT because the loop and the fixed
  // indices below would otherwise reach past the end of lines.
  ASSERT_EQ(lines.size(), expected.size() + 1) << "one line per request after the header";
  std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json& line = lines[i + 1];
    SCOPED_TRACE("record line " + std::to_string(i + 2) + ": " + line.dump());
    EXPECT_EQ(line["kind"], "request");
    EXPECT_EQ(line["request"], expected[i].first);
    // ok holds even for the refused open with status 13: it says that the request got a reply,
    // while the status says what the reply was. A planted platform error, in a later test, is the
    // case with ok false.
    EXPECT_EQ(line["ok"], true);
    EXPECT_EQ(line["status"], expected[i].second);
    EXPECT_EQ(Word(line["out"], 0), static_cast<uint32_t>(expected[i].second))
        << "the status is the reply's first word";
    EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(), stamp));
    EXPECT_GT(line["thread"], 0);
    EXPECT_GE(line["duration_us"], 0);
    if (line["request"] == "process_detach") {
      EXPECT_EQ(Word(line["in"], 4), line["pid"]) << "a process detaches itself";
    }
  }
  // The fields of the documented layouts.
  const Json& reg = lines[1];
  EXPECT_EQ(reg["in"].get<std::string>().substr(0, 10), "6e65743000") << "name \"net0\" at offset 0";
  EXPECT_EQ(reg["in"].get<std::string>().size(), 2u * 222);
  // Of the fixed indices, 1 and 2 come from register, 3 to 6 from outport, 7 to 10 from inport,
  // and 11 and 12 from the read of nosuch.
  const Json& open = lines[3];
  EXPECT_EQ(Word(open["in"], 9), open["pid"]) << "the opener names itself";
  EXPECT_TRUE(open.contains("mapped")) << "a device with memory is opened with a window";
  const uint32_t handle = Word(open["out"], 4);
  const Json& write = lines[4];
  EXPECT_EQ(write["pid"], open["pid"]);
  // substr(8) drops the eight digits of the status and leaves the handle. Port 0x300 follows as
  // two bytes, 00 03, then width and data as four bytes each: 4 + 2 + 4 + 4 makes 14 bytes.
  EXPECT_EQ(write["in"], Json(open["out"].get<std::string>().substr(8) + "0003" + "01000000" + "5a000000"))
      << "handle, port 0x300, width 1, data 0x5a";
  EXPECT_EQ(Word(lines[5]["in"], 0), handle) << "close names the open's handle";
  EXPECT_EQ(lines[8]["out"], "000000005a000000") << "the port reads back 0x5a";
  EXPECT_NE(lines[7]["pid"], lines[3]["pid"]) << "each kavri is a process of its own";
  EXPECT_FALSE(lines[11].contains("mapped")) << "a refused open hands out no window";

  const ChildResult replay = Replay(Record());
  EXPECT_EQ(replay.status, 0) << replay;
  EXPECT_NE(replay.out.find("replayed 12 requests of " + Record() + ": no difference"), std::string::npos) << replay;
}

TEST_F(RecordTest, ReplayReportsAReplyThatDiffersFromTheRecord) {
  StartSimulator({"--record", Record()});
  ShortRun();
  ASSERT_EQ(simulator().Stop(), 0);
  std::vector<Json> lines = ReadRecord(Record());
  ASSERT_EQ(lines.size(), 13u);
  ASSERT_EQ(lines[8]["request"], "read_port");
  // The first eight digits, the status 0, stay as they were, so that only the data word differs,
  // 0x66 against 0x5a.
  lines[8]["out"] = "0000000066000000";  // as if the port had read 0x66
  const std::string planted = scratch() + "/planted.jsonl";
  WriteRecord(planted, lines);
  const ChildResult replay = Replay(planted);
  // Exit status 1 means that replay ran and found a difference; 3, further down, that the file
  // could not be taken as a record.
  EXPECT_EQ(replay.status, 1) << replay;
  EXPECT_NE(replay.out.find("line 9: read_port from pid " + lines[8]["pid"].dump() +
                            ": recorded status 0 out 0000000066000000, replayed status 0 out 000000005a000000"),
            std::string::npos)
      << replay;
  EXPECT_NE(replay.out.find("1 reply differs"), std::string::npos) << replay;

  // A JSON string is valid JSON but no object, so this reaches the check of the line's type and
  // not a parse error.
  lines[8] = "not a request";
  WriteRecord(planted, lines);
  const ChildResult broken = Replay(planted);
  EXPECT_EQ(broken.status, 3) << broken;
  EXPECT_NE(broken.err.find("line 9: not a JSON object"), std::string::npos) << broken;
}

TEST_F(RecordTest, VerboseLogNamesARefusedRequestAndItsReason) {
  StartSimulator({"-v"});
  Kavri({"register", "net0", "--phys", "0xd0000", "--size", "4K"});
  Kavri({"read", "nosuch", "0"}, 13);
  Kavri({"register", "net0", "--phys", "0xe0000", "--size", "4K"}, 14);
  const std::string log = simulator().Errors();
  // The back-reference \1 asks that the pid inside the request equals the pid that sent it; \S+Z
  // stands for the time.
  const std::regex refused_open(
      R"(kavrimod-sim: \S+Z refused: pid (\d+) open device "nosuch" pid \1 -> 13 \(Unknown device\)\n)");
  EXPECT_TRUE(std::regex_search(log, refused_open)) << log;
  EXPECT_NE(log.find("register device \"net0\" mem 0x1000 at 0x000e0000 irq 0 ports 0 -> 14 (Device already exists)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("answered"), std::string::npos) << "-v leaves out what succeeded: " << log;
}

TEST_F(RecordTest, RecordStartedThroughTheControlChannelReplays) {
  StartSimulator();
  Kavri({"register", "net0", "--phys", "0xd0000", "--size", "4K", "--port", "0x300"});
  Kavri({"outport", "net0", "0x300", "0x5a"});
  const ChildResult start = simulator().Ctl({"record", Record()});
  ASSERT_EQ(start.status, 0) << start;
  // The write of 0x5a came before the recording, so the record holds this read but not the write.
  // The start state for the replay has to come from the header.
  Kavri({"inport", "net0", "0x300"});
  ASSERT_EQ(simulator().Ctl({"record", "off"}).status, 0);
  const std::vector<Json> lines = ReadRecord(Record());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["table"].size(), 1u) << "the header holds the table as it was";
  const ChildResult replay = Replay(Record());
  EXPECT_EQ(replay.status, 0) << replay;
}

// A failure planted through the control channel is what the client got:
// the log tells it as planted, the record holds its reply marked so, and a
// replay leaves it out (it changed nothing in the driver).
TEST_F(RecordTest, APlantedFailureIsLoggedAndRecordedAsWhatTheClientGot) {
  StartSimulator({"-v", "--record", Record()});
  Kavri({"register", "net0", "--phys", "0xd0000", "--size", "4K", "--port", "0x300"});
  ASSERT_EQ(simulator().Ctl({"fail", "read_port", "--status", "ILLEGAL_CALL"}).status, 0);
  Kavri({"inport", "net0", "0x300"}, 6);
  // One failure is planted as a driver status, the other as a platform error. Both end as exit
  // status 6 at the client, but the record keeps them apart: the first as ok with status 6, the
  // second as not ok with error 87. Request names are taken with a hyphen as with an underscore.
  ASSERT_EQ(simulator().Ctl({"fail", "write-port", "--error", "ERROR_INVALID_PARAMETER"}).status, 0);
  Kavri({"outport", "net0", "0x300", "1"}, 6);
  const ChildResult state = simulator().Ctl({"state"});
  ASSERT_EQ(state.status, 0) << state;
  EXPECT_EQ(Json::parse(state.out)["record"], Record());
  ASSERT_EQ(simulator().Stop(), 0);

  const std::vector<Json> lines = ReadRecord(Record());
  std::vector<Json> planted;
  // Starts past the header. Lines without the member count as not planted, which the default given
  // to value provides.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].value("planted", false)) planted.push_back(lines[i]);
  }
  ASSERT_EQ(planted.size(), 2u);
  EXPECT_EQ(planted[0]["request"], "read_port");
  EXPECT_EQ(planted[0]["ok"], true);
  EXPECT_EQ(planted[0]["status"], 6);
  EXPECT_EQ(planted[1]["request"], "write_port");
  EXPECT_EQ(planted[1]["ok"], false);
  EXPECT_EQ(planted[1]["error"], 87);

  const std::string log = simulator().Errors();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(refused: pid \d+ read_port -> 6, planted by the test bench \(Illegal call\))")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(failed: pid \d+ request 0x85702030 in 14 out 4 -> error 87 \(planted by the test bench\))")))
      << log;
  const ChildResult replay = Replay(Record());
  EXPECT_EQ(replay.status, 0) << replay;
}

// A FIFO named as a record is refused at once, whoever reads it: the
// simulator neither waits for a reader nor stalls its requests on one, and
// stops promptly.
TEST_F(RecordTest, AFifoAsARecordIsRefusedAndNothingWaitsForIt) {
  const std::string fifo = scratch() + "/record.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ChildResult run = kavri::testing::RunProgram({kSim, "run", "--record", fifo, "--", "true"}, {});
  EXPECT_EQ(run.status, 125) << run;
  EXPECT_NE(run.err.find("cannot create the record " + fifo + ": is not a regular file"), std::string::npos) << run;

  StartSimulator();
  const ChildResult start = simulator().Ctl({"record", fifo});
  EXPECT_NE(start.status, 0) << start;
  // The message may be on either stream. When neither holds it, npos + npos wraps round to 2 *
  // npos; when one does, say at position 20, the sum wraps to 19 instead.
  EXPECT_NE(start.out.find("is not a regular file") + start.err.find("is not a regular file"), 2 * std::string::npos)
      << start;
  Kavri({"register", "net0", "--phys", "0xd0000", "--size", "4K"});
  const ChildResult state = simulator().Ctl({"state"});
  ASSERT_EQ(state.status, 0) << state;
  EXPECT_EQ(Json::parse(state.out)["record"], nullptr);
  EXPECT_EQ(simulator().Stop(), 0);
}

// A record that is not one, or one beyond the limits the command line
// keeps, is refused with a message that says what is wrong.
TEST_F(RecordTest, ReplayRefusesWhatIsNotARecordItCanReplayAndSaysWhy) {
  const std::string file = scratch() + "/header.jsonl";
  // 1u << 30 is 1073741824, the largest window accepted. The two bad headers below each change one
  // member of this otherwise acceptable one.
  const Json header = {{"kavrimod_record", 2},        {"simulator", "test"}, {"started", "2026-01-01T00:00:00.000000Z"},
                       {"max_window_size", 1u << 30}, {"trace_level", 0},    {"table", Json::array()}};
  struct Case {
    std::string name;
    std::string path;
    Json header;  // written to `file` when not null
    std::string message;
  };
  Json too_large = header;
  too_large["max_window_size"] = 4294967295u;
  Json future = header;
  future["kavrimod_record"] = 3;
  // The cases with a null header name a path of their own and write nothing. The others share one
  // file, written anew for each case.
  const std::vector<Case> cases = {
      {"a directory", "/", nullptr, "/: is a directory"},
      {"a missing file", scratch() + "/none", nullptr, "No such file or directory"},
      {"a window above 1 GiB", file, too_large, "not between 1 and 1073741824 as --max-window-size allows"},
      {"a later format", file, future, "record format 3 is not one this simulator reads (1 to 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.header.is_null()) WriteRecord(file, {c.header});
    const ChildResult replay = Replay(c.path);
    EXPECT_EQ(replay.status, 3) << replay;
    EXPECT_NE(replay.err.find(c.message), std::string::npos) << replay;
  }
  // The unchanged header shows that the refusals above came from the changed member, and that a
  // record with no requests replays.
  WriteRecord(file, {header});
  EXPECT_EQ(Replay(file).status, 0) << "1 GiB is within the limit";
}

}  // namespace
