// KLVPLTSD: appends the statistics report to klvstats.dat. Run by LINK, from the shutdown
// list and on demand, with the reason for the report in the commarea.
#include <cstdio>
#include <cstring>

#include "area/area.h"
#include "frame/frame.h"
#include "frame/protocol.h"
#include "report/report.h"
#include "vexa/doscalls.h"

// Ordinal 1 of the server's system-information module: INQUIRE SYSTEM for programs that call
// it directly.
extern "C" int16_t ORXSR16(const uint32_t* count, frame::CommandBlock* block,
                           const uint32_t* length, const uint8_t* parameters, const void* unused1,
                           const void* unused2, char* result);

namespace {

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

constexpr char kStartMessage[] = "Kelvor Version 1.2 output started";
constexpr char kEndMessage[] = "Kelvor Version 1.2 output ended";
constexpr char kNoSecondary[] = "Addressability to Kelvor secondary shared storage lost";
constexpr char kNoPrimary[] = "Addressability to Kelvor shared storage lost";
constexpr char kReportFile[] = "klvstats.dat";
constexpr char kDumpCode[] = "KLVB";
constexpr uint32_t kDumpLength = 65535;
constexpr size_t kMaxOperatorReason = 120;
constexpr size_t kReleaseLength = 24;
constexpr size_t kInquiryBlockSize = 29;

// klvbtren's argument block (name, NUL, arguments, NUL, NUL): no entries to skip, the last
// entry index 1024.
constexpr char kKlvbtren[] = "klvbtren.exe";
constexpr char kKlvbtrenArguments[] =
    "klvbtren.exe\0"
    "0 1024\0";

void writeOperator(const char* text, size_t length) {
  commandBlock()->ulLength = static_cast<uint32_t>(length);
  command(fn::kWriteOperator, "T     T  O      ", 1, const_cast<char*>(text));
}
void writeOperator(const char* text) { writeOperator(text, std::strlen(text)); }

// ENQ or DEQ on the start message.
void serialise(uint16_t code) {
  commandBlock()->usDataLength = static_cast<uint16_t>(std::strlen(kStartMessage));
  command(code, "R     L         ", 1, const_cast<char*>(kStartMessage));
}

// Starts klvbtren asynchronously; the kernel puts its process id into codeTerminate, and the
// run keeps it too, since a report started meanwhile overwrites codeTerminate with its own
// child's. A start that fails is logged, and codeTerminate then names no process.
void startKlvbtren(report::Run& run) {
  area::StatsHeader* h = run.area.header();
  char failName[100] = {};
  dos::ResultCodes codes{};
  int rc = dos::execPgm(failName, sizeof failName, dos::kExecAsyncResult, kKlvbtrenArguments,
                        nullptr, &codes, kKlvbtren);
  if (rc != dos::kNoError) {
    codes = {};
    area::appendErrorLogf(run.area, "%s %s could not be started, rc=%d", report::kModule,
                          failName[0] != '\0' ? failName : kKlvbtren, rc);
  }
  h->codeTerminate = codes.codeTerminate;
  h->codeResult = codes.codeResult;
  run.klvbtren = static_cast<uint16_t>(codes.codeTerminate);
}

// The server's release through INQUIRE SYSTEM: result characters 2 to 4.
void inquireSystem(char release[kReleaseLength]) {
  static const uint32_t kRequests = 1;
  static const uint32_t kLength = kReleaseLength;
  uint8_t parameters[kInquiryBlockSize] = {};
  parameters[0] = 3;
  parameters[8] = 2;
  parameters[17] = 0x20;
  std::memset(release, ' ', kReleaseLength);
  frame::CommandBlock* b = commandBlock();
  b->usCommand = fn::kInquireSystem;
  ORXSR16(&kRequests, b, &kLength, parameters, frame::zeroWord(), frame::zeroWord(), release);
  if (b->usActionRequest != 0) frame::handleCondition();
}

// The reason text of the commarea, NUL-terminated (copied into new storage when the
// commarea has no NUL at its end), or null when there is none to print: no commarea, or one
// of a single byte.
const char* reasonText() {
  frame::CommandBlock* b = commandBlock();
  frame::CommandBlock* self = nullptr;
  b->chAddressMode = '2';
  command(fn::kAddress, "     E          ", 2, nullptr, &self);
  int16_t length = self != nullptr ? static_cast<int16_t>(self->usCommareaLength) : 0;
  if (length < 1) return nullptr;
  char* text = nullptr;
  b->chAddressMode = '2';
  command(fn::kAddress, "    C           ", 1, &text);
  if (text == nullptr) return nullptr;
  if (text[length - 1] != '\0') {
    char* copy = nullptr;
    b->usDataLength = static_cast<uint16_t>(length + 1);
    command(fn::kGetmain, "S     L         ", 1, &copy);
    if (copy == nullptr) return nullptr;
    std::memset(copy, 0, static_cast<size_t>(length) + 1);
    std::memcpy(copy, text, static_cast<size_t>(length));
    text = copy;
  }
  return length >= 2 ? text : nullptr;
}

// What the report needs from the server and the system: the reason (which the operator sees
// as the report begins), the server's release, the clocks, the machine and this process. Asked
// for before the report file is open, so that no host command is issued while the report's
// stream is alive (a command that ends the program would abandon it).
void gatherInputs(report::Run& run, report::Inputs* in, char release[kReleaseLength]) {
  run.reason = reasonText();
  if (run.reason != nullptr) writeOperator(run.reason, strnlen(run.reason, kMaxOperatorReason));
  inquireSystem(release);
  in->release = release;
  dos::LocalInfoSeg local;
  dos::getInfoSegs(&in->info, &local);
  in->selfPid = local.pid;
  dos::devConfig(&in->model, 5);
  dos::devConfig(&in->submodel, 4);
}

}  // namespace

int programMain(int, char**, char**) {
  report::Run run;
  area::Area& a = run.area;
  if (dos::getShrSeg(area::kStatsArea2Name, &a.sel2) != dos::kNoError) {
    a.sel2 = 0;
    writeOperator(kNoSecondary);
  }
  if (dos::getShrSeg(area::kStatsAreaName, &a.sel) != dos::kNoError) {
    a.sel = 0;
    writeOperator(kNoPrimary);
  } else {
    a.base = dos::segmentAddress(a.sel);
    a.base2 = a.sel2 != 0 ? dos::segmentAddress(a.sel2) : nullptr;
    startKlvbtren(run);
    serialise(fn::kEnq);
    if (a.header()->fbOptions & area::kOptionDump) {
      frame::paddedCopy(commandBlock()->achResource, kDumpCode, 4);
      commandBlock()->ulLength = kDumpLength;
      command(fn::kDump, "F     F  D      ", 1, a.base);
    }
    writeOperator(kStartMessage);
    report::Inputs in;
    char release[kReleaseLength];
    gatherInputs(run, &in, release);
    if (FILE* file = std::fopen(kReportFile, "a")) {
      report::Stream stream(file);
      run.out = &stream;
      report::writeReport(run, in);
      stream.flush();
      std::fclose(file);
    } else {
      area::appendErrorLogf(a, "%s %s cannot be opened for append", report::kModule, kReportFile);
      report::waitForKlvbtren(run);
    }
    serialise(fn::kDeq);
    writeOperator(kEndMessage);
  }
  area::detach(&a);
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 0;
}
