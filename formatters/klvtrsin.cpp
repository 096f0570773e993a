// klvtrsin: appends the high level transaction trace of klvstats.trn to klvstats.rpt.
#include <cstdio>

#include "formatters/listing.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: klvtrsin (no arguments; run in the server's directory)\n");
    return 2;
  }
  return formatters::runListing("klvstats.trn", false);
}
