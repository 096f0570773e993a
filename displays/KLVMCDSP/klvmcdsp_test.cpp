// Monitoring output control: the reason commarea passed to KLVPLTSD from the terminal line
// and from the menu, the truncation message, the screen afterwards, a missing report program
// and a missing area.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "displays/testing/display_test.h"

namespace displays_testing {
namespace {

// Each test runs KLVMCDSP against the fake host and checks the one LINK from two sides: the raw
// commarea bytes the host recorded and the C string that the fake report program read from them.
// The helper go empties gReports, installs the fake program on request and returns the host, whose
// links, console lines and last map the tests then read. The constants are offsets into that map's
// buffer, so the distance between two of them limits how much text a line can show.
constexpr uint16_t kStatusLine = 337, kHeadingLine = 501, kReasonLine = 665, kMessageLine = 1649;
constexpr char kCompleted[] = "Kelvor monitoring and statistics data output completed";
constexpr char kFailed[] = "KLVMCDSP LINK to KLVPLTSD did not work, is the DLL installed?";
constexpr char kTruncated[] =
    "Length of reason string will be truncated to 120 characters on console log";

// The report program as the in-line LINK runner calls it: records the commarea it got (up to
// and with its zero byte).
std::vector<std::string> gReports;
int16_t fakeReport(frame::CommandBlock*, void* commarea) {
  // Copies up to the first zero byte, so the display has to end the commarea with one; without it
  // this would read past the end.
  gReports.emplace_back(static_cast<const char*>(commarea));
  return 0;
}

class MonitoringTest : public DisplayTest {
 protected:
  FakeHost go(const Start& start, bool reportInstalled = true) {
    gReports.clear();
    return run("KLVMCDSP", "KLVM", start, [&](FakeHost& h) {
      if (reportInstalled) h.programs["KLVPLTSD"] = fakeReport;
    });
  }
  // The commarea of the LINK (one expected).
  static std::string linked(const FakeHost& h) {
    // EXPECT because ASSERT cannot be used in a function that returns a value. With no link the
    // empty string makes the caller's comparison fail instead of indexing an empty vector.
    EXPECT_EQ(h.links.size(), 1u);
    return h.links.empty() ? "" : h.links[0].commarea;
  }
};

TEST_F(MonitoringTest, TransactionIdAloneGivesAOneByteCommarea) {
  FakeHost h = go({.input = "KLVM"});
  // Built by count, since a string made from a literal holding only a zero byte would come out
  // empty.
  EXPECT_EQ(linked(h), std::string(1, '\0'));
  EXPECT_EQ(h.links[0].program, "KLVPLTSD");
  EXPECT_EQ(gReports, std::vector<std::string>{""});
  const Sent& s = h.lastMap();
  EXPECT_EQ(s.map, "KLVMCM");
  EXPECT_EQ(s.at(37), " Monitoring output control");
  EXPECT_EQ(s.at(kStatusLine), kCompleted);
  EXPECT_EQ(s.at(kHeadingLine), "No user reason string entered");
  EXPECT_EQ(s.at(kReasonLine), "");
  EXPECT_EQ(h.returned->tranid, "KLVM");
  EXPECT_FALSE(h.returned->withCommarea);
  EXPECT_TRUE(h.console.empty());
}

TEST_F(MonitoringTest, AReasonKeepsItsLeadingBlankAndControlCharactersBecomeBlanks) {
  FakeHost h = go({.input = "KLVM end of\x01shift"});
  EXPECT_EQ(linked(h), std::string(" end of shift") + '\0');
  EXPECT_EQ(gReports, std::vector<std::string>{" end of shift"});
  EXPECT_EQ(h.lastMap().at(kHeadingLine), "User reason string");
  EXPECT_EQ(h.lastMap().at(kReasonLine), " end of shift");
  EXPECT_EQ(h.lastMap().at(kMessageLine), "");
}

TEST_F(MonitoringTest, FromTheMenu) {
  FakeHost h = go({.byXctl = true});
  EXPECT_EQ(linked(h), std::string(1, '\0'));
  EXPECT_EQ(h.receives, 0);
  std::string reason(44, 'r');
  h = go({.byXctl = true, .commarea = reason});
  // Menu text has no transaction id in front, so it arrives without the leading blank a typed
  // reason has.
  EXPECT_EQ(linked(h), reason + '\0');
  EXPECT_EQ(h.lastMap().at(kMessageLine), "");
  EXPECT_EQ(h.lastMap().at(kReasonLine), reason);
}

TEST_F(MonitoringTest, TruncationMessageOnlyBeyondOneHundredAndTwentyFourCharacters) {
  std::string line124 = "KLVM " + std::string(119, 'x');
  std::string line125 = "KLVM " + std::string(120, 'x');
  FakeHost h = go({.input = line124});
  EXPECT_EQ(h.lastMap().at(kMessageLine), "");
  // The line less its four-character id leaves 120 characters, the blank included, and the zero
  // byte makes 121.
  EXPECT_EQ(linked(h).size(), 121u);
  h = go({.input = line125});
  EXPECT_EQ(h.lastMap().at(kMessageLine), kTruncated);
  EXPECT_EQ(linked(h), line125.substr(4) + '\0');  // passed whole
  EXPECT_EQ(h.lastMap().at(kStatusLine), kCompleted);
}

TEST_F(MonitoringTest, AVeryLongReasonStaysOffTheMessageLineAndTheHeader) {
  std::string line = "KLVM " + std::string(1500, 'y');
  FakeHost h = go({.input = line});
  // 1505 typed characters less 4 for the id, plus the zero byte.
  EXPECT_EQ(linked(h).size(), 1502u);
  EXPECT_EQ(h.lastMap().at(kMessageLine), kTruncated);
  EXPECT_EQ(h.lastMap().field(1790, 8), "KELVOR01");
  // Of the 1501 reason characters the screen shows 983, ending one byte short of the message line
  // at 1649.
  EXPECT_EQ(h.lastMap().at(kReasonLine).size(), 1649u - 665u - 1u);
}

TEST_F(MonitoringTest, MissingReportProgramIsReportedOnTheConsoleAndTheScreen) {
  FakeHost h = go({.input = "KLVM why"}, false);
  EXPECT_EQ(h.console, std::vector<std::string>{kFailed});
  EXPECT_EQ(h.lastMap().at(kStatusLine), kFailed);
  EXPECT_EQ(h.lastMap().at(kHeadingLine), "");
  EXPECT_EQ(h.returned->tranid, "KLVM");
}

TEST_F(MonitoringTest, KeysAndAMissingArea) {
  EXPECT_TRUE(go({.aid = '_'}).erased);
  EXPECT_EQ(go({.aid = '@'}).xctl->program, "KLVMMDSP");
  // Dropped only after both key checks, so that those run with the area present.
  dropArea();
  FakeHost h = go({.input = "KLVM why"});
  EXPECT_EQ(h.lastMap().at(kMessageLine), "Addressability lost to Kelvor storage");
  EXPECT_TRUE(h.links.empty());
  EXPECT_TRUE(gReports.empty());
}

}  // namespace
}  // namespace displays_testing
