// A soak of units of work under kill -9, for the tests and the benchmarks: writer processes
// run units over two or three files while one of them, picked at random, is killed every few
// milliseconds and replaced; then an open of each file settles what the dead left, and every
// unit must be in all of its files or in none.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "recmgr/journal.h"
#include "recmgr/recmgr.h"
#include "vexa/testing.h"

namespace recmgr::soak {

// Records of 32 bytes keyed by their first 16: the unit numbered u of the writer numbered w
// writes one record under the key w * kUnitsPerWriter + u into each of its files.
inline constexpr uint16_t kRecordLength = 32;
inline constexpr uint16_t kKeyLength = 16;
inline constexpr long kUnitsPerWriter = 100000000;
inline constexpr int kMaxWriters = 1 << 16;
inline constexpr size_t kMaxFiles = 3;

struct Result {
  long attempted = 0;  // units begun
  int writers = 0;     // writer processes started
  long whole = 0;      // units in all their files
  long torn = 0;       // units in some of their files only (or in a file not theirs)
  long lost = 0;       // writers whose last unit that ended is not whole
  int stopped = 0;     // writers that stopped by themselves (an open, write or end failed)
  bool copiesLeft = false;
};

// Creates `count` files (2 or 3: a.dat, b.dat, c.dat) in the directory; false when one cannot
// be created.
inline bool create(const std::string& directory, size_t count, std::vector<std::string>* files) {
  files->clear();
  if (count < 2 || count > kMaxFiles) return false;
  for (size_t i = 0; i < count; ++i) {
    files->push_back(directory + "/" + static_cast<char>('a' + i) + ".dat");
    CreateSpec spec{kRecordLength, 0, kKeyLength, 0};
    uint16_t len = sizeof spec;
    if (btrcall(kCreate, nullptr, &spec, &len, files->back().data(), 0, -1) != kOk) return false;
  }
  return true;
}

// The files the unit with this key writes, as a mask (file i is bit i): both of two files; of
// three, one of the overlapping pairs {a,b}, {b,c}, {a,c} or all three, drawn from the key.
inline unsigned filesOf(long key, size_t files) {
  if (files < 3) return 0b11;
  constexpr unsigned kShapes[] = {0b011, 0b110, 0b101, 0b111};
  return kShapes[(static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 62];
}

namespace detail {

struct Shared {
  std::atomic<long> attempted;
  std::atomic<long> ended[kMaxWriters];  // per writer: its last unit that ended, + 1
};

inline long keyNumber(long writer, long unit) { return writer * kUnitsPerWriter + unit; }

inline std::string keyOf(long number) {
  char key[kKeyLength + 8];
  std::snprintf(key, sizeof key, "%016ld", number);
  return key;
}

// Runs units until killed; returns only when a request fails. A unit writes its files in their
// order, as every writer does, so no two writers wait for each other's locks.
inline int write(Shared* shared, int writer, std::vector<std::string> files) {
  std::vector<std::vector<uint8_t>> pos(files.size(), std::vector<uint8_t>(kPositionBlockSize));
  for (size_t i = 0; i < files.size(); ++i)
    if (btrcall(kOpen, pos[i].data(), nullptr, nullptr, files[i].data(), 0, -1) != kOk) return 1;
  for (long unit = 0; unit < kUnitsPerWriter; ++unit) {
    ++shared->attempted;
    long number = keyNumber(writer, unit);
    std::string record = keyOf(number) + std::string(kRecordLength - kKeyLength, ' ');
    unsigned mask = filesOf(number, files.size());
    btrcall(kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
    for (size_t i = 0; i < files.size(); ++i) {
      uint16_t len = kRecordLength;
      if ((mask >> i & 1) != 0 &&
          btrcall(kInsert, pos[i].data(), record.data(), &len, nullptr, 0, -1) != kOk)
        return 2;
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

// Runs `writers` writer processes over the files (two or three, as create makes them) while
// more(units attempted so far) holds, killing one at random every 2 to 12 milliseconds (the
// victims and the pauses drawn from seed) and starting another in its place; then kills the
// rest, settles and checks the files. Must be called by a process that does not have the
// files open.
inline Result run(const std::vector<std::string>& files, int writers,
                  const std::function<bool(long)>& more, unsigned seed) {
  Result r;
  if (files.size() < 2 || files.size() > kMaxFiles) return r;
  void* map = mmap(nullptr, sizeof(detail::Shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return r;
  auto* shared = new (map) detail::Shared{};
  auto start = [&] {
    int writer = r.writers++;
    return testing_support::startChild([&] { return detail::write(shared, writer, files); });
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
  std::map<std::string, unsigned> found;  // per key: the files it is in, as a mask
  for (size_t i = 0; i < files.size(); ++i)
    for (const std::string& key : detail::keysOf(files[i])) found[key] |= 1u << i;
  for (const auto& [key, mask] : found) {
    if (mask == filesOf(std::strtol(key.c_str(), nullptr, 10), files.size()))
      ++r.whole;
    else
      ++r.torn;
  }
  for (int w = 0; w < r.writers; ++w) {
    if (shared->ended[w] == 0) continue;
    long number = detail::keyNumber(w, shared->ended[w] - 1);
    auto at = found.find(detail::keyOf(number));
    if (at == found.end() || at->second != filesOf(number, files.size())) ++r.lost;
  }
  for (const std::string& f : files) r.copiesLeft = r.copiesLeft || journal::copyExists(f);
  munmap(map, sizeof(detail::Shared));
  return r;
}

}  // namespace recmgr::soak
