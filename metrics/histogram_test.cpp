// Quantiles of the histogram copies, and the histogram families of the exposition.
#include "metrics/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "metrics/exposition.h"

namespace metrics {
namespace {

// Checks the histogram arithmetic against values whose true answers are known, and the text
// written for a histogram family. countsOf sorts raw values into an array shaped like a live row
// and takes it through copyFrom, so the tests of quantiles, differences and boundaries start from
// the same copying step as real rows. The family test bypasses this and passes its cumulative
// counts directly.
Counts countsOf(const std::vector<uint64_t>& values) {
  uint32_t live[area::kHistogramBuckets] = {};
  for (uint64_t v : values) ++live[area::bucketOf(v)];
  Counts c;
  c.copyFrom(live);
  return c;
}

TEST(HistogramQuantiles, WithinABucketOfTheTrueQuantile) {
  // Spreads of known shape: a constant, a uniform spread and a long-tailed one.
  std::mt19937_64 rng(7);
  std::vector<std::vector<uint64_t>> spreads(3);
  for (int i = 0; i < 20000; ++i) {
    spreads[0].push_back(30000);
    spreads[1].push_back(1000 + rng() % 9000);
    spreads[2].push_back(
        static_cast<uint64_t>(50 * std::exp(std::uniform_real_distribution<>(0, 8)(rng))));
  }
  for (auto& values : spreads) {
    Counts c = countsOf(values);
    // Sorted only for the exact answers: the quantile is then found by index and the largest value
    // is last.
    std::sort(values.begin(), values.end());
    for (double q : {0.5, 0.95, 0.99}) {
      double truth = static_cast<double>(values[static_cast<size_t>(q * (values.size() - 1))]);
      // An eighth of the value allows for the bucket's width and the 1 for rounding among small
      // values; a truth of 30000 tolerates 3751.
      EXPECT_NEAR(quantileUs(c, q), truth, truth / 8 + 1) << "q " << q;
    }
    // maxUs gives the end of the top bucket, so it may exceed the largest value by up to a
    // bucket's width but never fall below it.
    EXPECT_GE(maxUs(c), static_cast<double>(values.back()));
    EXPECT_LE(maxUs(c), static_cast<double>(values.back()) * 1.125 + 1);
  }
  EXPECT_EQ(quantileUs(Counts{}, 0.5), 0);
}

TEST(HistogramQuantiles, TheIntervalsCountsAreTheDifference) {
  Counts before = countsOf({10, 20, 3000});
  // Repeats the first list and adds one 3000 and one 500000, so the difference holds 2 counts, one
  // of them in the bucket of 3000.
  Counts after = countsOf({10, 20, 3000, 3000, 500000});
  Counts d = after.since(before);
  EXPECT_EQ(d.total, 2u);
  EXPECT_EQ(d.bucket[area::bucketOf(3000)], 1u);
  EXPECT_EQ(after.since(after).total, 0u);
  EXPECT_EQ(before.since(after).total, 0u);  // a copy that reads smaller adds nothing
}

TEST(HistogramExport, BoundariesAreBucketEndsFrom100usTo10s) {
  const std::vector<uint64_t>& b = exportBoundariesUs();
  // Five decades of three steps, from 100 us to 5 s, and 10 s alone make 16.
  ASSERT_EQ(b.size(), 16u);
  for (size_t i = 0; i < b.size(); ++i) {
    // bucketLow of bucketOf rounds down to a bucket's start, so only a value that is itself a
    // bucket edge comes back unchanged.
    EXPECT_EQ(area::bucketLow(area::bucketOf(b[i])), b[i]) << "not a bucket end: " << b[i];
    if (i > 0) {
      EXPECT_LT(b[i - 1], b[i]);
    }
  }
  // Snapping to the nearer end moves a boundary by at most half a bucket, a sixteenth of its
  // value.
  EXPECT_NEAR(b.front(), 100, 100 / 16.0);
  EXPECT_NEAR(b.back(), 10000000, 10000000 / 16.0);
  // Counts below a boundary: exactly the values below it.
  Counts c = countsOf({b[3] - 1, b[3], b[3] + 1});
  // b[3] itself starts the next bucket, so only b[3] - 1 is counted.
  EXPECT_EQ(countBelow(c, b[3]), 1u);
}

TEST(HistogramExport, FamilyWritesCumulativeBucketsInfCountAndSum) {
  Family f("kelvor_x_seconds", "help", MetricType::kHistogram);
  const double bounds[] = {0.001, 0.01};
  const uint64_t cumulative[] = {2, 5};
  // The counts are passed already cumulative: the 5 includes the 2, and the total of 7 leaves two
  // values above the last bound, seen only in `+Inf`.
  f.addHistogram(Labels{}.with("transaction", "INQY"), bounds, cumulative, 2, 7, 0.125);
  std::string text;
  f.appendTo(Format::kText, &text);
  EXPECT_EQ(text,
            "# HELP kelvor_x_seconds help\n"
            "# TYPE kelvor_x_seconds histogram\n"
            "kelvor_x_seconds_bucket{transaction=\"INQY\",le=\"0.001\"} 2\n"
            "kelvor_x_seconds_bucket{transaction=\"INQY\",le=\"0.01\"} 5\n"
            "kelvor_x_seconds_bucket{transaction=\"INQY\",le=\"+Inf\"} 7\n"
            "kelvor_x_seconds_count{transaction=\"INQY\"} 7\n"
            "kelvor_x_seconds_sum{transaction=\"INQY\"} 0.125\n");
  std::string om;
  f.appendTo(Format::kOpenMetrics, &om);
  EXPECT_NE(om.find("# TYPE kelvor_x_seconds histogram\n# UNIT kelvor_x_seconds seconds\n"),
            std::string::npos);
}

}  // namespace
}  // namespace metrics
