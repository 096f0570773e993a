// klvtrsin: appends the high level transaction trace of klvstats.trn to klvstats.rpt.
#include <cstdio>

#include "area/help.h"
#include "formatters/listing.h"

namespace {

constexpr char kUsage[] = "usage: klvtrsin (no arguments; run in the server's directory)\n";
constexpr char kAbout[] =
    "Appends the high level transaction trace of klvstats.trn to klvstats.rpt, one line per "
    "record.\n";

}  // namespace

int main(int argc, char** argv) {
  if (area::printedHelp(argc, argv, kUsage, kAbout)) return 0;
  if (argc != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return formatters::runListing("klvstats.trn", false);
}
