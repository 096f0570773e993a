// The transactions-per-minute chart: scale, bars, half characters, labels, the characters of
// terminals with and without block graphics, and a missing area.
#include <gtest/gtest.h>

#include <string>

#include "displays/testing/display_test.h"

namespace displays_testing {
namespace {

class ChartTest : public DisplayTest {
 protected:
  // Chart line i (0 at the top, 19 the bottom row), 20 the axis.
  static std::string line(const Sent& s, int i) { return s.at(94 + 82 * i); }
  // The character of chart row r (0 the bottom) in column c (0 the latest minute).
  static char cell(const Sent& s, int r, int c) { return line(s, 19 - r)[6 + c]; }
  // Sets the starts of the minute `ago` minutes before the latest one (minute 30).
  void starts(int ago, int16_t n) {
    a().header()->sLastMinute = 30;
    a().header()->asMinute[(30 - ago + 60) % 60] = n;
  }
  FakeHost draw(const std::string& graphics = "") {
    return run("KLVRCDSP", "KLVR", {.byXctl = true}, [&](FakeHost& h) { h.graphics = graphics; });
  }
};

TEST_F(ChartTest, NoTransactionYetDrawsUnderscoresWithScaleOne) {
  FakeHost h = draw();
  const Sent& s = h.lastMap();
  EXPECT_EQ(s.map, "KLVRCM");
  EXPECT_EQ(s.bytes.size(), 1868u);
  EXPECT_EQ(s.at(33), "Transactions/min over last hour");
  EXPECT_EQ(line(s, 19), "    0 " + std::string(60, '_') + " Minutes");
  EXPECT_EQ(line(s, 0), "   20 " + std::string(60, ' '));
  EXPECT_EQ(line(s, 5), "   15 " + std::string(60, ' '));
  EXPECT_EQ(line(s, 10), "   10 " + std::string(60, ' '));
  EXPECT_EQ(line(s, 15), "    5 " + std::string(60, ' '));
  EXPECT_EQ(line(s, 1), std::string(66, ' '));
  EXPECT_EQ(line(s, 20),
            "      0       10        20        30        40        50        60   ago");
  EXPECT_EQ(s.field(1860, 8), "KELVOR01");
  EXPECT_EQ(s.at(1855), " 7");
  ASSERT_TRUE(h.returned);
  EXPECT_EQ(h.returned->tranid, "KLVR");
  EXPECT_FALSE(h.returned->withCommarea);
}

TEST_F(ChartTest, TwentyFiveStartsGiveScaleTwoTwelveBarsAndAHalf) {
  starts(0, 25);
  starts(3, 0);
  FakeHost h = draw();
  const Sent& s = h.lastMap();
  for (int r = 0; r < 12; ++r) EXPECT_EQ(cell(s, r, 0), ':') << r;
  EXPECT_EQ(cell(s, 12, 0), '.');
  EXPECT_EQ(cell(s, 13, 0), ' ');
  EXPECT_EQ(cell(s, 0, 3), '_');  // an empty minute
  EXPECT_EQ(line(s, 0).substr(0, 6), "   40 ");
  EXPECT_EQ(line(s, 15).substr(0, 6), "   10 ");
}

TEST_F(ChartTest, SmallCountsAgainstLargerScales) {
  starts(0, 60);  // scale 3
  starts(1, 7);   // 2 bars, 1 x 10 / 3 = 3: no half
  FakeHost h = draw();
  EXPECT_EQ(cell(h.lastMap(), 1, 1), ':');
  EXPECT_EQ(cell(h.lastMap(), 2, 1), ' ');

  starts(0, 120);  // scale 6
  starts(1, 1);    // no bar row: the bottom row shows the half character
  h = draw();
  EXPECT_EQ(cell(h.lastMap(), 0, 1), '.');
  EXPECT_EQ(cell(h.lastMap(), 1, 1), ' ');
}

TEST_F(ChartTest, OneHundredAndThirtyStartsCountAsOneHundredAndTwentyWithBlockGraphics) {
  starts(59, 130);
  FakeHost h = draw("COLOUR");
  const Sent& s = h.lastMap();
  for (int r = 0; r < 20; ++r) EXPECT_EQ(static_cast<uint8_t>(cell(s, r, 59)), 0xDB) << r;
  EXPECT_EQ(line(s, 0).substr(0, 6), "  120 ");
  EXPECT_EQ(line(s, 5).substr(0, 6), "   90 ");
  EXPECT_EQ(line(s, 10).substr(0, 6), "   60 ");
  EXPECT_EQ(line(s, 15).substr(0, 6), "   30 ");
  EXPECT_EQ(static_cast<uint8_t>(cell(s, 0, 0)), '_');
}

TEST_F(ChartTest, MissingAreaShowsItsMessageOnTheBottomLineAndAnswersKeys) {
  dropArea();
  FakeHost h = draw();
  EXPECT_EQ(h.lastMap().at(1652), "KLVRCDSP Addressability lost to Kelvor storage");
  EXPECT_EQ(line(h.lastMap(), 0), "");
  EXPECT_EQ(h.returned->tranid, "KLVR");
  h = run("KLVRCDSP", "KLVR", {.aid = '3'});
  EXPECT_TRUE(h.erased);
  h = run("KLVRCDSP", "KLVR", {.aid = '8'});
  EXPECT_EQ(h.receives, 1);
  EXPECT_EQ(h.lastMap().map, "KLVRCM");
}

}  // namespace
}  // namespace displays_testing
