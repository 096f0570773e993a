// KLVPLTPI's pieces: the group list of ORVORGRP, the rules that choose definition records, and
// the copies of each kind of ORXCTFTB record into the statistics area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "area/area.h"
#include "frame/orxctftb.h"

namespace startup {

inline constexpr int kMaxGroups = 100;
inline constexpr size_t kGroupBufferSize = 1800;  // holds at most 1799 characters of ORVORGRP
inline constexpr size_t kGroupLength = 8;
inline constexpr size_t kLocationLength = sizeof(area::FileDefRecord::achLocation);

// The groups named in ORVORGRP, in their order, each blank-padded to 8 characters.
struct GroupList {
  int count = 0;
  char names[kMaxGroups][kGroupLength];

  // 1 + the index of the first entry equal to the 8-character group; 0 when none is.
  int found(const char* group) const;
};

// Fills the list from the variable's value: its first 1799 characters, split at commas. Pieces
// longer than 8 characters, empty pieces and a last piece cut short by the 1799 characters
// name no group; names after the hundredth are dropped. A null value gives the empty list.
// Cannot fail.
void parseGroups(const char* value, GroupList* out);

// Decides whether a record of the group is taken. With an empty list every record is. With a
// list, "F", "O" and "P" records are taken when their group is in it; a "Z" record only when
// its group comes later in the list than that of the "Z" record taken last (*lastFound, 0 at
// the start of the pass, updated when the record is taken), so the group named last wins.
bool takeRecord(const GroupList& groups, char type, const char* group, int* lastFound);

// The location of a file as the statistics keep it: the record's 60 characters in a field of
// 64, trailing blanks turned into NULs, and ".\" put in front unless the location is empty,
// begins with a drive ("C:"), with two backslashes (a network share) or with "/" (an absolute
// path of this platform). Cannot fail.
void copyLocation(char dest[kLocationLength], const char* source);

// Right-justifies an application id: while its last character is a blank it moves one place
// right behind a new leading blank, at most six times. Cannot fail.
void rightJustifyApplid(char applid[8]);

// The copies of one definition record (ORXCTFTB layout, frame/orxctftb.h) into the area. Files,
// programs and transactions go into the entry of their list, found or inserted; when none can
// be had the list's tail record takes the values. The system values go into the header.
void copyFile(const area::Area& a, const uint8_t* record);
void copySystem(const area::Area& a, const uint8_t* record);
void copyProgram(const area::Area& a, const uint8_t* record);
void copyTransaction(const area::Area& a, const uint8_t* record);

}  // namespace startup
