// orxexp17: the server's exit 17, which counts every abend per program, transaction and abend
// code, and per transaction.
#include <cstring>

#include "area/area.h"
#include "frame/exit_blocks.h"
#include "vexa/doscalls.h"

namespace {

using area::AbendRecord;

void countAbend(const area::Area& a, const frame::AbendBlock& block) {
  uint8_t key[area::kKeyLen];
  std::memcpy(key, block.achProgram, 8);
  std::memcpy(key + 8, block.achTranid, 4);
  // One key may have several records, one per code, next to each other in first-seen order:
  // each step looks from the current record onwards, as a list of its own.
  auto* rec = a.as<AbendRecord>(area::find_or_insert(a, area::kAbendList, key));
  while (rec != nullptr) {
    if (rec->achCode[0] == '\0') {
      std::memcpy(rec->achCode, block.achAbendCode, 4);
      area::add(&rec->cAbends, 1);
      break;
    }
    if (std::memcmp(rec->achCode, block.achAbendCode, 4) == 0) {
      area::add(&rec->cAbends, 1);
      break;
    }
    rec = a.as<AbendRecord>(
        area::find_or_insert_from(a, a.refOf(rec), area::kAbendList.recordSize, key));
  }
  area::add(&a.fixedAs<AbendRecord>(area::kAbendList.head)->cAbends, 1);

  uint8_t tranKey[area::kKeyLen];
  std::memset(tranKey, ' ', sizeof tranKey);
  std::memcpy(tranKey, block.achTranid, 4);
  if (auto* t = a.as<area::TranRecord>(area::find_or_insert(a, area::kTranList, tranKey)))
    area::add(&t->cAbends, 1);
  area::add(&a.fixedAs<area::TranRecord>(area::kTranList.head)->cAbends, 1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int16_t _ORXEXP17(
    const frame::AbendBlock* abendBlock) {
  area::Area a;
  if (area::attach(&a) != dos::kNoError) return 0;
  countAbend(a, *abendBlock);
  area::detach(&a);
  return 0;
}
