// A per-process cache of list records found by key: the list walk once per key and process.
#pragma once

#include <cstdint>
#include <cstring>

#include "area/statsarea.h"

namespace collector {

// Records are never freed and keys never change during a run, so a reference once found for a
// key stays that key's record for as long as the process works on the same area. The table
// holds more slots than both segments hold records (at most about 4,000, of the smallest
// size), so a lookup costs one hash and a short probe whatever the record's place in its list.
class RecordCache {
 public:
  // The record of `key` (12 bytes) in `list` found before, or 0.
  area::Ref find(const area::ListDef& list, const uint8_t* key) const {
    Slot want = slotOf(list, key);
    for (size_t i = indexOf(want);; i = (i + 1) & kMask) {
      const Slot& s = slots_[i];
      if (s.ref == 0) return 0;
      if (s.sameKey(want)) return s.ref;
    }
  }

  // Remembers the record `r` (non-zero) of `key` in `list`.
  void remember(const area::ListDef& list, const uint8_t* key, area::Ref r) {
    if (used_ >= kSlots / 2) return;  // cannot happen with the area's sizes; keeps probes short
    Slot want = slotOf(list, key);
    for (size_t i = indexOf(want);; i = (i + 1) & kMask) {
      Slot& s = slots_[i];
      if (s.ref != 0 && !s.sameKey(want)) continue;
      if (s.ref == 0) ++used_;
      want.ref = r;
      s = want;
      return;
    }
  }

  // Forgets every record (a new run's area is attached).
  void clear() {
    if (used_ == 0) return;
    std::memset(slots_, 0, sizeof slots_);
    used_ = 0;
  }

 private:
  static constexpr size_t kBits = 13;
  static constexpr size_t kSlots = size_t{1} << kBits;
  static constexpr size_t kMask = kSlots - 1;

  // The key as two words built in registers: a word compared while it is being assembled in
  // memory from narrower parts would wait for the stores to drain.
  struct Slot {
    uint64_t key8;  // key bytes 0-7
    uint64_t rest;  // key bytes 8-11, and the list's head offset above them
    area::Ref ref;  // 0 for an empty slot
    bool sameKey(const Slot& o) const { return key8 == o.key8 && rest == o.rest; }
  };

  static Slot slotOf(const area::ListDef& list, const uint8_t* key) {
    Slot s{};
    uint32_t key4;
    std::memcpy(&s.key8, key, 8);
    std::memcpy(&key4, key + 8, 4);
    s.rest = uint64_t{key4} | uint64_t{list.head} << 32;
    return s;
  }
  static size_t indexOf(const Slot& s) {
    uint64_t h = s.key8 * 0x9E3779B97F4A7C15ull ^ s.rest * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h >> (64 - kBits));
  }

  Slot slots_[kSlots] = {};
  size_t used_ = 0;
};

}  // namespace collector
