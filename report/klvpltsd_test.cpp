// KLVPLTSD as the server runs it, against a host played by the test: the run's commands in
// order, the operator's messages, the reason rules, the dump option, an absent area, an
// unknown machine and klvbtren's start and end.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "area/area_testing.h"
#include "frame/command_block.h"
#include "frame/protocol.h"
#include "vexa/testing.h"

namespace {

using frame::CommandBlock;
namespace fn = frame::fn;

// The host: records what the program asks for and answers as the server does.
struct FakeHost {
  std::vector<uint16_t> commands;
  std::vector<std::string> console;
  std::vector<std::string> enqueues;  // "ENQ text", "DEQ text"
  std::string dumpCode;
  std::string dumped;  // what the dump was given
  uint32_t dumpLength = 0;
  std::vector<uint16_t> getmains;  // lengths asked for
  // Owns the storage handed out for GETMAIN. The program keeps using the pointer for its reason
  // text until the report is written, so this must outlive the link; replacing the host frees it.
  std::vector<std::unique_ptr<char[]>> storage;
  void* commarea = nullptr;
  uint16_t commareaLength = 0;
  // Called from inside the ENQ command, so after startKlvbtren has stored its child's id in the
  // area and before the report is written.
  std::function<void(CommandBlock*)> onEnq;  // what else happens while the report waits

  static int16_t entry(CommandBlock* b);
};
// hostEntry is a plain function pointer without a context argument, so entry finds the test's host
// here. SetUp must set it before a link.
FakeHost* gHost = nullptr;

int16_t FakeHost::entry(CommandBlock* b) {
  FakeHost& h = *gHost;
  const char* opt = b->achOptions;
  h.commands.push_back(b->usCommand);
  // A zero response and action request tell the program that the command succeeded, whatever the
  // previous command left in the block.
  b->ulResponse = 0;
  b->usActionRequest = 0;
  switch (b->usCommand) {
    case fn::kWriteOperator:
      // The length comes from the block, not from a NUL: for a long reason the program passes 120
      // with a pointer to the whole text. strnlen also stops at an earlier NUL.
      h.console.emplace_back(static_cast<const char*>(b->args[0]),
                             strnlen(static_cast<const char*>(b->args[0]), b->ulLength));
      break;
    case fn::kEnq:
    case fn::kDeq:
      h.enqueues.push_back((b->usCommand == fn::kEnq ? "ENQ " : "DEQ ") +
                           std::string(static_cast<const char*>(b->args[0]), b->usDataLength));
      if (b->usCommand == fn::kEnq && h.onEnq) h.onEnq(b);
      break;
    case fn::kDump:
      h.dumpCode.assign(b->achResource, 4);
      h.dumpLength = b->ulLength;
      // Copied during the command, because the program detaches the area before link returns.
      h.dumped.assign(static_cast<const char*>(b->args[0]), b->ulLength);
      break;
    case fn::kAddress:
      // The position of the letter in the option string selects the request and the argument that
      // takes the answer. The program asks first with E at index 5 and passes &self second, then
      // with C at index 4 and passes &text first.
      if (opt[5] == 'E') *static_cast<void**>(b->args[1]) = b;
      if (opt[4] == 'C') *static_cast<void**>(b->args[0]) = h.commarea;
      // The program reads the length through the block address it has just been given, which is
      // this same block, so the length must be in place when the E request returns.
      b->usCommareaLength = h.commareaLength;
      break;
    case fn::kGetmain:
      h.getmains.push_back(b->usDataLength);
      h.storage.emplace_back(new char[b->usDataLength]());
      *static_cast<char**>(b->args[0]) = h.storage.back().get();
      break;
    default: break;
  }
  return static_cast<int16_t>(b->ulResponse);
}

using Entry = int16_t (*)(CommandBlock*, void*);

// A file that cannot be opened reads as an empty string, so this cannot tell an absent file from
// an empty one.
std::string fileText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class KlvpltsdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gHost = &host;
    lib_ = dlopen(KELVOR_LIB_DIR "/KLVPLTSD.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    entry_ = reinterpret_cast<Entry>(dlsym(lib_, "_ORXCSTRT"));
    ASSERT_NE(entry_, nullptr);
    // The report prints local times; a fixed zone makes the expected Run started line the same on
    // every machine.
    setenv("TZ", "UTC", 1);
    setenv("VEXA_PATH", KELVOR_BIN_DIR, 1);  // klvbtren
    // Model 23, submodel 49: the machine whose name the Hardware section is expected to show.
    // Tests that need another machine set the variable again before they link.
    setenv("VEXA_MODEL", "23:49", 1);
  }
  void TearDown() override {
    unsetenv("VEXA_MODEL");
    unsetenv("VEXA_PATH");
    // TearDown also runs when an assertion in SetUp has failed, and then the library may not be
    // loaded.
    if (lib_ != nullptr) dlclose(lib_);
  }

  // One LINK to the report with this commarea (none when null); returns what the entry
  // returned.
  int16_t link(const void* data, uint16_t length) {
    // The copy holds exactly the given bytes, with no NUL after them, so a reason arrives
    // unterminated unless its own last byte is a NUL. Null data gives an empty range.
    std::vector<char> commarea(static_cast<const char*>(data),
                               static_cast<const char*>(data) + (data ? length : 0));
    host.commarea = data != nullptr ? commarea.data() : nullptr;
    host.commareaLength = length;
    CommandBlock block{};
    std::memcpy(block.achTranid, "KLVM", 4);
    block.hostEntry = FakeHost::entry;
    return entry_(&block, host.commarea);
  }
  int16_t link(const std::string& reason) {
    return link(reason.data(), static_cast<uint16_t>(reason.size()));
  }

  std::string report() { return fileText(dir.file("klvstats.dat")); }

  testing_support::ScopedNamespace ns{"klvpltsd"};
  testing_support::ScratchDir dir;
  // Declared after dir because it needs its path; destruction runs in reverse, so cd goes before
  // the directory does. The program opens klvstats.dat by a relative name and so writes it here.
  testing_support::ScopedChdir cd{dir.path()};
  FakeHost host;

 private:
  void* lib_ = nullptr;
  Entry entry_ = nullptr;
};

// Offsets of texts in order; npos for a text missing or out of order.
std::vector<size_t> inOrder(const std::string& s, const std::vector<std::string>& texts) {
  std::vector<size_t> at;
  size_t from = 0;
  for (const std::string& t : texts) {
    size_t p = s.find(t, from);
    at.push_back(p);
    // The search ends at the first miss, so the result is shorter than texts unless the miss is
    // the last one. Callers check the length as well as the last offset.
    if (p == std::string::npos) break;
    // Going on behind the match means that a text listed twice must occur twice.
    from = p + t.size();
  }
  return at;
}

TEST_F(KlvpltsdTest, ShutdownRunFromStartToEnd) {
  // 1000000000 seconds after the start of 1970 is 01:46:40 UTC on 9 September 2001, the Run
  // started line expected below.
  testing_support::TestArea area(1000000000);
  int16_t rc = link("Standard PLTSD processing");
  EXPECT_EQ(rc, -1);  // ended by RETURN

  EXPECT_EQ(host.console, (std::vector<std::string>{"Kelvor Version 1.2 output started",
                                                    "Standard PLTSD processing",
                                                    "Kelvor Version 1.2 output ended"}));
  EXPECT_EQ(host.enqueues, (std::vector<std::string>{"ENQ Kelvor Version 1.2 output started",
                                                     "DEQ Kelvor Version 1.2 output started"}));
  // The reason has 25 characters and reasonText asks for length + 1, hence 26.
  EXPECT_EQ(host.getmains, std::vector<uint16_t>{26});  // no NUL: copied with one
  EXPECT_TRUE(host.dumpCode.empty());
  ASSERT_FALSE(host.commands.empty());
  EXPECT_EQ(host.commands.back(), fn::kReturn);
  // ENQ before the start message, DEQ before the end message.
  std::vector<uint16_t> serialised;
  for (uint16_t c : host.commands)
    if (c == fn::kEnq || c == fn::kDeq || c == fn::kWriteOperator) serialised.push_back(c);
  // The second operator write is the reason, which gatherInputs sends after the start message and
  // before the report file is opened.
  EXPECT_EQ(serialised, (std::vector<uint16_t>{fn::kEnq, fn::kWriteOperator, fn::kWriteOperator,
                                               fn::kDeq, fn::kWriteOperator}));

  std::string r = report();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.rfind("\n\n               ORVO for VEXA Version 1.30\n\n", 0), 0u) << r;
  std::vector<std::string> order = {
      "                Kelvor 1.2\n\n",
      "   Run started               Sun Sep  9 01:46:40 2001\n\n",
      "   Statistics taken at       ",
      "   Length of Run so far          ",
      "\nHardware\n\n  AMD EPYC 7002",
      "\nOperating System Software\n\n  VEXA Version 1.30 Revision 65\n\n",
      "\nOperating System parameters\n\n",
      "\nSystem File Manager\n\n  Version 0.0\n",
      "\nORVO Run-time Environment variables\n\n",
      "\nReason for monitoring and statistics\n\n  Standard PLTSD processing\n\n",
      "\nORVO values\n\n",
      "\nTask Class Limits\n\n",
      "\nTransactions run\n\n",
      "  Transaction     Times     Times Syncpoint",
      "\n  Transaction attributes\n\n",
      "\nFile Control\n\n",
      "\nProgram control\n\n",
      "\n\nProcess usage\n\n",
      "\n\nGlobal Process statistics\n\n",
      "\n\nSystem File Manager\n\n",
      "File name        Location\n\n",
      "\n\nPerformance control\n\n",
      "\n\nKelvor 1.2, the performance monitor of the ORVO server\n"};
  std::vector<size_t> at = inOrder(r, order);
  ASSERT_EQ(at.size(), order.size());
  EXPECT_NE(at.back(), std::string::npos) << r;
  EXPECT_EQ(at.back() + order.back().size(), r.size()) << "the notice ends the report";
  // Nothing went wrong, so nothing was logged and there is no message section.
  EXPECT_EQ(r.find("Error and informational"), std::string::npos) << r;

  // The report's own process is in Process usage; klvbtren ran and ended normally.
  char own[16];
  // The program is loaded into the test's process, so its pid is getpid(). Newline, 8 columns and
  // 6 spaces make 15 characters, which with the NUL fill the buffer.
  std::snprintf(own, sizeof own, "\n%8d      ", static_cast<int>(getpid()));
  EXPECT_NE(r.find(own), std::string::npos) << r;
  // A failed start leaves 0 here too; it is the missing message section, checked above, that rules
  // that out.
  EXPECT_EQ(area.a.header()->codeTerminate, 0);
  EXPECT_GE(area.a.header()->timeNow, 1000000000u);
}

TEST_F(KlvpltsdTest, ReasonRules) {
  testing_support::TestArea area;
  // Two different halves make a cut visible: the operator's 120 characters are 75 a's and 45 b's,
  // while the report prints all 150.
  const std::string reason150 = std::string(75, 'a') + std::string(75, 'b');
  struct Case {
    const char* name;
    std::string commarea;
    bool none;                      // LINK without commarea
    std::string printed;            // the reason line, or empty for no section
    std::vector<std::string> told;  // what the operator sees between start and end
    size_t getmains;
  };
  // A GETMAIN is expected whenever the last byte is not a NUL. The single x is therefore copied
  // first and only then rejected as too short, which gives one GETMAIN but no reason.
  const Case cases[] = {
      {"150 characters", reason150, false, reason150, {reason150.substr(0, 120)}, 1},
      {"ending in NUL", std::string("on demand\0", 10), false, "on demand", {"on demand"}, 0},
      {"one byte", "x", false, "", {}, 1},
      {"no commarea", "", true, "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so gHost still points to it.
    host = FakeHost{};
    // The program appends, so a reason section from the previous case would otherwise still be
    // found.
    std::remove("klvstats.dat");
    if (c.none)
      link(nullptr, 0);
    else
      link(c.commarea);
    std::vector<std::string> console = {"Kelvor Version 1.2 output started"};
    console.insert(console.end(), c.told.begin(), c.told.end());
    console.push_back("Kelvor Version 1.2 output ended");
    EXPECT_EQ(host.console, console);
    EXPECT_EQ(host.getmains.size(), c.getmains);
    std::string r = report();
    size_t section = r.find("\nReason for monitoring and statistics\n\n");
    if (c.printed.empty()) {
      EXPECT_EQ(section, std::string::npos);
    } else {
      EXPECT_NE(r.find("\nReason for monitoring and statistics\n\n  " + c.printed + "\n\n"),
                std::string::npos)
          << r;
    }
  }
}

TEST_F(KlvpltsdTest, WithoutTheAreaNothingIsWritten) {
  {
    // The inner block closes the stream, so the text is in the file before the program runs.
    std::ofstream before("klvstats.dat");
    before << "an earlier report\n";
  }
  link("Standard PLTSD processing");
  // The secondary area is asked for first, so its message comes first. Without the primary one the
  // program skips the ENQ, the reason and the report, and goes straight to RETURN.
  EXPECT_EQ(host.console,
            (std::vector<std::string>{"Addressability to Kelvor secondary shared storage lost",
                                      "Addressability to Kelvor shared storage lost"}));
  EXPECT_TRUE(host.enqueues.empty());
  EXPECT_EQ(host.commands.back(), fn::kReturn);
  EXPECT_EQ(report(), "an earlier report\n");

  std::remove("klvstats.dat");
  host = FakeHost{};
  link("Standard PLTSD processing");
  // Opened directly, since report() would give an empty string for a created but empty file as
  // well.
  EXPECT_FALSE(std::ifstream("klvstats.dat").good()) << "created without an area";
}

TEST_F(KlvpltsdTest, DumpOptionDumpsTheArea) {
  testing_support::TestArea area;
  area.a.header()->fbOptions |= area::kOptionDump;
  std::memcpy(area.a.header()->achApplid, "DUMPTEST", 8);
  link("why");
  EXPECT_EQ(host.dumpCode, "KLVB");
  EXPECT_EQ(host.dumpLength, 65535u);
  // The report maps the segment on its own: the dump holds STATSAREA's bytes.
  ASSERT_EQ(host.dumped.size(), 65535u);
  EXPECT_EQ(host.dumped.substr(offsetof(area::StatsHeader, achApplid), 8), "DUMPTEST");
  // The dump comes after the ENQ and before the start message.
  auto enq = std::find(host.commands.begin(), host.commands.end(), fn::kEnq);
  auto dump = std::find(host.commands.begin(), host.commands.end(), fn::kDump);
  auto start = std::find(enq, host.commands.end(), fn::kWriteOperator);
  // A dump that was not issued is end(), which cannot lie before start, so its absence fails here
  // too.
  EXPECT_TRUE(enq < dump && dump < start);
}

TEST_F(KlvpltsdTest, UnknownMachineGivesTheErrorLineAndTheMessageSection) {
  testing_support::TestArea area;
  setenv("VEXA_MODEL", "200:7", 1);
  link("why");
  std::string r = report();
  EXPECT_EQ(r.find("\nHardware\n"), std::string::npos);
  const std::string line =
      "KLVPLTSD Model and Sub Model information not available Model=200 Sub Model=7\n";
  // Comparing the whole file shows that this line is all that was logged. The report carries on
  // after it and repeats it in the message section before the closing notice.
  EXPECT_EQ(fileText(dir.file("klvstats.err")), line);
  EXPECT_NE(r.find("\n\nPerformance control\n\n"), std::string::npos);
  EXPECT_NE(r.find("\nError and informational message(s)\n\n" + line +
                   "\n\nKelvor 1.2, the performance monitor of the ORVO server\n"),
            std::string::npos)
      << r;
}

TEST_F(KlvpltsdTest, KlvbtrenThatCannotStartIsLoggedAndNotWaitedFor) {
  testing_support::TestArea area;
  setenv("VEXA_PATH", dir.path().c_str(), 1);
  // Copied into a string, because the setenv below may invalidate what getenv returned.
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", dir.path().c_str(), 1);
  link("why");
  // Restored before the checks, since the environment belongs to the whole test process.
  setenv("PATH", path.c_str(), 1);
  std::string r = report();
  EXPECT_NE(r.find("\nError and informational message(s)\n\n"
                   "KLVPLTSD klvbtren.exe could not be started, rc=2\n\n\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(area.a.header()->codeTerminate, 0);
}

TEST_F(KlvpltsdTest, WaitsForItsOwnKlvbtrenWhateverCodeTerminateSays) {
  testing_support::TestArea area;
  // Another report starts while this one waits for the ENQ: its child's id replaces this one's.
  host.onEnq = [&](CommandBlock*) { area.a.header()->codeTerminate = 12345; };
  link("why");
  // The hook left 12345 here, so a 0 shows that the run waited for the id kept in run.klvbtren and
  // stored that child's end.
  EXPECT_EQ(area.a.header()->codeTerminate, 0);  // this run's klvbtren ended normally
  // With no children at all waitpid gives -1; a child still running would give 0, and one ended
  // but not collected its pid.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
  EXPECT_EQ(report().find("Internal error loading KLVBTREN"), std::string::npos);
}

TEST_F(KlvpltsdTest, EveryRunAppends) {
  testing_support::TestArea area;
  link("first");
  link("second");
  std::string r = report();
  // The second title must follow the first closing notice, so a second run that replaced the file
  // would fail at the fourth text.
  std::vector<size_t> at = inOrder(r, {"ORVO for VEXA", "  first\n", "the ORVO server\n",
                                       "ORVO for VEXA", "  second\n", "the ORVO server\n"});
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << r;
}

}  // namespace
