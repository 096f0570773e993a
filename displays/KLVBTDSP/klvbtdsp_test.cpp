// The system file manager display: klvbtren run through the command processor for each new
// page only, with its command line; the rows of local and remote files; a real klvbtren
// refreshing the current figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "displays/testing/display_test.h"
#include "recmgr/recmgr.h"

namespace displays_testing {
namespace {

// Runs the display against file definition records placed straight in the area and checks both the
// screen and the command line sent to the command processor. SetUp points COMSPEC at a script that
// only logs its arguments, so klvbtren does not run and the figures stay as the test set them. The
// last test removes that setting and lets the real klvbtren count a real file.
class FileManagerTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // A command processor that records how it was called.
    std::string script = dir.file("comspec.sh");
    // The bar between the two arguments shows that the whole klvbtren command arrives as one
    // argument after /c, with its double spaces intact. Appending means a second run would show as
    // a second line.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '" + dir.file("calls") +
                                 "'\n";
    chmod(script.c_str(), 0755);
    setenv("COMSPEC", script.c_str(), 1);
  }
  void TearDown() override { unsetenv("COMSPEC"); }

  // Reading also deletes the log, so a later call sees only the runs since this one. With no log
  // the stream yields an empty string, which is how the tests see that nothing ran.
  std::string calls() {
    std::ifstream in(dir.file("calls"));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(dir.file("calls").c_str());
    return all;
  }
  area::FileDefRecord* file(const char* name, const char* sysid) {
    auto* r = add<area::FileDefRecord>(area::kFileDefList, name, 8, nullptr);
    std::memcpy(r->achSysid, sysid, 4);
    return r;
  }
  void files(int n) {
    for (int i = 0; i < n; ++i) {
      char name[9];
      std::snprintf(name, sizeof name, "FILE%04d", i);
      file(name, "LOCL");
    }
  }

  testing_support::ScratchDir dir;
};

TEST_F(FileManagerTest, FirstEntryRunsKlvbtrenForPageZero) {
  files(3);
  FakeHost h = run("KLVBTDSP", "KLVB", {.byXctl = true});
  EXPECT_EQ(calls(), "/c|klvbtren.exe  0  16\n");
  const Sent& s = h.lastMap();
  EXPECT_EQ(s.at(37), "  System File Manager");
  EXPECT_EQ(s.line(0), "File name          File  Pagesize     Start     Start   Current   Current");
  EXPECT_EQ(s.line(3), "                                                Pages               Pages");
  EXPECT_EQ(h.returned->tranid, "KLVB");
}

TEST_F(FileManagerTest, KeysThatLeaveThePageRunNothing) {
  files(10);
  FakeHost h = page("KLVBTDSP", "KLVB", '8', 0);
  EXPECT_EQ(h.lastMap().at(1720), "Already at end");
  EXPECT_EQ(calls(), "");
  h = page("KLVBTDSP", "KLVB", '7', 0);
  EXPECT_EQ(h.lastMap().at(1720), "Already at start");
  EXPECT_EQ(calls(), "");
  h = page("KLVBTDSP", "KLVB", '\x7D', 0);  // ENTER redisplays, with fresh figures
  EXPECT_EQ(calls(), "/c|klvbtren.exe  0  16\n");

  // The first ten names repeat those added above. FILE0016 tops the page starting at 16 only if a
  // repeated name gives no second row.
  files(20);
  int16_t next = 0;
  h = page("KLVBTDSP", "KLVB", '8', 0, &next);
  EXPECT_EQ(next, 16);
  EXPECT_EQ(calls(), "/c|klvbtren.exe  16  16\n");
  EXPECT_EQ(h.lastMap().line(4).substr(0, 8), "FILE0016");
}

TEST_F(FileManagerTest, RowsOfLocalAndRemoteFiles) {
  area::FileDefRecord* local = file("CUSTOMER", "LOCL");
  // The lowest bit prints leftmost: 0x0005 sets bits 0 and 2, giving 1.1.....
  local->sFileFlags = 0x0005;
  local->sPageSize = 4096;
  local->cRecordsStart = 30;
  local->sUnusedPagesStart = 3;
  local->cRecordsEnd = 29;
  local->sUnusedPagesEnd = 2;
  // The count of 77 must not appear, since a remote row shows asterisks for its figures.
  file("FARAWAY", "REM1")->cRecordsStart = 77;
  // The tilde lies just above the last character shown as itself, so it prints as a dot; the blank
  // system id still gives a local row.
  area::FileDefRecord* odd = file("ODD\x7E", "    ");
  // Only the low byte is shown: bit 7 prints as the last 1 and bit 15 leaves no mark.
  odd->sFileFlags = static_cast<int16_t>(0x8080);
  FakeHost h = run("KLVBTDSP", "KLVB", {.byXctl = true});
  const Sent& s = h.lastMap();
  EXPECT_EQ(s.line(4), "CUSTOMER       1.1.....      4096        30         3        29         2");
  EXPECT_EQ(s.line(5), "FARAWAY        Remote           *         *         *         *         *");
  EXPECT_EQ(s.line(6), "ODD.           .......1         0         0         0         0         0");
}

TEST_F(FileManagerTest, TheDefaultCommandProcessorRunsTheRealKlvbtren) {
  unsetenv("COMSPEC");
  setenv("VEXA_PATH", KELVOR_BIN_DIR, 1);
  std::string path = dir.file("CUSTOMER.dat");
  recmgr::CreateSpec spec{20, 0, 8, 0};
  uint16_t len = sizeof spec;
  ASSERT_EQ(recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, path.data(), 0, -1), 0);
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, path.data(), 0, -1);
  for (int i = 0; i < 12; ++i) {
    char r[21];
    std::snprintf(r, sizeof r, "%08d%12s", i, "");
    // Eight digits and twelve blanks make 20 bytes; the terminator in r[20] is not part of the
    // record.
    uint16_t n = 20;
    recmgr::btrcall(recmgr::kInsert, pos, r, &n, nullptr, 0, -1);
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, path.data(), 0, -1);
  area::FileDefRecord* r = file("CUSTOMER", "LOCL");
  std::memset(r->achLocation, ' ', sizeof r->achLocation);
  std::memcpy(r->achLocation, path.data(), path.size());

  testing_support::ScopedChdir in(dir.path());
  FakeHost h = run("KLVBTDSP", "KLVB", {.byXctl = true});
  unsetenv("VEXA_PATH");
  // The record still holds the zero it had before the run unless klvbtren, a separate process, has
  // stored the 12 inserted records in the shared area.
  EXPECT_EQ(r->cRecordsEnd, 12u);
  EXPECT_EQ(h.lastMap().line(4).substr(0, 8), "CUSTOMER");
  EXPECT_NE(h.lastMap().line(4).find("        12"), std::string::npos);
}

}  // namespace
}  // namespace displays_testing
