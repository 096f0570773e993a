// Process usage: priority, percent busy, the active program with its packed task number, the
// trap and global marks, and the cut at 79 characters.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "area/rules.h"
#include "displays/testing/display_test.h"

namespace displays_testing {
namespace {

class ProcessUsageTest : public DisplayTest {
 protected:
  area::ProcessRecord* process(uint16_t pid) {
    uint8_t key[area::kKeyLen];
    area::makeProcessKey(key, pid);
    return a().as<area::ProcessRecord>(area::find_or_insert(a(), area::kProcessList, key));
  }
  // Runs the display with a run of exactly `seconds` (repeated when the clock's second
  // changes between setting up and the display's reading of it).
  FakeHost runFor(int32_t seconds) {
    for (;;) {
      a().header()->timeStarted = static_cast<uint32_t>(std::time(nullptr)) - seconds;
      FakeHost h = run("KLVXCDSP", "KLVX", {.byXctl = true});
      if (area::runSeconds(a().header()) == seconds) return h;
    }
  }
};

TEST_F(ProcessUsageTest, RowsOfAnActiveATrappedAndAGlobalProcess) {
  area::ProcessRecord* p = process(100);
  p->cTrans = 5;
  p->msTrans = 1000;  // 1,000 ms of a 10 s run: 10.00
  p->usPriority = 0x0214;
  p->sProgDepth = 1;
  std::memcpy(p->achProg[0], "PROGA   ", 8);
  std::memcpy(p->achTranid, "TRN1", 4);
  const uint8_t task[4] = {0x00, 0x01, 0x23, 0x4C};
  std::memcpy(p->achTaskHigh, task, 4);

  area::ProcessRecord* trapped = process(101);
  trapped->usPriority = 0x021F;
  trapped->fbProcess = area::kProcessTrapped;

  area::ProcessRecord* global = process(102);
  global->usPriority = 0x0300;
  global->fbProcess = area::kProcessGlobal;

  area::ProcessRecord* all = process(103);
  area::ListLink link = all->link;
  *all = *p;
  all->link = link;
  all->fbProcess = area::kProcessGlobal | area::kProcessTrapped;
  all->sProgDepth = 2;
  std::memcpy(all->achProg[1], "PROGTOP ", 8);

  FakeHost h = runFor(10);
  const Sent& s = h.lastMap();
  EXPECT_EQ(s.at(37), "VEXA Process Usage");
  EXPECT_EQ(s.line(1),
            " Process     Trans      VEXA  Percent  Depth  Active       Task   Active  Type");
  EXPECT_EQ(s.line(4), "     100         5      2.20    10.00      1    TRN1       1234 PROGA   ");
  EXPECT_EQ(s.line(5), "     101         0      2.31     0.00      0  Trap");
  EXPECT_EQ(s.line(6),
            "     102         0      3.00     0.00      0                              Glbl");
  std::string full =
      "     103         5      2.20    10.00      2    TRN1       1234 PROGTOP   Trap"
      "                              Glbl";
  EXPECT_EQ(s.line(7), full.substr(0, 79));
  EXPECT_EQ(s.line(7).size(), 79u);
}

TEST_F(ProcessUsageTest, ZeroRunTimeShowsZeroBusyAndADepthBeyondTheStackNamesNoProgram) {
  area::ProcessRecord* p = process(7);
  p->msTrans = 500;
  p->sProgDepth = 12;
  std::memcpy(p->achTranid, "TRN9", 4);
  FakeHost h = runFor(0);
  EXPECT_EQ(h.lastMap().line(4),
            "       7         0      0.00     0.00     12    TRN9          0 ");
}

}  // namespace
}  // namespace displays_testing
