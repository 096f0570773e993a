// KLVPLTPI, run by transaction KLV1 when the server starts: copies the server's file, program,
// transaction and system definitions from ORXCTFTB into the statistics area, starts klvbtrst
// and tells the operator that statistics and traces are running.
#include <cstdio>
#include <cstring>

#include "area/area.h"
#include "frame/frame.h"
#include "frame/protocol.h"
#include "startup/startup.h"
#include "vexa/doscalls.h"

namespace {

namespace ct = frame::orxctftb;
namespace fn = frame::fn;
using frame::command;
using frame::commandBlock;

constexpr char kStatsArea2Missing[] = "KLVPLTPI No  secondary shared storage allocated rc=%d";
constexpr char kStatsAreaMissing[] = "KLVPLTPI No shared storage allocated rc=%d";
constexpr char kNoStatistics[] =
    "KLVPLTPI, Kelvor shared storage not allocated, no statistics taken";
constexpr char kStarted[] = "Kelvor 1.2 started";
constexpr char kTranTraceStarted[] = "Kelvor transaction trace started";
constexpr char kTimingTraceStarted[] = "Kelvor application trace started";
constexpr char kDefinitionLine[] = "Resource type %.1s Resource name %.8s Group name %.8s";
constexpr char kGroupVariable[] = "ORVORGRP";
constexpr char kRecordStatistics[] = "klvbtrst.exe";
constexpr int16_t kTaskPriority = 255;
constexpr size_t kFailNameLength = 100;

// The program start leaves the child's id and result in the header's result-code pair.
static_assert(sizeof(dos::ResultCodes) == 4);
static_assert(offsetof(area::StatsHeader, codeResult) ==
              offsetof(area::StatsHeader, codeTerminate) + sizeof(int16_t));

// Program-wide state of one run (plain data: a RETURN leaves through the frame's exit).
area::Area gArea;
startup::GroupList gGroups;
uint8_t gKey[ct::kKeyLength];
uint8_t gRecord[ct::kRecordLength];
int16_t gLength;
uint32_t gBrowseEnd;
void* gBlockAddress;

// WRITE OPERATOR of a text; its response is not looked at.
void say(const char* text) {
  commandBlock()->ulLength = static_cast<uint32_t>(std::strlen(text));
  command(fn::kWriteOperator, "T     T  O      ", 1, const_cast<char*>(text));
}

// The file every browse command names.
void nameDefinitionFile() { frame::paddedCopy(commandBlock()->achResource, ct::kFileName, 8); }

// RETURN; a zero response ends the program here.
int returnToServer() {
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 1;
}

// The copy of the record just read into the area, by the pass's type.
void copyRecord(char type) {
  switch (type) {
    case ct::kTypeFile: startup::copyFile(gArea, gRecord); return;
    case ct::kTypeSystem: startup::copySystem(gArea, gRecord); return;
    case ct::kTypeProgram: startup::copyProgram(gArea, gRecord); return;
    case ct::kTypeTransaction: startup::copyTransaction(gArea, gRecord); return;
  }
}

// One pass over the records of one type: STARTBR for the first pass, RESETBR for the others,
// then READNEXT until a non-zero response or a record of another type ends it; the records
// the group list takes are listed (option /DE) and copied. A failed browse ends only the pass.
void pass(char type, bool first) {
  gKey[0] = static_cast<uint8_t>(type);
  std::memset(gKey + 1, type == ct::kTypeFile ? ' ' : '\0', sizeof gKey - 1);
  nameDefinitionFile();
  gBrowseEnd = command(first ? fn::kStartbr : fn::kResetbr, "   R     F G   R", 4, nullptr, nullptr,
                       nullptr, gKey);
  int lastFound = 0;
  while (gBrowseEnd == 0) {
    gLength = ct::kRecordLength;
    nameDefinitionFile();
    gBrowseEnd = command(fn::kReadnext, "IL R     F     R", 4, gRecord, &gLength, nullptr, gKey);
    if (gBrowseEnd != 0) break;
    const auto key = ct::recordAs<ct::RecordKey>(gRecord);
    if (type == ct::kTypeProgram &&
        ct::recordAs<ct::ProgramRecord>(gRecord).kind == ct::kProgramKindMap)
      continue;
    if (key.type != type) {
      gBrowseEnd = 1;
      break;
    }
    if (!startup::takeRecord(gGroups, type, key.group, &lastFound)) continue;
    if (gArea.header()->fbOptions & area::kOptionDe) {
      char line[80];
      std::snprintf(line, sizeof line, kDefinitionLine, &key.type, key.name, key.group);
      say(line);
    }
    copyRecord(type);
  }
}

// Starts klvbtrst detached; its id lands in codeTerminate. A failed start goes unreported.
void startRecordStatistics() {
  char failName[kFailNameLength] = {};
  auto* result = reinterpret_cast<dos::ResultCodes*>(&gArea.header()->codeTerminate);
  dos::execPgm(failName, sizeof failName, dos::kExecAsync, nullptr, nullptr, result,
               kRecordStatistics);
}

}  // namespace

int programMain(int, char**, char**) {
  gArea = area::Area{};
  int rc2 = dos::getShrSeg(area::kStatsArea2Name, &gArea.sel2);
  if (rc2 == dos::kNoError) gArea.base2 = dos::segmentAddress(gArea.sel2);
  int rc = dos::getShrSeg(area::kStatsAreaName, &gArea.sel);
  if (rc == dos::kNoError) gArea.base = dos::segmentAddress(gArea.sel);
  // Each line goes through the area's error-log lock when the area is there.
  auto log = [](const char* format, int code) {
    if (gArea.base != nullptr) {
      area::appendErrorLogf(gArea, format, code);
    } else {
      char line[96];
      std::snprintf(line, sizeof line, format, code);
      area::appendErrorLogRaw(line);
    }
  };
  if (rc2 != dos::kNoError) {
    gArea.sel2 = 0;
    log(kStatsArea2Missing, rc2);
  }
  if (rc != dos::kNoError) {
    gArea.sel = 0;
    log(kStatsAreaMissing, rc);
    area::detach(&gArea);
    say(kNoStatistics);
    return returnToServer();
  }

  commandBlock()->chAddressMode = '2';
  command(fn::kAddress, "     E          ", 2, nullptr, &gBlockAddress);
  commandBlock()->ulLength = kTaskPriority;
  command(fn::kChangeTask, "      P      T  ");
  say(kStarted);

  const char* groups = nullptr;
  if (dos::scanEnv(kGroupVariable, &groups) != dos::kNoError) groups = nullptr;
  startup::parseGroups(groups, &gGroups);

  pass(ct::kTypeFile, true);
  startRecordStatistics();
  pass(ct::kTypeSystem, false);
  pass(ct::kTypeProgram, false);
  pass(ct::kTypeTransaction, false);
  nameDefinitionFile();
  command(fn::kEndbr, "         F      ");

  uint8_t flags = gArea.header()->fbFlags;
  if (!(flags & area::kFlagTranTraceOff)) say(kTranTraceStarted);
  if (!(flags & area::kFlagTimingTraceOff)) say(kTimingTraceStarted);
  area::detach(&gArea);
  return returnToServer();
}
