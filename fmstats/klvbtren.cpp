// klvbtren SKIP LAST: the record manager's figures of the files after SKIP definitions, at most
// LAST + 1 of them, at the end of a run (or for a display page).
#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main(int argc, char** argv) {
  uint16_t skip, last;
  if (argc != 3 || !count(argv[1], &skip) || !count(argv[2], &last)) {
    std::fprintf(stderr, "usage: klvbtren SKIP LAST (numbers from 0 to 65535)\n");
    return 2;
  }
  return fmstats::runEnd(skip, last);
}
