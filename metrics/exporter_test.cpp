// The exporter against the running server: a real Prometheus scraping it holds the area's
// counts, and scrapes while eight clients drive the server lose nothing and never go back.
#include "metrics/exporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "area/area.h"
#include "server/client.h"
#include "engine/definitions.h"
#include "metrics/area_view.h"
#include "metrics/metrics_testing.h"
#include "recmgr/recmgr.h"

extern char** environ;

namespace metrics {
namespace {

using namespace std::chrono_literals;
using testing::httpGet;
using testing::samplesOf;

const std::string kOrvo = KELVOR_BIN_DIR "/orvo";

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void replaceAll(std::string* s, const std::string& from, const std::string& to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

// Waits up to `limit` for cond.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A program run in the background with its output in a file; ended (SIGTERM, then SIGKILL
// after 10 s) when the object goes, also when the test fails.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A region of the server's test programs, its server started and always stopped.
class Region {
 public:
  Region() {
    std::string defs = readFile(KELVOR_SOURCE_DIR "/engine/testprogs/server_region.toml");
    std::ofstream(dir_.file("region.toml")) << defs;
    host::Definitions d;
    std::string error;
    ok_ = host::loadDefinitions(dir_.file("region.toml"), &d, &error) &&
          host::writeDefinitionFile(dir_.path(), d, &error);
    uint8_t pos[recmgr::kPositionBlockSize] = {};
    std::string data = dir_.file("data/customer.dat");
    ok_ = ok_ && recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(), 0, -1) == 0;
    for (const char* k : {"C001", "C002", "C003", "C004"}) {
      char rec[41];
      std::snprintf(rec, sizeof rec, "%-4s customer %-26s", k, k);
      uint16_t len = 40;
      ok_ = ok_ && recmgr::btrcall(recmgr::kInsert, pos, rec, &len, nullptr, 0, -1) == 0;
    }
    recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR, 1);
  }
  ~Region() {
    if (!started_) return;
    orvo("stop " + path() + " --timeout 5");
    pid_t pid = std::atoi(readFile(dir_.file("orvo.lock")).c_str());
    if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  std::string orvo(const std::string& args, int* rc = nullptr) {
    int status;
    std::string out = testing_support::runCommand(kOrvo + " " + args + " 2>&1", &status);
    if (rc != nullptr) *rc = status;
    return out;
  }
  bool start() {
    started_ = true;
    int rc;
    std::string out = orvo("start " + path() + " --workers 4", &rc);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
  }

 private:
  testing_support::ScratchDir dir_;
  bool ok_ = false;
  bool started_ = false;
};

// One input on a fresh terminal; true when the task ended normally.
bool submit(const std::string& region, const std::string& line) {
  host::client::Connection c;
  host::client::Reply reply;
  std::string error;
  return c.open(region, &error) && c.input(line, &reply, &error) &&
         reply.outcome == host::wire::kEndedNormally;
}

// The area's own counts, read as the exporter reads them.
struct AreaCounts {
  double runs = -1;       // cRuns of a transaction
  double fileReads = -1;  // READ commands of a file by that transaction
};
AreaCounts countsOf(const std::string& tranid, const std::string& file) {
  AreaCounts c;
  AreaView view;
  if (!view.open()) return c;
  uint8_t key[area::kKeyLen];
  area::makeTranKey(key, tranid.c_str());
  if (auto* t = view.area().as<area::TranRecord>(area::find(view.area(), area::kTranList, key)))
    c.runs = t->cRuns;
  area::makeKey(key, file.c_str(), 8, tranid.c_str());
  if (auto* f =
          view.area().as<area::FileUseRecord>(area::find(view.area(), area::kFileUseList, key)))
    c.fileReads = f->count[area::kFileRead];
  return c;
}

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
  size_t at = r.body.find("\"value\":[");
  if (r.status != 200 || at == std::string::npos) return -1;
  size_t quote = r.body.find('"', r.body.find(',', at));
  return quote == std::string::npos ? -1 : std::strtod(r.body.c_str() + quote + 1, nullptr);
}

// The port orvo metrics said it listens on, or 0.
int listeningPort(const std::string& output) {
  size_t at = readFile(output).find("http://127.0.0.1:");
  return at == std::string::npos ? 0 : std::atoi(readFile(output).c_str() + at + 17);
}

TEST(ExporterTest, PrometheusHoldsTheAreasCounts) {
  testing_support::ScopedNamespace ns{"prom"};
  Region region;
  ASSERT_TRUE(region.ok());
  ASSERT_TRUE(region.start());
  Child exporter({kOrvo, "metrics", region.path(), "--listen", "127.0.0.1:0"},
                 region.file("metrics.out"));
  ASSERT_TRUE(exporter.started());
  int port = 0;
  ASSERT_TRUE(eventually([&] { return (port = listeningPort(region.file("metrics.out"))) > 0; }))
      << readFile(region.file("metrics.out"));

  // The example configuration, scraping this exporter every second.
  std::string config = readFile(KELVOR_SOURCE_DIR "/samples/prometheus/prometheus.yml");
  replaceAll(&config, "127.0.0.1:9731", "127.0.0.1:" + std::to_string(port));
  replaceAll(&config, "15s", "1s");
  std::ofstream(region.file("prometheus.yml")) << config;
  std::ofstream(region.file("kelvor.rules.yml"))
      << readFile(KELVOR_SOURCE_DIR "/samples/prometheus/kelvor.rules.yml");
  int promPort = testing::freePort();
  ASSERT_GT(promPort, 0);
  Child prometheus(
      {"prometheus", "--config.file=" + region.file("prometheus.yml"),
       "--storage.tsdb.path=" + region.file("tsdb"),
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"},
      region.file("prometheus.log"));
  ASSERT_TRUE(prometheus.started());
  ASSERT_TRUE(eventually([&] { return httpGet(promPort, "/-/ready").status == 200; }, 60s))
      << readFile(region.file("prometheus.log"));

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(submit(region.path(), "READ"));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(submit(region.path(), "NULL " + std::to_string(i)));
  // A name that no terminal could type, put into the live area by hand.
  {
    area::Area a;
    ASSERT_EQ(area::attach(&a), 0);
    uint8_t key[area::kKeyLen];
    area::makeTranKey(key, "\x01\xE9\"\n");
    area::add(&a.as<area::TranRecord>(area::find_or_insert(a, area::kTranList, key))->cRuns, 3);
    area::detach(&a);
  }

  AreaCounts read = countsOf("READ", "CUSTOMER"), null = countsOf("NULL", "CUSTOMER");
  EXPECT_EQ(read.runs, 5);
  EXPECT_EQ(read.fileReads, 50);
  EXPECT_EQ(null.runs, 7);
  const std::pair<std::string, double> held[] = {
      {"kelvor_transactions_total{transaction=\"READ\"}", read.runs},
      {"kelvor_transactions_total{transaction=\"NULL\"}", null.runs},
      {"kelvor_file_requests_total{file=\"CUSTOMER\",transaction=\"READ\",request=\"read\"}",
       read.fileReads},
      {"kelvor_transactions_total{transaction=\"\\\\x01\\\\xE9\\\"\\\\x0A\"}", 3},
      {"kelvor_up", 1},
      {"up{job=\"kelvor\"}", 1},
  };
  for (auto& [series, value] : held) {
    EXPECT_TRUE(eventually([&] { return query(promPort, series) == value; }, 30s))
        << series << " holds " << query(promPort, series) << ", the area " << value;
  }
  // Prometheus asked for OpenMetrics, whose UNIT lines it keeps as metadata.
  testing::Response meta = httpGet(promPort, "/api/v1/metadata?metric=kelvor_area_size_bytes");
  EXPECT_NE(meta.body.find("\"unit\":\"bytes\""), std::string::npos) << meta.body;
  // The rules were loaded with the configuration.
  testing::Response rules = httpGet(promPort, "/api/v1/rules");
  EXPECT_NE(rules.body.find("KelvorAbendRateHigh"), std::string::npos) << rules.body;
  EXPECT_NE(rules.body.find("kelvor:transaction_response_seconds:mean5m"), std::string::npos);
}

TEST(ExporterTest, ExpositionPassesTheFormatsChecker) {
  testing_support::ScopedNamespace ns{"check"};
  Region region;
  ASSERT_TRUE(region.ok());
  ASSERT_TRUE(region.start());
  ASSERT_TRUE(submit(region.path(), "READ"));
  std::string error;
  std::unique_ptr<Exporter> e = Exporter::start(region.path(), "127.0.0.1:0", &error);
  ASSERT_NE(e, nullptr) << error;
  testing::Response text = httpGet(e->port(), "/metrics");
  ASSERT_EQ(text.status, 200);
  EXPECT_NE(text.headers.find("text/plain"), std::string::npos) << text.headers;
  std::ofstream(region.file("text.prom")) << text.body;
  int status;
  std::string out = testing_support::runCommand(
      "promtool check metrics < " + region.file("text.prom") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;

  testing::Response om =
      httpGet(e->port(), "/metrics", "application/openmetrics-text;version=1.0.0");
  ASSERT_EQ(om.status, 200);
  EXPECT_NE(om.headers.find("application/openmetrics-text; version=1.0.0"), std::string::npos);
  EXPECT_EQ(om.body.substr(om.body.size() - 6), "# EOF\n");
  EXPECT_NE(om.body.find("# TYPE kelvor_file_requests counter\n"), std::string::npos);
  EXPECT_NE(om.body.find("# UNIT kelvor_transaction_response_seconds seconds\n"),
            std::string::npos);
  EXPECT_EQ(samplesOf(om.body)["kelvor_file_requests_total{file=\"CUSTOMER\",transaction=\"READ\","
                               "request=\"read\"}"],
            10);
}

TEST(ExporterTest, OrvoMetricsRefusesAListenAddressItWouldWiden) {
  testing_support::ScratchDir dir;
  int status;
  std::string out = testing_support::runCommand(
      kOrvo + " metrics " + dir.path() + " --listen 9731 2>&1", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("give ADDRESS:PORT"), std::string::npos) << out;
  out = testing_support::runCommand(kOrvo + " metrics " + dir.file("none") + " 2>&1", &status);
  EXPECT_EQ(status, 1) << out;
}

TEST(ExporterTest, ScrapesWhileEightClientsDriveTheServerLoseNothingAndNeverGoBack) {
  testing_support::ScopedNamespace ns{"drive"};
  Region region;
  ASSERT_TRUE(region.ok());
  std::string error;
  std::unique_ptr<Exporter> e = Exporter::start(region.path(), "127.0.0.1:0", &error);
  ASSERT_NE(e, nullptr) << error;
  // Up before the server, and saying so.
  testing::Response before = httpGet(e->port(), "/metrics");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(samplesOf(before.body)["kelvor_up"], 0);
  ASSERT_TRUE(region.start());

  constexpr int kClients = 8, kNulls = 200, kReads = 50;
  std::atomic<bool> driving{true};
  std::atomic<int> scrapes{0}, good{0};
  std::vector<std::string> backwards;
  std::thread scraper([&] {
    std::map<std::string, double> last;
    for (int i = 0; driving; ++i) {
      testing::Response r =
          httpGet(e->port(), "/metrics", i % 2 ? "application/openmetrics-text" : "");
      if (r.status != 200) continue;
      ++scrapes;
      for (auto& [series, value] : samplesOf(r.body)) {
        bool counter = series.find("_total") != std::string::npos ||
                       series.find("_count") != std::string::npos ||
                       series.find("_sum") != std::string::npos;
        if (counter && series.rfind("kelvor_", 0) == 0 && last.count(series) &&
            value < last[series])
          backwards.push_back(series);
        last[series] = value;
      }
    }
  });
  EXPECT_TRUE(eventually([&] { return scrapes > 0; }));  // no ASSERT: the scraper must be joined
  int scrapesBefore = scrapes;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int j = 0; j < kNulls + kReads; ++j)
        good += submit(region.path(), j % 5 == 4 ? "READ" : "NULL " + std::to_string(i));
    });
  }
  for (std::thread& t : clients) t.join();
  int scrapesWhileDriven = scrapes - scrapesBefore;
  driving = false;
  scraper.join();
  EXPECT_EQ(good.load(), kClients * (kNulls + kReads));
  EXPECT_GE(scrapesWhileDriven, 5);
  EXPECT_TRUE(backwards.empty()) << backwards.size() << " went back, the first "
                                 << backwards.front();

  std::map<std::string, double> s = samplesOf(httpGet(e->port(), "/metrics").body);
  AreaCounts read = countsOf("READ", "CUSTOMER"), null = countsOf("NULL", "CUSTOMER");
  EXPECT_EQ(null.runs, kClients * kNulls);
  EXPECT_EQ(read.runs, kClients * kReads);
  EXPECT_EQ(s["kelvor_transactions_total{transaction=\"NULL\"}"], kClients * kNulls);
  EXPECT_EQ(s["kelvor_transactions_total{transaction=\"READ\"}"], kClients * kReads);
  EXPECT_EQ(
      s["kelvor_file_requests_total{file=\"CUSTOMER\",transaction=\"READ\",request=\"read\"}"],
      kClients * kReads * 10);
  EXPECT_EQ(s["kelvor_transaction_response_seconds_count{transaction=\"NULL\"}"],
            kClients * kNulls);
  double byProcess = 0;
  for (auto& [series, value] : s)
    if (series.rfind("kelvor_process_transactions_total{", 0) == 0) byProcess += value;
  EXPECT_EQ(byProcess, kClients * (kNulls + kReads) + 1);  // and the start-up list's task
}

}  // namespace
}  // namespace metrics
