// klvbtren SKIP LAST: the record manager's figures of the files after SKIP definitions, at most
// LAST + 1 of them, at the end of a run (or for a display page).
#include <cstdio>
#include <cstdlib>

#include "fmstats/fmstats.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: klvbtren SKIP LAST\n");
    return 2;
  }
  auto skip = static_cast<uint16_t>(std::strtol(argv[1], nullptr, 10));
  auto last = static_cast<uint16_t>(std::strtol(argv[2], nullptr, 10));
  return fmstats::runEnd(skip, last);
}
