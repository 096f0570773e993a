// The histogram segment's buckets and its rows: every value in the bucket whose bounds hold
// it, rows claimed once per transaction id also by processes at once, the overflow row when
// every row is taken.
#include "area/histograms.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

namespace area {
namespace {

TEST(HistogramBuckets, EveryValueLiesInItsBucketAndBucketsAreNarrow) {
  // Exact below 8 us, then 8 per power of two; the range's end in the last bucket.
  const uint64_t values[] = {0,   1,   7,    8,    9,    15,    16,       17,
                             100, 999, 1000, 1023, 1024, 30000, 1u << 20, (1ull << 32) - 1};
  for (uint64_t v : values) {
    int b = bucketOf(v);
    ASSERT_GE(b, 0) << v;
    ASSERT_LT(b, kHistogramBuckets) << v;
    EXPECT_LE(bucketLow(b), v) << v;
    EXPECT_LT(v, bucketLow(b + 1)) << v;
    // A bucket is at most 1/8 of its lower bound wide (exact ones are 1 wide).
    EXPECT_LE(bucketLow(b + 1) - bucketLow(b), std::max<uint64_t>(1, bucketLow(b) / 8)) << v;
  }
  EXPECT_EQ(bucketOf(uint64_t{1} << 40), kHistogramBuckets - 1);  // past the range: the last
  for (int b = 0; b < kHistogramBuckets; ++b) {
    ASSERT_LT(bucketLow(b), bucketLow(b + 1)) << b;
    EXPECT_EQ(bucketOf(bucketLow(b)), b) << b;
    EXPECT_EQ(bucketOf(bucketLow(b + 1) - 1), b) << b;
  }
}

// A segment in memory shared with forked children, set up as the collector sets it up.
struct SharedSegment {
  SharedSegment() {
    void* p = mmap(nullptr, sizeof(HistogramSegment), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    s = static_cast<HistogramSegment*>(p);
    initialiseHistograms(s);
  }
  ~SharedSegment() { munmap(s, sizeof(HistogramSegment)); }
  HistogramSegment* s;
};

TEST(HistogramRows, OneRowPerTransactionIdThenTheOverflowRow) {
  SharedSegment seg;
  ASSERT_TRUE(histogramsReady(seg.s));
  HistogramRow* inqy = histogramRowOf(seg.s, "INQY");
  EXPECT_NE(inqy, &seg.s->rows[kOverflowRow]);
  EXPECT_EQ(histogramRowOf(seg.s, "INQY"), inqy);
  EXPECT_NE(histogramRowOf(seg.s, "UPDT"), inqy);
  char id[5];
  for (int i = 2; i < kHistogramRows - 1; ++i) {
    std::snprintf(id, sizeof id, "T%03d", i);
    EXPECT_NE(histogramRowOf(seg.s, id), &seg.s->rows[kOverflowRow]) << id;
  }
  EXPECT_EQ(histogramRowOf(seg.s, "LAST"), &seg.s->rows[kOverflowRow]);  // every row taken
  EXPECT_EQ(histogramRowOf(seg.s, "INQY"), inqy);                        // the old still found
  EXPECT_EQ(std::memcmp(seg.s->rows[kOverflowRow].achTranid, "    ", 4), 0);
}

TEST(HistogramRows, ProcessesClaimingAtOnceMakeOneRowPerId) {
  SharedSegment seg;
  constexpr int kProcs = 8;
  for (int round = 0; round < 20; ++round) {
    std::memset(seg.s, 0, sizeof *seg.s);
    initialiseHistograms(seg.s);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
      pid_t k = fork();
      if (k == 0) {
        // Each process claims the same ten ids, in an order of its own.
        for (int i = 0; i < 10; ++i) {
          char id[5];
          std::snprintf(id, sizeof id, "X%03d", (i * (p + 1)) % 10);
          __atomic_fetch_add(&histogramRowOf(seg.s, id)->response[0], 1, __ATOMIC_RELAXED);
        }
        _exit(0);
      }
      kids.push_back(k);
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    std::set<std::string> ids;
    uint64_t counted = 0;
    for (int i = 1; i < kHistogramRows; ++i) {
      const HistogramRow& r = seg.s->rows[i];
      if (r.state != kRowReady) continue;
      EXPECT_TRUE(ids.insert(std::string(r.achTranid, 4)).second) << "a second row of an id";
      counted += r.response[0];
    }
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(counted, uint64_t{kProcs} * 10);
  }
}

}  // namespace
}  // namespace area
