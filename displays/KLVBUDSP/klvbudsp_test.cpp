// Bucket control: clock rows, their seconds, the paging that skips whole transaction records,
// and a run without started clocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "displays/testing/display_test.h"

namespace displays_testing {
namespace {

class BucketTest : public DisplayTest {
 protected:
  std::vector<std::string> rowsOf(const Sent& s) {
    std::vector<std::string> rows;
    for (int l = 4; l < 20 && !s.line(l).empty(); ++l) rows.push_back(s.line(l));
    return rows;
  }
};

TEST_F(BucketTest, RowsShowEveryStartedClockWithTotalAndAverageSeconds) {
  area::TranRecord* t = tran("TRN1");
  t->cClockStarts[0] = 3;
  t->cClockStops[0] = 2;
  // The total is a single-precision product: 1005 x 0.001 is 1.00499999523 there, so 1.00
  // (where task control's double product of the single factor gives 1.01).
  t->msClockTotal[0] = 1005;
  t->cClockStarts[2] = 2;
  t->cClockStops[2] = 2;
  t->msClockTotal[2] = 5;    // average 0.0025 shows 0.003
  tran("NORUN")->cRuns = 0;  // no clock, no row
  FakeHost h = run("KLVBUDSP", "KLVE", {.byXctl = true});
  EXPECT_EQ(h.lastMap().at(37), "     Bucket Control");
  EXPECT_EQ(h.lastMap().line(1), "Bucket  Xactn     Times     Times     Total   Average");
  EXPECT_EQ(rowsOf(h.lastMap()),
            (std::vector<std::string>{"Clock(1) TRN1         3         2      1.00     0.335",
                                      "Clock(3) TRN1         2         2      0.01     0.003"}));
  EXPECT_EQ(h.lastMap().at(1720), "");
}

TEST_F(BucketTest, SeventeenClocksWithTheSixteenthAndSeventeenthInOneRecord) {
  // Fifteen records with one started clock each, then one with two, then one more record.
  for (int i = 0; i < 15; ++i) {
    char id[5];
    std::snprintf(id, sizeof id, "A%03d", i);
    tran(id)->cClockStarts[0] = 1;
  }
  area::TranRecord* straddle = tran("B000");
  straddle->cClockStarts[0] = 1;
  straddle->cClockStarts[1] = 1;
  int16_t next = -1;
  FakeHost h = page("KLVBUDSP", "KLVE", '\x7D', 0, &next);
  std::vector<std::string> rows = rowsOf(h.lastMap());
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows[15].substr(0, 13), "Clock(1) B000");

  // PF8: the count (17) allows a second page; it begins after the straddling record, which
  // holds the 16th and 17th clocks, so clock 17 is on neither page.
  h = page("KLVBUDSP", "KLVE", '8', 0, &next);
  EXPECT_EQ(next, 16);
  EXPECT_TRUE(rowsOf(h.lastMap()).empty());
  tran("C000")->cClockStarts[3] = 1;
  h = page("KLVBUDSP", "KLVE", '8', 0, &next);
  EXPECT_EQ(rowsOf(h.lastMap()),
            std::vector<std::string>{"Clock(4) C000         1         0      0.00     0.000"});
}

TEST_F(BucketTest, NoStartedClockSaysSoAndPf8SaysAlreadyAtEnd) {
  tran("TRN1")->cRuns = 4;
  FakeHost h = run("KLVBUDSP", "KLVE", {.byXctl = true});
  EXPECT_EQ(h.lastMap().at(1720), "No Bucket data to display");
  EXPECT_TRUE(rowsOf(h.lastMap()).empty());
  h = page("KLVBUDSP", "KLVE", '8', 0);
  EXPECT_EQ(h.lastMap().at(1720), "Already at end");
}

}  // namespace
}  // namespace displays_testing
