// The trace control display against the collector itself: once the display has switched the
// timing trace off, the collector writes no further timing records.
#include <gtest/gtest.h>

#include "collector/test_driver.h"
#include "vexa/testing.h"

namespace displays_testing {

// Runs a trace control display once through the fake host (klvocdsp_test.cpp).
void runTraceControl(const char* program, const char* tranid, char aid, const char* input);

namespace {

TEST(TraceControlWithCollector, SwitchingOffStopsTheTimingTrace) {
  testing_support::ScopedNamespace ns{"dspcoll"};
  testing_support::ScratchDir dir;
  int rc = testing_support::runChild([&] {
    if (chdir(dir.path().c_str()) != 0) return 99;
    collector_testing::TestClock clock(dir.file("clock"));
    collector_testing::Server server;
    server.entry(10);
    server.exit(10);
    const area::StatsHeader* h = server.area().header();
    if (h->cTimingRecords != 0) return 2;  // off at the start of a run without options

    runTraceControl("KLVOCDSP", "KLVO", '\x7D', "KLVO ON");
    server.entry(10);
    server.exit(10);
    if (h->cTimingRecords < 2) return 3;

    runTraceControl("KLVOCDSP", "KLVO", '6', "");
    uint32_t atSwitch = h->cTimingRecords;
    for (int i = 0; i < 40; ++i) {
      server.entry(10);
      server.exit(10);
    }
    return h->cTimingRecords == atSwitch ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace displays_testing
