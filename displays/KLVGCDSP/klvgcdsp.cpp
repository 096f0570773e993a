// KLVGCDSP, file control for browse requests: one row per file and transaction with its
// STARTBR, READNEXT, READPREV, RESETBR and ENDBR requests.
#include "displays/frame/table.h"

namespace {

using namespace displays;

int count(const area::Area& a, Screen*) {
  return countQualifying(a, area::kFileUseList, everyRecord);
}

void formatRow(const area::Area& a, const uint8_t* raw, char* out, size_t cap) {
  formatFileUseRow(a, raw, area::kFileBrowseSlots, out, cap);
}

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQualifying(a, area::kFileUseList, pageStart, rows, everyRecord, formatRow);
}

constexpr TableDisplay kDisplay{
    "KLVG",
    "File Control(Browse)",
    {nullptr, "File    Xactn R     Start      Read      Read     Reset       End",
     "name     name      Browse      Next  Previous    Browse    Browse", nullptr},
    kMsgLostPrimary,
    count,
    placeRows,
    nullptr};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
