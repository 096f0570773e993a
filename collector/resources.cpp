// Resource-command accounting: file control, queues, interval control, the program stack,
// program loads, file-manager operations and global requests.
#include <cstddef>
#include <cstring>

#include "collector/collector.h"

namespace collector {
namespace {

using area::ProcessRecord;
using area::ProgramUseRecord;

constexpr char kBlankName[] = "        ";

// The record with this key in the list, or the list's tail when none can be had (the area is
// full): the tail then gathers what cannot be told apart.
area::Ref refFor(ProcessState& st, const area::ListDef& list, const Key key) {
  area::Ref r = findOrInsert(st, list, key);
  return r != 0 ? r : st.area.fixed(list.tail);
}
uint8_t* recordFor(ProcessState& st, const area::ListDef& list, const Key key) {
  return st.area.at(refFor(st, list, key));
}

// Key of the program on top of the stack with the stack's transaction id. An empty stack
// names no program: its commands count for the blank name.
void topProgramKey(const ProcessRecord* p, Key key) {
  const char* name = p->sProgDepth > 0 ? p->achProg[p->sProgDepth - 1] : kBlankName;
  std::memcpy(key, name, 8);
  std::memcpy(key + 8, p->achTranid, 4);
}

// The program-use record of the program on top of the stack.
ProgramUseRecord* topProgramRecord(ProcessState& st, const ProcessRecord* p) {
  Key key;
  topProgramKey(p, key);
  return reinterpret_cast<ProgramUseRecord*>(recordFor(st, area::kProgramUseList, key));
}

ProgramUseRecord* programHead(const ProcessState& st) {
  return st.area.fixedAs<ProgramUseRecord>(area::kProgramUseList.head);
}

// Decides once per program and transaction whether every load counts or only the first (for
// a local definition with load class "P"); counts that first load.
void decideLoadCounting(ProcessState& st, ProgramUseRecord* rec, uint32_t elapsed) {
  const char* sysid = st.area.header()->achSysid;
  area::forEachRecord(st.area, area::kProgramDefList, [&](uint8_t* raw) {
    if (rec->fbLoad & area::kLoadDecided) return false;
    auto* def = reinterpret_cast<area::ProgramDefRecord*>(raw);
    if (std::memcmp(def->link.key, rec->link.key, 8) != 0) return true;
    if (!area::isLocalSysid(def->achSysid, sysid)) return true;
    if (def->chLoadClass == 'P') {
      area::add(&rec->msLoad, elapsed);
      area::add(&rec->cLoads, 1);
      area::add(&programHead(st)->cLoads, 1);
      area::setBits(&rec->fbLoad, area::kLoadCountFirst);
    } else {
      area::setBits(&rec->fbLoad, area::kLoadCountEvery);
    }
    return true;
  });
  if (!(rec->fbLoad & area::kLoadCountFirst)) area::setBits(&rec->fbLoad, area::kLoadCountEvery);
}

// Counts command `i` in the record of `key` in `list` and in the list's head, and points the
// process's file-manager counting at the same slot of both records' fmOps. A record lies inside
// one segment: a field's reference is the record's plus its offset.
template <class Record>
void countResourceCommand(ProcessState& st, const Call& c, const area::ListDef& list, const Key key,
                          int i) {
  const area::Ref r = refFor(st, list, key);
  const area::Ref headRef = st.area.fixed(list.head);
  auto* rec = st.area.as<Record>(r);
  auto* head = st.area.as<Record>(headRef);
  area::add(&rec->count[i], 1);
  area::add(&head->count[i], 1);
  const auto fmOps = static_cast<area::Ref>(offsetof(Record, fmOps) + i * sizeof(rec->fmOps[0]));
  c.pidp->pFmCount = r + fmOps;
  c.pidp->pFmTotal = headRef + fmOps;
}

}  // namespace

void fileControl(ProcessState& st, const Call& c, const Key key, area::FileSlot i) {
  countResourceCommand<area::FileUseRecord>(st, c, area::kFileUseList, key, i);
}

void queueCommand(ProcessState& st, const Call& c, const Key key, area::QueueSlot i) {
  // Without a command block nothing marks a transient-data queue: it counts as temporary
  // storage.
  bool transient = c.cb != nullptr && c.cb->achLastCommand[0] == frame::kLastCommandTransientData;
  const area::ListDef& list = transient ? area::kTdQueueList : area::kTsQueueList;
  countResourceCommand<area::QueueRecord>(st, c, list, key, i);
}

void intervalCommand(ProcessState& st, const Call& c, const Key key) {
  auto* rec = reinterpret_cast<area::IntervalRecord*>(recordFor(st, area::kIntervalList, key));
  auto* head = st.area.fixedAs<area::IntervalRecord>(area::kIntervalList.head);
  switch (c.usMinor) {
    case fn::kStart:
      area::add(&rec->cStart, 1);
      area::add(&head->cStart, 1);
      break;
    case fn::kRetrieve:
      area::add(&rec->cRetrieve, 1);
      area::add(&head->cRetrieve, 1);
      break;
    default:  // CANCEL
      area::add(&rec->cCancel, 1);
      area::add(&head->cCancel, 1);
      break;
  }
}

void fileManagerOperation(ProcessState& st, const Call& c) {
  const ProcessRecord* p = c.pidp;
  if (p->pFmCount == 0 || p->pFmTotal == 0) return;
  if (auto* count = st.area.as<uint32_t>(p->pFmCount)) area::add(count, 1);
  if (auto* total = st.area.as<uint32_t>(p->pFmTotal)) area::add(total, 1);
}

void initialiseProgramStack(const Call& c) {
  std::memset(c.pidp->achProg[0], ' ', 8);
  std::memset(c.pidp->achTranid, ' ', 4);
}

void pushProgram(ProcessState& st, const Call& c, const Key key) {
  ProcessRecord* p = c.pidp;
  findOrInsert(st, area::kProgramUseList, key);
  // The stack holds nine names; a deeper load replaces the top one.
  int slot = p->sProgDepth < kMaxProgDepth ? p->sProgDepth : kMaxProgDepth - 1;
  if (slot < 0) slot = 0;
  std::memcpy(p->achProg[slot], c.rb->achName, 8);
  std::memcpy(p->achTranid, c.rb->achTranid, 4);
  p->sProgDepth = static_cast<int16_t>(slot + 1);
}

void popProgram(const Call& c) {
  if (c.pidp->sProgDepth > 0) --c.pidp->sProgDepth;
}

void popAllPrograms(const Call& c) { c.pidp->sProgDepth = 0; }

void linkCommand(ProcessState& st, const Call& c) {
  ProgramUseRecord* rec = topProgramRecord(st, c.pidp);
  area::add(&rec->cLink, 1);
  area::add(&programHead(st)->cLink, 1);
}

void xctlCommand(ProcessState& st, const Call& c) {
  ProcessRecord* p = c.pidp;
  if (p->sProgDepth > 1) {
    --p->sProgDepth;
    std::memcpy(p->achProg[p->sProgDepth - 1], p->achProg[p->sProgDepth], 8);
  }
  ProgramUseRecord* rec = topProgramRecord(st, p);
  area::add(&rec->cXctl, 1);
  area::add(&programHead(st)->cXctl, 1);
}

void loadCommand(ProcessState& st, const Key key) {
  auto* rec = reinterpret_cast<ProgramUseRecord*>(recordFor(st, area::kProgramUseList, key));
  area::add(&rec->cLoad, 1);
  area::add(&programHead(st)->cLoad, 1);
}

void programLoaded(ProcessState& st, const Call& c) {
  ProcessRecord* p = c.pidp;
  if (p->sLevel < 1 || p->minorcode[p->sLevel - 1] != fn::kLoadProgram) return;
  uint32_t elapsed = c.now - p->msEntry[p->sLevel - 1];
  ProgramUseRecord* rec = topProgramRecord(st, p);
  if (!(rec->fbLoad & area::kLoadDecided)) decideLoadCounting(st, rec, elapsed);
  if (rec->fbLoad & area::kLoadCountEvery) {
    area::add(&rec->msLoad, elapsed);
    area::add(&rec->cLoads, 1);
    area::add(&programHead(st)->cLoads, 1);
  }
}

void globalRequest(ProcessState& st, const Call& c) {
  area::setBits(&c.pidp->fbProcess, area::kProcessGlobal);
  area::StatsHeader* h = st.area.header();
  switch (c.usMinor) {
    case fn::kGlblFileManagerRequest: area::add(&h->cFileMgr, 1); break;
    case fn::kGlblExtraTdRequest: area::add(&h->cExtraTd, 1); break;
    case fn::kGlblTerminalAttach: area::add(&h->cTermAttach, 1); break;
    case fn::kGlblTerminalDetach: area::add(&h->cTermDetach, 1); break;
    case fn::kGlblEtiRequest: area::add(&h->cEti, 1); break;
    case fn::kGlblNetbiosQdlRequest: area::add(&h->cNetbios, 1); break;
    default: break;
  }
}

}  // namespace collector
