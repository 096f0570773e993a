// klvdksin on a 1,000,000-record timing trace, beside copying the listing it produced with cp,
// both as whole processes in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "area/trace_record.h"

// Times two child processes over one generated trace: klvdksin making klvstats.rpt from
// klvstats.trc, and cp copying that listing. The trace is built once, on first use, and both
// benchmarks run in its directory through runIn, whose wall time they report as manual time. The
// copy needs a listing in place, so it first makes one, untimed, when none is there.
extern char** environ;

namespace {

constexpr int kRecords = 1000000;

// A scratch directory holding a generated trace: eight processes doing file READs (entry,
// resource, exit with its response) inside tasks, a few hundredths apart.
struct TraceDir {
  TraceDir() {
    char tmpl[] = "/tmp/kelvor-fmtbench-XXXXXX";
    path = mkdtemp(tmpl);
    std::vector<area::TraceRecord> records(kRecords);
    uint32_t t = 10 * 3600 * 100;
    // Each three records share i / 3 and so one pid: entry (type 1), resource (type 3), exit (type
    // 2). Records 24 to 26 have i / 3 = 8 and return to pid 100. The last record, i = 999999, is
    // an entry with no exit after it.
    for (int i = 0; i < kRecords; ++i) {
      area::TraceRecord& r = records[i];
      r = {};
      r.pid = static_cast<uint16_t>(100 + (i / 3) % 8);
      int step = i % 3;
      if (step == 1) {
        r.type = 3;
        std::memcpy(r.value, "ACCTFILE", 8);
        std::memcpy(&r.usMinor, "T001", 4);
        continue;
      }
      r.type = step == 0 ? 1 : 2;
      r.usMinor = (i / 3) % 50 == 0 ? 1024 : 40;
      uint32_t response = (i / 3) % 7 == 0 ? 13 : 0;
      // Every 50th group stores T001 here instead, so group 7 keeps its response of 13 and group
      // 350 does not.
      if (r.usMinor == 1024)
        std::memcpy(r.value, "T001", 4);
      else if (r.type == 2)
        std::memcpy(r.value, &response, 4);
      // Resource records never get here: their time stays zero and the clock stands still for
      // them. The others advance it by 50 / 11 hundredths on average, from 10:00 to about 18:25,
      // short of midnight.
      t += (i % 11 == 0) ? 40 : 1;
      uint32_t secs = t / 100;
      r.hour = static_cast<uint8_t>(secs / 3600 % 24);
      r.minutes = static_cast<uint8_t>(secs / 60 % 60);
      r.seconds = static_cast<uint8_t>(secs % 60);
      r.hundredths = static_cast<uint8_t>(t % 100);
    }
    FILE* f = std::fopen((path + "/klvstats.trc").c_str(), "wb");
    std::fwrite(records.data(), sizeof(area::TraceRecord), records.size(), f);
    std::fclose(f);
  }
  ~TraceDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string path;
};

TraceDir& traceDir() {
  static TraceDir d;
  return d;
}

// Runs a program in the trace directory; returns its wall time in seconds.
double runIn(const std::string& dir, std::vector<std::string> argv) {
  std::vector<char*> av;
  // The pointers refer into argv, this call's own copy, which outlives the spawn.
  for (std::string& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  // No PATH search is made, so the first argument must be a path.
  if (posix_spawn(&pid, av[0], &actions, nullptr, av.data(), environ) != 0) std::abort();
  int status;
  waitpid(pid, &status, 0);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  return took.count();
}

void BM_Klvdksin1M(benchmark::State& state) {
  TraceDir& d = traceDir();
  for (auto _ : state) {
    // Removing the old listing falls outside the measured time.
    unlink((d.path + "/klvstats.rpt").c_str());
    state.SetIterationTime(runIn(d.path, {KELVOR_BIN_DIR "/klvdksin"}));
  }
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(kRecords) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Klvdksin1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CopyListingWithCp(benchmark::State& state) {
  TraceDir& d = traceDir();
  if (access((d.path + "/klvstats.rpt").c_str(), F_OK) != 0)
    runIn(d.path, {KELVOR_BIN_DIR "/klvdksin"});
  for (auto _ : state) {
    unlink((d.path + "/copy.rpt").c_str());
    state.SetIterationTime(runIn(d.path, {"/bin/cp", "klvstats.rpt", "copy.rpt"}));
  }
}
BENCHMARK(BM_CopyListingWithCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
