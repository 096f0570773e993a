// orxexp17: the server's exit 17, which counts every abend per program, transaction and abend
// code, and per transaction.
#include <cstring>

#include "area/area.h"
#include "area/doscalls.h"

namespace {

// The abend block the server passes: transaction id at 4, program at 8, abend code at 16.
constexpr size_t kAbendTranid = 4;
constexpr size_t kAbendProgram = 8;
constexpr size_t kAbendCode = 16;

#pragma pack(push, 1)
struct AbendCount {
  area::ListLink link;   // key: program ch[8] + transaction ch[4]
  char achCode[4];       // 16: abend code; first byte 0 while new
  uint32_t cAbends;      // 20
  uint8_t reserved[8];   // 24
};
#pragma pack(pop)
static_assert(sizeof(AbendCount) == sizeof(area::AbendRecord));
static_assert(offsetof(AbendCount, cAbends) == 20);

void countAbend(const area::Area& a, const uint8_t* block) {
  uint8_t key[area::kKeyLen];
  std::memcpy(key, block + kAbendProgram, 8);
  std::memcpy(key + 8, block + kAbendTranid, 4);
  const char* code = reinterpret_cast<const char*>(block + kAbendCode);
  // One key may have several records, one per code, next to each other in first-seen order:
  // each step looks from the current record onwards, as a list of its own.
  auto* rec = a.as<AbendCount>(area::find_or_insert(a, area::kAbendList, key));
  while (rec != nullptr) {
    if (rec->achCode[0] == '\0') {
      std::memcpy(rec->achCode, code, 4);
      area::add(&rec->cAbends, 1);
      break;
    }
    if (std::memcmp(rec->achCode, code, 4) == 0) {
      area::add(&rec->cAbends, 1);
      break;
    }
    rec = a.as<AbendCount>(
        area::find_or_insert_from(a, a.refOf(rec), area::kAbendList.recordSize, key));
  }
  area::add(&a.fixedAs<AbendCount>(area::kAbendList.head)->cAbends, 1);

  uint8_t tranKey[area::kKeyLen];
  std::memset(tranKey, ' ', sizeof tranKey);
  std::memcpy(tranKey, block + kAbendTranid, 4);
  if (auto* t = a.as<area::TranRecord>(area::find_or_insert(a, area::kTranList, tranKey)))
    area::add(&t->cAbends, 1);
  area::add(&a.fixedAs<area::TranRecord>(area::kTranList.head)->cAbends, 1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int16_t _ORXEXP17(const void* abendBlock) {
  area::Area a;
  if (area::attach(&a) != dos::kNoError) return 0;
  countAbend(a, static_cast<const uint8_t*>(abendBlock));
  area::detach(&a);
  return 0;
}
