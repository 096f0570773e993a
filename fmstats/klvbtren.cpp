// klvbtren SKIP LAST: the record manager's figures of the files after SKIP definitions, at most
// LAST + 1 of them, at the end of a run (or for a display page).
#include <cstdio>
#include <cstdlib>

#include "area/help.h"
#include "fmstats/fmstats.h"

namespace {

// A count: decimal digits only, at most 65535 (the 16-bit numbers the program compares).
bool count(const char* text, uint16_t* out) {
  unsigned long v = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > 65535) return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

constexpr char kUsage[] = "usage: klvbtren SKIP LAST (numbers from 0 to 65535)\n";
constexpr char kAbout[] =
    "Stores the end figures of the local files after the first SKIP file definitions, LAST + 1\n"
    "of them at most, in the statistics area of the running server (the report and the file\n"
    "manager display start it).\n";

}  // namespace

int main(int argc, char** argv) {
  if (area::printedHelp(argc, argv, kUsage, kAbout)) return 0;
  uint16_t skip, last;
  if (argc != 3 || !count(argv[1], &skip) || !count(argv[2], &last)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return fmstats::runEnd(skip, last);
}
