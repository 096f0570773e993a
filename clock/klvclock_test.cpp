// The clock library driven as a user program drives it, inside tasks that the built collector
// starts and ends, with a clock the test sets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "collector/test_driver.h"

namespace {

using area::TranRecord;
using collector_testing::CollectorTest;
using collector_testing::readFile;
using collector_testing::Server;
using collector_testing::TestClock;

using ClockEntry = int16_t (*)(uint16_t action, uint16_t number);

ClockEntry clockEntry() {
  void* lib = dlopen(KELVOR_LIB_DIR "/klvclock.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<ClockEntry>(dlsym(lib, "_KLVCLOCK"));
}

TEST(ClockLibrary, ExportsTheClockEntryAlone) {
  int status = 0;
  std::string out = testing_support::runCommand("nm -D --defined-only " KELVOR_LIB_DIR
                                                "/klvclock.so | awk '$2 ~ /[TDBW]/ {print $3}'",
                                                &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "_KLVCLOCK\n");
}

// A task of transaction CLKT is running in the child; each case calls the library and
// compares the transaction record and klvstats.err with what it expects.
class ClockTest : public CollectorTest {
 protected:
  void inTask(const std::function<void(Server&, TestClock&, ClockEntry, TranRecord*)>& body) {
    inChild([&](Server& s, TestClock& clock) {
      clock.setMs(500);
      s.task(frame::kCallEntry, "CLKT");
      ClockEntry entry = clockEntry();
      ASSERT_NE(entry, nullptr) << dlerror();
      auto* tran = s.record<TranRecord>(area::kTranList, "CLKT", 4, "        ");
      ASSERT_NE(tran, nullptr);
      body(s, clock, entry, tran);
    });
  }
};

TEST_F(ClockTest, StartAndStopAddTheTimeBetween) {
  inTask([](Server& s, TestClock& clock, ClockEntry klvclock, TranRecord* tran) {
    const area::StatsHeader* h = s.area().header();
    EXPECT_FALSE(h->fbFlags & area::kFlagClockUsed);
    clock.setMs(1000);
    EXPECT_EQ(klvclock('B', 1), 0);
    clock.setMs(1250);
    EXPECT_EQ(klvclock('E', 1), 0);
    EXPECT_EQ(tran->msClockTotal[0], 250u);
    EXPECT_EQ(tran->cClockStarts[0], 1u);
    EXPECT_EQ(tran->cClockStops[0], 1u);
    EXPECT_TRUE(h->fbFlags & area::kFlagClockUsed);
    EXPECT_FALSE(h->fbFlags & area::kFlagErrorLogged);
    EXPECT_EQ(readFile("klvstats.err"), "");
    // The clock can run again and adds on.
    klvclock('B', 1);
    clock.setMs(1300);
    klvclock('E', 1);
    EXPECT_EQ(tran->msClockTotal[0], 300u);
    EXPECT_EQ(tran->cClockStops[0], 2u);
  });
}

TEST_F(ClockTest, SecondStartIsCountedButKeepsTheFirstStartTime) {
  inTask([](Server& s, TestClock& clock, ClockEntry klvclock, TranRecord* tran) {
    clock.setMs(2000);
    klvclock('B', 2);
    clock.setMs(2100);
    klvclock('B', 2);
    clock.setMs(2400);
    klvclock('E', 2);
    EXPECT_EQ(tran->cClockStarts[1], 2u);
    EXPECT_EQ(tran->cClockStops[1], 1u);
    EXPECT_EQ(tran->msClockTotal[1], 400u);  // from the first start
    EXPECT_EQ(readFile("klvstats.err"),
              "KLVCLOCK Clock number 2 not stopped before a start, not reset, in transaction "
              "CLKT\n");
    EXPECT_TRUE(s.area().header()->fbFlags & area::kFlagErrorLogged);
  });
}

// The mistakes that count nothing: each leaves the transaction record as it was and writes
// its one line.
TEST_F(ClockTest, IgnoredCallsWriteTheirLineAndCountNothing) {
  struct Case {
    char action;
    uint16_t number;
    const char* line;
  };
  const Case cases[] = {
      {'E', 3, "KLVCLOCK Clock number 3 not started before a stop, ignored, in transaction CLKT"},
      {'B', 7, "KLVCLOCK Clock number 7 out of range 1-4 in transaction CLKT"},
      {'E', 0, "KLVCLOCK Clock number 0 out of range 1-4 in transaction CLKT"},
      {'X', 2,
       "KLVCLOCK Non valid action X passed to clock number 2, ignored, in transaction CLKT"},
  };
  for (const Case& k : cases) {
    unlink(dir.file("klvstats.err").c_str());
    inTask([&](Server& s, TestClock& clock, ClockEntry klvclock, TranRecord* tran) {
      TranRecord before;
      std::memcpy(&before, tran, sizeof before);
      clock.setMs(3000);
      EXPECT_EQ(klvclock(static_cast<uint16_t>(k.action), k.number), 0);
      EXPECT_EQ(std::memcmp(&before, tran, sizeof before), 0) << k.line;
      EXPECT_EQ(readFile("klvstats.err"), std::string(k.line) + "\n");
      const area::StatsHeader* h = s.area().header();
      EXPECT_TRUE(h->fbFlags & area::kFlagErrorLogged) << k.line;
      EXPECT_FALSE(h->fbFlags & area::kFlagClockUsed) << k.line;
    });
  }
}

// The high byte of the action is not looked at.
TEST_F(ClockTest, OnlyTheLowByteOfTheActionCounts) {
  inTask([](Server&, TestClock& clock, ClockEntry klvclock, TranRecord* tran) {
    clock.setMs(4000);
    klvclock(0x4100 | 'B', 4);
    clock.setMs(4010);
    klvclock(0x7F00 | 'E', 4);
    EXPECT_EQ(tran->msClockTotal[3], 10u);
    EXPECT_EQ(readFile("klvstats.err"), "");
  });
}

// A process that is not running a server task (no process record, or one whose transaction
// never started) has nothing to count in: the call leaves both segments and the log alone.
TEST_F(ClockTest, ProcessWithoutTransactionTouchesNothing) {
  inChild([&](Server& s, TestClock& clock) {
    ClockEntry klvclock = clockEntry();
    ASSERT_NE(klvclock, nullptr);
    s.entry(10);  // this process now has a record, but no transaction ever started in it
    const area::Area& a = s.area();
    std::vector<uint8_t> before(a.base, a.base + 65536), before2(a.base2, a.base2 + 65536);
    auto calls = [&] {
      clock.setMs(100);
      klvclock('B', 1);
      klvclock('E', 2);
      klvclock('E', 9);
      klvclock('Q', 1);
    };
    calls();
    pid_t child = fork();
    if (child == 0) {  // a forked child has no record until it calls the collector
      calls();
      _exit(0);
    }
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), a.base));
    EXPECT_TRUE(std::equal(before2.begin(), before2.end(), a.base2));
    EXPECT_EQ(readFile("klvstats.err"), "");
  });
}

TEST_F(ClockTest, WithoutStatisticsAreaTheCallDoesNothing) {
  int rc = testing_support::runChild([&] {
    if (chdir(dir.path().c_str()) != 0) return 99;
    ClockEntry klvclock = clockEntry();
    if (klvclock == nullptr) return 98;
    if (klvclock('B', 1) != 0 || klvclock('B', 9) != 0) return 1;
    return access("klvstats.err", F_OK) == 0 ? 2 : 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
