// The previous run's trace files and listing, moved aside by each server start into a folder named
// after that run's start, the last five kept: with real starts of a traced server, and the
// folder's name and the region's own files at their edges.
#include "server/runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/definitions.h"
#include "server/client.h"
#include "vexa/testing.h"

namespace host::server {
namespace {

const std::string kOrvo = KELVOR_BIN_DIR "/orvo";

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The local time a folder's name gives (YYYY-MM-DD_HH.MM.SS).
std::time_t folderTime(const std::string& name) {
  std::tm at{};
  if (std::sscanf(name.c_str(), "%d-%d-%d_%d.%d.%d", &at.tm_year, &at.tm_mon, &at.tm_mday,
                  &at.tm_hour, &at.tm_min, &at.tm_sec) != 6)
    return -1;
  at.tm_year -= 1900;
  at.tm_mon -= 1;
  at.tm_isdst = -1;
  return std::mktime(&at);
}

std::vector<std::string> folders(const std::string& region) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(region + "/traces", ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Runs, EachStartMovesThePreviousRunAsideAndKeepsTheLastFive) {
  testing_support::ScopedNamespace ns{"runs"};
  testing_support::ScratchDir dir;
  const std::string region = dir.path();
  std::string error;
  Definitions d;
  ASSERT_TRUE(loadDefinitions(KELVOR_SOURCE_DIR "/engine/testprogs/server_region.toml", &d, &error))
      << error;
  ASSERT_TRUE(writeDefinitionFile(region, d, &error)) << error;
  std::ofstream(region + "/klvstats.ini") << "/TR /XN\n";
  setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR, 1);

  struct Run {
    std::time_t began, ended;
    std::string trc, trn, rpt;
  };
  std::vector<Run> runs;
  std::vector<std::string> made;  // the folders the starts named, in order
  for (int k = 0; k < 7; ++k) {
    Run run;
    run.began = std::time(nullptr);
    int rc;
    std::string out =
        testing_support::runCommand(kOrvo + " start " + region + " --workers 2 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::string said = "orvo: the previous run's trace files are in " + region + "/traces/";
    size_t at = out.find(said);
    if (k == 0) {
      EXPECT_EQ(at, std::string::npos) << out;  // a first run has nothing to move
    } else {
      ASSERT_NE(at, std::string::npos) << out;
      std::string name = out.substr(at + said.size(), out.find('\n', at) - at - said.size());
      made.push_back(name);
      // The folder holds the previous run's files as they were, and is named after its start.
      const Run& previous = runs.back();
      std::string folder = region + "/traces/" + name;
      EXPECT_EQ(readFile(folder + "/klvstats.trc"), previous.trc) << name;
      EXPECT_EQ(readFile(folder + "/klvstats.trn"), previous.trn) << name;
      EXPECT_EQ(access((folder + "/klvstats.rpt").c_str(), F_OK) == 0, !previous.rpt.empty());
      if (!previous.rpt.empty()) {
        EXPECT_EQ(readFile(folder + "/klvstats.rpt"), previous.rpt);
      }
      std::time_t named = folderTime(name.substr(0, 19));
      EXPECT_GE(named, previous.began - 1) << name;
      EXPECT_LE(named, previous.ended + 1) << name;
      // The listing of the earlier run is not appended to by this one's.
      EXPECT_NE(access((region + "/klvstats.rpt").c_str(), F_OK), 0);
    }
    // 20 tasks: more than a buffer of either trace.
    for (int i = 0; i < 20; ++i) {
      client::Connection c;
      client::Reply reply;
      ASSERT_TRUE(c.open(region, &error)) << error;
      ASSERT_TRUE(c.input("NULL", &reply, &error, '\x7D', 0, false)) << error;
    }
    out = testing_support::runCommand(kOrvo + " stop " + region + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    // Every other run gets its listings.
    if (k % 2 == 1) {
      out = testing_support::runCommand(
          "cd " + region + " && " KELVOR_BIN_DIR "/klvdksin && " KELVOR_BIN_DIR "/klvtrsin", &rc);
      ASSERT_EQ(rc, 0) << out;
    }
    run.ended = std::time(nullptr);
    run.trc = readFile(region + "/klvstats.trc");
    run.trn = readFile(region + "/klvstats.trn");
    run.rpt = readFile(region + "/klvstats.rpt");
    ASSERT_GE(run.trc.size(), 512u);
    ASSERT_GE(run.trn.size(), 512u);
    runs.push_back(run);
    // The last five runs are kept, the newest among them.
    std::vector<std::string> newest(made.end() - std::min<size_t>(made.size(), kRunsKept),
                                    made.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(folders(region), newest) << k;
  }
}

TEST(Runs, TheStartIsTheLastMomentAtTheRecordsTimeOfDayBeforeTheFileWasWritten) {
  const char* tz = std::getenv("TZ");
  std::string saved = tz != nullptr ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t noon = 1798372800;  // 2026-12-27 12:00:00 UTC
  struct Case {
    int secondsOfDay;
    std::time_t after, start;
  };
  const Case cases[] = {
      {11 * 3600 + 59 * 60, noon, noon - 60},          // a minute before: that day
      {12 * 3600 + 30, noon, noon + 30},               // in the file system's grace
      {12 * 3600 + 5 * 60, noon, noon + 300 - 86400},  // later in the day: the day before
      {23 * 3600 + 59 * 60 + 59, noon - 12 * 3600 + 10, noon - 12 * 3600 - 1},  // over midnight
      {0, noon, noon - 12 * 3600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runStartBefore(c.secondsOfDay, c.after), c.start) << c.secondsOfDay;
  if (tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Runs, OnlyTheRunsOwnFilesMoveAndALinkedTracesFolderIsRefused) {
  testing_support::ScratchDir region, elsewhere;
  // No files: nothing is made.
  std::string error;
  EXPECT_EQ(keepPreviousRun(region.path(), &error), "");
  EXPECT_EQ(error, "");
  EXPECT_NE(access(region.file("traces").c_str(), F_OK), 0);
  // A listing alone is named by its last write; a directory under a run file's name stays.
  std::ofstream(region.file("klvstats.rpt")) << "listing\n";
  mkdir(region.file("klvstats.trc").c_str(), 0755);
  std::ofstream(region.file("klvstats.dat")) << "the reports stay\n";
  timespec times[2] = {{0, UTIME_OMIT}, {1798372800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, region.file("klvstats.rpt").c_str(), times, 0), 0);
  std::string kept = keepPreviousRun(region.path(), &error);
  std::tm at{};
  std::time_t t = 1798372800;
  localtime_r(&t, &at);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d_%H.%M.%S", &at);
  EXPECT_EQ(kept, region.file("traces/") + name) << error;
  EXPECT_EQ(readFile(kept + "/klvstats.rpt"), "listing\n");
  struct stat st;
  EXPECT_TRUE(stat(region.file("klvstats.trc").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_EQ(readFile(region.file("klvstats.dat")), "the reports stay\n");
  // A run of the same second gets a folder of its own.
  std::ofstream(region.file("klvstats.rpt")) << "again\n";
  ASSERT_EQ(utimensat(AT_FDCWD, region.file("klvstats.rpt").c_str(), times, 0), 0);
  EXPECT_EQ(keepPreviousRun(region.path(), &error), kept + "-2");
  // traces/ as a link elsewhere is not followed: the files stay, nothing is written there.
  std::filesystem::remove_all(region.file("traces"));
  ASSERT_EQ(symlink(elsewhere.path().c_str(), region.file("traces").c_str()), 0);
  std::ofstream(region.file("klvstats.trn")) << std::string(512, '\0');
  EXPECT_EQ(keepPreviousRun(region.path(), &error), "");
  EXPECT_NE(error.find("traces: not a directory of its own"), std::string::npos) << error;
  EXPECT_EQ(readFile(region.file("klvstats.trn")).size(), 512u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace host::server
