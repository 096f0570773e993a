// KLVKCDSP, task control: one row per transaction that has run, with its share of all runs,
// its average, shortest and longest time and its abends.
#include <cstdio>

#include "area/rules.h"
#include "displays/frame/table.h"

namespace {

using namespace displays;

// The precision in %.4s bounds the read of the name, so its four characters need no terminating
// zero.
constexpr char kRowFormat[] = "         %.4s %.1s %9ld %9.2f %9.2f %9.2f %9.2f %9ld";

// Filters both the count and the rows, so the paging and the page contents agree. It also keeps
// out transactions without runs, whose average in formatRow would divide by zero.
bool hasRun(const uint8_t* rec) {
  return reinterpret_cast<const area::TranRecord*>(rec)->cRuns != 0;
}

int count(const area::Area& a, Screen*) { return countQualifying(a, area::kTranList, hasRun); }

void formatRow(const area::Area& a, const uint8_t* raw, char* out, size_t cap) {
  auto* r = reinterpret_cast<const area::TranRecord*>(raw);
  // The list's head record carries the runs of all transactions together, so a row gets its share
  // without another walk: 3 runs of 4 give 75.00.
  const uint32_t allRuns = a.fixedAs<area::TranRecord>(area::kTranList.head)->cRuns;
  char name[area::kKeyLen];
  area::printableKey(r->link.key, name);
  uint32_t runs = r->cRuns;
  double percent = runs * 100.0 / allRuns;
  // Dividing milliseconds by runs times 1000 gives seconds per run in one step: 4500 ms in 3 runs
  // is 4500 / 3000 = 1.50.
  double average = r->msTotal / static_cast<double>(static_cast<uint32_t>(runs * 1000u));
  std::snprintf(out, cap, kRowFormat, name,
                area::remoteFlag(area::isRemoteSysid(a, r->achTranSysid)), counter(runs), percent,
                average, secondsSingleFactor(r->msMin), secondsSingleFactor(r->msMax),
                counter(r->cAbends));
}

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQualifying(a, area::kTranList, pageStart, rows, hasRun, formatRow);
}

constexpr TableDisplay kDisplay{
    "KLVK",
    "      Task Control",
    {nullptr, "Transaction   R     Times   Percent   Average  Shortest   Longest     Times",
     "       name           Run     total    (secs)    (secs)    (secs)   Abended", nullptr},
    kMsgLostPrimary,
    count,
    placeRows,
    nullptr};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
