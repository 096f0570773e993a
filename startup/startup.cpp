// KLVPLTPI's group list, record choice and copies into the statistics area.
#include "startup/startup.h"

#include <cstring>

namespace startup {
namespace {

namespace ct = frame::orxctftb;

constexpr int kApplidShifts = 6;

// The record of `list` with this name (blank-padded to `width`, then blanks), or the list's
// tail when no record can be had.
template <class Record>
Record* entryFor(const area::Area& a, const area::ListDef& list, const char* name, size_t width) {
  uint8_t key[area::kKeyLen];
  area::makeKey(key, name, width, nullptr);
  area::Ref r = area::find_or_insert(a, list, key);
  return r != 0 ? a.as<Record>(r) : a.fixedAs<Record>(list.tail);
}

// A character field of a record into the area's field of the same width.
template <size_t N>
void copyField(char (&dest)[N], const char (&source)[N]) {
  std::memcpy(dest, source, N);
}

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
    std::memcpy(location, area::kRelativeLocationPrefix, 2);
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
  const auto r = ct::recordAs<ct::FileRecord>(record);
  auto* f = entryFor<area::FileDefRecord>(a, area::kFileDefList, r.key.name, ct::kNameLength);
  copyField(f->achGroup, r.key.group);
  f->chDef108 = r.attribute1;
  f->chDef109 = r.attribute2;
  f->chDef110 = r.attribute3;
  copyField(f->achSysid, r.sysid);
  copyLocation(f->achLocation, r.location);
}

void copySystem(const area::Area& a, const uint8_t* record) {
  const auto r = ct::recordAs<ct::SystemRecord>(record);
  area::StatsHeader* h = a.header();
  h->sProcessPriority = r.processPriority;
  static_assert(sizeof h->asClassLimit == sizeof r.classLimits);
  std::memcpy(h->asClassLimit, r.classLimits, sizeof h->asClassLimit);
  h->sSystemPriority = r.systemPriority;
  h->sMaxTask = r.maxTasks;
  h->sMinFree = r.minFree;
  copyField(h->achSysid, r.localSysid);
  copyField(h->achDefaultSysid, r.defaultSysid);
  copyField(h->achFileManager, r.fileManager);
  copyField(h->achApplid, r.applid);
  rightJustifyApplid(h->achApplid);
}

void copyProgram(const area::Area& a, const uint8_t* record) {
  const auto r = ct::recordAs<ct::ProgramRecord>(record);
  auto* p = entryFor<area::ProgramDefRecord>(a, area::kProgramDefList, r.key.name, ct::kNameLength);
  copyField(p->achGroup, r.key.group);
  copyField(p->achSysid, r.sysid);
  copyField(p->achDef28, r.value4);
  copyField(p->achDef32, r.value8);
  p->chDef40 = r.kind;
  p->chLoadClass = r.loadClass;
}

void copyTransaction(const area::Area& a, const uint8_t* record) {
  const auto r = ct::recordAs<ct::TransactionRecord>(record);
  auto* t = entryFor<area::TranRecord>(a, area::kTranList, r.key.name, ct::kIdLength);
  t->sTranPriority = r.priority;
  t->sTaskClass = r.taskClass;
  copyField(t->achProgram, r.program);
  copyField(t->achGroup, r.key.group);
  copyField(t->achTranSysid, r.sysid);
}

}  // namespace startup
