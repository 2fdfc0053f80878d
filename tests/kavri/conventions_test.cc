// SPDX-License-Identifier: MIT
// The conventions every kavri command keeps: --version, --json, --quiet, one
// width syntax, the exit table in kavri's help, and bash completion that
// offers what the help lists.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "cli_fixture.h"
#include "kavrimod.h"

namespace kavri::tool::testing {
namespace {

TEST_F(CliTest, VersionOptionNeedsNoDriver) {
  // No device directory at all: --version asks the library, never a driver.
  const Result text = Ok({"--version"});
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_THAT(lines[0], MatchesRegex("kavri [0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(lines[1], "library version 512 (0x200), accepts client versions 256 to 512");
  const nlohmann::json json = nlohmann::json::parse(Ok({"--version", "--json"}).out);
  EXPECT_EQ(json["tool"], lines[0].substr(6));
  EXPECT_EQ(json["library"]["version"], 512);
  EXPECT_FALSE(json.contains("driver"));
}

// The names of the status codes, as the header documents them.
constexpr const char* kStatusNames[] = {
    "SUCCESS",
    "INTERNAL_ERROR",
    "GENERAL_ERROR",
    "TIMEOUT",
    "IO_PENDING",
    "IO_CANCELLED",
    "ILLEGAL_CALL",
    "NOT_SUPPORTED",
    "VERSION_ERROR",
    "DRIVER_VERSION_ERROR",
    "DRIVER_NOT_FOUND",
    "NOT_ENOUGH_MEMORY",
    "TOO_MANY_DEVICES",
    "UNKNOWN_DEVICE",
    "DEVICE_ALREADY_EXISTS",
    "DEVICE_ACCESS_ERROR",
    "RESOURCE_ALREADY_REGISTERED",
    "RESOURCE_CONFLICT",
    "RESOURCE_ACCESS_ERROR",
    "PHYSICAL_MEMORY_OVERRUN",
    "TOO_MANY_PORTS",
    "UNKNOWN_RESOURCE",
};

TEST_F(CliTest, ErrorNamesEveryStatusOfTheTable) {
  for (int code = 0; code < static_cast<int>(std::size(kStatusNames)); ++code) {
    SCOPED_TRACE(code);
    const nlohmann::json json = nlohmann::json::parse(Ok({"error", std::to_string(code), "--json"}).out);
    EXPECT_EQ(json["status"], code);
    EXPECT_EQ(json["name"], kStatusNames[code]);
    const std::string line = Ok({"error", std::to_string(code)}).out;
    EXPECT_THAT(line, StartsWith(kStatusNames[code]));
    EXPECT_EQ(
        json["text"],
        code == 0 ? "" : line.substr(strlen(kStatusNames[code]) + 2, line.size() - 3 - strlen(kStatusNames[code])));
  }
  const nlohmann::json outside = nlohmann::json::parse(Ok({"--json", "error", "22"}).out);
  EXPECT_EQ(outside, nlohmann::json::parse(R"json({"status":22,"name":null,"text":"??? (22)"})json"));
}

TEST_F(CliTest, JsonErrorsAreOneObjectOnStandardError) {
  StartSimulator();
  const struct {
    std::vector<std::string> args;
    int exit_status;
    const char* expected;  // the fields that name the failure
    const char* message;   // the text line kavri prints without --json
  } cases[] = {
      {{"read", "nosuch", "0", "--json"},
       13,
       R"({"status":13,"name":"UNKNOWN_DEVICE","text":"Unknown device"})",
       "kavri: open nosuch: Unknown device (status 13)"},
      {{"--json", "discard", "nosuch"},
       13,
       R"({"status":13,"name":"UNKNOWN_DEVICE","text":"Unknown device"})",
       "kavri: discard nosuch: Unknown device (status 13)"},
      {{"wait", "nosuch", "0", "1", "--json", "--quiet"},
       13,
       R"({"status":13,"name":"UNKNOWN_DEVICE","text":"Unknown device"})",
       "kavri: open nosuch: Unknown device (status 13)"},
      {{"--json", "frobnicate"}, 64, R"({"status":64,"name":"USAGE"})", "kavri: unknown command \"frobnicate\""},
      {{"read", "demo", "010", "--json"},
       64,
       R"({"status":64,"name":"USAGE"})",
       "kavri: read: OFFSET \"010\" has a leading zero"},
      {{"list", "--json", "--from", "/nonexistent/s.bin"},
       66,
       R"({"status":66,"name":"NO_INPUT"})",
       "kavri: list --from: cannot open /nonexistent/s.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = Kavri(c.args);
    EXPECT_EQ(r.status, c.exit_status) << r;
    EXPECT_EQ(r.out, "") << r;
    ASSERT_EQ(Lines(r.err).size(), 1u) << r;
    const nlohmann::json error = nlohmann::json::parse(r.err);
    const nlohmann::json expected = nlohmann::json::parse(c.expected);
    for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(error[it.key()], it.value()) << it.key();
    EXPECT_EQ(error["exit"], c.exit_status);
    EXPECT_THAT(error["message"].get<std::string>(), StartsWith(c.message));
    EXPECT_EQ(error.contains("usage"), c.exit_status == 64) << r;
  }
}

TEST_F(CliTest, JsonErrorForADriverStatusOutsideTheTableHasNoName) {
  ASSERT_EQ(mkdir(device_dir_.c_str(), 0700), 0);
  StatusDriver driver(device_dir_, 22);
  const Result r = Kavri({"discard", "demo", "--json"});
  EXPECT_EQ(r.status, 100) << r;
  const nlohmann::json error = nlohmann::json::parse(r.err);
  EXPECT_EQ(error["status"], 22);
  EXPECT_TRUE(error["name"].is_null());
  EXPECT_EQ(error["text"], "??? (22)");
  EXPECT_EQ(error["exit"], 100);
}

TEST_F(CliTest, EveryCommandThatPrintsDataPrintsJson) {
  StartSimulator();
  const struct {
    std::vector<std::string> args;
    const char* expected;  // fields of the document printed
  } cases[] = {
      // The demo first: its device would conflict with demo's memory.
      {{"demo", "--device", "demo2", "--json"}, R"({"device":"demo2","passed":true})"},
      {{"register", "demo", "--phys", "0xD0000", "--size", "4K", "--irq", "5", "--port", "0x300", "--port", "0x301",
        "--json"},
       R"({"device":"demo","phys_addr":851968,"mem_size":4096,"irq":5,"ports":[768,769]})"},
      {{"write", "demo", "0x10", "4b61", "--json"}, R"({"device":"demo","offset":16,"length":2,"data":"4b61"})"},
      {{"read", "demo", "0x10", "2", "--json"}, R"({"device":"demo","offset":16,"length":2,"data":"4b61"})"},
      {{"wait", "demo", "0x10", "0x614b", "--width", "2", "--json"},
       R"({"device":"demo","offset":16,"width":2,"value":24907,"change":false})"},
      {{"outport", "demo", "0x300", "0xbeef", "--width", "2", "--json"},
       R"({"device":"demo","port":768,"width":2,"value":48879})"},
      {{"inport", "demo", "0x300", "--u16", "--json"}, R"({"device":"demo","port":768,"width":2,"value":48879})"},
      {{"control", "demo", "-5", "--json"}, R"({"device":"demo","value":-5})"},
      {{"trace", "level", "--json"}, R"({"level":0})"},
      {{"trace", "level", "1", "--json"}, R"({"level":1})"},
      {{"trace", "flush", "--json"}, R"({"flushed":true})"},
      {{"error", "13", "--json"}, R"({"status":13,"name":"UNKNOWN_DEVICE","text":"Unknown device"})"},
      {{"doctor", "--json"}, R"({"passed":true})"},
      {{"rename", "demo", "card1", "--json"}, R"({"device":"demo","new_name":"card1"})"},
      {{"discard", "card1", "--json"}, R"({"device":"card1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const Result r = Ok(c.args);
    const nlohmann::json document = nlohmann::json::parse(r.out);
    const nlohmann::json expected = nlohmann::json::parse(c.expected);
    for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(document[it.key()], it.value()) << it.key();
  }
  const nlohmann::json doctor = nlohmann::json::parse(Ok({"doctor", "--json"}).out);
  ASSERT_EQ(doctor["checks"].size(), 5u);
  EXPECT_EQ(doctor["checks"][4]["check"], "version");
  const nlohmann::json demo = nlohmann::json::parse(Ok({"demo", "--json"}).out);
  ASSERT_EQ(demo["steps"].size(), 11u);
  EXPECT_EQ(demo["steps"][2]["step"], "snapshot");
  EXPECT_EQ(demo["steps"][2]["lines"].size(), 2u);  // the table's heading and the device

  // The trace comes out as one JSON object a line, one a piece fetched.
  Ok({"register", "traced", "--phys", "0xD0000", "--size", "4K"});
  std::string trace;
  for (const std::string& line : Lines(Ok({"trace", "dump", "--json"}).out)) {
    trace += nlohmann::json::parse(line)["data"].get<std::string>();
  }
  EXPECT_THAT(trace, HasSubstr("traced"));
}

TEST_F(CliTest, FailingDoctorPrintsItsChecksAsJsonAndTheErrorOnStandardError) {
  const Result r = Kavri({"doctor", "--json"});
  EXPECT_EQ(r.status, 10) << r;
  const nlohmann::json doctor = nlohmann::json::parse(r.out);
  EXPECT_EQ(doctor["passed"], false);
  ASSERT_EQ(doctor["checks"].size(), 2u);
  EXPECT_EQ(doctor["checks"][1]["check"], "device dir");
  EXPECT_THAT(doctor["checks"][1]["fix"].get<std::string>(), HasSubstr("kavrimod-sim serve --device-dir"));
  EXPECT_EQ(nlohmann::json::parse(r.err)["name"], "DRIVER_NOT_FOUND");
}

TEST_F(CliTest, QuietPrintsOnlyWhatWasAsked) {
  StartSimulator();
  const struct {
    std::vector<std::string> args;
    const char* out;  // nullptr: whatever the command shows, but not nothing
  } cases[] = {
      {{"demo", "--device", "demo2", "--quiet"}, ""},
      {{"--quiet", "register", "demo", "--phys", "0xD0000", "--size", "4K", "--port", "0x300"}, ""},
      {{"write", "demo", "0x40", "--u32", "0xc0ffee42", "--quiet"}, ""},
      {{"wait", "demo", "0x40", "0xc0ffee42", "--quiet"}, ""},
      {{"outport", "demo", "0x300", "0x5a", "--quiet"}, ""},
      {{"control", "demo", "1", "--quiet"}, ""},
      {{"trace", "level", "0", "--quiet"}, ""},
      {{"trace", "flush", "--quiet"}, ""},
      {{"doctor", "--quiet"}, ""},
      {{"--quiet", "read", "demo", "0x40", "--u32"}, "0xc0ffee42\n"},
      {{"--quiet", "inport", "demo", "0x300"}, "0x5a\n"},
      {{"--quiet", "trace", "level"}, "0\n"},
      {{"--quiet", "error", "3"}, "TIMEOUT: Timeout\n"},
      {{"--quiet", "list"}, nullptr},
      {{"rename", "demo", "card1", "--quiet"}, ""},
      {{"discard", "card1", "--quiet"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Result r = Ok(c.args);
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out) << r;
    } else {
      EXPECT_THAT(r.out, HasSubstr("demo")) << r;
    }
  }
  // A failure is still said.
  const Result r = Kavri({"--quiet", "read", "nosuch", "0"});
  EXPECT_EQ(r.status, 13) << r;
  EXPECT_EQ(r.err, "kavri: open nosuch: Unknown device (status 13)\n");
}

TEST_F(CliTest, QuietDemoShowsOnlyTheStepThatFailed) {
  StartSimulator();
  RegisterDemo();
  const Result r = Kavri({"demo", "--quiet"});
  EXPECT_EQ(r.status, 14) << r;
  EXPECT_EQ(r.out,
            " 2. register              status 14: Device already exists (demo: phys 0x000d0000, size 4K, irq 5, "
            "ports 0x300-0x301)\n");
}

TEST_F(CliTest, OneWidthSyntaxForMemoryPortsAndWaits) {
  StartSimulator();
  RegisterDemo();
  // Each pair: the --width spelling and its alias do the same.
  const struct {
    std::vector<std::string> with_width;
    std::vector<std::string> with_alias;
    const char* out;
  } cases[] = {
      {{"write", "demo", "0x20", "0xdeadbeef", "--width", "4"},
       {"write", "demo", "0x20", "--u32", "0xdeadbeef"},
       "wrote 4 bytes at offset 0x20 of demo\n"},
      {{"read", "demo", "0x20", "--width", "4"}, {"read", "demo", "0x20", "--u32"}, "0xdeadbeef\n"},
      {{"read", "demo", "0x21", "--width", "2"}, {"read", "demo", "0x21", "--u16"}, "0xadbe\n"},
      {{"read", "demo", "0x23", "--width", "1"}, {"read", "demo", "0x23", "--u8"}, "0xde\n"},
      {{"write", "demo", "0x24", "0x1234", "--width", "2"},
       {"write", "demo", "0x24", "--u16", "0x1234"},
       "wrote 2 bytes at offset 0x24 of demo\n"},
      {{"wait", "demo", "0x24", "0x34", "--width", "1"},
       {"wait", "demo", "0x24", "0x34", "--u8"},
       "demo at 0x24 holds 0x34\n"},
      {{"wait", "demo", "0x24", "0x1234", "--width", "2"},
       {"wait", "demo", "0x24", "0x1234", "--u16"},
       "demo at 0x24 holds 0x1234\n"},
      {{"outport", "demo", "0x300", "0xbeef", "--width", "2"},
       {"outport", "demo", "0x300", "0xbeef", "--u16"},
       "wrote 0xbeef to port 0x300 of demo\n"},
      {{"inport", "demo", "0x300", "--width", "2"}, {"inport", "demo", "0x300", "--u16"}, "0xbeef\n"},
      {{"inport", "demo", "0x300", "--width", "1"}, {"inport", "demo", "0x300", "--u8"}, "0xef\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Ok(c.with_width).out, c.out);
    EXPECT_EQ(Ok(c.with_alias).out, c.out);
  }
  EXPECT_EQ(Ok({"read", "demo", "0x20", "8"}).out, "00000020: efbe adde 3412 0000                      ....4...\n");
}

TEST_F(CliTest, ExitTableIsInKavrisHelpOnly) {
  const std::string help = Ok({"--help"}).out;
  for (const char* line :
       {"  0        success\n", "  1 to 21  the library's status code", "  64       usage error",
        "  65       a saved snapshot", "  66       a file to read", "  69       --simulate cannot find",
        "  70       an internal error", "  73       a file to write", "  74       the output could not be written",
        "  100      a driver status outside 0 to 21", "  125      --simulate: kavrimod-sim"}) {
    EXPECT_THAT(help, HasSubstr(line)) << line;
  }
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{{"list"},
                                                                                       {"register"},
                                                                                       {"read"},
                                                                                       {"write"},
                                                                                       {"wait"},
                                                                                       {"inport"},
                                                                                       {"outport"},
                                                                                       {"trace"},
                                                                                       {"trace", "dump"},
                                                                                       {"error"},
                                                                                       {"version"},
                                                                                       {"doctor"},
                                                                                       {"demo"},
                                                                                       {"control"}}) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    const std::string out = Ok(args).out;
    SCOPED_TRACE(command.back());
    EXPECT_THAT(out, Not(HasSubstr("Exit status")));
    EXPECT_THAT(out, HasSubstr("Numbers: "));
  }
}

TEST_F(CliTest, BothToolsExit64OnAUsageError) {
  for (const char* program : {kKavri, kSimulator}) {
    SCOPED_TRACE(program);
    const Result r = KavriWith({"frobnicate"}, Env(), program);
    EXPECT_EQ(r.status, 64) << r;
  }
}

// The words bash completes after `kavri WORDS...` with the current word `current`.
std::vector<std::string> BashCompletes(std::vector<std::string> words, const std::string& current) {
  std::string script = "source '" KAVRI_BASH_COMPLETION "'; COMP_WORDS=(kavri";
  for (const std::string& word : words) script += " '" + word + "'";
  script += " '" + current + "'); COMP_CWORD=" + std::to_string(words.size() + 1) +
            "; _kavri; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const Result r = Child({"/bin/bash", "-c", script}, {}).Finish();
  EXPECT_EQ(r.status, 0) << r;
  std::vector<std::string> offered = Lines(r.out);
  std::sort(offered.begin(), offered.end());
  offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
  return offered;
}

// The options or commands that a help text lists in its section `heading`.
std::vector<std::string> HelpLists(const std::string& help, const std::string& heading) {
  std::vector<std::string> names;
  bool in_section = false;
  for (const std::string& line : Lines(help)) {
    if (line.empty() || line[0] != ' ') {
      in_section = line == heading;
      continue;
    }
    if (!in_section || line.size() < 3 || line[2] == ' ') continue;
    std::string name = Words(line)[0];
    if (name.rfind("-h,", 0) == 0) name = name.substr(3);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CliTest, BashCompletionOffersWhatHelpLists) {
  std::vector<std::string> commands = HelpLists(Ok({"--help"}).out, "Subcommands:");
  ASSERT_EQ(commands.size(), 17u);
  EXPECT_EQ(BashCompletes({}, ""), commands);
  EXPECT_EQ(BashCompletes({"trace"}, ""), HelpLists(Ok({"trace", "--help"}).out, "Subcommands:"));
  std::vector<std::string> global = HelpLists(Ok({"--help"}).out, "Options:");
  EXPECT_EQ(BashCompletes({}, "--"), global);
  global.erase(std::remove(global.begin(), global.end(), "--version"), global.end());
  std::vector<std::vector<std::string>> groups;
  for (const std::string& command : commands) {
    if (command != "trace") groups.push_back({command});
  }
  for (const char* sub : {"level", "flush", "dump"}) groups.push_back({"trace", sub});
  for (const std::vector<std::string>& words : groups) {
    SCOPED_TRACE(words.back());
    std::vector<std::string> args = words;
    args.push_back("--help");
    std::vector<std::string> expected = HelpLists(Ok(args).out, "Options:");
    for (const std::string& option : global) {
      if (std::find(expected.begin(), expected.end(), option) == expected.end()) expected.push_back(option);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(BashCompletes(words, "--"), expected);
  }
  EXPECT_EQ(BashCompletes({"read", "demo", "0", "--width"}, ""), (std::vector<std::string>{"1", "2", "4"}));
}

}  // namespace
}  // namespace kavri::tool::testing
