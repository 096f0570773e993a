// KLVGCDSP, file control for browse requests: one row per file and transaction with its
// STARTBR, READNEXT, READPREV, RESETBR and ENDBR requests.
#include <cstdio>

#include "area/rules.h"
#include "displays/frame/table.h"

namespace {

using namespace displays;

constexpr char kRowFormat[] = "%.8s %.4s %.1s %9ld %9ld %9ld %9ld %9ld";

// Positions of the browse requests among the ten file-use counts.
constexpr int kStartbr = 5, kResetbr = 6, kEndbr = 7, kReadnext = 8, kReadprev = 9;

int count(const area::Area& a, Screen*) {
  return countQualifying(a, area::kFileUseList, everyRecord);
}

void formatRow(const area::Area& a, const uint8_t* raw, char* out, size_t cap) {
  auto* r = reinterpret_cast<const area::FileUseRecord*>(raw);
  char name[area::kKeyLen];
  area::printableKey(r->link.key, name);
  std::snprintf(out, cap, kRowFormat, name, name + 8,
                area::remoteFlag(area::fileIsRemote(a, r->link.key)), counter(r->count[kStartbr]),
                counter(r->count[kReadnext]), counter(r->count[kReadprev]),
                counter(r->count[kResetbr]), counter(r->count[kEndbr]));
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

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
