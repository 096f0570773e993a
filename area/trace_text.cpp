// Time and process-id columns of trace listings.
#include "area/trace_text.h"

#include <cstdio>
#include <cstring>

#include "area/texts.h"

namespace area {
namespace {

// Builds the leading columns of a trace listing line, leaving blank what the line before already
// showed. Records must come in listing order with one TraceColumns kept between calls, since each
// call compares against it and then updates it. Values up to 99 are written digit by digit;
// snprintf serves only larger bytes.
void twoDigits(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

size_t traceColumns(const TraceRecord& r, TraceColumns* shown, char out[kTraceColumnsMax]) {
  std::memset(out, ' ', kTraceColumnsWidth);
  size_t timeWidth = 12;
  bool sameTime = r.hour == shown->hour && r.minutes == shown->minutes &&
                  r.seconds == shown->seconds && r.hundredths == shown->hundredths;
  // A resource record holds name bytes here, so it neither prints nor updates the time.
  if (r.type != frame::kCallResource && !sameTime &&
      (r.hour > 99 || r.minutes > 99 || r.seconds > 99 || r.hundredths > 99)) {
    // Bytes no clock shows (a damaged trace): as %02d prints them, wider.
    timeWidth = static_cast<size_t>(std::snprintf(out, kTraceColumnsMax, "%02d:%02d:%02d.%02d ",
                                                  r.hour, r.minutes, r.seconds, r.hundredths));
    // 255:255:255.255 takes 16 characters, so these blanks replace the terminator and reach past
    // the 18 set above.
    std::memset(out + timeWidth, ' ', 6);
    shown->hour = r.hour;
    shown->minutes = r.minutes;
    shown->seconds = r.seconds;
    shown->hundredths = r.hundredths;
  } else if (r.type != frame::kCallResource && !sameTime) {
    twoDigits(out, r.hour);
    out[2] = ':';
    twoDigits(out + 3, r.minutes);
    out[5] = ':';
    twoDigits(out + 6, r.seconds);
    out[8] = '.';
    twoDigits(out + 9, r.hundredths);
    shown->hour = r.hour;
    shown->minutes = r.minutes;
    shown->seconds = r.seconds;
    shown->hundredths = r.hundredths;
  }
  if (r.pid != shown->pid) {
    // "%5d " of a 16-bit id: at most 5 digits.
    unsigned v = r.pid;
    // The last digit's place: at width 12, pid 1234 fills out[16] back to out[13].
    char* p = out + timeWidth + 4;
    do {
      *p-- = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    shown->pid = r.pid;
  }
  return timeWidth + 6;
}

void printableResource(const TraceRecord& r, char out[12]) {
  // Reads on past value through the packed fields, ending exactly at the record's end.
  printableKey(reinterpret_cast<const uint8_t*>(r.value), out);
}

}  // namespace area
