// KLVBTDSP, the system file manager display: one row per file definition with its page size,
// flags, and its records and unused pre-allocated pages at the start of the run and now.
// Before it builds a new page it runs klvbtren for that page's records and waits for it, so
// the current figures are fresh; a key that leaves the page where it was runs nothing.
#include <cstdio>

#include "area/rules.h"
#include "displays/frame/command_processor.h"
#include "displays/frame/table.h"

namespace {

using namespace displays;

constexpr char kRemoteFormat[] =
    "%.8s       Remote           *         *         *         *         *";
constexpr char kLocalFormat[] = "%.8s       %8s %9d %9ld %9d %9ld %9d";
constexpr char kCommandFormat[] = "klvbtren.exe  %d  16";
// The part of a row whose characters outside ' ' to '}' show as '.'.
constexpr int kCleanedWidth = 12;

int count(const area::Area& a, Screen*) {
  return countQualifying(a, area::kFileDefList, everyRecord);
}

void refreshPage(int16_t pageStart, bool pageStayed) {
  if (pageStayed) return;
  char line[64];
  std::snprintf(line, sizeof line, kCommandFormat, pageStart);
  runCommandLine(line);
}

void formatRow(const area::Area& a, const uint8_t* raw, char* out, size_t cap) {
  auto* r = reinterpret_cast<const area::FileDefRecord*>(raw);
  const char* name = reinterpret_cast<const char*>(r->link.key);
  if (area::isRemoteSysid(a, r->achSysid)) {
    std::snprintf(out, cap, kRemoteFormat, name);
  } else {
    char flags[9];
    area::fileFlagsText(flags, r->sFileFlags);
    std::snprintf(out, cap, kLocalFormat, name, flags, r->sPageSize, counter(r->cRecordsStart),
                  r->sUnusedPagesStart, counter(r->cRecordsEnd), r->sUnusedPagesEnd);
  }
  for (int i = 0; i < kCleanedWidth && out[i] != '\0'; ++i)
    if (out[i] < ' ' || out[i] > '}') out[i] = '.';
}

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQualifying(a, area::kFileDefList, pageStart, rows, everyRecord, formatRow);
}

constexpr TableDisplay kDisplay{
    "KLVB",
    "  System File Manager",
    {"File name          File  Pagesize     Start     Start   Current   Current",
     "                  flags              Number    Unused    Number    Unused",
     "                                    Records Pre-Alloc   Records Pre-Alloc",
     "                                                Pages               Pages"},
    kMsgLostPrimary,
    count,
    placeRows,
    refreshPage};
static_assert(fitsTableMap(kDisplay));

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
