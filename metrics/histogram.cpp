// Copies of the histogram segment's rows, their quantiles and the exporter's boundaries.
#include "metrics/histogram.h"

#include "metrics/collect.h"

#include <cstring>

namespace metrics {

// Turns the live counters of the histogram segment into private copies and computes on those.
// readHistograms fills each row through copyFrom, and the differences, quantiles, maxima and
// boundary counts then work on copies alone. Buckets are loaded one by one while writers may go on
// counting, so a copy is no snapshot of one instant; its total is summed from the loaded values
// and so agrees with its own buckets. Bucket i covers bucketLow(i) up to, not including,
// bucketLow(i + 1), so bucketLow must also answer for kHistogramBuckets.
void Counts::copyFrom(const uint32_t* live) {
  total = 0;
  for (int i = 0; i < area::kHistogramBuckets; ++i) {
    bucket[i] = __atomic_load_n(&live[i], __ATOMIC_RELAXED);
    total += bucket[i];
  }
}

Counts Counts::since(const Counts& earlier) const {
  Counts d;
  for (int i = 0; i < area::kHistogramBuckets; ++i) {
    // The counts are unsigned: 3 now against 5 earlier would wrap to a huge number instead of
    // giving 0.
    d.bucket[i] = bucket[i] > earlier.bucket[i] ? bucket[i] - earlier.bucket[i] : 0;
    d.total += d.bucket[i];
  }
  return d;
}

std::string trimmedId(const void* bytes, size_t n) {
  auto* b = static_cast<const char*>(bytes);
  while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == '\0')) --n;
  return std::string(b, n);
}

std::vector<HistogramRow> readHistograms(const area::HistogramSegment* s) {
  std::vector<HistogramRow> rows;
  if (s == nullptr || !area::histogramsReady(s)) return rows;
  for (int i = 0; i < area::kHistogramRows; ++i) {
    const area::HistogramRow& live = s->rows[i];
    // The acquire load keeps the reads of the row's other fields from moving ahead of this check.
    if (__atomic_load_n(&live.state, __ATOMIC_ACQUIRE) != area::kRowReady) continue;
    HistogramRow r;
    r.overflow = i == area::kOverflowRow;
    r.tranid = r.overflow ? kOverflowLabel : trimmedId(live.achTranid, 4);
    r.response.copyFrom(live.response);
    r.wait.copyFrom(live.wait);
    r.usWaitSum = __atomic_load_n(&live.usWaitSum, __ATOMIC_RELAXED);
    if (r.overflow && r.response.total == 0 && r.wait.total == 0) continue;
    rows.push_back(std::move(r));
  }
  return rows;
}

double quantileUs(const Counts& c, double q) {
  if (c.total == 0) return 0;
  double rank = q * static_cast<double>(c.total);
  uint64_t below = 0;
  for (int i = 0; i < area::kHistogramBuckets; ++i) {
    // Skipping empty buckets also prevents 0/0 below when q is 0 and the first bucket is empty.
    if (c.bucket[i] == 0) continue;
    if (static_cast<double>(below + c.bucket[i]) >= rank) {
      double lo = static_cast<double>(area::bucketLow(i));
      double hi = static_cast<double>(area::bucketLow(i + 1));
      // With 4 counts in one bucket and 6 in the next, q = 0.5 gives rank 5, so the result lies (5
      // - 4) / 6 of the way into the second.
      double within = (rank - static_cast<double>(below)) / static_cast<double>(c.bucket[i]);
      return lo + (hi - lo) * (within < 0 ? 0 : within);
    }
    below += c.bucket[i];
  }
  return static_cast<double>(area::bucketLow(area::kHistogramBuckets));
}

double maxUs(const Counts& c) {
  for (int i = area::kHistogramBuckets - 1; i >= 0; --i)
    if (c.bucket[i] != 0) return static_cast<double>(area::bucketLow(i + 1));
  return 0;
}

const std::vector<uint64_t>& exportBoundariesUs() {
  static const std::vector<uint64_t> kBoundaries = [] {
    std::vector<uint64_t> b;
    for (uint64_t decade = 100; decade <= 10000000; decade *= 10) {
      for (uint64_t nominal : {decade, decade * 5 / 2, decade * 5}) {
        // Ends the last decade after 10 s itself; the earlier decades give three boundaries each.
        if (nominal > 10000000) break;
        int i = area::bucketOf(nominal);
        uint64_t lo = area::bucketLow(i), hi = area::bucketLow(i + 1);
        // Takes the nearer end, the lower on a tie: in a bucket from 96 to 104, 100 becomes 96.
        // Boundaries have to be bucket ends because countBelow cannot split a bucket.
        b.push_back(nominal - lo <= hi - nominal ? lo : hi);
      }
    }
    return b;
  }();
  return kBoundaries;
}

uint64_t countBelow(const Counts& c, uint64_t boundaryUs) {
  uint64_t n = 0;
  // A bucket ending exactly at the boundary counts; one that straddles it is left out whole.
  for (int i = 0; i < area::kHistogramBuckets && area::bucketLow(i + 1) <= boundaryUs; ++i)
    n += c.bucket[i];
  return n;
}

}  // namespace metrics
