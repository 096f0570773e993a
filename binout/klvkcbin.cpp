// KLVKCBIN: binary statistics output. A user program LINKs to it with a commarea that names a
// request; KLVKCBIN fills the commarea with a header and fixed-size records of the process,
// transaction or application-clock statistics (binout/klvkcbin.h has the format). The lists
// are read without a lock, as the displays read them.
#include "binout/klvkcbin.h"

#include <cstring>

#include "area/area.h"
#include "frame/console.h"
#include "frame/frame.h"
#include "frame/protocol.h"
#include "vexa/doscalls.h"

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

namespace {

// The commarea being filled.
class Output {
 public:
  Output(uint8_t* commarea, uint16_t length)
      : commarea_(commarea),
        length_(length),
        header_(reinterpret_cast<klvkcbin::Header*>(commarea)) {}

  klvkcbin::Header* header() const { return header_; }

  // Appends a record when it fits; otherwise marks the output incomplete.
  void add(const void* record) {
    uint32_t end = klvkcbin::kHeaderSize + klvkcbin::kRecordSize * (header_->usRecords + 1u);
    if (end > length_) {
      header_->chStatus = klvkcbin::kSomeLeftOut;
      return;
    }
    std::memcpy(commarea_ + end - klvkcbin::kRecordSize, record, klvkcbin::kRecordSize);
    header_->usRecords = static_cast<uint16_t>(header_->usRecords + 1);
    header_->usBytesUsed = static_cast<uint16_t>(end);
  }

 private:
  uint8_t* commarea_;
  uint16_t length_;
  klvkcbin::Header* header_;
};

// The 7-digit number of a packed-decimal task number (its last nibble, the sign, ignored).
uint32_t fromPacked(const uint8_t packed[4]) {
  uint32_t value = 0;
  for (int digit = 0; digit < 7; ++digit) {
    uint8_t byte = packed[digit / 2];
    value = value * 10 + ((digit % 2 == 0) ? byte >> 4 : byte & 0x0F);
  }
  return value;
}

// A transaction id as the caller sees it: characters below a blank become ".".
void printableTranid(char out[4], const uint8_t key[4]) {
  for (int i = 0; i < 4; ++i) out[i] = key[i] < ' ' ? '.' : static_cast<char>(key[i]);
}

void processRecords(const area::Area& a, Output* out) {
  area::forEachRecord(a, area::kProcessList, [&](uint8_t* rec) {
    const auto* p = reinterpret_cast<const area::ProcessRecord*>(rec);
    klvkcbin::ProcessStats r{};
    std::memcpy(r.key, p->link.key, sizeof r.key);
    r.cTrans = p->cTrans;
    r.msTrans = p->msTrans;
    r.msBusy = p->msBusy;
    r.taskHigh = fromPacked(p->achTaskHigh);
    r.usPriority = p->usPriority;
    r.sProgDepth = p->sProgDepth;
    int depth = p->sProgDepth < 0 ? 0 : p->sProgDepth > 9 ? 9 : p->sProgDepth;
    std::memcpy(r.achProg, p->achProg, 8 * static_cast<size_t>(depth));
    std::memcpy(r.achTranid, p->achTranid, sizeof r.achTranid);
    out->add(&r);
    return true;
  });
}

void transactionRecords(const area::Area& a, Output* out) {
  area::forEachRecord(a, area::kTranList, [&](uint8_t* rec) {
    const auto* t = reinterpret_cast<const area::TranRecord*>(rec);
    if (t->cRuns == 0) return true;
    klvkcbin::TransactionStats r{};
    printableTranid(r.achTranid, t->link.key);
    r.cRuns = t->cRuns;
    r.msTotal = t->msTotal;
    r.msMin = t->msMin;
    r.msMax = t->msMax;
    r.cAbends = t->cAbends;
    r.cSyncpoints = t->cSyncpoints;
    r.msSyncpoint = t->msSyncpoint;
    r.cSyncFmOps = t->cSyncFmOps;
    std::memcpy(&r.reserved44, t->reserved60, sizeof r.reserved44);
    r.dSumSquares = t->dSumSquares;
    out->add(&r);
    return true;
  });
}

void clockRecords(const area::Area& a, Output* out) {
  if (!(a.header()->fbFlags & area::kFlagClockUsed)) return;
  area::forEachRecord(a, area::kTranList, [&](uint8_t* rec) {
    const auto* t = reinterpret_cast<const area::TranRecord*>(rec);
    uint32_t starts = 0;
    for (uint32_t s : t->cClockStarts) starts += s;
    if (starts == 0 || t->cRuns == 0) return true;
    klvkcbin::ClockStats r{};
    printableTranid(r.achTranid, t->link.key);
    r.cRuns = t->cRuns;
    std::memcpy(r.cClockStarts, t->cClockStarts, sizeof r.cClockStarts);
    std::memcpy(r.cClockStops, t->cClockStops, sizeof r.cClockStops);
    std::memcpy(r.msClockTotal, t->msClockTotal, sizeof r.msClockTotal);
    out->add(&r);
    return true;
  });
}

// Tells the operator, then abends the task. What this run holds of the area is released
// first, since a successful ABEND does not come back. Returns when the ABEND failed.
void abendWith(area::Area* a, const char* text, const char* code) {
  frame::writeOperator(text);
  area::detach(a);
  frame::paddedCopy(commandBlock()->achAbendCode, code, 4);
  if (command(fn::kAbend, "      A         ") == frame::response::kOk) frame::endProgram();
}

// Fills the commarea for its request; false for a request that is none of the three.
bool fill(const area::Area& a, uint8_t* commarea, uint16_t length) {
  frame::CommandBlock* cb = commandBlock();
  const area::StatsHeader* stats = a.header();
  char request = reinterpret_cast<klvkcbin::Header*>(commarea)->chRequest;
  std::memset(commarea, 0, length);
  Output out(commarea, length);
  klvkcbin::Header* h = out.header();
  h->chRequest = request;
  h->usRecords = 0;
  h->chStatus = klvkcbin::kAllFitted;
  h->usBytesUsed = klvkcbin::kHeaderSize;
  std::memcpy(h->achApplid, stats->achApplid, sizeof h->achApplid);
  std::memcpy(h->hostValue7A, cb->achTaskValue2, sizeof h->hostValue7A);
  std::memcpy(h->hostValue76, cb->achTaskValue1, sizeof h->hostValue76);
  h->cRuns = a.fixedAs<area::TranRecord>(area::kTranList.head)->cRuns;
  dos::GlobalInfoSeg g;
  dos::getInfoSegs(&g, nullptr);
  a.header()->timeNow = g.timeSeconds;
  h->secondsRunning = stats->timeNow - stats->timeStarted;
  h->sMaxActive = stats->sMaxActive;

  switch (request) {
    case klvkcbin::kRequestProcesses: processRecords(a, &out); return true;
    case klvkcbin::kRequestTransactions: transactionRecords(a, &out); return true;
    case klvkcbin::kRequestClocks: clockRecords(a, &out); return true;
    default: return false;
  }
}

}  // namespace

int programMain(int, char**, char**) {
  frame::CommandBlock* cb = commandBlock();
  frame::CommandBlock* block = nullptr;
  cb->chAddressMode = '2';
  command(fn::kAddress, "     E          ", 2, nullptr, &block);

  area::Area a;
  if (dos::getShrSeg(area::kStatsArea2Name, &a.sel2) == dos::kNoError) {
    a.base2 = dos::segmentAddress(a.sel2);
  } else {
    abendWith(&a, "Addressability lost to Kelvor secondary shared storage lost", "KLVS");
  }
  if (dos::getShrSeg(area::kStatsAreaName, &a.sel) == dos::kNoError) {
    a.base = dos::segmentAddress(a.sel);
  } else {
    abendWith(&a, "Addressability lost to Kelvor shared storage lost", "KLVS");
  }

  if (a.base != nullptr) {
    uint8_t* commarea = nullptr;
    if (cb->usCommareaLength <= klvkcbin::kHeaderSize) {
      abendWith(&a, "Commarea passed to Kelvor binary statistics output too short for header",
                "KLVL");
    } else {
      uint16_t length = cb->usCommareaLength;
      command(fn::kAddress, "    C           ", 1, &commarea);
      if (commarea != nullptr && !fill(a, commarea, length))
        abendWith(&a, "Invalid request parameter passed to Kelvor binary output ", "KLVQ");
    }
  }
  area::detach(&a);

  if (command(fn::kReturn, "                ") == frame::response::kOk) frame::endProgram();
  return 1;
}
