// The report in order, and the rules every table shares: the damaged-list notice and the
// printable key.
#include "report/report.h"

#include "area/texts.h"

namespace report {
namespace {

constexpr char kClosingNotice[] = "Kelvor 1.2, the performance monitor of the ORVO server";

}  // namespace

void writeReport(Run& run, const Inputs& in) {
  run.out->puts("\n\n");
  writeHeader(run, in.release);
  // This sets run.runLength, which the percentages in Process usage divide by, so it has to come
  // before writeProcessSections.
  writeTimes(run, in.info.timeSeconds);
  writeHardware(run, in.model, in.submodel);
  writeSystemSoftware(run, in.info);
  writeSystemParameters(run, in.info);
  writeFileManagerVersion(run);
  writeEnvironment(run);
  writeReason(run);
  writeOrvoValues(run);
  writeClassLimits(run);
  writeTransactionSections(run);
  writeResourceSections(run);
  writeProcessSections(run, dos::msCount(), in.selfPid);
  run.out->print<"\n\n%s\n">(kClosingNotice);
}

void logDamagedList(Run& run, const area::ListDef& list, area::Ref damaged) {
  // The list is identified by the offset of its head record. The casts make both arguments match
  // %u and %08X whatever integer types the area uses.
  area::appendErrorLogf(run.area,
                        "%s List at offset %u damaged: next reference %08X leaves the "
                        "statistics area; the table ends there",
                        kModule, static_cast<unsigned>(list.head), static_cast<unsigned>(damaged));
}

void setKey(Run& run, const uint8_t* key, uint8_t highest) {
  // There is one key buffer per run, so each call replaces the previous key, and what keyTail()
  // refers to changes with it.
  area::printableKey(key, run.key, highest);
}

}  // namespace report
