// The monotonic millisecond clock: the time-stamp counter anchored to CLOCK_MONOTONIC, or the
// kernel's clock itself.
//
// A read through the vDSO costs about as much as the rest of a collector hook call; reading
// the counter and scaling it costs a fraction of that. The scale (nanoseconds per tick) is
// measured against the kernel's clock: first over 10 ms, during which the kernel's clock is
// used, then over each second between two anchors, so that it follows the kernel's own
// adjustments. Each anchor checks the extrapolation of the previous one.
#include "vexa/dos_clock.h"

#include <cpuid.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>
#include <cstring>

namespace dos {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kCalibrationNs = 10 * kNsPerMs;  // the first scale is measured over 10 ms
constexpr int64_t kAnchorNs = 1000 * kNsPerMs;     // anchored again once a second
constexpr int64_t kMaxErrorNs = kNsPerMs;          // an extrapolation off by more: kernel clock
// Over an anchor span much longer than a second (no read for a while) the kernel may have
// slewed its clock by more than 1 ms; the scale is then checked instead: it may differ from
// the previous one by at most 1000 ppm (twice the kernel's largest slew).
constexpr int64_t kLongSpanNs = 2 * kAnchorNs;
constexpr int kFractionBits = 32;  // the scale is fixed point with 32 fraction bits

int64_t kernelNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The processor's counter runs at a constant rate in every power state (CPUID 0x80000007 EDX
// bit 8).
bool invariantCounter() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0x80000007, &a, &b, &c, &d)) return false;
  return (d & (1u << 8)) != 0;
}

bool clocksourceIsTsc() {
  int fd = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                  O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n == 4 && std::memcmp(text, "tsc\n", 4) == 0;
}

// Both clocks at one moment: the counter half-way between two reads that bracket the kernel's
// clock read, the narrowest bracket of three.
struct Sample {
  uint64_t tsc;
  int64_t ns;
};

Sample sampleBoth() {
  Sample best{};
  uint64_t bestWidth = UINT64_MAX;
  for (int i = 0; i < 3; ++i) {
    _mm_lfence();
    uint64_t before = __rdtsc();
    _mm_lfence();
    int64_t ns = kernelNs();
    _mm_lfence();
    uint64_t after = __rdtsc();
    if (after - before < bestWidth) {
      bestWidth = after - before;
      best = Sample{before + (after - before) / 2, ns};
    }
  }
  return best;
}

enum Mode : uint32_t { kUndecided, kCalibrating, kCounter, kKernel };

// The anchor, published under a sequence count that is odd while it changes, so that readers
// on several threads never mix two anchors. One thread at a time renews it.
struct Anchor {
  std::atomic<uint32_t> seq{0};
  std::atomic<uint32_t> mode{kUndecided};
  std::atomic<uint64_t> tsc{0};
  std::atomic<int64_t> ns{0};
  std::atomic<uint64_t> scale{0};    // nanoseconds per tick, fixed point
  std::atomic<uint64_t> expires{0};  // the counter value from which it is renewed
  // The same in milliseconds, as a read wants them: the anchor's whole milliseconds and its
  // fraction of one, and milliseconds per tick, both in units of 2^-64 ms.
  std::atomic<int64_t> ms{0};
  std::atomic<uint64_t> msFraction{0};
  std::atomic<uint64_t> msScale{0};
  std::atomic<bool> renewing{false};
  std::atomic<int64_t> latestMs{INT64_MIN};  // the latest value returned
};
Anchor gAnchor;

void forgetRenewal() { gAnchor.renewing.store(false, std::memory_order_relaxed); }
[[maybe_unused]] const int kForkHook = pthread_atfork(nullptr, nullptr, forgetRenewal);

int64_t extrapolate(uint64_t tsc, uint64_t anchorTsc, int64_t anchorNs, uint64_t scale) {
  auto ticks = static_cast<unsigned __int128>(tsc - anchorTsc);
  return anchorNs + static_cast<int64_t>((ticks * scale) >> kFractionBits);
}

void publish(const Sample& s, uint64_t scale, uint64_t expires, Mode mode) {
  Anchor& a = gAnchor;
  uint32_t seq = a.seq.load(std::memory_order_relaxed);
  a.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  a.tsc.store(s.tsc, std::memory_order_relaxed);
  a.ns.store(s.ns, std::memory_order_relaxed);
  a.scale.store(scale, std::memory_order_relaxed);
  a.expires.store(expires, std::memory_order_relaxed);
  const int64_t subMs = s.ns % kNsPerMs;
  a.ms.store(s.ns / kNsPerMs, std::memory_order_relaxed);
  a.msFraction.store(
      static_cast<uint64_t>((static_cast<unsigned __int128>(subMs) << 64) / kNsPerMs),
      std::memory_order_relaxed);
  a.msScale.store(static_cast<uint64_t>((static_cast<unsigned __int128>(scale) << 32) / kNsPerMs),
                  std::memory_order_relaxed);
  a.mode.store(mode, std::memory_order_relaxed);
  a.seq.store(seq + 2, std::memory_order_release);
}

// Nanoseconds as milliseconds, and as microseconds when `us` is not null.
int64_t msOf(int64_t ns, int64_t* us) {
  if (us != nullptr) *us = ns / 1000;
  return ns / kNsPerMs;
}
int64_t kernelMs(int64_t* us) { return msOf(kernelNs(), us); }

// Anchors `now` with the scale measured since the previous anchor.
void anchorAt(const Sample& previous, const Sample& now) {
  uint64_t ticks = now.tsc - previous.tsc;
  auto span = static_cast<uint64_t>(now.ns - previous.ns);
  uint64_t scale =
      static_cast<uint64_t>((static_cast<unsigned __int128>(span) << kFractionBits) / ticks);
  uint64_t ticksPerAnchor =
      static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * kAnchorNs / span);
  publish(now, scale, now.tsc + ticksPerAnchor, kCounter);
}

void fallBack() {
  Sample none{};
  publish(none, 0, 0, kKernel);
}

// The slow path: decides, calibrates and renews the anchor. Returns the kernel's clock.
int64_t renew() {
  Anchor& a = gAnchor;
  bool idle = false;
  if (!a.renewing.compare_exchange_strong(idle, true, std::memory_order_acquire))
    return kernelNs();  // another thread renews it; this read asks the kernel
  int64_t result;
  Sample previous{a.tsc.load(std::memory_order_relaxed), a.ns.load(std::memory_order_relaxed)};
  switch (a.mode.load(std::memory_order_relaxed)) {
    case kUndecided:
      if (invariantCounter() && clocksourceIsTsc()) {
        Sample s = sampleBoth();
        publish(s, 0, 0, kCalibrating);
        result = s.ns;
      } else {
        fallBack();
        result = kernelNs();
      }
      break;
    case kCalibrating: {
      result = kernelNs();
      if (result - previous.ns < kCalibrationNs) break;
      Sample s = sampleBoth();
      if (s.tsc <= previous.tsc) {
        fallBack();
      } else {
        anchorAt(previous, s);
      }
      result = s.ns;
      break;
    }
    case kCounter: {
      Sample s = sampleBoth();
      result = s.ns;
      uint64_t scale = a.scale.load(std::memory_order_relaxed);
      bool sound = s.tsc > previous.tsc && clocksourceIsTsc();
      if (sound && s.ns - previous.ns <= kLongSpanNs) {
        int64_t off = extrapolate(s.tsc, previous.tsc, previous.ns, scale) - s.ns;
        sound = off <= kMaxErrorNs && off >= -kMaxErrorNs;
      } else if (sound) {
        auto ticks = static_cast<unsigned __int128>(s.tsc - previous.tsc);
        auto measured = static_cast<unsigned __int128>(s.ns - previous.ns) << kFractionBits;
        unsigned __int128 expected = ticks * scale;
        unsigned __int128 diff = measured > expected ? measured - expected : expected - measured;
        sound = diff * 1000 <= expected;
      }
      if (sound)
        anchorAt(previous, s);
      else
        fallBack();
      break;
    }
    default: result = kernelNs(); break;
  }
  a.renewing.store(false, std::memory_order_release);
  return result;
}

// The counter's extrapolation in milliseconds (whole ones from the anchor's, the rest from
// its fraction and the ticks since, with one multiplication), and in microseconds when `us`
// is not null (the fraction of the millisecond times 1000: one more multiplication); renews
// the anchor when it has expired.
__attribute__((always_inline)) inline int64_t counterMs(int64_t* us) {
  const Anchor& a = gAnchor;
  for (;;) {
    uint32_t seq = a.seq.load(std::memory_order_acquire);
    if (seq & 1) return kernelMs(us);  // being renewed
    uint64_t tsc = __rdtsc();
    uint64_t anchorTsc = a.tsc.load(std::memory_order_relaxed);
    int64_t anchorMs = a.ms.load(std::memory_order_relaxed);
    uint64_t fraction = a.msFraction.load(std::memory_order_relaxed);
    uint64_t msScale = a.msScale.load(std::memory_order_relaxed);
    uint64_t expires = a.expires.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (a.seq.load(std::memory_order_relaxed) != seq) continue;
    // Unsigned: a counter below the anchor (never on synchronised processors) renews too.
    if (tsc - anchorTsc >= expires - anchorTsc) return msOf(renew(), us);
    unsigned __int128 since = static_cast<unsigned __int128>(tsc - anchorTsc) * msScale + fraction;
    int64_t ms = anchorMs + static_cast<int64_t>(since >> 64);
    if (us != nullptr)
      *us = ms * 1000 +
            static_cast<int64_t>(
                (static_cast<unsigned __int128>(static_cast<uint64_t>(since)) * 1000) >> 64);
    return ms;
  }
}

thread_local int64_t tTaskArrival = 0;

}  // namespace

void setTaskArrival(int64_t ns) { tTaskArrival = ns; }

int64_t takeTaskArrival() {
  int64_t ns = tTaskArrival;
  tTaskArrival = 0;
  return ns;
}

namespace {

// The clock in milliseconds, never stepping back, and in microseconds when `us` is not null
// (their millisecond the one returned: held at its start when the milliseconds were).
__attribute__((always_inline)) inline int64_t readMonotonic(int64_t* us) {
  Anchor& a = gAnchor;
  int64_t ms;
  switch (a.mode.load(std::memory_order_relaxed)) {
    case kCounter: ms = counterMs(us); break;
    case kKernel: ms = kernelMs(us); break;
    default: ms = msOf(renew(), us); break;
  }
  // A new anchor may start a few microseconds behind the previous extrapolation, and threads
  // may read in any order: the value never steps back.
  int64_t latest = a.latestMs.load(std::memory_order_relaxed);
  while (ms > latest) {
    if (a.latestMs.compare_exchange_weak(latest, ms, std::memory_order_relaxed)) return ms;
  }
  if (us != nullptr && ms < latest) *us = latest * 1000;
  return latest;
}

}  // namespace

int64_t monotonicMs() { return readMonotonic(nullptr); }

int64_t monotonicUs() {
  int64_t us;
  readMonotonic(&us);
  return us;
}

bool clockFromTsc() { return gAnchor.mode.load(std::memory_order_relaxed) == kCounter; }

}  // namespace dos
