// klvbtrst and klvbtren as the start-up program and the report start them: real processes
// on a statistics area and record-manager files made here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "area/area.h"
#include "area/area_testing.h"
#include "fmstats/fmstats.h"
#include "recmgr/recmgr.h"
#include "vexa/doscalls.h"
#include "vexa/testing.h"

namespace {

using area::FileDefRecord;

class FmStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memcpy(a.header()->achSysid, "LOCL", 4); }

  // A record-manager file with n records, defined in the area under `name`.
  FileDefRecord* define(const char* name, const char* sysid, int records, bool create = true) {
    std::string path = dir.file(std::string(name) + ".dat");
    if (create) {
      recmgr::CreateSpec spec{20, 0, 8, 0};
      uint16_t len = sizeof spec;
      EXPECT_EQ(recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, path.data(), 0, -1), 0);
      uint8_t pos[recmgr::kPositionBlockSize] = {};
      recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, path.data(), 0, -1);
      for (int i = 0; i < records; ++i) {
        char r[21];
        std::snprintf(r, sizeof r, "%08d%12s", i, "");
        uint16_t n = 20;
        recmgr::btrcall(recmgr::kInsert, pos, r, &n, nullptr, 0, -1);
      }
      recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, path.data(), 0, -1);
    }
    uint8_t key[area::kKeyLen];
    area::makeKey(key, name, 8, "    ");
    auto* r = a.as<FileDefRecord>(area::find_or_insert(a, area::kFileDefList, key));
    if (r == nullptr) std::abort();
    std::memset(r->achLocation, ' ', sizeof r->achLocation);
    std::memcpy(r->achLocation, path.data(), path.size());
    std::memcpy(r->achSysid, sysid, 4);
    return r;
  }

  // Runs a program in the scratch directory; returns its exit code (128 + signal).
  int run(const std::string& command) {
    std::string cmd = "cd '" + dir.path() + "' && " + command + " 2>stderr.txt";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  std::string log() {
    std::ifstream in(dir.file("klvstats.err"));
    std::string all, line;
    while (std::getline(in, line)) all += line + "\n";
    return all;
  }

  testing_support::ScopedNamespace ns{"fm"};
  testing_support::ScratchDir dir;
  testing_support::TestArea made;
  area::Area& a = made.a;
};

TEST_F(FmStatsTest, StartFiguresOfLocalFilesAndVersion) {
  FileDefRecord* local = define("CUSTOMER", "LOCL", 30);
  FileDefRecord* blank = define("ORDERS", "    ", 5);
  FileDefRecord* remote = define("REMOTE", "FAR1", 7);
  remote->cRecordsStart = 12345;
  EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtrst"), 0);
  EXPECT_EQ(local->cRecordsStart, 30u);
  EXPECT_EQ(local->sRecordLength, 20);
  EXPECT_EQ(local->sPageSize, static_cast<int16_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_GT(local->sUnusedPagesStart, 0);
  EXPECT_EQ(blank->cRecordsStart, 5u);
  EXPECT_EQ(remote->cRecordsStart, 12345u);  // no request for a remote file
  EXPECT_EQ(remote->sRecordLength, 0);
  EXPECT_EQ(a.header()->sFmVersionMinor, 9);  // LMDB 0.9
  EXPECT_EQ(local->cRecordsEnd, 0u);

  // After deletes the end figures follow.
  std::string path = dir.file("CUSTOMER.dat");
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, path.data(), 0, -1);
  char data[20], key[9] = "00000003";
  uint16_t n = 20;
  recmgr::btrcall(recmgr::kGetEqual, pos, data, &n, key, 0, -1);
  recmgr::btrcall(recmgr::kDelete, pos, nullptr, nullptr, nullptr, 0, -1);
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, path.data(), 0, -1);
  EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtren 0 1024"), 0);
  EXPECT_EQ(local->cRecordsEnd, 29u);
  EXPECT_EQ(local->cRecordsStart, 30u);
  EXPECT_EQ(log(), "");
}

TEST_F(FmStatsTest, EndWindowSkipsAndCountsRemoteOnes) {
  std::vector<FileDefRecord*> defs;
  for (int i = 0; i < 40; ++i) {
    char name[9];
    std::snprintf(name, sizeof name, "F%07d", i);
    defs.push_back(define(name, i == 20 ? "FAR1" : "LOCL", 1 + i % 3));
  }
  EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtren 16 16"), 0);
  for (int i = 0; i < 40; ++i) {
    bool examined = i >= 16 && i <= 32 && i != 20;
    EXPECT_EQ(defs[i]->sRecordLength, examined ? 20 : 0) << i;
  }
  EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtren 100 5"), 0);  // beyond the list: nothing
  EXPECT_EQ(defs[0]->sRecordLength, 0);
}

TEST_F(FmStatsTest, FailuresAreLoggedWithStatusPlus1000) {
  define("GONE", "LOCL", 0, false);  // defined, but no such file
  define("GOOD", "LOCL", 2);
  EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtren 0 1024"), 0);  // open failures leave the code alone
  EXPECT_EQ(log(), "KLVBTREN Error opening " + dir.file("GONE.dat") + " Rc=1012\n");
  EXPECT_TRUE(a.header()->fbFlags & area::kFlagErrorLogged);
  EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtrst"), 12);  // klvbtrst reports the highest status
}

// A local file defined without a location (the start-up program stores ".\" and NULs, or
// nothing at all) is named in the log and passed over; the files after it are done.
TEST_F(FmStatsTest, ALocalFileWithoutALocationIsNamedAndSkipped) {
  FileDefRecord* bare = define("BARE", "LOCL", 0, false);
  std::memset(bare->achLocation, 0, sizeof bare->achLocation);
  std::memcpy(bare->achLocation, ".\\", 2);
  FileDefRecord* empty = define("EMPTY", "    ", 0, false);
  std::memset(empty->achLocation, 0, sizeof empty->achLocation);
  FileDefRecord* good = define("GOOD", "LOCL", 2);
  EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtrst"), 0);
  EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtren 0 1024"), 0);
  EXPECT_EQ(log(),
            "KLVBTRST File BARE has no location, not opened\n"
            "KLVBTRST File EMPTY has no location, not opened\n"
            "KLVBTREN File BARE has no location, not opened\n"
            "KLVBTREN File EMPTY has no location, not opened\n");
  EXPECT_EQ(good->cRecordsStart, 2u);
  EXPECT_EQ(good->cRecordsEnd, 2u);
  EXPECT_EQ(bare->sRecordLength, 0);
}

// The record manager as the programs see it, with the close of one file failing.
int16_t closeFailsFor(uint16_t op, void* pos, void* data, uint16_t* len, void* key, uint16_t kl,
                      int16_t kn) {
  int16_t st = recmgr::btrcall(op, pos, data, len, key, kl, kn);
  if (op == recmgr::kClose && memmem(key, recmgr::kMaxLocation, "BADCLOSE", 8) != nullptr)
    return 80;
  return st;
}

TEST_F(FmStatsTest, FailingCloseRaisesTheExitCode) {
  testing_support::ScopedChdir cd(dir.path());
  define("AAA", "LOCL", 1);
  define("BADCLOSE", "LOCL", 2);
  define("ZZZ", "LOCL", 3);
  // In a child: the programs raise the priority of the process that runs them.
  EXPECT_EQ(testing_support::runChild([] { return fmstats::runEnd(0, 1024, closeFailsFor); }), 80);
  EXPECT_EQ(log(), "KLVBTREN Error closing file " + dir.file("BADCLOSE.dat") + " Rc=1080\n");
  EXPECT_EQ(testing_support::runChild([] { return fmstats::runStart(closeFailsFor); }), 80);
}

TEST_F(FmStatsTest, MissingSegmentsUsageAndRefusedPriority) {
  auto stderrText = [&] {
    std::ifstream err(dir.file("stderr.txt"));
    std::string line;
    std::getline(err, line);
    return line;
  };
  {
    testing_support::ScopedNamespace empty("fm-empty");
    // Without an area: logged, said on standard error, and not an exit code of success.
    EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtren 0 10"), fmstats::kNoArea);
    EXPECT_EQ(log(), "KLVBTREN Shared memory not allocated\n");
    EXPECT_EQ(stderrText(),
              "klvbtren: no statistics area (rc=2): the server is not running in this namespace");
    unlink(dir.file("klvstats.err").c_str());
    EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtrst"), fmstats::kNoArea);
    EXPECT_EQ(log(), "KLVBTRST Shared memory not allocated\n");
    EXPECT_EQ(stderrText().rfind("klvbtrst: no statistics area", 0), 0u);
    unlink(dir.file("klvstats.err").c_str());
    // Usage errors touch nothing.
    for (const char* args : {"", " 1", " abc def", " 1 2x", " -1 5", " 65536 0", " 1 2 3"}) {
      EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtren" + std::string(args)), 2) << args;
      EXPECT_EQ(stderrText(), "usage: klvbtren SKIP LAST (numbers from 0 to 65535)") << args;
    }
    EXPECT_EQ(run(KELVOR_BIN_DIR "/klvbtrst now"), 2);
    EXPECT_EQ(stderrText(), "usage: klvbtrst (no arguments)");
    EXPECT_NE(access(dir.file("klvstats.err").c_str(), F_OK), 0);
  }
  // Another user's area under this namespace cannot be reached, and the program says so.
  if (std::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  // The program loads the kernel layer from the build tree, which a checkout in a private
  // directory closes to the other user.
  if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups test -r " KELVOR_BIN_DIR
                  "/../lib/libkelvor_dos.so") != 0)
    GTEST_SKIP() << "the build tree cannot be read by another user (a private checkout)";
  EXPECT_EQ(
      run("setpriv --reuid=65534 --regid=65534 --clear-groups " KELVOR_BIN_DIR "/klvbtren 0 10"),
      fmstats::kNoArea);
  EXPECT_EQ(stderrText(),
            "klvbtren: the statistics area cannot be reached (rc=5): it belongs to another user");
}

TEST_F(FmStatsTest, RefusedPriorityRaiseIsLoggedAndWorkGoesOn) {
  if (std::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  FileDefRecord* r = define("CUSTOMER", "LOCL", 3);
  // Without CAP_SYS_NICE no process may raise its priority.
  EXPECT_EQ(
      run("setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice " KELVOR_BIN_DIR "/klvbtren 0 5"),
      0);
  EXPECT_EQ(log(), "KLVBTREN Priority bump not allowed\n");
  EXPECT_EQ(r->cRecordsEnd, 3u);
}

}  // namespace
