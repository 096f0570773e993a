// klvclock: the application clocks, the interface a user transaction program includes.
//
// Each transaction has four clocks, numbered 1 to 4. _KLVCLOCK('B', n) starts clock n of the
// running transaction, _KLVCLOCK('E', n) stops it; the time between is added to the clock's
// total and starts and stops are counted in the statistics area. Mistakes (a number outside
// 1 to 4, a start of a running clock, a stop of a stopped one, another action) are written to
// klvstats.err and otherwise ignored. The result is 0 and carries no information.
//
// Link the program with build/lib/klvclock.so (its only export is _KLVCLOCK).
#pragma once

#include <cstdint>

extern "C" int16_t _KLVCLOCK(uint16_t action, uint16_t number);
