// A soak of units of work under kill -9, for the tests and the benchmarks: writer processes
// run units over two files while one of them, picked at random, is killed every few
// milliseconds and replaced; then an open of each file settles what the dead left, and every
// unit must be in both files or in neither.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iterator>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "area/testing.h"
#include "recmgr/journal.h"
#include "recmgr/recmgr.h"

namespace recmgr::soak {

// Records of 32 bytes keyed by their first 16: the unit numbered u of the writer numbered w
// writes one record under the key w * kUnitsPerWriter + u into each file.
inline constexpr uint16_t kRecordLength = 32;
inline constexpr uint16_t kKeyLength = 16;
inline constexpr long kUnitsPerWriter = 100000000;
inline constexpr int kMaxWriters = 1 << 16;

struct Result {
  long attempted = 0;  // units begun
  int writers = 0;     // writer processes started
  long whole = 0;      // units in both files
  long torn = 0;       // units in one file only
  long lost = 0;       // writers whose last unit that ended is not in both files
  int stopped = 0;     // writers that stopped by themselves (an open, write or end failed)
  bool copiesLeft = false;
};

// Creates the two files in the directory; false when either cannot be created.
inline bool create(const std::string& directory, std::string* a, std::string* b) {
  *a = directory + "/a.dat";
  *b = directory + "/b.dat";
  for (std::string* path : {a, b}) {
    CreateSpec spec{kRecordLength, 0, kKeyLength, 0};
    uint16_t len = sizeof spec;
    if (btrcall(kCreate, nullptr, &spec, &len, path->data(), 0, -1) != kOk) return false;
  }
  return true;
}

namespace detail {

struct Shared {
  std::atomic<long> attempted;
  std::atomic<long> ended[kMaxWriters];  // per writer: its last unit that ended, + 1
};

inline std::string keyOf(long writer, long unit) {
  char key[kKeyLength + 8];
  std::snprintf(key, sizeof key, "%016ld", writer * kUnitsPerWriter + unit);
  return key;
}

// Runs units until killed; returns only when a request fails.
inline int write(Shared* shared, int writer, std::string a, std::string b) {
  uint8_t pa[kPositionBlockSize] = {}, pb[kPositionBlockSize] = {};
  if (btrcall(kOpen, pa, nullptr, nullptr, a.data(), 0, -1) != kOk ||
      btrcall(kOpen, pb, nullptr, nullptr, b.data(), 0, -1) != kOk)
    return 1;
  for (long unit = 0; unit < kUnitsPerWriter; ++unit) {
    ++shared->attempted;
    std::string record = keyOf(writer, unit) + std::string(kRecordLength - kKeyLength, ' ');
    btrcall(kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
    for (uint8_t* pos : {pa, pb}) {
      uint16_t len = kRecordLength;
      if (btrcall(kInsert, pos, record.data(), &len, nullptr, 0, -1) != kOk) return 2;
    }
    if (btrcall(kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1) != kOk) return 3;
    shared->ended[writer] = unit + 1;
  }
  return 0;
}

// The keys of a file, read by this process's own open of it (which settles what units of work
// left behind).
inline std::set<std::string> keysOf(const std::string& path) {
  std::set<std::string> keys;
  uint8_t pos[kPositionBlockSize] = {};
  if (btrcall(kOpen, pos, nullptr, nullptr, const_cast<char*>(path.data()), 0, -1) != kOk)
    return keys;
  char data[kRecordLength];
  uint16_t len = sizeof data;
  for (uint16_t op = kGetFirst; btrcall(op, pos, data, &len, nullptr, 0, -1) == kOk; op = kGetNext)
    keys.emplace(data, kKeyLength);
  btrcall(kClose, pos, nullptr, nullptr, nullptr, 0, -1);
  return keys;
}

}  // namespace detail

// Runs `writers` writer processes over the files while more(units attempted so far) holds,
// killing one at random every 2 to 12 milliseconds (the victims and the pauses drawn from
// seed) and starting another in its place; then kills the rest, settles and checks the
// files. Must be called by a process that does not have the files open.
inline Result run(const std::string& a, const std::string& b, int writers,
                  const std::function<bool(long)>& more, unsigned seed) {
  Result r;
  void* map = mmap(nullptr, sizeof(detail::Shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return r;
  auto* shared = new (map) detail::Shared{};
  auto start = [&] {
    int writer = r.writers++;
    return testing_support::startChild([&] { return detail::write(shared, writer, a, b); });
  };
  std::vector<pid_t> running;
  while (static_cast<int>(running.size()) < writers) running.push_back(start());
  std::mt19937 random(seed);
  while (more(shared->attempted) && r.writers < kMaxWriters) {
    usleep(static_cast<useconds_t>(2000 + random() % 10000));
    pid_t& victim = running[random() % running.size()];
    kill(victim, SIGKILL);
    r.stopped += testing_support::waitChild(victim) != 128 + SIGKILL;
    victim = start();
  }
  for (pid_t w : running) {
    kill(w, SIGKILL);
    r.stopped += testing_support::waitChild(w) != 128 + SIGKILL;
  }

  r.attempted = shared->attempted;
  std::set<std::string> inA = detail::keysOf(a), inB = detail::keysOf(b), both;
  std::set_intersection(inA.begin(), inA.end(), inB.begin(), inB.end(),
                        std::inserter(both, both.end()));
  r.whole = static_cast<long>(both.size());
  r.torn = static_cast<long>(inA.size() + inB.size() - 2 * both.size());
  for (int w = 0; w < r.writers; ++w)
    if (shared->ended[w] != 0 && both.count(detail::keyOf(w, shared->ended[w] - 1)) == 0) ++r.lost;
  r.copiesLeft = journal::copyExists(a) || journal::copyExists(b);
  munmap(map, sizeof(detail::Shared));
  return r;
}

}  // namespace recmgr::soak
