// The dashboard's summary over an area made by the test, its JSON text, and the paths the
// dashboard answers.
#include "metrics/summary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "area/area_testing.h"
#include "metrics/dashboard.h"
#include "metrics/metrics_testing.h"

namespace metrics {
namespace {

using testing::insert;
using testing::insertTran;
using testing_support::ScopedNamespace;
using testing_support::TestArea;

// Percentiles made up from the transaction id, for ids that begin with 'A'.
class FakeHistograms : public HistogramSource {
 public:
  // For an id that does not begin with 'A' both arguments stay untouched, which is how a source
  // says it has no histogram, so BIDL and KLVR must come out absent. The two sets of figures
  // differ (1, 2, 3 and 4, 5, 6), so a summary that swapped response and queue wait would fail.
  void percentiles(const uint8_t tranid[4], Percentiles* response,
                   Percentiles* queueWait) const override {
    if (tranid[0] != 'A') return;
    *response = {true, 10, 1, 2, 3};
    *queueWait = {true, 10, 4, 5, 6};
  }
};

// Writes known figures straight into the area's header and records, summarizes it once with a
// histogram source and once without, and compares field by field. Records go in out of key order,
// so the expected order can only come from the area's lists.
TEST(SummaryTest, FiguresAreTheAreas) {
  ScopedNamespace ns{"summary"};
  // The start time. summarize() is called below with a time 100 s later, which makes the busy
  // share a round number.
  TestArea made{1700000000};
  const area::Area& a = made.a;
  area::StatsHeader* h = a.header();
  h->sActive = 2;
  h->sMaxActive = 6;
  h->cTimingRecords = 70;
  h->cTranRecords = 71;
  // The bit means "off", so clearing it turns the transaction trace on. The timing trace is left
  // as the test area has it, which is off, so the two flags cannot be mistaken for each other.
  h->fbFlags &= static_cast<uint8_t>(~area::kFlagTranTraceOff);

  area::TranRecord* t = insertTran(a, "ABCD");
  t->cRuns = 10;
  t->cAbends = 2;
  t->msTotal = 2500;
  t->msMin = 50;
  t->msMax = 900;
  t->cSyncpoints = 7;
  t->msSyncpoint = 30;
  // KLVR goes in before BIDL but is expected after it. Its KLV prefix is what must set the kelvor
  // mark.
  insertTran(a, "KLVR")->cRuns = 1;
  area::TranRecord* idle = insertTran(a, "BIDL");
  idle->msMin = 0xFFFFFFFFu;  // as a record with no run yet holds it
  // The list's tail is a fixed record that is reached by its own reference and not by a key. With
  // runs in it, it must appear as "(overflow)".
  a.fixedAs<area::TranRecord>(area::kTranList.tail)->cRuns = 5;

  uint8_t pkey[area::kKeyLen];
  area::makeProcessKey(pkey, 4242);
  auto* p = a.as<area::ProcessRecord>(area::find_or_insert(a, area::kProcessList, pkey));
  p->cTrans = 21;
  p->msTrans = 2200;
  p->msBusy = 25000;  // of the 100 s since the start
  // Copies the four letters without a terminating NUL, so the summary has to take the id by its
  // length.
  std::memcpy(p->achTranid, "ABCD", 4);
  p->fbProcess = area::kProcessTrapped;
  area::makeProcessKey(pkey, 4243);  // a process that has run no transaction yet
  area::find_or_insert(a, area::kProcessList, pkey);

  // Files summed over transactions and commands; twelve of them, the ten busiest kept.
  insert<area::FileUseRecord>(a, area::kFileUseList, "CUSTOMER", "ABCD")->count[0] = 30;
  // A second record of the same file under another transaction. The two must merge into one entry
  // with 30 + 12 = 42 requests and 40 operations.
  auto* f = insert<area::FileUseRecord>(a, area::kFileUseList, "CUSTOMER", "KLVR");
  f->count[area::kFileReadprev] = 12;
  f->fmOps[area::kFileRead] = 40;
  // F0 to F10 get 1 to 11 requests. With CUSTOMER that makes twelve names, so the ten kept run
  // from CUSTOMER (42) and F10 (11) down to F2 (3).
  for (int i = 0; i < 11; ++i)
    insert<area::FileUseRecord>(a, area::kFileUseList, "F" + std::to_string(i), "ABCD")
        ->count[area::kFileWrite] = static_cast<uint32_t>(i + 1);
  // One name in both queue lists, with different counts, shows that the kind is part of what tells
  // queues apart.
  insert<area::QueueRecord>(a, area::kTsQueueList, "SAME", "ABCD")->count[area::kQueueWriteq] = 3;
  insert<area::QueueRecord>(a, area::kTdQueueList, "SAME", "ABCD")->count[area::kQueueReadq] = 4;

  // With the free reference at offset 100 of the second segment, the used size is the whole first
  // segment plus 100: 65535 + 100 = 65635 bytes.
  h->pFree = area::makeRef(a.sel2, 100);  // the first segment is full

  FakeHistograms histograms;
  Summary s = summarize(a, 1700000100, &histograms);
  EXPECT_TRUE(s.up);
  EXPECT_TRUE(s.histograms);
  EXPECT_EQ(s.started, 1700000000u);
  EXPECT_EQ(s.areaBytes, 2u * 65535);
  EXPECT_EQ(s.usedBytes, 65535u + 100);
  EXPECT_EQ(s.active, 2);
  EXPECT_EQ(s.maxActive, 6);
  EXPECT_FALSE(s.timingTraceOn);
  EXPECT_TRUE(s.tranTraceOn);
  EXPECT_EQ(s.timingRecords, 70u);
  EXPECT_EQ(s.tranRecords, 71u);

  // An assertion and not an expectation, because the references below index the vector and would
  // reach past its end if entries were missing.
  ASSERT_EQ(s.transactions.size(), 4u);  // key order, the tail last
  const Summary::Transaction &abcd = s.transactions[0], &bidl = s.transactions[1],
                             &klvr = s.transactions[2], &tail = s.transactions[3];
  EXPECT_EQ(abcd.id, "ABCD");
  EXPECT_FALSE(abcd.kelvor);
  EXPECT_EQ(abcd.runs, 10u);
  EXPECT_EQ(abcd.abends, 2u);
  EXPECT_EQ(abcd.responseMsTotal, 2500u);
  EXPECT_EQ(abcd.responseMsMin, 50u);
  EXPECT_EQ(abcd.responseMsMax, 900u);
  EXPECT_EQ(abcd.syncpoints, 7u);
  EXPECT_EQ(abcd.syncpointMs, 30u);
  EXPECT_TRUE(abcd.response.present);
  EXPECT_EQ(abcd.response.p99, 3);
  EXPECT_EQ(abcd.queueWait.p50, 4);
  EXPECT_EQ(bidl.id, "BIDL");
  EXPECT_EQ(bidl.responseMsMin, 0u) << "no run, no shortest";
  EXPECT_FALSE(bidl.response.present);
  EXPECT_EQ(klvr.id, "KLVR");
  EXPECT_TRUE(klvr.kelvor);
  EXPECT_EQ(tail.id, "(overflow)");
  EXPECT_EQ(tail.runs, 5u);

  // Nothing was written to the process list's tail, and no "(overflow)" entry is expected for it:
  // two processes, not three.
  ASSERT_EQ(s.processes.size(), 2u);
  EXPECT_EQ(s.processes[1].pid, "4243");
  EXPECT_EQ(s.processes[1].tranid, "");
  EXPECT_FALSE(s.processes[1].trapped);
  EXPECT_EQ(s.processes[0].pid, "4242");
  EXPECT_EQ(s.processes[0].tranid, "ABCD");
  EXPECT_EQ(s.processes[0].transactions, 21u);
  EXPECT_EQ(s.processes[0].transactionMs, 2200u);
  // 25000 ms busy out of 100 s, or 100000 ms, is 0.25.
  EXPECT_DOUBLE_EQ(s.processes[0].busyShare, 0.25);
  EXPECT_TRUE(s.processes[0].trapped);

  ASSERT_EQ(s.files.size(), kTopResources);
  EXPECT_EQ(s.files[0].name, "CUSTOMER");
  EXPECT_EQ(s.files[0].requests, 42u);
  EXPECT_EQ(s.files[0].operations, 40u);
  EXPECT_EQ(s.files[1].name, "F10");
  EXPECT_EQ(s.files[1].requests, 11u);
  EXPECT_EQ(s.files.back().name, "F2") << "F0 and F1, the least requested, left out";
  ASSERT_EQ(s.queues.size(), 2u);  // a TS and a TD queue of one name stay apart
  // The transient-data queue comes first because its 4 requests beat the other's 3, although it
  // was inserted later.
  EXPECT_EQ(s.queues[0].kind, "td");
  EXPECT_EQ(s.queues[0].requests, 4u);
  EXPECT_EQ(s.queues[1].kind, "ts");

  // Without a histogram source nothing is made up.
  Summary plain = summarize(a, 1700000100, nullptr);
  EXPECT_FALSE(plain.histograms);
  EXPECT_FALSE(plain.transactions[0].response.present);
  EXPECT_FALSE(plain.transactions[0].queueWait.present);
}

// Compares the whole text, so a member that is renamed, moved or dropped fails here. The summary
// is filled by hand, which keeps the area and summarize() out of it; members left unset show how
// their defaults are written.
TEST(SummaryTest, JsonHasTheDocumentedShape) {
  Summary s;
  s.up = true;
  // An eighth is exact in binary, so the three decimals come out without rounding.
  s.now = 200.125;
  s.started = 100;
  s.areaBytes = 131070;
  s.usedBytes = 5000;
  s.active = 1;
  s.maxActive = 3;
  s.timingTraceOn = true;
  s.timingRecords = 9;
  Summary::Transaction t;
  // The id is A, a quote, a backslash and the plain characters x01. The JSON text must escape both
  // the quote and the backslash.
  t.id = "A\"\\x01";
  t.runs = 4;
  // The largest 32-bit value; formatted as a signed number it would come out as -1.
  t.responseMsTotal = 4294967295u;
  // Only the response is present. queueWait keeps its default, so it must be written as null and
  // not as zeros.
  t.response = {true, 4, 1.5, 20, 250};
  s.transactions.push_back(t);
  // The values follow the member order of Summary::Process, so a change of that order must be made
  // here too. The priority 0x210 appears as decimal 528.
  s.processes.push_back({"7", "A", 4, 100, 50, 0.5, 0x210, false});
  s.files.push_back({"CUSTOMER", "file", 10, 20});
  s.queues.push_back({"TSQ1", "ts", 3, 0});
  EXPECT_EQ(toJson(s),
            "{\"version\":1,\"up\":true,\"now\":200.125,\"started\":100,"
            "\"area\":{\"size_bytes\":131070,\"used_bytes\":5000,\"active_tasks\":1,"
            "\"max_active_tasks\":3},"
            "\"traces\":{\"timing\":{\"on\":true,\"records\":9},"
            "\"transaction\":{\"on\":false,\"records\":0}},"
            "\"histograms\":false,"
            "\"transactions\":[{\"id\":\"A\\\"\\\\x01\",\"kelvor\":false,\"runs\":4,\"abends\":0,"
            "\"response_ms_total\":4294967295,\"response_ms_min\":0,\"response_ms_max\":0,"
            "\"syncpoints\":0,\"syncpoint_ms\":0,"
            "\"response\":{\"count\":4,\"p50_ms\":1.5,\"p95_ms\":20,\"p99_ms\":250},"
            "\"queue_wait\":null}],"
            "\"processes\":[{\"pid\":\"7\",\"transaction\":\"A\",\"transactions\":4,"
            "\"transaction_ms\":100,\"busy_ms\":50,\"busy_share\":0.5,\"priority\":528,"
            "\"trapped\":false}],"
            "\"files\":[{\"name\":\"CUSTOMER\",\"kind\":\"file\",\"requests\":10,"
            "\"operations\":20}],"
            "\"queues\":[{\"name\":\"TSQ1\",\"kind\":\"ts\",\"requests\":3,\"operations\":0}]}");
  EXPECT_EQ(toJson(notRunning(300)), "{\"version\":1,\"up\":false,\"now\":300.000}");
}

TEST(DashboardTest, ServesItsOwnFilesAndTheSummaryOnly) {
  ScopedNamespace ns{"dashboard"};
  testing::FakeRegion region;
  testing_support::ScratchDir files;
  for (const char* name :
       {"index.html", "dashboard.js", "dashboard.css", "uPlot.iife.min.js", "uPlot.min.css"})
    std::ofstream(files.file(name)) << "content of " << name;
  // The file really lies in the served directory, so its 404 below must come from a refusal of the
  // name and not from a missing file.
  std::ofstream(files.file("secret.txt")) << "not served";
  Dashboard d(region.path(), files.path());

  struct Case {
    const char* path;
    int status;  // 0: not the dashboard's path
    const char* type;
    const char* body;
  } cases[] = {
      {"/dashboard", 200, "text/html; charset=utf-8", "content of index.html"},
      {"/dashboard/", 200, "text/html; charset=utf-8", "content of index.html"},
      {"/dashboard/dashboard.js", 200, "text/javascript; charset=utf-8", "content of dashboard.js"},
      {"/dashboard/uPlot.min.css", 200, "text/css; charset=utf-8", "content of uPlot.min.css"},
      {"/dashboard/secret.txt", 404, "text/plain; charset=utf-8", nullptr},
      {"/dashboard/../secret.txt", 404, "text/plain; charset=utf-8", nullptr},
      {"/dashboard/index.html", 404, "text/plain; charset=utf-8", nullptr},
      {"/dashboardx", 0, nullptr, nullptr},
      {"/metrics", 0, nullptr, nullptr},
      {"/api/v1/summary", 200, "application/json", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<HttpResponse> r = d.get(c.path);
    // An empty result means that the path belongs to someone else, which differs from a 404 for an
    // unknown name below /dashboard/. The case /dashboardx shows that a shared prefix alone does
    // not make a path the dashboard's.
    ASSERT_EQ(r.has_value(), c.status != 0) << c.path;
    if (!r) continue;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->contentType, c.type) << c.path;
    // Refusals and the summary have no fixed body in the table; for them only the status and type
    // are compared here.
    if (c.body != nullptr) {
      EXPECT_EQ(r->body, c.body) << c.path;
    }
    EXPECT_EQ(r->body.find("not served"), std::string::npos) << c.path;
  }

  // The summary follows the server: not running, then running with its area.
  EXPECT_NE(d.get("/api/v1/summary")->body.find("\"up\":false"), std::string::npos);
  // Makes the area exist while the region is still not running, so the next answer shows that an
  // area alone does not count as up.
  TestArea made{1};
  insertTran(made.a, "ABCD")->cRuns = 3;
  EXPECT_NE(d.get("/api/v1/summary")->body.find("\"up\":false"), std::string::npos)
      << "an area without a running server";
  region.running(true);
  std::string body = d.get("/api/v1/summary")->body;
  EXPECT_NE(body.find("\"up\":true"), std::string::npos) << body;
  // The comma after the 3 is part of the match, so 30 or 31 runs would not pass.
  EXPECT_NE(body.find("{\"id\":\"ABCD\",\"kelvor\":false,\"runs\":3,"), std::string::npos) << body;

  // A file that was not built says so.
  std::remove(files.file("dashboard.css").c_str());
  // The file was removed after the Dashboard was made, so the 404 also shows that its presence is
  // judged at the request.
  std::optional<HttpResponse> missing = d.get("/dashboard/dashboard.css");
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("npm"), std::string::npos);
}

}  // namespace
}  // namespace metrics
