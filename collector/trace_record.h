// The collector's use of the trace record: the trap dump's line format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "area/trace_record.h"
#include "area/trace_text.h"

namespace collector {

using area::kTimingTraceFile;
using area::kTransactionTraceFile;
using area::TraceRecord;

// What the previous dump line showed: its time (hour 25 before the first, so that the first
// time always prints) and process id.
struct TraceLineState : area::TraceColumns {
  TraceLineState() { hour = 25; }
};

// Formats one trap-dump line (with its newline) for a record; false for a slot never written
// (all zero), which is skipped. Cannot fail otherwise; the text is cut at cap.
bool formatDumpLine(const TraceRecord& r, TraceLineState* s, char* out, size_t cap);

}  // namespace collector
