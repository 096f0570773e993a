// The interactive terminal driven through tmux: a real ncurses display on a pseudo-terminal,
// keys sent as a user types them, and the display captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/definitions.h"
#include "vexa/testing.h"

namespace host {
namespace {

// A tmux server of its own for one test, killed with everything in it afterwards.
class Tmux {
 public:
  Tmux() : socket_("kelvor-test-" + std::to_string(getpid()) + "-" + std::to_string(serial_++)) {}
  ~Tmux() { run("kill-server 2>/dev/null"); }

  std::string run(const std::string& args, int* status = nullptr) {
    int st = 0;
    std::string out =
        testing_support::runCommand("tmux -f /dev/null -L " + socket_ + " " + args, &st);
    if (status != nullptr) *status = st;
    return out;
  }
  std::string capture() { return run("capture-pane -p -t t"); }
  // Waits up to 10 seconds for the display to show the text; returns the last capture.
  std::string waitFor(const std::string& text) {
    std::string shown;
    for (int i = 0; i < 200; ++i) {
      shown = capture();
      if (shown.find(text) != std::string::npos) return shown;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return shown;
  }
  bool alive() {
    int st = 0;
    run("has-session -t t 2>/dev/null", &st);
    return st == 0;
  }

 private:
  static inline int serial_ = 0;
  std::string socket_;
};

class TerminalTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(defineRegion(dir.path(), KELVOR_SOURCE_DIR "/engine/testprogs/region.toml", &error))
        << error;
    int status = 0;
    std::string out = testing_support::runCommand(
        "ORVO_PROGRAMS=" KELVOR_TESTPROG_DIR ":" KELVOR_LIB_DIR " " KELVOR_BIN_DIR "/orvo start " +
            dir.path() + " --workers 1 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
  }

  void TearDown() override {
    int status = 0;
    testing_support::runCommand(KELVOR_BIN_DIR "/orvo stop " + dir.path() + " --timeout 2 2>&1",
                                &status);
  }

  // Starts orvo terminal on the region's server in a tmux window of the given size.
  void start(int columns, int rows) {
    std::string command = "cd " + dir.path() +
                          " && LANG=C.UTF-8 LC_ALL=C.UTF-8 VEXA_NAMESPACE=" + ns.name() +
                          " ORVO_PROGRAMS=" KELVOR_TESTPROG_DIR ":" KELVOR_LIB_DIR
                          " " KELVOR_BIN_DIR "/orvo terminal .";
    int st = 0;
    tmux.run("new-session -d -s t -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
                 " '" + command + "'",
             &st);
    ASSERT_EQ(st, 0);
  }

  testing_support::ScopedNamespace ns{"tmux"};
  testing_support::ScratchDir dir;
  Tmux tmux;
};

TEST_F(TerminalTmuxTest, TypedTransactionF8AndEscapeShowTheExpectedScreens) {
  start(100, 30);
  std::string shown = tmux.waitFor("Ctrl-C leave");
  EXPECT_NE(shown.find("Esc CLEAR"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\u250C"), std::string::npos) << shown;  // framed: the display is larger
  tmux.run("send-keys -t t TSTK Enter");
  shown = tmux.waitFor("line [TSTK]");
  EXPECT_NE(shown.find("width 80 graphics [BLOCKS] name [TESTAPPL] line [TSTK]"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Transaction timing trace control"), std::string::npos) << shown;
  tmux.run("send-keys -t t Tab O N F8");  // Tab moves to the second input field
  shown = tmux.waitFor("2 aid 8");
  EXPECT_NE(shown.find("2 aid 8 cursor 1426 rc 0 [___] [ON_]"), std::string::npos) << shown;
  tmux.run("send-keys -t t Escape");
  shown = tmux.waitFor("3 aid _");
  EXPECT_NE(shown.find("3 aid _ cursor 0 rc 36 [] [] []"), std::string::npos) << shown;
  tmux.run("send-keys -t t F3");
  for (int i = 0; i < 200 && tmux.capture().find("Map test") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tmux.capture().find("Map test"), std::string::npos);  // PF3 erased the screen
  tmux.run("send-keys -t t C-c");
  for (int i = 0; i < 200 && tmux.alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(tmux.alive());  // the terminal has left
}

TEST_F(TerminalTmuxTest, SmallDisplaySaysItIsTooSmall) {
  start(70, 20);
  std::string shown = tmux.waitFor("too small");
  EXPECT_NE(shown.find("The display is too small: the terminal needs 24 x 80"), std::string::npos)
      << shown;
  tmux.run("send-keys -t t C-c");
  for (int i = 0; i < 200 && tmux.alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(tmux.alive());
}

}  // namespace
}  // namespace host
