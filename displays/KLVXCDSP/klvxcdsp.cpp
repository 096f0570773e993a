// KLVXCDSP, process usage: one row per server process that has called the collector, with
// the transactions it ran, its priority, its share of the run spent in transactions, and what
// it is running now.
#include <cstdio>
#include <cstring>

#include "area/rules.h"
#include "displays/frame/table.h"

namespace {

using namespace displays;

constexpr char kRowFormat[] = "%8d %9ld %6d.%02d %8.2f    %3d";
constexpr char kActiveFormat[] = "    %.4s %10ld %.8s";
constexpr char kTrap[] = "  Trap";
constexpr char kGlobal[] = "                              Glbl";
constexpr int kStackEntries = 9;

// The task number: seven packed-decimal digits, one per half-byte from the high half of the
// first byte on; the sign half-byte is ignored and half-bytes above 9 are added as they are.
uint32_t taskNumber(const uint8_t packed[4]) {
  uint32_t value = 0;
  for (int digit = 0; digit < 7; ++digit) {
    uint8_t b = packed[digit / 2];
    value = value * 10 + ((digit % 2 == 0) ? b >> 4 : b & 0x0F);
  }
  return value;
}

int count(const area::Area& a, Screen*) {
  return countQualifying(a, area::kProcessList, everyRecord);
}

void formatRow(const area::Area& a, const uint8_t* raw, char* out, size_t cap) {
  auto* r = reinterpret_cast<const area::ProcessRecord*>(raw);
  int16_t pid;
  std::memcpy(&pid, r->link.key, sizeof pid);
  auto priority = static_cast<int16_t>(r->usPriority);
  int16_t depth = r->sProgDepth;
  int n =
      std::snprintf(out, cap, kRowFormat, pid, counter(r->cTrans), priority / 256, priority % 256,
                    area::percentOfRun(r->msTrans, area::runSeconds(a.header())), depth);
  if (depth > 0 && n >= 0 && static_cast<size_t>(n) < cap) {
    // The top of the program stack; a depth beyond the stack's nine entries names none.
    const char* top = depth <= kStackEntries ? r->achProg[depth - 1] : "";
    std::snprintf(out + n, cap - n, kActiveFormat, r->achTranid,
                  counter(taskNumber(r->achTaskHigh)), top);
  }
  if (r->fbProcess & area::kProcessTrapped) std::strncat(out, kTrap, cap - std::strlen(out) - 1);
  if (r->fbProcess & area::kProcessGlobal) std::strncat(out, kGlobal, cap - std::strlen(out) - 1);
}

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQualifying(a, area::kProcessList, pageStart, rows, everyRecord, formatRow);
}

constexpr TableDisplay kDisplay{
    "KLVX",
    "VEXA Process Usage",
    {nullptr, " Process     Trans      VEXA  Percent  Depth  Active       Task   Active  Type",
     "  number       Run  Priority     busy          Xactn     number  Program", nullptr},
    kMsgLostPrimary,
    count,
    placeRows,
    nullptr};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
