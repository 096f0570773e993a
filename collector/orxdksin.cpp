// orxdksin: the server exit that counts and times every command and internal function.
//
// The server calls ORXDKSIN on entry to and exit from each function of each transaction, and in
// between with the resource the function works on. The first call of a run creates and sets up
// the statistics area; every call keeps the caller's stack of pending calls, feeds the traces
// and dispatches to the accounting.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "collector/collector.h"
#include "vexa/dos_clock.h"
#include "vexa/own_file.h"

namespace collector {
namespace {

using area::ProcessRecord;
using area::StatsHeader;

constexpr char kIniName[] = "klvstats.ini";
constexpr uint16_t kExitRoutineOrder = 0x9D01;  // add, invocation order 0x9D
// How long a process that found the area created by another waits for its set-up to finish.
constexpr int kReadyWaitMs = 5000;

ProcessState gState;
std::mutex gSetUpLock;

void forgetAfterFork() {
  // The child is a new process: its own id, record, exit routine and trace-file handles. The
  // segments stay attached (the child holds them through the inherited mappings).
  ProcessState& st = gState;
  if (st.timingFile >= 0) dos::close(st.timingFile);
  if (st.tranFile >= 0) dos::close(st.tranFile);
  st.timingFile = st.tranFile = -1;
  st.pidp = 0;
  st.pid = 0;
  st.exitRegistered = false;
  st.unreachableSaid = false;
  new (&gSetUpLock) std::mutex;
}
[[maybe_unused]] const int kForkHook = pthread_atfork(nullptr, nullptr, forgetAfterFork);

// Start options on the first line of klvstats.ini: upper-cased, control characters as blanks,
// each option found anywhere as a substring.
void applyStartOptions(const area::Area& a) {
  StatsHeader* h = a.header();
  FILE* f = area::openOwnStream(kIniName, "r");
  if (f == nullptr) {
    // Present but not a regular file (a link, a FIFO, a directory): said, and not waited on.
    struct stat link;
    if (lstat(kIniName, &link) == 0)
      area::appendErrorLog(a, "ORXDKSIN klvstats.ini is not a regular file: no start options");
    return;
  }
  char line[100];
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  for (char* p = line; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20)
      *p = ' ';
    else
      *p = static_cast<char>(std::toupper(c));
  }
  if (std::strstr(line, "/TR")) h->fbFlags &= static_cast<uint8_t>(~area::kFlagTimingTraceOff);
  if (std::strstr(line, "/XN")) h->fbFlags &= static_cast<uint8_t>(~area::kFlagTranTraceOff);
  if (std::strstr(line, "/DU")) h->fbOptions |= area::kOptionDump;
  if (std::strstr(line, "/DE")) h->fbOptions |= area::kOptionDe;
}

// Creates or gets one segment. Returns false when the call must end. A null failLine: the
// histogram segment, whose failures are not logged (the error log keeps to the area's lines).
bool setUpSegment(const char* name, const char* failLine, uint16_t* sel, bool* created) {
  *created = false;
  int rc = dos::allocShrSeg(name, 0, sel);
  if (rc != dos::kNoError) {
    // Another process created it: attach.
    rc = dos::getShrSeg(name, sel);
    if (rc == dos::kErrorAccessDenied && failLine != nullptr && !gState.unreachableSaid) {
      // Another user's area under this namespace: the server would run unmonitored, so this
      // is said once per process (the error log may be another user's as well).
      gState.unreachableSaid = true;
      char line[160];
      std::snprintf(line, sizeof line,
                    "ORXDKSIN Statistics area cannot be reached rc=%d: it belongs to another user",
                    rc);
      area::appendErrorLogRaw(line);
      std::fprintf(stderr, "%s\n", line);
    }
    return rc == dos::kNoError;
  }
  *created = true;
  uint16_t again;
  rc = dos::getShrSeg(name, &again);
  if (rc != dos::kNoError) {
    if (failLine != nullptr) area::appendErrorLogRaw(failLine);
    dos::freeSeg(*sel);
    return false;
  }
  dos::freeSeg(again);  // one hold per process is enough
  return true;
}

// The histogram segment, created and set up when this process is the first; null when it cannot
// be had or its creator never set it up (the run then goes on without histograms).
area::HistogramSegment* setUpHistograms() {
  uint16_t sel = 0;
  bool created = false;
  if (!setUpSegment(area::kStatsArea3Name, nullptr, &sel, &created)) return nullptr;
  auto* s = reinterpret_cast<area::HistogramSegment*>(dos::segmentAddress(sel));
  if (created) area::initialiseHistograms(s);
  if (!area::waitHistogramsReady(s, kReadyWaitMs)) {
    dos::freeSeg(sel);
    return nullptr;
  }
  return s;
}

// Attaches both segments, creating and initialising them when this is the first process of
// the run. Returns false when the call must end without touching the area.
bool setUpArea(ProcessState& st) {
  std::lock_guard<std::mutex> guard(gSetUpLock);
  if (st.attached) return true;
  area::Area a;
  bool created1 = false, created2 = false;
  if (!setUpSegment(area::kStatsAreaName, "KLVINIT Unable to acquire initial shared memory block",
                    &a.sel, &created1))
    return false;
  a.base = dos::segmentAddress(a.sel);
  if (created1) {
    area::initialise(a, static_cast<uint32_t>(std::time(nullptr)));
    dos::deleteFile(area::kErrorLogName);
    applyStartOptions(a);
    area::publish(a);
  } else if (!area::waitReady(a, kReadyWaitMs)) {
    dos::freeSeg(a.sel);
    return false;
  }
  if (!setUpSegment(area::kStatsArea2Name, "KLVINIT Unable to acquire second shared memory block",
                    &a.sel2, &created2)) {
    dos::freeSeg(a.sel);
    return false;
  }
  a.base2 = dos::segmentAddress(a.sel2);
  if (created2) std::memset(a.base2, 0, area::kAreaSize);
  st.histograms = setUpHistograms();
  st.taskRow = st.lastRow = nullptr;
  st.records.clear();  // records found in another run's area are not this one's
  st.area = a;
  st.attached = true;
  return true;
}

void exitRoutine(uint16_t terminationCode);

// The caller's process record, found once per process (records are never freed). The fields
// only this process writes are copied into its state when the record is found (a record left
// by an ended process with the same id keeps its values).
ProcessRecord* processRecord(ProcessState& st) {
  if (st.pidp != 0) return st.area.as<ProcessRecord>(st.pidp);
  Key key;
  area::makeProcessKey(key, st.pid);
  st.pidp = findOrInsert(st, area::kProcessList, key);
  auto* p = st.area.as<ProcessRecord>(st.pidp);
  if (p != nullptr) {
    st.usPriority = p->usPriority;
    std::memcpy(st.achTaskHigh, p->achTaskHigh, 4);
  }
  return p;
}

}  // namespace

namespace {

// The file-manager operations that count towards the command that caused them: the record
// operations (FM OPEN, CLOSE, CREATE and the transaction steps are not counted).
// clang-format off
constexpr uint16_t kCountedOperations[] = {
    fn::kFmInsert,       fn::kFmUpdate,      fn::kFmDelete,        fn::kFmGetEqual,
    fn::kFmGetNext,      fn::kFmGetPrev,     fn::kFmGetGt,         fn::kFmGetGteq,
    fn::kFmGetGl,        fn::kFmGetGleq,     fn::kFmGetFirst,      fn::kFmGetLast,
    fn::kFmGetPosition,  fn::kFmGetDirect,   fn::kFmStepNext,      fn::kFmUnlock,
    fn::kFmGetEqualKey,  fn::kFmGetNextKey,  fn::kFmGetPrevKey,    fn::kFmGetGtKey,
    fn::kFmGetGteqKey,   fn::kFmGetGlKey,    fn::kFmGetGleqKey,    fn::kFmGetEqualLock,
    fn::kFmGetNextLock,  fn::kFmGetPrevLock, fn::kFmGetGtLock,     fn::kFmGetGteqLock,
    fn::kFmGetGlLock,    fn::kFmGetGleqLock, fn::kFmGetEqualMlock, fn::kFmGetNextMlock,
    fn::kFmGetPrevMlock, fn::kFmGetGtMlock,  fn::kFmGetGteqMlock,  fn::kFmGetGlMlock,
    fn::kFmGetGleqMlock
};
// clang-format on
constexpr CodeSet kCounted(kCountedOperations);

// The global requests the collector marks the process for (every one but Internal request).
constexpr CodeSet kGlobalRequests([](const frame::FunctionInfo& f) {
  return f.group == frame::CodeGroup::kGlobal;
});

// The commands whose file-manager operations are counted: their exit ends the attribution.
// clang-format off
constexpr uint16_t kCountedCommandCodes[] = {
    fn::kRead,        fn::kWrite,    fn::kRewrite,  fn::kDelete, fn::kUnlock,     fn::kStartbr,
    fn::kReadnext,    fn::kReadprev, fn::kResetbr,  fn::kEndbr,  fn::kWriteqTsTd, fn::kReadqTsTd,
    fn::kDeleteqTsTd, fn::kStart,    fn::kRetrieve, fn::kCancel, fn::kSignon,     fn::kSignoff
};
// clang-format on
constexpr CodeSet kCountedCommands(kCountedCommandCodes);

void pushLevel(ProcessRecord* p, uint16_t usMinor, uint32_t now) {
  if (p->sLevel < kMaxLevel) ++p->sLevel;  // a tenth nested call reuses level 9
  p->minorcode[p->sLevel - 1] = usMinor;
  p->msEntry[p->sLevel - 1] = now;
}

void popLevel(ProcessRecord* p) {
  if (p->sLevel > 0) --p->sLevel;
}

void dispatchEntry(ProcessState& st, const Call& c) {
  switch (c.usMinor) {
    case fn::kTaskStartEnd: taskStart(st, c); break;
    case fn::kReceive: communicationEntry(st, c, area::kCommReceive); break;
    case fn::kConverse: communicationEntry(st, c, area::kCommConverse); break;
    case fn::kIssue: communicationEntry(st, c, area::kCommIssue); break;
    case fn::kSend: communicationEntry(st, c, area::kCommSend); break;
    case fn::kAllocate: communicationEntry(st, c, area::kCommAllocate); break;
    case fn::kConnect: communicationEntry(st, c, area::kCommConnect); break;
    case fn::kExtract: communicationEntry(st, c, area::kCommExtract); break;
    case fn::kFree: communicationEntry(st, c, area::kCommFree); break;
    case fn::kSyncpoint: syncpointEntry(st, c); break;
    case fn::kInitialise: initialiseProgramStack(c); break;
    case fn::kLink: linkCommand(st, c); break;
    case fn::kXctl: xctlCommand(st, c); break;
    case fn::kPopPTab: popProgram(c); break;
    default:
      if (kCounted.contains(c.usMinor))
        fileManagerOperation(st, c);
      else if (kGlobalRequests.contains(c.usMinor))
        globalRequest(st, c);
      break;
  }
}

void dispatchExit(ProcessState& st, const Call& c) {
  switch (c.usMinor) {
    case fn::kTaskStartEnd: taskEnd(st, c); break;
    case fn::kReceive: communicationExit(st, c, area::kCommReceive); break;
    case fn::kConverse: communicationExit(st, c, area::kCommConverse); break;
    case fn::kIssue: communicationExit(st, c, area::kCommIssue); break;
    case fn::kSend: communicationExit(st, c, area::kCommSend); break;
    case fn::kAllocate: communicationExit(st, c, area::kCommAllocate); break;
    case fn::kConnect: communicationExit(st, c, area::kCommConnect); break;
    case fn::kExtract: communicationExit(st, c, area::kCommExtract); break;
    case fn::kFree: communicationExit(st, c, area::kCommFree); break;
    case fn::kSyncpoint: syncpointExit(st, c); break;
    case fn::kPopAll: popAllPrograms(c); break;
    case fn::kLoadProgram: programLoaded(st, c); break;
    default:
      if (kCountedCommands.contains(c.usMinor)) endCountedCommand(c);
      break;
  }
}

void dispatchResource(ProcessState& st, const Call& c, const Key key) {
  switch (c.usMinor) {
    case fn::kRead: fileControl(st, c, key, area::kFileRead); break;
    case fn::kWrite: fileControl(st, c, key, area::kFileWrite); break;
    case fn::kRewrite: fileControl(st, c, key, area::kFileRewrite); break;
    case fn::kDelete: fileControl(st, c, key, area::kFileDelete); break;
    case fn::kUnlock: fileControl(st, c, key, area::kFileUnlock); break;
    case fn::kStartbr: fileControl(st, c, key, area::kFileStartbr); break;
    case fn::kReadnext: fileControl(st, c, key, area::kFileReadnext); break;
    case fn::kReadprev: fileControl(st, c, key, area::kFileReadprev); break;
    case fn::kResetbr: fileControl(st, c, key, area::kFileResetbr); break;
    case fn::kEndbr: fileControl(st, c, key, area::kFileEndbr); break;
    case fn::kLoadProgram: pushProgram(st, c, key); break;
    case fn::kLoad: loadCommand(st, key); break;
    case fn::kReadqTsTd: queueCommand(st, c, key, area::kQueueReadq); break;
    case fn::kWriteqTsTd: queueCommand(st, c, key, area::kQueueWriteq); break;
    case fn::kDeleteqTsTd: queueCommand(st, c, key, area::kQueueDeleteq); break;
    case fn::kStart: intervalCommand(st, c, key); break;
    case fn::kRetrieve: intervalCommand(st, c, key); break;
    case fn::kCancel: intervalCommand(st, c, key); break;
    default: break;
  }
}

// Packed-decimal task numbers compare byte by byte as unsigned, as their big-endian values
// do; the comparison is with the process's own copy of the highest.
uint32_t bigEndian4(const uint8_t* bytes) {
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return __builtin_bswap32(v);
}

void noteTaskNumber(ProcessState& st, const Call& c) {
  if (c.cb == nullptr) return;
  if (bigEndian4(c.cb->achTaskNumber) > bigEndian4(st.achTaskHigh)) {
    std::memcpy(st.achTaskHigh, c.cb->achTaskNumber, 4);
    std::memcpy(c.pidp->achTaskHigh, c.cb->achTaskNumber, 4);
  }
}

void hook(int16_t type, int16_t usMinor, const void* hookBlock) {
  ProcessState& st = gState;
  if (!st.attached && !setUpArea(st)) return;
  StatsHeader* h = st.area.header();

  // The process's id is had once (again in a forked child, whose state is reset); its local
  // information segment stays where it is and is read in place.
  if (st.pid == 0 || st.local == nullptr) [[unlikely]] {
    dos::getInfoSegs(&st.global, nullptr);
    st.local = dos::localInfoSeg();
    st.pid = st.local->pid;
  }
  // A task's start and end read the clock in microseconds too (with the same read) for the
  // histograms.
  int64_t nowUs = 0;
  if (usMinor == fn::kTaskStartEnd) [[unlikely]]
    dos::readClockUs(&st.global, &nowUs);
  else
    dos::readClock(&st.global);

  static const frame::HookBlock kNoHookBlock{};
  Call c{};
  c.type = type;
  c.usMinor = static_cast<uint16_t>(usMinor);
  c.hook = hookBlock != nullptr ? static_cast<const frame::HookBlock*>(hookBlock) : &kNoHookBlock;
  c.cb = c.hook->commandBlock;
  c.rb = c.hook->resourceBlock;
  c.now = st.global.msCount;
  c.nowUs = nowUs;
  c.pidp = processRecord(st);

  if (ProcessRecord* p = c.pidp) {
    // Once per process, whatever the record says: a record can be left from an earlier
    // process that had the same 16-bit id.
    if (!st.exitRegistered) {
      dos::exitList(kExitRoutineOrder, exitRoutine);
      st.exitRegistered = true;
      area::setBits(&p->fbProcess, area::kProcessExitRegistered);
    }
    storePriority(st, p);
  }

  // With the timing trace on, the process-usage step runs inside the timing append, under its
  // semaphore: both work on the first two lines of the header.
  if (h->fbFlags & area::kFlagTimingTraceOff) {
    if (c.pidp != nullptr) processUsage(st, c);
  } else {
    appendTiming(st, c);
  }
  if (!(h->fbFlags & area::kFlagTranTraceOff) && c.usMinor == fn::kTaskStartEnd &&
      (type == frame::kCallEntry || type == frame::kCallExit))
    appendTransaction(st, c);

  if (ProcessRecord* p = c.pidp) {
    switch (type) {
      case frame::kCallEntry:
        pushLevel(p, c.usMinor, c.now);
        dispatchEntry(st, c);
        break;
      case frame::kCallExit:
        dispatchExit(st, c);
        popLevel(p);
        break;
      case frame::kCallResource: {
        if (c.rb == nullptr) break;  // nothing names the resource: nothing to count
        Key key;
        std::memcpy(key, c.rb->achName, 8);
        std::memcpy(key + 8, c.rb->achTranid, 4);
        noteTaskNumber(st, c);
        dispatchResource(st, c, key);
        break;
      }
      default: break;
    }
  }

  if (!(h->fbOptions & area::kOptionFirstCallDone))
    area::setBits(&h->fbOptions, area::kOptionFirstCallDone);
}

void exitRoutine(uint16_t terminationCode) {
  ProcessState& st = gState;
  if ((terminationCode == dos::kTcHardError || terminationCode == dos::kTcTrap) && st.attached) {
    trapDump(st, dos::localInfoSeg()->pid);
  }
  dos::exitList(dos::kExitListRemove, exitRoutine);
}

}  // namespace

ProcessState& state() { return gState; }

area::Ref findOrInsertSlow(ProcessState& st, const area::ListDef& list, const Key key) {
  area::Ref r = area::find_or_insert(st.area, list, key);
  if (r != 0) st.records.remember(list, key, r);
  return r;
}

void storePriority(ProcessState& st, ProcessRecord* p) {
  const uint16_t priority = st.local->priority;
  if (st.usPriority == priority) return;
  st.usPriority = priority;
  p->usPriority = priority;
}

uint32_t elapsedOf(const Call& c) {
  const ProcessRecord* p = c.pidp;
  if (p->sLevel < 1 || p->minorcode[p->sLevel - 1] != c.usMinor) return 0;
  return c.now - p->msEntry[p->sLevel - 1];
}

}  // namespace collector

extern "C" __attribute__((visibility("default"))) void ORXDKSIN(int16_t type, int16_t usMinor,
                                                                const void* hookBlock) {
  collector::hook(type, usMinor, hookBlock);
}
