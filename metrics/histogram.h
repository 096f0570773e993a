// Reading the histogram segment: rows copied out of the live segment, their quantiles, and the
// fixed bucket boundaries the exporter writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "area/histograms.h"

namespace metrics {

// One histogram's counts, copied; the difference of two copies is what the interval added.
struct Counts {
  uint64_t bucket[area::kHistogramBuckets] = {};
  uint64_t total = 0;
  void copyFrom(const uint32_t* live);
  // The counts added since `earlier` (a bucket that reads smaller, a read that met a write
  // half-done, adds nothing).
  Counts since(const Counts& earlier) const;
};

// A row of the segment: its transaction id (blank-trimmed; "(overflow)" for the overflow row),
// response and queue-wait counts, and the sum of the queue waits in microseconds.
struct HistogramRow {
  std::string tranid;
  bool overflow = false;
  Counts response;
  Counts wait;
  uint64_t usWaitSum = 0;
};

// A transaction id (or another name field) without its trailing blanks and NULs, as rows and
// records are matched by it.
std::string trimmedId(const void* bytes, size_t n);

// The ready rows of a mapped segment, the overflow row only when it counted anything; empty
// for a null or not set-up segment. Reads without a lock. Cannot fail.
std::vector<HistogramRow> readHistograms(const area::HistogramSegment* s);

// The value in microseconds below which the fraction q (0..1) of the counts lie, interpolated
// linearly inside its bucket; 0 when there are no counts. Off from the true quantile by at
// most a bucket's width (1/8 of its power of two, 12.5%).
double quantileUs(const Counts& c, double q);

// The upper end in microseconds of the highest bucket with a count (the largest value seen,
// to a bucket); 0 when none.
double maxUs(const Counts& c);

// The exporter's bucket boundaries: the bucket ends nearest to 100 us, 250 us, 500 us, 1 ms,
// ... 10 s (1-2.5-5 steps), in microseconds, ascending.
const std::vector<uint64_t>& exportBoundariesUs();

// How many counts lie below `boundaryUs` (a bucket end). Cannot fail.
uint64_t countBelow(const Counts& c, uint64_t boundaryUs);

}  // namespace metrics
