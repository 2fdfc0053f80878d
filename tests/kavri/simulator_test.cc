// SPDX-License-Identifier: MIT
// kavri's commands against a private kavrimod-sim: version, register and
// list, the numbers they pass, the driver's refusals, memory, waits, ports,
// control, the trace, and snapshots saved to a file (some made by hand).
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <regex>

#include "cli_fixture.h"
#include "kavrimod.h"

namespace kavri::tool::testing {
namespace {

// Runs kavri one command at a time and compares its exit status and its output, mostly to the
// character. Commands share nothing but the driver and the files they name, so what one process
// registers or writes is checked by asking a later one, often through ListJson. Tests that need a
// driver call StartSimulator first, and many then call RegisterDemo for a device to work on. The
// snapshot tests at the end also feed kavri files, some built byte by byte with Put16, Put32 and
// Record.
TEST_F(CliTest, VersionShowsAllThreeVersionsAndTheDriversText) {
  StartSimulator();
  const Result r = Ok({"version"});
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r;
  EXPECT_THAT(lines[0], MatchesRegex("kavri [0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(lines[1], "library version 512 (0x200), accepts client versions 256 to 512");
  EXPECT_EQ(lines[2], "driver accepts library version 512");
  EXPECT_THAT(lines[3], StartsWith("driver text: kavrimod-sim "));

  const nlohmann::json json = nlohmann::json::parse(Ok({"version", "--json"}).out);
  // The JSON fields must agree with the text lines once their labels are cut off: "kavri " is 6
  // characters long and "driver text: " is 13.
  EXPECT_EQ(json["tool"], lines[0].substr(6));
  EXPECT_EQ(json["library"]["version"], 512);
  EXPECT_EQ(json["library"]["client_version_min"], 256);
  EXPECT_EQ(json["library"]["client_version_max"], 512);
  EXPECT_EQ(json["driver"]["status"], 0);
  EXPECT_EQ(json["driver"]["accepts_library"], true);
  EXPECT_EQ(json["driver"]["text"], lines[3].substr(13));
}

TEST_F(CliTest, RegisterThenListShowsTheDevice) {
  StartSimulator();
  EXPECT_EQ(Ok({"list"}).out, "no devices registered\n");
  // Ports 0x300 and 0x301 are neighbours and print as one range, while 0x310 stands alone. The
  // JSON further down keeps all three as separate numbers.
  const Result reg = Ok({"register", "demo", "--phys", "0xD0000", "--size", "4K", "--irq", "5", "--port", "0x300",
                         "--port", "0x301", "--port", "0x310"});
  EXPECT_EQ(reg.out, "registered demo: phys 0x000d0000, size 4K, irq 5, ports 0x300-0x301,0x310\n");

  const std::vector<std::string> lines = Lines(Ok({"list"}).out);
  ASSERT_EQ(lines.size(), 2u);
  // Words compares the cells without regard to padding, so the column positions need the separate
  // check on "PORTS" below.
  EXPECT_EQ(Words(lines[0]),
            (std::vector<std::string>{"NAME", "IRQ", "PHYS", "SIZE", "PORTS", "OPEN", "PID", "LINEAR"}));
  EXPECT_EQ(Words(lines[1]),
            (std::vector<std::string>{"demo", "5", "0x000d0000", "4K", "0x300-0x301,0x310", "no", "-", "-"}));
  EXPECT_EQ(lines[0].find("PORTS"), lines[1].find("0x300"));  // aligned

  const nlohmann::json json = ListJson();
  EXPECT_EQ(json["count"], 1);
  ASSERT_EQ(json["devices"].size(), 1u);
  const nlohmann::json& d = json["devices"][0];
  EXPECT_EQ(d["name"], "demo");
  EXPECT_EQ(d["bus"], 0);
  EXPECT_EQ(d["slot"], 0xFFFF);
  EXPECT_EQ(d["irq"], 5);
  EXPECT_EQ(d["phys_addr"], 0xD0000);
  EXPECT_EQ(d["mem_size"], 4096);
  EXPECT_EQ(d["ports"], nlohmann::json({0x300, 0x301, 0x310}));
  EXPECT_EQ(d["id"], "");
  EXPECT_EQ(d["open"], false);
  // A device that nobody has open has no process and no linear address. JSON says so with null,
  // where the table prints "-".
  EXPECT_TRUE(d["process_id"].is_null());
  EXPECT_TRUE(d["lin_addr"].is_null());
}

TEST_F(CliTest, NumbersReachTheDriverAsTheirValuesOrAreRefused) {
  StartSimulator();
  // The accepted rows mix decimal, hex and the K and M suffixes, up to the 16-bit limit 65535 for
  // the irq. The refused rows each break one rule: a leading zero as in "07", a value of 2^32
  // (4096M is 4096 * 1048576, and 0x100000000 is the same number), an irq of 65536, a minus sign,
  // or a fraction.
  const struct {
    const char* phys;
    const char* size;
    const char* irq;
    std::optional<uint32_t> phys_value, size_value, irq_value;  // nullopt: refused with 64
  } cases[] = {
      {"0xD0000", "4K", "5", 0xD0000, 4096, 5},
      {"851968", "0x1000", "0x0b", 851968, 4096, 11},
      {"0", "1M", "0", 0, 1048576, 0},
      {"0xffff0000", "64K", "65535", 0xFFFF0000, 65536, 65535},
      {"0x100000", "16M", "15", 0x100000, 16u << 20, 15},
      {"0xD0000", "4096", "07", std::nullopt, std::nullopt, std::nullopt},
      {"0xD0000", "4096M", "5", std::nullopt, std::nullopt, std::nullopt},
      {"0x100000000", "4K", "5", std::nullopt, std::nullopt, std::nullopt},
      {"0xD0000", "4K", "65536", std::nullopt, std::nullopt, std::nullopt},
      {"-1", "4K", "5", std::nullopt, std::nullopt, std::nullopt},
      {"0xD0000", "4.5K", "5", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--phys ") + c.phys + " --size " + c.size + " --irq " + c.irq);
    const Result r = Kavri({"register", "num", "--phys", c.phys, "--size", c.size, "--irq", c.irq});
    // An empty phys_value marks the whole row as refused, so the three optionals of a row must be
    // set or left empty together.
    if (!c.phys_value) {
      EXPECT_EQ(r.status, 64) << r;
      EXPECT_EQ(ListJson()["count"], 0);  // nothing reached the driver
      continue;
    }
    ASSERT_EQ(r.status, 0) << r;
    const nlohmann::json d = ListJson()["devices"][0];
    EXPECT_EQ(d["phys_addr"], *c.phys_value);
    EXPECT_EQ(d["mem_size"], *c.size_value);
    EXPECT_EQ(d["irq"], *c.irq_value);
    // The next row registers the same name again and expects either an empty list or its own
    // device at index 0, so this one has to go first.
    Ok({"discard", "num"});
  }
}

TEST_F(CliTest, TooManyPortsIsTheLibrarysStatus20) {
  StartSimulator();
  std::vector<std::string> args = {"register", "many", "--phys", "0xD0000", "--size", "4K"};
  // Makes 33 different ports, 0x301 to 0x321, one more than the 32 a record holds. The command
  // line lets them through, so the exit status is 20 and not the 64 of a usage error.
  for (int p = 1; p <= 33; ++p) {
    args.push_back("--port");
    args.push_back(std::to_string(0x300 + p));
  }
  const Result r = Kavri(args);
  EXPECT_EQ(r.status, 20) << r;
  EXPECT_EQ(r.err, "kavri: register many: Too many ports (status 20)\n");
  EXPECT_EQ(ListJson()["count"], 0);
}

TEST_F(CliTest, DriverRefusalsExitWithTheirStatus) {
  StartSimulator();
  RegisterDemo();
  // Each row has a single cause. The second "demo" asks for another address, so only its name
  // clashes; "other" has a new name and gives no irq or ports, so its memory, 0xD0800 to 0xD17FF,
  // is what conflicts.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"read", "nosuch", "0"}, 13, "kavri: open nosuch: Unknown device (status 13)\n"},
      {{"discard", "nosuch"}, 13, "kavri: discard nosuch: Unknown device (status 13)\n"},
      {{"register", "demo", "--phys", "0xE0000", "--size", "4K"},
       14,
       "kavri: register demo: Device already exists (status 14)\n"},
      {{"register", "other", "--phys", "0xD0800", "--size", "4K"},
       17,
       "kavri: register other: Resource conflict (status 17)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = Kavri(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.err, c.err);
    // A refused command must leave standard output empty, so that a script reading it never takes
    // an error for a result.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, RenameAndDiscard) {
  StartSimulator();
  RegisterDemo();
  EXPECT_EQ(Ok({"rename", "demo", "card1"}).out, "renamed demo to card1\n");
  EXPECT_EQ(ListJson()["devices"][0]["name"], "card1");
  EXPECT_EQ(Ok({"discard", "card1"}).out, "discarded card1\n");
  EXPECT_EQ(ListJson()["count"], 0);
}

TEST_F(CliTest, WriteThenReadBackAsDumpAndValues) {
  StartSimulator();
  RegisterDemo();
  // The hex arguments are joined and stored in the order typed: 4b 61 76 72 69 6d 6f 64.
  EXPECT_EQ(Ok({"write", "demo", "0x10", "4b617672", "696d6f64"}).out, "wrote 8 bytes at offset 0x10 of demo\n");
  EXPECT_EQ(Ok({"read", "demo", "0x10", "8"}).out, "00000010: 4b61 7672 696d 6f64                      Kavrimod\n");
  // Values are read little-endian: the bytes 4b 61 76 72 give 0x7276614b, and the first two alone
  // give 0x614b.
  EXPECT_EQ(Ok({"read", "demo", "0x10", "--u32"}).out, "0x7276614b\n");
  EXPECT_EQ(Ok({"read", "demo", "0x10", "--u16"}).out, "0x614b\n");
  EXPECT_EQ(Ok({"read", "demo", "0x11", "--u8"}).out, "0x61\n");

  EXPECT_EQ(Ok({"write", "demo", "0x20", "--u32", "0xdeadbeef"}).out, "wrote 4 bytes at offset 0x20 of demo\n");
  // The writes overlap and are not aligned. Offset 0x20 starts as ef be ad de, this write makes it
  // ef 34 12 de, and the single byte at 0x23 makes it ef 34 12 ff, which reads back as 0xff1234ef.
  EXPECT_EQ(Ok({"write", "demo", "0x21", "--u16", "0x1234"}).out, "wrote 2 bytes at offset 0x21 of demo\n");
  EXPECT_EQ(Ok({"write", "demo", "0x23", "--u8", "255"}).out, "wrote 1 byte at offset 0x23 of demo\n");
  EXPECT_EQ(Ok({"read", "demo", "0x20", "--u32"}).out, "0xff1234ef\n");

  const nlohmann::json json = nlohmann::json::parse(Ok({"read", "demo", "0x20", "--u32", "--json"}).out);
  EXPECT_EQ(json["device"], "demo");
  EXPECT_EQ(json["offset"], 0x20);
  EXPECT_EQ(json["length"], 4);
  // "data" holds the bytes in memory order, while "value" is the same four bytes taken as a
  // little-endian number.
  EXPECT_EQ(json["data"], "ef3412ff");
  EXPECT_EQ(json["value"], 0xFF1234EF);
  const nlohmann::json dump = nlohmann::json::parse(Ok({"read", "demo", "0x10", "3", "--json"}).out);
  EXPECT_EQ(dump["data"], "4b6176");
  // A plain dump has no width to read a number with, so "value" must be absent, not zero or null.
  EXPECT_FALSE(dump.contains("value"));

  // The default dump is 64 bytes: four lines from the offset given.
  const std::vector<std::string> lines = Lines(Ok({"read", "demo", "0x08"}).out);
  ASSERT_EQ(lines.size(), 4u);
  // Rows count from the requested offset and are not rounded down to a multiple of 16. The first
  // covers 0x08 to 0x17, so it shows eight untouched zero bytes and then the eight written at
  // 0x10; the fourth starts at 0x08 + 3 * 16 = 0x38.
  EXPECT_THAT(lines[0], StartsWith("00000008: 0000 0000 0000 0000 4b61 7672 696d 6f64  ........Kavrimod"));
  EXPECT_THAT(lines[3], StartsWith("00000038: "));
}

TEST_F(CliTest, MemoryOutsideTheWindowIsRefusedWith19) {
  StartSimulator();
  RegisterDemo();                                    // a 4096-byte window
  Ok({"write", "demo", "4094", "--u16", "0xabcd"});  // the window's last two bytes
  EXPECT_EQ(Ok({"read", "demo", "0xffe", "2"}).out, "00000ffe: cdab                                     ..\n");
  // The accesses end just past the window (4095 + 2 and 4093 + 4 are both 4097), start at its end,
  // or are longer than all of it. For 0xfffffffc plus 4 the sum is 2^32, which is 0 in 32 bits, so
  // a bounds check that adds in 32 bits would let it pass.
  const struct {
    std::vector<std::string> args;
    const char* operation;
  } cases[] = {
      {{"read", "demo", "4095", "2"}, "kavri: read demo: 2 bytes at offset 0xfff"},
      {{"read", "demo", "0", "4097"}, "kavri: read demo: 4097 bytes at offset 0x0"},
      {{"read", "demo", "0xfffffffc", "--u32"}, "kavri: read demo: 4 bytes at offset 0xfffffffc"},
      {{"write", "demo", "4096", "00"}, "kavri: write demo: 1 bytes at offset 0x1000"},
      {{"write", "demo", "4093", "--u32", "1"}, "kavri: write demo: 4 bytes at offset 0xffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const Result r = Kavri(c.args);
    EXPECT_EQ(r.status, 19) << r;
    EXPECT_THAT(r.err, StartsWith(c.operation));
    EXPECT_THAT(r.err, EndsWith("the memory window of 4096 bytes: Physical memory overrun (status 19)\n"));
  }
  // The refused write of 1 at 4093 would have put zeros into bytes 4094 and 4095 if it had stored
  // the part that fits, so finding 0xabcd intact shows that it stored nothing.
  EXPECT_EQ(Ok({"read", "demo", "0xffe", "--u16"}).out, "0xabcd\n");  // nothing was written past the window
  EXPECT_THAT(ListJson()["devices"][0]["open"], false);               // and every opening was closed
}

TEST_F(CliTest, WaitEndsWhenTheMemoryHoldsOrLeavesTheValue) {
  StartSimulator();
  RegisterDemo();
  Ok({"write", "demo", "0x40", "--u32", "0xc0ffee42"});
  EXPECT_EQ(Ok({"wait", "demo", "0x40", "0xc0ffee42"}).out, "demo at 0x40 holds 0xc0ffee42\n");
  // The value lies in memory as 42 ee ff c0, so the single byte at 0x41 is 0xee.
  EXPECT_EQ(Ok({"wait", "demo", "0x41", "0xee", "--width", "1"}).out, "demo at 0x41 holds 0xee\n");
  // With --change the wait ends when the memory differs from the value given. It already does, so
  // even a timeout of 0 must succeed.
  EXPECT_EQ(Ok({"wait", "demo", "0x40", "0", "--change", "--timeout", "0"}).out,
            "demo at 0x40 differs from 0x00000000\n");
}

TEST_F(CliTest, WaitThatTimesOutExits3) {
  StartSimulator();
  RegisterDemo();
  // Nothing writes to offset 0x40 in this test, so the value 1 never appears and the wait can only
  // run out.
  const Result r = Kavri({"wait", "demo", "0x40", "1", "--timeout", "50"});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_EQ(r.err, "kavri: wait on demo at 0x40: Timeout (status 3)\n");
  EXPECT_EQ(r.out, "");
  // A wait on the window's last bytes is the library's to refuse.
  const Result past = Kavri({"wait", "demo", "4092", "0"});
  // 4092 + 4 is 4096, so these bytes still lie inside the window. The message therefore lacks the
  // "memory window of 4096 bytes" text that refused reads and writes carry.
  EXPECT_EQ(past.status, 19) << past;
  EXPECT_EQ(past.err, "kavri: wait on demo at 0xffc: Physical memory overrun (status 19)\n");
}

TEST_F(CliTest, PortsAreWrittenAndReadBack) {
  StartSimulator();
  RegisterDemo();  // ports 0x300 and 0x301
  EXPECT_EQ(Ok({"outport", "demo", "0x300", "0x5a"}).out, "wrote 0x5a to port 0x300 of demo\n");
  EXPECT_EQ(Ok({"inport", "demo", "0x300"}).out, "0x5a\n");
  EXPECT_EQ(Ok({"outport", "demo", "0x300", "0xbeef", "--width", "2"}).out, "wrote 0xbeef to port 0x300 of demo\n");
  EXPECT_EQ(Ok({"inport", "demo", "0x300", "--width", "2"}).out, "0xbeef\n");
  // A two-byte write at 0x300 spans two ports, low byte first: 0xef goes to 0x300 and 0xbe to
  // 0x301.
  EXPECT_EQ(Ok({"inport", "demo", "0x301"}).out, "0xbe\n");
  const Result r = Kavri({"inport", "demo", "0x302"});
  // Port 0x302 is not one of demo's. The test leaves open which status refuses it, but it must be
  // a driver or library status from 1 to 21, not a usage error such as 64.
  EXPECT_GE(r.status, 1) << r;
  EXPECT_LE(r.status, 21) << r;
  EXPECT_THAT(r.err, MatchesRegex("kavri: read port 0x302 of demo: [A-Za-z ]+ \\(status [0-9]+\\)\n"));
}

TEST_F(CliTest, ControlPassesSignedValues) {
  StartSimulator();
  RegisterDemo();
  EXPECT_EQ(Ok({"control", "demo", "5"}).out, "passed control value 5 to demo\n");
  // The smallest 32-bit value starts with a dash, so this also shows that kavri takes it as the
  // value and not as an option.
  EXPECT_EQ(Ok({"control", "demo", "-2147483648"}).out, "passed control value -2147483648 to demo\n");
  EXPECT_EQ(Ok({"control", "demo", "0x7fffffff"}).out, "passed control value 2147483647 to demo\n");
}

TEST_F(CliTest, TraceLevelFlushAndDump) {
  StartSimulator();
  EXPECT_EQ(Ok({"trace", "level"}).out, "0\n");
  EXPECT_EQ(Ok({"trace", "level", "1"}).out, "trace level set to 1\n");
  EXPECT_EQ(Ok({"trace", "level"}).out, "1\n");
  RegisterDemo();
  const Result dump = Ok({"trace", "dump"});
  EXPECT_GE(Lines(dump.out).size(), 2u) << dump;  // at least the level read and the registration
  EXPECT_THAT(dump.out, HasSubstr("demo"));
  // What a dump took is gone; a flush empties the rest.
  Ok({"trace", "level", "0"});
  // This dump may still hold lines of commands run since the first one, so only the absence of
  // "demo" is checked. The level is 0 by now, so after the flush below nothing new is recorded and
  // the last dump must be empty.
  const Result again = Ok({"trace", "dump"});
  EXPECT_THAT(again.out, Not(HasSubstr("demo")));
  EXPECT_EQ(Ok({"trace", "flush"}).out, "trace flushed\n");
  EXPECT_EQ(Ok({"trace", "dump"}).out, "");
}

TEST_F(CliTest, TraceDumpFetchesMoreThanOnePiece) {
  StartSimulator();
  Ok({"trace", "level", "2"});                // with the bytes of every request and reply
  for (int i = 0; i < 12; ++i) Ok({"list"});  // three lines a run, two with 64 bytes in hex
  const Result dump = Ok({"trace", "dump"});
  // The output has to be longer than two pieces of the largest size, so a dump that stops after
  // the first piece fails here.
  EXPECT_GT(dump.out.size(), 2 * KAVRI_TRACE_CHUNK_MAX) << dump;
}

TEST_F(CliTest, TraceDumpLinesCarryTimeStampsAndPidKeepsOneProcess) {
  StartSimulator();
  Ok({"trace", "level", "2"});
  // A shell that names its pid and becomes kavri: that kavri's requests bear it.
  Child named({"/bin/sh", "-c", "echo $$; exec \"$0\" list", kKavri}, Env());
  const Result first = named.Finish();
  ASSERT_EQ(first.status, 0) << first;
  // The first line is the pid that the shell echoed. exec keeps the process id, so it is also the
  // pid of the kavri whose list follows it.
  const std::string pid = first.out.substr(0, first.out.find('\n'));
  // Leaves lines with a different pid in the trace, which --pid must filter out.
  Ok({"list"});  // another process
  const Result dump = Ok({"trace", "dump", "--pid", pid});
  const std::regex own("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z pid " + pid + " .*");
  const std::vector<std::string> lines = Lines(dump.out);
  ASSERT_GE(lines.size(), 3u) << dump;  // the snapshot and its bytes, at least
  for (const std::string& line : lines) {
    // The "in" and "out" lines hold the bytes of a request and bear no time or pid of their own,
    // so they are accepted by their prefix. Each other line must match the time stamp and the
    // chosen pid.
    EXPECT_TRUE(line.rfind("  in ", 0) == 0 || line.rfind("  out ", 0) == 0 || std::regex_match(line, own)) << line;
  }
  EXPECT_THAT(dump.out, HasSubstr("make device snapshot"));
}

TEST_F(CliTest, TraceDumpFollowsUntilInterrupted) {
  StartSimulator();
  Ok({"trace", "level", "1"});
  Ok({"trace", "flush"});
  // The follower and the registration may run in either order: the trace keeps a line until a dump
  // takes it, so "later" is shown even if the follower starts slowly.
  Child follow({kKavri, "trace", "dump", "--follow"}, Env());
  Ok({"register", "later", "--phys", "0xD0000", "--size", "4K"});
  // The signal must wait for this output. Sent earlier, it could end the follower before it had
  // shown anything.
  ASSERT_TRUE(follow.WaitForOutput("later")) << "the registration never showed in the followed trace";
  follow.Signal(SIGINT);
  const Result r = follow.Finish();
  // An interrupt is the normal way to end --follow, so it counts as success and prints no error.
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, SavedSnapshotRendersWithoutADriver) {
  StartSimulator();
  RegisterDemo();
  const std::string file = root_ + "/snapshot.bin";
  const Result live = Ok({"list", "--save", file});
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The file is the bare snapshot with no header of its own, which is why --from can judge a file
  // by its size alone.
  EXPECT_EQ(info.st_size, KAVRI_SNAPSHOT_SIZE);

  // Points kavri at a device directory that does not exist, so a list that still asked the driver
  // would fail instead of matching the live output.
  const std::map<std::string, std::optional<std::string>> no_driver = {{"KAVRIMOD_DEVICE_DIR", root_ + "/none"}};
  const Result saved = KavriWith({"list", "--from", file}, no_driver);
  EXPECT_EQ(saved.status, 0) << saved;
  EXPECT_EQ(saved.out, live.out);
  const Result json = KavriWith({"list", "--from", file, "--json"}, no_driver);
  EXPECT_EQ(nlohmann::json::parse(json.out)["devices"][0]["name"], "demo");
}

TEST_F(CliTest, SavedSnapshotOfTheWrongSizeIsRefused) {
  const std::string short_file = root_ + "/short.bin";
  const std::string long_file = root_ + "/long.bin";
  // One byte too few and one too many, so the size must match exactly. The short file's message
  // gives its true size, 1873, while the long one's says only "more than 1874".
  std::ofstream(short_file, std::ios::binary) << std::string(KAVRI_SNAPSHOT_SIZE - 1, '\0');
  std::ofstream(long_file, std::ios::binary) << std::string(KAVRI_SNAPSHOT_SIZE + 1, '\0');
  Result r = Kavri({"list", "--from", short_file});
  // The exit statuses follow sysexits.h: 65 for bad input data, 66 for an input that cannot be
  // opened and 73 for an output that cannot be created. No simulator runs yet, so --from is shown
  // to need none.
  EXPECT_EQ(r.status, 65) << r;
  EXPECT_EQ(r.err, "kavri: list --from: " + short_file + " holds 1873 bytes; a device snapshot is 1874 bytes\n");
  r = Kavri({"list", "--from", long_file});
  EXPECT_EQ(r.status, 65) << r;
  EXPECT_EQ(r.err,
            "kavri: list --from: " + long_file + " holds more than 1874 bytes; a device snapshot is 1874 bytes\n");
  r = Kavri({"list", "--from", root_ + "/missing.bin"});
  EXPECT_EQ(r.status, 66) << r;
  EXPECT_THAT(r.err, StartsWith("kavri: list --from: cannot open " + root_ + "/missing.bin"));
  r = Kavri({"list", "--save", root_ + "/no/such/dir/s.bin"});
  EXPECT_EQ(r.status, 10) << r;  // the snapshot comes first, and there is no driver
  StartSimulator();
  r = Kavri({"list", "--save", root_ + "/no/such/dir/s.bin"});
  EXPECT_EQ(r.status, 73) << r;
  EXPECT_THAT(r.err, StartsWith("kavri: list --save: cannot write " + root_ + "/no/such/dir/s.bin"));
}

// Byte helpers for snapshots made by hand, at the offsets of kavrimod.h.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
// Stores the low byte first: 40 becomes 28 00 00 00. Indexing a string is not checked, so `at` + 3
// must lie inside it.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Gives the byte offset of record `k`, counted from 0. Adding a KAVRI_RECORD_..._OFFSET to it
// gives the place of a field; `k` must stay below KAVRI_MAX_DEVICES.
size_t Record(uint32_t k) { return KAVRI_SNAPSHOT_RECORDS_OFFSET + KAVRI_RECORD_SIZE * k; }

TEST_F(CliTest, SavedSnapshotThatBreaksTheRulesIsReadWithinItsBytes) {
  // Count 9, every name and id unterminated, ports in use 40: nothing may be
  // read past the snapshot's 1874 bytes, and each breach is named.
  std::string s(KAVRI_SNAPSHOT_SIZE, 'A');
  Put16(s, KAVRI_SNAPSHOT_COUNT_OFFSET, 9);
  for (uint32_t k = 0; k < KAVRI_MAX_DEVICES; ++k) {
    Put32(s, Record(k) + KAVRI_RECORD_PORTS_IN_USE_OFFSET, 40);
    // Devices with an odd number are open. Device 1 therefore has a process id to show, made of
    // the fill byte 'A' (0x41) four times over: 0x41414141.
    Put32(s, Record(k) + KAVRI_RECORD_OPEN_FLAG_OFFSET, k % 2);
  }
  const std::string file = root_ + "/broken.bin";
  std::ofstream(file, std::ios::binary) << s;
  const Result r = Kavri({"list", "--from", file});
  // Broken rules are reported on standard error but do not fail the command, and the records are
  // still listed.
  EXPECT_EQ(r.status, 0) << r;
  const std::vector<std::string> lines = Lines(r.out);
  // One header line and 8 devices: the rows stop at the records that exist, although the count
  // says 9.
  ASSERT_EQ(lines.size(), 1u + KAVRI_MAX_DEVICES) << r;
  EXPECT_EQ(Words(lines[1])[0], "AAAAAAAAA");  // the whole 9-byte field, no further
  EXPECT_THAT(r.err, HasSubstr("kavri: list: the snapshot's count is 9, above the 8 records it holds"));
  EXPECT_THAT(r.err, HasSubstr("kavri: list: device 7: the id has no zero byte in its field"));
  EXPECT_THAT(r.err, HasSubstr("kavri: list: device 0: 40 ports in use, above the 32 the record holds"));

  const nlohmann::json json = nlohmann::json::parse(Kavri({"list", "--from", file, "--json"}).out);
  // JSON passes on the count as stored, 9, while its device array holds the 8 real records. In the
  // same way, 40 ports in use yield only the 32 stored ones.
  EXPECT_EQ(json["count"], 9);
  EXPECT_EQ(json["devices"].size(), KAVRI_MAX_DEVICES);
  EXPECT_EQ(json["devices"][7]["id"], std::string(KAVRI_ID_FIELD_SIZE, 'A'));
  EXPECT_EQ(json["devices"][0]["ports"].size(), KAVRI_MAX_PORTS);
  EXPECT_EQ(json["devices"][1]["process_id"], 0x41414141);
  EXPECT_FALSE(json["warnings"].empty());
}

TEST_F(CliTest, SavedSnapshotNamesAreShownEscaped) {
  std::string s(KAVRI_SNAPSHOT_SIZE, '\0');
  Put16(s, KAVRI_SNAPSHOT_COUNT_OFFSET, 1);
  // Overwrites four bytes with four, so the string keeps its size; any other length would shift
  // the later fields and make the file the wrong size. The zero fill after them ends the name.
  s.replace(Record(0) + KAVRI_RECORD_NAME_OFFSET, 4, "a\x1b\xff\\");
  const std::string file = root_ + "/names.bin";
  std::ofstream(file, std::ios::binary) << s;
  // The backslash is escaped as well, to \x5c. Otherwise a name that really contains the text
  // "\x1b" would look the same as one holding the control byte.
  EXPECT_EQ(Words(Lines(Ok({"list", "--from", file}).out)[1])[0], "a\\x1b\\xff\\x5c");
  // The parsed JSON string holds the same visible escapes as the table. A lone 0xff byte is not
  // valid UTF-8 and could not stand in JSON as it is.
  EXPECT_EQ(nlohmann::json::parse(Ok({"list", "--from", file, "--json"}).out)["devices"][0]["name"],
            "a\\x1b\\xff\\x5c");
}

}  // namespace
}  // namespace kavri::tool::testing
