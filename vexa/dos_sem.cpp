// RAM semaphores: a 32-bit word, 0 when free, the owner's thread id when taken.
//
// The top bit marks waiters, so that an uncontended request and clear are one atomic exchange
// each and no system call. Waiters sleep on a futex; they wake when the owner clears the word,
// and every 50 ms to see whether the owner still lives, since a dead owner never clears it.
// A waiter that finds the owner dead takes the semaphore over. Before it sleeps, a waiter
// pauses up to a few hundred microseconds, looking at the word only between growing pauses:
// most owners release within a microsecond, and a waiter that sees it free takes it without a
// system call. One that sees it free and still loses it to another goes on pausing; only when
// its pauses are used up does it sleep.
//
// Before its first sleep a waiter that sees the word free leaves it a moment longer to the thread
// that freed it, which often asks again at once: a run of requests from one thread then keeps
// the semaphore and the lines it guards on one processor, instead of handing them to another
// processor at every request, a line's move each time.
//
// The word may sit at any byte offset (one in the statistics area does). The atomic operations
// work on unaligned words on x86-64, the machines this port runs on. A futex needs an aligned
// word, so waiters sleep on the aligned word holding the semaphore's top byte, which carries the
// waiter bit: clearing a contended semaphore always changes that word, so no wake-up is lost.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <immintrin.h>

#include <cerrno>
#include <cstdint>

#include "vexa/doscalls.h"

namespace dos {
namespace {

constexpr uint32_t kWaiters = 0x80000000u;
constexpr uint32_t kOwnerMask = 0x7FFFFFFFu;
constexpr int32_t kLivenessCheckMs = 50;
// The pause before a sleep: rounds of 64, 128 ... 4096 pause instructions (about 250 µs in all
// where one takes 30 ns), with one read of the word after each. A sleep and its wake cost far
// more than most holds last where waking a process on another processor is slow: with the
// traced hook in four processes, pauses of 5 µs in all made a call 1.2 µs, of 300 µs 0.8 µs.
// The first read comes after about 2 µs, several holds: each read takes a share of the word's
// line, which its holder then has to take back to clear it and to write what shares the line.
constexpr int kPauseRounds = 7;
constexpr int kFirstPause = 64;
// How long a waiter that has not slept yet leaves a word it sees free to the thread that freed
// it: about a microsecond, several times what a thread asking again at once takes and far less
// than a sleep and its wake. Lengths from 30 to 300 pauses measured alike (docs/design.md).
constexpr int kHandOverPause = 30;

// The calling thread's id, cached; the forking thread's copy is reset in the child, which is a
// new process with a new id.
thread_local uint32_t tSelfId = 0;
void forgetSelfId() { tSelfId = 0; }
[[maybe_unused]] const int kForkHook = pthread_atfork(nullptr, nullptr, forgetSelfId);

uint32_t selfId() {
  if (tSelfId == 0) tSelfId = static_cast<uint32_t>(syscall(SYS_gettid));
  return tSelfId;
}

uint32_t* word(void* sem) { return static_cast<uint32_t*>(sem); }

uint32_t load(void* sem) { return __atomic_load_n(word(sem), __ATOMIC_ACQUIRE); }

bool exchangeIf(void* sem, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word(sem), &expected, desired, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

uint32_t* futexWord(void* sem) {
  auto top = reinterpret_cast<uintptr_t>(sem) + 3;
  return reinterpret_cast<uint32_t*>(top & ~uintptr_t{3});
}

// Sleeps until the semaphore's word changes or `ms` ran out; true when it ran out.
bool futexWait(void* sem, int32_t ms) {
  uint32_t* fw = futexWord(sem);
  uint32_t seen = __atomic_load_n(fw, __ATOMIC_ACQUIRE);
  // Sleep only while the semaphore is still taken with waiters marked.
  if ((load(sem) & kWaiters) == 0) return false;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  return syscall(SYS_futex, fw, FUTEX_WAIT, seen, &ts, nullptr, 0) != 0 && errno == ETIMEDOUT;
}

void futexWakeOne(void* sem) {
  syscall(SYS_futex, futexWord(sem), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

bool ownerAlive(uint32_t owner) {
  if (owner == 0) return true;
  return kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH;
}

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pauseTimes(int times) {
  for (int i = 0; i < times; ++i) _mm_pause();
}

bool isFree(void* sem) { return (load(sem) & kOwnerMask) == 0; }

// A waiter's pauses between two sleeps: growing rounds, each followed by one read of the word
// (never a write, never a spin on it).
class Pauses {
 public:
  // Pauses until the word is seen free (true) or the rounds are used up (false). With
  // `handOver`, a word seen free is read once more after kHandOverPause and counts as free only
  // when it still is.
  bool untilFree(void* sem, bool handOver) {
    while (round_ < kPauseRounds) {
      pauseTimes(kFirstPause << round_);
      ++round_;
      if (!isFree(sem)) continue;
      if (!handOver) return true;
      pauseTimes(kHandOverPause);
      if (isFree(sem)) return true;
    }
    return false;
  }

 private:
  int round_ = 0;  // rounds done; the next pauses kFirstPause × 2^round_
};

// Waits for the semaphore: with `take`, until it is owned by this thread; otherwise until it
// is clear. Returns kErrorSemTimeout when the time ran out first.
int waitFor(void* sem, int32_t timeoutMs, bool take) {
  const uint32_t me = selfId();
  const int64_t deadline = timeoutMs > 0 ? nowMs() + timeoutMs : 0;
  bool waited = false;
  Pauses pauses;          // since the latest sleep
  bool sleptOut = false;  // the latest sleep ran its whole slice: the owner may be dead
  for (;;) {
    uint32_t v = load(sem);
    uint32_t owner = v & kOwnerMask;
    if (owner == 0) {
      // A waiter for the clear that was woken passes the wake on to the next.
      if (!take) {
        if (waited) futexWakeOne(sem);
        return kNoError;
      }
      // After having waited others may wait too: keep the waiter bit so they get woken.
      if (exchangeIf(sem, v, me | (waited ? kWaiters : 0))) return kNoError;
      continue;
    }
    // A request hands over only before its first sleep: one woken from a sleep has waited.
    if (owner != me && timeoutMs != 0 && pauses.untilFree(sem, take && !waited)) continue;
    // An owner that is gone, or whose id is now ours (a dead owner's id reused: this thread
    // never requests a semaphore it holds), never clears it: take it over.
    if (owner == me || ((sleptOut || timeoutMs == 0) && !ownerAlive(owner))) {
      if (exchangeIf(sem, v, take ? (me | (v & kWaiters)) : 0)) {
        if (!take && (v & kWaiters)) futexWakeOne(sem);
        return kNoError;
      }
      continue;
    }
    if (timeoutMs == 0) return kErrorSemTimeout;
    int32_t slice = kLivenessCheckMs;
    if (timeoutMs > 0) {
      int64_t left = deadline - nowMs();
      if (left <= 0) return kErrorSemTimeout;
      if (left < slice) slice = static_cast<int32_t>(left);
    }
    if ((v & kWaiters) == 0 && !exchangeIf(sem, v, v | kWaiters)) continue;
    waited = true;
    pauses = Pauses{};
    sleptOut = futexWait(sem, slice);
  }
}

}  // namespace

int semRequest(void* sem, int32_t timeoutMs) {
  if (exchangeIf(sem, 0, selfId())) return kNoError;
  return waitFor(sem, timeoutMs, true);
}

int semClear(void* sem) {
  // One waiter is woken: the one that takes the semaphore after a wait marks it waited for
  // again, so that its own clear wakes the next.
  uint32_t old = __atomic_exchange_n(word(sem), 0u, __ATOMIC_RELEASE);
  if (old & kWaiters) futexWakeOne(sem);
  return kNoError;
}

int semWait(void* sem, int32_t timeoutMs) { return waitFor(sem, timeoutMs, false); }

}  // namespace dos
