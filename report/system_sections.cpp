// The report's title, its times and the sections that describe the system: Hardware,
// Operating System Software and parameters, System File Manager version, run-time
// environment variables, reason for monitoring, ORVO values and Task Class Limits.
#include <cstdio>

#include "area/texts.h"
#include "report/machine_models.h"
#include "report/report.h"

namespace report {
namespace {

// The variables a user may have set for the server, in the order the report lists them.
constexpr const char* kEnvironmentVariables[] = {"BMSMAP",   "BTRINTF",   "ORVORD", "ORVORGRP",
                                                 "ORVOTEXT", "ORVOTRACE", "ORVOWRK"};

}  // namespace

void writeHeader(Run& run, const char* release) {
  // The first character of release is skipped: the second is the version and the next two follow
  // the point, so "0310" prints as 3.10. The precisions bound what is read, so release is expected
  // to hold at least four characters.
  run.out->print<"               ORVO for VEXA Version %.1s.%.2s\n\n">(release + 1, release + 2);
  run.out->puts("                Kelvor 1.2\n\n");
  run.out->puts("                        3318-250\n\n\n");
  run.out->puts("                       Statistics\n\n\n");
}

void writeTimes(Run& run, uint32_t now) {
  area::StatsHeader* h = run.area.header();
  char text[area::kTimeTextSize];
  area::timeText(h->timeStarted, text);
  run.out->print<"   Run started               %s\n">(text);
  // The time is stored in the area's header as well as printed, and the run length below is worked
  // out from the stored value. text is filled again here, so the start line has to be printed
  // before this point.
  h->timeNow = now;
  area::timeText(h->timeNow, text);
  run.out->print<"   Statistics taken at       %s\n">(text);
  // The subtraction is unsigned, so now must not be earlier than timeStarted or the length wraps
  // to a huge value. A length of 3725 leaves 5 seconds, (3720 / 60) % 60 = 2 minutes and 1 hour,
  // printed as 1:02:05. Hours are not turned into days: 90000 gives 25:00:00.
  uint32_t d = h->timeNow - h->timeStarted;
  run.runLength = d;
  uint32_t secs = d % 60;
  uint32_t mins = ((d - secs) / 60) % 60;
  run.out->print<"   Length of Run so far          %9d:%02i:%02i (hh:mm:ss)\n\n">(
      static_cast<int>(d / 3600), static_cast<int>(mins), static_cast<int>(secs));
}

void writeHardware(Run& run, uint8_t model, uint8_t submodel) {
  if (const MachineModel* m = findMachineModel(model, submodel)) {
    run.out->puts("\nHardware\n\n");
    run.out->print<"  %s\n\n">(m->machine);
    run.out->puts("                 Engine     Rated     Bus type\n");
    run.out->puts("                            speed\n");
    run.out->puts("                            (Mhz)\n\n");
    run.out->print<"                %7s     %5s  %s\n">(m->processor, m->speed, m->bus);
    return;
  }
  // An unknown model leaves the whole section out, heading included, and only the error log tells
  // which model and submodel had no entry.
  area::appendErrorLogf(run.area,
                        "%s Model and Sub Model information not available Model=%d "
                        "Sub Model=%d",
                        kModule, model, submodel);
}

void writeSystemSoftware(Run& run, const dos::GlobalInfoSeg& info) {
  run.out->puts("\nOperating System Software\n\n");
  // Only the major number is scaled: major 20 with minor 30 prints as 2.30. The revision is
  // printed as a number.
  run.out->print<"  VEXA Version %d.%d Revision %d\n\n">(info.majorVersion / 10, info.minorVersion,
                                                         info.revisionLetter);
}

void writeSystemParameters(Run& run, const dos::GlobalInfoSeg& info) {
  run.out->puts("\nOperating System parameters\n\n");
  run.out->puts("                Maxwait  MinSlice  MaxSlice\n");
  run.out->puts("                 (secs)   (msecs)   (msecs)\n\n");
  // The cast keeps maxWait in the range 0 to 255, so a byte of 0xFF prints as 255 and not as -1.
  run.out->print<"                  %5d     %5d     %5d\n">(static_cast<uint8_t>(info.maxWait),
                                                            info.minSlice, info.maxSlice);
}

void writeFileManagerVersion(Run& run) {
  const area::StatsHeader* h = run.area.header();
  run.out->puts("\nSystem File Manager\n\n");
  run.out->print<"  Version %d.%d\n">(h->sFmVersionMajor, h->sFmVersionMinor);
}

void writeEnvironment(Run& run) {
  run.out->puts("\nORVO Run-time Environment variables\n\n");
  for (const char* name : kEnvironmentVariables) {
    const char* value = nullptr;
    // Each variable gets a line, set or not: any result other than kNoError prints the literal
    // text (null), and value is then not used.
    if (dos::scanEnv(name, &value) == dos::kNoError)
      run.out->print<"  %s=%s\n\n">(name, value);
    else
      run.out->print<"  %s=(null)\n\n">(name);
  }
}

void writeReason(Run& run) {
  // Without a reason the section is left out, but an empty string still prints the heading. The
  // text is read up to its NUL, while the commarea TSTRPT passes has none, so run.reason must
  // point to a terminated text.
  if (run.reason == nullptr) return;
  run.out->puts("\nReason for monitoring and statistics\n\n");
  run.out->print<"  %s\n\n">(run.reason);
}

void writeOrvoValues(Run& run) {
  const area::StatsHeader* h = run.area.header();
  run.out->puts("\nORVO values\n\n");
  run.out->puts("                 APPLID     Local   Default      File\n");
  run.out->puts("                            SYSID     SYSID   Manager\n\n");
  // The precisions stop the reading at 8, 4, 4 and 40 characters, so a full field needs no NUL.
  // There is no minimum width, so a text shorter than its field moves the ones after it to the
  // left.
  run.out->print<"               %.8s      %.4s      %.4s  %.40s\n">(
      h->achApplid, h->achSysid, h->achDefaultSysid, h->achFileManager);
  run.out->puts(" \n\n");
  run.out->puts("                    Max       Min        Max    System   Process\n");
  run.out->puts("                   Task      Free Concurrent  Priority  Priority\n\n");
  run.out->print<"                  %5d     %5d      %5d     %5d     %5d\n">(
      h->sMaxTask, h->sMinFree, h->sMaxActive, h->sSystemPriority, h->sProcessPriority);
}

void writeClassLimits(Run& run) {
  const int16_t* c = run.area.header()->asClassLimit;
  run.out->puts("\nTask Class Limits\n\n");
  run.out->puts("             Class Class Class Class Class Class Class Class Class Class\n");
  run.out->puts("               (1)   (2)   (3)   (4)   (5)   (6)   (7)   (8)   (9)  (10)\n\n");
  // Class n is in c[n - 1], so the array must hold at least ten limits.
  run.out->print<"             %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d \n\n">(
      c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
}

}  // namespace report
