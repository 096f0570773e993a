// The trap dump's line for one trace record.
#include <cstdio>
#include <cstring>

#include "area/trace_text.h"
#include "collector/trace_record.h"

namespace collector {

// Returns false, leaving out untouched, for an all-zero record; otherwise snprintf cuts the line
// to cap, terminator included.
bool formatDumpLine(const TraceRecord& r, TraceLineState* s, char* out, size_t cap) {
  static const uint8_t kZero[sizeof(TraceRecord)] = {};
  if (std::memcmp(&r, kZero, sizeof r) == 0) return false;

  char columns[area::kTraceColumnsMax];
  size_t width = area::traceColumns(r, s, columns);
  uint16_t low, high;
  // memcpy avoids alignment trouble and keeps host byte order: on a little-endian machine bytes 34
  // 12 print as 1234.
  std::memcpy(&low, r.value, 2);
  std::memcpy(&high, r.value + 2, 2);
  // The %.*s precision must be an int; it bounds the read, so columns needs no terminator.
  const int w = static_cast<int>(width);
  switch (r.type) {
    case frame::kCallEntry:
      std::snprintf(out, cap, "%.*sEntry Function=%4d \"%04X %04X\"\n", w, columns, r.usMinor, low,
                    high);
      break;
    case frame::kCallExit:
      std::snprintf(out, cap, "%.*sExit  Function=%4d \"%04X %04X\"\n", w, columns, r.usMinor, low,
                    high);
      break;
    case frame::kCallResource: {
      char printable[12];
      area::printableResource(r, printable);
      // The precisions split the 12 bytes 8 and 4, with no terminator between.
      std::snprintf(out, cap, "%.*s      Resource=%.8s Tranid=%.4s\n", w, columns, printable,
                    printable + 8);
      break;
    }
    default: std::snprintf(out, cap, "%.*sUnknown=%4d\n", w, columns, r.type); break;
  }
  return true;
}

}  // namespace collector
