// KLVFCDSP, file control: one row per file and transaction with its READ, WRITE, REWRITE,
// DELETE and UNLOCK requests.
#include "displays/frame/table.h"

namespace {

using namespace displays;

int count(const area::Area& a, Screen*) {
  return countQualifying(a, area::kFileUseList, everyRecord);
}

void formatRow(const area::Area& a, const uint8_t* raw, char* out, size_t cap) {
  formatFileUseRow(a, raw, area::kFileRequestSlots, out, cap);
}

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQualifying(a, area::kFileUseList, pageStart, rows, everyRecord, formatRow);
}

constexpr TableDisplay kDisplay{
    "KLVF",
    "File Control",
    {nullptr, "File    Xactn R      Read     Write   Rewrite    Delete    Unlock", "name     name",
     nullptr},
    kMsgLostPrimary,
    count,
    placeRows,
    nullptr};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
