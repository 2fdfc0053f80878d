// SPDX-License-Identifier: MIT
// kavri's usage: --help for kavri and for each command, the usage errors
// (exit status 64), and output that cannot be written.
#include "cli_fixture.h"

namespace kavri::tool::testing {
namespace {

// Runs kavri with given arguments and checks its exit status and what it prints on each stream.
// The help tests look for commands, statuses and usage lines in the standard output. The table of
// wrong command lines expects status 64, an empty standard output and two lines of error text, the
// message first and the matching usage second. The last test makes writing itself fail and expects
// a status of its own, 74.
TEST_F(CliTest, HelpListsEveryCommandAndTheExitStatuses) {
  const Result r = Ok({"--help"});
  for (const char* command : {"list", "register", "discard", "rename", "read", "write", "wait", "inport", "outport",
                              "control", "trace", "version", "error", "doctor", "demo"}) {
    // The pattern wants the name at the start of an indented line with a space after it, so a
    // command that is merely mentioned in running text does not count as listed.
    EXPECT_THAT(r.out, ContainsRegex(std::string("\n +") + command + " ")) << command;
  }
  EXPECT_THAT(r.out, HasSubstr("--simulate"));
  EXPECT_THAT(r.out, HasSubstr("Exit status"));
  for (const char* status : {"64", "100", "1 to 21"}) EXPECT_THAT(r.out, HasSubstr(status)) << status;
}

// The row with "trace", "dump" shows that a nested command has help of its own, not that of its
// parent.
TEST_F(CliTest, CommandHelpShowsItsUsageLine) {
  const struct {
    std::vector<std::string> args;
    const char* usage;
  } cases[] = {
      {{"read", "--help"}, "usage: kavri read NAME OFFSET [LENGTH]"},
      {{"write", "--help"}, "usage: kavri write NAME OFFSET (HEXBYTES"},
      {{"wait", "--help"}, "usage: kavri wait NAME OFFSET VALUE [--width 1|2|4] [--change] [--timeout MS]"},
      {{"register", "--help"}, "usage: kavri register NAME --phys ADDR --size SIZE [--irq N] [--port P]..."},
      {{"trace", "dump", "--help"}, "usage: kavri trace dump [--follow]"},
      {{"list", "--help"}, "usage: kavri list [--json] [--save FILE | --from FILE]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const Result r = Ok(c.args);
    // The newline in front requires the usage to start a line of its own, after at least one line
    // break in the output.
    EXPECT_THAT(r.out, HasSubstr(std::string("\n") + c.usage));
  }
}

// Several values lie just past a limit: 256 for --u8, 0x100 for a width of 1, 0x10000 for a port,
// and 2147483648, one more than a signed 32-bit number holds. "010" is refused outright, so nobody
// has to wonder whether it means 8 or 10.
TEST_F(CliTest, UsageErrorsExit64WithOneLineAndTheUsage) {
  const struct {
    std::vector<std::string> args;
    const char* message;  // part of the first line
    const char* usage;    // the usage line that follows
  } cases[] = {
      {{}, "kavri: a command is required", "usage: kavri [--simulate] COMMAND"},
      {{"frobnicate"}, "kavri: unknown command \"frobnicate\"", "usage: kavri [--simulate] COMMAND"},
      {{"list", "--bogus"}, "--bogus", "usage: kavri list"},
      {{"read"}, "NAME is required", "usage: kavri read"},
      {{"read", "demo"}, "OFFSET is required", "usage: kavri read"},
      {{"read", "demo", "010"}, "OFFSET \"010\" has a leading zero", "usage: kavri read"},
      {{"read", "demo", "0x10", "4", "--u32"}, "LENGTH cannot be given with", "usage: kavri read"},
      {{"read", "demo", "0", "--u8", "--u16"}, "excludes", "usage: kavri read"},
      {{"write", "demo", "0"}, "give either HEXBYTES or one of", "usage: kavri write"},
      {{"write", "demo", "0", "abc"}, "odd number of hex digits", "usage: kavri write"},
      {{"write", "demo", "0", "--u8", "256"}, "--u8 \"256\" is out of range", "usage: kavri write"},
      {{"write", "demo", "0", "00", "--u8", "1"}, "give either HEXBYTES or one of", "usage: kavri write"},
      {{"wait", "demo", "0", "1", "--width", "3"}, "--width \"3\" must be 1, 2 or 4", "usage: kavri wait"},
      {{"wait", "demo", "0", "0x100", "--width", "1"}, "VALUE \"0x100\" is out of range", "usage: kavri wait"},
      {{"wait", "demo", "0", "1", "--timeout", "4294967295"},
       "--timeout \"4294967295\" is out of range",
       "usage: kavri wait"},
      {{"inport", "demo", "0x10000"}, "PORT \"0x10000\" is out of range", "usage: kavri inport"},
      {{"outport", "demo", "0x300", "0x1ff"}, "VALUE \"0x1ff\" is out of range", "usage: kavri outport"},
      {{"control", "demo", "2147483648"}, "VALUE \"2147483648\" is out of range", "usage: kavri control"},
      {{"register", "demo", "--size", "4K"}, "--phys is required", "usage: kavri register"},
      {{"register", "demo", "--phys", "0", "--size", "4G"}, "--size \"4G\" is not a number", "usage: kavri register"},
      {{"register", "demo", "--phys", "0", "--size", "1", "--port", "0"},
       "port 0 ends the driver's port list",
       "usage: kavri register"},
      {{"register", "toolongname", "--phys", "0", "--size", "1"}, "longer than 8 characters", "usage: kavri register"},
      {{"rename", "demo", ""}, "NEW is empty", "usage: kavri rename"},
      {{"trace"}, "kavri: trace: a command is required", "usage: kavri trace"},
      {{"trace", "bogus"}, "kavri: trace: unknown command \"bogus\"", "usage: kavri trace"},
      {{"trace", "level", "1.5"}, "N \"1.5\" is not a number", "usage: kavri trace level"},
      {{"error", "013"}, "CODE \"013\" has a leading zero", "usage: kavri error"},
      {{"list", "--save", "a", "--from", "b"}, "excludes", "usage: kavri list"},
      {{"read", "demo", "0", "--width", "4", "--u32"}, "excludes", "usage: kavri read"},
      {{"read", "demo", "0", "4", "--width", "4"}, "LENGTH cannot be given with", "usage: kavri read"},
      {{"read", "demo", "0", "--width", "8"}, "--width \"8\" must be 1, 2 or 4", "usage: kavri read"},
      {{"write", "demo", "0", "--width", "2"}, "give either HEXBYTES or one of", "usage: kavri write"},
      {{"write", "demo", "0", "1", "2", "--width", "1"}, "--width takes one VALUE, not 2", "usage: kavri write"},
      {{"write", "demo", "0", "0x100", "--width", "1"}, "VALUE \"0x100\" is out of range", "usage: kavri write"},
      {{"write", "demo", "0", "--u8", "1", "--width", "1"}, "give either HEXBYTES or one of", "usage: kavri write"},
      {{"wait", "demo", "0", "0x100", "--u8"}, "VALUE \"0x100\" is out of range", "usage: kavri wait"},
      {{"inport", "demo", "0x300", "--u8", "--width", "2"}, "excludes", "usage: kavri inport"},
      {{"outport", "demo", "0x300", "0x10000", "--u16"}, "VALUE \"0x10000\" is out of range", "usage: kavri outport"},
      {{"--version", "--bogus"}, "--bogus", "usage: kavri [--simulate] COMMAND"},
  };
  for (const auto& c : cases) {
    // Used only to name the failing case. An empty argument, as in the rename row, shows up as
    // nothing but an extra space.
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE("kavri " + joined);
    const Result r = Kavri(c.args);
    EXPECT_EQ(r.status, 64) << r;
    // The usage text belongs on the error stream, so a script that captures the output of a wrong
    // call gets nothing it could take for data.
    EXPECT_EQ(r.out, "") << r;
    const std::vector<std::string> lines = Lines(r.err);
    // An assertion, because the checks below index both lines. When it fails the whole test ends
    // and the remaining cases are not run.
    ASSERT_EQ(lines.size(), 2u) << r;
    // Checked apart from the message, since many rows give only a fragment from the middle of the
    // line, such as "excludes".
    EXPECT_THAT(lines[0], StartsWith("kavri: "));
    EXPECT_THAT(lines[0], HasSubstr(c.message));
    EXPECT_THAT(lines[1], StartsWith(c.usage));
  }
}

// Opening /dev/full succeeds but each write to it fails with ENOSPC, so the error appears only
// when output is written or flushed. A shell is started to make the redirection; kavri is the last
// command it runs, so kavri's status becomes the shell's, and the error stream is still captured.
TEST_F(CliTest, OutputThatCannotBeWrittenIsAFailure) {
  const Result r = KavriWith({"-c", std::string(kKavri) + " error 13 >/dev/full"}, Env(), "/bin/sh");
  EXPECT_EQ(r.status, 74) << r;
  EXPECT_EQ(r.err, "kavri: the output could not be written\n");
}

}  // namespace
}  // namespace kavri::tool::testing
