// The last sections: Process usage, Global Process statistics, the System File Manager file
// tables, Performance control and the copy of the error log.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "report/report.h"

namespace report {
namespace {

using area::ProcessRecord;

// Pieces in which the error log is copied.
constexpr size_t kLogPiece = 119;

// The flags text of a file: bits 0 to 7, bit 0 first, "1" for a set bit and "." for a clear one.
void flagsText(int16_t flags, char out[9]) {
  // The shift and mask look at one bit at a time, so bits 8 to 15 and the sign have no effect:
  // flags of 5 have bits 0 and 2 set and give "1.1.....".
  for (int bit = 0; bit < 8; ++bit) out[bit] = (flags >> bit) & 1 ? '1' : '.';
  out[8] = '\0';
}

}  // namespace

void waitForKlvbtren(Run& run) {
  if (run.klvbtren == 0) return;
  dos::ResultCodes codes{};
  if (dos::cwait(&codes, nullptr, run.klvbtren) == dos::kNoError) {
    // The codes are stored only when the wait succeeded. After a failed wait the header keeps
    // whatever it held, and writeMessages tests codeTerminate from there.
    area::StatsHeader* h = run.area.header();
    h->codeTerminate = codes.codeTerminate;
    h->codeResult = codes.codeResult;
  }
  // Cleared even when the wait failed, so a second call returns at once and does not wait for the
  // same id again.
  run.klvbtren = 0;
}

void writeProcessUsage(Run& run, uint32_t nowMs, uint16_t selfPid) {
  area::StatsHeader* h = run.area.header();
  uint8_t key[area::kKeyLen];
  // The report's own process may have no record yet, so one is inserted under its key. If that
  // gives no usable record, the list's tail record stands in, and the time stamp below still has a
  // place to go.
  area::makeProcessKey(key, selfPid);
  area::Ref own = area::find_or_insert(run.area, area::kProcessList, key);
  auto* self = own != 0 ? run.area.recordAs<ProcessRecord>(own) : nullptr;
  if (self == nullptr) self = run.area.fixedAs<ProcessRecord>(area::kProcessList.tail);

  // The latest hook caller has been busy until now; from now on the report is.
  if (auto* current = run.area.recordAs<ProcessRecord>(h->pidpCurrent))
    current->msBusy += nowMs - current->msBecameCurrent;
  // This must follow the charge above. When the report's own process is also the current one, its
  // old stamp is needed to work out the elapsed time. The unsigned difference stays right across
  // one wrap of the millisecond counter.
  self->msBecameCurrent = nowMs;

  run.out->puts("\n\nProcess usage\n\n");
  run.out->puts("Process number    Trans  Priority  Priority   Percent   Percent      Type\n");
  run.out->puts("                    Run     Class     Level      busy     split          \n\n");
  // A run of 100 seconds gives t = 1000, so 25000 ms prints as 25.00. A run of 0 seconds gives t =
  // 0, which share() turns into 0.00.
  const uint32_t t = run.runLength * 10;  // ms / t is a percentage of the run
  walk<ProcessRecord>(run, area::kProcessList, [&](const ProcessRecord& p) {
    uint16_t pid;
    // The process number is held in the first two bytes of the key. Copying them avoids reading a
    // 16-bit value through a byte pointer.
    std::memcpy(&pid, p.link.key, sizeof pid);
    // The priority packs the class in the high byte and the level in the low one: 0x0210 prints as
    // class 2, level 16. The row has no line end yet; the type text below supplies it.
    run.out->print<"%8d      %9ld %9d %9d %9.2f %9.2f">(pid, count(p.cTrans), p.usPriority / 256,
                                                        p.usPriority % 256, share(p.msTrans, t),
                                                        share(p.msBusy, t));
    // The global bit is tested first, so a process with both bits prints as Global. If several
    // have it, the last in key order stays in run.globalPid, which writeGlobalProcess prints.
    if (p.fbProcess & area::kProcessGlobal) {
      run.globalPid = pid;
      run.out->puts("    Global\n");
    } else if (p.fbProcess & area::kProcessTrapped) {
      run.out->puts("   Trapped\n");
    } else {
      run.out->puts("          \n");
    }
  });
  // The total is the count kept in the list's head record, not a sum of the rows above.
  const auto* head = run.area.fixedAs<ProcessRecord>(area::kProcessList.head);
  run.out->print<"\n  Totals      %9ld \n\n">(count(head->cTrans));
}

void writeGlobalProcess(Run& run) {
  const area::StatsHeader* h = run.area.header();
  run.out->puts("\n\nGlobal Process statistics\n\n");
  run.out->puts("Process number File Mgr  Extra TD       ETI  Terminal  Terminal NetBIOS/QDL\n");
  run.out->puts("               requests  requests  requests  attaches  detaches  requests\n\n");
  run.out->print<"%8d      %9ld %9ld %9ld %9ld %9ld %9ld\n">(
      run.globalPid, count(h->cFileMgr), count(h->cExtraTd), count(h->cEti), count(h->cTermAttach),
      count(h->cTermDetach), count(h->cNetbios));
}

void writeFileManagerFiles(Run& run) {
  run.out->puts("\n\nSystem File Manager\n\n");
  run.out->puts("File name          File  Pagesize     Start     Start       End       End\n");
  run.out->puts("                  flags              Number    Unused    Number    Unused\n");
  run.out->puts("                                    Records Pre-alloc   Records Pre-alloc\n");
  run.out->puts("                                                Pages               Pages\n");

  waitForKlvbtren(run);  // it stores the end figures

  walk<area::FileDefRecord>(run, area::kFileDefList, [&](const area::FileDefRecord& f) {
    char flags[9];
    flagsText(f.sFileFlags, flags);
    run.out->print<"%.8s       %8s %9d %9ld %9d %9ld %9d\n">(
        reinterpret_cast<const char*>(f.link.key), flags, f.sPageSize, count(f.cRecordsStart),
        f.sUnusedPagesStart, count(f.cRecordsEnd), f.sUnusedPagesEnd);
  });
  run.out->puts("\n\n");
  run.out->puts("File name        Location\n\n");
  // Locations make a second table, hence a second walk. The precisions bound both reads, because
  // the key's name and a location that fills all 64 characters need have no terminator.
  walk<area::FileDefRecord>(run, area::kFileDefList, [&](const area::FileDefRecord& f) {
    run.out->print<"%.8s         %.64s\n">(reinterpret_cast<const char*>(f.link.key),
                                           f.achLocation);
  });
}

void writePerformanceControl(Run& run) {
  const area::StatsHeader* h = run.area.header();
  run.out->puts("\n\nPerformance control\n\n");
  run.out->puts("Bucket size      Bucket   Percent\n");
  run.out->puts("                   used      used\n");
  // The offset of the first free byte serves as the number of bytes used: 16384 of 65535 prints as
  // 25.00.
  long used = area::refOffset(h->pFree);
  run.out->print<"%8ld       %8ld %9.2f\n">(static_cast<long>(h->usAreaSize), used,
                                            share(used * 100.0, h->usAreaSize));
}

void writeMessages(Run& run) {
  const area::StatsHeader* h = run.area.header();
  // This flag governs the whole section, including the termination line below: without a logged
  // message, a non-zero codeTerminate is not reported here.
  if ((h->fbFlags & area::kFlagErrorLogged) == 0) return;
  run.out->puts("\nError and informational message(s)\n\n");
  FILE* log = std::fopen(area::kErrorLogName, "r");
  if (log != nullptr) {
    char piece[kLogPiece];
    while (size_t n = std::fread(piece, 1, sizeof piece, log)) run.out->write(piece, n);
  } else {
    run.out->print<"%s %s cannot be read: %s\n">(kModule, area::kErrorLogName,
                                                 std::strerror(errno));
  }
  // This line is written whether or not the log could be opened. It has no line end of its own;
  // the closing notice in writeReport begins with two.
  if (h->codeTerminate != 0)
    run.out->print<"KLVPLTSD Internal error loading KLVBTREN, codeTerminate=%d, codeResult=%d">(
        h->codeTerminate, h->codeResult);
  if (log != nullptr) std::fclose(log);
}

void writeProcessSections(Run& run, uint32_t nowMs, uint16_t selfPid) {
  // The order matters: the first call finds the global process for the second, and the third waits
  // for the child whose codes the last one prints.
  writeProcessUsage(run, nowMs, selfPid);
  writeGlobalProcess(run);
  writeFileManagerFiles(run);
  writePerformanceControl(run);
  writeMessages(run);
}

}  // namespace report
