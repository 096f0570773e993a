// KLVBUDSP, bucket control: one row per application clock that was started, per transaction,
// with its starts, stops, total and average seconds.
//
// Paging counts clocks, but the page start is skipped by whole transaction records: the rows
// of a page begin with the first clock of the record where the skip stopped, so the clocks of
// a record that straddles a page end are shown on neither page.
#include <cstdio>

#include "displays/frame/table.h"

namespace {

using namespace displays;

constexpr char kRowFormat[] = "Clock(%1d) %.4s %9ld %9ld %9.2f %9.3f";
constexpr char kMsgNoData[] = "No Bucket data to display";
constexpr int kClocks = 4;
constexpr char kLostInitialStorage[] = "Addressability lost to initial Kelvor storage";

int startedClocks(const area::TranRecord* r) {
  int n = 0;
  for (int c = 0; c < kClocks; ++c)
    if (r->cClockStarts[c] != 0) ++n;
  return n;
}

int count(const area::Area& a, Screen* screen) {
  int n = 0;
  area::forEachRecord(a, area::kTranList, [&](uint8_t* rec) {
    n += startedClocks(reinterpret_cast<const area::TranRecord*>(rec));
    return true;
  });
  if (n == 0) screen->message(kMsgNoData);
  return n;
}

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  int skipped = 0;
  int rowCount = 0;
  area::forEachRecord(a, area::kTranList, [&](uint8_t* raw) {
    auto* r = reinterpret_cast<const area::TranRecord*>(raw);
    if (skipped < pageStart) {
      skipped += startedClocks(r);
      return true;
    }
    for (int c = 0; c < kClocks; ++c) {
      uint32_t started = r->cClockStarts[c];
      if (started == 0) continue;
      uint32_t total = r->msClockTotal[c];
      float totalSeconds = static_cast<float>(total) * 0.001f;
      double average = total / static_cast<double>(started) * 0.001;
      char text[kRowCapacity];
      std::snprintf(text, sizeof text, kRowFormat, c + 1,
                    reinterpret_cast<const char*>(r->link.key), counter(started),
                    counter(r->cClockStops[c]), static_cast<double>(totalSeconds), average);
      if (++rowCount <= kRowsPerPage) rows->place(text);
    }
    return rowCount <= kRowsPerPage;
  });
}

constexpr TableDisplay kDisplay{"KLVE",
                                "     Bucket Control",
                                {nullptr, "Bucket  Xactn     Times     Times     Total   Average",
                                 "number   name   started   stopped     (secs)   (secs)", nullptr},
                                kLostInitialStorage,
                                count,
                                placeRows,
                                nullptr};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
