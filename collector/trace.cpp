// The timing and transaction traces: records into the double buffers of STATSAREA, full
// buffers to klvstats.trc and klvstats.trn, and the trap dump into klvstats.err.
#include <cstdio>
#include <cstring>

#include "area/own_file.h"
#include "collector/collector.h"
#include "collector/trace_record.h"

namespace collector {
namespace {

using area::StatsHeader;

// Exit records carry the response code for these EXEC command codes.
constexpr bool isExecCommand(uint16_t code) {
  switch (code) {
    case 10: case 11: case 28 ... 31: case 40 ... 49: case 51 ... 54: case 60 ... 64:
    case 70 ... 74: case 79 ... 83: case 90: case 94: case 98: case 100 ... 103: case 105:
    case 110 ... 112: case 114: case 116: case 120 ... 125: case 130: case 131: case 160:
    case 161: case 171 ... 174: case 180 ... 182: case 201 ... 204: case 206:
      return true;
    default:
      return false;
  }
}

// One of the two traces: its buffers, counters, flags, file and messages.
struct TraceKind {
  area::Sem StatsHeader::*sem;
  uint8_t (StatsHeader::*buffers)[2 * area::kTraceSlots * area::kTraceRecordSize];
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
  int index = (h->*k.half) * area::kTraceSlots + (h->*k.slot);
  return reinterpret_cast<TraceRecord*>((h->*k.buffers) + index * area::kTraceRecordSize);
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
  st.lastRc = rc;
  if (rc != dos::kNoError) {
    fd = -1;
    area::appendErrorLogf(st.area, k.openError, st.pid, rc);
  }
  st.*k.file = fd;
  if (pidp != nullptr) area::setBits(&pidp->fbProcess, k.openedBit);
}

// Writes the half just filled at its place in the record sequence.
void writeBuffer(ProcessState& st, const TraceKind& k, area::ProcessRecord* pidp) {
  StatsHeader* h = st.area.header();
  if (st.*k.file < 0) openTraceFile(st, k, pidp);
  if (st.*k.file < 0) return;  // this buffer is lost; the sequence goes on
  uint64_t position = static_cast<uint64_t>((h->*k.count) - area::kTraceSlots) *
                      area::kTraceRecordSize;
  const uint8_t* half = (h->*k.buffers) + (h->*k.half) * area::kTraceSlots * area::kTraceRecordSize;
  uint32_t written = 0;
  int rc = dos::chgFilePtr(st.*k.file, static_cast<int64_t>(position), 0, nullptr);
  if (rc == dos::kNoError)
    rc = dos::write(st.*k.file, half, area::kTraceSlots * area::kTraceRecordSize, &written);
  st.lastRc = rc;
  if (rc != dos::kNoError) area::appendErrorLogf(st.area, k.writeError, st.pid, rc);
}

// Counts the record just filled and moves to the next slot, writing out a full half.
void advance(ProcessState& st, const TraceKind& k, area::ProcessRecord* pidp) {
  StatsHeader* h = st.area.header();
  ++(h->*k.count);
  if ((h->*k.slot) >= area::kTraceSlots - 1) {
    writeBuffer(st, k, pidp);
    h->*k.half = static_cast<int16_t>(((h->*k.half) + 1) % 2);
    h->*k.slot = 0;
  } else {
    ++(h->*k.slot);
  }
}

// A trap record: entry or exit of function 4096 with the time of day.
void appendTrapRecord(ProcessState& st, int16_t type, area::ProcessRecord* pidp) {
  StatsHeader* h = st.area.header();
  area::lock(&h->semTimingTrace);
  TraceRecord* r = currentSlot(h, kTiming);
  r->pid = st.pid;
  r->type = static_cast<uint16_t>(type);
  dos::readClock(&st.global);
  stampTime(r, st.global);
  r->usMinor = kTrap;
  advance(st, kTiming, pidp);
  area::unlock(&h->semTimingTrace);
}

}  // namespace

void appendTiming(ProcessState& st, const Call& c) {
  StatsHeader* h = st.area.header();
  area::lock(&h->semTimingTrace);
  TraceRecord* r = currentSlot(h, kTiming);
  r->pid = st.pid;
  r->type = static_cast<uint16_t>(c.type);
  if (c.type == frame::kCallResource) {
    if (c.rb != nullptr) {
      std::memcpy(r->value, c.rb->achName, 4);
      std::memcpy(&r->hour, c.rb->achName + 4, 4);
      std::memcpy(&r->usMinor, c.rb->achTranid, 4);
    } else {
      std::memset(r->value, ' ', 16 - 4);
    }
  } else {
    if (c.type != frame::kCallExit || c.cb == nullptr)
      std::memcpy(r->value, c.hook->value, 4);
    else if (isExecCommand(c.usMinor))
      std::memcpy(r->value, &c.cb->ulResponse, 4);
    stampTime(r, st.global);
    r->usMinor = c.usMinor;
  }
  advance(st, kTiming, c.pidp);
  area::unlock(&h->semTimingTrace);
}

void appendTransaction(ProcessState& st, const Call& c) {
  StatsHeader* h = st.area.header();
  area::lock(&h->semTranTrace);
  TraceRecord* r = currentSlot(h, kTransaction);
  r->pid = st.pid;
  r->type = static_cast<uint16_t>(c.type);
  std::memcpy(r->value, c.hook->value, 4);
  stampTime(r, st.global);
  r->usMinor = kTaskStartEnd;
  advance(st, kTransaction, c.pidp);
  area::unlock(&h->semTranTrace);
}

void trapDump(ProcessState& st, uint16_t pid) {
  StatsHeader* h = st.area.header();
  st.pid = pid;
  area::makeProcessKey(st.key, pid);
  auto* pidp = st.area.as<area::ProcessRecord>(
      area::find_or_insert(st.area, area::kProcessList, st.key));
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
      const auto* r = reinterpret_cast<const TraceRecord*>(
          h->timingBuffers + (i % (2 * area::kTraceSlots)) * area::kTraceRecordSize);
      if (formatDumpLine(*r, &line, text, sizeof text)) std::fputs(text, f);
    }
    std::fclose(f);
  }
  area::unlock(&h->semErrorLog);
  area::setBits(&h->fbFlags, area::kFlagErrorLogged);

  appendTrapRecord(st, frame::kCallExit, pidp);
}

}  // namespace collector
