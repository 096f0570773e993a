// The operations every deliverable uses on the statistics area: attach, find_or_insert,
// allocate, the list walk, the semaphores, the error-log append and the initialisation of a
// fresh area.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "area/statsarea.h"

namespace area {

// One process's view of the two segments. Cheap to copy; holds no resources itself.
struct Area {
  uint8_t* base = nullptr;   // STATSAREA
  uint8_t* base2 = nullptr;  // STATSAREA2 (null when not attached)
  uint16_t sel = 0;
  uint16_t sel2 = 0;

  StatsHeader* header() const { return reinterpret_cast<StatsHeader*>(base); }

  // Address of a reference into either segment; null for 0 or a foreign selector.
  uint8_t* at(Ref r) const {
    uint16_t s = refSelector(r);
    if (s == sel && s != 0) return base + refOffset(r);
    if (s == sel2 && s != 0) return base2 + refOffset(r);
    return nullptr;
  }
  template <class T>
  T* as(Ref r) const {
    return reinterpret_cast<T*>(at(r));
  }

  // Address of a record of `size` bytes at a reference; null unless the whole record lies
  // inside one of the segments. Walks of a list read records through this, so that a damaged
  // reference ends the walk instead of reading past a segment.
  uint8_t* record(Ref r, uint16_t size) const {
    if (uint32_t{refOffset(r)} + size > kSegmentBytes) return nullptr;
    return at(r);
  }
  template <class T>
  T* recordAs(Ref r) const {
    return reinterpret_cast<T*>(record(r, static_cast<uint16_t>(sizeof(T))));
  }

  // Reference of an address inside either segment; 0 when it lies in neither.
  Ref refOf(const void* p) const {
    auto* b = static_cast<const uint8_t*>(p);
    if (base != nullptr && b >= base && b < base + kSegmentBytes)
      return makeRef(sel, static_cast<uint16_t>(b - base));
    if (base2 != nullptr && b >= base2 && b < base2 + kSegmentBytes)
      return makeRef(sel2, static_cast<uint16_t>(b - base2));
    return 0;
  }

  // Reference of a fixed offset in STATSAREA (list heads and tails).
  Ref fixed(uint16_t offset) const { return makeRef(sel, offset); }
  template <class T>
  T* fixedAs(uint16_t offset) const {
    return reinterpret_cast<T*>(base + offset);
  }
};

// Gets both segments by name. Returns the kernel return code of the first get that failed
// (nothing is held then), 0 with `out` filled on success.
int attach(Area* out);

// Ends this process's hold of both segments. Cannot fail.
void detach(Area* a);

// Initialises a freshly created STATSAREA (all zero before): first free record, start time,
// every list's head and tail, both traces off, the separator characters, blank system id,
// empty trace buffers and the per-minute counters. Cannot fail.
void initialise(const Area& a, uint32_t timeStarted);

// Marks an initialised area ready for other processes by setting its size limit, the last
// field set up. Until then usAreaSize reads 0.
void publish(const Area& a);

// Waits up to timeoutMs for the creator of the area to publish it; false when it never did.
bool waitReady(const Area& a, int timeoutMs);

// Hands out `size` zeroed bytes from STATSAREA, then from STATSAREA2 offset 0 once STATSAREA
// lacks room. Serialised across all callers by semInsert; never hands out storage twice.
// Returns 0 when both segments are full (or STATSAREA2 is not attached).
Ref allocate(const Area& a, uint16_t size);

// The same with semInsert already held by the caller.
Ref allocateLocked(const Area& a, uint16_t size);

// Returns the record with this key in `list`, linking a zeroed one (key and next set) when
// there is none; returns 0 when no storage is left. The walk runs without a lock; the link
// position is confirmed under semInsert, so concurrent inserters never make two records for one
// key nor drop one. `key` is 12 bytes.
Ref find_or_insert(const Area& a, const ListDef& list, const void* key);

// The same walk started from any record of a list as its head: returns the record after
// `head` when it has this key, else links a new one there (or further on, at its place).
// Used for lists that hold several records per key, one after another.
Ref find_or_insert_from(const Area& a, Ref head, uint16_t recordSize, const void* key);

// Returns the record with this key in `list`, or 0 when there is none. Never inserts.
Ref find(const Area& a, const ListDef& list, const void* key);

// How a list walk ended.
enum class WalkEnd {
  kComplete,  // reached the tail
  kStopped,   // visit returned false
  kDamaged,   // a next reference left the two segments, or the chain did not end
};

// Calls visit(record address) for each data record of `list` in key order, head and tail left
// out; stops early when visit returns false. Runs without a lock. Every record it hands out
// lies wholly inside one segment: a next reference that points elsewhere, or a chain longer
// than both segments can hold (a loop), ends the walk with kDamaged and *damaged (when
// non-null) set to the offending reference. Cannot fail otherwise. walkListFrom starts at the
// record `first` (a reference read from a record of the list) instead of the head's next.
template <class Visit>
WalkEnd walkListFrom(const Area& a, const ListDef& list, Ref first, Visit visit,
                     Ref* damaged = nullptr) {
  const Ref tail = a.fixed(list.tail);
  const size_t maxRecords = 2 * kSegmentBytes / list.recordSize;
  Ref r = first;
  for (size_t seen = 0; r != tail; ++seen) {
    uint8_t* rec = seen < maxRecords ? a.record(r, list.recordSize) : nullptr;
    if (rec == nullptr) {
      if (damaged != nullptr) *damaged = r;
      return WalkEnd::kDamaged;
    }
    if (!visit(rec)) return WalkEnd::kStopped;
    r = __atomic_load_n(&reinterpret_cast<ListLink*>(rec)->next, __ATOMIC_ACQUIRE);
  }
  return WalkEnd::kComplete;
}
template <class Visit>
WalkEnd walkList(const Area& a, const ListDef& list, Visit visit, Ref* damaged = nullptr) {
  Ref first = __atomic_load_n(&a.fixedAs<ListLink>(list.head)->next, __ATOMIC_ACQUIRE);
  return walkListFrom(a, list, first, visit, damaged);
}

// The same walk for callers that need not know how it ended.
template <class Visit>
void forEachRecord(const Area& a, const ListDef& list, Visit visit) {
  walkList(a, list, visit);
}

// Key helpers: a name blank-padded to `width`, then the transaction id (blank-padded to the
// rest of the key; null for blanks). Names end at `width` bytes or a NUL, whichever is first.
void makeKey(uint8_t key[kKeyLen], const char* name, size_t width, const char* tranid);
// The transaction list key: the 4 bytes of the transaction id as they are (a NUL among them
// included), then 8 blanks.
void makeTranKey(uint8_t key[kKeyLen], const char tranid[4]);
// The process list key: the 16-bit id followed by 10 blanks.
void makeProcessKey(uint8_t key[kKeyLen], uint16_t pid);

// A definition record's system id names this system when it equals the area's own system id
// (achSysid) or is 4 blanks.
inline bool isLocalSysid(const char* recordSysid, const char* areaSysid) {
  return std::memcmp(recordSysid, areaSysid, 4) == 0 || std::memcmp(recordSysid, "    ", 4) == 0;
}

// Indivisible minimum (0 reads as none yet) and maximum of a shared counter, and the sum of a
// shared double.
inline void storeMin(uint32_t* field, uint32_t v) {
  uint32_t cur = __atomic_load_n(field, __ATOMIC_RELAXED);
  while ((cur == 0 || v < cur) &&
         !__atomic_compare_exchange_n(field, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

inline void storeMax(uint32_t* field, uint32_t v) {
  uint32_t cur = __atomic_load_n(field, __ATOMIC_RELAXED);
  while (v > cur &&
         !__atomic_compare_exchange_n(field, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

inline void addDouble(double* field, double v) {
  if (v == 0.0) return;
  auto* bits = reinterpret_cast<uint64_t*>(field);
  uint64_t cur = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    double d;
    std::memcpy(&d, &cur, sizeof d);
    d += v;
    uint64_t next;
    std::memcpy(&next, &d, sizeof next);
    if (__atomic_compare_exchange_n(bits, &cur, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return;
  }
}

// Lock and release of a semaphore field, always without time limit.
void lock(Sem* sem);
void unlock(Sem* sem);

// Indivisible updates of shared counters and flags (fields may sit at odd offsets). An add of
// 0 and bits already set leave the field alone: no store takes its line from other processes.
inline void add(uint32_t* field, uint32_t n) {
  if (n != 0) __atomic_fetch_add(field, n, __ATOMIC_RELAXED);
}
inline void add16(int16_t* field, int16_t n) {
  if (n != 0) __atomic_fetch_add(field, n, __ATOMIC_RELAXED);
}
inline void setBits(uint8_t* field, uint8_t bits) {
  if ((__atomic_load_n(field, __ATOMIC_RELAXED) & bits) != bits)
    __atomic_fetch_or(field, bits, __ATOMIC_RELAXED);
}

// The milliseconds from `then` to `now` on the wrapping 32-bit counter, 0 when `then` is the
// later one: two processes (or two copies of the clock in one process) may read the clock a
// millisecond apart either way, and such a delta is no time, never 4 billion milliseconds.
// (A true span of 2^31 ms, 24.8 days, or more reads as 0 too.)
inline uint32_t msBetween(uint32_t then, uint32_t now) {
  uint32_t d = now - then;
  return static_cast<int32_t>(d) < 0 ? 0 : d;
}
inline void clearBits(uint8_t* field, uint8_t bits) {
  __atomic_fetch_and(field, static_cast<uint8_t>(~bits), __ATOMIC_RELAXED);
}

// Appends one line (a newline is added) to klvstats.err in the current directory: holds
// semErrorLog, opens for append, writes, closes, releases and sets fbFlags 0x02. A log that
// cannot be opened loses the line; nothing else can fail.
void appendErrorLog(const Area& a, const char* line);
void appendErrorLogf(const Area& a, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same line written without the semaphore and the flag, for failures before the area is
// set up.
void appendErrorLogRaw(const char* line);

inline constexpr const char kErrorLogName[] = "klvstats.err";

}  // namespace area
