// The 16-byte trace record, the same in both trace files and in both STATSAREA buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/protocol.h"

namespace area {

#pragma pack(push, 1)
// clang-format off
// Entry, exit and other calls: value, time of day, function code. Resource calls (type 3):
// resource name in bytes 4-11 (over value and time), transaction id in bytes 12-15.
struct TraceRecord {
  uint16_t pid;          // 0: process id of the caller
  uint16_t type;         // 2: the hook's call type (frame::kCallEntry ...), as passed
  uint8_t value[4];      // 4: hook value, response code, or resource name 1-4
  uint8_t hour;          // 8: time of day, or resource name 5-8
  uint8_t minutes;       // 9
  uint8_t seconds;       // 10
  uint8_t hundredths;    // 11
  uint16_t usMinor;      // 12: function code, or transaction id 1-2
  uint8_t rest[2];       // 14: not written, or transaction id 3-4
};
// clang-format on
#pragma pack(pop)
static_assert(sizeof(TraceRecord) == 16);
static_assert(offsetof(TraceRecord, type) == 2);
static_assert(offsetof(TraceRecord, value) == 4);
static_assert(offsetof(TraceRecord, hour) == 8);
static_assert(offsetof(TraceRecord, hundredths) == 11);
static_assert(offsetof(TraceRecord, usMinor) == 12);

inline constexpr const char kTimingTraceFile[] = "klvstats.trc";
inline constexpr const char kTransactionTraceFile[] = "klvstats.trn";
// The listing both trace formatters append to.
inline constexpr const char kTraceListingFile[] = "klvstats.rpt";

}  // namespace area
