// The displays under the server's own task engine, with the collector loaded: the shipped
// definitions, and screens built from what the engine's tasks left in the area.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "area/testing.h"
#include "host/definitions.h"
#include "host/engine.h"

namespace {

// A region whose definitions are the engine tests' region and the displays' fragment.
bool makeRegion(const std::string& dir, std::string* error) {
  std::ifstream region(KELVOR_SOURCE_DIR "/host/testprogs/region.toml");
  std::ifstream displays(KELVOR_SOURCE_DIR "/displays/displays.toml");
  std::ostringstream all;
  all << region.rdbuf() << "\n" << displays.rdbuf();
  std::ofstream(dir + "/all.toml") << all.str();
  host::Definitions d;
  return host::loadDefinitions(dir + "/all.toml", &d, error) &&
         host::writeDefinitionFile(dir, d, error);
}

std::string lineOf(const std::string& map, int line) {
  size_t at = 80 + 82 * line;
  if (at >= map.size()) return {};
  return std::string(map.c_str() + at);
}

TEST(DisplayDefinitions, EveryDisplayHasItsTransaction) {
  testing_support::ScratchDir dir;
  std::ifstream region(KELVOR_SOURCE_DIR "/host/testprogs/region.toml");
  std::ifstream displays(KELVOR_SOURCE_DIR "/displays/displays.toml");
  std::ostringstream all;
  all << region.rdbuf() << "\n" << displays.rdbuf();
  std::ofstream(dir.file("all.toml")) << all.str();
  host::Definitions d;
  std::string error;
  ASSERT_TRUE(host::loadDefinitions(dir.file("all.toml"), &d, &error)) << error;
  const std::pair<const char*, const char*> expected[] = {
      {"KLV", "KLVMMDSP"},  {"KLVK", "KLVKCDSP"}, {"KLVP", "KLVPCDSP"}, {"KLVF", "KLVFCDSP"},
      {"KLVG", "KLVGCDSP"}, {"KLVQ", "KLVTSDSP"}, {"KLVD", "KLVTDDSP"}, {"KLVI", "KLVICDSP"},
      {"KLVE", "KLVBUDSP"}, {"KLVX", "KLVXCDSP"}, {"KLVR", "KLVRCDSP"}, {"KLVO", "KLVOCDSP"},
      {"KLVY", "KLVOTDSP"}, {"KLVM", "KLVMCDSP"}, {"KLVL", "KLVLGDSP"}, {"KLVB", "KLVBTDSP"},
  };
  for (const auto& [id, program] : expected) {
    const host::TransactionDef* t = d.transaction(id);
    ASSERT_NE(t, nullptr) << id;
    EXPECT_EQ(t->program, program);
    std::ifstream lib(std::string(KELVOR_LIB_DIR) + "/" + program + ".so");
    EXPECT_TRUE(lib.good()) << program;
  }
}

}  // namespace

namespace {

TEST(DisplaysUnderTheEngine, TaskControlShowsTheRunsTheCollectorCounted) {
  testing_support::ScopedNamespace ns{"dspeng"};
  testing_support::ScratchDir dir;
  std::string error;
  ASSERT_TRUE(makeRegion(dir.path(), &error)) << error;
  setenv("ORVO_PROGRAMS", KELVOR_LIB_DIR, 1);
  int rc = testing_support::runChild([&] {
    host::Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) {
      ADD_FAILURE() << error;
      return 1;
    }
    host::TaskRequest req;
    req.tranid = "KLVK";
    host::TaskResult first = region.run(req);
    EXPECT_TRUE(first.ran);
    EXPECT_EQ(first.mapName, "KLVKCM");
    EXPECT_EQ(first.nextTranid, "KLVK");
    EXPECT_EQ(first.nextCommarea, std::vector<uint8_t>(2, 0));
    EXPECT_EQ(first.sent.size(), 1869u);

    // The next screen shows both runs of KLVK (the collector counts a run at its start).
    // Without the start-up program the transaction has no system id, so it counts as remote.
    req.commarea = first.nextCommarea;
    host::TaskResult second = region.run(req);
    std::string row = lineOf(second.sent, 4);
    EXPECT_EQ(row.substr(0, 13), "         KLVK");
    EXPECT_EQ(row.substr(15, 20), "         2    100.00");

    // The trace control switches the trace on and says so on the console.
    host::TaskRequest trace;
    trace.tranid = "KLVO";
    trace.data = "KLVO ON";
    host::TaskResult t = region.run(trace);
    EXPECT_EQ(t.mapName, "KLVOCM");
    EXPECT_EQ(region.console().back(), "Kelvor application timing trace activated");

    // The menu entered from PF12 of a display: XCTL to the menu, which shows itself.
    host::TaskRequest back;
    back.tranid = "KLVK";
    back.aid = '@';
    host::TaskResult menu = region.run(back);
    EXPECT_EQ(menu.mapName, "KLV");
    EXPECT_EQ(menu.nextTranid, "KLV");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  unsetenv("ORVO_PROGRAMS");
}

}  // namespace
