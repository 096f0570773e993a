// The texts that every reader of the statistics area shows alike: the time text of a calendar
// time, the printable copy of a key and the remote flag of a resource definition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "area/area.h"

namespace area {

// 24 characters, the line end and a terminator.
inline constexpr size_t kTimeTextSize = 26;

// Writes the local time (TZ) of a calendar time (seconds since 1970-01-01 00:00 UTC) as
// "Www Mmm dd hh:mm:ss yyyy\n": weekday and month as 3 letters, the day of month blank-padded
// to 2 characters, a 4-digit year. Cannot fail: every 32-bit time is a year below 10000.
void timeText(uint32_t seconds, char out[kTimeTextSize]);

// Copies a 12-byte key into out (no terminator), every byte below the blank or above
// `highest` replaced by ".". The key itself is never changed. Cannot fail.
void printableKey(const uint8_t* key, char out[kKeyLen], uint8_t highest = 0xFF);

// True when a definition with this 4-character system id is remote: the id differs from the
// local achSysid and is not 4 blanks. Four zero bytes, the id of a definition record created
// for a file that has none, name no system either. Cannot fail.
bool isRemote(const Area& a, const char* sysid);

}  // namespace area
