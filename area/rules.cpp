// Remote flags, run length, file flags text and percentage of the run.
#include "area/rules.h"

#include <cstring>

namespace area {

bool programIsRemote(const Area& a, const uint8_t name[8]) {
  bool remote = false;
  forEachRecord(a, kProgramDefList, [&](uint8_t* raw) {
    auto* def = reinterpret_cast<const ProgramDefRecord*>(raw);
    // Each visit overwrites the result, and returning false ends the walk, so a true result is
    // never replaced by a later local definition.
    remote = std::memcmp(def->link.key, name, 8) == 0 && isRemoteSysid(a, def->achSysid);
    return !remote;
  });
  return remote;
}

const FileDefRecord* fileDefinitionFor(const Area& a, const uint8_t useKey[kKeyLen]) {
  uint8_t key[kKeyLen];
  std::memcpy(key, useKey, 8);
  // The last 4 bytes of a file-use key name the transaction; blanking them gives all transactions
  // of a file one definition record.
  std::memset(key + 8, ' ', 4);
  Ref r = find_or_insert(a, kFileDefList, key);
  const uint8_t* rec = r != 0 ? a.record(r, kFileDefList.recordSize) : nullptr;
  if (rec == nullptr) rec = a.fixedAs<uint8_t>(kFileDefList.tail);
  return reinterpret_cast<const FileDefRecord*>(rec);
}

bool fileIsRemote(const Area& a, const uint8_t useKey[kKeyLen]) {
  return isRemoteSysid(a, fileDefinitionFor(a, useKey)->achSysid);
}

// For 3725 this gives 3725 / 3600 = 1 hour, (3725 - 5) / 60 = 62, mod 60 = 2 minutes, and 5
// seconds.
RunLength splitRunLength(int32_t s) { return {s / 3600, ((s - s % 60) / 60) % 60, s % 60}; }

void fileFlagsText(char out[9], int16_t flags) {
  for (int bit = 0; bit < 8; ++bit) out[bit] = (flags >> bit) & 1 ? '1' : '.';
  out[8] = '\0';
}

double percentOfRun(uint32_t ms, int32_t seconds) {
  // Multiplying unsigned makes an overflow wrap instead of being undefined.
  int32_t divisor = static_cast<int32_t>(static_cast<uint32_t>(seconds) * 10u);
  if (divisor == 0) return 0.0;
  return static_cast<double>(ms) / divisor;
}

}  // namespace area
