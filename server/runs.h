// A region's earlier runs: each server start moves the previous run's trace files and their
// listing aside, into a folder named after that run's start, and keeps the last few.
#pragma once

#include <ctime>
#include <string>

#include "area/trace_record.h"

namespace host::server {

// Where the earlier runs are kept, inside the region, and how many of them.
inline constexpr char kRunsDir[] = "traces";
inline constexpr int kRunsKept = 5;
// The files of a run that are moved: the two traces and the listings made from them.
inline constexpr const char* kRunFiles[] = {area::kTimingTraceFile, area::kTransactionTraceFile,
                                            area::kTraceListingFile};

// When a run began whose trace starts with a record at `secondsOfDay` (local time), given a
// moment at or after that record (the file's creation, or its last write): the last moment at
// that time of day not after `after` (with a minute's grace for the file system's coarser
// clock). Right for any trace written within a day of its first record.
std::time_t runStartBefore(int secondsOfDay, std::time_t after);

// Moves the previous run's files (kRunFiles, those that are regular files) from `region` into
// region/traces/YYYY-MM-DD_HH.MM.SS, that run's start in local time (from the first record of
// its traces, dated by the file's creation or last write; the listing alone: its last write),
// and removes the oldest such folders beyond kRunsKept. Returns the folder's path, or "" when
// there was nothing to move or a move failed (*error then says why; the files left stay where
// they are).
std::string keepPreviousRun(const std::string& region, std::string* error);

}  // namespace host::server
