// One scrape of orvo metrics over a statistics area whose two segments are full of records:
// the time to read the area into metric families and write them out, and the exposition's size;
// and the dashboard's JSON summary of the same area, as a ratio to the text scrape (the anchor,
// timed in the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "area/area_testing.h"
#include "metrics/collect.h"
#include "metrics/dashboard.h"
#include "metrics/fleet.h"
#include "metrics/metrics_testing.h"

namespace {

// Both segments filled with records. `mix` false: file-use records only (20 series each, the
// most of any record); true: every kind of record in turn.
class FullArea {
 public:
  explicit FullArea(bool mix) {
    region_.running(true);
    const area::ListDef lists[] = {area::kFileUseList, area::kTranList,     area::kTsQueueList,
                                   area::kTdQueueList, area::kIntervalList, area::kProgramUseList,
                                   area::kAbendList,   area::kProcessList};
    for (uint32_t n = 0;; ++n) {
      const area::ListDef& list = mix ? lists[n % std::size(lists)] : area::kFileUseList;
      char key[area::kKeyLen + 1];
      std::snprintf(key, sizeof key, "N%07uT%03u", n, n % 1000);
      if (&list == &area::kTranList) std::snprintf(key, sizeof key, "%04X        ", n & 0xFFFF);
      if (&list == &area::kProcessList) {
        area::makeProcessKey(reinterpret_cast<uint8_t*>(key), static_cast<uint16_t>(n));
      }
      area::Ref r = area::find_or_insert(made_.a, list, key);
      if (r == 0) break;
      uint8_t* rec = made_.a.at(r);
      for (uint16_t i = sizeof(area::ListLink); i + 4 <= list.recordSize; i += 4)
        *reinterpret_cast<uint32_t*>(rec + i) = n + i;
      if (&list == &area::kAbendList) std::memcpy(rec + 16, "ASRA", 4);
      ++records_;
    }
  }
  const std::string& region() const { return region_.path(); }
  size_t records() const { return records_; }

 private:
  testing_support::ScopedNamespace ns_{"bench"};
  metrics::testing::FakeRegion region_;
  testing_support::TestArea made_{1};
  size_t records_ = 0;
};

void scrape(benchmark::State& state, bool mix, metrics::Format format) {
  FullArea full(mix);
  metrics::Collector collector(full.region());
  size_t bytes = 0, series = 0;
  for (auto _ : state) {
    std::string out = collector.scrape(format);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  std::string text = collector.scrape(metrics::Format::kText);
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at)
    series += at + 1 < text.size() && text[at + 1] != '#';
  state.counters["records"] = static_cast<double>(full.records());
  state.counters["series"] = static_cast<double>(series);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The exporter's whole page over the full area: each region's scrape with its region label on
// every series, then (for more than one) their merge (`regions` collectors over one area).
void page(benchmark::State& state, bool mix, int regions) {
  FullArea full(mix);
  std::vector<std::unique_ptr<metrics::Collector>> collectors;
  for (int i = 0; i < regions; ++i)
    collectors.push_back(std::make_unique<metrics::Collector>(full.region()));
  const std::string names[] = {"BANK", "TEST"};
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::string> texts;
    for (int i = 0; i < regions; ++i) {
      metrics::ConstantLabel region("region", names[i]);
      texts.push_back(collectors[i]->scrape(metrics::Format::kOpenMetrics));
    }
    std::string out = regions == 1 ? std::move(texts.front())
                                   : metrics::mergeExpositions(
                                         std::vector<std::string_view>(texts.begin(), texts.end()),
                                         metrics::Format::kOpenMetrics);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["records"] = static_cast<double>(full.records() * regions);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_PageFileUseOneRegion(benchmark::State& s) { page(s, false, 1); }
void BM_PageMixedOneRegion(benchmark::State& s) { page(s, true, 1); }
void BM_PageMixedTwoRegions(benchmark::State& s) { page(s, true, 2); }

void BM_ScrapeFileUseText(benchmark::State& s) { scrape(s, false, metrics::Format::kText); }
void BM_ScrapeFileUseOpenMetrics(benchmark::State& s) {
  scrape(s, false, metrics::Format::kOpenMetrics);
}
void BM_ScrapeMixedText(benchmark::State& s) { scrape(s, true, metrics::Format::kText); }
void BM_ScrapeMixedOpenMetrics(benchmark::State& s) {
  scrape(s, true, metrics::Format::kOpenMetrics);
}
// The summary as /api/v1/summary answers it (the area mapped, read and written as JSON).
void summary(benchmark::State& state, bool mix) {
  FullArea full(mix);
  metrics::Collector collector(full.region());
  metrics::Dashboard dashboard(full.region(), "/nonexistent");
  using Clock = std::chrono::steady_clock;
  auto perCall = [](int n, auto call) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) call();
    return std::chrono::duration<double>(Clock::now() - start).count() / n;
  };
  double scrapeTime = perCall(20, [&] {
    std::string out = collector.scrape(metrics::Format::kText);
    benchmark::DoNotOptimize(out.data());
  });
  size_t bytes = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    std::optional<metrics::HttpResponse> r = dashboard.get("/api/v1/summary");
    bytes = r->body.size();
    benchmark::DoNotOptimize(r->body.data());
  }
  double summaryTime =
      std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
  state.counters["records"] = static_cast<double>(full.records());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["scrape_ms"] = 1000 * scrapeTime;
  state.counters["vs_scrape"] = summaryTime / scrapeTime;
}

void BM_SummaryFileUse(benchmark::State& s) { summary(s, false); }
void BM_SummaryMixed(benchmark::State& s) { summary(s, true); }

BENCHMARK(BM_ScrapeFileUseText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeFileUseOpenMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeMixedText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeMixedOpenMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageFileUseOneRegion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMixedOneRegion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMixedTwoRegions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryFileUse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryMixed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
