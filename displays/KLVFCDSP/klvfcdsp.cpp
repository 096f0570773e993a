// KLVFCDSP, file control: one row per file and transaction with its READ, WRITE, REWRITE,
// DELETE and UNLOCK requests.
#include <cstdio>

#include "area/rules.h"
#include "displays/frame/table.h"

namespace {

using namespace displays;

constexpr char kRowFormat[] = "%.8s %.4s %.1s %9ld %9ld %9ld %9ld %9ld";

// Positions of the requests among the ten file-use counts.
constexpr int kRead = 0, kWrite = 1, kRewrite = 2, kDelete = 3, kUnlock = 4;

int count(const area::Area& a, Screen*) {
  return countQualifying(a, area::kFileUseList, everyRecord);
}

void formatRow(const area::Area& a, const uint8_t* raw, char* out, size_t cap) {
  auto* r = reinterpret_cast<const area::FileUseRecord*>(raw);
  char name[area::kKeyLen];
  area::printableKey(r->link.key, name);
  std::snprintf(out, cap, kRowFormat, name, name + 8,
                area::remoteFlag(area::fileIsRemote(a, r->link.key)), counter(r->count[kRead]),
                counter(r->count[kWrite]), counter(r->count[kRewrite]), counter(r->count[kDelete]),
                counter(r->count[kUnlock]));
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

}  // namespace

int programMain(int, char**, char**) { return runTableDisplay(kDisplay); }
