// The collector's internal interfaces: per-process state, one call's context, and the
// accounting and trace steps the hook dispatches to.
#pragma once

#include <cstdint>

#include "area/area.h"
#include "area/histograms.h"
#include "collector/record_cache.h"
#include "frame/exit_blocks.h"
#include "frame/protocol.h"
#include "vexa/doscalls.h"

namespace collector {

namespace fn = frame::fn;

// A set of function codes as a table of one flag per code, for a lookup without a search:
// the codes listed, or the rows of frame::kFunctions that `member` picks.
class CodeSet {
 public:
  template <size_t N>
  constexpr explicit CodeSet(const uint16_t (&codes)[N]) {
    for (uint16_t c : codes) member_[c] = true;
  }
  template <class Member>
  constexpr explicit CodeSet(Member member) {
    for (const frame::FunctionInfo& f : frame::kFunctions)
      if (f.code < kSize && member(f)) member_[f.code] = true;
  }
  constexpr bool contains(uint16_t code) const { return code < kSize && member_[code]; }

 private:
  static constexpr size_t kSize = fn::kLastGlobal + 1;  // every code the server sends
  bool member_[kSize] = {};
};

inline constexpr int kMaxLevel = 9;
inline constexpr int kMaxProgDepth = 9;

// State of the collector in one process (not shared). A forked child starts afresh, but for
// the attachment and the records found, which stay valid in it.
struct ProcessState {
  bool attached = false;  // both segments attached and the area ready
  area::Area area;
  uint16_t pid = 0;
  dos::GlobalInfoSeg global{};
  const dos::LocalInfoSeg* local = nullptr;  // the kernel layer's, read on every call
  area::Ref pidp = 0;                        // this process's record, once found
  dos::FileHandle timingFile = -1;
  dos::FileHandle tranFile = -1;
  bool exitRegistered = false;   // this process's exit routine is on its exit list
  bool unreachableSaid = false;  // the area was another user's, and this process said so
  // Copies of what only this process writes in its record and reads on every call, so that a
  // call reads no line of the record that another process writes (its msBusy) for them.
  uint16_t usPriority = 0;      // the record's usPriority, as last stored
  uint8_t achTaskHigh[4] = {};  // the record's achTaskHigh
  RecordCache records;          // list records found by key in this run's area
  // The histogram segment (null when it could not be had: the histograms are then not kept),
  // the row of the running task and when, on the microsecond clock, that task started.
  area::HistogramSegment* histograms = nullptr;
  area::HistogramRow* taskRow = nullptr;
  int64_t taskStartUs = 0;
  area::HistogramRow* lastRow = nullptr;  // the row of the transaction id this process ran last
  char lastTranid[4] = {};                // that transaction id
};

ProcessState& state();

// A list key: name and transaction id (area::makeKey), or the process id.
using Key = uint8_t[area::kKeyLen];

// area::find_or_insert for a key the cache does not hold: walks the list and remembers the
// record found or inserted.
area::Ref findOrInsertSlow(ProcessState& st, const area::ListDef& list, const Key key);

// area::find_or_insert through the process's record cache: the list is walked only for a key
// this process has not met before in this run. Returns 0 when no storage is left.
inline area::Ref findOrInsert(ProcessState& st, const area::ListDef& list, const Key key) {
  if (area::Ref r = st.records.find(list, key)) return r;
  return findOrInsertSlow(st, list, key);
}

// Ends the counting of file-manager operations for the process (its pFmCount and pFmTotal
// null, stored only when set).
inline void stopFmCounting(area::ProcessRecord* p) {
  if (p->pFmCount != 0) p->pFmCount = 0;
  if (p->pFmTotal != 0) p->pFmTotal = 0;
}

// The process's usPriority, stored only when it changes.
void storePriority(ProcessState& st, area::ProcessRecord* p);

// One hook call. The accounting steps below run only for a call that has its process record:
// pidp is never null in them.
struct Call {
  int16_t type;
  uint16_t usMinor;
  const frame::HookBlock* hook;
  const frame::CommandBlock* cb;   // null when the hook block has none
  const frame::ResourceBlock* rb;  // null when the hook block has none
  area::ProcessRecord* pidp;       // null when no process record could be had (then only
                                   // the traces see the call)
  uint32_t now;                    // millisecond counter
  int64_t nowUs;                   // the same read in microseconds, for a task start or end
};

// Elapsed time of an exit: now − the entry time of the current level when that level is
// pending for this function code, else 0.
uint32_t elapsedOf(const Call& c);

// The time each process spends as the latest caller (pidp not null). The header's fields are
// stored only when they change, so that processes calling in the same millisecond do not take
// the line from each other.
inline void processUsage(ProcessState& st, const Call& c) {
  area::StatsHeader* h = st.area.header();
  area::ProcessRecord* pidp = c.pidp;
  const uint32_t now = c.now;
  if (!(h->fbOptions & area::kOptionFirstCallDone)) [[unlikely]] {
    h->msLastCall = now;
    pidp->msBecameCurrent = now;
    h->pidLast = static_cast<int16_t>(st.pid);
    h->pidpCurrent = st.pidp;
  }
  if (static_cast<uint16_t>(h->pidLast) != st.pid) {
    if (auto* previous = st.area.as<area::ProcessRecord>(h->pidpCurrent))
      area::add(&previous->msBusy, area::msBetween(previous->msBecameCurrent, now));
    pidp->msBecameCurrent = now;
    h->pidLast = static_cast<int16_t>(st.pid);
    h->pidpCurrent = st.pidp;
  }
  if (h->msLastCall != now) h->msLastCall = now;
}

// Transaction accounting.
void taskStart(ProcessState& st, const Call& c);
void taskEnd(ProcessState& st, const Call& c);
void communicationEntry(ProcessState& st, const Call& c, area::CommSlot slot);
void communicationExit(ProcessState& st, const Call& c, area::CommSlot slot);
void syncpointEntry(ProcessState& st, const Call& c);
void syncpointExit(ProcessState& st, const Call& c);

// Resource-command accounting: the key is the resource call's resource name and transaction
// id; the slot the counter of the command in its record.
void fileControl(ProcessState& st, const Call& c, const Key key, area::FileSlot slot);
void queueCommand(ProcessState& st, const Call& c, const Key key, area::QueueSlot slot);
void intervalCommand(ProcessState& st, const Call& c, const Key key);
void fileManagerOperation(ProcessState& st, const Call& c);
// The exit of a command whose file-manager operations are counted ends their attribution.
inline void endCountedCommand(const Call& c) { stopFmCounting(c.pidp); }
void initialiseProgramStack(const Call& c);
void pushProgram(ProcessState& st, const Call& c, const Key key);
void popProgram(const Call& c);
void popAllPrograms(const Call& c);
void linkCommand(ProcessState& st, const Call& c);
void xctlCommand(ProcessState& st, const Call& c);
void loadCommand(ProcessState& st, const Key key);
void programLoaded(ProcessState& st, const Call& c);
void globalRequest(ProcessState& st, const Call& c);

// Traces. The timing append runs the call's process-usage step under its semaphore, right
// before the record is filled.
void appendTiming(ProcessState& st, const Call& c);
void appendTransaction(ProcessState& st, const Call& c);
// The exit routine's trap records and dump.
void trapDump(ProcessState& st, uint16_t pid);

}  // namespace collector
