// The record manager's file statistics at the start and the end of a run, stored in the
// file-definition records of the statistics area.
#pragma once

#include <cstdint>

namespace fmstats {

// The record manager's request entry (recmgr::btrcall, or a stand-in in tests).
using Request = int16_t (*)(uint16_t operation, void* position, void* data, uint16_t* dataLength,
                            void* key, uint16_t keyLength, int16_t keyNumber);

// The exit code when the statistics area cannot be had (missing, or another user's): above
// every record-manager status, so it is never mistaken for one.
inline constexpr int kNoArea = 255;

// klvbtrst: the start figures of every local file and the record manager's version. Returns
// the exit code: the highest status of any open, statistics or close request, or kNoArea.
int runStart(Request request = nullptr);

// klvbtren: the end figures of the files after `skip` records, `last` + 1 records at most.
// Returns the exit code: the highest status of a close request, or kNoArea.
int runEnd(uint16_t skip, uint16_t last, Request request = nullptr);

}  // namespace fmstats
