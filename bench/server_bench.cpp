// Tasks per second through the running server: a null transaction (one SEND of its input) and
// one of ten file reads, with 1 and 4 workers, with and without the exits orxdksin and
// orxexp17 loaded, driven by 8 clients at once. The monitor's cost is given twice, in percent:
// as the throughput lost to the exits, and as the server's processor time per task (supervisor
// and workers, user and system) that the exits add. Runs with and without the exits alternate;
// throughput is the best of the rounds, processor time the least.
//
// The server without exits is the same orvo started from a copy whose library directory holds
// no exits (the server finds them only in its program directories).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/client.h"
#include "host/definitions.h"
#include "recmgr/recmgr.h"

namespace {

constexpr int kClients = 8;
constexpr double kSeconds = 1.0;
// Runs with and without the exits alternate, and each figure is the best of its rounds, so
// that other load on the machine costs neither side more than the other.
constexpr int kRounds = 4;

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

bool makeRegion(const std::string& dir) {
  host::Definitions d;
  std::string error;
  if (!host::loadDefinitions(KELVOR_SOURCE_DIR "/host/testprogs/server_region.toml", &d, &error) ||
      !host::writeDefinitionFile(dir, d, &error)) {
    std::fprintf(stderr, "server_bench: %s\n", error.c_str());
    return false;
  }
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string data = dir + "/data/customer.dat";
  if (recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(), 0, -1) != 0) return false;
  for (const char* k : {"C001", "C002", "C003", "C004"}) {
    char rec[41];
    std::snprintf(rec, sizeof rec, "%-4s customer %-26s", k, k);
    uint16_t len = 40;
    recmgr::btrcall(recmgr::kInsert, pos, rec, &len, nullptr, 0, -1);
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);
  return true;
}

// Processor time so far of the server's processes (the supervisor, from its lock file, and the
// workers it lists), in seconds.
double serverCpu(const std::string& region) {
  std::vector<int> pids;
  std::ifstream lock(region + "/orvo.lock");
  int pid = 0;
  if (lock >> pid) pids.push_back(pid);
  host::client::Connection c;
  std::string error, text;
  if (c.open(region, &error) && c.status(&text, &error)) {
    for (size_t at = 0; (at = text.find("  pid ", at)) != std::string::npos; at += 6)
      pids.push_back(std::atoi(text.c_str() + at + 6));
  }
  double ticks = 0;
  for (int p : pids) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string all;
    std::getline(stat, all);
    size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Rate {
  double perSecond = 0;
  double cpuPerTask = 0;  // seconds
};

// Tasks per second of one transaction from kClients clients, each a terminal of its own, and
// the server's processor time per task.
Rate drive(const std::string& region, const std::string& line) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      host::client::Connection c;
      std::string error;
      if (!c.open(region, &error)) {
        ++failed;
        return;
      }
      while (!go.load()) std::this_thread::yield();
      host::client::Reply r;
      while (!stop.load()) {
        if (!c.input(line, &r, &error) || r.outcome != host::wire::kEndedNormally) {
          ++failed;
          return;
        }
        ++done;
      }
    });
  }
  double cpuBefore = serverCpu(region);
  auto began = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (std::thread& t : clients) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (failed.load() != 0) std::fprintf(stderr, "server_bench: %ld clients failed\n", failed.load());
  double cpu = serverCpu(region) - cpuBefore;
  long n = std::max(done.load(), 1L);
  return {static_cast<double>(n) / secs, cpu / static_cast<double>(n)};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kelvor-bench-XXXXXX";
  std::string scratch = mkdtemp(tmpl);
  std::string region = scratch + "/region";
  std::string ns = "kelvor-bench-" + std::to_string(getpid());
  setenv("VEXA_NAMESPACE", ns.c_str(), 1);
  setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR, 1);
  // A copy of orvo beside a library directory without the exits.
  std::filesystem::create_directories(scratch + "/bare/bin");
  std::filesystem::create_directories(scratch + "/bare/lib");
  std::filesystem::copy_file(KELVOR_BIN_DIR "/orvo", scratch + "/bare/bin/orvo");
  mkdir(region.c_str(), 0755);
  if (!makeRegion(region)) return 1;

  std::printf("%-8s %-9s %13s %11s %9s %11s %11s %9s\n", "workers", "task", "with exits/s",
              "without/s", "lost", "us/task", "us without", "added");
  for (int workers : {1, 4}) {
    Rate rate[2][2];  // [with exits][transaction]: the best throughput, the least processor time
    for (int round = 0; round < kRounds; ++round) {
      for (int with = 1; with >= 0; --with) {
        std::string orvo = with ? KELVOR_BIN_DIR "/orvo" : scratch + "/bare/bin/orvo";
        if (sh(orvo + " start " + region + " --workers " + std::to_string(workers) +
               " >/dev/null") != 0)
          return 1;
        drive(region, "NULL warm");  // programs loaded, area set up
        const char* lines[] = {"NULL x", "READ"};
        for (int t = 0; t < 2; ++t) {
          Rate r = drive(region, lines[t]);
          Rate& best = rate[with][t];
          best.perSecond = std::max(best.perSecond, r.perSecond);
          best.cpuPerTask =
              best.cpuPerTask == 0 ? r.cpuPerTask : std::min(best.cpuPerTask, r.cpuPerTask);
        }
        if (sh(orvo + " stop " + region + " >/dev/null") != 0) return 1;
      }
    }
    const char* names[] = {"null", "10 reads"};
    for (int t = 0; t < 2; ++t) {
      const Rate& w = rate[1][t];
      const Rate& wo = rate[0][t];
      std::printf("%-8d %-9s %13.0f %11.0f %8.1f%% %11.1f %11.1f %8.1f%%\n", workers, names[t],
                  w.perSecond, wo.perSecond, (1.0 - w.perSecond / wo.perSecond) * 100.0,
                  w.cpuPerTask * 1e6, wo.cpuPerTask * 1e6,
                  (w.cpuPerTask / wo.cpuPerTask - 1.0) * 100.0);
    }
  }
  sh("rm -rf '" + scratch + "' /dev/shm/" + ns + ".*");
  return 0;
}
