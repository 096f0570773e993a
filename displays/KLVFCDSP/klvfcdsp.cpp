// KLVFCDSP, file control: one row per file and transaction with its READ, WRITE, REWRITE,
// DELETE and UNLOCK requests.
#include <cstdio>

#include "area/rules.h"
#include "displays/frame/table.h"

namespace {

using namespace displays;

constexpr char kRowFormat[] = "%.8s %.4s %.1s %9ld %9ld %9ld %9ld %9ld";

int count(const area::Area& a, Screen*) {
  return countQualifying(a, area::kFileUseList, everyRecord);
}

void placeRows(const area::Area& a, int pageStart, TableRows* rows) {
  placeQualifying(a, area::kFileUseList, pageStart, rows, everyRecord,
                  [&](const uint8_t* raw, char* out, size_t cap) {
                    auto* r = reinterpret_cast<const area::FileUseRecord*>(raw);
                    char name[area::kKeyLen];
                    area::printableKey(r->link.key, name);
                    // READ, WRITE, REWRITE, DELETE, UNLOCK are the first five counts.
                    std::snprintf(out, cap, kRowFormat, name, name + 8,
                                  area::remoteFlag(area::fileIsRemote(a, r->link.key)),
                                  counter(r->count[0]), counter(r->count[1]), counter(r->count[2]),
                                  counter(r->count[3]), counter(r->count[4]));
                  });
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
