// KLVPLTSD, the statistics report: the state of one report run, the rules every table
// follows, and the writers of the report's sections (one source per group of sections).
//
// The writers print into the run's report stream and read the statistics area without locks
// while the collector goes on updating it; they never read outside the two segments.
#pragma once

#include <cstdint>
#include <cstdio>

#include "area/area.h"
#include "report/stream.h"
#include "vexa/doscalls.h"

namespace report {

// Every line this program appends to klvstats.err begins with its name.
inline constexpr char kModule[] = "KLVPLTSD";

// One report run: the area it reads, the report stream and the values held for the whole run.
struct Run {
  area::Area area;
  Stream* out = nullptr;         // the report stream
  uint32_t runLength = 0;        // timeNow - timeStarted, seconds (set by writeTimes)
  const char* reason = nullptr;  // NUL-terminated reason text; null without a commarea
  char key[area::kKeyLen] = {};  // printable key of the line being written
  char remote[1] = {' '};        // remote flag of that line
  uint16_t globalPid = 0;        // the global process found by Process usage; 0 when none
  uint16_t klvbtren = 0;         // the klvbtren child this run started; 0 when none
};

// What a run takes from outside the area: the server's release, the clocks and system values,
// the machine and the report's own process.
struct Inputs {
  const char* release = nullptr;  // INQUIRE SYSTEM's result buffer
  dos::GlobalInfoSeg info{};      // the time of the report and the system's values
  uint16_t selfPid = 0;
  uint8_t model = 0, submodel = 0;  // the device-configuration pair
};

// Writes the whole report into run.out, from its two opening line ends to the closing notice,
// every section in order; the reason section when run.reason is set. Process usage reads the
// millisecond counter when it comes to it. Cannot fail (write
// errors show in the stream).
void writeReport(Run& run, const Inputs& in);

// ---- rules shared by the tables (report.cpp) ----

// Logs a list whose chain leaves the segments (or never ends) in klvstats.err. Cannot fail.
void logDamagedList(Run& run, const area::ListDef& list, area::Ref damaged);

// Calls visit(record) for each data record of `list` in key order; a damaged chain ends the
// table there and is logged.
template <class Record, class Visit>
void walk(Run& run, const area::ListDef& list, Visit visit) {
  area::Ref damaged = 0;
  auto each = [&](uint8_t* raw) {
    visit(*reinterpret_cast<Record*>(raw));
    return true;
  };
  if (area::walkList(run.area, list, each, &damaged) == area::WalkEnd::kDamaged)
    logDamagedList(run, list, damaged);
}

// Fills run.key with the printable copy of a record's key (bytes below the blank, or above
// `highest`, become "."). Cannot fail.
void setKey(Run& run, const uint8_t* key, uint8_t highest = 0xFF);

// Characters 9 to 12 of the printable key as an array of their own, which the stream reads
// whole for "%.4s".
using KeyTail = char[4];
inline const KeyTail& keyTail(const Run& run) {
  return *reinterpret_cast<const KeyTail*>(run.key + 8);
}

// A stored duration in seconds.
inline double seconds(uint32_t ms) { return ms * 0.001; }

// A 32-bit counter for "%9ld": counts of 2^31 and more print as the positive numbers they are.
inline long count(uint32_t v) { return static_cast<long>(v); }

// A quotient that is 0 where the divisor is: a share of nothing is none.
inline double share(double numerator, double divisor) {
  return divisor != 0 ? numerator / divisor : 0.0;
}

// ---- system sections (system_sections.cpp) ----

// The title lines; `release` is INQUIRE SYSTEM's result buffer (characters 2 to 4 are read).
void writeHeader(Run& run, const char* release);
// Run started, Statistics taken at (`now` is stored into timeNow first) and the run length,
// which is kept in run.runLength.
void writeTimes(Run& run, uint32_t now);
// Hardware: the machine-model row of the pair, or, when no row has it, the line in
// klvstats.err and nothing in the report.
void writeHardware(Run& run, uint8_t model, uint8_t submodel);
void writeSystemSoftware(Run& run, const dos::GlobalInfoSeg& info);
void writeSystemParameters(Run& run, const dos::GlobalInfoSeg& info);
void writeFileManagerVersion(Run& run);
void writeEnvironment(Run& run);
// Reason for monitoring: only when run.reason is set (a commarea of 2 bytes or more).
void writeReason(Run& run);
void writeOrvoValues(Run& run);
void writeClassLimits(Run& run);

// ---- transaction sections (transaction_sections.cpp) ----

void writeTransactionsRun(Run& run);
void writeSyncpoints(Run& run);
void writeTransactionAttributes(Run& run);
void writeCommunications(Run& run);
void writeUserBuckets(Run& run);
// The five above in report order.
void writeTransactionSections(Run& run);

// ---- resource sections (resource_sections.cpp) ----

void writeFileControl(Run& run);
void writeTemporaryStorage(Run& run);
void writeTransientData(Run& run);
void writeIntervalControl(Run& run);
void writeProgramControl(Run& run);
void writeAbendControl(Run& run);
// The six above in report order.
void writeResourceSections(Run& run);

// ---- process, file manager, performance and message sections (process_sections.cpp) ----

// Waits until the klvbtren child this run started (run.klvbtren) has ended, and stores its
// termination and result codes in codeTerminate and codeResult. Returns at once when the run
// started none. (codeTerminate itself cannot name the child: a report started meanwhile puts
// its own child's id there.)
void waitForKlvbtren(Run& run);
// Process usage brings the busy time of the current process up to date first; `nowMs` is the
// millisecond counter and `selfPid` the report's own process id.
void writeProcessUsage(Run& run, uint32_t nowMs, uint16_t selfPid);
void writeGlobalProcess(Run& run);
// System File Manager: waits for the run's klvbtren child before the figures.
void writeFileManagerFiles(Run& run);
void writePerformanceControl(Run& run);
// Error and informational message(s): only when a line was logged in this run.
void writeMessages(Run& run);
// The five above in report order.
void writeProcessSections(Run& run, uint32_t nowMs, uint16_t selfPid);

}  // namespace report
