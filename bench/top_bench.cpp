// One refresh of orvo top over a statistics area whose two segments are full of records (every
// kind in turn) and a histogram segment with every row taken and every bucket counted: the time
// to take a sample and make and render its screen, beside one scrape of the exporter over the
// same area (the anchor, built in the same run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "area/area_testing.h"
#include "metrics/collect.h"
#include "metrics/metrics_testing.h"
#include "top/top.h"

namespace {

class FullArea {
 public:
  FullArea() {
    region_.running(true);
    const area::ListDef lists[] = {area::kFileUseList, area::kTranList,     area::kTsQueueList,
                                   area::kTdQueueList, area::kIntervalList, area::kProgramUseList,
                                   area::kAbendList,   area::kProcessList};
    for (uint32_t n = 0;; ++n) {
      const area::ListDef& list = lists[n % std::size(lists)];
      char key[area::kKeyLen + 1];
      std::snprintf(key, sizeof key, "N%07uT%03u", n, n % 1000);
      if (&list == &area::kTranList) std::snprintf(key, sizeof key, "%04X        ", n & 0xFFFF);
      if (&list == &area::kProcessList)
        area::makeProcessKey(reinterpret_cast<uint8_t*>(key), static_cast<uint16_t>(n));
      area::Ref r = area::find_or_insert(made_.a, list, key);
      if (r == 0) break;
      uint8_t* rec = made_.a.at(r);
      for (uint16_t i = sizeof(area::ListLink); i + 4 <= list.recordSize; i += 4)
        *reinterpret_cast<uint32_t*>(rec + i) = n + i;
      if (&list == &area::kAbendList) std::memcpy(rec + 16, "ASRA", 4);
    }
    if (dos::allocShrSeg(area::kStatsArea3Name, 0, &sel_) != 0) std::abort();
    auto* h = reinterpret_cast<area::HistogramSegment*>(dos::segmentAddress(sel_));
    area::initialiseHistograms(h);
    for (int i = 1; i < area::kHistogramRows; ++i) {
      char id[5];
      std::snprintf(id, sizeof id, "%04X", i * 8);
      area::HistogramRow* row = area::histogramRowOf(h, id);
      for (int b = 0; b < area::kHistogramBuckets; ++b) row->response[b] = row->wait[b] = b + 1;
    }
  }
  ~FullArea() { dos::freeSeg(sel_); }
  const std::string& region() const { return region_.path(); }

 private:
  uint16_t sel_ = 0;
  testing_support::ScopedNamespace ns_{"bench"};
  metrics::testing::FakeRegion region_;
  testing_support::TestArea made_{1};
};

void BM_TopRefresh(benchmark::State& state) {
  FullArea full;
  top::Sampler sampler(nullptr);
  top::View view;
  size_t bytes = 0;
  for (auto _ : state) {
    top::Screen s = sampler.next();
    std::string text = top::render(s, view, full.region(), true);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TopRefresh)->Unit(benchmark::kMillisecond);

void BM_ExporterScrapeAnchor(benchmark::State& state) {
  FullArea full;
  metrics::Collector collector(full.region());
  for (auto _ : state) {
    std::string out = collector.scrape(metrics::Format::kText);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ExporterScrapeAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
