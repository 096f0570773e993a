// orvo top and the histograms against the running server: a program that sleeps a known time
// driven from more and from fewer terminals than workers, the exporter's histograms, the
// --once tables, and the live view in tmux.
#include "top/top.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "engine/definitions.h"
#include "metrics/collect.h"
#include "metrics/histogram.h"
#include "server/client.h"
#include "server/server.h"
#include "vexa/testing.h"

namespace top {
namespace {

using namespace std::chrono_literals;

const std::string kOrvo = KELVOR_BIN_DIR "/orvo";
constexpr double kSleepMs = 30;  // TSTK's sleep

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A region of the server's test programs (and KLVZ, a Kelvor-named one), its server started
// with `workers` and always stopped.
class Region {
 public:
  explicit Region(int workers) {
    std::string defs = readFile(KELVOR_SOURCE_DIR "/engine/testprogs/server_region.toml");
    defs += "\n[[transaction]]\nid = \"KLVZ\"\nprogram = \"TSTNULL\"\n";
    std::ofstream(dir_.file("region.toml")) << defs;
    host::Definitions d;
    std::string error;
    ok_ = host::loadDefinitions(dir_.file("region.toml"), &d, &error) &&
          host::writeDefinitionFile(dir_.path(), d, &error);
    EXPECT_TRUE(ok_) << error;
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR, 1);
    int rc;
    std::string out = orvo("start " + path() + " --workers " + std::to_string(workers), &rc);
    started_ = rc == 0;
    EXPECT_EQ(rc, 0) << out;
  }
  ~Region() {
    if (!started_) return;
    orvo("stop " + path() + " --timeout 5");
    pid_t pid = std::atoi(readFile(dir_.file("orvo.lock")).c_str());
    if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
  bool ok() const { return ok_ && started_; }
  const std::string& path() const { return dir_.path(); }
  std::string orvo(const std::string& args, int* rc = nullptr) {
    int status;
    std::string out = testing_support::runCommand(kOrvo + " " + args + " 2>&1", &status);
    if (rc != nullptr) *rc = status;
    return out;
  }

 private:
  testing_support::ScratchDir dir_;
  bool ok_ = false;
  bool started_ = false;
};

// The times each task took as its client saw them, in milliseconds.
struct Driven {
  bool ok = false;
  std::vector<double> ms;
  double mean() const {
    double sum = 0;
    for (double m : ms) sum += m;
    return ms.empty() ? 0 : sum / static_cast<double>(ms.size());
  }
  // The value at rank q * n, counted up (the rank the histogram's quantile interpolates in).
  double quantile(double q) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return 0;
    auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
  }
};

// `terminals` clients at once, each submitting `line` `each` times on its own connection.
Driven drive(const std::string& region, const std::string& line, int terminals, int each) {
  std::vector<std::thread> clients;
  std::vector<std::vector<double>> times(static_cast<size_t>(terminals));
  std::atomic<bool> failed{false};
  for (int t = 0; t < terminals; ++t) {
    clients.emplace_back([&, t] {
      host::client::Connection c;
      std::string error;
      if (!c.open(region, &error)) {
        failed = true;
        return;
      }
      for (int i = 0; i < each; ++i) {
        host::client::Reply reply;
        auto start = std::chrono::steady_clock::now();
        if (!c.input(line, &reply, &error) || reply.outcome != host::wire::kEndedNormally)
          failed = true;
        times[static_cast<size_t>(t)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
    });
  }
  for (std::thread& c : clients) c.join();
  Driven d;
  d.ok = !failed;
  for (auto& v : times) d.ms.insert(d.ms.end(), v.begin(), v.end());
  return d;
}

// The mean response time of a transaction in milliseconds from its histogram in the segment
// (each count at the middle of its bucket), read as the exporter reads it; -1 when absent.
double meanResponseMs(const std::string& region, const std::string& tranid) {
  setenv("VEXA_NAMESPACE", host::server::regionNamespace(region).c_str(), 1);
  metrics::AreaView view;
  double mean = -1;
  if (view.open()) {
    for (const metrics::HistogramRow& r : metrics::readHistograms(view.histograms())) {
      if (r.tranid != tranid || r.response.total == 0) continue;
      double sum = 0;
      for (int i = 0; i < area::kHistogramBuckets; ++i)
        sum += static_cast<double>(r.response.bucket[i]) *
               static_cast<double>(area::bucketLow(i) + area::bucketLow(i + 1)) / 2;
      mean = sum / static_cast<double>(r.response.total) / 1000;
    }
  }
  unsetenv("VEXA_NAMESPACE");
  return mean;
}

// The row of a transaction in a --once table, split into its fields; empty when absent.
std::vector<std::string> rowOf(const std::string& table, const std::string& tranid) {
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, tranid.size() + 1, tranid + " ") != 0) continue;
    std::istringstream fields(line);
    std::vector<std::string> out;
    for (std::string f; fields >> f;) out.push_back(f);
    return out;
  }
  return {};
}

// Field positions of the transaction table: Xactn Tasks/s p50 p95 p99 Max Wait Abends/s Busy.
enum { kTasksPerSec = 1, kP50 = 2, kP95 = 3, kP99 = 4, kMax = 5, kWait = 6 };

double field(const std::vector<std::string>& row, int at) {
  return static_cast<size_t>(at) < row.size() ? std::strtod(row[at].c_str(), nullptr) : -1;
}

// What the histograms say of the tasks is what their clients measured: every task's response
// and queue wait lie inside its client's time (so each quantile of the response is at most the
// client's, to a bucket), the program sleeps 30 ms (so none is shorter), and response plus
// wait is all of the client's time but the few milliseconds of sending and answering.
void expectTheDriversTime(const std::string& table, const Driven& driver, double meanResponse) {
  std::vector<std::string> row = rowOf(table, "TSTK");
  ASSERT_FALSE(row.empty()) << table;
  for (auto [at, q] : {std::pair{kP50, 0.5}, std::pair{kP95, 0.95}}) {
    EXPECT_GE(field(row, at), kSleepMs) << table;
    EXPECT_LE(field(row, at), driver.quantile(q) * 1.125 + 1) << "q " << q << "\n" << table;
  }
  double wait = field(row, kWait);
  EXPECT_LE(meanResponse + wait, driver.mean() * 1.07 + 1) << table;
  EXPECT_GE(meanResponse + wait, driver.mean() * 0.85 - 10) << table;
}

TEST(TopTest, MoreTerminalsThanWorkersWaitAndResponsePlusWaitIsTheDriversTime) {
  Region region(2);
  ASSERT_TRUE(region.ok());
  Driven driver = drive(region.path(), "TSTK", 6, 6);
  ASSERT_TRUE(driver.ok);
  std::string once = region.orvo("top " + region.path() + " --once");
  expectTheDriversTime(once, driver, meanResponseMs(region.path(), "TSTK"));
  // Six terminals on two workers: a task waits for others to end, on average about two.
  EXPECT_GT(field(rowOf(once, "TSTK"), kWait), kSleepMs) << once;
}

TEST(TopTest, FewerTerminalsThanWorkersWaitNearlyNothing) {
  Region region(4);
  ASSERT_TRUE(region.ok());
  Driven driver = drive(region.path(), "TSTK", 2, 8);
  ASSERT_TRUE(driver.ok);
  std::string once = region.orvo("top " + region.path() + " --once");
  expectTheDriversTime(once, driver, meanResponseMs(region.path(), "TSTK"));
  EXPECT_LT(field(rowOf(once, "TSTK"), kWait), 5) << once;
}

TEST(TopTest, ExporterHistogramsHoldEveryTaskInTheBucketsOfItsTime) {
  Region region(4);
  ASSERT_TRUE(region.ok());
  Driven driver = drive(region.path(), "TSTK", 2, 5);
  ASSERT_TRUE(driver.ok);
  setenv("VEXA_NAMESPACE", host::server::regionNamespace(region.path()).c_str(), 1);
  metrics::Collector collector(region.path());
  std::string text = collector.scrape(metrics::Format::kText);
  unsetenv("VEXA_NAMESPACE");
  ASSERT_NE(text.find("# TYPE kelvor_transaction_response_time_seconds histogram"),
            std::string::npos)
      << text;
  ASSERT_NE(text.find("# TYPE kelvor_transaction_queue_wait_seconds histogram"), std::string::npos);
  // The cumulative buckets of TSTK: none below 25 ms (the program sleeps 30), and below each
  // boundary at least the tasks whose clients saw them end sooner; all ten in +Inf.
  std::istringstream in(text);
  double last = 0, inf = -1;
  int boundaries = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string prefix =
        "kelvor_transaction_response_time_seconds_bucket{transaction=\"TSTK\",le=\"";
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    double n = std::strtod(line.c_str() + line.rfind(' '), nullptr);
    EXPECT_GE(n, last) << line;
    last = n;
    if (line.find("+Inf") != std::string::npos) {
      inf = n;
      continue;
    }
    ++boundaries;
    double leMs = std::strtod(line.c_str() + prefix.size(), nullptr) * 1000;
    if (leMs < 25) {
      EXPECT_EQ(n, 0) << line;
    }
    double sooner = static_cast<double>(
        std::count_if(driver.ms.begin(), driver.ms.end(), [&](double m) { return m < leMs; }));
    EXPECT_GE(n, sooner) << line;
  }
  EXPECT_EQ(boundaries, 16);
  EXPECT_EQ(inf, 10) << text;
  EXPECT_NE(text.find("kelvor_transaction_queue_wait_seconds_count{transaction=\"TSTK\"} 10"),
            std::string::npos);
}

TEST(TopTest, OnceAndCountPrintTablesWithStableColumns) {
  Region region(4);
  ASSERT_TRUE(region.ok());
  ASSERT_TRUE(drive(region.path(), "NULL", 2, 20).ok);
  ASSERT_TRUE(drive(region.path(), "TSTK", 1, 2).ok);
  int rc;
  std::string once = region.orvo("top " + region.path() + " --once", &rc);
  EXPECT_EQ(rc, 0) << once;
  const std::string header =
      "Xactn   Tasks/s    p50 ms    p95 ms    p99 ms    Max ms   Wait ms  Abends/s  Busy %";
  size_t at = once.find(header + "\n");
  ASSERT_NE(at, std::string::npos) << once;
  EXPECT_NE(once.find("Figures over the whole run"), std::string::npos);
  EXPECT_NE(once.find("Workers: 4"), std::string::npos) << once;
  // Every row as wide as the header, its numbers ending where the header's names end.
  std::istringstream in(once.substr(at + header.size() + 1));
  int rows = 0;
  for (std::string line; std::getline(in, line) && !line.empty(); ++rows) {
    EXPECT_EQ(line.size(), header.size()) << line;
    for (size_t end : {14u, 24u, 34u, 44u, 54u, 64u, 74u, 82u}) {
      EXPECT_NE(header[end], ' ') << end;
      EXPECT_NE(line[end], ' ') << line;
      if (end + 1 < line.size()) {
        EXPECT_EQ(line[end + 1], ' ') << line;
      }
    }
  }
  EXPECT_GE(rows, 2);
  // The slower transaction's share of the busy time is the larger; sorted by it.
  EXPECT_LT(once.find("\nTSTK "), once.find("\nNULL ")) << once;
  EXPECT_EQ(rowOf(once, "NULL").at(kTasksPerSec).empty(), false);

  std::string two = region.orvo("top " + region.path() + " --count 2 --interval 0.3", &rc);
  EXPECT_EQ(rc, 0) << two;
  EXPECT_NE(two.find("Figures over the whole run"), std::string::npos) << two;
  EXPECT_NE(two.find("Figures over the last "), std::string::npos) << two;
  // Nothing ran in the interval: no percentiles, no tasks.
  std::string second = two.substr(two.find("Figures over the last"));
  std::vector<std::string> idle = rowOf(second, "TSTK");
  ASSERT_FALSE(idle.empty()) << two;
  EXPECT_EQ(idle[kTasksPerSec], "0.0");
  EXPECT_EQ(idle[kP50], "-");
}

TEST(TopTest, OnceWithoutAServerSaysSo) {
  testing_support::ScratchDir dir;
  int rc;
  std::string out = testing_support::runCommand(kOrvo + " top " + dir.path() + " --once 2>&1", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("no server is running"), std::string::npos) << out;
}

// A tmux server of its own for one test, killed with everything in it afterwards.
class Tmux {
 public:
  Tmux() : socket_("kelvor-top-test-" + std::to_string(getpid())) {}
  ~Tmux() { run("kill-server 2>/dev/null"); }
  std::string run(const std::string& args, int* status = nullptr) {
    int st = 0;
    std::string out =
        testing_support::runCommand("tmux -f /dev/null -L " + socket_ + " " + args, &st);
    if (status != nullptr) *status = st;
    return out;
  }
  std::string capture(const std::string& target) {
    return run("capture-pane -p -t " + target + " 2>/dev/null");
  }
  template <class Cond>
  std::string waitUntil(const std::string& target, Cond cond) {
    std::string shown;
    for (int i = 0; i < 200; ++i) {
      shown = capture(target);
      if (cond(shown)) return shown;
      std::this_thread::sleep_for(50ms);
    }
    return shown;
  }
  std::string waitFor(const std::string& target, const std::string& text) {
    return waitUntil(target,
                     [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

 private:
  std::string socket_;
};

TEST(TopTest, LiveViewRefreshesSortsHidesKelvorAndEndsWithQ) {
  Region region(4);
  ASSERT_TRUE(region.ok());
  ASSERT_TRUE(drive(region.path(), "KLVZ", 1, 3).ok);
  ASSERT_TRUE(drive(region.path(), "TSTK", 1, 2).ok);
  Tmux tmux;
  int st;
  // Refreshed on its own: the first screen covers the run, the next ones the interval.
  tmux.run("new-session -d -s fast -x 100 -y 40 '" + kOrvo + " top " + region.path() +
               " --interval 0.4; sleep 30'",
           &st);
  ASSERT_EQ(st, 0);
  std::string shown = tmux.waitFor("fast", "Figures over the whole run");
  ASSERT_NE(shown.find("KLVZ "), std::string::npos) << shown;
  shown = tmux.waitFor("fast", "Figures over the last ");
  EXPECT_NE(shown.find("Figures over the last "), std::string::npos) << shown;
  tmux.run("send-keys -t fast q");

  // Keys on the whole run's screen (no refresh for a minute): sort, hide KLV*, end.
  tmux.run("new-session -d -s t -x 100 -y 40 '" + kOrvo + " top " + region.path() +
               " --interval 60; sleep 30'",
           &st);
  ASSERT_EQ(st, 0);
  shown = tmux.waitFor("t", "sorted by busy");
  tmux.run("send-keys -t t n");
  shown = tmux.waitFor("t", "sorted by name");
  EXPECT_LT(shown.find("\nKLVZ "), shown.find("\nTSTK ")) << shown;
  tmux.run("send-keys -t t 2");
  shown = tmux.waitFor("t", "sorted by p95");
  EXPECT_LT(shown.find("\nTSTK "), shown.find("\nKLVZ ")) << shown;
  tmux.run("send-keys -t t k");
  shown = tmux.waitFor("t", "(KLV* hidden)");
  EXPECT_EQ(shown.find("KLVZ "), std::string::npos) << shown;
  EXPECT_NE(shown.find("TSTK "), std::string::npos) << shown;
  tmux.run("send-keys -t t q");
  // Back on the normal screen: the view is gone from it.
  shown = tmux.waitUntil(
      "t", [](const std::string& s) { return s.find("Kelvor top") == std::string::npos; });
  EXPECT_EQ(shown.find("Kelvor top"), std::string::npos) << shown;
  shown = tmux.waitUntil(
      "fast", [](const std::string& s) { return s.find("Kelvor top") == std::string::npos; });
  EXPECT_EQ(shown.find("Kelvor top"), std::string::npos) << shown;
}

}  // namespace
}  // namespace top
