// The histogram segment: the run's third segment beside STATSAREA and STATSAREA2, with the
// response time and the queue wait of every task in microseconds, per transaction id.
//
// Layout (65,536 bytes): a 64-byte header, then kHistogramRows rows of 1,944 bytes. Row 0 is
// the overflow row (the tasks of a transaction that found no row of its own); the others are
// claimed one after another by the first task of a transaction id. A row's two histograms are
// log-linear: 8 buckets per power of two of microseconds, bucket i counting the values from
// bucketLow(i) up to bucketLow(i + 1); values of 2^32 us (71 minutes) and more count in the
// last bucket. The collector only adds (relaxed atomics); readers read without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace area {

inline constexpr const char kStatsArea3Name[] = "\\SHAREMEM\\V1R2\\S002\\KLVSTATS.DAT";

inline constexpr uint32_t kHistogramMagic = 0x3148564B;  // "KVH1"
inline constexpr int kHistogramSubBits = 3;              // 8 buckets per power of two
inline constexpr int kHistogramSub = 1 << kHistogramSubBits;
inline constexpr int kHistogramBuckets = (32 - kHistogramSubBits + 1) * kHistogramSub;  // 240
inline constexpr int kHistogramRows = 32;
inline constexpr int kOverflowRow = 0;

// fbHistograms bits: tasks that start while it is set are not counted (for comparisons).
inline constexpr uint8_t kHistogramsOff = 0x01;

// HistogramRow::state.
enum RowState : uint32_t { kRowFree = 0, kRowClaiming = 1, kRowReady = 2 };

#pragma pack(push, 1)
// clang-format off

struct HistogramHeader {
  uint32_t magic;               // 0: kHistogramMagic once set up (the last field written)
  uint16_t rows;                // 4: kHistogramRows
  uint16_t buckets;             // 6: kHistogramBuckets
  uint16_t subBuckets;          // 8: kHistogramSub
  uint8_t fbHistograms;         // 10: kHistogramsOff
  uint8_t reserved11[53];       // 11
};

struct HistogramRow {
  uint32_t state;               // 0: RowState; the overflow row is always ready
  char achTranid[4];            // 4: set before state turns ready; blanks for the overflow row
  uint8_t reserved8[8];         // 8
  uint64_t usWaitSum;           // 16: sum of the queue waits
  uint32_t response[kHistogramBuckets];  // 24
  uint32_t wait[kHistogramBuckets];      // 984
};

struct HistogramSegment {
  HistogramHeader header;       // 0
  HistogramRow rows[kHistogramRows];  // 64
};

// clang-format on
#pragma pack(pop)

static_assert(sizeof(HistogramHeader) == 64);
static_assert(offsetof(HistogramHeader, rows) == 4);
static_assert(offsetof(HistogramHeader, buckets) == 6);
static_assert(offsetof(HistogramHeader, subBuckets) == 8);
static_assert(offsetof(HistogramHeader, fbHistograms) == 10);
static_assert(sizeof(HistogramRow) == 1944);
static_assert(offsetof(HistogramRow, achTranid) == 4);
static_assert(offsetof(HistogramRow, usWaitSum) == 16);
static_assert(offsetof(HistogramRow, response) == 24);
static_assert(offsetof(HistogramRow, wait) == 984);
static_assert(offsetof(HistogramSegment, rows) == 64);
static_assert(sizeof(HistogramSegment) <= 65536);

// The bucket of a value in microseconds. Cannot fail.
constexpr int bucketOf(uint64_t us) {
  if (us < kHistogramSub) return static_cast<int>(us);
  if (us >> 32) return kHistogramBuckets - 1;
  int e = 63 - __builtin_clzll(us);  // the power of two, >= kHistogramSubBits
  return ((e - kHistogramSubBits + 1) << kHistogramSubBits) |
         static_cast<int>((us >> (e - kHistogramSubBits)) & (kHistogramSub - 1));
}

// The lowest value of bucket i (0 <= i <= kHistogramBuckets; the last gives 2^32, the end of
// the last bucket's regular range).
constexpr uint64_t bucketLow(int i) {
  if (i < kHistogramSub) return static_cast<uint64_t>(i);
  int e = (i >> kHistogramSubBits) + kHistogramSubBits - 1;
  return static_cast<uint64_t>(kHistogramSub + (i & (kHistogramSub - 1)))
         << (e - kHistogramSubBits);
}

static_assert(bucketOf(7) == 7 && bucketOf(8) == 8 && bucketOf(15) == 15 && bucketOf(16) == 16);
static_assert(bucketLow(kHistogramBuckets) == uint64_t{1} << 32);
static_assert(bucketOf((uint64_t{1} << 32) - 1) == kHistogramBuckets - 1);

// Sets up a freshly created segment (all zero before): the overflow row, then the header,
// magic last. Cannot fail.
inline void initialiseHistograms(HistogramSegment* s) {
  HistogramRow& overflow = s->rows[kOverflowRow];
  for (char& c : overflow.achTranid) c = ' ';
  overflow.state = kRowReady;
  s->header.rows = kHistogramRows;
  s->header.buckets = kHistogramBuckets;
  s->header.subBuckets = kHistogramSub;
  __atomic_store_n(&s->header.magic, kHistogramMagic, __ATOMIC_RELEASE);
}

// Whether a mapped segment is a set-up histogram segment of this layout.
inline bool histogramsReady(const HistogramSegment* s) {
  return __atomic_load_n(&s->header.magic, __ATOMIC_ACQUIRE) == kHistogramMagic &&
         s->header.rows == kHistogramRows && s->header.buckets == kHistogramBuckets &&
         s->header.subBuckets == kHistogramSub;
}

// Waits up to timeoutMs milliseconds for the segment's creator to set it up; false when it did
// not.
bool waitHistogramsReady(const HistogramSegment* s, int timeoutMs);

// The row of a transaction id, claimed when it has none; the overflow row when every row is
// taken. Lock-free: rows are claimed in order, and a claim in progress is waited for (briefly:
// one that does not end, its claimer dead, is passed over). Cannot fail.
HistogramRow* histogramRowOf(HistogramSegment* s, const char tranid[4]);

}  // namespace area
