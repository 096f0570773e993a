// KLVTDDSP, transient data: one row per queue and transaction with its READQ, WRITEQ and
// DELETEQ requests. Key bytes below the blank show as blanks here.
#include "displays/frame/table.h"

namespace {

using namespace displays;

int count(const area::Area& a, Screen*) { return countQueueRows(a, area::kTdQueueList); }

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQueueRows(a, area::kTdQueueList, ' ', pageStart, rows);
}

constexpr TableDisplay kDisplay{"KLVD",
                                "Transient Data",
                                {nullptr, kQueueHeading1, kQueueHeading2, nullptr},
                                kMsgLostPrimary,
                                count,
                                placeRows,
                                nullptr};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
