// The record manager's file statistics at the start and the end of a run, stored in the
// file-definition records of the statistics area.
#pragma once

#include <cstdint>

namespace fmstats {

// klvbtrst: the start figures of every local file and the record manager's version. Returns
// the exit code: the highest status of any open, statistics or close request.
int runStart();

// klvbtren: the end figures of the files after `skip` records, `last` + 1 records at most.
// Returns the exit code: the highest status of a close request.
int runEnd(uint16_t skip, uint16_t last);

}  // namespace fmstats
