// The small programs run by the task engine with the exits loaded: the list programs with and
// without what they hook in, the null transaction under every start code, and the clock
// sample's traces in the statistics area and klvstats.err.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "area/area.h"
#include "collector/test_driver.h"
#include "engine/engine.h"
#include "frame/testing_host.h"
#include "vexa/testing.h"

namespace {

using host::Definitions;
using host::Region;
using host::StartCode;
using host::TaskRequest;
using host::TaskResult;

constexpr char kRegion[] = KELVOR_SOURCE_DIR "/smallprogs/testregion.toml";
constexpr char kPrograms[] = SMALLPROGS_TEST_DIR "/programs:" KELVOR_LIB_DIR;

template <class T>
std::vector<T> without(std::vector<T> list, const std::string& name) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const T& x) {
                              if constexpr (std::is_same_v<T, host::TransactionDef>)
                                return x.id == name;
                              else
                                return x.name == name;
                            }),
             list.end());
  return list;
}

class SmallProgramsTest : public ::testing::Test {
 protected:
  // Builds the region from the test definitions, changed by `edit`, and runs `body` with it
  // open in a child process (the exits keep per-process state).
  void inRegion(const std::function<void(Definitions&)>& edit,
                const std::function<void(Region&)>& body, const char* programs = kPrograms) {
    Definitions d;
    std::string error;
    ASSERT_TRUE(host::loadDefinitions(kRegion, &d, &error)) << error;
    edit(d);
    ASSERT_TRUE(host::writeDefinitionFile(dir.path(), d, &error)) << error;
    setenv("ORVO_PROGRAMS", programs, 1);
    int rc = testing_support::runChild([&] {
      Region region;
      std::string openError;
      if (!region.open(dir.path(), &openError)) {
        ADD_FAILURE() << openError;
        return 1;
      }
      body(region);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
  }
  void inRegion(const std::function<void(Region&)>& body, const char* programs = kPrograms) {
    inRegion([](Definitions&) {}, body, programs);
  }

  static TaskResult run(Region& region, const char* tranid, StartCode code = StartCode::kUser,
                        const std::string& data = "") {
    TaskRequest req;
    req.tranid = tranid;
    req.code = code;
    req.input.data = data;
    return region.run(req);
  }

  testing_support::ScopedNamespace ns{"small"};
  testing_support::ScratchDir dir;
};

// The console lines from the first that begins with `first` on.
std::vector<std::string> consoleFrom(const Region& region, const std::string& first) {
  const auto& all = region.console();
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.rfind(first, 0) == 0; });
  return {it, all.end()};
}

TEST_F(SmallProgramsTest, StartupListStartsKlv1AndPassesControlOn) {
  inRegion([](Region& region) {
    TaskResult r = run(region, "PLTI");
    EXPECT_TRUE(r.ran);
    EXPECT_FALSE(r.abended);
    EXPECT_EQ(region.console(), (std::vector<std::string>{"PLTPI processing complete",
                                                          "ORVO start-up list complete"}));
    TaskRequest started;
    ASSERT_TRUE(region.nextStarted(&started));
    EXPECT_EQ(started.tranid, "KLV1");
    EXPECT_EQ(started.code, StartCode::kStart);
    EXPECT_FALSE(region.nextStarted(&started));
  });
}

TEST_F(SmallProgramsTest, StartupListWithoutKlv1SaysSoAndStillPassesControlOn) {
  inRegion([](Definitions& d) { d.transactions = without(d.transactions, "KLV1"); },
           [](Region& region) {
             TaskResult r = run(region, "PLTI");
             EXPECT_TRUE(r.ran);
             EXPECT_FALSE(r.abended);
             EXPECT_EQ(region.console(),
                       (std::vector<std::string>{
                           "ORXPLTPI KLV1 did not start, is it installed in the PCT?",
                           "PLTPI processing complete", "ORVO start-up list complete"}));
             TaskRequest started;
             EXPECT_FALSE(region.nextStarted(&started));
           });
}

TEST_F(SmallProgramsTest, ShutdownListRunsTheReportWithTheStandardReason) {
  inRegion([](Region& region) {
    TaskResult r = run(region, "PLTS");
    EXPECT_TRUE(r.ran);
    EXPECT_FALSE(r.abended);
    EXPECT_EQ(region.console(), (std::vector<std::string>{
                                    "TSTRSN got 25 bytes: Standard PLTSD processing",
                                    "PLTSD processing complete", "ORVO shutdown list complete"}));
  });
}

TEST_F(SmallProgramsTest, ShutdownListWithoutTheReportSaysSoAndStillPassesControlOn) {
  inRegion([](Definitions& d) { d.programs = without(d.programs, "KLVPLTSD"); },
           [](Region& region) {
             TaskResult r = run(region, "PLTS");
             EXPECT_TRUE(r.ran);
             EXPECT_FALSE(r.abended);
             EXPECT_EQ(region.console(),
                       (std::vector<std::string>{
                           "ORXPLTSD LINK to KLVPLTSD did not work, is the DLL installed?",
                           "PLTSD processing complete", "ORVO shutdown list complete"}));
           });
}

// With the report writer itself: the report is appended to klvstats.dat with the reason.
TEST_F(SmallProgramsTest, ShutdownListRunsTheRealReport) {
  setenv("VEXA_PATH", KELVOR_BIN_DIR, 1);  // klvbtren, which the report starts
  inRegion(
      [](Definitions& d) {
        for (host::ProgramDef& p : d.programs)
          if (p.name == "KLVPLTSD") p.library.clear();
      },
      [](Region& region) {
        TaskResult r = run(region, "PLTS");
        EXPECT_TRUE(r.ran);
        EXPECT_FALSE(r.abended);
        EXPECT_EQ(
            consoleFrom(region, "PLTSD processing complete"),
            (std::vector<std::string>{"PLTSD processing complete", "ORVO shutdown list complete"}));
        for (const std::string& line : region.console())
          EXPECT_EQ(line.find("did not work"), std::string::npos) << line;
        EXPECT_NE(
            collector_testing::readFile("klvstats.dat")
                .find("\nReason for monitoring and statistics\n\n  Standard PLTSD processing\n"),
            std::string::npos);
      });
  unsetenv("VEXA_PATH");
}

// Without the server's own list programs the XCTL fails and the list program returns.
TEST_F(SmallProgramsTest, ListProgramsReturnWhenTheServerProgramIsMissing) {
  inRegion(
      [](Definitions& d) { d.programs = without(without(d.programs, "ORXOIS04"), "ORXOISPT"); },
      [](Region& region) {
        for (const char* tranid : {"PLTI", "PLTS"}) {
          TaskResult r = run(region, tranid);
          EXPECT_TRUE(r.ran) << tranid;
          EXPECT_FALSE(r.abended) << tranid;
        }
        EXPECT_EQ(region.console(),
                  (std::vector<std::string>{"PLTPI processing complete",
                                            "TSTRSN got 25 bytes: Standard PLTSD processing",
                                            "PLTSD processing complete"}));
      });
}

// A running server of a region that names no lists runs ORXPLTPI at start and ORXPLTSD at
// stop.
TEST_F(SmallProgramsTest, ServerRunsTheListProgramsByDefault) {
  Definitions d;
  std::string error;
  ASSERT_TRUE(host::loadDefinitions(kRegion, &d, &error)) << error;
  ASSERT_TRUE(d.systems.back().startup.empty() && d.systems.back().shutdown.empty());
  ASSERT_TRUE(host::writeDefinitionFile(dir.path(), d, &error)) << error;
  setenv("ORVO_PROGRAMS", kPrograms, 1);
  const std::string orvo = KELVOR_BIN_DIR "/orvo ";
  int rc = -1;
  std::string out = testing_support::runCommand(orvo + "start " + dir.path() + " --workers 1", &rc);
  EXPECT_EQ(rc, 0) << out;
  out = testing_support::runCommand(orvo + "stop " + dir.path() + " --timeout 5", &rc);
  EXPECT_EQ(rc, 0) << out;

  // The console log's texts after their time stamps, those of the lists in order.
  std::vector<std::string> texts;
  std::istringstream log(collector_testing::readFile(dir.file("console.log")));
  for (std::string line; std::getline(log, line);)
    if (line.size() > 20) texts.push_back(line.substr(20));
  std::vector<std::string> lists;
  for (const std::string& t : texts)
    if (t.find("list complete") != std::string::npos ||
        t.find("processing complete") != std::string::npos || t.rfind("TSTRSN", 0) == 0 ||
        t.find("did not") != std::string::npos)
      lists.push_back(t);
  EXPECT_EQ(lists,
            (std::vector<std::string>{"PLTPI processing complete", "ORVO start-up list complete",
                                      "TSTRSN got 25 bytes: Standard PLTSD processing",
                                      "PLTSD processing complete", "ORVO shutdown list complete"}));
}

// ---- KLVBR14 ----

TEST_F(SmallProgramsTest, NullTransactionEchoesTerminalInput) {
  inRegion([](Region& region) {
    TaskResult r = run(region, "KLVN", StartCode::kTerminalData, "hello, KLVBR14");
    EXPECT_FALSE(r.abended);
    EXPECT_EQ(r.screen.text, "hello, KLVBR14");
    EXPECT_EQ(run(region, "KLVN", StartCode::kTerminal).screen.text, "");
  });
}

// The trigger starts KLVBR14, which takes the item and puts it back: the queue reaches its
// trigger level again, but by a write of the task that its trigger started, which does not
// trigger the queue; so one task runs and the item stays on the queue.
TEST_F(SmallProgramsTest, NullTransactionPutsATriggeredItemBackOnce) {
  inRegion([&](Region& region) {
    EXPECT_FALSE(run(region, "TTDW", StartCode::kTerminalData, "item-1").abended);
    TaskRequest trigger;
    ASSERT_TRUE(region.nextStarted(&trigger));
    EXPECT_EQ(trigger.tranid, "KLVN");
    EXPECT_EQ(trigger.code, StartCode::kTrigger);
    EXPECT_EQ(trigger.queue, "BR14");
    EXPECT_FALSE(region.run(trigger).abended);
    TaskRequest again;
    EXPECT_FALSE(region.nextStarted(&again));  // not triggered again

    area::Area a;
    ASSERT_EQ(area::attach(&a), 0);
    uint8_t key[area::kKeyLen];
    area::makeKey(key, "BR14", 8, "KLVN");
    auto* q = a.as<area::QueueRecord>(area::find(a, area::kTdQueueList, key));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->count[0], 1u);  // READQ
    EXPECT_EQ(q->count[1], 1u);  // WRITEQ
    area::detach(&a);

    // The queue holds the item once: the reads take the item, then find the queue empty.
    EXPECT_EQ(run(region, "TTDW", StartCode::kTerminalData, "?").screen.text, "item-1");
    EXPECT_EQ(run(region, "TTDW", StartCode::kTerminalData, "?").screen.text, "(empty)");
  });
}

// A START restarts KLVBR14 with what it was started with, for ever: the test follows the chain
// for two tasks.
TEST_F(SmallProgramsTest, NullTransactionStartsItselfAgainWithItsData) {
  inRegion([](Region& region) {
    struct Case {
      StartCode code;
      std::string data;
    };
    for (const Case& k : {Case{StartCode::kStartData, "same data"}, Case{StartCode::kStart, ""}}) {
      TaskResult r = run(region, "KLVN", k.code, k.data);
      EXPECT_FALSE(r.abended);
      for (int generation = 1; generation <= 2; ++generation) {
        TaskRequest next;
        ASSERT_TRUE(region.nextStarted(&next)) << generation;
        EXPECT_EQ(next.tranid, "KLVN");
        EXPECT_EQ(next.code, k.code);
        EXPECT_EQ(next.input.data, k.data);
        EXPECT_FALSE(region.run(next).abended);
      }
      TaskRequest last;
      ASSERT_TRUE(region.nextStarted(&last));  // the third, left unrun
      EXPECT_FALSE(region.nextStarted(&last));
    }
  });
}

TEST_F(SmallProgramsTest, NullTransactionDoesNothingElseForTheOtherStarts) {
  inRegion([](Region& region) {
    area::Area a;
    ASSERT_EQ(area::attach(&a), 0);
    uint8_t key[area::kKeyLen];
    area::makeKey(key, "KLVN", 4, "        ");
    auto syncpoints = [&] {
      auto* t = a.as<area::TranRecord>(area::find(a, area::kTranList, key));
      return t != nullptr ? t->cSyncpoints : ~0u;
    };
    struct Case {
      StartCode code;
      uint32_t syncpointsAfter;
    };
    for (Case k : {Case{StartCode::kUser, 0}, Case{StartCode::kDistributed, 0},
                   Case{StartCode::kDistributedSync, 1}}) {
      TaskResult r = run(region, "KLVN", k.code);
      EXPECT_TRUE(r.ran);
      EXPECT_FALSE(r.abended);
      EXPECT_EQ(r.screen.text, "");
      EXPECT_EQ(syncpoints(), k.syncpointsAfter);
      TaskRequest none;
      EXPECT_FALSE(region.nextStarted(&none));
    }
    EXPECT_TRUE(region.console().empty());
    area::detach(&a);
  });
}

// A start code the program does not know: ABEND KLVE in place of the RETURN. The server never
// gives one, so a host played by the test does.
TEST(NullTransaction, UnknownStartCodeAbends) {
  for (const char* code : {"ZZ", "T ", "  "}) {
    testing_support::TestHost host;
    host.answer = [&](frame::CommandBlock* b) {
      if (b->usCommand == frame::fn::kAssign && b->usAssignItem == frame::assign::kStartCode)
        std::memcpy(b->args[0], code, 2);
    };
    EXPECT_EQ(host.run("KLVBR14", nullptr, 0), -1) << code;
    EXPECT_EQ(host.abendCode, "KLVE") << code;
    EXPECT_EQ(host.commands, (std::vector<uint16_t>{frame::fn::kInitCProgCall, frame::fn::kAddress,
                                                    frame::fn::kAssign, frame::fn::kAbend}))
        << code;
    EXPECT_EQ(host.options.back(), "      A        R");
  }
}

// The same through the server's command line: the echo on standard output, the exit codes.
TEST_F(SmallProgramsTest, NullTransactionAndClockSampleFromTheCommandLine) {
  Definitions d;
  std::string error;
  ASSERT_TRUE(host::loadDefinitions(kRegion, &d, &error)) << error;
  ASSERT_TRUE(host::writeDefinitionFile(dir.path(), d, &error)) << error;
  setenv("ORVO_PROGRAMS", kPrograms, 1);
  const std::string orvo = KELVOR_BIN_DIR "/orvo exec " + dir.path();
  int rc = -1;
  EXPECT_EQ(testing_support::runCommand(orvo + " KLVN 'typed at the terminal'", &rc),
            "typed at the terminal\n");
  EXPECT_EQ(rc, 0);
  std::string out = testing_support::runCommand(orvo + " KLVA", &rc);
  EXPECT_EQ(rc, 3);  // abended
  EXPECT_EQ(out,
            "KLVCLOCK sample, ABEND coming up.\n"
            "ORVO task KLVA abended with code KLVX in program KLVABEND\n");
  std::string log = collector_testing::readFile(dir.file("klvstats.err"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

// ---- KLVABEND ----

TEST_F(SmallProgramsTest, ClockSampleLeavesItsCountsLinesAndRunningClocks) {
  collector_testing::TestClock clock(dir.file("clock"));
  clock.setMs(10000);
  inRegion(
      [&](Region& region) {
        TaskResult r = run(region, "KLVA");
        EXPECT_TRUE(r.abended);
        EXPECT_EQ(r.abendCode, "KLVX");
        EXPECT_EQ(consoleFrom(region, "KLVCLOCK"),
                  (std::vector<std::string>{
                      "KLVCLOCK sample, ABEND coming up.",
                      "ORVO task KLVA abended with code KLVX in program KLVABEND"}));
        EXPECT_EQ(
            collector_testing::readFile("klvstats.err"),
            "KLVCLOCK Clock number 4 not started before a stop, ignored, in transaction KLVA\n"
            "KLVCLOCK Non valid action X passed to clock number 2, ignored, in transaction KLVA\n"
            "KLVCLOCK Clock number 7 out of range 1-4 in transaction KLVA\n"
            "KLVCLOCK Clock number 3 not stopped before a start, not reset, in transaction KLVA\n"
            "ORXDKSIN Clock number 1 not stopped before end of transaction KLVA, added\n"
            "ORXDKSIN Clock number 3 not stopped before end of transaction KLVA, added\n");

        area::Area a;
        ASSERT_EQ(area::attach(&a), 0);
        uint8_t key[area::kKeyLen];
        area::makeKey(key, "KLVA", 4, "        ");
        auto* t = a.as<area::TranRecord>(area::find(a, area::kTranList, key));
        ASSERT_NE(t, nullptr);
        using V = std::vector<uint32_t>;
        EXPECT_EQ(V(t->cClockStarts, t->cClockStarts + 4), (V{1, 1, 2, 0}));
        EXPECT_EQ(V(t->cClockStops, t->cClockStops + 4), (V{0, 1, 0, 0}));
        // Clocks 1 to 3 start at 10000; the console line moves the clock to 10100, where clock 2
        // stops; the ABEND to 10150, where the task ends with clocks 1 and 3 running.
        EXPECT_EQ(V(t->msClockTotal, t->msClockTotal + 4), (V{150, 100, 150, 0}));
        EXPECT_EQ(t->cAbends, 1u);
        EXPECT_TRUE(a.header()->fbFlags & area::kFlagClockUsed);
        EXPECT_TRUE(a.header()->fbFlags & area::kFlagErrorLogged);
        area::detach(&a);
      },
      SMALLPROGS_TEST_DIR "/tickexit:" SMALLPROGS_TEST_DIR "/programs:" KELVOR_LIB_DIR);
}

}  // namespace
