// KLVTSDSP, temporary storage: one row per queue and transaction with its READQ, WRITEQ and
// DELETEQ requests.
#include "displays/frame/table.h"

namespace {

using namespace displays;

int count(const area::Area& a, Screen*) { return countQueueRows(a, area::kTsQueueList); }

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQueueRows(a, area::kTsQueueList, '.', pageStart, rows);
}

constexpr TableDisplay kDisplay{"KLVQ",
                                "Temporary Storage",
                                {nullptr, kQueueHeading1, kQueueHeading2, nullptr},
                                kMsgLostPrimary,
                                count,
                                placeRows,
                                nullptr};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
