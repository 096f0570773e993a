// The main menu: selection by the cursor's row, the input fields passed as commarea, the menu
// shown again for other rows, and the second page of task control reached with PF8.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "displays/testing/display_test.h"

namespace displays_testing {
namespace {

// Each test hands the menu a received map buffer, a key and a cursor position, then checks whether
// control left by XCTL, and with which commarea, or whether the menu was sent again. The helper
// screen builds the buffer and select turns a row into a cursor position, which the menu divides
// by the screen width to get the row back. The constants are the input fields' offsets in the
// buffer, used both to fill it and to read back what was sent.
constexpr uint16_t kTranTraceField = 539, kAppTraceField = 578, kReasonField = 614;

class MenuTest : public DisplayTest {
 protected:
  // The menu's buffer as the terminal returns it: fields padded with '_' unless typed over.
  static std::string screen(const std::string& tranTrace = "___",
                            const std::string& appTrace = "___",
                            const std::string& reason = std::string(44, '_')) {
    std::string s(818, '\0');
    // Each argument must have exactly its field's length. A two-character value here would shorten
    // the buffer and move the later fields one byte off their offsets.
    s.replace(kTranTraceField, 3, tranTrace);
    s.replace(kAppTraceField, 3, appTrace);
    s.replace(kReasonField, 44, reason);
    return s;
  }
  // Row 5 gives cursor 412, and 412 / 80 is 5 again; the column, 12, drops out in the division.
  FakeHost select(int row, const std::string& input = screen(), char key = '\x7D') {
    return run("KLVMMDSP", "KLV ",
               {.aid = key, .input = input, .cursor = static_cast<uint16_t>(row * 80 + 12)});
  }
};

TEST_F(MenuTest, EveryRowFromFiveToEighteenChoosesItsProgram) {
  const char* programs[] = {"KLVKCDSP", "KLVXCDSP", "KLVRCDSP", "KLVBUDSP", "KLVPCDSP",
                            "KLVFCDSP", "KLVGCDSP", "KLVBTDSP", "KLVTSDSP", "KLVTDDSP",
                            "KLVICDSP", "KLVOTDSP", "KLVOCDSP", "KLVMCDSP"};
  for (int row = 5; row <= 18; ++row) {
    SCOPED_TRACE(row);
    FakeHost h = select(row);
    ASSERT_TRUE(h.xctl);
    EXPECT_EQ(h.xctl->program, programs[row - 5]);
    EXPECT_FALSE(h.xctl->withCommarea);  // no field, or an untouched one
    EXPECT_TRUE(h.sent.empty());
    // The last command is the XCTL without its commarea and length options: rows 16 to 18 have a
    // field, but one full of pads has text length 0.
    EXPECT_EQ(h.options.back(), "         P      ");
  }
  // PF12 and the other keys select too.
  EXPECT_EQ(select(9, screen(), '@').xctl->program, "KLVPCDSP");
}

// Only pads and zero bytes are stripped, and only from the end: "ON_" gives 2 characters, "a_b"
// keeps its inner pad, and "a b " stays 4 long because a blank is not the pad.
TEST_F(MenuTest, InputFieldsGoAlongWithoutTrailingPadsAndZeros) {
  struct Case {
    int row;
    std::string input;
    bool withCommarea;
    std::string commarea;
  } cases[] = {
      {17, screen("___", "ON_"), true, "ON"},
      {17, screen("___", "___"), false, ""},
      {17, screen("___", std::string("ON\0", 3)), true, "ON"},
      {16, screen("OFF"), true, "OFF"},
      {16, screen(std::string(3, '\0')), false, ""},
      {18, screen("___", "___", std::string(44, 'q')), true, std::string(44, 'q')},
      {18, screen("___", "___", "a_b" + std::string(41, '_')), true, "a_b"},
      {18, screen("___", "___", "a b " + std::string(40, '_')), true, "a b "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    FakeHost h = select(c.row, c.input);
    ASSERT_TRUE(h.xctl);
    EXPECT_EQ(h.xctl->withCommarea, c.withCommarea);
    EXPECT_EQ(h.xctl->commarea, c.commarea);
    if (c.withCommarea) {
      EXPECT_EQ(h.options.back(), "C     L  P      ");
    }
  }
}

TEST_F(MenuTest, OtherRowsShowTheMenuAgainWithTheTypedInputKept) {
  // Rows 4 and 19 lie just outside the choices, 5 to 18.
  for (int row : {0, 4, 19, 23}) {
    SCOPED_TRACE(row);
    FakeHost h = select(row, screen("ON_", "OFF", "why" + std::string(41, '_')));
    EXPECT_FALSE(h.xctl);
    const Sent& s = h.lastMap();
    EXPECT_EQ(s.map, "KLV");
    EXPECT_EQ(s.bytes.size(), 818u);
    // The menu receives into the same buffer it sends, so typed text comes back with its pads
    // still in place.
    EXPECT_EQ(s.field(kTranTraceField, 3), "ON_");
    EXPECT_EQ(s.field(kAppTraceField, 3), "OFF");
    EXPECT_EQ(s.field(kReasonField, 3), "why");
    EXPECT_EQ(s.at(115), "      Application Selection");
    EXPECT_EQ(s.field(810, 8), "KELVOR01");
    EXPECT_EQ(s.at(805), " 7");
    ASSERT_TRUE(h.returned);
    EXPECT_EQ(h.returned->tranid, "KLV ");
    EXPECT_FALSE(h.returned->withCommarea);
    EXPECT_EQ(h.options.back(), "          T     ");
  }
}

// After an XCTL the menu looks at neither key nor cursor: the row stays -1, which matches no
// choice.
TEST_F(MenuTest, EnteredByXctlShowsTheMenuAndReceivesNothing) {
  FakeHost h = run("KLVMMDSP", "KLV ", {.aid = '@', .byXctl = true});
  EXPECT_EQ(h.receives, 0);
  EXPECT_FALSE(h.xctl);
  EXPECT_EQ(h.lastMap().map, "KLV");
}

TEST_F(MenuTest, EndKeysAndAnUnknownScreenWidth) {
  EXPECT_TRUE(select(5, screen(), '3').erased);
  EXPECT_TRUE(select(5, screen(), '_').erased);
  // Cursor 400 would choose row 5 on an 80-column screen. A width of 0 must give no row, as it
  // would otherwise be a divisor.
  FakeHost h = run("KLVMMDSP", "KLV ", {.input = screen(), .cursor = 5 * 80},
                   [](FakeHost& host) { host.screenWidth = 0; });
  EXPECT_FALSE(h.xctl);
  h = run("KLVMMDSP", "KLV ", {.input = screen(), .cursor = 5 * 80},
          [](FakeHost& host) { host.assignWidthResponse = frame::response::kInvreq; });
  EXPECT_FALSE(h.xctl);
  EXPECT_EQ(h.lastMap().map, "KLV");
}

TEST_F(MenuTest, MissingAreaSelectsNothing) {
  dropArea();
  // Row 5 is a valid choice, but the menu looks up a choice only when the area is attached.
  FakeHost h = select(5);
  EXPECT_FALSE(h.xctl);
  EXPECT_EQ(h.lastMap().at(705), "Addressability lost to Kelvor storage");
  EXPECT_EQ(h.returned->tranid, "KLV ");
}

TEST_F(MenuTest, Pf8OnRowFiveOpensTheSecondPageOfTaskControl) {
  for (int i = 0; i < 20; ++i) {
    char id[5];
    std::snprintf(id, sizeof id, "T%03d", i);
    tran(id)->cRuns = 1;
  }
  FakeHost menu = select(5, screen(), '8');
  ASSERT_TRUE(menu.xctl);
  // The host starts the chosen program by XCTL with the same key.
  FakeHost task = run(menu.xctl->program, "KLV ", {.aid = '8', .byXctl = true});
  // T016 is the seventeenth of the twenty ids, so PF8 moved on by one page of 16 rows.
  EXPECT_EQ(task.lastMap().line(4).substr(9, 4), "T016");
  EXPECT_EQ(task.returned->commarea, pageCommarea(16));
}

}  // namespace
}  // namespace displays_testing
