// Cost of one collector hook call for a file READ (entry, resource, exit): with the timing
// trace off and on, for the file record first in its list and 500 records into it, in one
// process and in four and eight at once; beside it, in the same run, a relaxed atomic increment
// of a shared counter (the floor of any counting in the statistics area) and, for N processes,
// a loop that does only the stores and atomic adds the area's layout requires for the same
// calls (the floor of the layout), and a cache line's move between two processors (what every
// record of several processes taking turns at one buffer costs at least). The ratios are
// printed at the end.
//
// The benchmarks run in a child process; the parent then removes every object the run made
// in /dev/shm (its namespace is its own) and its scratch directory.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "area/area.h"
#include "area/histograms.h"
#include "frame/exit_blocks.h"
#include "frame/protocol.h"
#include "vexa/doscalls.h"

namespace {

namespace fn = frame::fn;

constexpr int kRecordsAhead = 500;  // file-use records ahead of the far file's record

// The file of the READs: the first record of the file-use list, or the one behind 500 others.
void fileName(int place, char name[9]) { std::snprintf(name, 9, "FILE%04d", place); }

// One server process's view: the loaded exit and its blocks, and the area.
struct Bench {
  Bench() {
    void* lib = dlopen(KELVOR_LIB_DIR "/orxdksin.so", RTLD_NOW);
    if (lib == nullptr) std::abort();
    entry = reinterpret_cast<OrxdksinEntry>(dlsym(lib, "ORXDKSIN"));
    hook.commandBlock = &cb;
    hook.resourceBlock = &rb;
    std::memcpy(rb.achTranid, "T001", 4);
    // The file-use list: FILE0000 to FILE0500, in key order.
    for (int place = 0; place <= kRecordsAhead; ++place) {
      setFile(place);
      read();
    }
    setFile(0);
    if (area::attach(&a) != 0) std::abort();
  }

  void setFile(int place) {
    char name[9];
    fileName(place, name);
    std::memcpy(rb.achName, name, 8);
  }
  void read() {
    entry(frame::kCallEntry, fn::kRead, &hook);
    entry(frame::kCallResource, fn::kRead, &hook);
    entry(frame::kCallExit, fn::kRead, &hook);
  }
  // One task of transaction T001: its start and its end.
  void task() {
    std::memcpy(hook.value, "T001", 4);
    entry(frame::kCallEntry, fn::kTaskStartEnd, &hook);
    std::memset(hook.value, 0, 4);
    entry(frame::kCallExit, fn::kTaskStartEnd, &hook);
  }
  // The histogram segment (attached once), and its switch.
  void setHistograms(bool on) {
    if (histograms == nullptr) {
      uint16_t sel;
      if (dos::getShrSeg(area::kStatsArea3Name, &sel) != 0) std::abort();
      histograms = reinterpret_cast<area::HistogramSegment*>(dos::segmentAddress(sel));
    }
    uint8_t* flags = &histograms->header.fbHistograms;
    if (on)
      area::clearBits(flags, area::kHistogramsOff);
    else
      area::setBits(flags, area::kHistogramsOff);
  }
  void setTimingTrace(bool on) {
    if (on)
      area::clearBits(&a.header()->fbFlags, area::kFlagTimingTraceOff);
    else
      area::setBits(&a.header()->fbFlags, area::kFlagTimingTraceOff);
  }

  OrxdksinEntry entry = nullptr;
  frame::HookBlock hook{};
  frame::CommandBlock cb{};
  frame::ResourceBlock rb{};
  area::Area a;
  area::HistogramSegment* histograms = nullptr;
};

Bench& bench() {
  static Bench b;
  return b;
}

// The floor of the layout for one process's READs: what the rules store and add in the area for
// entry, resource and exit, and nothing else (no clock read per call, no trace, no lookup).
struct LayoutFloor {
  explicit LayoutFloor(const area::Area& area) : a(area), h(area.header()) {
    pid = dos::processId();
    uint8_t key[area::kKeyLen];
    area::makeProcessKey(key, pid);
    pRef = area::find_or_insert(a, area::kProcessList, key);
    p = a.as<area::ProcessRecord>(pRef);
    area::makeKey(key, "FILE0000", 8, "T001");
    rec = a.as<area::FileUseRecord>(area::find(a, area::kFileUseList, key));
    head = a.fixedAs<area::FileUseRecord>(area::kFileUseList.head);
    fmCount = a.refOf(&rec->fmOps[area::kFileRead]);
    fmTotal = a.refOf(&head->fmOps[area::kFileRead]);
    now = dos::msCount();
  }

  void usage() {
    if (static_cast<uint16_t>(h->pidLast) != pid) {
      auto* previous = a.as<area::ProcessRecord>(h->pidpCurrent);
      area::add(&previous->msBusy, area::msBetween(previous->msBecameCurrent, now));
      p->msBecameCurrent = now;
      h->pidLast = static_cast<int16_t>(pid);
      h->pidpCurrent = pRef;
    }
    if (h->msLastCall != now) h->msLastCall = now;
  }

  void read() {
    if (++reads % 64 == 0) now = dos::msCount();  // a value that moves as the clock does
    usage();                                      // entry: a level pushed
    p->sLevel = static_cast<int16_t>(p->sLevel + 1);
    p->minorcode[0] = fn::kRead;
    p->msEntry[0] = now;
    usage();  // resource: the file's and the list's count, the file-manager targets
    area::add(&rec->count[area::kFileRead], 1);
    area::add(&head->count[area::kFileRead], 1);
    p->pFmCount = fmCount;
    p->pFmTotal = fmTotal;
    usage();  // exit: counting ends, the level popped
    p->pFmCount = 0;
    p->pFmTotal = 0;
    p->sLevel = static_cast<int16_t>(p->sLevel - 1);
  }

  area::Area a;
  area::StatsHeader* h;
  uint16_t pid;
  area::Ref pRef;
  area::ProcessRecord* p;
  area::FileUseRecord* rec;
  area::FileUseRecord* head;
  area::Ref fmCount, fmTotal;
  uint32_t now;
  uint64_t reads = 0;
};

// The processors this run may use.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Runs `work` in `procs` processes at once, process p on processor cpus[p] when given. Each
// process calls its argument, a start function, once it is ready; all start together when all
// are, so that they really run at once. Returns the wall time from the start to the end of the
// slowest in seconds.
template <class Work>
double inProcesses(int procs, const std::vector<int>& cpus, Work work) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) std::abort();
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t k = fork();
    if (k == 0) {
      if (static_cast<size_t>(p) < cpus.size()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[static_cast<size_t>(p)], &one);
        sched_setaffinity(0, sizeof one, &one);
      }
      work([&] {
        char c = 0;
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
      });
      _exit(0);
    }
    kids.push_back(k);
  }
  char c;
  for (int p = 0; p < procs; ++p)
    if (read(ready[0], &c, 1) != 1) std::abort();
  auto start = std::chrono::steady_clock::now();
  std::vector<char> all(static_cast<size_t>(procs), 0);
  if (write(go[1], all.data(), all.size()) != static_cast<ssize_t>(all.size())) std::abort();
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  return took.count();
}

constexpr int64_t kPerProcess = 200000;  // READs per process and iteration

// Seconds taken by `work`.
template <class Work>
double timed(Work work) {
  auto start = std::chrono::steady_clock::now();
  work();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

constexpr int64_t kReadsPerRound = 1000000;  // one process: READs per case and round

// One process: the atomic increment, the hook untraced and traced for the first file record,
// and untraced for the record behind 500 others, in turn in each iteration; each one's best
// time, since other work on the machine only ever adds time.
void BM_OneProcess(benchmark::State& state) {
  Bench& b = bench();
  auto* word = &b.a.header()->cExtraTd;
  double best[4] = {1e30, 1e30, 1e30, 1e30};
  for (auto _ : state) {
    double total = 0;
    for (int kind = 0; kind < 4; ++kind) {
      b.setFile(kind == 3 ? kRecordsAhead : 0);
      b.setTimingTrace(kind == 2);
      double took = timed([&] {
        if (kind == 0) {
          for (int64_t i = 0; i < kReadsPerRound * 3; ++i) area::add(word, 1);
        } else {
          for (int64_t i = 0; i < kReadsPerRound; ++i) b.read();
        }
      });
      best[kind] = std::min(best[kind], took);
      total += took;
    }
    state.SetIterationTime(total);
  }
  b.setTimingTrace(false);
  b.setFile(0);
  const double calls = static_cast<double>(kReadsPerRound * 3);
  state.counters["atomic_ns"] = best[0] / calls * 1e9;
  state.counters["untraced_ns"] = best[1] / calls * 1e9;
  state.counters["traced_ns"] = best[2] / calls * 1e9;
  state.counters["place500_ns"] = best[3] / calls * 1e9;
}
BENCHMARK(BM_OneProcess)->UseManualTime()->Iterations(7);

constexpr int64_t kTasksPerRound = 500000;

// One process, untraced: a task's start and end with the histograms kept and with them off, in
// turn in each iteration; each one's best time.
void BM_TaskEnd(benchmark::State& state) {
  Bench& b = bench();
  b.setTimingTrace(false);
  double best[2] = {1e30, 1e30};
  for (auto _ : state) {
    double total = 0;
    for (int kind = 0; kind < 2; ++kind) {
      b.setHistograms(kind == 1);
      double took = timed([&] {
        for (int64_t i = 0; i < kTasksPerRound; ++i) b.task();
      });
      best[kind] = std::min(best[kind], took);
      total += took;
    }
    state.SetIterationTime(total);
  }
  b.setHistograms(true);
  state.counters["without_ns"] = best[0] / kTasksPerRound * 1e9;
  state.counters["with_ns"] = best[1] / kTasksPerRound * 1e9;
}
BENCHMARK(BM_TaskEnd)->UseManualTime()->Iterations(9);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// N processes at once (4 and 8): the layout's floor, the hook untraced and the hook traced, in
// turn in each iteration, all three on the same N processors (moving a line between two
// processors costs more or less depending on which two), another N in the next iteration.
// Reported: the median over the iterations of each one's time, of the hook's ratios to the
// floor and of the traced hook's ratio to the untraced one.
void BM_Processes(benchmark::State& state) {
  Bench& b = bench();
  const int processes = static_cast<int>(state.range(0));
  const std::vector<int> allowed = allowedCpus();
  std::vector<double> times[3], untracedRatio, tracedRatio, tracedOverUntraced;
  size_t round = 0;
  for (auto _ : state) {
    std::vector<int> cpus;
    for (int p = 0; p < processes && !allowed.empty(); ++p)
      cpus.push_back(allowed[(round * static_cast<size_t>(processes) + static_cast<size_t>(p)) %
                             allowed.size()]);
    ++round;
    double total = 0, took[3];
    for (int kind = 0; kind < 3; ++kind) {
      b.setTimingTrace(kind == 2);
      took[kind] = inProcesses(processes, cpus, [&](auto start) {
        if (kind == 0) {
          LayoutFloor floor(b.a);
          start();
          for (int64_t i = 0; i < kPerProcess; ++i) floor.read();
        } else {
          b.read();  // finds this process's record, as the floor does before it starts
          start();
          for (int64_t i = 0; i < kPerProcess; ++i) b.read();
        }
      });
      times[kind].push_back(took[kind] / (kPerProcess * 3) * 1e9);
      total += took[kind];
    }
    untracedRatio.push_back(took[1] / took[0]);
    tracedRatio.push_back(took[2] / took[0]);
    tracedOverUntraced.push_back(took[2] / took[1]);
    state.SetIterationTime(total);
  }
  b.setTimingTrace(false);
  state.counters["floor_ns"] = median(times[0]);
  state.counters["untraced_ns"] = median(times[1]);
  state.counters["traced_ns"] = median(times[2]);
  state.counters["untraced_x"] = median(untracedRatio);
  state.counters["traced_x"] = median(tracedRatio);
  state.counters["traced_u"] = median(tracedOverUntraced);
}
BENCHMARK(BM_Processes)->Arg(4)->Arg(8)->UseManualTime()->Iterations(9);

// A cache line's move between two processors, one way: two processes on processors of their
// own hand a shared word back and forth, each waiting for the other's store. Any record that
// processes put into one buffer in turn costs at least one such move; the median over rounds on
// different pairs of processors.
void BM_LineMove(benchmark::State& state) {
  constexpr uint32_t kTrips = 200000;
  struct Shared {
    alignas(64) uint32_t word;   // the line handed back and forth
    alignas(64) double seconds;  // the first process's time for the trips
  };
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) std::abort();
  const std::vector<int> allowed = allowedCpus();
  std::vector<double> oneWay;
  size_t round = 0;
  for (auto _ : state) {
    shared->word = 0;
    pid_t kids[2];
    for (uint32_t side = 0; side < 2; ++side) {
      kids[side] = fork();
      if (kids[side] != 0) continue;
      if (allowed.size() >= 2) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(allowed[(round * 2 + side) % allowed.size()], &one);
        sched_setaffinity(0, sizeof one, &one);
      }
      // The first waits for even values and stores the next odd one; the second the reverse.
      auto start = std::chrono::steady_clock::now();
      for (uint32_t i = 0; i < kTrips; ++i) {
        while (__atomic_load_n(&shared->word, __ATOMIC_ACQUIRE) != 2 * i + side)
          __builtin_ia32_pause();
        __atomic_store_n(&shared->word, 2 * i + side + 1, __ATOMIC_RELEASE);
      }
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (side == 0) shared->seconds = took.count();
      _exit(0);
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    ++round;
    oneWay.push_back(shared->seconds / (2.0 * kTrips) * 1e9);
    state.SetIterationTime(shared->seconds);
  }
  munmap(shared, sizeof(Shared));
  state.counters["one_way_ns"] = median(oneWay);
}
BENCHMARK(BM_LineMove)->UseManualTime()->Iterations(5);

// Shows the runs as usual and keeps their counters (nanoseconds per call) for the summary.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      for (const auto& [counter, value] : r.counters)
        perCallNs[r.benchmark_name() + "/" + counter] = value.value;
    }
  }
  double ns(const std::string& name) const {
    auto it = perCallNs.find(name);
    return it != perCallNs.end() ? it->second : 0;
  }
  std::map<std::string, double> perCallNs;
};

// Published figure for an LTTng-UST tracepoint recording into a live session, per event, on
// this machine; lttng is not installed here, so it is not measured.
constexpr double kLttngUstNs = 145;

void printSummary(const Collect& c) {
  double atomic = c.ns("BM_OneProcess/iterations:7/manual_time/atomic_ns");
  double untraced = c.ns("BM_OneProcess/iterations:7/manual_time/untraced_ns");
  double traced = c.ns("BM_OneProcess/iterations:7/manual_time/traced_ns");
  double far = c.ns("BM_OneProcess/iterations:7/manual_time/place500_ns");
  const std::string four = "BM_Processes/4/iterations:9/manual_time/";
  const std::string eight = "BM_Processes/8/iterations:9/manual_time/";
  double floor = c.ns(four + "floor_ns");
  double untraced4 = c.ns(four + "untraced_ns");
  double traced4 = c.ns(four + "traced_ns");
  double untraced4x = c.ns(four + "untraced_x");
  double traced4x = c.ns(four + "traced_x");
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("\nPer hook call (goal in brackets):\n");
  std::printf(
      "  1 process, untraced:           %7.1f ns = %5.1f x the atomic increment "
      "(%.1f ns)  [<= 10 x]\n",
      untraced, ratio(untraced, atomic), atomic);
  std::printf(
      "  1 process, traced:             %7.1f ns  [<= 100 ns; LTTng-UST tracepoint "
      "into a live session: %.0f ns, published figure, not measured here]\n",
      traced, kLttngUstNs);
  std::printf(
      "  file record 500 into its list: %7.1f ns = %5.2f x the first record  "
      "[<= 1.2 x]\n",
      far, ratio(far, untraced));
  std::printf(
      "  4 processes, untraced:         %7.1f ns = %5.2f x the layout's floor "
      "(%.1f ns)  [<= 1.3 x]\n",
      untraced4, untraced4x, floor);
  std::printf(
      "  4 processes, traced:           %7.1f ns = %5.2f x the layout's floor, %5.2f x "
      "untraced  [<= 1.5 x untraced]\n",
      traced4, traced4x, c.ns(four + "traced_u"));
  std::printf("  8 processes, untraced:         %7.1f ns = %5.2f x the layout's floor (%.1f ns)\n",
              c.ns(eight + "untraced_ns"), c.ns(eight + "untraced_x"), c.ns(eight + "floor_ns"));
  std::printf(
      "  8 processes, traced:           %7.1f ns = %5.2f x the layout's floor, %5.2f x "
      "untraced  [<= 2 x untraced]\n",
      c.ns(eight + "traced_ns"), c.ns(eight + "traced_x"), c.ns(eight + "traced_u"));
  std::printf(
      "  (4 and 8 processes: medians over 9 rounds, each round on processors of its own; "
      "1 process: best of 7 rounds)\n");
  // The traced calls of N processes go one at a time under the trace's semaphore: N calls take
  // what one process's call takes, so each has 1/N of it under the semaphore, at most.
  double move = c.ns("BM_LineMove/iterations:5/manual_time/one_way_ns");
  std::printf(
      "\nThe trace's semaphore beside a cache line's move between two processors "
      "(%.1f ns one way, median of 5):\n",
      move);
  for (const auto& [n, name] : {std::pair{4, four}, std::pair{8, eight}}) {
    double goal = (n == 4 ? 1.5 : 2.0) * c.ns(name + "untraced_ns") / n;
    std::printf(
        "  %d processes: a traced call every %6.1f ns = %4.2f moves; the goal leaves %6.1f ns "
        "= %4.2f moves\n",
        n, c.ns(name + "traced_ns") / n, ratio(c.ns(name + "traced_ns") / n, move), goal,
        ratio(goal, move));
  }
  double without = c.ns("BM_TaskEnd/iterations:9/manual_time/without_ns");
  double with = c.ns("BM_TaskEnd/iterations:9/manual_time/with_ns");
  std::printf("\nPer task (start and end, untraced; best of 9 rounds):\n");
  std::printf("  without the histograms:        %7.1f ns\n", without);
  std::printf(
      "  with the histograms:           %7.1f ns = %+5.1f ns per task, %4.1f x the atomic "
      "increment  [<= +10 ns]\n",
      with, with - without, ratio(with - without, atomic));
}

// Removes the objects of a namespace from /dev/shm.
void removeNamespace(const std::string& ns) {
  DIR* d = opendir("/dev/shm");
  if (d == nullptr) return;
  std::string prefix = ns + ".";
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
      unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
  }
  closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  char dirTemplate[] = "/tmp/kelvor-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  std::string dir = dirTemplate;
  std::string ns = "kelvor-bench-" + std::to_string(getpid());
  setenv("VEXA_NAMESPACE", ns.c_str(), 1);

  pid_t runner = fork();
  if (runner == 0) {
    if (chdir(dir.c_str()) != 0) _exit(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) _exit(1);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    std::fflush(nullptr);
    std::exit(0);  // the kernel layer ends the run's holds of the segments
  }
  int status = 0;
  waitpid(runner, &status, 0);
  removeNamespace(ns);
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
