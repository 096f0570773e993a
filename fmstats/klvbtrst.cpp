// klvbtrst: the record manager's figures of every local file at the start of a run.
#include "fmstats/fmstats.h"

int main() { return fmstats::runStart(); }
