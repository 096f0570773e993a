// Attach, allocation, keyed-list insertion, initialisation and the error-log append.
#include "area/area.h"

#include <unistd.h>

#include <cstdio>

#include "vexa/doscalls.h"
#include "vexa/own_file.h"

namespace area {
namespace {

// Keys compare as unsigned bytes: as big-endian numbers, 8 bytes and then 4.
int compareKey(const uint8_t* a, const uint8_t* b) {
  // The copies through memcpy let keys sit at any address, odd ones included. The byte swap makes
  // the first byte of a key weigh most: "FILEA   T001" and "FILEA   T002" tie on 8 bytes, and the
  // last 4 decide.
  uint64_t a8, b8;
  std::memcpy(&a8, a, 8);
  std::memcpy(&b8, b, 8);
  if (a8 != b8) return __builtin_bswap64(a8) < __builtin_bswap64(b8) ? -1 : 1;
  uint32_t a4, b4;
  std::memcpy(&a4, a + 8, 4);
  std::memcpy(&b4, b + 8, 4);
  if (a4 != b4) return __builtin_bswap32(a4) < __builtin_bswap32(b4) ? -1 : 1;
  return 0;
}

// The acquire load pairs with the release store that links a record, so whoever sees the new
// reference also sees that record's key and next.
Ref nextOf(const Area& a, Ref r) {
  return __atomic_load_n(&a.as<ListLink>(r)->next, __ATOMIC_ACQUIRE);
}

}  // namespace

int attach(Area* out) {
  Area a;
  int rc = dos::getShrSeg(kStatsAreaName, &a.sel);
  if (rc != dos::kNoError) return rc;
  rc = dos::getShrSeg(kStatsArea2Name, &a.sel2);
  if (rc != dos::kNoError) {
    // The first segment is given back here, and `out` stays untouched on either failure.
    dos::freeSeg(a.sel);
    return rc;
  }
  a.base = dos::segmentAddress(a.sel);
  a.base2 = dos::segmentAddress(a.sel2);
  *out = a;
  return dos::kNoError;
}

void detach(Area* a) {
  if (a->sel2 != 0) dos::freeSeg(a->sel2);
  if (a->sel != 0) dos::freeSeg(a->sel);
  *a = Area{};
}

void initialise(const Area& a, uint32_t timeStarted) {
  // This also zeroes usAreaSize, which keeps waitReady waiting until publish runs.
  std::memset(a.base, 0, kAreaSize);  // offsets 0 to 65534
  StatsHeader* h = a.header();
  h->pFree = a.fixed(kFirstRecord);
  h->timeStarted = timeStarted;
  for (const ListDef& l : kAllLists) {
    auto* head = a.fixedAs<ListLink>(l.head);
    auto* tail = a.fixedAs<ListLink>(l.tail);
    // The two extreme keys bracket the data keys. find_or_insert_from has no test for the tail: it
    // stops there because 12 bytes of 0xFF compare greater than any other key.
    std::memset(head->key, 0x00, kKeyLen);
    std::memset(tail->key, 0xFF, kKeyLen);
    head->next = a.fixed(l.tail);
  }
  h->fbFlags = kFlagTimingTraceOff | kFlagTranTraceOff;
  h->chTimeSep = ':';
  h->chDecimal = '.';
  std::memset(h->achSysid, ' ', sizeof h->achSysid);
  h->sTimingHalf = h->sTranHalf = h->sTimingSlot = h->sTranSlot = 0;
  h->sLastMinute = h->sLastHour = -1;
  for (int16_t& m : h->asMinute) m = -1;
  for (int16_t& m : h->asHour) m = -1;
}

void publish(const Area& a) {
  __atomic_store_n(&a.header()->usAreaSize, kAreaSize, __ATOMIC_RELEASE);
}

bool waitReady(const Area& a, int timeoutMs) {
  // The count is of sleeps, not of clock time, so the wait can outlast timeoutMs; a timeout of 0
  // still looks once.
  for (int waited = 0;; ++waited) {
    if (__atomic_load_n(&a.header()->usAreaSize, __ATOMIC_ACQUIRE) != 0) return true;
    if (waited >= timeoutMs) return false;
    usleep(1000);
  }
}

Ref allocateLocked(const Area& a, uint16_t size) {
  StatsHeader* h = a.header();
  Ref free = h->pFree;
  uint16_t offset = refOffset(free);
  // This difference wraps when offset is past the limit, hence the second test below. With limit
  // 65535 and offset 65435, a request for 100 just fits and moves pFree to 65535; the next one
  // finds room 0.
  uint16_t room = static_cast<uint16_t>(h->usAreaSize - offset);
  if (room >= size && offset <= h->usAreaSize) {
    h->pFree = makeRef(refSelector(free), static_cast<uint16_t>(offset + size));
    return free;
  }
  // STATSAREA is full: go on in STATSAREA2 from offset 0, once. When STATSAREA2 is full too,
  // there is nothing left.
  if (refSelector(free) != a.sel || a.base2 == nullptr || size > h->usAreaSize) return 0;
  // From here on pFree carries sel2, so what was left in STATSAREA stays unused, even for smaller
  // requests.
  h->pFree = makeRef(a.sel2, size);
  return makeRef(a.sel2, 0);
}

Ref allocate(const Area& a, uint16_t size) {
  lock(&a.header()->semInsert);
  Ref r = allocateLocked(a, size);
  unlock(&a.header()->semInsert);
  return r;
}

Ref find(const Area& a, const ListDef& list, const void* key) {
  Ref found = 0;
  // Keys ascend, so the walk goes on only while the record's key is smaller. A damaged chain gives
  // 0, just like an absent key.
  forEachRecord(a, list, [&](uint8_t* rec) {
    int c = compareKey(rec, static_cast<const uint8_t*>(key));
    if (c == 0) found = a.refOf(rec);
    return c < 0;
  });
  return found;
}

Ref find_or_insert_from(const Area& a, Ref head, uint16_t recordSize, const void* keyBytes) {
  const auto* key = static_cast<const uint8_t*>(keyBytes);
  // A chain longer than both segments can hold loops: damaged, like a reference that leaves
  // them.
  const size_t maxSteps = 2 * kSegmentBytes / recordSize;
  size_t steps = 0;
  Ref prev = head;
  // The key of `head` itself is never compared, so a caller can pass a record with the same key
  // and get the one after it.
  Ref cur = nextOf(a, prev);
  for (;;) {
    uint8_t* rec = a.record(cur, recordSize);
    if (rec == nullptr || ++steps > maxSteps) return 0;  // damaged chain
    int c = compareKey(rec, key);
    if (c == 0) return cur;
    if (c > 0) break;
    prev = cur;
    cur = nextOf(a, cur);
  }

  lock(&a.header()->semInsert);
  // Records are never removed, so `prev` is still in the chain; anything linked since the walk
  // sits between `prev` and the first greater key. Walk on from `prev` under the lock.
  cur = nextOf(a, prev);
  // The count restarts for the second walk. If two processes both missed a key, the later one
  // finds the other's record here and returns it without allocating.
  for (steps = 0;;) {
    uint8_t* rec = a.record(cur, recordSize);
    if (rec == nullptr || ++steps > maxSteps) {
      unlock(&a.header()->semInsert);
      return 0;
    }
    int c = compareKey(rec, key);
    if (c == 0) {
      unlock(&a.header()->semInsert);
      return cur;
    }
    if (c > 0) break;
    prev = cur;
    cur = nextOf(a, cur);
  }
  // Storage is taken only once the key is known to be absent, because allocated bytes are never
  // given back.
  Ref fresh = allocateLocked(a, recordSize);
  if (fresh != 0) {
    auto* link = a.as<ListLink>(fresh);
    std::memcpy(link->key, key, kKeyLen);
    link->next = cur;
    // The record is complete before it becomes reachable.
    __atomic_store_n(&a.as<ListLink>(prev)->next, fresh, __ATOMIC_RELEASE);
  }
  unlock(&a.header()->semInsert);
  return fresh;
}

Ref find_or_insert(const Area& a, const ListDef& list, const void* key) {
  return find_or_insert_from(a, a.fixed(list.head), list.recordSize, key);
}

void makeKey(uint8_t key[kKeyLen], const char* name, size_t width, const char* tranid) {
  std::memset(key, ' ', kKeyLen);
  // The blanks are already in place, so only the name's own bytes are copied: "FILEB" with width 8
  // and "T001" gives "FILEB   T001". `width` must not exceed kKeyLen, or the subtraction below
  // wraps.
  std::memcpy(key, name, strnlen(name, width));
  if (tranid != nullptr) std::memcpy(key + width, tranid, strnlen(tranid, kKeyLen - width));
}

void makeTranKey(uint8_t key[kKeyLen], const char tranid[4]) {
  std::memcpy(key, tranid, 4);
  std::memset(key + 4, ' ', kKeyLen - 4);
}

void makeProcessKey(uint8_t key[kKeyLen], uint16_t pid) {
  std::memset(key, ' ', kKeyLen);
  // The id keeps the machine's byte order, so the list is not in numeric order: on a little-endian
  // machine 256 (00 01) sorts before 1 (01 00).
  std::memcpy(key, &pid, sizeof pid);
}

void lock(Sem* sem) { dos::semRequest(sem, -1); }
void unlock(Sem* sem) { dos::semClear(sem); }

void appendErrorLogRaw(const char* line) {
  if (FILE* f = openOwnStream(kErrorLogName, "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

void appendErrorLog(const Area& a, const char* line) {
  StatsHeader* h = a.header();
  lock(&h->semErrorLog);
  appendErrorLogRaw(line);
  unlock(&h->semErrorLog);
  // The append reports no result, so the flag is set whether or not the file could be opened.
  setBits(&h->fbFlags, kFlagErrorLogged);
}

void appendErrorLogf(const Area& a, const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  // Longer text is cut to 511 characters plus the NUL.
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  appendErrorLog(a, line);
}

}  // namespace area
