// Waiting for the histogram segment to be set up, and claiming the row of a transaction id in it.
#include "area/histograms.h"

#include <unistd.h>

#include <cstring>

namespace area {

bool waitHistogramsReady(const HistogramSegment* s, int timeoutMs) {
  for (int waited = 0;; ++waited) {
    if (histogramsReady(s)) return true;
    if (waited >= timeoutMs) return false;
    usleep(1000);
  }
}

HistogramRow* histogramRowOf(HistogramSegment* s, const char tranid[4]) {
  // A claimer writes four bytes between its claim and ready: this many looks at a row that
  // stays claimed mean its claimer died there.
  constexpr int kClaimWaits = 1 << 16;
  for (int i = kOverflowRow + 1; i < kHistogramRows; ++i) {
    HistogramRow& row = s->rows[i];
    uint32_t state = __atomic_load_n(&row.state, __ATOMIC_ACQUIRE);
    if (state == kRowFree) {
      uint32_t expected = kRowFree;
      if (__atomic_compare_exchange_n(&row.state, &expected, kRowClaiming, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_ACQUIRE)) {
        std::memcpy(row.achTranid, tranid, 4);
        __atomic_store_n(&row.state, kRowReady, __ATOMIC_RELEASE);
        return &row;
      }
      state = expected;
    }
    for (int waited = 0; state == kRowClaiming && waited < kClaimWaits; ++waited) {
      __builtin_ia32_pause();
      state = __atomic_load_n(&row.state, __ATOMIC_ACQUIRE);
    }
    if (state == kRowReady && std::memcmp(row.achTranid, tranid, 4) == 0) return &row;
  }
  return &s->rows[kOverflowRow];
}

}  // namespace area
