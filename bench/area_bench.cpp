// Costs of the statistics area's shared operations, beside a relaxed atomic increment of a
// shared word (the floor of any counting done in the area).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "area/area.h"
#include "vexa/doscalls.h"

namespace {

struct BenchArea {
  BenchArea() {
    std::string ns = "kelvor-bench-" + std::to_string(getpid());
    setenv("VEXA_NAMESPACE", ns.c_str(), 1);
    dos::allocShrSeg(area::kStatsAreaName, 0, &a.sel);
    dos::allocShrSeg(area::kStatsArea2Name, 0, &a.sel2);
    a.base = dos::segmentAddress(a.sel);
    a.base2 = dos::segmentAddress(a.sel2);
    area::initialise(a, 0);
    area::publish(a);
  }
  ~BenchArea() {
    area::detach(&a);
    std::string lock = "/kelvor-bench-" + std::to_string(getpid()) + ".SEGLOCK";
    shm_unlink(lock.c_str());  // the namespace is this run's alone
  }
  area::Area a;
};

BenchArea& shared() {
  static BenchArea b;
  return b;
}

void BM_RelaxedAtomicIncrement(benchmark::State& state) {
  auto* word = reinterpret_cast<uint32_t*>(shared().a.base + 44);
  for (auto _ : state) area::add(word, 1);
  benchmark::DoNotOptimize(*word);
}
BENCHMARK(BM_RelaxedAtomicIncrement);

void BM_FindOrInsertHit200(benchmark::State& state) {
  area::Area& a = shared().a;
  uint8_t keys[200][area::kKeyLen];
  for (int i = 0; i < 200; ++i) {
    char name[9];
    std::snprintf(name, sizeof name, "FILE%04d", i);
    area::makeKey(keys[i], name, 8, "TRAN");
    area::find_or_insert(a, area::kFileUseList, keys[i]);
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(area::find_or_insert(a, area::kFileUseList, keys[i]));
    i = (i + 37) % 200;  // hits spread over the whole list: on average half of it is walked
  }
}
BENCHMARK(BM_FindOrInsertHit200);

void BM_SemaphoreRequestClearUncontended(benchmark::State& state) {
  area::Sem* sem = &shared().a.header()->semTimingTrace;
  for (auto _ : state) {
    dos::semRequest(sem, -1);
    dos::semClear(sem);
  }
}
BENCHMARK(BM_SemaphoreRequestClearUncontended);

}  // namespace

BENCHMARK_MAIN();
