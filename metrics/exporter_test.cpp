// The exporter against the running server: a real Prometheus scraping it holds the area's
// counts, and scrapes while eight clients drive the server lose nothing and never go back.
#include "metrics/exporter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "area/area.h"
#include "engine/definitions.h"
#include "metrics/area_view.h"
#include "metrics/metrics_testing.h"
#include "recmgr/recmgr.h"
#include "server/client.h"

// Tests the exporter end to end over HTTP, both in this process through Exporter::start and as the
// orvo program run as a child. A test starts a region's server or makes a fake region, drives it
// with submit(), scrapes, and parses the reply into a map from series to value. The expected
// figures are literals or come from countsOf(), which reads the area without the exporter. Such
// exact comparisons need the submitted tasks to be finished first. Exporters listen on port 0 and
// the tests ask for the port they got, or read it from the child's output.
extern char** environ;

namespace metrics {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::exchange;
using testing::httpGet;
using testing::readFile;
using testing::samplesOf;

// Joined at compile time, so KELVOR_BIN_DIR must be defined as a string literal.
const std::string kOrvo = KELVOR_BIN_DIR "/orvo";

// The search goes on behind the text just inserted, so a `to` that contains `from` does not loop.
// An empty `from` would match for ever and must not be passed.
void replaceAll(std::string* s, const std::string& from, const std::string& to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

// Waits up to `limit` for cond.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 20s) {
  // The steady clock keeps the limit true when the wall clock is set. After the limit cond gets
  // one last try, so a slow machine that slept past the end still sees a condition that has come
  // true. cond may run many times and has to allow that.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

using Region = testing::ServerRegion;

// One input on a fresh terminal; true when the task ended normally.
bool submit(const std::string& region, const std::string& line) {
  // The && chain stops at the first failure, so reply is looked at only after input() has
  // succeeded.
  host::client::Connection c;
  host::client::Reply reply;
  std::string error;
  return c.open(region, &error) && c.input(line, &reply, &error) &&
         reply.outcome == host::wire::kEndedNormally;
}

// The area's own counts, read as the exporter reads them.
struct AreaCounts {
  // The -1 stands for "not found", which no real count equals, so a missing record can't pass for
  // a count of zero.
  double runs = -1;       // cRuns of a transaction
  double fileReads = -1;  // READ commands of a file by that transaction
};
AreaCounts countsOf(const std::string& tranid, const std::string& file,
                    const std::string& space = "") {
  // If the area can't be opened both counts stay -1; if only one record is missing, only its own
  // does.
  AreaCounts c;
  AreaView view;
  if (!view.open(space)) return c;
  uint8_t key[area::kKeyLen];
  area::makeTranKey(key, tranid.c_str());
  if (auto* t = view.area().as<area::TranRecord>(area::find(view.area(), area::kTranList, key)))
    c.runs = t->cRuns;
  // The key buffer is used again, now for the pair of file and transaction: reads of the same file
  // by another transaction are in another record and not counted here.
  area::makeKey(key, file.c_str(), 8, tranid.c_str());
  if (auto* f =
          view.area().as<area::FileUseRecord>(area::find(view.area(), area::kFileUseList, key)))
    c.fileReads = f->count[area::kFileRead];
  return c;
}

// PromQL is full of characters a query can't carry as they are: up{job="kelvor"} becomes
// up%7Bjob%3D%22kelvor%22%7D.
std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The value of an instant query of one series, or -1.
double query(int port, const std::string& promql) {
  testing::Response r = httpGet(port, "/api/v1/query?query=" + urlEncode(promql));
  // Prometheus answers with "value":[TIME,"5"]. The comma after the time leads to the quote before
  // the number, and strtod stops at the closing quote. Of several series only the first is read,
  // so a query here should select one.
  size_t at = r.body.find("\"value\":[");
  if (r.status != 200 || at == std::string::npos) return -1;
  size_t quote = r.body.find('"', r.body.find(',', at));
  return quote == std::string::npos ? -1 : std::strtod(r.body.c_str() + quote + 1, nullptr);
}

// An exporter of the one region, labelled R.
std::unique_ptr<Exporter> startOne(const std::string& region, std::string* error) {
  // The label R is part of the series names the tests look up. Port 0 lets the system choose, so
  // tests don't compete for a fixed port.
  return Exporter::start({RegionSource{"R", region, ""}}, {"127.0.0.1:0"}, error);
}

// The port orvo metrics said it listens on, or 0.
int listeningPort(const std::string& output) {
  size_t at = readFile(output).find("http://127.0.0.1:");
  return at == std::string::npos ? 0 : std::atoi(readFile(output).c_str() + at + 17);
}

// Two regions of a host, each server in a namespace of its own and the exporter in a third:
// it follows each server to its namespace, and Prometheus, with the sample configuration and
// rules, holds each area's counts under its region and records the rules by region and
// transaction.
TEST(ExporterTest, PrometheusHoldsTheCountsOfTwoRegionsOfOneExporter) {
  // The shell's own lookup decides, so a machine without Prometheus skips the test and does not
  // fail it.
  if (system("command -v prometheus >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no prometheus program (Debian's prometheus package)";
  testing_support::ScopedNamespace nsA{"prom-a"}, nsB{"prom-b"}, nsExporter{"prom-x"};
  Region a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.start(nsA.name()));
  ASSERT_TRUE(b.start(nsB.name()));
  Child exporter({kOrvo, "metrics", "A=" + a.path(), "B=" + b.path(), "--listen", "127.0.0.1:0"},
                 a.file("metrics.out"));
  ASSERT_TRUE(exporter.started());
  int port = 0;
  // The assignment inside the condition keeps the port of the successful try for the lines below.
  ASSERT_TRUE(eventually([&] { return (port = listeningPort(a.file("metrics.out"))) > 0; }))
      << readFile(a.file("metrics.out"));

  // The example configuration, scraping this exporter every second.
  std::string config = readFile(KELVOR_SOURCE_DIR "/samples/prometheus/prometheus.yml");
  replaceAll(&config, "127.0.0.1:9731", "127.0.0.1:" + std::to_string(port));
  replaceAll(&config, "15s", "1s");
  // Each ofstream is a temporary, closed at the end of its statement, so both files are complete
  // before Prometheus starts. The rules lie beside the configuration because Prometheus resolves
  // relative rule paths from its directory.
  std::ofstream(a.file("prometheus.yml")) << config;
  std::ofstream(a.file("kelvor.rules.yml"))
      << readFile(KELVOR_SOURCE_DIR "/samples/prometheus/kelvor.rules.yml");
  int promPort = testing::freePort();
  ASSERT_GT(promPort, 0);
  Child prometheus(
      {"prometheus", "--config.file=" + a.file("prometheus.yml"),
       "--storage.tsdb.path=" + a.file("tsdb"),
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"},
      a.file("prometheus.log"));
  ASSERT_TRUE(prometheus.started());
  // Prometheus gets longer than the usual 20 s to open its storage and report ready.
  ASSERT_TRUE(eventually([&] { return httpGet(promPort, "/-/ready").status == 200; }, 60s))
      << readFile(a.file("prometheus.log"));

  // The numbers 5, 7 and 3 all differ, so a count shown under the wrong region or transaction
  // can't match by chance.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(submit(a.path(), "READ"));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(submit(a.path(), "NULL " + std::to_string(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(b.path(), "READ"));
  // A name that no terminal could type, put into region A's live area by hand.
  {
    // Changes the environment of this process only, so that attach() finds region A's area. The
    // exporter already runs as a child with its own copy.
    setenv("VEXA_NAMESPACE", nsA.name().c_str(), 1);
    area::Area live;
    ASSERT_EQ(area::attach(&live), 0);
    uint8_t key[area::kKeyLen];
    // The bytes are 0x01, 0xE9, a quote and a newline. The exporter is expected to show the three
    // others as the visible text \x01, \xE9 and \x0A and to keep the quote, as the long series
    // name below spells out with another level of escaping.
    area::makeTranKey(key, "\x01\xE9\"\n");
    // The record is new, so adding 3 makes its count 3, the value expected of that series below.
    area::add(&live.as<area::TranRecord>(area::find_or_insert(live, area::kTranList, key))->cRuns,
              3);
    area::detach(&live);
    // Put back, so that the rest of the test runs in the exporter's namespace again.
    setenv("VEXA_NAMESPACE", nsExporter.name().c_str(), 1);
  }

  // The tasks above have ended and nothing else drives the regions, so these counts stand still
  // while Prometheus catches up with them.
  AreaCounts readA = countsOf("READ", "CUSTOMER", nsA.name()),
             nullA = countsOf("NULL", "CUSTOMER", nsA.name()),
             readB = countsOf("READ", "CUSTOMER", nsB.name());
  EXPECT_EQ(readA.runs, 5);
  // One READ task reads the file 10 times: 5 tasks make 50.
  EXPECT_EQ(readA.fileReads, 50);
  EXPECT_EQ(nullA.runs, 7);
  EXPECT_EQ(readB.runs, 3);
  // The first rows compare Prometheus with the area itself. The kelvor: rows exist only if the
  // recording rules ran: two regions give 2 when counted by region, and 1 once the fleet rule has
  // joined them.
  const std::pair<std::string, double> held[] = {
      {"kelvor_transactions_total{region=\"A\",transaction=\"READ\"}", readA.runs},
      {"kelvor_transactions_total{region=\"A\",transaction=\"NULL\"}", nullA.runs},
      {"kelvor_transactions_total{region=\"B\",transaction=\"READ\"}", readB.runs},
      {"kelvor_file_requests_total{region=\"A\",file=\"CUSTOMER\",transaction=\"READ\","
       "request=\"read\"}",
       readA.fileReads},
      {"kelvor_file_requests_total{region=\"B\",file=\"CUSTOMER\",transaction=\"READ\","
       "request=\"read\"}",
       readB.fileReads},
      {"kelvor_transactions_total{region=\"A\",transaction=\"\\\\x01\\\\xE9\\\"\\\\x0A\"}", 3},
      {"kelvor_up{region=\"A\"}", 1},
      {"kelvor_up{region=\"B\"}", 1},
      {"up{job=\"kelvor\"}", 1},
      {"kelvor:fleet:regions_up", 2},
      {"count(kelvor:region:transactions:rate5m)", 2},
      {"count(kelvor:transactions:rate5m{transaction=\"READ\"})", 2},
      {"count(kelvor:fleet:transactions:rate5m{transaction=\"READ\"})", 1},
  };
  // Scrapes and rules run on their own timers, so each value is waited for. Comparing doubles with
  // == is exact here, as the values are small whole numbers. A failure's message queries again and
  // may show a newer value than the last one compared.
  for (auto& [series, value] : held) {
    EXPECT_TRUE(eventually([&] { return query(promPort, series) == value; }, 30s))
        << series << " holds " << query(promPort, series) << ", the area " << value;
  }
  // Prometheus asked for OpenMetrics, whose UNIT lines it keeps as metadata.
  testing::Response meta = httpGet(promPort, "/api/v1/metadata?metric=kelvor_area_size_bytes");
  EXPECT_NE(meta.body.find("\"unit\":\"bytes\""), std::string::npos) << meta.body;
  // The rules were loaded with the configuration.
  testing::Response rules = httpGet(promPort, "/api/v1/rules");
  // Finding one alert and one recording rule by name shows that both kinds were loaded.
  EXPECT_NE(rules.body.find("KelvorAbendRateHigh"), std::string::npos) << rules.body;
  EXPECT_NE(rules.body.find("kelvor:fleet:transaction_response_seconds:mean5m"), std::string::npos);
}

// The sample rules and both configurations as promtool reads them.
TEST(ExporterTest, SampleRulesAndConfigurationsPassPromtool) {
  if (system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no promtool program (Debian's prometheus package)";
  const std::string dir = KELVOR_SOURCE_DIR "/samples/prometheus/";
  // Each file is checked by its own command, so a failure names the file and shows what promtool
  // said of it.
  for (const std::string& check :
       {"check rules " + dir + "kelvor.rules.yml", "check config " + dir + "prometheus.yml",
        "check config " + dir + "fleet.yml"}) {
    int status;
    std::string out = testing_support::runCommand("promtool " + check + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check << "\n" << out;
  }
}

// One exporter is asked for both formats: the text format goes through promtool, and OpenMetrics
// is checked by its marks. There is no skip here, so the test needs promtool installed.
TEST(ExporterTest, ExpositionPassesTheFormatsChecker) {
  testing_support::ScopedNamespace ns{"check"};
  Region region;
  ASSERT_TRUE(region.ok());
  ASSERT_TRUE(region.start());
  ASSERT_TRUE(submit(region.path(), "READ"));
  std::string error;
  std::unique_ptr<Exporter> e = startOne(region.path(), &error);
  ASSERT_NE(e, nullptr) << error;
  testing::Response text = httpGet(e->port(), "/metrics");
  ASSERT_EQ(text.status, 200);
  EXPECT_NE(text.headers.find("text/plain"), std::string::npos) << text.headers;
  // Written to a file because promtool takes the exposition on its standard input, which the
  // command redirects from there.
  std::ofstream(region.file("text.prom")) << text.body;
  int status;
  std::string out = testing_support::runCommand(
      "promtool check metrics < " + region.file("text.prom") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;

  testing::Response om =
      httpGet(e->port(), "/metrics", "application/openmetrics-text;version=1.0.0");
  ASSERT_EQ(om.status, 200);
  EXPECT_NE(om.headers.find("application/openmetrics-text; version=1.0.0"), std::string::npos);
  // "# EOF\n" is 6 characters long. OpenMetrics requires it as the very end, so that a reader can
  // tell a truncated reply from a whole one.
  EXPECT_EQ(om.body.substr(om.body.size() - 6), "# EOF\n");
  // OpenMetrics names a counter's family without _total in the TYPE line, while the samples carry
  // it, as the series looked up below does.
  EXPECT_NE(om.body.find("# TYPE kelvor_file_requests counter\n"), std::string::npos);
  EXPECT_NE(om.body.find("# UNIT kelvor_transaction_response_seconds seconds\n"),
            std::string::npos);
  // The one READ task makes 10 reads. A missing series would give 0 from the map and so fail too.
  EXPECT_EQ(samplesOf(om.body)["kelvor_file_requests_total{region=\"R\",file=\"CUSTOMER\","
                               "transaction=\"READ\",request=\"read\"}"],
            10);
}

// The program has to end by itself in each of these cases, since the commands wait for its exit
// status. A bare port is refused because it names no address. Status 1 means it could not serve as
// asked, and 2 that the command line had no region.
TEST(ExporterTest, OrvoMetricsRefusesAListenAddressItWouldWiden) {
  testing_support::ScratchDir dir;
  int status;
  std::string out = testing_support::runCommand(
      kOrvo + " metrics " + dir.path() + " --listen 9731 2>&1", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("give ADDRESS:PORT"), std::string::npos) << out;
  out = testing_support::runCommand(kOrvo + " metrics " + dir.file("none") + " 2>&1", &status);
  EXPECT_EQ(status, 1) << out;
  out = testing_support::runCommand(kOrvo + " metrics 2>&1", &status);
  EXPECT_EQ(status, 2) << out;
  // Even one directory given twice is refused: Exporter::start compares the names and not the
  // directories.
  out = testing_support::runCommand(
      kOrvo + " metrics A=" + dir.path() + " A=" + dir.path() + " --listen 127.0.0.1:0 2>&1",
      &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("both named A"), std::string::npos) << out;
}

// --regions-from serves every region directory of a directory, named by its directory when it
// has no applid to tell.
TEST(ExporterTest, OrvoMetricsServesTheRegionsOfADirectory) {
  testing_support::ScratchDir dir;
  for (const char* r : {"bank", "test"}) {
    ASSERT_EQ(mkdir(dir.file(r).c_str(), 0700), 0);
    // Creates an empty file. That is enough to make the directory count as a region, and its
    // absence is what keeps "other" out.
    std::ofstream(dir.file(std::string(r) + "/ORXCTFTB"));
  }
  ASSERT_EQ(mkdir(dir.file("other").c_str(), 0700), 0);  // no region
  std::string output = dir.file("out");
  Child exporter({kOrvo, "metrics", "--regions-from", dir.path(), "--listen", "127.0.0.1:0"},
                 output);
  ASSERT_TRUE(exporter.started());
  int port = 0;
  ASSERT_TRUE(eventually([&] { return (port = listeningPort(output)) > 0; })) << readFile(output);
  // No server runs, so the regions are down. count() is used because looking up with [] would give
  // 0 for a region that is missing as well as for one that is down.
  std::map<std::string, double> s = samplesOf(httpGet(port, "/metrics").body);
  EXPECT_EQ(s.count("kelvor_up{region=\"bank\"}"), 1u);
  EXPECT_EQ(s.count("kelvor_up{region=\"test\"}"), 1u);
  EXPECT_EQ(s.count("kelvor_up{region=\"other\"}"), 0u);
  // The scrape above is the exporter's first, and a region's state is told then even though
  // nothing changed, because no earlier state is on record.
  EXPECT_TRUE(eventually([&] {
    return readFile(output).find("region bank (" + dir.file("bank") +
                                 "): kelvor_up 0: no server runs for it") != std::string::npos;
  })) << readFile(output);
}

// Every interface is served only with a warning; the loopback without one.
TEST(ExporterTest, OrvoMetricsWarnsOfAnAddressBeyondTheLoopback) {
  testing_support::ScratchDir dir;
  // Port 0 in both, so only the address differs between the two rounds.
  for (auto [listen, warned] : {std::pair{"0.0.0.0:0", true}, std::pair{"127.0.0.1:0", false}}) {
    std::string output = dir.file(std::string("out-") + (warned ? "any" : "loopback"));
    {
      Child exporter({kOrvo, "metrics", "R=" + dir.path(), "--listen", listen}, output);
      ASSERT_TRUE(exporter.started());
      // serve() flushes its standard output after the warnings went to standard error, so once
      // /metrics shows up in the file a warning would be there too. That makes the check for no
      // warning on the loopback meaningful.
      EXPECT_TRUE(eventually([&] {
        return readFile(output).find("/metrics") != std::string::npos;
      })) << readFile(output);
    }
    EXPECT_EQ(
        readFile(output).find("warning: 0.0.0.0 is not a loopback address") != std::string::npos,
        warned)
        << readFile(output);
  }
}

TEST(ExporterTest, ScrapesWhileEightClientsDriveTheServerLoseNothingAndNeverGoBack) {
  testing_support::ScopedNamespace ns{"drive"};
  Region region;
  ASSERT_TRUE(region.ok());
  std::string error;
  // The exporter starts before the region's server. It has to serve kelvor_up 0 until then and
  // pick up the area later without a restart.
  std::unique_ptr<Exporter> e = startOne(region.path(), &error);
  ASSERT_NE(e, nullptr) << error;
  // Up before the server, and saying so.
  testing::Response before = httpGet(e->port(), "/metrics");
  ASSERT_EQ(before.status, 200);
  std::map<std::string, double> first = samplesOf(before.body);
  // Checks that the series is there at all; the value check that follows would also pass for a
  // missing one, which [] makes 0.
  ASSERT_EQ(first.count("kelvor_up{region=\"R\"}"), 1u) << before.body;
  EXPECT_EQ(first["kelvor_up{region=\"R\"}"], 0);
  ASSERT_TRUE(region.start());

  // Each client submits 250 inputs, every fifth a READ: 200 NULL and 50 READ. Eight clients make
  // 1600 and 400, or 2000 tasks.
  constexpr int kClients = 8, kNulls = 200, kReads = 50;
  std::atomic<bool> driving{true};
  std::atomic<int> scrapes{0}, good{0};
  // Not atomic and without a lock: only the scraper thread touches it until it is joined, and the
  // checks read it after that.
  std::vector<std::string> backwards;
  std::thread scraper([&] {
    std::map<std::string, double> last;
    for (int i = 0; driving; ++i) {
      // Odd rounds ask for OpenMetrics and even ones for the text format. Both go through the same
      // `last`, so a counter may not go back between formats either.
      testing::Response r =
          httpGet(e->port(), "/metrics", i % 2 ? "application/openmetrics-text" : "");
      // A failed scrape is not counted and leaves `last` as it was, so the next good one is
      // compared with the last good one.
      if (r.status != 200) continue;
      ++scrapes;
      for (auto& [series, value] : samplesOf(r.body)) {
        // Counters are told by their names, including the count and sum of histograms. Other
        // series, such as kelvor_up, may fall and are left out.
        bool counter = series.find("_total") != std::string::npos ||
                       series.find("_count") != std::string::npos ||
                       series.find("_sum") != std::string::npos;
        // last.count() comes first so that a series seen for the first time, as when a transaction
        // first runs, has nothing to be compared with.
        if (counter && series.rfind("kelvor_", 0) == 0 && last.count(series) &&
            value < last[series])
          backwards.push_back(series);
        last[series] = value;
      }
    }
  });
  EXPECT_TRUE(eventually([&] { return scrapes > 0; }));  // no ASSERT: the scraper must be joined
  // Taken before the clients start, so scrapes made ahead of the drive don't count towards the
  // five required.
  int scrapesBefore = scrapes;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      for (int j = 0; j < kNulls + kReads; ++j) {
        // Halfway, the drive waits for scrapes to be made in its midst, however busy the
        // machine (bounded, the check below tells).
        if (j == (kNulls + kReads) / 2)
          eventually([&] { return scrapes - scrapesBefore >= 5; }, 20s);
        // j % 5 == 4 holds for j = 4, 9 and so on up to 249, which is 50 of the 250. The bool adds
        // 1 to the atomic for each task that ended normally.
        good += submit(region.path(), j % 5 == 4 ? "READ" : "NULL " + std::to_string(i));
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // Read before the scraper is told to stop, so it covers the drive and not the wind-down.
  int scrapesWhileDriven = scrapes - scrapesBefore;
  driving = false;
  // Joined before `backwards` is read, and before an exporter the thread still uses could go.
  scraper.join();
  EXPECT_EQ(good.load(), kClients * (kNulls + kReads));
  EXPECT_GE(scrapesWhileDriven, 5);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(backwards.empty()) << backwards.size() << " went back, the first "
                                 << backwards.front();

  // All clients are joined by now, so this scrape and the area read after it must agree to the
  // last task.
  std::map<std::string, double> s = samplesOf(httpGet(e->port(), "/metrics").body);
  AreaCounts read = countsOf("READ", "CUSTOMER"), null = countsOf("NULL", "CUSTOMER");
  EXPECT_EQ(null.runs, kClients * kNulls);
  EXPECT_EQ(read.runs, kClients * kReads);
  EXPECT_EQ(s["kelvor_transactions_total{region=\"R\",transaction=\"NULL\"}"], kClients * kNulls);
  EXPECT_EQ(s["kelvor_transactions_total{region=\"R\",transaction=\"READ\"}"], kClients * kReads);
  // 400 READ tasks of 10 reads each make 4000.
  EXPECT_EQ(s["kelvor_file_requests_total{region=\"R\",file=\"CUSTOMER\",transaction=\"READ\","
              "request=\"read\"}"],
            kClients * kReads * 10);
  EXPECT_EQ(s["kelvor_transaction_response_seconds_count{region=\"R\",transaction=\"NULL\"}"],
            kClients * kNulls);
  // Which server process ran a task is not fixed, so only the sum over the processes can be
  // checked: 2000 tasks and the one of the start-up list make 2001.
  double byProcess = 0;
  for (auto& [series, value] : s)
    if (series.rfind("kelvor_process_transactions_total{", 0) == 0) byProcess += value;
  EXPECT_EQ(byProcess, kClients * (kNulls + kReads) + 1);  // and the start-up list's task
}

TEST(ExporterHttpTest, ServesExactlyItsPathsForGetAndHead) {
  testing_support::ScopedNamespace ns{"paths"};
  testing::FakeRegion region;
  std::string error;
  std::unique_ptr<Exporter> e = startOne(region.path(), &error);
  ASSERT_NE(e, nullptr) << error;
  // Completes a request line: the version, the Host header that HTTP/1.1 demands, and Connection:
  // close, which ends the connection after the reply.
  const std::string close = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The rows go from good requests to wrong paths, wrong methods and malformed requests. Paths
  // match exactly and by case, with the query cut off first. The path is decided before the
  // method: POST /nothere gives 404, POST /metrics 405. HTTP/1.0 has no Host requirement, so the
  // last row succeeds without one.
  struct Case {
    std::string request;
    int status;
    // Searching for "" succeeds at position 0, which is why an empty string asks nothing.
    std::string inHeaders, inBody;  // each found in its part ("" for nothing asked)
  } cases[] = {
      {"GET /metrics" + close, 200, "Content-Type: text/plain; version=0.0.4",
       "kelvor_up{region=\"R\"} 0"},
      {"GET /metrics?x=1" + close, 200, "", "kelvor_up{region=\"R\"} 0"},
      {"HEAD /metrics" + close, 200, "Content-Length: ", ""},
      {"GET /" + close, 200, "text/html", "<a href=\"/metrics\">"},
      {"GET /" + close, 200, "", "R: " + region.path()},
      {"HEAD /" + close, 200, "text/html", ""},
      {"GET /metricsx" + close, 404, "", ""},
      {"GET /METRICS" + close, 404, "", ""},
      {"GET //metrics" + close, 404, "", ""},
      {"GET /metrics%00" + close, 404, "", ""},
      {"GET /metrics;x" + close, 404, "", ""},
      {"GET /metrics/" + close, 404, "", ""},
      {"POST /nothere" + close, 404, "", ""},
      {"POST /metrics" + close, 405, "Allow: GET, HEAD", ""},
      {"PUT /metrics" + close, 405, "Allow: GET, HEAD", ""},
      {"DELETE /metrics" + close, 405, "Allow: GET, HEAD", ""},
      {"PATCH /metrics" + close, 405, "Allow: GET, HEAD", ""},
      {"OPTIONS /metrics" + close, 405, "Allow: GET, HEAD", ""},
      {"DELETE /" + close, 405, "Allow: GET, HEAD", ""},
      {"GET /metrics HTTP/2.0\r\nHost: x\r\n\r\n", 505, "", ""},
      {"GET /metrics HTTP/1.1\r\n\r\n", 400, "", ""},  // no Host
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, "", ""},
      {"GET /metrics HTTP/1.1\nHost: x\n\n", 400, "", ""},
      {"GET  /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", ""},
      {"GET metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", 400, "", ""},
      {"GET /metrics HTTP/1.1\r\nBad Name: 1\r\nHost: x\r\n\r\n", 400, "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431, "",
       ""},
      {"GET /metrics HTTP/1.0\r\n\r\n", 200, "Connection: close", "kelvor_up"},
  };
  for (const Case& c : cases) {
    testing::Response r = exchange(e->port(), c.request);
    // Cut to 60 characters, so a failure of the row with the 9000-byte header doesn't fill the
    // log.
    std::string shown = c.request.substr(0, 60);
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.headers;
    EXPECT_NE(r.headers.find(c.inHeaders), std::string::npos) << shown << "\n" << r.headers;
    EXPECT_NE(r.body.find(c.inBody), std::string::npos) << shown << "\n" << r.body;
    if (c.request.rfind("HEAD", 0) == 0) {
      EXPECT_EQ(r.body, "") << shown;
    }
  }
  // HEAD tells the length GET sends.
  testing::Response get = exchange(e->port(), "GET /metrics" + close),
                    head = exchange(e->port(), "HEAD /metrics" + close);
  // Two separate scrapes have equal lengths only because nothing in the fake region changes in
  // between. The \r\n is part of the search so that a length of 123 can't match within 1234.
  EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"),
            std::string::npos)
      << head.headers;
  // Two requests on one connection, sent together, both answered in order.
  testing::Response two =
      exchange(e->port(), "GET /metricsx HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics" + close);
  // The exchange reports the first reply's status, and the second reply is still unparsed in the
  // body, status line included. The first request doesn't ask to close, so the connection stays
  // open for the second.
  EXPECT_EQ(two.status, 404);
  EXPECT_NE(two.body.find("HTTP/1.1 200 OK"), std::string::npos) << two.body;
}

// Idle connections, more than the bound of one address, and a slowloris client that keeps
// reconnecting and sending a byte at a time: every scrape meanwhile is answered at once.
TEST(ExporterHttpTest, IdleAndSlowClientsDoNotHoldUpAScrape) {
  testing_support::ScopedNamespace ns{"slow"};
  testing::FakeRegion region;
  std::string error;
  std::unique_ptr<Exporter> e = startOne(region.path(), &error);
  ASSERT_NE(e, nullptr) << error;
  // Gives -1 when the connection is refused, which is allowed here: the server may turn away some
  // of these clients. The callers have to cope with it.
  auto connectTo = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(e->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> idle;
  // These connections never send a byte and stay open until the end of the test.
  for (int i = 0; i < 40; ++i) idle.push_back(connectTo());
  std::atomic<bool> going{true};
  std::vector<std::thread> slow;
  for (int t = 0; t < 8; ++t) {
    slow.emplace_back([&] {
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
      while (going) {
        int fd = connectTo();
        // Leaves out the last two bytes, the blank line that ends the headers, so the request is
        // never complete. That is 32 of 34 bytes at 20 ms each, about 640 ms, before the client
        // drops the connection and starts over.
        for (size_t i = 0; going && fd >= 0 && i < request.size() - 2; ++i) {
          // MSG_NOSIGNAL turns a connection closed by the server into an error from send; without
          // it SIGPIPE would end the whole test program. The client then reconnects.
          if (send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(20ms);
        }
        if (fd >= 0) ::close(fd);
      }
    });
  }
  // Gives the slow clients time to connect and be in mid-request before the first scrape is timed.
  std::this_thread::sleep_for(200ms);
  int answered = 0;
  std::chrono::milliseconds longest{0};
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    answered += httpGet(e->port(), "/metrics").status == 200;
    // Keeps the longest time and not the average, since one scrape held up among twenty is what
    // the test looks for.
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - t0));
    std::this_thread::sleep_for(50ms);
  }
  // The slow clients look at the flag before each byte, so the joins below take little more than
  // one 20 ms pause.
  going = false;
  for (std::thread& t : slow) t.join();
  // An entry may be -1 from a refused connection; close then just returns an error.
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(answered, 20);
  // A bound far above a scrape's time and far below the headers' deadline of 5 s.
  EXPECT_LT(longest.count(), 2000);
}

TEST(ExporterHttpTest, ServesOnIpv6Loopback) {
  int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding to ::1 at port 0 succeeds only if the machine has that address. The socket is closed
  // at once, and the exporter opens its own.
  bool have = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!have) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  testing_support::ScopedNamespace ns{"ipv6"};
  testing::FakeRegion region;
  std::string error;
  std::unique_ptr<Exporter> e =
      Exporter::start({RegionSource{"R", region.path(), ""}}, {"[::1]:0", "127.0.0.1:0"}, &error);
  ASSERT_NE(e, nullptr) << error;
  ASSERT_EQ(e->ports().size(), 2u);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  // ports() follows the order of the listen addresses, so 0 is the IPv6 one. The last argument
  // makes exchange() connect over IPv6.
  testing::Response r6 = exchange(e->ports()[0], request, true);
  EXPECT_EQ(r6.status, 200);
  EXPECT_NE(r6.body.find("kelvor_up{region=\"R\"} 0"), std::string::npos) << r6.body;
  EXPECT_EQ(exchange(e->ports()[1], request).status, 200);
  // The IPv6 listener takes IPv6 only.
  EXPECT_EQ(exchange(e->ports()[0], request).status, 0);
}

// Two regions in one exporter, each server in a namespace of its own and neither the
// exporter's: every series of each holds that region's own area.
TEST(ExporterTest, TwoRegionsEachHoldTheirOwnArea) {
  testing_support::ScopedNamespace nsA{"two-a"}, nsB{"two-b"}, nsExporter{"two-x"};
  Region a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  std::string error;
  std::unique_ptr<Exporter> e = Exporter::start(
      {RegionSource{"A", a.path(), ""}, RegionSource{"B", b.path(), ""}}, {"127.0.0.1:0"}, &error);
  ASSERT_NE(e, nullptr) << error;
  // Scraped before either server runs: both regions must be listed, and down. The same exporter
  // then has to find both areas once they exist.
  std::map<std::string, double> s = samplesOf(httpGet(e->port(), "/metrics").body);
  EXPECT_EQ(s.count("kelvor_up{region=\"A\"}"), 1u);
  EXPECT_EQ(s["kelvor_up{region=\"A\"}"], 0);
  EXPECT_EQ(s.count("kelvor_up{region=\"B\"}"), 1u);
  ASSERT_TRUE(a.start(nsA.name()));
  ASSERT_TRUE(b.start(nsB.name()));
  // The two regions get different work, 4 READ against 2 READ and 3 NULL, so a mix-up of areas or
  // labels shows in the numbers.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(submit(a.path(), "READ"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(submit(b.path(), "READ"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(b.path(), "NULL x"));
  // One scrape serves the checks of both regions, and its text goes to promtool at the end.
  testing::Response r = httpGet(e->port(), "/metrics");
  s = samplesOf(r.body);
  EXPECT_EQ(s["kelvor_up{region=\"A\"}"], 1);
  EXPECT_EQ(s["kelvor_up{region=\"B\"}"], 1);
  for (auto& [name, space] : {std::pair{"A", nsA.name()}, std::pair{"B", nsB.name()}}) {
    AreaCounts read = countsOf("READ", "CUSTOMER", space),
               null = countsOf("NULL", "CUSTOMER", space);
    std::string region = std::string("region=\"") + name + "\"";
    EXPECT_EQ(s["kelvor_transactions_total{" + region + ",transaction=\"READ\"}"], read.runs);
    EXPECT_EQ(s["kelvor_file_requests_total{" + region +
                ",file=\"CUSTOMER\",transaction=\"READ\",request=\"read\"}"],
              read.fileReads);
    // Region A never ran NULL, so countsOf() gives -1 for it and the series must be absent, not
    // present with a zero. Region B ran it, so there it must exist.
    EXPECT_EQ(s.count("kelvor_transactions_total{" + region + ",transaction=\"NULL\"}"),
              null.runs > 0 ? 1u : 0u);
  }
  // Literal numbers besides the comparison with the area, so that an error shared by both readings
  // can't hide.
  EXPECT_EQ(s["kelvor_transactions_total{region=\"A\",transaction=\"READ\"}"], 4);
  EXPECT_EQ(s["kelvor_transactions_total{region=\"B\",transaction=\"NULL\"}"], 3);
  // The dashboard's summary of each region, chosen by name (the first without one), with the
  // percentiles of its own histograms.
  std::string first = httpGet(e->port(), "/api/v1/summary").body,
              ofA = httpGet(e->port(), "/api/v1/summary?region=A").body,
              ofB = httpGet(e->port(), "/api/v1/summary?region=B").body;
  EXPECT_NE(ofA.find("{\"id\":\"READ\",\"kelvor\":false,\"runs\":4,"), std::string::npos) << ofA;
  EXPECT_NE(ofB.find("{\"id\":\"NULL\",\"kelvor\":false,\"runs\":3,"), std::string::npos) << ofB;
  // A transaction only B has run must not turn up anywhere in A's summary.
  EXPECT_EQ(ofA.find("\"NULL\""), std::string::npos) << ofA;
  EXPECT_NE(ofB.find("\"histograms\":true"), std::string::npos) << ofB;
  EXPECT_NE(ofB.find("\"response\":{\"count\":3,"), std::string::npos) << ofB;
  // Compared only up to "now", the time of the request, which differs between two requests. A
  // query without a region must otherwise give the first region's summary, here A's.
  EXPECT_EQ(first.substr(0, first.find("\"now\"")), ofA.substr(0, ofA.find("\"now\"")));
  // An unknown region gets a 404 and does not fall back to the first one.
  EXPECT_EQ(httpGet(e->port(), "/api/v1/summary?region=C").status, 404);
  EXPECT_NE(httpGet(e->port(), "/").body.find("/dashboard?region=B"), std::string::npos);
  // Both formats' checker takes the merged exposition.
  std::ofstream(a.file("two.prom")) << r.body;
  int status;
  std::string out = testing_support::runCommand(
      "promtool check metrics < " + a.file("two.prom") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace metrics
