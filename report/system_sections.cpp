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
  std::fprintf(run.out, "               ORVO for VEXA Version %.1s.%.2s\n\n", release + 1,
               release + 2);
  std::fputs("                Kelvor 1.2\n\n", run.out);
  std::fputs("                        3318-250\n\n\n", run.out);
  std::fputs("                       Statistics\n\n\n", run.out);
}

void writeTimes(Run& run, uint32_t now) {
  area::StatsHeader* h = run.area.header();
  char text[area::kTimeTextSize];
  area::timeText(h->timeStarted, text);
  std::fprintf(run.out, "   Run started               %s\n", text);
  h->timeNow = now;
  area::timeText(h->timeNow, text);
  std::fprintf(run.out, "   Statistics taken at       %s\n", text);
  uint32_t d = h->timeNow - h->timeStarted;
  run.runLength = d;
  uint32_t secs = d % 60;
  uint32_t mins = ((d - secs) / 60) % 60;
  std::fprintf(run.out, "   Length of Run so far          %9d:%02i:%02i (hh:mm:ss)\n\n",
               static_cast<int>(d / 3600), static_cast<int>(mins), static_cast<int>(secs));
}

void writeHardware(Run& run, uint8_t model, uint8_t submodel) {
  if (const MachineModel* m = findMachineModel(model, submodel)) {
    std::fputs("\nHardware\n\n", run.out);
    std::fprintf(run.out, "  %s\n\n", m->machine);
    std::fputs("                 Engine     Rated     Bus type\n", run.out);
    std::fputs("                            speed\n", run.out);
    std::fputs("                            (Mhz)\n\n", run.out);
    std::fprintf(run.out, "                %7s     %5s  %s\n", m->processor, m->speed, m->bus);
    return;
  }
  area::appendErrorLogf(run.area, "%s Model and Sub Model information not available Model=%d "
                        "Sub Model=%d", kModule, model, submodel);
}

void writeSystemSoftware(Run& run, const dos::GlobalInfoSeg& info) {
  std::fputs("\nOperating System Software\n\n", run.out);
  std::fprintf(run.out, "  VEXA Version %d.%d Revision %d\n\n", info.majorVersion / 10,
               info.minorVersion, info.revisionLetter);
}

void writeSystemParameters(Run& run, const dos::GlobalInfoSeg& info) {
  std::fputs("\nOperating System parameters\n\n", run.out);
  std::fputs("                Maxwait  MinSlice  MaxSlice\n", run.out);
  std::fputs("                 (secs)   (msecs)   (msecs)\n\n", run.out);
  std::fprintf(run.out, "                  %5d     %5d     %5d\n",
               static_cast<uint8_t>(info.maxWait), info.minSlice, info.maxSlice);
}

void writeFileManagerVersion(Run& run) {
  const area::StatsHeader* h = run.area.header();
  std::fputs("\nSystem File Manager\n\n", run.out);
  std::fprintf(run.out, "  Version %d.%d\n", h->sFmVersionMajor, h->sFmVersionMinor);
}

void writeEnvironment(Run& run) {
  std::fputs("\nORVO Run-time Environment variables\n\n", run.out);
  for (const char* name : kEnvironmentVariables) {
    const char* value = nullptr;
    if (dos::scanEnv(name, &value) == dos::kNoError)
      std::fprintf(run.out, "  %s=%s\n\n", name, value);
    else
      std::fprintf(run.out, "  %s=(null)\n\n", name);
  }
}

void writeReason(Run& run) {
  if (run.reason == nullptr) return;
  std::fputs("\nReason for monitoring and statistics\n\n", run.out);
  std::fprintf(run.out, "  %s\n\n", run.reason);
}

void writeOrvoValues(Run& run) {
  const area::StatsHeader* h = run.area.header();
  std::fputs("\nORVO values\n\n", run.out);
  std::fputs("                 APPLID     Local   Default      File\n", run.out);
  std::fputs("                            SYSID     SYSID   Manager\n\n", run.out);
  std::fprintf(run.out, "               %.8s      %.4s      %.4s  %.40s\n", h->achApplid,
               h->achSysid, h->achDefaultSysid, h->achFileManager);
  std::fputs(" \n\n", run.out);
  std::fputs("                    Max       Min        Max    System   Process\n", run.out);
  std::fputs("                   Task      Free Concurrent  Priority  Priority\n\n", run.out);
  std::fprintf(run.out, "                  %5d     %5d      %5d     %5d     %5d\n", h->sMaxTask,
               h->sMinFree, h->sMaxActive, h->sSystemPriority, h->sProcessPriority);
}

void writeClassLimits(Run& run) {
  const int16_t* c = run.area.header()->asClassLimit;
  std::fputs("\nTask Class Limits\n\n", run.out);
  std::fputs("             Class Class Class Class Class Class Class Class Class Class\n",
             run.out);
  std::fputs("               (1)   (2)   (3)   (4)   (5)   (6)   (7)   (8)   (9)  (10)\n\n",
             run.out);
  std::fprintf(run.out, "             %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d \n\n", c[0], c[1],
               c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
}

}  // namespace report
