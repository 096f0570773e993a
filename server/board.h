// The running server's board: memory the supervisor shares with its workers (one memfd, mapped
// by every process of the server), where the workers leave what the supervisor must know
// without a message per task.
//
// - One WorkerBoard per worker slot: what its task is (for `orvo status`, the runaway limit and
//   a death under a task), and a ring of the notices it has for the supervisor (what a task's
//   end means for the global process, the STARTs it committed, ...), read in batches.
// - One TerminalSlot per terminal: the routing its last task left (RETURN TRANSID and
//   commarea), read by whichever worker serves the terminal's next input, and who holds the
//   terminal now.
//
// Every field is written by one process at a time: a worker's board by its worker (its ring's
// read index by the supervisor), a terminal's slot by the process that holds it.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace host::server {

inline constexpr size_t kMaxWorkers = 64;
// The most terminals one server serves at once; a connection past it is refused.
inline constexpr size_t kMaxTerminals = 512;
inline constexpr size_t kMaxCommarea = 65535;
inline constexpr size_t kNoticeRingBytes = size_t{64} << 10;

// WorkerBoard::state.
enum TaskState : uint32_t { kIdle = 0, kRunning = 1, kConversing = 2 };

// A byte ring with one writer and one reader.
struct NoticeRing {
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> read{0};
  char bytes[kNoticeRingBytes];

  // Appends a whole frame; false when there is no room for it yet.
  bool put(const std::string& frame) {
    uint64_t w = written.load(std::memory_order_relaxed);
    if (w - read.load(std::memory_order_acquire) + frame.size() > kNoticeRingBytes) return false;
    for (size_t i = 0; i < frame.size(); ++i) bytes[(w + i) % kNoticeRingBytes] = frame[i];
    written.store(w + frame.size(), std::memory_order_release);
    return true;
  }
  // Takes everything written so far.
  std::string takeAll() {
    uint64_t r = read.load(std::memory_order_relaxed);
    uint64_t w = written.load(std::memory_order_acquire);
    std::string out(w - r, '\0');
    for (uint64_t i = r; i < w; ++i) out[i - r] = bytes[i % kNoticeRingBytes];
    read.store(w, std::memory_order_release);
    return out;
  }
  bool empty() const {
    return read.load(std::memory_order_acquire) == written.load(std::memory_order_acquire);
  }
};

struct WorkerBoard {
  std::atomic<uint32_t> state{kIdle};
  std::atomic<uint32_t> job{0};         // wire::Job
  std::atomic<uint64_t> task{0};        // the number of its current (or last) task, from 1
  std::atomic<int32_t> terminal{-1};    // the terminal slot its task serves
  std::atomic<uint32_t> generation{0};  // of that terminal
  std::atomic<uint64_t> jobId{0};       // the supervisor's job it runs (START and list jobs)
  std::atomic<uint32_t> tranid{0};      // up to 4 characters (packTranid)
  std::atomic<uint32_t> origin{0};
  std::atomic<int64_t> since{0};  // CLOCK_MONOTONIC nanoseconds: since when it runs
  std::atomic<uint64_t> tasksRun{0};
  std::atomic<uint8_t> taken{0};       // a START job has taken a START
  std::atomic<uint8_t> committing{0};  // the task has begun to commit its work
  std::atomic<uint8_t> replied{0};     // the task's terminal has had its answer
  std::atomic<uint8_t> enqueueWaits{0};
  std::atomic<uint8_t> waitStarted{0};  // its terminal waits to hear when its STARTs have run
  std::atomic<uint8_t> taking{0};       // it takes the input of `terminal`; its task has not begun
  NoticeRing notices;
};

// TerminalSlot::holder, besides 1 + a worker's slot: nobody (any worker may claim it), the
// supervisor for a moment (a worker that wants it waits), or the supervisor for good (it is not
// shared now: before the start-up list has run, and while the server stops).
inline constexpr uint32_t kHeldByNobody = 0;
inline constexpr uint32_t kHeldBySupervisor = 0xFFFFFFFF;
inline constexpr uint32_t kTakenBack = 0xFFFFFFFE;

struct TerminalSlot {
  std::atomic<uint32_t> holder{kHeldByNobody};
  std::atomic<uint32_t> generation{0};  // a new one for every connection the slot serves
  uint32_t origin = 0;                  // the terminal's session number
  char termid[4] = {};
  char nextTranid[4] = {};  // all blanks or zeros: none
  uint32_t commareaLength = 0;
  uint8_t commarea[kMaxCommarea];
};

struct Board {
  std::atomic<uint32_t> stopping{0};  // terminal input is answered "the server is stopping"
  std::atomic<uint32_t> asleep{0};    // the supervisor waits for a doorbell
  WorkerBoard workers[kMaxWorkers];
  TerminalSlot terminals[kMaxTerminals];
};

inline uint32_t packTranid(const std::string& t) {
  char b[4] = {};
  std::memcpy(b, t.data(), std::min<size_t>(t.size(), 4));
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

// Up to 4 characters, padded with zeros.
inline std::string textOf(const char (&b)[4]) { return std::string(b, strnlen(b, 4)); }

inline std::string unpackTranid(uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  return textOf(b);
}

// The transaction a terminal's next input goes to (empty: the input names it).
inline std::string routedTranid(const TerminalSlot& t) { return textOf(t.nextTranid); }

// What a task leaves for its terminal's next input: a transaction and its commarea, or none.
inline void setRouting(TerminalSlot* t, const std::string& tranid,
                       const std::vector<uint8_t>& commarea) {
  std::memset(t->nextTranid, 0, 4);
  std::memcpy(t->nextTranid, tranid.data(), std::min<size_t>(tranid.size(), 4));
  t->commareaLength =
      tranid.empty() ? 0 : static_cast<uint32_t>(std::min(commarea.size(), kMaxCommarea));
  if (t->commareaLength > 0) std::memcpy(t->commarea, commarea.data(), t->commareaLength);
}

inline int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace host::server
