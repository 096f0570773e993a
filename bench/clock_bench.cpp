// Cost of the application clocks: one start and stop pair of _KLVCLOCK inside a running task
// (the library keeps the statistics area attached after its first call).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/exit_blocks.h"

namespace {

using ClockEntry = int16_t (*)(uint16_t action, uint16_t number);

struct Bench {
  Bench() {
    // Registered before the first attach, so it runs after the libraries' holds have ended.
    std::atexit(cleanUp);
    char dirTemplate[] = "/tmp/kelvor-bench-XXXXXX";
    dir = mkdtemp(dirTemplate);
    if (chdir(dir.c_str()) != 0) std::abort();
    setenv("VEXA_NAMESPACE", ns.c_str(), 1);
    void* collector = dlopen(KELVOR_LIB_DIR "/orxdksin.so", RTLD_NOW);
    void* clocks = dlopen(KELVOR_LIB_DIR "/klvclock.so", RTLD_NOW);
    if (collector == nullptr || clocks == nullptr) std::abort();
    auto hookEntry = reinterpret_cast<OrxdksinEntry>(dlsym(collector, "ORXDKSIN"));
    clock = reinterpret_cast<ClockEntry>(dlsym(clocks, "_KLVCLOCK"));
    hook.commandBlock = &cb;
    std::memcpy(hook.value, "BNCH", 4);
    hookEntry(frame::kCallEntry, frame::fn::kTaskStartEnd, &hook);  // the area and a task
  }
  static void cleanUp() {
    shm_unlink(("/" + ns + ".SEGLOCK").c_str());  // the namespace is this run's alone
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  static inline std::string ns = "kelvor-bench-" + std::to_string(getpid());
  static inline std::string dir;
  frame::HookBlock hook{};
  frame::CommandBlock cb{};
  ClockEntry clock = nullptr;
};

void BM_ClockStartStop(benchmark::State& state) {
  static Bench& bench = *new Bench;  // lives until the process ends
  for (auto _ : state) {
    bench.clock('B', 1);
    bench.clock('E', 1);
  }
}
BENCHMARK(BM_ClockStartStop);

}  // namespace

BENCHMARK_MAIN();
