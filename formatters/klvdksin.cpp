// klvdksin: appends the high level timing trace of klvstats.trc to klvstats.rpt.
#include "formatters/listing.h"

int main() { return formatters::runListing("klvstats.trc", true); }
