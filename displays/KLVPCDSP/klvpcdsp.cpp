// KLVPCDSP, program control: one row per program and transaction with its loads, average load
// time, LINKs, LOADs and XCTLs.
#include <cstdio>

#include "area/rules.h"
#include "displays/frame/table.h"

namespace {

using namespace displays;

constexpr char kRowFormat[] = "%.8s %.4s %.1s %9ld %9.2f %9ld %9ld %9ld";

int count(const area::Area& a, Screen*) {
  return countQualifying(a, area::kProgramUseList, everyRecord);
}

void formatRow(const area::Area& a, const uint8_t* raw, char* out, size_t cap) {
  auto* r = reinterpret_cast<const area::ProgramUseRecord*>(raw);
  char name[area::kKeyLen];
  area::printableKey(r->link.key, name);
  uint32_t loads = r->cLoads;
  // A program never loaded divides by 1; the factor 0.001 is single precision.
  double averageLoad =
      r->msLoad / static_cast<double>(loads == 0 ? 1 : loads) * static_cast<double>(0.001f);
  std::snprintf(out, cap, kRowFormat, name, name + 8,
                area::remoteFlag(area::programIsRemote(a, r->link.key)), counter(loads),
                averageLoad, counter(r->cLink), counter(r->cLoad), counter(r->cXctl));
}

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQualifying(a, area::kProgramUseList, pageStart, rows, everyRecord, formatRow);
}

constexpr TableDisplay kDisplay{
    "KLVP",
    "Program Control",
    {nullptr, "Program Xactn R     Times  Av. Load      Link      Load      Xctl",
     "name     name      loaded      time ", nullptr},
    kMsgLostPrimary,
    count,
    placeRows,
    nullptr};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
