// The text shared by every listing of trace records: the time and process-id columns and the
// printable copy of a resource record's name and transaction id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "area/trace_record.h"

namespace area {

// What the previous line showed: its time of day and process id.
struct TraceColumns {
  uint8_t hour = 0, minutes = 0, seconds = 0, hundredths = 0;
  uint16_t pid = 0;
};

inline constexpr size_t kTraceColumnsWidth = 18;  // 12 for the time, 6 for the process id
inline constexpr size_t kTraceColumnsMax = 32;    // room for any byte values

// Writes both columns for a record into out (no terminator) and returns their length, 18 for
// any time a clock can show: 12 blanks for a resource record or a time equal to the one last
// shown, else "%02d:%02d:%02d.%02d "; 6 blanks for the process id last shown, else "%5d ".
// Updates `shown`. Cannot fail.
size_t traceColumns(const TraceRecord& r, TraceColumns* shown, char out[kTraceColumnsMax]);

// Copies bytes 4 to 15 of a record (resource name and transaction id) with every byte below
// 0x20 replaced by ".". Cannot fail.
void printableResource(const TraceRecord& r, char out[12]);

}  // namespace area
