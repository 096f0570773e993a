// The displays under the server's own task engine, with the collector loaded: the shipped
// definitions, and screens built from what the engine's tasks left in the area.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "area/area.h"
#include "engine/definitions.h"
#include "engine/engine.h"
#include "recmgr/recmgr.h"
#include "vexa/testing.h"

namespace {

// A region whose definitions are the engine tests' region (which includes Kelvor's own,
// defs/kelvor.toml) and a transaction id for the message log browse, which they leave out.
constexpr char kLogBrowseTransaction[] = "[[transaction]]\nid = \"KLVL\"\nprogram = \"KLVLGDSP\"\n";

bool makeRegion(const std::string& dir, std::string* error, const std::string& more = "") {
  std::ofstream(dir + "/all.toml")
      << "include = [\"" KELVOR_SOURCE_DIR "/engine/testprogs/region.toml\"]\n"
      << kLogBrowseTransaction << more;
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
  std::string error;
  ASSERT_TRUE(makeRegion(dir.path(), &error)) << error;
  host::Definitions d;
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
    EXPECT_EQ(first.screen.mapName, "KLVKCM");
    EXPECT_EQ(first.nextTranid, "KLVK");
    EXPECT_EQ(first.nextCommarea, std::vector<uint8_t>(2, 0));
    EXPECT_EQ(first.screen.text.size(), 1869u);

    // The next screen shows both runs of KLVK (the collector counts a run at its start).
    // Without the start-up program the transaction has no system id, so it counts as remote.
    req.commarea = first.nextCommarea;
    host::TaskResult second = region.run(req);
    std::string row = lineOf(second.screen.text, 4);
    EXPECT_EQ(row.substr(0, 13), "         KLVK");
    EXPECT_EQ(row.substr(15, 20), "         2    100.00");

    // The trace control switches the trace on and says so on the console.
    host::TaskRequest trace;
    trace.tranid = "KLVO";
    trace.input.data = "KLVO ON";
    host::TaskResult t = region.run(trace);
    EXPECT_EQ(t.screen.mapName, "KLVOCM");
    EXPECT_EQ(region.console().back(), "Kelvor application timing trace activated");

    // The menu entered from PF12 of a display: XCTL to the menu, which shows itself.
    host::TaskRequest back;
    back.tranid = "KLVK";
    back.input.aid = '@';
    host::TaskResult menu = region.run(back);
    EXPECT_EQ(menu.screen.mapName, "KLV");
    EXPECT_EQ(menu.nextTranid, "KLV");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  unsetenv("ORVO_PROGRAMS");
}

}  // namespace

namespace {

// The engine tests' workload (TSTM and the STARTs it leaves), then the table displays: their
// rows are the counts the collector kept for it.
TEST(DisplaysUnderTheEngine, TableRowsAfterAKnownWorkload) {
  testing_support::ScopedNamespace ns{"dspwork"};
  testing_support::ScratchDir dir;
  std::string error;
  ASSERT_TRUE(makeRegion(dir.path(), &error)) << error;
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string data = dir.file("data/customer.dat");
  ASSERT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(), 0, -1), 0);
  for (const char* k : {"C001", "C002", "C003", "C004"}) {
    char r[41];
    std::snprintf(r, sizeof r, "%-4s customer %-26s", k, k);
    uint16_t len = 40;
    ASSERT_EQ(recmgr::btrcall(recmgr::kInsert, pos, r, &len, nullptr, 0, -1), 0);
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);
  setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR ":" KELVOR_LIB_DIR, 1);
  int rc = testing_support::runChild([&] {
    host::Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) {
      ADD_FAILURE() << error;
      return 1;
    }
    host::TaskRequest work;
    work.tranid = "TSTM";
    region.run(work);
    EXPECT_EQ(region.runStarted(), 2);
    auto rows = [&](const char* tranid) {
      host::TaskRequest req;
      req.tranid = tranid;
      std::string map = region.run(req).screen.text;
      std::vector<std::string> out;
      for (int l = 4; l < 20 && !lineOf(map, l).empty(); ++l) out.push_back(lineOf(map, l));
      return out;
    };
    // Without the start-up program no file is defined in the area: the file displays' lookup
    // adds CUSTOMER's definition, which holds no system id, so it counts as remote.
    EXPECT_EQ(rows("KLVF"),
              std::vector<std::string>{
                  "CUSTOMER TSTM R         1         0         0         0         0"});
    EXPECT_EQ(rows("KLVG"),
              std::vector<std::string>{
                  "CUSTOMER TSTM R         1         3         0         0         1"});
    // The displays' own transactions and programs have rows too: rows are found by name.
    auto row = [](const std::vector<std::string>& all, const std::string& prefix) {
      for (const std::string& r : all)
        if (r.compare(0, prefix.size(), prefix) == 0) return r;
      return std::string("(no row " + prefix + ")");
    };
    std::vector<std::string> queues = rows("KLVQ");
    EXPECT_EQ(row(queues, "TSQ1     TSTM"), "TSQ1     TSTM         1         1         0");
    EXPECT_EQ(rows("KLVD"),
              std::vector<std::string>{"TDQ1     TSTM         0         1         0"});
    EXPECT_EQ(rows("KLVI"),
              (std::vector<std::string>{"TSTS     TSTM         1         0         0",
                                        "TSTS     TSTS         1         2         0"}));
    // Program control against the program-use records as the collector left them.
    area::Area a;
    if (area::attach(&a) != 0) {
      ADD_FAILURE() << "no statistics area";
      return 1;
    }
    std::vector<std::string> programs = rows("KLVP");
    for (const char* name : {"TSTMAIN", "TSTLINK", "TSTXCTL"}) {
      uint8_t key[area::kKeyLen];
      area::makeKey(key, name, 8, "TSTM");
      auto* use = a.as<area::ProgramUseRecord>(area::find(a, area::kProgramUseList, key));
      if (use == nullptr) {
        ADD_FAILURE() << name << " has no program-use record";
        continue;
      }
      char expected[80];
      std::snprintf(expected, sizeof expected, "%-8s TSTM   %9u", name, use->cLoads);
      std::string r = row(programs, std::string(expected, 13));
      EXPECT_EQ(r.substr(0, 25), expected) << name;
      std::snprintf(expected, sizeof expected, " %9u %9u %9u", use->cLink, use->cLoad, use->cXctl);
      EXPECT_EQ(r.substr(r.size() < 35 ? 0 : 35), expected) << name;
    }
    EXPECT_EQ(row(programs, "TSTMAIN").substr(36, 9), "        1");  // its LINK
    EXPECT_EQ(row(programs, "TSTXCTL").substr(56, 9), "        1");  // the XCTL to it
    area::detach(&a);
    // TSTM ran once and abended; TSTS ran twice, and each display once so far.
    std::vector<std::string> tasks = rows("KLVK");
    std::string tstm = row(tasks, "         TSTM");
    EXPECT_EQ(tstm.substr(0, 25), "         TSTM R         1");
    EXPECT_EQ(tstm.substr(tstm.size() < 66 ? 0 : 66), "        1");
    std::string tsts = row(tasks, "         TSTS");
    EXPECT_EQ(tsts.substr(0, 25), "         TSTS R         2");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  unsetenv("ORVO_PROGRAMS");
}

}  // namespace

namespace {

// The monitoring output display with the real report program: every run appends a report,
// with the operator's reason, to klvstats.dat in the server's directory.
TEST(DisplaysUnderTheEngine, MonitoringOutputAppendsAReportEachTime) {
  testing_support::ScopedNamespace ns{"dspmon"};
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
    auto reports = [&] {
      std::ifstream in(dir.file("klvstats.dat"));
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      int n = 0;
      for (size_t at = all.find("Reason for monitoring"); at != std::string::npos;
           at = all.find("Reason for monitoring", at + 1))
        ++n;
      return std::make_pair(n, all);
    };
    for (int run = 1; run <= 2; ++run) {
      host::TaskRequest req;
      req.tranid = "KLVM";
      req.input.data = "KLVM end of shift";
      host::TaskResult r = region.run(req);
      EXPECT_EQ(r.screen.mapName, "KLVMCM");
      EXPECT_EQ(std::string(r.screen.text.c_str() + 337),
                "Kelvor monitoring and statistics data output completed");
      EXPECT_EQ(std::string(r.screen.text.c_str() + 501), "User reason string");
      EXPECT_EQ(std::string(r.screen.text.c_str() + 665).substr(0, 13), " end of shift");
      auto [n, all] = reports();
      EXPECT_EQ(n, run);
      EXPECT_NE(all.find("   end of shift"), std::string::npos);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  unsetenv("ORVO_PROGRAMS");
}

}  // namespace
