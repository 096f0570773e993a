// The rows of the table displays checked against the area they show: task, program, file,
// browse, temporary-storage, transient-data and interval control.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "displays/testing/display_test.h"

namespace displays_testing {
namespace {

class TableDisplaysTest : public DisplayTest {
 protected:
  std::vector<std::string> rowsOf(const Sent& s) {
    std::vector<std::string> rows;
    for (int l = 4; l < 20 && !s.line(l).empty(); ++l) rows.push_back(s.line(l));
    return rows;
  }
  // Walks the list itself rather than a display's rows, so a test can see records that a display
  // added. The comma expression counts the record and then returns true to go on to the next.
  int count(const area::ListDef& list) {
    int n = 0;
    area::forEachRecord(a(), list, [&](uint8_t*) { return ++n, true; });
    return n;
  }
};

// TRN1 is added first but T.N2 is expected above it: rows follow the key bytes, and 0x01 sorts
// below 'R' although it shows as a point.
TEST_F(TableDisplaysTest, TaskControlRowsCountsPercentAveragesAndRemoteFlag) {
  area::TranRecord* t = tran("TRN1");
  t->cRuns = 3;
  t->cAbends = 1;
  t->msTotal = 4500;
  t->msMin = 1005;  // the single-precision factor makes it 1.01
  t->msMax = 2000;
  // A system id other than the local one gives the R flag; LOCL on the second transaction leaves
  // the flag blank.
  std::memcpy(t->achTranSysid, "REM1", 4);
  area::TranRecord* c = tran("T\x01N2");
  c->cRuns = 1;
  c->msTotal = c->msMin = c->msMax = 250;
  std::memcpy(c->achTranSysid, "LOCL", 4);
  tran("IDLE")->cClockStarts[0] = 5;  // never ran: no row
  // The display takes the total from the head record and does not add up the rows, so it is set by
  // hand here: 3 + 1 = 4, which makes the shares 75 and 25 percent.
  a().fixedAs<area::TranRecord>(area::kTranList.head)->cRuns = 4;

  FakeHost h = run("KLVKCDSP", "KLVK", {.byXctl = true});
  EXPECT_EQ(h.lastMap().line(2),
            "       name           Run     total    (secs)    (secs)    (secs)   Abended");
  EXPECT_EQ(rowsOf(h.lastMap()),
            (std::vector<std::string>{
                "         T.N2           1     25.00      0.25      0.25      0.25         0",
                "         TRN1 R         3     75.00      1.50      1.01      2.00         1"}));
}

TEST_F(TableDisplaysTest, ProgramControlAverageLoadAndProgramRemoteRule) {
  auto* p = add<area::ProgramUseRecord>(area::kProgramUseList, "PROGA", 8, "TRN1");
  // The average load time is 4020 ms / 4 loads = 1005 ms, which shows as 1.01 after rounding in
  // single precision.
  p->cLoads = 4;
  p->msLoad = 4020;
  p->cLink = 2;
  p->cLoad = 3;
  p->cXctl = 1;
  auto* q = add<area::ProgramUseRecord>(area::kProgramUseList, "PROGB", 8, "TRN2");
  // Leaves the load count at zero, so the row must show an average of 0.00 instead of dividing by
  // it.
  q->cLink = 1;
  // PROGA defined twice, once local and once remote: remote. PROGB has no definition.
  std::memcpy(add<area::ProgramDefRecord>(area::kProgramDefList, "PROGA", 8, nullptr)->achSysid,
              "LOCL", 4);
  // The extra "2" sets this record apart from the first definition of the same program, so the
  // lookup has to consider both; one remote definition is enough for the R.
  std::memcpy(add<area::ProgramDefRecord>(area::kProgramDefList, "PROGA", 8, "2")->achSysid, "REM1",
              4);

  FakeHost h = run("KLVPCDSP", "KLVP", {.byXctl = true});
  EXPECT_EQ(h.lastMap().line(1),
            "Program Xactn R     Times  Av. Load      Link      Load      Xctl");
  EXPECT_EQ(h.lastMap().line(2), "name     name      loaded      time ");
  EXPECT_EQ(rowsOf(h.lastMap()),
            (std::vector<std::string>{
                "PROGA    TRN1 R         4      1.01         2         3         1",
                "PROGB    TRN2           0      0.00         1         0         0"}));
}

TEST_F(TableDisplaysTest, FileControlAndBrowseRowsAndTheFileRule) {
  auto* f = add<area::FileUseRecord>(area::kFileUseList, "CUST", 8, "TRN1");
  // Slot i gets 10 - i, so each number on the screen tells which slot it came from. File control
  // shows slots 0 to 4 as 10 9 8 7 6; the browse display shows 5 2 1 4 3, which are slots 5, 8, 9,
  // 6 and 7.
  for (int i = 0; i < 10; ++i) f->count[i] = static_cast<uint32_t>(10 - i);
  add<area::FileUseRecord>(area::kFileUseList, "NODEF", 8, "TRN1")->count[0] = 7;
  // A blank system id counts as local, so CUST shows no R, while NODEF, which has no definition at
  // all, does.
  std::memcpy(add<area::FileDefRecord>(area::kFileDefList, "CUST", 8, nullptr)->achSysid, "    ",
              4);
  // Fixes the starting number of definitions, so that the later count of 2 can only come from
  // running the display.
  ASSERT_EQ(count(area::kFileDefList), 1);

  FakeHost h = run("KLVFCDSP", "KLVF", {.byXctl = true});
  EXPECT_EQ(h.lastMap().line(1),
            "File    Xactn R      Read     Write   Rewrite    Delete    Unlock");
  EXPECT_EQ(rowsOf(h.lastMap()),
            (std::vector<std::string>{
                "CUST     TRN1          10         9         8         7         6",
                "NODEF    TRN1 R         7         0         0         0         0"}));
  // The file without a definition got one, which holds only its key.
  EXPECT_EQ(count(area::kFileDefList), 2);

  h = run("KLVGCDSP", "KLVG", {.byXctl = true});
  EXPECT_EQ(h.lastMap().line(2),
            "name     name      Browse      Next  Previous    Browse    Browse");
  // Start browse, read next, read previous, reset browse, end browse.
  EXPECT_EQ(rowsOf(h.lastMap())[0],
            "CUST     TRN1           5         2         1         4         3");
  // Column 14 is the remote flag, after the file name (8), a blank, the transaction (4) and a
  // blank. NODEF stays remote even though it now has a definition.
  EXPECT_EQ(rowsOf(h.lastMap())[1].substr(14, 1), "R");
  // The lookup finds the definition added by the file control run and does not add a second one.
  EXPECT_EQ(count(area::kFileDefList), 2);
}

// Each key holds a byte below the blank, because the displays treat it differently: temporary
// storage shows a point, transient data and interval control show a blank.
TEST_F(TableDisplaysTest, QueueAndIntervalRows) {
  auto* ts = add<area::QueueRecord>(area::kTsQueueList, "TS\x01Q", 8, "TRN1");
  ts->count[0] = 1, ts->count[1] = 2, ts->count[2] = 3;
  auto* td = add<area::QueueRecord>(area::kTdQueueList, "TD\x01Q", 8, "TRN1");
  td->count[0] = 4, td->count[1] = 5, td->count[2] = 6;
  auto* ic = add<area::IntervalRecord>(area::kIntervalList, "TR\x02X", 8, "TRN1");
  // The values are numbered in another order than the columns: Start comes first on the screen, so
  // the row reads 3 1 2.
  ic->cRetrieve = 1, ic->cCancel = 2, ic->cStart = 3;

  struct Case {
    const char* program;
    const char* tranid;
    const char* title;
    const char* heading1;
    const char* row;
  } cases[] = {
      {"KLVTSDSP", "KLVQ", "Temporary Storage", "Queue   Xactn     Readq    Writeq   Deleteq",
       "TS.Q     TRN1         1         2         3"},
      {"KLVTDDSP", "KLVD", "Transient Data", "Queue   Xactn     Readq    Writeq   Deleteq",
       "TD Q     TRN1         4         5         6"},
      {"KLVICDSP", "KLVI", "Interval Control", "Xactn   Xactn     Start  Retrieve    Cancel",
       "TR X     TRN1         3         1         2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    FakeHost h = run(c.program, c.tranid, {.byXctl = true});
    EXPECT_EQ(h.lastMap().at(37), c.title);
    EXPECT_EQ(h.lastMap().line(1), c.heading1);
    EXPECT_EQ(rowsOf(h.lastMap()), std::vector<std::string>{c.row});
    // The display returns with its own transaction id, so the next key the operator presses starts
    // the same display again.
    EXPECT_EQ(h.returned->tranid, c.tranid);
  }
}

// Without the area a display must still send its map with a message, keep its place and obey the
// keys that leave it. KLVBUDSP is the one display here with its own wording of the message.
TEST_F(TableDisplaysTest, EveryTableDisplayAnswersItsKeysWithoutTheArea) {
  dropArea();
  struct Case {
    const char* program;
    const char* tranid;
    const char* message;
  } cases[] = {
      {"KLVKCDSP", "KLVK", "Addressability lost to Kelvor storage"},
      {"KLVPCDSP", "KLVP", "Addressability lost to Kelvor storage"},
      {"KLVFCDSP", "KLVF", "Addressability lost to Kelvor storage"},
      {"KLVGCDSP", "KLVG", "Addressability lost to Kelvor storage"},
      {"KLVTSDSP", "KLVQ", "Addressability lost to Kelvor storage"},
      {"KLVTDDSP", "KLVD", "Addressability lost to Kelvor storage"},
      {"KLVICDSP", "KLVI", "Addressability lost to Kelvor storage"},
      {"KLVBUDSP", "KLVE", "Addressability lost to initial Kelvor storage"},
      {"KLVXCDSP", "KLVX", "Addressability lost to Kelvor storage"},
      {"KLVBTDSP", "KLVB", "Addressability lost to Kelvor storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // PF8 from position 16 must hand 16 back in the commarea: with no area to count records in,
    // the page may not move.
    FakeHost h = page(c.program, c.tranid, '8', 16);
    EXPECT_EQ(h.lastMap().at(1720), c.message);
    EXPECT_EQ(h.returned->commarea, pageCommarea(16));
    EXPECT_TRUE(page(c.program, c.tranid, '_', 0).erased);
    // PF12 arrives as '@' and transfers control to the menu program, which needs nothing from the
    // area.
    EXPECT_EQ(page(c.program, c.tranid, '@', 0).xctl->program, "KLVMMDSP");
  }
}

// The walks must end on their own whatever the next reference holds. A walk that followed it
// blindly would read outside the segments or never finish, so getting a map back at all is the
// main check.
TEST_F(TableDisplaysTest, DamagedReferencesEndTheWalksInsideTheSegments) {
  // One record in every list, then its next reference damaged in each way in turn.
  const area::ListDef lists[] = {area::kTranList,       area::kFileUseList,    area::kFileDefList,
                                 area::kProgramUseList, area::kProgramDefList, area::kTsQueueList,
                                 area::kTdQueueList,    area::kIntervalList,   area::kProcessList};
  std::vector<area::ListLink*> firsts;
  for (const area::ListDef& l : lists) {
    auto* rec = add<area::ListLink>(l, "REC1", 8, "TRN1");
    // Index 4 of 32-bit words is byte 16. Without a count there, task control's filter would skip
    // the record and no row would be formatted from it.
    reinterpret_cast<uint32_t*>(rec)[4] = 1;  // a count at +16: task control shows it
    firsts.push_back(rec);
  }
  const char* displays[][2] = {{"KLVKCDSP", "KLVK"}, {"KLVPCDSP", "KLVP"}, {"KLVFCDSP", "KLVF"},
                               {"KLVGCDSP", "KLVG"}, {"KLVTSDSP", "KLVQ"}, {"KLVTDDSP", "KLVD"},
                               {"KLVICDSP", "KLVI"}, {"KLVBUDSP", "KLVE"}, {"KLVXCDSP", "KLVX"},
                               {"KLVBTDSP", "KLVB"}};
  // Points the command processor at a path that does not exist, so a display that tries to start a
  // command through it cannot run a real one during the test.
  setenv("COMSPEC", "/nonexistent/command-processor", 1);
  // A 16-bit offset of 65535 leaves room for one byte at most, and 65530 for six, so not even the
  // start of a record up to its count at +16 fits.
  const area::Ref damaged[] = {
      area::makeRef(a().sel, 65535),   // a record that would run past the segment
      area::makeRef(a().sel2, 65530),  // likewise in STATSAREA2
      area::makeRef(0x4321, 100),      // a segment nobody attached
      0,                               // no reference at all
  };
  for (area::Ref bad : damaged) {
    // Sets the reference in each list again for every round, since a file display can add a
    // definition and so change the links.
    for (area::ListLink* rec : firsts) rec->next = bad;
    for (auto& d : displays) {
      SCOPED_TRACE(std::string(d[0]) + " " + std::to_string(bad));
      FakeHost h = page(d[0], d[1], '8', 0);
      EXPECT_EQ(h.lastMap().map, "KLVKCM");
      // The record itself, and on the file manager display also the definition that the file
      // displays' lookup added before the damaged reference.
      EXPECT_LE(rowsOf(h.lastMap()).size(), d[0] == std::string("KLVBTDSP") ? 2u : 1u);
    }
  }
  // A chain that goes round: the record points at itself.
  for (area::ListLink* rec : firsts) rec->next = a().refOf(rec);
  // Only the map is checked here, not the number of rows, because a walk round the ring may meet
  // the same record more than once. A walk without a bound would hang the test.
  for (auto& d : displays) {
    SCOPED_TRACE(d[0]);
    FakeHost h = page(d[0], d[1], '8', 0);
    EXPECT_EQ(h.lastMap().map, "KLVKCM");
  }
  // The environment belongs to the whole process, so the setting is removed before other tests
  // run.
  unsetenv("COMSPEC");
}

}  // namespace
}  // namespace displays_testing
