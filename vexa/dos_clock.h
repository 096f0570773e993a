// The kernel layer's monotonic clock: CLOCK_MONOTONIC, read from the processor's time-stamp
// counter where that is as safe as the kernel's own clock.
#pragma once

#include <cstdint>

namespace dos {

// Milliseconds of CLOCK_MONOTONIC (the same epoch, so the same 32-bit wrap of the millisecond
// counter). Never goes backwards within a process. Cannot fail.
//
// The time-stamp counter is used only when the processor reports an invariant counter and the
// kernel's current clocksource is "tsc" (the kernel then keeps the counters of all processors
// in step, or it would have left that clocksource). The counter is anchored to the kernel's
// clock, extrapolated for at most a second and anchored again; an anchor that finds the
// extrapolation more than 1 ms off, or the clocksource changed, ends its use in this process
// for good, and every later read asks the kernel.
int64_t monotonicMs();

// Microseconds of the same clock, read as monotonicMs reads it: the same value divided by 1000
// (so a read counts as a millisecond read too). Within a millisecond, two reads may step back
// by the few microseconds a new anchor can differ from the previous extrapolation: a caller
// takes a negative span as 0. Cannot fail.
int64_t monotonicUs();

// The arrival at the server of the task the calling thread starts next (CLOCK_MONOTONIC
// nanoseconds), left by the server right before the task starts and taken (reset to 0) by the
// collector at the task's start: 0 when none was left. Cannot fail.
void setTaskArrival(int64_t ns);
int64_t takeTaskArrival();

// Whether reads come from the time-stamp counter now (false before the first anchoring, when
// the conditions are not met, and after a fall-back). For tests and benchmarks.
bool clockFromTsc();

}  // namespace dos
