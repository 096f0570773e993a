// The display frame through the task-control display: keys, entry by XCTL, the paging
// commarea and its messages, the header, and a missing area.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "displays/testing/display_test.h"
#include "vexa/doscalls.h"

namespace displays_testing {
namespace {

// Drives one table display through a fake host and checks what it sends, returns and transfers to.
// Tests that need records or header values put them in the shared area before the run, then read
// the outcome from the host they get back. The page start travels in the commarea, so a paging
// step passes in the start it wants and reads the next one from the result. Offsets into the map
// are literal numbers, so moving a map field means changing them here.
constexpr char kProgram[] = "KLVKCDSP";
constexpr char kTranid[] = "KLVK";

class FrameTest : public DisplayTest {
 protected:
  // n transactions that ran once each, named T000, T001, ...; and one that never ran.
  void transactions(int n) {
    for (int i = 0; i < n; ++i) {
      char id[5];
      // Four characters and the terminator fill id exactly, so n must not exceed 1000: i = 1000
      // would be cut to T100 and hit an existing record.
      std::snprintf(id, sizeof id, "T%03d", i);
      tran(id)->cRuns = 1;
    }
    // Has no runs, so the display is expected to leave it out: transactions(3) gives 3 rows, not
    // 4.
    tran("ZERO");
    a().fixedAs<area::TranRecord>(area::kTranList.head)->cRuns = static_cast<uint32_t>(n);
  }
  // Use it only for a row that is there: substr throws when the line is shorter than 9 characters.
  static std::string rowName(const Sent& s, int row) { return s.line(4 + row).substr(9, 4); }
  static int rows(const Sent& s) {
    int n = 0;
    while (n < 16 && !s.line(4 + n).empty()) ++n;
    return n;
  }
};

TEST_F(FrameTest, FirstScreenSendsTheMapAndReturnsWithPageStartZero) {
  transactions(3);
  FakeHost h = run(kProgram, kTranid, {.byXctl = true});
  const Sent& s = h.lastMap();
  EXPECT_EQ(s.map, "KLVKCM");
  EXPECT_EQ(s.mapset, "KLVKC");
  EXPECT_EQ(s.bytes.size(), 1869u);
  EXPECT_EQ(s.at(37), "      Task Control");
  EXPECT_EQ(s.field(1861, 8), "KELVOR01");
  EXPECT_EQ(s.at(1856), " 7");
  EXPECT_EQ(s.line(1).substr(0, 11), "Transaction");
  EXPECT_EQ(rows(s), 3);
  EXPECT_EQ(s.at(1720), "");
  ASSERT_TRUE(h.returned);
  EXPECT_TRUE(h.returned->transid);
  EXPECT_EQ(h.returned->tranid, "KLVK");
  EXPECT_EQ(h.returned->commarea, pageCommarea(0));
  EXPECT_EQ(h.options.back(), "C     L   T     ");
  // Entered by XCTL: nothing received.
  EXPECT_EQ(h.receives, 0);
  // Bytes 0 to 18 are never written.
  EXPECT_EQ(s.bytes.substr(0, 19), std::string(19, '\0'));
}

TEST_F(FrameTest, AHugeMaximumConcurrentLeavesTheApplicationIdentifierWhole) {
  a().header()->sMaxActive = -32768;
  FakeHost h = run(kProgram, kTranid, {.byXctl = true});
  // The six characters of -32768 are cut to four, since the field at 1856 has just five bytes,
  // terminator included, before the application identifier at 1861.
  EXPECT_EQ(h.lastMap().at(1856), "-327");
  EXPECT_EQ(h.lastMap().field(1861, 8), "KELVOR01");
}

TEST_F(FrameTest, HeaderTimeOfDayAndRunTime) {
  a().header()->timeStarted = static_cast<uint32_t>(std::time(nullptr)) - 3661;
  FakeHost h = run(kProgram, kTranid, {.byXctl = true});
  const Sent& s = h.lastMap();
  int32_t d = static_cast<int32_t>(a().header()->timeNow - a().header()->timeStarted);
  // 3661 s is 1 h, 1 min and 1 s. The clock may tick once between setting timeStarted and the run,
  // so 3662 passes too.
  ASSERT_TRUE(d == 3661 || d == 3662);
  EXPECT_EQ(s.at(62), d == 3661 ? "       1:01:01" : "       1:01:02");
  // Takes the time held in the header rather than a fresh clock reading, so a tick after the run
  // can't make the expected text differ.
  time_t now = a().header()->timeNow;
  tm t{};
  localtime_r(&now, &t);
  char hms[16];
  std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  EXPECT_EQ(s.at(19), hms);
}

TEST_F(FrameTest, PagingWithNoRecords) {
  transactions(0);
  int16_t next = -1;
  FakeHost h = page(kProgram, kTranid, '8', 0, &next);
  EXPECT_EQ(h.lastMap().at(1720), "Already at end");
  EXPECT_EQ(next, 0);
  EXPECT_EQ(rows(h.lastMap()), 0);
  h = page(kProgram, kTranid, '7', 0, &next);
  EXPECT_EQ(h.lastMap().at(1720), "Already at start");
  EXPECT_EQ(next, 0);
}

TEST_F(FrameTest, PagingWithSixteenAndSeventeenRecords) {
  transactions(16);
  int16_t next = -1;
  FakeHost h = page(kProgram, kTranid, '8', 0, &next);
  EXPECT_EQ(h.lastMap().at(1720), "Already at end");
  EXPECT_EQ(next, 0);
  EXPECT_EQ(rows(h.lastMap()), 16);

  tran("T016")->cRuns = 1;
  // With 16 records a start of 16 would be an empty page, so PF8 stayed at 0; the 17th record
  // makes that start valid.
  h = page(kProgram, kTranid, '8', 0, &next);
  EXPECT_EQ(h.lastMap().at(1720), "");
  EXPECT_EQ(next, 16);
  ASSERT_EQ(rows(h.lastMap()), 1);
  EXPECT_EQ(rowName(h.lastMap(), 0), "T016");  // row 17 alone on page 2

  // Back to the first page, then PF7 on it.
  h = page(kProgram, kTranid, '7', 16, &next);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(rows(h.lastMap()), 16);
  EXPECT_EQ(rowName(h.lastMap(), 0), "T000");
  h = page(kProgram, kTranid, '7', 0, &next);
  EXPECT_EQ(h.lastMap().at(1720), "Already at start");
  EXPECT_EQ(next, 0);
  // ENTER redisplays the page the commarea names.
  h = page(kProgram, kTranid, '\x7D', 16, &next);
  EXPECT_EQ(next, 16);
  EXPECT_EQ(rowName(h.lastMap(), 0), "T016");
  EXPECT_EQ(h.receives, 1);  // the terminal's input taken and dropped
}

TEST_F(FrameTest, OneByteCommareaIsItsOnlyByte) {
  transactions(20);
  // 0x10 is 16, so of 20 records the page begins with T016, the 17th.
  FakeHost h = run(kProgram, kTranid, {.commarea = std::string(1, '\x10')});
  EXPECT_EQ(rowName(h.lastMap(), 0), "T016");
  EXPECT_EQ(h.returned->commarea, pageCommarea(16));
}

TEST_F(FrameTest, EnteredByXctlWithPf8StillSetShowsTheSecondPage) {
  transactions(20);
  FakeHost h = run(kProgram, kTranid, {.aid = '8', .byXctl = true});
  // With no commarea the start is 0; PF8 then moves it to 16, which leaves 20 - 16 = 4 rows.
  EXPECT_EQ(rows(h.lastMap()), 4);
  EXPECT_EQ(rowName(h.lastMap(), 0), "T016");
  EXPECT_EQ(h.returned->commarea, pageCommarea(16));
}

TEST_F(FrameTest, Pf3AndClearEndTheConversationAndPf12GoesToTheMenu) {
  for (char key : {'3', '_'}) {
    FakeHost h = page(kProgram, kTranid, key, 16);
    EXPECT_TRUE(h.erased);
    ASSERT_TRUE(h.returned);
    EXPECT_FALSE(h.returned->transid);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.options[1], "     E   C      ");
  }
  FakeHost h = page(kProgram, kTranid, '@', 0);
  ASSERT_TRUE(h.xctl);
  EXPECT_EQ(h.xctl->program, "KLVMMDSP");
  EXPECT_FALSE(h.xctl->withCommarea);
  EXPECT_TRUE(h.sent.empty());
}

TEST_F(FrameTest, FailingReturnAndXctlLetTheRunGoOn) {
  transactions(2);
  // PF12 whose XCTL fails: the page is shown as for any other key.
  FakeHost h =
      run(kProgram, kTranid, {.aid = '@', .commarea = pageCommarea(0)},
          [](FakeHost& host) { host.failing[frame::fn::kXctl] = frame::response::kPgmiderr; });
  // The failing XCTL is tried once, then the run falls through to the normal send and return.
  EXPECT_EQ(h.count(frame::fn::kXctl), 1);
  EXPECT_EQ(h.lastMap().map, "KLVKCM");
  ASSERT_TRUE(h.returned);
  EXPECT_EQ(h.returned->tranid, "KLVK");
}

TEST_F(FrameTest, ReturnResponseIsTheMainRoutinesResult) {
  FakeHost host;
  host.byXctl = true;
  // The halves set different bits, 0x0001 and 0x0010, so a result of 0x0011 shows that both count.
  host.failing[frame::fn::kReturn] = 0x00010010;
  EXPECT_EQ(host.run(kProgram, kTranid), 0x0011);  // high and low halves OR-ed
  FakeHost fine;
  fine.byXctl = true;
  EXPECT_EQ(fine.run(kProgram, kTranid), -1);  // a successful RETURN ends through endProgram
}

TEST_F(FrameTest, MissingSecondarySegmentIsReportedAndTheDisplayGoesOn) {
  transactions(2);
  // The fixture's area has to go first, so that the one made below, which has no secondary
  // segment, is what the display finds.
  dropArea();
  area::Area only;
  ASSERT_EQ(dos::allocShrSeg(area::kStatsAreaName, 0, &only.sel), 0);
  only.base = dos::segmentAddress(only.sel);
  area::initialise(only, 1000);
  area::publish(only);
  uint8_t key[area::kKeyLen];
  area::makeKey(key, "ONLY", 4, nullptr);
  ASSERT_NE(area::find_or_insert(only, area::kTranList, key), 0u);
  only.as<area::TranRecord>(area::find(only, area::kTranList, key))->cRuns = 1;
  FakeHost h = run(kProgram, kTranid, {.byXctl = true});
  EXPECT_EQ(h.lastMap().at(1720), "Addressability lost to secondary Kelvor storage");
  EXPECT_EQ(rowName(h.lastMap(), 0), "ONLY");
  // Released only after the run, since the display has to find this segment by name.
  area::detach(&only);
}

TEST_F(FrameTest, MissingAreaShowsTheMessageAndStillAnswersKeys) {
  transactions(3);
  dropArea();
  // PF8 doesn't move the page here: paging needs the record count, which needs the area, so 32
  // comes back.
  FakeHost h = page(kProgram, kTranid, '8', 32);
  const Sent& s = h.lastMap();
  EXPECT_EQ(s.at(1720), "Addressability lost to Kelvor storage");
  EXPECT_EQ(s.at(37), "      Task Control");
  EXPECT_EQ(s.line(1), "");
  EXPECT_EQ(h.returned->commarea, pageCommarea(32));  // the page start it had
  h = page(kProgram, kTranid, '3', 0);
  EXPECT_TRUE(h.erased);
  h = page(kProgram, kTranid, '@', 0);
  ASSERT_TRUE(h.xctl);
}

}  // namespace
}  // namespace displays_testing
