// orvo load: the mix it reads, and runs against a real server of the server tests' region.
#include "server/load.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "engine/definitions.h"
#include "vexa/testing.h"

namespace host {
namespace {

// Tests the load driver at two levels. LoadMix calls load::readMix directly on small workload
// files, while the LoadTest cases run the orvo command against a server that SetUp starts in a
// scratch region for each test. Those cases judge a run by its exit code and its printed output,
// from which row() picks the counts of one transaction. TearDown stops the server unless the test
// has done so and cleared started.
const std::string kOrvo = KELVOR_BIN_DIR "/orvo";

// Standard error is merged into the returned text, so a test can look for the summary table and
// for error messages in the same string.
std::string run(const std::string& args, int* rc) {
  return testing_support::runCommand(kOrvo + " " + args + " 2>&1", rc);
}

TEST(LoadMix, IsReadFromTheWorkloadAndTheMixOption) {
  testing_support::ScratchDir dir;
  // ACSC has no weight and so gets the default of 1. Its three inputs are counted as written,
  // because readMix checks key names but leaves placeholders to be filled in during the run.
  std::ofstream(dir.file("w.toml")) << "[[transaction]]\nid = \"INQY\"\nweight = 4\n"
                                       "input = [\"INQY A{1-9:3}\"]\n"
                                       "[[transaction]]\nid = \"ACSC\"\n"
                                       "input = [\"ACSC\", \"x\", \"@PF3\"]\n";
  std::ofstream(dir.file("bad.toml")) << "[[transaction]]\nweight = 1\n";
  std::ofstream(dir.file("key.toml"))
      << "[[transaction]]\nid = \"A\"\ninput = [\"A\", \"@PF99\"]\n";
  // One more than kMaxWeight, the smallest weight that is refused.
  std::ofstream(dir.file("heavy.toml")) << "[[transaction]]\nid = \"A\"\nweight = 1000000000001\n";
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);  // read, it would wait for a writer
  struct Case {
    std::string workload, mix;
    bool ok;
    // An error is compared only at its beginning, so the texts in the table may stop short of the
    // full message.
    std::string want;  // "ID:WEIGHT:INPUTS ..." or the error's beginning
  } cases[] = {
      {"w.toml", "", true, "INQY:4:1 ACSC:1:3"},
      {"w.toml", "ACSC=2,INQY=0,KLVN=5", true, "ACSC:2:3 KLVN:5:1"},
      {"", "NULL", true, "NULL:1:1"},
      {"", "", false, "no transactions to submit"},
      {"", "TOOLONG=1", false, "--mix: \"TOOLONG=1\""},
      {"", "A=-1", false, "--mix: \"A=-1\""},
      {"", "A=x", false, "--mix: \"A=x\""},
      {"", "A=", false, "--mix: \"A=\""},
      {"", "A=1000000000001", false, "--mix: \"A=1000000000001\""},
      {"", "A=1000000000000,B=1000000000000", true, "A:1000000000000:1 B:1000000000000:1"},
      {"heavy.toml", "", false, dir.file("heavy.toml") + ": transaction A: weight 1000000000001"},
      {".", "", false, dir.file(".") + ": not a regular file"},
      {"fifo", "", false, dir.file("fifo") + ": not a regular file"},
      {"bad.toml", "", false, dir.file("bad.toml") + ": every [[transaction]] needs an id"},
      {"missing.toml", "", false,
       dir.file("missing.toml") + ": cannot be opened: No such file or directory"},
      {"key.toml", "", false, dir.file("key.toml") + ": transaction A: no key PF99"},
  };
  for (const Case& c : cases) {
    load::Options o;
    // An empty name leaves the option empty, which readMix takes as no workload file, not as a
    // file to open.
    if (!c.workload.empty()) o.workload = dir.file(c.workload);
    o.mix = c.mix;
    std::vector<load::MixEntry> mix;
    std::string error;
    ASSERT_EQ(load::readMix(o, &mix, &error), c.ok) << c.workload << " " << c.mix << ": " << error;
    if (!c.ok) {
      // rfind with position 0 matches only at the start of the string, so this is a prefix test.
      EXPECT_EQ(error.rfind(c.want, 0), 0u) << error;
      continue;
    }
    std::string got;
    // The order counts too: --mix sets it. With "ACSC=2,INQY=0,KLVN=5", ACSC keeps its three
    // workload inputs, INQY is dropped for its zero weight and KLVN, unknown to the workload, gets
    // its id as its one input: "ACSC:2:3 KLVN:5:1".
    for (const load::MixEntry& m : mix)
      got += (got.empty() ? "" : " ") + m.tranid + ":" + std::to_string(m.weight) + ":" +
             std::to_string(m.inputs.size());
    EXPECT_EQ(got, c.want) << c.mix;
  }
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(KELVOR_SOURCE_DIR "/engine/testprogs/server_region.toml");
    std::stringstream defs;
    defs << in.rdbuf();
    std::ofstream(dir.file("region.toml")) << defs.str();
    Definitions d;
    std::string error;
    // A failed assertion here ends SetUp and the test body is not run. TearDown still is, with
    // started false, so it does not try to stop a server that never came up.
    ASSERT_TRUE(loadDefinitions(dir.file("region.toml"), &d, &error)) << error;
    ASSERT_TRUE(writeDefinitionFile(dir.path(), d, &error)) << error;
    // TSTP's weight defaults to 1, so about three runs in four are NULL. A TSTP run counts as
    // three tasks, one for each input.
    std::ofstream(dir.file("work.toml")) << "[[transaction]]\nid = \"NULL\"\nweight = 3\n"
                                            "input = [\"NULL {seq:4}\"]\n"
                                            "[[transaction]]\nid = \"TSTP\"\n"
                                            "input = [\"TSTP a\", \"b\", \"end\"]\n";
    // Set before the start command, because a child process inherits the environment as it is when
    // it is launched.
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR, 1);
    int rc;
    std::string out = run("start " + dir.path() + " --workers 2", &rc);
    ASSERT_EQ(rc, 0) << out;
    started = true;
  }
  void TearDown() override {
    int rc;
    if (started) run("stop " + dir.path() + " --timeout 5", &rc);
  }

  // The summary row of one transaction: submitted, ended, abended, not run.
  static std::vector<long> row(const std::string& out, const std::string& id) {
    std::istringstream in(out);
    // The heading and the progress lines are passed over, as they do not begin with the id
    // followed by four numbers. An id without a row gives an empty vector, so callers check for
    // size 4 before they index it.
    for (std::string l; std::getline(in, l);) {
      std::istringstream w(l);
      std::string first;
      long a, b, c, d;
      if (w >> first && first == id && w >> a >> b >> c >> d) return {a, b, c, d};
    }
    return {};
  }

  testing_support::ScopedNamespace ns{"load"};
  testing_support::ScratchDir dir;
  bool started = false;
};

TEST_F(LoadTest, RunsTheMixFromSeveralTerminals) {
  int rc;
  std::string out = run(
      "load " + dir.path() + " --workload " + dir.file("work.toml") + " --tasks 60 --terminals 3",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  std::vector<long> null = row(out, "NULL"), tstp = row(out, "TSTP"), total = row(out, "total");
  ASSERT_EQ(null.size(), 4u) << out;
  ASSERT_EQ(tstp.size(), 4u) << out;
  EXPECT_EQ(null[0], null[1]);
  EXPECT_EQ(tstp[0], tstp[1]);
  // A terminal claims all three inputs of a run at once, so reaching --tasks cannot cut a
  // conversation short.
  EXPECT_EQ(tstp[0] % 3, 0) << "a pseudo-conversation runs to its end";
  EXPECT_GE(total[0], 60);
  // The last claim can start at a count of 59 and take three tasks, which makes 62. Once the count
  // has reached 60, further claims fail.
  EXPECT_LE(total[0], 62);
  EXPECT_EQ(total[3], 0);
  // Not on a terminal: plain progress lines.
  EXPECT_TRUE(
      std::regex_search(out, std::regex(R"(\n?\d+/60 tasks  \d+/s  0 errors  [0-9.]+ s\n)")))
      << out;
}

// TSTC converses: it sends a map and RECEIVEs again in the same run, so its two inputs are one
// task; a run with fewer inputs than the task asks for cannot be run.
TEST_F(LoadTest, AConversationalTaskTakesTheRunsNextInputs) {
  std::ofstream(dir.file("conv.toml")) << "[[transaction]]\nid = \"TSTC\"\n"
                                          "input = [\"TSTC\", \"x\"]\n";
  // Without an input key the run has the id as its only input, one fewer than the task asks for.
  std::ofstream(dir.file("short.toml")) << "[[transaction]]\nid = \"TSTC\"\n";
  int rc;
  // --tasks counts claimed inputs, two for each run here, so 6 allows three runs. The first input
  // of a run adds nothing to the table, because its task is still waiting and is recorded when it
  // ends.
  std::string out = run("load " + dir.path() + " --workload " + dir.file("conv.toml") +
                            " --tasks 6 --terminals 2 --quiet",
                        &rc);
  ASSERT_EQ(rc, 0) << out;
  std::vector<long> tstc = row(out, "TSTC");
  ASSERT_EQ(tstc.size(), 4u) << out;
  EXPECT_EQ(tstc[0], tstc[1]);
  EXPECT_EQ(tstc[3], 0);
  out = run("load " + dir.path() + " --workload " + dir.file("short.toml") +
                " --tasks 2 --terminals 1 --quiet",
            &rc);
  // Running out of inputs while a task waits stops the whole load and is reported as an error,
  // hence exit code 1.
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("waits for more terminal input"), std::string::npos) << out;
}

TEST_F(LoadTest, ATaskThatCannotRunMakesTheExitCodeOne) {
  int rc;
  // A task that is not run is counted as an error but does not stop the load, so both transactions
  // are submitted until the half second is over.
  std::string out = run("load " + dir.path() + " --mix NULL=1,NOPE=1 --duration 0.5 --quiet", &rc);
  EXPECT_EQ(rc, 1) << out;
  std::vector<long> nope = row(out, "NOPE");
  ASSERT_EQ(nope.size(), 4u) << out;
  EXPECT_GT(nope[3], 0);
  // Tasks that could not run still get a row, with their count in the last of the four columns
  // alone.
  EXPECT_EQ(nope[1] + nope[2], 0);
  EXPECT_NE(out.find("could not run"), std::string::npos) << out;
}

// What once ended in SIGFPE, a skewed mix, a lost table or a wait, run against the server: each
// ends with its exit code and, when refused, its message.
TEST_F(LoadTest, RefusesWhatCannotWorkAndRunsTheLimits) {
  // The first range covers all 64-bit values: its span plus one would wrap to 0 and be used as a
  // divisor, so the driver has a separate case for it. The second has just two values, at the
  // upper limit, where the sum must not overflow.
  std::ofstream(dir.file("wide.toml"))
      << "[[transaction]]\nid = \"NULL\"\n"
         "input = [\"NULL {-9223372036854775808-9223372036854775807:3}\"]\n"
         "[[transaction]]\nid = \"READ\"\ninput = [\"READ "
         "{9223372036854775806-9223372036854775807:1}\"]\n";
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Cases with exit code 0 must get as far as the summary's total row; those with 2 are refused
  // before a terminal connects. The weights 2147483647, 2147483647 and 2 add up to exactly 2^32,
  // which would be 0 in 32 bits. In "1e3" the number ends at the e, and the characters left over
  // make it invalid.
  struct Case {
    std::string args;
    int rc;
    std::string said;  // in the output
  } cases[] = {
      {"--workload " + dir.file("wide.toml") + " --tasks 40", 0, "total"},
      {"--mix NULL=2147483647,READ=2147483647,TSTP=2 --tasks 40", 0, "total"},
      {"--mix NULL=1000000000000,READ=1000000000000 --tasks 40", 0, "total"},
      {"--mix NULL --tasks 5 --table /nonexistent/x", 2,
       "--table /nonexistent/x: cannot be written: No such file or directory"},
      {"--workload " + dir.file("fifo") + " --tasks 5", 2, "fifo: not a regular file"},
      {"--workload " + dir.path() + " --tasks 5", 2, dir.path() + ": not a regular file"},
      {"--workload nothere.toml --tasks 5", 2,
       "nothere.toml: cannot be opened: No such file or directory"},
      {"--mix NULL=1e3 --tasks 5", 2, "is not ID=WEIGHT"},
  };
  for (const Case& c : cases) {
    int rc;
    std::string out = run("load " + dir.path() + " " + c.args + " --quiet --terminals 2", &rc);
    EXPECT_EQ(rc, c.rc) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << c.args << "\n" << out;
  }
  // The refused --table path must not have been created.
  EXPECT_FALSE(std::ifstream("/nonexistent/x").good());
}

// Two weights near 2^31 each, a sum past 2^32: about one half each.
TEST_F(LoadTest, LargeWeightsSplitAsTheyAsk) {
  int rc;
  std::string out =
      run("load " + dir.path() +
              " --mix NULL=2000000000,READ=2000000000 --tasks 400 --quiet --terminals 4",
          &rc);
  ASSERT_EQ(rc, 0) << out;
  std::vector<long> null = row(out, "NULL"), read = row(out, "READ");
  ASSERT_EQ(null.size(), 4u) << out;
  ASSERT_EQ(read.size(), 4u) << out;
  // Exactly 400, without the overshoot of longer runs: each id is its own single input here, so
  // every claim takes one task.
  EXPECT_EQ(null[0] + read[0], 400) << out;
  EXPECT_GT(null[0], 140) << out;  // 1:1 gives 200 each; seven standard deviations are 70
  EXPECT_GT(read[0], 140) << out;
}

TEST_F(LoadTest, NoServerIsAFailure) {
  int rc;
  std::string out = run("stop " + dir.path(), &rc);
  ASSERT_EQ(rc, 0) << out;
  // Tells TearDown that there is no server left to stop.
  started = false;
  out = run("load " + dir.path() + " --mix NULL --tasks 5 --quiet", &rc);
  // The region directory still exists, so it is the connection that fails. The terminal records
  // that as an error, and run() returns 1 rather than the 2 of bad options.
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("no server is running"), std::string::npos) << out;
}

}  // namespace
}  // namespace host
