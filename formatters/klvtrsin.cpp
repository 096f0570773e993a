// klvtrsin: appends the high level transaction trace of klvstats.trn to klvstats.rpt.
#include "formatters/listing.h"

int main() { return formatters::runListing("klvstats.trn", false); }
