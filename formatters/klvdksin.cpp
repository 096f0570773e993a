// klvdksin: appends the high level timing trace of klvstats.trc to klvstats.rpt.
#include <cstdio>

#include "formatters/listing.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: klvdksin (no arguments; run in the server's directory)\n");
    return 2;
  }
  return formatters::runListing("klvstats.trc", true);
}
