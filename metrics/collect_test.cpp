// The collector over an area made by the test: every family's values, label values of any
// stored bytes, the format's own checker, counters that never go backwards, and a reader that
// leaves no trace in the area.
#include "metrics/collect.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "area/area_testing.h"
#include "metrics/metrics_testing.h"

namespace metrics {
namespace {

using testing::insert;
using testing::insertTran;
using testing_support::ScopedNamespace;
using testing_support::TestArea;

// The order of the members matters: the namespace is set before anything else exists and restored
// last, and the region must exist before the collector takes its path. One collector serves a
// whole test, so the values it remembers carry over from scrape to scrape.
class CollectTest : public ::testing::Test {
 protected:
  ScopedNamespace ns{"metrics"};
  testing::FakeRegion region;
  Collector collector{region.path()};

  // Each test starts with a running server but without an area; a test that wants kelvor_up 1 has
  // to create a TestArea itself.
  void SetUp() override { region.running(true); }

  std::map<std::string, double> scrape() {
    return testing::samplesOf(collector.scrape(Format::kText));
  }
};

TEST(LabelValueTest, StoredBytesBecomeValidDistinctValues) {
  struct Case {
    std::string stored, label;
  } cases[] = {
      {"CUSTOMER", "CUSTOMER"},
      {"AB      ", "AB"},                            // blank padding trimmed
      {"  AB", "  AB"},                              // leading blanks are part of the name
      {std::string("A\0B ", 4), "A\\x00B"},          // NUL inside a name
      {"A\nB\"C", "A\\x0AB\"C"},                     // line feed escaped, quote left to the format
      {"A\\B", "A\\x5CB"},                           // the escape character itself
      {"\x7F\x1F", "\\x7F\\x1F"},                    // DEL and control bytes
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // well-formed UTF-8 kept
      {"\xC3(", "\\xC3("},                           // a broken sequence
      {"\xE9t\xE9", "\\xE9t\\xE9"},                  // Latin-1 bytes
      {"\xC2\x85", "\\xC2\\x85"},                    // a C1 control (NEL)
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // four-byte UTF-8
      {"    ", ""},
  };
  // The length comes from the string object, so a NUL inside a name is passed on like any other
  // byte.
  for (const Case& c : cases)
    EXPECT_EQ(labelValue(c.stored.data(), c.stored.size()), c.label) << c.label;
}

// The numbers stored below all differ, so a family that reads a neighbouring field shows a wrong
// value instead of passing by chance.
TEST_F(CollectTest, EveryFamilyShowsTheAreasValues) {
  TestArea made{1700000000};
  const area::Area& a = made.a;
  area::StatsHeader* h = a.header();
  h->cEti = 3;
  h->cFileMgr = 4;
  h->cTimingRecords = 70;
  // Clears the off bit of the timing trace alone, so the two traces are expected to differ: 1 for
  // timing, 0 for transaction.
  h->fbFlags &= static_cast<uint8_t>(~area::kFlagTimingTraceOff);
  h->sMaxActive = 6;

  area::TranRecord* t = insertTran(a, "ABCD");
  t->cRuns = 10;
  t->cAbends = 2;
  t->msTotal = 2500;
  t->msMin = 50;
  t->msMax = 900;
  t->cSyncpoints = 7;
  t->msSyncpoint = 30;
  t->cSyncFmOps = 8;
  // The tail lies at a fixed place in the area and needs no insertion. One counter other than zero
  // is enough to make its row appear.
  auto* tail = a.fixedAs<area::TranRecord>(area::kTranList.tail);
  tail->cRuns = 5;  // counted where no record could be made
  auto* f = insert<area::FileUseRecord>(a, area::kFileUseList, "CUSTOMER", "ABCD");
  f->count[area::kFileRead] = 11;
  f->fmOps[area::kFileRead] = 12;
  f->count[area::kFileReadprev] = 13;
  auto* ts = insert<area::QueueRecord>(a, area::kTsQueueList, "TSQ1", "ABCD");
  ts->count[area::kQueueWriteq] = 14;
  auto* td = insert<area::QueueRecord>(a, area::kTdQueueList, "CSSL", "ABCD");
  td->fmOps[area::kQueueDeleteq] = 15;
  auto* iv = insert<area::IntervalRecord>(a, area::kIntervalList, "NEXT", "ABCD");
  iv->cStart = 16;
  auto* pu = insert<area::ProgramUseRecord>(a, area::kProgramUseList, "PROG1", "ABCD");
  pu->cLink = 17;
  pu->cXctl = 18;
  pu->cLoads = 19;
  pu->msLoad = 1500;
  auto* ab = insert<area::AbendRecord>(a, area::kAbendList, "PROG1", "ABCD");
  // The code fills its four bytes exactly and has no terminator, hence memcpy and not a string
  // copy.
  std::memcpy(ab->achCode, "ASRA", 4);
  ab->cAbends = 20;
  insert<area::AbendRecord>(a, area::kAbendList, "PROG2", "ABCD");  // linked, no code yet
  uint8_t pkey[area::kKeyLen];
  // A process key is built from a number, so the helper for names isn't used here.
  area::makeProcessKey(pkey, 4242);
  auto* p = a.as<area::ProcessRecord>(area::find_or_insert(a, area::kProcessList, pkey));
  p->cTrans = 21;
  p->msTrans = 2200;
  p->msBusy = 2300;
  p->usPriority = 0x0210;
  p->fbProcess = area::kProcessTrapped;
  // The next free byte is put at offset 100 of the second segment, so the used size must be the
  // whole first segment plus 100: 65635.
  h->pFree = area::makeRef(a.sel2, 100);  // the first segment is full

  std::map<std::string, double> s = scrape();
  const std::pair<const char*, double> expected[] = {
      {"kelvor_up", 1},
      {"kelvor_area_start_time_seconds", 1700000000},
      {"kelvor_area_size_bytes", 2 * 65535},
      {"kelvor_area_used_bytes", 65535 + 100},
      {"kelvor_tasks_active_max", 6},
      {"kelvor_global_requests_total{request=\"eti\"}", 3},
      {"kelvor_global_requests_total{request=\"file_manager\"}", 4},
      {"kelvor_trace_records_total{trace=\"timing\"}", 70},
      {"kelvor_trace_on{trace=\"timing\"}", 1},
      {"kelvor_trace_on{trace=\"transaction\"}", 0},
      {"kelvor_transactions_total{transaction=\"ABCD\"}", 10},
      {"kelvor_transactions_total{transaction=\"(overflow)\"}", 5},
      {"kelvor_transaction_abends_total{transaction=\"ABCD\"}", 2},
      {"kelvor_transaction_response_seconds_count{transaction=\"ABCD\"}", 10},
      {"kelvor_transaction_response_seconds_sum{transaction=\"ABCD\"}", 2.5},
      {"kelvor_transaction_response_shortest_seconds{transaction=\"ABCD\"}", 0.05},
      {"kelvor_transaction_response_longest_seconds{transaction=\"ABCD\"}", 0.9},
      {"kelvor_syncpoints_total{transaction=\"ABCD\"}", 7},
      {"kelvor_syncpoint_seconds_total{transaction=\"ABCD\"}", 0.03},
      {"kelvor_syncpoint_file_manager_operations_total{transaction=\"ABCD\"}", 8},
      {"kelvor_file_requests_total{file=\"CUSTOMER\",transaction=\"ABCD\",request=\"read\"}", 11},
      {"kelvor_file_manager_operations_total{file=\"CUSTOMER\",transaction=\"ABCD\",request="
       "\"read\"}",
       12},
      {"kelvor_file_requests_total{file=\"CUSTOMER\",transaction=\"ABCD\",request=\"readprev\"}",
       13},
      {"kelvor_ts_queue_requests_total{queue=\"TSQ1\",transaction=\"ABCD\",request=\"writeq\"}",
       14},
      {"kelvor_td_queue_file_manager_operations_total{queue=\"CSSL\",transaction=\"ABCD\","
       "request=\"deleteq\"}",
       15},
      {"kelvor_interval_requests_total{resource=\"NEXT\",transaction=\"ABCD\",request=\"start\"}",
       16},
      {"kelvor_program_links_total{program=\"PROG1\",transaction=\"ABCD\"}", 17},
      {"kelvor_program_transfers_total{program=\"PROG1\",transaction=\"ABCD\"}", 18},
      {"kelvor_program_loads_total{program=\"PROG1\",transaction=\"ABCD\"}", 19},
      {"kelvor_program_load_seconds_total{program=\"PROG1\",transaction=\"ABCD\"}", 1.5},
      {"kelvor_abends_total{program=\"PROG1\",transaction=\"ABCD\",code=\"ASRA\"}", 20},
      {"kelvor_process_transactions_total{pid=\"4242\"}", 21},
      {"kelvor_process_transaction_seconds_total{pid=\"4242\"}", 2.2},
      {"kelvor_process_busy_seconds_total{pid=\"4242\"}", 2.3},
      {"kelvor_process_priority{pid=\"4242\"}", 0x0210},
      {"kelvor_process_trapped{pid=\"4242\"}", 1},
  };
  for (auto [series, value] : expected) {
    // Checked with count first, because s[series] would add a missing series with the value 0 and
    // so hide that it was absent.
    ASSERT_EQ(s.count(series), 1u) << series;
    EXPECT_DOUBLE_EQ(s[series], value) << series;
  }
  // The record inserted without a code must leave no trace under any family.
  for (auto& [series, value] : s)
    EXPECT_EQ(series.find("PROG2"), std::string::npos) << "a record without its code: " << series;
  // Overflow series appear only for tails that counted something.
  EXPECT_EQ(s.count("kelvor_process_transactions_total{pid=\"(overflow)\"}"), 0u);
}

TEST_F(CollectTest, AnyStoredBytesGiveAnExpositionTheCheckerAccepts) {
  TestArea made{1};
  const area::Area& a = made.a;
  // Every byte value appears in some name.
  for (int first = 0; first < 256; first += 8) {
    std::string name;
    for (int b = first; b < first + 8; ++b) name += static_cast<char>(b);
    insert<area::FileUseRecord>(a, area::kFileUseList, name, "\x01\xE9\n\"")->count[0] = 1;
    insertTran(a, name.substr(0, 4))->cRuns = 1;
    insertTran(a, name.substr(4, 4))->cRuns = 1;
  }
  std::string text = collector.scrape(Format::kText);
  std::string om = collector.scrape(Format::kOpenMetrics);
  for (const std::string* exposition : {&text, &om}) {
    // The line feed that ends lines is the one control byte allowed. The loop variable is unsigned
    // so that bytes from 0x80 up don't compare as negative.
    for (unsigned char c : *exposition) ASSERT_TRUE(c == '\n' || c >= 0x20) << int{c};
  }
  std::map<std::string, double> s = testing::samplesOf(text);
  size_t tranSeries = 0, fileSeries = 0;
  for (auto& [series, value] : s) {
    // rfind with position 0 matches at the start only, and the brace keeps out families whose
    // names merely begin alike.
    tranSeries += series.rfind("kelvor_transactions_total{", 0) == 0;
    // A file record gives a sample for each command, so only the read series are counted, one per
    // record.
    fileSeries += series.rfind("kelvor_file_requests_total{", 0) == 0 &&
                  series.find("request=\"read\"") != std::string::npos;
  }
  EXPECT_EQ(tranSeries, 64u);  // 64 distinct stored ids, 64 distinct series
  EXPECT_EQ(fileSeries, 32u);
  // The label holds \x00, the text format doubles its backslash, and the C++ literal doubles both
  // again, which makes four.
  EXPECT_EQ(s.count("kelvor_transactions_total{transaction=\"\\\\x00\\\\x01\\\\x02\\\\x03\"}"), 1u);
  EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");

  testing_support::ScratchDir dir;
  std::ofstream(dir.file("text.prom")) << text;
  int status;
  // Needs promtool on the path. Its error output is merged in so that a failure shows what it
  // objected to.
  std::string out = testing_support::runCommand(
      "promtool check metrics < " + dir.file("text.prom") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST_F(CollectTest, UpIsZeroWhenNoServerRunsOrNoAreaIsThere) {
  // Checks that kelvor_up is the sole series and returns its value, or -1 if some other series
  // took its place.
  auto only = [&]() {
    std::map<std::string, double> s = scrape();
    EXPECT_EQ(s.size(), 1u);
    return s.count("kelvor_up") ? s["kelvor_up"] : -1;
  };
  EXPECT_EQ(only(), 0) << "the server runs, its area is not there yet";
  EXPECT_EQ(collector.problem(),
            "its server runs, but its statistics area cannot be read in namespace " + ns.name());
  {
    TestArea made{1};
    EXPECT_EQ(scrape()["kelvor_up"], 1);
    EXPECT_EQ(collector.problem(), "");
    // The area still exists at this point, so the 0 that follows comes from the missing server
    // alone.
    region.running(false);
    EXPECT_EQ(only(), 0) << "an area left by processes of a server that stopped";
    EXPECT_EQ(collector.problem(), "no server runs for it");
  }
}

// The namespace the server names in its lock is where the area is read, whatever the
// reader's own; a lock naming none, or a name that is not one, leaves the reader's.
TEST_F(CollectTest, TheAreaIsReadInTheNamespaceTheServersLockNames) {
  TestArea made{1};  // in ns
  std::string lock = region.path() + "/orvo.lock";
  // Set after the area was made, so the reader's current namespace is now one without an area.
  // Only a lock that names the first namespace can lead to kelvor_up 1.
  ScopedNamespace other{"elsewhere"};
  struct Case {
    std::string text;
    double up;
  } cases[] = {
      {"1234\n" + ns.name() + "\n", 1},
      {"1234\n", 0},
      {"1234\n../" + ns.name() + "\n", 0},
      {"1234\n" + ns.name(), 0},  // not a whole line: still being written
  };
  for (const Case& c : cases) {
    // The file is rewritten in place and not replaced, so it remains the same file that the
    // region's lock is held on.
    std::ofstream(lock, std::ios::trunc) << c.text;
    EXPECT_EQ(scrape()["kelvor_up"], c.up) << c.text;
  }
}

TEST_F(CollectTest, ReadingWritesNothingAndHoldsNothing) {
  char posix[256];
  ASSERT_TRUE(dos::posixName(area::kStatsAreaName, posix, sizeof posix));
  // The POSIX name begins with a slash, so it can be appended to the directory where Linux shows
  // shared memory objects.
  std::string object = std::string("/dev/shm") + posix;
  {
    TestArea made{1};
    insertTran(made.a, "ABCD")->cRuns = 3;
    // Copies of the full segments, taken by length because they contain NUL bytes. Any byte
    // changed by the scrapes shows up in the comparison.
    std::string before(reinterpret_cast<char*>(made.a.base), area::kSegmentBytes);
    std::string before2(reinterpret_cast<char*>(made.a.base2), area::kSegmentBytes);
    // Each scrape must succeed, or unchanged segments would prove nothing.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(scrape()["kelvor_up"], 1);
    EXPECT_TRUE(before == std::string(reinterpret_cast<char*>(made.a.base), area::kSegmentBytes));
    EXPECT_TRUE(before2 == std::string(reinterpret_cast<char*>(made.a.base2), area::kSegmentBytes));

    // The view cannot write: a store through it faults.
    AreaView view;
    ASSERT_TRUE(view.open());
    // The store is made in a child process, so the fault ends the child and not the test. Death by
    // a signal is reported as 128 plus the signal's number.
    int rc = testing_support::runChild([&] {
      view.area().header()->cEti = 1;
      return 0;
    });
    EXPECT_EQ(rc, 128 + SIGSEGV);
    // The object must be there while the area is held, or its absence after the block would say
    // nothing.
    ASSERT_EQ(access(object.c_str(), F_OK), 0);
  }
  // The view held no share: the last holder's release removed the segment as always.
  EXPECT_NE(access(object.c_str(), F_OK), 0);
}

TEST_F(CollectTest, CountersNeverGoBackwardsWithinARun) {
  std::string series = "kelvor_transactions_total{transaction=\"ABCD\"}";
  {
    TestArea made{100};
    area::TranRecord* t = insertTran(made.a, "ABCD");
    // Sixteen below 2^32, so 4294967280, and the next small value has to be taken for a wrap.
    t->cRuns = 0xFFFFFFF0u;
    EXPECT_EQ(scrape()[series], 4294967280.0);
    t->cRuns = 5;  // wrapped past 2^32
    EXPECT_EQ(scrape()[series], 4294967296.0 + 5);
    t->cRuns = 3;  // smaller, but no wrap: a read that met a write half-done
    EXPECT_EQ(scrape()[series], 4294967296.0 + 5);
    // Above the 5 that was kept, so it is accepted, and the one wrap counted before still adds
    // 2^32.
    t->cRuns = 9;
    EXPECT_EQ(scrape()[series], 4294967296.0 + 9);
  }
  // The first area is gone by now and the start time differs, so the run is seen as new even if
  // the system should reuse an inode number. Without the reset, 2 would be taken for a half-done
  // write and the old 2^32 + 9 would stand.
  TestArea next{200};  // a new run starts from its own values
  insertTran(next.a, "ABCD")->cRuns = 2;
  std::map<std::string, double> s = scrape();
  EXPECT_EQ(s[series], 2);
  EXPECT_EQ(s["kelvor_area_start_time_seconds"], 200);
}

}  // namespace
}  // namespace metrics
