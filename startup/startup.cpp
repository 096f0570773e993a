// KLVPLTPI's group list, record choice and copies into the statistics area.
#include "startup/startup.h"

#include <cstring>

namespace startup {
namespace {

namespace ct = host::orxctftb;

constexpr int kApplidShifts = 6;

// The record of `list` with this name (blank-padded to `width`, then blanks), or the list's
// tail when no record can be had.
template <class Record>
Record* entryFor(const area::Area& a, const area::ListDef& list, const uint8_t* name,
                 size_t width) {
  uint8_t key[area::kKeyLen];
  area::makeKey(key, reinterpret_cast<const char*>(name), width, nullptr);
  area::Ref r = area::find_or_insert(a, list, key);
  return r != 0 ? a.as<Record>(r) : a.fixedAs<Record>(list.tail);
}

void copy16(int16_t* dest, const uint8_t* source) { std::memcpy(dest, source, sizeof *dest); }

}  // namespace

int GroupList::found(const char* group) const {
  for (int i = 0; i < count; ++i)
    if (std::memcmp(names[i], group, kGroupLength) == 0) return i + 1;
  return 0;
}

void parseGroups(const char* value, GroupList* out) {
  out->count = 0;
  if (value == nullptr) return;
  char buffer[kGroupBufferSize];
  size_t n = strnlen(value, kGroupBufferSize - 1);
  std::memcpy(buffer, value, n);
  buffer[n] = '\0';
  // A name that the buffer's end cuts short is not the name given: it is left out.
  bool lastCut = value[n] != '\0' && value[n] != ',';
  for (char* piece = buffer; out->count < kMaxGroups;) {
    char* comma = std::strchr(piece, ',');
    size_t len = comma != nullptr ? static_cast<size_t>(comma - piece) : std::strlen(piece);
    if (comma == nullptr && lastCut) break;
    if (len > 0 && len <= kGroupLength) {
      std::memset(out->names[out->count], ' ', kGroupLength);
      std::memcpy(out->names[out->count], piece, len);
      ++out->count;
    }
    if (comma == nullptr) break;
    piece = comma + 1;
  }
}

bool takeRecord(const GroupList& groups, char type, const char* group, int* lastFound) {
  if (groups.count == 0) return true;
  int found = groups.found(group);
  if (type != ct::kTypeSystem) return found != 0;
  if (found <= *lastFound) return false;
  *lastFound = found;
  return true;
}

void copyLocation(char dest[kLocationLength], const char* source) {
  char location[kLocationLength];
  std::memset(location, ' ', sizeof location);
  std::memcpy(location, source, ct::kFileLocationLength);
  for (size_t i = sizeof location; i > 0 && location[i - 1] == ' '; --i) location[i - 1] = '\0';
  // A file without a location gets the prefix alone, ".\" and NULs.
  bool keep =
      location[1] == ':' || (location[0] == '\\' && location[1] == '\\') || location[0] == '/';
  if (!keep) {
    // At most 60 characters stand in the field, so the two of the prefix push out only NULs.
    std::memmove(location + 2, location, sizeof location - 2);
    location[0] = '.';
    location[1] = '\\';
  }
  std::memcpy(dest, location, sizeof location);
}

void rightJustifyApplid(char applid[8]) {
  for (int i = 0; i < kApplidShifts && applid[7] == ' '; ++i) {
    std::memmove(applid + 1, applid, 7);
    applid[0] = ' ';
  }
}

void copyFile(const area::Area& a, const uint8_t* record) {
  auto* f = entryFor<area::FileDefRecord>(a, area::kFileDefList, record + ct::kName, 8);
  std::memcpy(f->achGroup, record + ct::kGroup, sizeof f->achGroup);
  f->chDef108 = static_cast<char>(record[ct::kFileAttr1]);
  f->chDef109 = static_cast<char>(record[ct::kFileAttr2]);
  f->chDef110 = static_cast<char>(record[ct::kFileAttr3]);
  std::memcpy(f->achSysid, record + ct::kFileSysid, sizeof f->achSysid);
  copyLocation(f->achLocation, reinterpret_cast<const char*>(record + ct::kFileLocation));
}

void copySystem(const area::Area& a, const uint8_t* record) {
  area::StatsHeader* h = a.header();
  copy16(&h->sProcessPriority, record + ct::kSysProcessPriority);
  std::memcpy(h->asClassLimit, record + ct::kSysClassLimits, sizeof h->asClassLimit);
  copy16(&h->sSystemPriority, record + ct::kSysSystemPriority);
  copy16(&h->sMaxTask, record + ct::kSysMaxTasks);
  copy16(&h->sMinFree, record + ct::kSysMinFree);
  std::memcpy(h->achSysid, record + ct::kSysLocalSysid, sizeof h->achSysid);
  std::memcpy(h->achDefaultSysid, record + ct::kSysDefaultSysid, sizeof h->achDefaultSysid);
  std::memcpy(h->achFileManager, record + ct::kSysFileManager, sizeof h->achFileManager);
  std::memcpy(h->achApplid, record + ct::kSysApplid, sizeof h->achApplid);
  rightJustifyApplid(h->achApplid);
}

void copyProgram(const area::Area& a, const uint8_t* record) {
  auto* p = entryFor<area::ProgramDefRecord>(a, area::kProgramDefList, record + ct::kName, 8);
  std::memcpy(p->achGroup, record + ct::kGroup, sizeof p->achGroup);
  std::memcpy(p->achSysid, record + ct::kProgSysid, sizeof p->achSysid);
  std::memcpy(p->achDef28, record + ct::kProgValue4, sizeof p->achDef28);
  std::memcpy(p->achDef32, record + ct::kProgValue8, sizeof p->achDef32);
  p->chDef40 = static_cast<char>(record[ct::kProgKind]);
  p->chLoadClass = static_cast<char>(record[ct::kProgLoadClass]);
}

void copyTransaction(const area::Area& a, const uint8_t* record) {
  auto* t = entryFor<area::TranRecord>(a, area::kTranList, record + ct::kName, 4);
  copy16(&t->sTranPriority, record + ct::kTranPriority);
  copy16(&t->sTaskClass, record + ct::kTranTaskClass);
  std::memcpy(t->achProgram, record + ct::kTranProgram, sizeof t->achProgram);
  std::memcpy(t->achGroup, record + ct::kGroup, sizeof t->achGroup);
  std::memcpy(t->achTranSysid, record + ct::kTranSysid, sizeof t->achTranSysid);
}

}  // namespace startup
