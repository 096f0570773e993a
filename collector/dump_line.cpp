// The trap dump's line for one trace record.
#include <cstdio>
#include <cstring>

#include "collector/trace_record.h"

namespace collector {

bool formatDumpLine(const TraceRecord& r, TraceLineState* s, char* out, size_t cap) {
  static const uint8_t kZero[sizeof(TraceRecord)] = {};
  if (std::memcmp(&r, kZero, sizeof r) == 0) return false;

  char timeColumn[40];
  bool sameTime = r.hour == s->hour && r.minutes == s->minutes && r.seconds == s->seconds &&
                  r.hundredths == s->hundredths;
  if (r.type == area::kTraceResource || sameTime) {
    std::snprintf(timeColumn, sizeof timeColumn, "%12s", "");
  } else {
    std::snprintf(timeColumn, sizeof timeColumn, "%02d:%02d:%02d.%02d ", r.hour, r.minutes,
                  r.seconds, r.hundredths);
    s->hour = r.hour;
    s->minutes = r.minutes;
    s->seconds = r.seconds;
    s->hundredths = r.hundredths;
  }
  char pidColumn[24];
  if (r.pid == s->pid) {
    std::snprintf(pidColumn, sizeof pidColumn, "%6s", "");
  } else {
    std::snprintf(pidColumn, sizeof pidColumn, "%s%5d ", "", r.pid);
    s->pid = r.pid;
  }

  uint16_t low, high;
  std::memcpy(&low, r.value, 2);
  std::memcpy(&high, r.value + 2, 2);
  int n = std::snprintf(out, cap, "%s%s", timeColumn, pidColumn);
  if (n < 0 || static_cast<size_t>(n) >= cap) return true;
  char* rest = out + n;
  size_t left = cap - static_cast<size_t>(n);
  switch (r.type) {
    case area::kTraceEntry:
      std::snprintf(rest, left, "Entry Function=%4d \"%04X %04X\"\n", r.usMinor, low, high);
      break;
    case area::kTraceExit:
      std::snprintf(rest, left, "Exit  Function=%4d \"%04X %04X\"\n", r.usMinor, low, high);
      break;
    case area::kTraceResource: {
      char printable[12];
      std::memcpy(printable, r.value, sizeof printable);
      for (char& ch : printable)
        if (static_cast<unsigned char>(ch) < 0x20) ch = '.';
      std::snprintf(rest, left, "      Resource=%.8s Tranid=%.4s\n", printable, printable + 8);
      break;
    }
    default:
      std::snprintf(rest, left, "Unknown=%4d\n", r.type);
      break;
  }
  return true;
}

}  // namespace collector
