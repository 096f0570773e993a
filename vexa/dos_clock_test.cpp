// The monotonic millisecond clock read by processes that hop between processors.
#include "vexa/dos_clock.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vexa/doscalls.h"
#include "vexa/testing.h"

namespace dos {
namespace {

int64_t kernelMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool counterIsTrusted() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0x80000007, &a, &b, &c, &d) || !(d & (1u << 8))) return false;
  std::ifstream f("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string source;
  f >> source;
  return source == "tsc";
}

// Reads the clock for `ms` milliseconds of real time, moving to the next allowed processor
// every few hundred reads. Returns the number of faults (each printed).
int readWhileHopping(int first, int64_t ms) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  int faults = 0;
  int64_t previous = INT64_MIN;
  uint32_t previousCount = msCount();
  const int64_t end = kernelMs() + ms;
  for (int64_t i = 0, hop = first;; ++i) {
    if (i % 300 == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[static_cast<size_t>(hop++) % cpus.size()], &one);
      sched_setaffinity(0, sizeof one, &one);
    }
    int64_t before = kernelMs();
    int64_t value = monotonicMs();
    uint32_t count = msCount();
    int64_t after = kernelMs();
    if (value < previous || static_cast<int32_t>(count - previousCount) < 0) {
      std::fprintf(stderr, "backwards: %lld after %lld\n", static_cast<long long>(value),
                   static_cast<long long>(previous));
      ++faults;
    }
    if (value < before - 1 || value > after + 1) {
      std::fprintf(stderr, "off: %lld outside [%lld, %lld]\n", static_cast<long long>(value),
                   static_cast<long long>(before), static_cast<long long>(after));
      ++faults;
    }
    if (faults > 10 || after >= end) break;
    previous = value;
    previousCount = count;
  }
  sched_setaffinity(0, sizeof allowed, &allowed);
  return faults;
}

// Long enough for the first scale (10 ms) and a renewed anchor (after a second).
TEST(DosClock, ProcessesHoppingBetweenProcessorsNeverGoBackNorDrift) {
  const bool trusted = counterIsTrusted();
  std::vector<pid_t> kids;
  for (int p = 0; p < 4; ++p) {
    kids.push_back(testing_support::startChild([&] {
      int faults = readWhileHopping(p * 3, 1300);
      if (trusted && !clockFromTsc()) {
        std::fprintf(stderr, "the counter is trusted here but the clock left it\n");
        ++faults;
      }
      return faults == 0 ? 0 : 1;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(testing_support::waitChild(k), 0);
}

// The millisecond counter of the information segment is the clock's value, wrapped to 32 bits.
TEST(DosClock, InformationSegmentCountsTheSameMilliseconds) {
  GlobalInfoSeg g;
  int64_t before = kernelMs();
  readClock(&g);
  int64_t after = kernelMs();
  EXPECT_GE(static_cast<int32_t>(g.msCount - static_cast<uint32_t>(before - 1)), 0);
  EXPECT_LE(static_cast<int32_t>(g.msCount - static_cast<uint32_t>(after + 1)), 0);
}

// Reads into one segment, many of them in the same millisecond, keep its time of day that of
// its counter: over 40 ms the fields follow a fresh segment's to within a hundredth.
TEST(DosClock, RepeatedReadsKeepTheTimeOfDayCurrent) {
  auto msOfDay = [](const GlobalInfoSeg& s) {
    return ((s.hour * 60 + s.minutes) * 60 + s.seconds) * 1000 + s.hundredths * 10;
  };
  GlobalInfoSeg g{};
  std::vector<int> hundredthsSeen;
  int64_t end = kernelMs() + 40;
  while (kernelMs() < end) {
    readClock(&g);
    GlobalInfoSeg fresh;
    getInfoSegs(&fresh, nullptr);
    int diff = msOfDay(fresh) - msOfDay(g);
    if (diff < -43200000) diff += 86400000;  // midnight between the two
    ASSERT_GE(diff, 0);
    ASSERT_LE(diff, 20) << "fields of counter " << g.msCount << " behind those of "
                        << fresh.msCount;
    EXPECT_LE(static_cast<int32_t>(g.msCount - fresh.msCount), 0);
    if (hundredthsSeen.empty() || hundredthsSeen.back() != g.hundredths)
      hundredthsSeen.push_back(g.hundredths);
  }
  EXPECT_GE(hundredthsSeen.size(), 3u);
}

}  // namespace
}  // namespace dos
