// SPDX-License-Identifier: MIT
// kavrimod-sim report: a record drawn as a page, rendered by Debian's
// headless Chromium, and what its script drew read back from the DOM.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/private_simulator.h"

namespace {

using kavri::testing::ChildResult;
using kavri::testing::RunProgram;

const std::string kKavri = KAVRI_TOOL_PATH;
const std::string kSim = KAVRI_SIM_PATH;
const char* const kChromium = "/usr/bin/chromium";

// An unreadable file gives an empty string, so the search for the content policy in the page fails
// rather than passing on nothing.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, const std::regex& pattern) {
  // The braces stand for a default-constructed iterator, which is the end of every regex
  // iteration, so the distance is the number of matches that do not overlap.
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), {}));
}

class RecordReportTest : public kavri::testing::SimulatorTest {};

TEST_F(RecordReportTest, ThePageOfARecordShowsItsTimelineHistogramsAndFailuresInHeadlessChromium) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh --tests)";
  const std::string record = scratch() + "/run.jsonl";
  const std::string page = scratch() + "/run.html";
  // Register, outport and the first inport succeed with 2, 4 and 4 requests, the ten that the page
  // must at least show as ok. The failure is planted only after them, so it hits the second
  // inport. That inport and the read of an unknown device fail, and the closing true lets the
  // shell still end with 0.
  const std::string client = kKavri + " register net0 --phys 0xd0000 --size 4K --port 0x300 && " + kKavri +
                             " outport net0 0x300 0x5a && " + kKavri + " inport net0 0x300 && " + kSim +
                             " ctl fail read_port --status ILLEGAL_CALL >/dev/null && { " + kKavri +
                             " inport net0 0x300; " + kKavri + " read nosuch 0; true; }";
  const ChildResult run = RunProgram({kSim, "run", "--record", record, "--", "sh", "-c", client}, {});
  ASSERT_EQ(run.status, 0) << run;
  const ChildResult report = RunProgram({kSim, "report", record, "-o", page}, {});
  ASSERT_EQ(report.status, 0) << report;

  const std::string html = ReadAll(page);
  // The pattern looks for the two attributes anywhere in the text, even with blanks before the
  // equals sign.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"((src|href)\s*=)"))) << "no resource is fetched";
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos) << "and the page may fetch none";

  std::vector<std::string> argv = {kChromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + scratch() + "/chromium",
                                   "--dump-dom",
                                   "file://" + page};
  // Chromium does not run its sandbox as root, so the switch is added for that user only. It goes
  // in at begin() + 1 because the first element has to stay the program.
  if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  const ChildResult rendered = RunProgram(argv, {});
  ASSERT_EQ(rendered.status, 0) << rendered;
  const std::string& dom = rendered.out;

  // Drawn by the page's script: one rectangle per request, coloured by its
  // outcome, on a row per process and device.
  EXPECT_GE(Count(dom, std::regex(R"(<rect [^>]*class="request ok")")), 10u) << dom;
  EXPECT_EQ(Count(dom, std::regex(R"(<rect [^>]*class="request planted")")), 1u) << dom;
  // Only the open of nosuch counts as refused: the planted read_port has a class of its own, so
  // the two counts of one do not overlap.
  EXPECT_EQ(Count(dom, std::regex(R"(<rect [^>]*class="request refused")")), 1u) << "the unknown device";
  // The outport and the two inports each open net0 from a process of their own, which gives at
  // least three rows.
  EXPECT_GE(Count(dom, std::regex(R"(<text [^>]*class="row"[^>]*>pid \d+ · net0</text>)")), 3u) << dom;
  // A histogram per request kind, with its bars.
  EXPECT_EQ(Count(dom, std::regex(R"(<svg [^>]*class="histogram" data-kind="read_port")")), 1u) << dom;
  EXPECT_GE(Count(dom, std::regex(R"(<rect [^>]*class="bar")")), 8u) << dom;
  // The planted and the refused request listed with their lines.
  EXPECT_EQ(Count(dom, std::regex(R"(<tr class="failure"><td>\d+</td>)")), 2u) << dom;
  EXPECT_NE(dom.find("status 6, planted"), std::string::npos) << dom;
}

TEST_F(RecordReportTest, ReportRefusesARecordItCannotReadAndAPageItCannotWrite) {
  // Exit status 3 stands for a record that cannot be read, 1 below for a page that cannot be
  // written.
  const ChildResult missing = RunProgram({kSim, "report", scratch() + "/none.jsonl", "-o", scratch() + "/x.html"}, {});
  EXPECT_EQ(missing.status, 3) << missing;
  EXPECT_NE(missing.err.find("none.jsonl: No such file or directory"), std::string::npos) << missing;
  const std::string record = scratch() + "/run.jsonl";
  ASSERT_EQ(RunProgram({kSim, "run", "--record", record, "--", "true"}, {}).status, 0);
  // The record is a good one here and the output path is an existing directory, so only the
  // writing can fail.
  const ChildResult directory = RunProgram({kSim, "report", record, "-o", scratch()}, {});
  EXPECT_EQ(directory.status, 1) << directory;
  EXPECT_NE(directory.err.find("cannot write " + scratch()), std::string::npos) << directory;
}

}  // namespace
