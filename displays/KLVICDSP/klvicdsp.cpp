// KLVICDSP, interval control: one row per started and issuing transaction with its STARTs,
// RETRIEVEs and CANCELs. Key bytes below the blank show as blanks here.
#include "displays/frame/table.h"

namespace {

using namespace displays;

int count(const area::Area& a, Screen*) {
  return countQualifying(a, area::kIntervalList, everyRecord);
}

void formatRow(const area::Area&, const uint8_t* raw, char* out, size_t cap) {
  auto* r = reinterpret_cast<const area::IntervalRecord*>(raw);
  formatNamesAndThreeCounts(out, cap, r->link.key, ' ', r->cStart, r->cRetrieve, r->cCancel);
}

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQualifying(a, area::kIntervalList, pageStart, rows, everyRecord, formatRow);
}

constexpr TableDisplay kDisplay{
    "KLVI",
    "Interval Control",
    {nullptr, "Xactn   Xactn     Start  Retrieve    Cancel", "started  name", nullptr},
    kMsgLostPrimary,
    count,
    placeRows,
    nullptr};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
