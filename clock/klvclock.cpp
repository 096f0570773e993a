// klvclock: the application clock library. Start times live in the caller's process record,
// counts and totals in the record of the transaction running in that process.
#include "clock/klvclock.h"

#include <mutex>

#include "area/area.h"
#include "vexa/doscalls.h"

namespace {

using area::ProcessRecord;
using area::TranRecord;

constexpr char kBegin = 'B';
constexpr char kEnd = 'E';

// The transaction running in this process, with its process record; false when the process
// has no record or none of its transactions ever started (not a server task).
bool currentTransaction(const area::Area& a, ProcessRecord** process, TranRecord** tran) {
  uint8_t key[area::kKeyLen];
  area::makeProcessKey(key, dos::processId());
  *process = a.as<ProcessRecord>(area::find(a, area::kProcessList, key));
  if (*process == nullptr) return false;
  *tran = a.as<TranRecord>(__atomic_load_n(&(*process)->pTran, __ATOMIC_RELAXED));
  return *tran != nullptr;
}

// One call on an attached area. Returns false when the process runs no transaction: there is
// then no record to count in nor a name for a message, and nothing is done at all.
bool clock(const area::Area& a, char action, int number) {
  ProcessRecord* p = nullptr;
  TranRecord* tran = nullptr;
  if (!currentTransaction(a, &p, &tran)) return false;
  const char* tranid = reinterpret_cast<const char*>(tran->link.key);
  area::StatsHeader* h = a.header();

  if (number < 1 || number > 4) {
    area::appendErrorLogf(a, "KLVCLOCK Clock number %d out of range 1-4 in transaction %.4s",
                          number, tranid);
    return true;
  }
  const int c = number - 1;
  const uint32_t now = dos::msCount();
  switch (action) {
    case kBegin:
      if (p->msClock[c] != 0) {
        area::appendErrorLogf(a,
                              "KLVCLOCK Clock number %d not stopped before a start, not reset, "
                              "in transaction %.4s",
                              number, tranid);
      } else {
        // 0 marks a stopped clock: a start at counter 0 is taken as 1 ms later.
        p->msClock[c] = now != 0 ? now : 1;
        area::setBits(&h->fbFlags, area::kFlagClockUsed);
      }
      area::add(&tran->cClockStarts[c], 1);
      return true;
    case kEnd:
      if (p->msClock[c] == 0) {
        area::appendErrorLogf(a,
                              "KLVCLOCK Clock number %d not started before a stop, ignored, in "
                              "transaction %.4s",
                              number, tranid);
        return true;
      }
      area::add(&tran->msClockTotal[c], now - p->msClock[c]);
      area::add(&tran->cClockStops[c], 1);
      p->msClock[c] = 0;
      area::setBits(&h->fbFlags, area::kFlagClockUsed);
      return true;
    default:
      area::appendErrorLogf(a,
                            "KLVCLOCK Non valid action %.1s passed to clock number %d, ignored, "
                            "in transaction %.4s",
                            &action, number, tranid);
      return true;
  }
}

// The area stays attached from the first call that counts until the process ends, instead of
// being attached by name and released at every call (some 30 microseconds a call): a process
// that runs server tasks holds the area through the collector in any case. A call that finds
// no area does nothing; one that finds no transaction releases the area again.
std::mutex gLock;
area::Area gArea;

}  // namespace

// The one entry: action in the low byte ('B' or 'E'), clock number 1 to 4. Returns 0.
extern "C" __attribute__((visibility("default"))) int16_t _KLVCLOCK(uint16_t action,
                                                                    uint16_t number) {
  std::lock_guard<std::mutex> guard(gLock);
  if (gArea.base == nullptr && area::attach(&gArea) != 0) return 0;
  if (!clock(gArea, static_cast<char>(action & 0xFF), static_cast<int16_t>(number)))
    area::detach(&gArea);
  return 0;
}
