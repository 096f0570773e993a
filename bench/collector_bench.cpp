// Cost of one collector hook call for a file READ (entry, resource, exit), with the timing
// trace off and on, in one process and in four at once, beside a relaxed atomic increment of a
// shared counter (the floor of any counting in the statistics area).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "area/area.h"
#include "frame/exit_blocks.h"

namespace {

// One server process's view: the loaded exit and its blocks.
struct Bench {
  Bench() {
    char dirTemplate[] = "/tmp/kelvor-bench-XXXXXX";
    dir = mkdtemp(dirTemplate);
    if (chdir(dir.c_str()) != 0) std::abort();
    std::string ns = "kelvor-bench-" + std::to_string(getpid());
    setenv("VEXA_NAMESPACE", ns.c_str(), 1);
    void* lib = dlopen(KELVOR_LIB_DIR "/orxdksin.so", RTLD_NOW);
    if (lib == nullptr) std::abort();
    entry = reinterpret_cast<OrxdksinEntry>(dlsym(lib, "ORXDKSIN"));
    hook.commandBlock = &cb;
    hook.resourceBlock = &rb;
    std::memcpy(rb.achName, "ACCTFILE", 8);
    std::memcpy(rb.achTranid, "T001", 4);
    entry(frame::kCallEntry, 10, &hook);  // creates the area
    entry(frame::kCallExit, 10, &hook);
    if (area::attach(&a) != 0) std::abort();
  }
  ~Bench() {
    std::string lock = "/kelvor-bench-" + std::to_string(getpid()) + ".SEGLOCK";
    shm_unlink(lock.c_str());  // the namespace is this run's alone
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  void read() {
    entry(frame::kCallEntry, 40, &hook);
    entry(frame::kCallResource, 40, &hook);
    entry(frame::kCallExit, 40, &hook);
  }
  void setTimingTrace(bool on) {
    if (on)
      area::clearBits(&a.header()->fbFlags, area::kFlagTimingTraceOff);
    else
      area::setBits(&a.header()->fbFlags, area::kFlagTimingTraceOff);
  }

  std::string dir;
  OrxdksinEntry entry = nullptr;
  frame::HookBlock hook{};
  frame::CommandBlock cb{};
  frame::ResourceBlock rb{};
  area::Area a;
};

Bench& bench() {
  static Bench b;
  return b;
}

void perCall(benchmark::State& state, double calls) {
  state.counters["ns_per_call"] =
      benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs `work` in `procs` processes at once; the iteration time is the wall time of the slowest.
template <class Work>
void inProcesses(benchmark::State& state, int procs, int64_t perProcess, Work work) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; ++p) {
      pid_t k = fork();
      if (k == 0) {
        for (int64_t i = 0; i < perProcess; ++i) work();
        _exit(0);
      }
      kids.push_back(k);
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
}

constexpr int64_t kPerProcess = 200000;

void BM_AtomicIncrementFloor(benchmark::State& state) {
  auto* word = &bench().a.header()->cExtraTd;
  int procs = static_cast<int>(state.range(0));
  if (procs == 1) {
    for (auto _ : state) area::add(word, 1);
    perCall(state, static_cast<double>(state.iterations()));
  } else {
    inProcesses(state, procs, kPerProcess * 3, [&] { area::add(word, 1); });
    perCall(state, static_cast<double>(state.iterations() * kPerProcess * 3));
  }
}
BENCHMARK(BM_AtomicIncrementFloor)->Arg(1);
BENCHMARK(BM_AtomicIncrementFloor)->Arg(4)->UseManualTime()->Iterations(5);

void BM_HookFileRead(benchmark::State& state) {
  Bench& b = bench();
  int procs = static_cast<int>(state.range(0));
  b.setTimingTrace(state.range(1) != 0);
  if (procs == 1) {
    for (auto _ : state) b.read();
    perCall(state, static_cast<double>(state.iterations() * 3));
  } else {
    inProcesses(state, procs, kPerProcess, [&] { b.read(); });
    perCall(state, static_cast<double>(state.iterations() * kPerProcess * 3));
  }
  b.setTimingTrace(false);
}
BENCHMARK(BM_HookFileRead)->ArgNames({"procs", "trace"})->Args({1, 0})->Args({1, 1});
BENCHMARK(BM_HookFileRead)
    ->ArgNames({"procs", "trace"})
    ->Args({4, 0})
    ->Args({4, 1})
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
