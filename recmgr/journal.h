// The journal of a unit of work that spans several files.
//
// Before the files of such a unit commit one by one, the whole unit (every participant's
// location and every write, in order) is written beside each participant as LOCATION-journal
// (written to LOCATION-journal.tmp, flushed, then renamed, so a copy is whole or absent). Each
// participant's commit also stores the unit's number as the file's "applied" number and a
// record of the unit (its number and identity) that stays until every participant has the
// unit. A copy left behind by a process that died part-way is replayed at the next open of, or
// write to, one of its files: see recmgr.cpp for the rule that decides whether the unit stands.
//
// Layout of a copy: "KRMJ", u32 version 1, u64 unit number, u32 files, per file u16 length and
// location, u32 writes, per write u32 file index, u8 kind (1 put, 2 delete), u16 key length,
// key, u32 value length, value; then the u64 FNV-1a hash of everything before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recmgr::journal {

enum Kind : uint8_t { kPut = 1, kDelete = 2 };

struct Write {
  uint32_t file;  // index into Unit::files
  Kind kind;
  std::string key, value;
};

struct Unit {
  uint64_t number = 0;
  std::vector<std::string> files;  // resolved locations
  std::vector<Write> writes;
};

// The name of the copy kept beside a location.
std::string copyPath(const std::string& location);

// Writes the copy beside `location` (the file flushed; its directory is flushed by
// flushDirectories). False when it could not be written; no partial copy is left under the
// final name.
bool writeCopy(const std::string& location, const std::string& encoded);

// Flushes the directories of the locations, each once, so that the copies' names are on disk
// before any participant commits.
void flushDirectories(const std::vector<std::string>& locations);

// The bytes of a copy.
std::string encode(const Unit& unit);

// What tells the unit from every other unit of its number (units over other files, or over a
// file that never saw this one, can share it): the hash its copy ends with. Cannot fail.
uint64_t identity(const Unit& unit);

// Reads the copy beside `location`. False when there is none or it is not a whole, valid copy.
bool readCopy(const std::string& location, Unit* unit);

// True when a copy exists beside `location` (one stat, no read).
bool copyExists(const std::string& location);

// Removes the copy beside `location` (and a leftover temporary one).
void removeCopy(const std::string& location);

}  // namespace recmgr::journal
