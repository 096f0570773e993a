// The displays on a terminal of the running server: the scripted terminal drives the menu,
// a table display, the trace control from the menu's field, the message log browse and the
// file manager display.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vexa/testing.h"

namespace {

class DisplaysOnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine tests' region (which includes Kelvor's own definitions, defs/kelvor.toml) and
    // a transaction id for the message log browse, which they leave out.
    std::ofstream(dir.file("all.toml"))
        << "include = [\"" KELVOR_SOURCE_DIR "/engine/testprogs/region.toml\"]\n"
        << "[[transaction]]\nid = \"KLVL\"\nprogram = \"KLVLGDSP\"\n";
    int status = 0;
    std::string out = orvo("define " + dir.path() + " " + dir.file("all.toml"), &status);
    ASSERT_EQ(status, 0) << out;
    setenv("ORVOWRK", dir.path().c_str(), 1);  // where the server keeps its message log
    out = orvo("start " + dir.path() + " --workers 1", &status);
    ASSERT_EQ(status, 0) << out;
    started = true;
  }
  void TearDown() override {
    if (started) orvo("stop " + dir.path() + " --timeout 2");
    unsetenv("ORVOWRK");
  }

  static std::string orvo(const std::string& args, int* status = nullptr) {
    int st = 0;
    std::string out = testing_support::runCommand(KELVOR_BIN_DIR "/orvo " + args + " 2>&1", &st);
    if (status != nullptr) *status = st;
    return out;
  }

  // Runs a terminal script; returns the screens its "screen" lines printed.
  std::vector<std::string> script(const std::string& lines) {
    std::ofstream(dir.file("script")) << lines;
    int status = 0;
    std::string out = orvo("terminal " + dir.path() + " --script < " + dir.file("script"), &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> screens;
    for (size_t at = 0;;) {
      size_t end = out.find("\n--\n", at);
      if (end == std::string::npos) break;
      screens.push_back(out.substr(at, end - at));
      at = end + 4;
    }
    return screens;
  }
  static bool shows(const std::string& screen, const std::string& text) {
    return screen.find(text) != std::string::npos;
  }

  testing_support::ScopedNamespace ns{"dspterm"};
  testing_support::ScratchDir dir;
  bool started = false;
};

TEST_F(DisplaysOnATerminal, MenuTaskControlAndBack) {
  std::vector<std::string> s = script(
      "type KLV\nkey ENTER\nscreen\n"
      "cursor 5 2\nkey ENTER\nscreen\n"
      "key PF12\nscreen\n"
      "cursor 4 2\nkey ENTER\nscreen\n"
      "key PF3\nscreen\n");
  ASSERT_EQ(s.size(), 5u);
  EXPECT_TRUE(shows(s[0], "Application Selection")) << s[0];
  EXPECT_TRUE(shows(s[1], "Task Control")) << s[1];
  // The menu ran twice: its first screen, and the run that passed control on. The start-up
  // program has put the transactions' system ids in the area: KLV is local.
  EXPECT_TRUE(shows(s[1], "         KLV            2")) << s[1];
  EXPECT_TRUE(shows(s[1], "TESTAPPL")) << s[1];
  EXPECT_TRUE(shows(s[2], "Application Selection")) << s[2];
  EXPECT_TRUE(shows(s[3], "Application Selection")) << s[3];  // row 4 selects nothing
  EXPECT_FALSE(shows(s[4], "Application Selection")) << s[4];
}

TEST_F(DisplaysOnATerminal, TraceSwitchedOnFromTheMenusField) {
  std::vector<std::string> s = script(
      "type KLV\nkey ENTER\n"
      "cursor 17 64\ntype ON\nkey ENTER\nscreen\n"
      "key PF6\nscreen\nkey PF3\n");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(shows(s[0], "Kelvor application timing trace activated")) << s[0];
  EXPECT_TRUE(shows(s[0], "Number of application timing trace entries is")) << s[0];
  EXPECT_TRUE(shows(s[1], "Kelvor application timing trace deactivated")) << s[1];
}

TEST_F(DisplaysOnATerminal, MessageLogBrowseAndItsEnd) {
  std::vector<std::string> s = script(
      "type KLVL\nkey ENTER\nscreen\n"
      "key PF10\nscreen\n"
      "key PF3\nscreen\n");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(shows(s[0], "Message Log Browse")) << s[0];
  EXPECT_TRUE(shows(s[0], "ORVO server for")) << s[0];  // the server's own first message
  EXPECT_TRUE(shows(s[2], "KLVLGDSP ended")) << s[2];
}

TEST_F(DisplaysOnATerminal, FileManagerDisplayRunsKlvbtren) {
  std::vector<std::string> s = script("type KLVB\nkey ENTER\nscreen\nkey PF8\nscreen\nkey PF3\n");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(shows(s[0], "System File Manager")) << s[0];
  EXPECT_TRUE(shows(s[1], "Already at end")) << s[1];
}

// A display runs in a worker that holds the area already (through the collector): its screens
// attach and free nothing of their own, so they neither make nor remove the namespace's lock
// object, which a process makes when it attaches a segment afresh and removes when it lets its
// last one go.
TEST_F(DisplaysOnATerminal, ScreensUseTheWorkersHoldOfTheArea) {
  // The file manager's start program, started by the start-up list, lets the area go once it
  // has counted: it has to have ended first.
  auto klvbtrstRuns = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      if (!(comm >> name) || name != "klvbtrst") continue;
      std::ifstream env(e.path() / "environ");
      std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      if (all.find("VEXA_NAMESPACE=" + ns.name() + std::string(1, '\0')) != std::string::npos)
        return true;
    }
    return false;
  };
  bool seen = false;
  for (int i = 0; i < 1000; ++i) {
    bool runs = klvbtrstRuns();
    seen = seen || runs;
    if (!runs && (seen || i >= 200)) break;  // ended, or not started within 2 s
    usleep(10000);
  }
  ASSERT_FALSE(klvbtrstRuns());
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, "/dev/shm", IN_CREATE | IN_DELETE), 0);
  std::vector<std::string> s =
      script("type KLV\nkey ENTER\ncursor 5 2\nkey ENTER\nkey PF8\nkey PF7\nscreen\nkey PF3\n");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(shows(s[0], "Task Control")) << s[0];
  std::string lock = ns.name() + ".SEGLOCK";
  alignas(inotify_event) char events[64 * 1024];
  int madeOrRemoved = 0;
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      if (e->len > 0 && lock == e->name) ++madeOrRemoved;
      at += sizeof(inotify_event) + e->len;
    }
  }
  close(watch);
  EXPECT_EQ(madeOrRemoved, 0) << "the screens made or removed the lock object " << lock;
}

}  // namespace
