// Rules for showing the area beside those of texts.h: the remote flags of transactions, files
// and programs, the run length in hours, minutes and seconds, the file flags text and the
// percentage of the run.
#pragma once

#include <cstdint>

#include "area/area.h"
#include "area/texts.h"

namespace area {

// A resource is remote when the system id of its definition does not name this system
// (isLocalSysid: neither achSysid nor four blanks). Four zero bytes, the id of a definition
// record made for a file that had none, therefore count as remote: the file displays show such
// a file with "R". (area::isRemote of texts.h passes zero ids over.) Cannot fail.
inline bool isRemoteSysid(const Area& a, const char sysid[4]) {
  return !isLocalSysid(sysid, a.header()->achSysid);
}

// The remote flag text: "R" or " ".
inline const char* remoteFlag(bool remote) { return remote ? "R" : " "; }

// Remote rule of a program: some record of the program-definition list has this 8-character
// name and a remote system id; the walk stops at the first such record. Never inserts.
bool programIsRemote(const Area& a, const uint8_t name[8]);

// The file-definition record of the file a file-use key names (its first 8 bytes and 4
// blanks), found or inserted with find_or_insert; the tail record stands in when there is no
// room. A record made here carries only its key, so its zero system id counts as remote.
const FileDefRecord* fileDefinitionFor(const Area& a, const uint8_t useKey[kKeyLen]);

// Remote rule of a file: the system id of fileDefinitionFor(useKey). May insert (semInsert).
bool fileIsRemote(const Area& a, const uint8_t useKey[kKeyLen]);

// A run length in seconds (timeNow - timeStarted, signed 32-bit) as hours, minutes and
// seconds, with truncating integer division: hours = s / 3600, minutes = ((s - s mod 60) / 60)
// mod 60, seconds = s mod 60.
struct RunLength {
  int hours, minutes, seconds;
};
RunLength splitRunLength(int32_t seconds);

// Seconds of the run so far: timeNow - timeStarted as a signed 32-bit value.
inline int32_t runSeconds(const StatsHeader* h) {
  return static_cast<int32_t>(h->timeNow - h->timeStarted);
}

// The 8-character flags text of a file: bits 0 to 7 of the flags word, bit 0 first, '1' for a
// set bit and '.' for a clear one; terminated (9 bytes).
void fileFlagsText(char out[9], int16_t flags);

// Milliseconds as a percentage of a run of `seconds`: ms / (seconds x 10), the divisor a signed
// 32-bit product. A run of 0 seconds has no divisor: the percentage is then 0.
double percentOfRun(uint32_t ms, int32_t seconds);

}  // namespace area
