// klvtrsin: appends the high level transaction trace of klvstats.trn to klvstats.rpt.
#include <cstdio>
#include <cstring>

#include "formatters/listing.h"

namespace {

constexpr char kUsage[] = "usage: klvtrsin (no arguments; run in the server's directory)\n";
constexpr char kAbout[] =
    "Appends the high level transaction trace of klvstats.trn to klvstats.rpt, one line per "
    "record.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kAbout, stdout);
    return 0;
  }
  if (argc != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return formatters::runListing("klvstats.trn", false);
}
