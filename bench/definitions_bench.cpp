// Reading a definitions file grows linearly with its definitions: every check is a look-up.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/definitions.h"

namespace {

// A definitions file of n programs and as many transactions.
std::string definitionsFile(int64_t n) {
  std::string path =
      "/tmp/kelvor-bench-defs-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".toml";
  std::ofstream out(path);
  out << "[system]\napplid = \"BENCH\"\n";
  for (int64_t i = 0; i < n; ++i) out << "[[program]]\nname = \"P" << i << "\"\n";
  for (int64_t i = 0; i < n; ++i) {
    char id[20];  // 4 hex digits for the sizes measured
    std::snprintf(id, sizeof id, "%04llX", static_cast<unsigned long long>(i));
    out << "[[transaction]]\nid = \"" << id << "\"\nprogram = \"P" << i << "\"\n";
  }
  return path;
}

void BM_LoadDefinitions(benchmark::State& state) {
  std::string path = definitionsFile(state.range(0));
  for (auto _ : state) {
    host::Definitions d;
    std::string error;
    if (!host::loadDefinitions(path, &d, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(d.programs.data());
  }
  std::remove(path.c_str());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadDefinitions)
    ->RangeMultiplier(2)
    ->Range(5000, 40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
