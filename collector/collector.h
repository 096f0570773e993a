// The collector's internal interfaces: per-process state, one call's context, and the
// accounting and trace steps the hook dispatches to.
#pragma once

#include <cstdint>

#include "area/area.h"
#include "area/doscalls.h"
#include "frame/exit_blocks.h"

namespace collector {

namespace fn = frame::fn;

// A set of function codes as a table of one flag per code, for a lookup without a search.
class CodeSet {
 public:
  template <size_t N>
  constexpr explicit CodeSet(const uint16_t (&codes)[N]) {
    for (uint16_t c : codes) member_[c] = true;
  }
  constexpr bool contains(uint16_t code) const { return code < kSize && member_[code]; }

 private:
  static constexpr size_t kSize = fn::kLastGlobal + 1;  // every code the server sends
  bool member_[kSize] = {};
};

inline constexpr int kMaxLevel = 9;
inline constexpr int kMaxProgDepth = 9;

// State of the collector in one process (not shared). A forked child starts afresh.
struct ProcessState {
  bool attached = false;  // both segments attached and the area ready
  area::Area area;
  uint16_t pid = 0;
  dos::GlobalInfoSeg global{};
  dos::LocalInfoSeg local{};
  area::Ref pidp = 0;  // this process's record, once found
  dos::FileHandle timingFile = -1;
  dos::FileHandle tranFile = -1;
  bool exitRegistered = false;   // this process's exit routine is on its exit list
  bool unreachableSaid = false;  // the area was another user's, and this process said so
};

ProcessState& state();

// A list key: name and transaction id (area::makeKey), or the process id.
using Key = uint8_t[area::kKeyLen];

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
};

// Elapsed time of an exit: now − the entry time of the current level when that level is
// pending for this function code, else 0.
uint32_t elapsedOf(const Call& c);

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
void endCountedCommand(const Call& c);
void initialiseProgramStack(const Call& c);
void pushProgram(ProcessState& st, const Call& c, const Key key);
void popProgram(const Call& c);
void popAllPrograms(const Call& c);
void linkCommand(ProcessState& st, const Call& c);
void xctlCommand(ProcessState& st, const Call& c);
void loadCommand(ProcessState& st, const Key key);
void programLoaded(ProcessState& st, const Call& c);
void globalRequest(ProcessState& st, const Call& c);

// Traces.
void appendTiming(ProcessState& st, const Call& c);
void appendTransaction(ProcessState& st, const Call& c);
// The exit routine's trap records and dump.
void trapDump(ProcessState& st, uint16_t pid);

}  // namespace collector
