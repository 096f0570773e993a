// Per-process nesting of Entry and Exit records, shared by both trace formatters.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace formatters {

inline constexpr int kMaxNesting = 9;

// One process's pending Entries (levels 1 to 9) and its current transaction id.
struct ProcessNesting {
  int level = 0;
  uint16_t code[kMaxNesting + 1] = {};
  uint32_t time[kMaxNesting + 1] = {};
  char tranid[4] = {};  // empty (all NUL) until a record sets it
};

// The outcome of an Exit against the pending Entries.
struct ExitMatch {
  enum Kind { kStackReset, kMatched, kMismatch } kind;
  uint32_t elapsed;     // kMatched: exit time − entry time, unsigned 32-bit
  uint16_t storedCode;  // kMismatch: the code pending at the level left
};

// Raises the level (kept at 9, so a tenth pending Entry replaces the ninth) and stores the
// Entry there.
inline void pushEntry(ProcessNesting* p, uint16_t code, uint32_t time) {
  if (++p->level > kMaxNesting) p->level = kMaxNesting;
  p->code[p->level] = code;
  p->time[p->level] = time;
}

// Lowers the level for an Exit and says how it pairs with the Entry at the level left.
inline ExitMatch popExit(ProcessNesting* p, uint16_t code, uint32_t time) {
  int left = p->level--;
  if (p->level < 0) {
    p->level = 0;
    return {ExitMatch::kStackReset, 0, 0};
  }
  if (p->code[left] == code) return {ExitMatch::kMatched, time - p->time[left], 0};
  return {ExitMatch::kMismatch, 0, p->code[left]};
}

// The processes met in a trace, created on first sight. Any number of processes: the table
// grows as needed, and a process keeps its state for the whole trace.
class ProcessTable {
 public:
  // The state of `pid`; looked up again only when the process id changes between records.
  ProcessNesting* lookup(uint16_t pid) {
    if (current_ == nullptr || pid != currentPid_) {
      std::unique_ptr<ProcessNesting>& slot = byPid_[pid];
      if (!slot) slot = std::make_unique<ProcessNesting>();
      current_ = slot.get();
      currentPid_ = pid;
    }
    return current_;
  }

 private:
  std::vector<std::unique_ptr<ProcessNesting>> byPid_ =
      std::vector<std::unique_ptr<ProcessNesting>>(65536);
  ProcessNesting* current_ = nullptr;
  uint16_t currentPid_ = 0;
};

}  // namespace formatters
