// The trace control displays: status, switching on and off from the terminal line, PF5 and
// PF6 and the menu's commarea, the console lines and their order, and the collector's trace
// stopping once the display has switched it off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "displays/testing/display_test.h"

namespace displays_testing {
namespace {

// The same tests run once for each trace, with a Variant supplying the program, its transaction
// id, its off bit, its counter and the word that differs in the messages. The flags in the shared
// area outlive a single run, so the steps within a test build on each other and their order
// matters. While a run is under way, a hook on the operator message notes the off bit, which lets
// a test check the order of message and switch as well as the final state.
constexpr uint16_t kStatusLine = 337, kCountLine = 501, kMessageLine = 1649;

struct Variant {
  const char* program;
  const char* tranid;
  uint8_t offBit;
  // A pointer to member, so one test body can set and check either counter in the header.
  uint32_t area::StatsHeader::*count;
  std::string word;  // "application" or "transaction"
};
// Makes googletest name the program when it prints a parameter; otherwise it would dump the
// struct's bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.program; }

const Variant kVariants[] = {
    {"KLVOCDSP", "KLVO", area::kFlagTimingTraceOff, &area::StatsHeader::cTimingRecords,
     "application"},
    {"KLVOTDSP", "KLVY", area::kFlagTranTraceOff, &area::StatsHeader::cTranRecords, "transaction"},
};

class TraceControlTest : public DisplayTest, public ::testing::WithParamInterface<Variant> {
 protected:
  const Variant& v() { return GetParam(); }
  bool traceOff() { return (a().header()->fbFlags & v().offBit) != 0; }
  // The trace bit as it stood when each operator message was written.
  std::vector<bool> offAtMessage;
  FakeHost go(const Start& start) {
    offAtMessage.clear();
    return run(v().program, v().tranid, start, [&](FakeHost& h) {
      // Runs in the middle of the display's work, so it sees the bit as it is at the message, not
      // after the run.
      h.onWriteOperator = [&](frame::CommandBlock*) { offAtMessage.push_back(traceOff()); };
    });
  }
  FakeHost typed(const std::string& line) { return go({.input = line}); }
  std::string text(const char* what) { return "Kelvor " + v().word + " timing trace " + what; }
  std::string countLine(long n) {
    return "Number of " + v().word + " timing trace entries is " + std::to_string(n);
  }
};

TEST_P(TraceControlTest, TransactionIdAloneShowsTheStatus) {
  a().header()->*v().count = 42;
  FakeHost h = typed(v().tranid);
  const Sent& s = h.lastMap();
  EXPECT_EQ(s.map, "KLVOCM");
  EXPECT_EQ(s.bytes.size(), 1798u);
  // Four characters are the bare id, which the display treats as a status request; it changes no
  // flag.
  EXPECT_EQ(s.at(kStatusLine), text("inactive"));
  EXPECT_EQ(s.at(kCountLine), countLine(42));
  EXPECT_TRUE(h.console.empty());
  EXPECT_TRUE(traceOff());
  ASSERT_TRUE(h.returned);
  EXPECT_EQ(h.returned->tranid, v().tranid);
  EXPECT_FALSE(h.returned->withCommarea);
  EXPECT_EQ(h.options[1], "I L             ");
}

TEST_P(TraceControlTest, LowerCaseOnSwitchesOnWithTheConsoleLineWrittenWhileStillOff) {
  FakeHost h = typed(std::string(v().tranid) + " on");
  EXPECT_FALSE(traceOff());
  EXPECT_EQ(h.lastMap().at(kStatusLine), text("activated"));
  EXPECT_EQ(h.console, std::vector<std::string>{text("activated")});
  // Switching on writes the message first and clears the bit afterwards, so the bit is still set
  // here.
  EXPECT_EQ(offAtMessage, std::vector<bool>{true});
  EXPECT_EQ(h.lastMap().at(kCountLine), countLine(0));

  // PF5 when the trace is on already: no console line.
  h = go({.aid = '5'});
  EXPECT_EQ(h.lastMap().at(kStatusLine), text("already active"));
  EXPECT_TRUE(h.console.empty());
  EXPECT_EQ(h.receives, 0);

  // PF6 switches off: the bit is set before the console line.
  h = go({.aid = '6'});
  EXPECT_TRUE(traceOff());
  EXPECT_EQ(h.lastMap().at(kStatusLine), text("deactivated"));
  EXPECT_EQ(h.console, std::vector<std::string>{text("deactivated")});
  EXPECT_EQ(offAtMessage, std::vector<bool>{true});
  h = typed(std::string(v().tranid) + " OFF");
  EXPECT_EQ(h.lastMap().at(kStatusLine), text("already inactive"));
}

TEST_P(TraceControlTest, BothOnAndOffCountsAsOnAndOtherTextIsRefused) {
  // The display searches for " ON" before " OFF", so the order in which they are typed does not
  // matter.
  FakeHost h = typed(std::string(v().tranid) + " OFF ON");
  EXPECT_EQ(h.lastMap().at(kStatusLine), text("activated"));
  EXPECT_FALSE(traceOff());

  h = typed(std::string(v().tranid) + "X");
  std::string word = v().word;
  // With five characters the text is no longer a bare id, and it holds neither word. The display
  // returns before the count line, which leaves status and count empty and the trace on.
  EXPECT_EQ(h.lastMap().at(kMessageLine),
            "Parameter passed to " + word + " trace is not ON or OFF");
  EXPECT_EQ(h.lastMap().at(kStatusLine), "");
  EXPECT_EQ(h.lastMap().at(kCountLine), "");
  EXPECT_FALSE(traceOff());
  // Control characters become blanks, so a tab before "off" makes it " OFF".
  h = typed(std::string(v().tranid) + "\t\x01off   ");
  EXPECT_EQ(h.lastMap().at(kStatusLine), text("deactivated"));
  EXPECT_TRUE(traceOff());
}

TEST_P(TraceControlTest, FromTheMenuWithAndWithoutCommarea) {
  // The display puts five blanks before the commarea, which supplies the blank that the search for
  // " ON" needs.
  FakeHost h = go({.byXctl = true, .commarea = std::string("ON")});
  EXPECT_EQ(h.lastMap().at(kStatusLine), text("activated"));
  h = go({.byXctl = true, .commarea = std::string("OFF")});
  EXPECT_EQ(h.lastMap().at(kStatusLine), text("deactivated"));
  h = go({.byXctl = true});
  // Without a commarea only those blanks remain; they are turned into zeros, and the empty text
  // asks for the status.
  EXPECT_EQ(h.lastMap().at(kStatusLine), text("inactive"));
  EXPECT_EQ(h.receives, 0);
}

TEST_P(TraceControlTest, KeysAndAMissingArea) {
  EXPECT_TRUE(go({.aid = '3'}).erased);
  EXPECT_EQ(go({.aid = '@'}).xctl->program, "KLVMMDSP");
  dropArea();
  FakeHost h = typed(std::string(v().tranid) + " ON");
  EXPECT_EQ(h.lastMap().at(kMessageLine), "Addressability lost to Kelvor storage");
  EXPECT_EQ(h.lastMap().at(kStatusLine), "");
  // Without the area the command is read but not carried out, so no operator message is written.
  EXPECT_TRUE(h.console.empty());
}

// The program name becomes the test name's suffix, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothTraces, TraceControlTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace

// Outside the unnamed namespace so that the collector test, which declares it, can link to it. It
// needs no fixture and works on the area its caller has set up.
void runTraceControl(const char* program, const char* tranid, char aid, const char* input) {
  FakeHost h;
  h.aid = aid;
  h.terminalInput = input;
  h.run(program, tranid);
}

}  // namespace displays_testing
