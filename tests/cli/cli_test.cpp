// The programs as a user meets them: --help answers with the usage and exit code 0 for every
// program and subcommand, a mistyped subcommand is named with the nearest one, and a line that
// names no transaction says so plainly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "area/nearest.h"
#include "vexa/testing.h"

namespace {

struct Ran {
  int rc;
  std::string out, err;
};

// Runs a program of the build with these arguments (a shell word list), in dir, with the
// environment settings env ("NAME=value ...") added.
Ran run(const testing_support::ScratchDir& dir, const std::string& command,
        const std::string& env = "") {
  Ran r;
  r.out = testing_support::runCommand("cd " + dir.path() + " && " + env + " " KELVOR_BIN_DIR "/" +
                                          command + " 2>" + dir.file("err.txt"),
                                      &r.rc);
  std::ifstream f(dir.file("err.txt"));
  r.err.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return r;
}

TEST(Cli, HelpPrintsTheUsageOfEveryProgramAndSubcommand) {
  testing_support::ScratchDir dir;
  struct Case {
    const char* command;
    const char* usage;  // what the usage text holds
  };
  const Case cases[] = {
      {"orvo --help", "Usage: "},
      {"orvo -h", "Subcommands:"},
      {"orvo define --help", "orvo define [OPTIONS] REGION FILE"},
      {"orvo exec --help", "orvo exec [OPTIONS] REGION TRANID [DATA]"},
      {"orvo start --help", "orvo start [OPTIONS] REGION"},
      {"orvo submit --help", "orvo submit [OPTIONS] REGION LINE"},
      {"orvo status --help", "orvo status [OPTIONS] REGION"},
      {"orvo stop --help", "orvo stop [OPTIONS] REGION"},
      {"orvo load --help", "orvo load [OPTIONS] REGION"},
      {"orvo terminal --help", "orvo terminal [OPTIONS] REGION"},
      {"orvo metrics --help", "orvo metrics [OPTIONS] [REGION...]"},
      {"recmgr --help", "usage: recmgr create PATH"},
      {"recmgr -h", "       recmgr stat PATH"},
      {"recmgr load --help", "recmgr load PATH TEXT-FILE"},
      {"klvdksin --help", "usage: klvdksin (no arguments"},
      {"klvtrsin --help", "usage: klvtrsin (no arguments"},
      {"bankgen --help", "usage: bankgen ACCOUNTS CUSTOMERS DIR"},
      {"klvbtrst -h", "usage: klvbtrst (no arguments)"},
      {"klvbtren --help", "usage: klvbtren SKIP LAST"},
      {"mapcheck --help", "usage: mapcheck MAP-DEFINITION-FILE"},
  };
  for (const Case& c : cases) {
    Ran r = run(dir, c.command);
    EXPECT_EQ(r.rc, 0) << c.command << "\n" << r.err;
    EXPECT_NE(r.out.find(c.usage), std::string::npos) << c.command << "\n" << r.out;
    EXPECT_EQ(r.err, "") << c.command;
  }
  // Help does nothing else: no file appears where the programs ran.
  std::remove(dir.file("err.txt").c_str());
  int rc;
  EXPECT_EQ(testing_support::runCommand("ls -A " + dir.path(), &rc), "");
}

TEST(Cli, AnUnknownSubcommandIsNamedWithTheNearestOne) {
  testing_support::ScratchDir dir;
  struct Case {
    const char* command;
    const char* message;
  };
  const Case cases[] = {
      {"orvo bogus", "orvo: there is no subcommand \"bogus\"; the nearest is \"status\""},
      {"orvo stat /tmp", "orvo: there is no subcommand \"stat\"; the nearest is \"status\""},
      {"orvo sumbit /tmp LINE",
       "orvo: there is no subcommand \"sumbit\"; the nearest is \"submit\""},
      {"orvo Start /tmp", "orvo: there is no subcommand \"Start\"; the nearest is \"start\""},
      {"recmgr lst x", "recmgr: there is no command \"lst\"; the nearest is \"list\""},
  };
  for (const Case& c : cases) {
    Ran r = run(dir, c.command);
    EXPECT_EQ(r.rc, 2) << c.command;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message) << c.command;
    EXPECT_EQ(r.out, "") << c.command;
  }
}

TEST(Cli, NearestNamePrefersTheOneNameTheWordBegins) {
  const std::vector<std::string> names = {"define", "exec", "start",    "submit", "status",
                                          "stop",   "load", "terminal", "metrics"};
  struct Case {
    const char* word;
    const char* nearest;
  };
  const Case cases[] = {
      {"stat", "status"},  // begins only "status", though "start" is one edit away
      {"st", "stop"},      // begins three: the fewest edits
      {"strat", "start"},  // two edits
      {"exce", "exec"},    // two edits, the first of equals
      {"terminals", "terminal"},
      {"", "exec"},  // four edits: "exec" and "stop" and "load", the first
  };
  for (const Case& c : cases) EXPECT_EQ(host::nearestName(c.word, names), c.nearest) << c.word;
  EXPECT_EQ(host::nearestName("x", {}), "");
}

TEST(Cli, ALineThatNamesNoTransactionIsRefusedPlainly) {
  testing_support::ScratchDir dir;
  Ran r = run(dir, "orvo submit " + dir.path() + " ''");
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err,
            "orvo: the line is empty: it begins with the transaction id (up to 4 characters), "
            "as in \"INQY A000000042\"\n");
  r = run(dir, "orvo submit " + dir.path() + " ' INQY A1'");
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find("orvo: the line begins with a blank: it begins with the transaction id"),
            std::string::npos)
      << r.err;
}

// A task whose program cannot be loaded is answered with the loader's reason and the
// directories it looked in, by a running server as by the console.
TEST(Cli, ASubmittedTaskWhoseProgramCannotBeLoadedSaysWhy) {
  testing_support::ScopedNamespace ns{"cli"};
  testing_support::ScratchDir dir, programs;
  std::ofstream(dir.file("region.toml")) << "[system]\napplid = \"CLI\"\nsysid = \"LOCL\"\n"
                                            "[[program]]\nname = \"GONE\"\n"
                                            "[[transaction]]\nid = \"TGON\"\nprogram = \"GONE\"\n";
  Ran r = run(dir, "orvo define " + dir.path() + " " + dir.file("region.toml"));
  ASSERT_EQ(r.rc, 0) << r.err;
  r = run(dir, "orvo start " + dir.path() + " --workers 1", "ORVO_PROGRAMS=" + programs.path());
  ASSERT_EQ(r.rc, 0) << r.err;
  Ran submitted = run(dir, "orvo submit " + dir.path() + " TGON");
  r = run(dir, "orvo stop " + dir.path());
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(submitted.rc, 1);
  const std::string said =
      "program GONE of transaction TGON cannot be loaded: GONE.so is in none of ";
  EXPECT_EQ(submitted.err.rfind("orvo: " + said, 0), 0u) << submitted.err;
  EXPECT_NE(submitted.err.find(programs.path() + ", " + dir.path() + "/programs, "),
            std::string::npos)
      << submitted.err;
  std::ifstream console(dir.file("console.log"));
  std::string all((std::istreambuf_iterator<char>(console)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("ORVO " + said), std::string::npos) << all;
}

// ./run demo DIR looks at DIR before it builds: a build directory that cannot be made would
// fail the run at once, so only the check can answer first.
TEST(Cli, TheDemoRefusesAnUnusableDirectoryBeforeItBuilds) {
  testing_support::ScratchDir dir;
  mkdir(dir.file("full").c_str(), 0755);
  std::ofstream(dir.file("full/notes.txt")) << "the user's own\n";
  std::ofstream(dir.file("plain")) << "a file\n";
  struct Case {
    std::string target, message;
  };
  const Case cases[] = {
      {dir.file("full"), "is not empty and not a demo region"},
      {dir.file("plain"), "is not a directory"},
      {dir.file("plain/below"), "cannot be made or written"},
  };
  for (const Case& c : cases) {
    Ran r;
    r.out = testing_support::runCommand("KELVOR_BUILD_DIR=/proc/kelvor-no-build " KELVOR_SOURCE_DIR
                                        "/run demo " +
                                            c.target + " 2>" + dir.file("err.txt"),
                                        &r.rc);
    std::ifstream f(dir.file("err.txt"));
    r.err.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    EXPECT_EQ(r.rc, 2) << c.target << "\n" << r.err;
    EXPECT_NE(r.err.find(c.target + " " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Building"), std::string::npos) << r.out;
  }
  // The user's file is where it was.
  std::ifstream kept(dir.file("full/notes.txt"));
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "the user's own");
}

}  // namespace
