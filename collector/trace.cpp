// The timing and transaction traces: records into the double buffers of STATSAREA, full
// buffers to klvstats.trc and klvstats.trn, and the trap dump into klvstats.err.
#include <cstdio>
#include <cstring>

#include "collector/collector.h"
#include "collector/trace_record.h"
#include "vexa/own_file.h"

namespace collector {
namespace {

using area::StatsHeader;

// Exit records with a command block carry the response code for these codes: the EXEC
// commands and the frame's Load program.
constexpr CodeSet kResponseTraced([](const frame::FunctionInfo& f) { return f.responseTraced; });

// One of the two traces: its buffers, counters, flags, file and messages.
struct TraceKind {
  area::Sem StatsHeader::*sem;
  TraceRecord (StatsHeader::*buffers)[2][area::kTraceSlots];
  int16_t StatsHeader::*half;
  int16_t StatsHeader::*slot;
  uint32_t StatsHeader::*count;
  uint8_t createdFlag;
  uint8_t openedBit;
  dos::FileHandle ProcessState::*file;
  uint16_t openMode;
  const char* fileName;
  const char* openError;
  const char* writeError;
};

const TraceKind kTiming{&StatsHeader::semTimingTrace,
                        &StatsHeader::timingBuffers,
                        &StatsHeader::sTimingHalf,
                        &StatsHeader::sTimingSlot,
                        &StatsHeader::cTimingRecords,
                        area::kFlagTimingFileCreated,
                        area::kProcessTimingOpen,
                        &ProcessState::timingFile,
                        0x0141,
                        kTimingTraceFile,
                        "ORXDKSIN PID=%d Error opening trace file rc=%d",
                        "ORXDKSIN PID=%d Error writing to trace file rc=%d"};

const TraceKind kTransaction{&StatsHeader::semTranTrace,
                             &StatsHeader::tranBuffers,
                             &StatsHeader::sTranHalf,
                             &StatsHeader::sTranSlot,
                             &StatsHeader::cTranRecords,
                             area::kFlagTranFileCreated,
                             area::kProcessTranOpen,
                             &ProcessState::tranFile,
                             0x1142,
                             kTransactionTraceFile,
                             "ORXDKSIN PID=%d Error opening Tran file rc=%d",
                             "ORXDKSIN PID=%d Error writing to Tran file rc=%d"};

TraceRecord* currentSlot(StatsHeader* h, const TraceKind& k) {
  return &(h->*k.buffers)[h->*k.half][h->*k.slot];
}

void stampTime(TraceRecord* r, const dos::GlobalInfoSeg& g) {
  r->hour = g.hour;
  r->minutes = g.minutes;
  r->seconds = g.seconds;
  r->hundredths = g.hundredths;
}

// Opens the trace file for this process: the first writer of the run replaces the file, later
// ones open it. A failed open is logged; the process then has no handle and tries again at its
// next full buffer, so no buffer is ever written through a handle it does not hold.
void openTraceFile(ProcessState& st, const TraceKind& k, area::ProcessRecord* pidp) {
  StatsHeader* h = st.area.header();
  dos::FileHandle fd = -1;
  uint16_t action;
  int rc;
  if (h->fbFlags & k.createdFlag) {
    rc = dos::open(k.fileName, &fd, &action, 0, 0, dos::kOpenIfExists, k.openMode);
  } else {
    dos::deleteFile(k.fileName);
    rc = dos::open(k.fileName, &fd, &action, 0, 0, dos::kCreateIfNew | dos::kReplaceIfExists,
                   k.openMode);
    if (rc == dos::kNoError) area::setBits(&h->fbFlags, k.createdFlag);
  }
  if (rc != dos::kNoError) {
    fd = -1;
    area::appendErrorLogf(st.area, k.openError, st.pid, rc);
  }
  st.*k.file = fd;
  if (pidp != nullptr) area::setBits(&pidp->fbProcess, k.openedBit);
}

// A full half, copied out of the buffer under the trace's semaphore and written to the file
// after its release, so that no process waits for another's write.
struct FullHalf {
  bool pending = false;
  uint64_t position;  // 16 × the place of its first record in the sequence
  TraceRecord records[area::kTraceSlots];
};

// Counts the record just filled and moves to the next slot. A full half is copied into `out`
// for writing once the semaphore is released; the file is opened first (under the semaphore,
// so that only the first writer of the run creates it) when this process holds no handle.
void advance(ProcessState& st, const TraceKind& k, area::ProcessRecord* pidp, FullHalf* out) {
  StatsHeader* h = st.area.header();
  ++(h->*k.count);
  if ((h->*k.slot) >= area::kTraceSlots - 1) {
    if (st.*k.file < 0) openTraceFile(st, k, pidp);
    if (st.*k.file >= 0) {  // else this half is lost; the sequence goes on
      out->pending = true;
      out->position =
          static_cast<uint64_t>((h->*k.count) - area::kTraceSlots) * sizeof(TraceRecord);
      std::memcpy(out->records, (h->*k.buffers)[h->*k.half], sizeof out->records);
    }
    h->*k.half = static_cast<int16_t>(((h->*k.half) + 1) % 2);
    h->*k.slot = 0;
  } else {
    ++(h->*k.slot);
  }
}

// Writes a half copied out by advance at its place in the record sequence, with one
// positioned write; a failure is logged (the semaphore is no longer held).
void writeOut(ProcessState& st, const TraceKind& k, const FullHalf& half) {
  if (!half.pending) return;
  uint32_t written = 0;
  int rc = dos::writeAt(st.*k.file, half.position, half.records, sizeof half.records, &written);
  if (rc != dos::kNoError) area::appendErrorLogf(st.area, k.writeError, st.pid, rc);
}

// A trap record: entry or exit of fn::kTrap with the time of day.
void appendTrapRecord(ProcessState& st, int16_t type, area::ProcessRecord* pidp) {
  StatsHeader* h = st.area.header();
  area::lock(&h->semTimingTrace);
  TraceRecord* r = currentSlot(h, kTiming);
  r->pid = st.pid;
  r->type = static_cast<uint16_t>(type);
  dos::readClock(&st.global);
  stampTime(r, st.global);
  r->usMinor = fn::kTrap;
  FullHalf full;
  advance(st, kTiming, pidp, &full);
  area::unlock(&h->semTimingTrace);
  writeOut(st, kTiming, full);
}

}  // namespace

void appendTiming(ProcessState& st, const Call& c) {
  StatsHeader* h = st.area.header();
  area::lock(&h->semTimingTrace);
  // The header's first two lines hold the semaphore, the record count and the slot, and the
  // process-usage fields: done here, they move between processors once per call.
  if (c.pidp != nullptr) processUsage(st, c);
  TraceRecord* r = currentSlot(h, kTiming);
  r->pid = st.pid;
  r->type = static_cast<uint16_t>(c.type);
  if (c.type == frame::kCallResource) {
    if (c.rb != nullptr) {
      std::memcpy(r->value, c.rb->achName, 4);
      std::memcpy(&r->hour, c.rb->achName + 4, 4);
      std::memcpy(&r->usMinor, c.rb->achTranid, 4);
    } else {
      std::memset(r->value, ' ', sizeof(TraceRecord) - offsetof(TraceRecord, value));
    }
  } else {
    if (c.type != frame::kCallExit || c.cb == nullptr)
      std::memcpy(r->value, c.hook->value, 4);
    else if (kResponseTraced.contains(c.usMinor))
      std::memcpy(r->value, &c.cb->ulResponse, 4);
    stampTime(r, st.global);
    r->usMinor = c.usMinor;
  }
  FullHalf full;
  advance(st, kTiming, c.pidp, &full);
  area::unlock(&h->semTimingTrace);
  writeOut(st, kTiming, full);
}

void appendTransaction(ProcessState& st, const Call& c) {
  StatsHeader* h = st.area.header();
  area::lock(&h->semTranTrace);
  TraceRecord* r = currentSlot(h, kTransaction);
  r->pid = st.pid;
  r->type = static_cast<uint16_t>(c.type);
  std::memcpy(r->value, c.hook->value, 4);
  stampTime(r, st.global);
  r->usMinor = fn::kTaskStartEnd;
  FullHalf full;
  advance(st, kTransaction, c.pidp, &full);
  area::unlock(&h->semTranTrace);
  writeOut(st, kTransaction, full);
}

void trapDump(ProcessState& st, uint16_t pid) {
  StatsHeader* h = st.area.header();
  st.pid = pid;
  Key key;
  area::makeProcessKey(key, pid);
  auto* pidp = st.area.as<area::ProcessRecord>(findOrInsert(st, area::kProcessList, key));
  if (pidp != nullptr) area::setBits(&pidp->fbProcess, area::kProcessTrapped);

  appendTrapRecord(st, frame::kCallEntry, pidp);

  area::lock(&h->semErrorLog);
  if (FILE* f = area::openOwnStream(area::kErrorLogName, "a")) {
    std::fprintf(f, "Trap information for PID %d\n", pid);
    // Oldest slot first, ending with the trap entry record just written.
    int p = h->sTimingHalf * area::kTraceSlots + h->sTimingSlot;
    TraceLineState line;
    char text[96];
    for (int i = p; i < p + 2 * area::kTraceSlots; ++i) {
      int slot = i % (2 * area::kTraceSlots);
      const TraceRecord& r = h->timingBuffers[slot / area::kTraceSlots][slot % area::kTraceSlots];
      if (formatDumpLine(r, &line, text, sizeof text)) std::fputs(text, f);
    }
    std::fclose(f);
  }
  area::unlock(&h->semErrorLog);
  area::setBits(&h->fbFlags, area::kFlagErrorLogged);

  appendTrapRecord(st, frame::kCallExit, pidp);
}

}  // namespace collector
