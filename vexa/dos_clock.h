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

// Whether reads come from the time-stamp counter now (false before the first anchoring, when
// the conditions are not met, and after a fall-back). For tests and benchmarks.
bool clockFromTsc();

}  // namespace dos
