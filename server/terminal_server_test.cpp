// Terminals of the running server with the test program TSTMAPS (transaction TSTK): map
// round trips, the keys' aid bytes, pseudo-conversations, a conversational RECEIVE MAP, two
// terminals at once, a detach, and the scripted terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "engine/definitions.h"
#include "engine/engine.h"
#include "recmgr/recmgr.h"
#include "server/terminal_line.h"
#include "terminal/client.h"
#include "vexa/testing.h"

namespace host {
namespace {

using terminal::aid::fromName;

constexpr int kMessageRow = 21;

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A terminal attached to the region's running server.
class Session {
 public:
  explicit Session(const std::string& region, bool graphics = true) {
    auto line = std::make_unique<ServerLine>();
    std::string error;
    EXPECT_TRUE(line->open(region, &error)) << error;
    t_ = std::make_unique<terminal::Terminal>(std::move(line), graphics);
    t_->hello();
  }
  terminal::Terminal& t() { return *t_; }
  std::string line(int row) { return trimmed(t_->screen().line(row, false)); }
  std::string message() { return line(kMessageRow); }
  void type(int row, int column, const std::string& text) {
    ASSERT_TRUE(t_->screen().setCursor(row, column));
    t_->screen().typeText(text);
  }
  bool key(const char* name) { return t_->press(fromName(name)); }
  void leave() { t_->detach(); }

 private:
  std::unique_ptr<terminal::Terminal> t_;
};

class TerminalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(defineRegion(dir.path(), KELVOR_SOURCE_DIR "/engine/testprogs/region.toml", &error))
        << error;
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR ":" KELVOR_LIB_DIR, 1);
    unsetenv("COMSPEC");  // the server as a user starts it
    int status = 0;
    std::string out = orvo("start " + dir.path() + " --workers 2", &status);
    ASSERT_EQ(status, 0) << out;
  }

  void TearDown() override { orvo("stop " + dir.path() + " --timeout 2"); }

  static std::string orvo(const std::string& args, int* status = nullptr) {
    int st = 0;
    std::string out = testing_support::runCommand(KELVOR_BIN_DIR "/orvo " + args + " 2>&1", &st);
    if (status != nullptr) *status = st;
    return out;
  }

  // Waits up to 10 seconds for the console log to hold the text.
  bool consoleShows(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (console().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string console() {
    std::ifstream in(dir.file("console.log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testing_support::ScopedNamespace ns{"term"};
  testing_support::ScratchDir dir;
};

TEST_F(TerminalSessionTest, MapRoundTripBringsFieldsAidAndCursorToTheProgram) {
  Session s(dir.path());
  s.type(0, 0, "TSTK hello there");
  ASSERT_TRUE(s.key("ENTER"));
  // The first run saw the terminal line and the three ASSIGN items.
  EXPECT_EQ(s.message(), "width 80 graphics [BLOCKS] name [TESTAPPL] line [TSTK hello there]");
  EXPECT_EQ(s.line(0).substr(22), "Map test");
  EXPECT_EQ(s.t().ready().nextTranid, "TSTK");
  const terminal::Output* sent = s.t().lastMap();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->mapName, "KLV");
  EXPECT_EQ(sent->mapset, "KLVKC");
  EXPECT_EQ(sent->data.size(), 818u);

  s.type(16, 64, "ON");
  s.type(18, 30, "a reason");
  s.t().screen().setCursor(17, 2);
  ASSERT_TRUE(s.key("ENTER"));
  // The message line holds 79 characters.
  EXPECT_EQ(
      s.message(),
      ("2 aid } cursor 1362 rc 0 [ON_] [___] [a reason" + std::string(36, '_')).substr(0, 79));
  // The program sent its buffer back: the typed fields at their offsets.
  sent = s.t().lastMap();
  EXPECT_EQ(sent->data.substr(539, 3), "ON_");
  EXPECT_EQ(sent->data.substr(614, 8), "a reason");
  EXPECT_EQ(s.line(16).substr(64), "ON_");
}

TEST_F(TerminalSessionTest, EveryKeyArrivesAsItsAidByteInAConversation) {
  Session s(dir.path());
  s.type(0, 0, "TSTK");
  ASSERT_TRUE(s.key("ENTER"));
  ASSERT_TRUE(s.key("PF5"));  // one run from here on: SEND MAP and RECEIVE MAP in a loop
  EXPECT_EQ(s.message(), "conversing, 0 keys");
  EXPECT_TRUE(s.t().ready().conversing);
  struct Case {
    const char* key;
    char aid;
  } cases[] = {{"ENTER", '}'}, {"PF1", '1'},  {"PF2", '2'},  {"PF4", '4'},
               {"PF5", '5'},   {"PF6", '6'},  {"PF7", '7'},  {"PF8", '8'},
               {"PF9", '9'},   {"PF10", ':'}, {"PF11", '#'}, {"PF12", '@'}};
  int count = 2;  // the run's count stays, it is one run
  for (const Case& c : cases) {
    s.type(17, 64, "OFF");
    s.t().screen().setCursor(17, 67);
    ASSERT_TRUE(s.key(c.key)) << c.key;
    EXPECT_EQ(s.message(), (std::to_string(count) + " aid " + c.aid +
                            " cursor 1427 rc 0 [___] [OFF] [" + std::string(44, '_') + "]")
                               .substr(0, 79))
        << c.key;
    EXPECT_TRUE(s.t().ready().conversing);
  }
  // CLEAR erases the screen and hands over no map: MAPFAIL.
  ASSERT_TRUE(s.key("CLEAR"));
  EXPECT_EQ(s.message(), "2 aid _ cursor 0 rc 36 [] [] []");
  ASSERT_TRUE(s.key("PF3"));
  EXPECT_EQ(s.message(), std::string("conversation ended after ") +
                             std::to_string(std::size(cases) + 2) + " keys");
  EXPECT_FALSE(s.t().ready().conversing);
  EXPECT_EQ(s.t().ready().nextTranid, "TSTK");
}

TEST_F(TerminalSessionTest, PseudoConversationCarriesItsCommareaAcrossKeys) {
  Session s(dir.path());
  s.type(0, 0, "TSTK");
  ASSERT_TRUE(s.key("ENTER"));
  for (const char* k : {"PF7", "PF8", "PF12", "PF10"}) ASSERT_TRUE(s.key(k));
  EXPECT_EQ(s.message().substr(0, 9), "5 aid : c");
  // PF6: SEND TEXT with ERASE; the next key finds no map on the screen.
  ASSERT_TRUE(s.key("PF6"));
  EXPECT_EQ(s.line(0), "TSTMAPS text");
  EXPECT_EQ(s.t().screen().map(), nullptr);
  ASSERT_TRUE(s.key("ENTER"));
  EXPECT_EQ(s.message().substr(0, 26), "7 aid } cursor 80 rc 36 []");
  // PF9: an unknown map is refused (INVREQ), a map not on the screen fails (MAPFAIL).
  ASSERT_TRUE(s.key("PF9"));
  EXPECT_EQ(s.message(), "8 aid 9 unknown map rc 16 other map rc 36");
  // PF4: a terminal line longer than the room given is cut (LENGERR); a map longer than its
  // definition is refused (LENGERR). The terminal line of the menu is its input fields' text.
  s.type(16, 64, "ABC");
  s.type(17, 64, "D");
  ASSERT_TRUE(s.key("PF4"));
  EXPECT_EQ(s.message(), "9 aid 4 receive rc 22 length 3 [ABC] long map rc 22");
  // PF3 erases the screen and ends the conversation: the next line names its transaction.
  ASSERT_TRUE(s.key("PF3"));
  EXPECT_EQ(s.line(0), "");
  EXPECT_EQ(s.t().ready().nextTranid, "");
  s.type(0, 0, "NONE");
  ASSERT_TRUE(s.key("ENTER"));
  EXPECT_EQ(s.line(0), "ORVO transaction NONE is not defined");
  EXPECT_EQ(s.t().screen().cursor(), 80);
  s.t().screen().typeText("TSTK");
  ASSERT_TRUE(s.key("ENTER"));
  EXPECT_EQ(s.message().substr(0, 14), "width 80 graph");
}

TEST_F(TerminalSessionTest, TwoTerminalsKeepTheirOwnConversations) {
  Session a(dir.path());
  Session b(dir.path(), false);
  a.type(0, 0, "TSTK");
  ASSERT_TRUE(a.key("ENTER"));
  b.type(0, 0, "TSTK from b");
  ASSERT_TRUE(b.key("ENTER"));
  EXPECT_EQ(a.message(), "width 80 graphics [BLOCKS] name [TESTAPPL] line [TSTK]");
  EXPECT_EQ(b.message(), "width 80 graphics [] name [TESTAPPL] line [TSTK from b]");
  ASSERT_TRUE(a.key("PF8"));
  ASSERT_TRUE(a.key("PF8"));
  b.type(16, 64, "B");
  ASSERT_TRUE(b.key("PF7"));
  ASSERT_TRUE(a.key("PF5"));  // a converses; b goes on meanwhile
  b.type(17, 64, "BB");
  ASSERT_TRUE(b.key("ENTER"));
  EXPECT_EQ(a.message(), "conversing, 0 keys");
  EXPECT_EQ(b.message().substr(0, 35), "3 aid } cursor 1426 rc 0 [B__] [BB_");
  ASSERT_TRUE(a.key("PF3"));
  EXPECT_EQ(a.message(), "conversation ended after 1 keys");
  ASSERT_TRUE(a.key("ENTER"));
  EXPECT_EQ(a.message().substr(0, 6), "5 aid ");
  ASSERT_TRUE(b.key("PF3"));
  EXPECT_EQ(b.t().ready().nextTranid, "");
  EXPECT_EQ(a.t().ready().nextTranid, "TSTK");
}

TEST_F(TerminalSessionTest, DetachEndsAWaitingConversationWithTermerr) {
  {
    Session s(dir.path());
    s.type(0, 0, "TSTK");
    ASSERT_TRUE(s.key("ENTER"));
    ASSERT_TRUE(s.key("PF5"));
    ASSERT_TRUE(s.t().ready().conversing);
    s.leave();
  }
  EXPECT_TRUE(consoleShows("ORVO task TSTK abended with code ORTE in program TSTMAPS"))
      << console();
}

TEST_F(TerminalSessionTest, ConversationWithoutATerminalAbends) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 10;
    TaskRequest r;
    r.tranid = "TSTK";
    r.input.aid = '5';
    r.commarea = {1, 0};
    TaskResult result = region.run(r);
    if (!result.abended) return 11;
    if (result.abendCode != "ORTE") return 12;
    // SEND MAP left its buffer in the result.
    if (result.screen.mapName != "KLV" || result.screen.text.size() != 818) return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// The scripted terminal: the orvo program with a script on standard input.
TEST_F(TerminalSessionTest, ScriptPrintsScreensAndMapsAndReportsUnknownLines) {
  std::string script = dir.file("script");
  std::ofstream(script) << "# a comment\n"
                           "type TSTK\n"
                           "key ENTER\n"
                           "cursor 16 64\n"
                           "type ON\n"
                           "tab\n"
                           "type OFF\n"
                           "key PF8\n"
                           "screen\n"
                           "jump\n"
                           "key PF13\n"
                           "wait 10\n"
                           "map\n"
                           "key PF3\n";
  int status = 0;
  std::string out =
      testing_support::runCommand(std::string("cd ") + dir.path() +
                                      " && LC_ALL=C " KELVOR_BIN_DIR "/orvo terminal . --script <" +
                                      script + " 2>" + dir.file("err"),
                                  &status);
  EXPECT_EQ(status, 1);
  std::ifstream errIn(dir.file("err"));
  std::string err((std::istreambuf_iterator<char>(errIn)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err, "line 10: not understood: jump\nline 11: not understood: key PF13\n");
  // 24 screen lines, "--", then the map.
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 24u + 1 + 1 + 26);
  EXPECT_EQ(trimmed(lines[16]).substr(53), "ON or OFF: ON_");
  EXPECT_EQ(trimmed(lines[17]).substr(53), "ON or OFF: OFF");
  // OFF fills its field: the cursor stays on the field's last position (17 * 80 + 66).
  EXPECT_EQ(trimmed(lines[21]).substr(0, 34), "2 aid 8 cursor 1426 rc 0 [ON_] [OF");
  EXPECT_EQ(lines[24], "--");
  EXPECT_EQ(lines[25], "map KLV mapset KLVKC length 818");
  EXPECT_EQ(lines[26], std::string(64, '0'));
  // Bytes 539 to 541 ("ON_") are in line 16 of the dump, at 539 - 512 = 27.
  EXPECT_EQ(lines[26 + 16].substr(27 * 2, 6), "4F4E5F");
  EXPECT_EQ(lines.back().size(), (818 % 32) * 2);
}

// Runs a script through the scripted terminal in the region; its standard output.
std::string runScript(const testing_support::ScratchDir& dir, const std::string& script,
                      int* status) {
  std::ofstream(dir.file("script")) << script;
  return testing_support::runCommand(std::string("cd ") + dir.path() +
                                         " && LC_ALL=C " KELVOR_BIN_DIR
                                         "/orvo terminal . --script <" +
                                         dir.file("script") + " 2>&1",
                                     status);
}

// The menu selects by the cursor's row: a field typed full keeps the cursor in its row, so OFF
// in the transaction-trace field reaches the transaction trace control with its commarea.
TEST_F(TerminalSessionTest, MenuFieldTypedFullSelectsItsOwnRow) {
  struct Case {
    int row;
    const char* text;
    const char* title;
    std::string message;
  } cases[] = {
      {16, "OFF", "Transaction timing trace control", "Kelvor transaction timing trace"},
      {17, "OFF", "Application timing trace control", "Kelvor application timing trace"},
      {16, "ON", "Transaction timing trace control", "Kelvor transaction timing trace"},
  };
  for (const Case& c : cases) {
    int status = 0;
    std::string out = runScript(dir,
                                "type KLV\nkey ENTER\ncursor " + std::to_string(c.row) +
                                    " 64\ntype " + c.text + "\nkey ENTER\nscreen\nkey PF3\n",
                                &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(c.title), std::string::npos) << c.row << " " << c.text << "\n" << out;
    // The display was given the text: it switched the trace (or found it so), not merely
    // showed its state.
    std::string state = std::string(c.text) == "ON" ? " activated" : " already inactive";
    EXPECT_NE(out.find(c.message + state), std::string::npos) << out;
  }
}

// Typing over a field, then erasing to its end, hands over only what was typed; Delete and
// Backspace act within the field.
TEST_F(TerminalSessionTest, EraseToEndOfFieldAndDeleteInAField) {
  int status = 0;
  std::string out = runScript(dir,
                              "type TSTK\nkey ENTER\n"
                              "cursor 18 30\ntype A000000042\n"
                              "cursor 18 30\ntype XYZ\nerase-eof\n"
                              "cursor 16 64\ntype ABC\ncursor 16 64\ndelete\n"
                              "cursor 17 64\ntype OFX\nbackspace\n"
                              "cursor 5 2\ndelete\n"
                              "key PF8\nscreen\nkey PF3\n",
                              &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("line 16: the cursor is on a protected position"), std::string::npos) << out;
  EXPECT_NE(out.find("[BC_] [OF_] [XYZ______"), std::string::npos) << out;
}

// The file manager display refreshes its Current figures through klvbtren on a server
// started the default way, without COMSPEC: the records written after the start show there.
TEST_F(TerminalSessionTest, FileManagerDisplayRefreshesOnAServerStartedWithoutComspec) {
  ASSERT_EQ(std::getenv("COMSPEC"), nullptr);
  std::string path = dir.file("data/customer.dat");
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  ASSERT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, path.data(), 0, -1), 0);
  for (const char* k : {"C001", "C002", "C003"}) {
    char r[41];
    std::snprintf(r, sizeof r, "%-4s customer %-26s", k, k);
    uint16_t len = 40;
    ASSERT_EQ(recmgr::btrcall(recmgr::kInsert, pos, r, &len, nullptr, 0, -1), 0);
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, path.data(), 0, -1);
  int status = 0;
  std::string out = runScript(dir, "type KLVB\nkey ENTER\nscreen\nkey PF3\n", &status);
  EXPECT_EQ(status, 0) << out;
  // CUSTOMER holds 3 records now: klvbtren ran and stored them as the current figures.
  size_t at = out.find("CUSTOMER");
  ASSERT_NE(at, std::string::npos) << out;
  std::string row = out.substr(at, out.find('\n', at) - at);
  std::vector<std::string> words;
  for (std::istringstream in(row); in >> row;) words.push_back(row);
  ASSERT_GE(words.size(), 6u) << out;
  EXPECT_EQ(words[5], "3") << out;  // current records
}

// A LOAD issued through the running server shows in the program control display's Load column.
TEST_F(TerminalSessionTest, ProgramControlDisplayCountsTheLoadsOfARunningServer) {
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    std::string out = orvo("submit " + dir.path() + " \"PLAT LOAD\"", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("load 0 1 1; missing 27"), std::string::npos) << out;
  }
  int status = 0;
  std::string out = runScript(dir, "type KLVP\nkey ENTER\nscreen\nkey PF3\n", &status);
  EXPECT_EQ(status, 0) << out;
  size_t at = out.find("TSTLINK  PLAT");
  ASSERT_NE(at, std::string::npos) << out;
  std::vector<std::string> words;
  std::string row = out.substr(at, out.find('\n', at) - at);
  for (std::istringstream in(row); in >> row;) words.push_back(row);
  // Program, transaction, times loaded, average load time, LINK, LOAD, XCTL.
  ASSERT_EQ(words.size(), 7u) << out;
  EXPECT_EQ(words[4], "0") << out;
  EXPECT_EQ(words[5], "2") << out;
}

TEST_F(TerminalSessionTest, ScriptOfKnownLinesEndsWithZero) {
  int status = 0;
  testing_support::runCommand(
      std::string("cd ") + dir.path() +
          " && printf 'type TSTK\\nkey ENTER\\nkey PF3\\nscreen\\n' | " KELVOR_BIN_DIR
          "/orvo terminal . --script --no-graphics",
      &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace host
