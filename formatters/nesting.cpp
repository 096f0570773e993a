// Pairing of Exit records with pending Entries.
#include "formatters/nesting.h"

namespace formatters {

void pushEntry(ProcessNesting* p, uint16_t code, uint32_t time) {
  if (++p->level > kMaxNesting) p->level = kMaxNesting;
  p->code[p->level] = code;
  p->time[p->level] = time;
}

ExitMatch popExit(ProcessNesting* p, uint16_t code, uint32_t time) {
  int left = p->level--;
  // Level 0 means nothing is pending, so slot 0 is never filled; resetting to 0 lets the next
  // Entry land at level 1.
  if (p->level < 0) {
    p->level = 0;
    return {ExitMatch::kStackReset, 0, 0};
  }
  if (p->code[left] == code) return {ExitMatch::kMatched, time - p->time[left], 0};
  // The unmatched Entry is dropped too, since the level stays lowered.
  return {ExitMatch::kMismatch, 0, p->code[left]};
}

}  // namespace formatters
