// The collector's internal interfaces: per-process state, one call's context, and the
// accounting and trace steps the hook dispatches to.
#pragma once

#include <cstdint>

#include "area/area.h"
#include "area/doscalls.h"
#include "frame/exit_blocks.h"

namespace collector {

// Function codes the collector acts on.
inline constexpr uint16_t kTaskStartEnd = 1024;
inline constexpr uint16_t kSyncpoint = 98;
inline constexpr uint16_t kInitialise = 99;
inline constexpr uint16_t kLink = 100;
inline constexpr uint16_t kXctl = 101;
inline constexpr uint16_t kPopProgram = 113;
inline constexpr uint16_t kLoadProgram = 114;
inline constexpr uint16_t kLoad = 116;
inline constexpr uint16_t kPopAll = 91;
inline constexpr uint16_t kTrap = 4096;
inline constexpr int kMaxLevel = 9;
inline constexpr int kMaxProgDepth = 9;

// State of the collector in one process (not shared). A forked child starts afresh.
struct ProcessState {
  bool attached = false;        // both segments attached and the area ready
  area::Area area;
  uint16_t pid = 0;
  dos::GlobalInfoSeg global{};
  dos::LocalInfoSeg local{};
  area::Ref pidp = 0;           // this process's record, once found
  dos::FileHandle timingFile = -1;
  dos::FileHandle tranFile = -1;
  uint8_t key[area::kKeyLen] = {};
  int lastRc = 0;               // return code of the latest kernel call
  bool exitRegistered = false;  // this process's exit routine is on its exit list
  bool unreachableSaid = false; // the area was another user's, and this process said so
  char line[100] = {};
};

ProcessState& state();

// One hook call.
struct Call {
  int16_t type;
  uint16_t usMinor;
  const frame::HookBlock* hook;
  const frame::CommandBlock* cb;      // null when the hook block has none
  const frame::ResourceBlock* rb;     // null when the hook block has none
  area::ProcessRecord* pidp;          // null when no process record could be had
  uint32_t now;                       // millisecond counter
};

// Elapsed time of an exit: now − the entry time of the current level when that level is
// pending for this function code, else 0.
uint32_t elapsedOf(const Call& c);

// Transaction accounting.
void taskStart(ProcessState& st, const Call& c);
void taskEnd(ProcessState& st, const Call& c);
void communicationEntry(ProcessState& st, const Call& c);
void communicationExit(ProcessState& st, const Call& c);
void syncpointEntry(ProcessState& st, const Call& c);
void syncpointExit(ProcessState& st, const Call& c);

// Resource-command accounting.
void fileControl(ProcessState& st, const Call& c);
void queueCommand(ProcessState& st, const Call& c);
void intervalCommand(ProcessState& st, const Call& c);
void fileManagerOperation(ProcessState& st, const Call& c);
void endCountedCommand(const Call& c);
void initialiseProgramStack(const Call& c);
void pushProgram(ProcessState& st, const Call& c);
void popProgram(const Call& c);
void popAllPrograms(const Call& c);
void linkCommand(ProcessState& st, const Call& c);
void xctlCommand(ProcessState& st, const Call& c);
void loadCommand(ProcessState& st, const Call& c);
void programLoaded(ProcessState& st, const Call& c);
void globalRequest(ProcessState& st, const Call& c);

// Traces.
void appendTiming(ProcessState& st, const Call& c);
void appendTransaction(ProcessState& st, const Call& c);
// The exit routine's trap records and dump.
void trapDump(ProcessState& st, uint16_t pid);

// Indivisible minimum and maximum of a shared counter.
void storeMin(uint32_t* field, uint32_t v);
void storeMax(uint32_t* field, uint32_t v);
void addDouble(double* field, double v);

}  // namespace collector
