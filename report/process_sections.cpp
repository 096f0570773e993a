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
  for (int bit = 0; bit < 8; ++bit) out[bit] = (flags >> bit) & 1 ? '1' : '.';
  out[8] = '\0';
}

}  // namespace

void waitForKlvbtren(const area::Area& a) {
  area::StatsHeader* h = a.header();
  static_assert(offsetof(area::StatsHeader, codeResult) ==
                offsetof(area::StatsHeader, codeTerminate) + sizeof(int16_t));
  dos::cwait(reinterpret_cast<dos::ResultCodes*>(&h->codeTerminate), nullptr,
             static_cast<uint16_t>(h->codeTerminate));
}

void writeProcessUsage(Run& run, uint32_t nowMs, uint16_t selfPid) {
  area::StatsHeader* h = run.area.header();
  uint8_t key[area::kKeyLen];
  area::makeProcessKey(key, selfPid);
  area::Ref own = area::find_or_insert(run.area, area::kProcessList, key);
  auto* self = own != 0 ? run.area.recordAs<ProcessRecord>(own) : nullptr;
  if (self == nullptr) self = run.area.fixedAs<ProcessRecord>(area::kProcessList.tail);

  // The latest hook caller has been busy until now; from now on the report is.
  if (auto* current = run.area.recordAs<ProcessRecord>(h->pidpCurrent))
    current->msBusy += nowMs - current->msBecameCurrent;
  self->msBecameCurrent = nowMs;

  std::fputs("\n\nProcess usage\n\n", run.out);
  std::fputs("Process number    Trans  Priority  Priority   Percent   Percent      Type\n",
             run.out);
  std::fputs("                    Run     Class     Level      busy     split          \n\n",
             run.out);
  const uint32_t t = run.runLength * 10;  // ms / t is a percentage of the run
  walk<ProcessRecord>(run, area::kProcessList, [&](const ProcessRecord& p) {
    uint16_t pid;
    std::memcpy(&pid, p.link.key, sizeof pid);
    std::fprintf(run.out, "%8d      %9ld %9d %9d %9.2f %9.2f", pid, count(p.cTrans),
                 p.usPriority / 256, p.usPriority % 256, share(p.msTrans, t),
                 share(p.msBusy, t));
    if (p.fbProcess & area::kProcessGlobal) {
      run.globalPid = pid;
      std::fputs("    Global\n", run.out);
    } else if (p.fbProcess & area::kProcessTrapped) {
      std::fputs("   Trapped\n", run.out);
    } else {
      std::fputs("          \n", run.out);
    }
  });
  const auto* head = run.area.fixedAs<ProcessRecord>(area::kProcessList.head);
  std::fprintf(run.out, "\n  Totals      %9ld \n\n", count(head->cTrans));
}

void writeGlobalProcess(Run& run) {
  const area::StatsHeader* h = run.area.header();
  std::fputs("\n\nGlobal Process statistics\n\n", run.out);
  std::fputs("Process number File Mgr  Extra TD       ETI  Terminal  Terminal NetBIOS/QDL\n",
             run.out);
  std::fputs("               requests  requests  requests  attaches  detaches  requests\n\n",
             run.out);
  std::fprintf(run.out, "%8d      %9ld %9ld %9ld %9ld %9ld %9ld\n", run.globalPid,
               count(h->cFileMgr), count(h->cExtraTd), count(h->cEti), count(h->cTermAttach),
               count(h->cTermDetach), count(h->cNetbios));
}

void writeFileManagerFiles(Run& run) {
  std::fputs("\n\nSystem File Manager\n\n", run.out);
  std::fputs("File name          File  Pagesize     Start     Start       End       End\n",
             run.out);
  std::fputs("                  flags              Number    Unused    Number    Unused\n",
             run.out);
  std::fputs("                                    Records Pre-alloc   Records Pre-alloc\n",
             run.out);
  std::fputs("                                                Pages               Pages\n",
             run.out);

  waitForKlvbtren(run.area);  // it stores the end figures

  walk<area::FileDefRecord>(run, area::kFileDefList, [&](const area::FileDefRecord& f) {
    char flags[9];
    flagsText(f.sFileFlags, flags);
    std::fprintf(run.out, "%.8s       %8s %9d %9ld %9d %9ld %9d\n",
                 reinterpret_cast<const char*>(f.link.key), flags, f.sPageSize,
                 count(f.cRecordsStart), f.sUnusedPagesStart, count(f.cRecordsEnd),
                 f.sUnusedPagesEnd);
  });
  std::fputs("\n\n", run.out);
  std::fputs("File name        Location\n\n", run.out);
  walk<area::FileDefRecord>(run, area::kFileDefList, [&](const area::FileDefRecord& f) {
    std::fprintf(run.out, "%.8s         %.64s\n", reinterpret_cast<const char*>(f.link.key),
                 f.achLocation);
  });
}

void writePerformanceControl(Run& run) {
  const area::StatsHeader* h = run.area.header();
  std::fputs("\n\nPerformance control\n\n", run.out);
  std::fputs("Bucket size      Bucket   Percent\n", run.out);
  std::fputs("                   used      used\n", run.out);
  long used = area::refOffset(h->pFree);
  std::fprintf(run.out, "%8ld       %8ld %9.2f\n", static_cast<long>(h->usAreaSize), used,
               share(used * 100.0, h->usAreaSize));
}

void writeMessages(Run& run) {
  const area::StatsHeader* h = run.area.header();
  if ((h->fbFlags & area::kFlagErrorLogged) == 0) return;
  std::fputs("\nError and informational message(s)\n\n", run.out);
  FILE* log = std::fopen(area::kErrorLogName, "r");
  if (log != nullptr) {
    char piece[kLogPiece];
    while (size_t n = std::fread(piece, 1, sizeof piece, log)) std::fwrite(piece, 1, n, run.out);
  } else {
    std::fprintf(run.out, "%s %s cannot be read: %s\n", kModule, area::kErrorLogName,
                 std::strerror(errno));
  }
  if (h->codeTerminate != 0)
    std::fprintf(run.out,
                 "KLVPLTSD Internal error loading KLVBTREN, codeTerminate=%d, codeResult=%d",
                 h->codeTerminate, h->codeResult);
  if (log != nullptr) std::fclose(log);
}

void writeProcessSections(Run& run, uint32_t nowMs, uint16_t selfPid) {
  writeProcessUsage(run, nowMs, selfPid);
  writeGlobalProcess(run);
  writeFileManagerFiles(run);
  writePerformanceControl(run);
  writeMessages(run);
}

}  // namespace report
