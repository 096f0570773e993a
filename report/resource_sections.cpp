// The resource sections: File Control (requests, browses and their file-manager operations),
// Temporary storage, Transient data, Interval control, Program control and Abend control.
#include <cstdio>
#include <cstring>

#include "area/texts.h"
#include "report/report.h"

namespace report {
namespace {

using area::FileUseRecord;
using area::QueueRecord;

// File-use counter slots, in the record's order.
enum FileSlot { kRead, kWrite, kRewrite, kDelete, kUnlock, kStartbr, kResetbr, kEndbr,
                kReadnext, kReadprev };

// The one browse table whose printable key also replaces bytes above 0x7D.
constexpr uint8_t kBrowseKeyHighest = 0x7D;

// The remote flag of a file-use record: from the system id of the file's definition, which is
// created (key and next only) when the file has none; the definition list's tail stands in when
// no record can be had.
void setFileRemoteFlag(Run& run, const FileUseRecord& use) {
  uint8_t key[area::kKeyLen];
  std::memcpy(key, use.link.key, 8);
  std::memset(key + 8, ' ', 4);
  area::Ref def = area::find_or_insert(run.area, area::kFileDefList, key);
  auto* rec = def != 0 ? run.area.recordAs<area::FileDefRecord>(def) : nullptr;
  if (rec == nullptr) rec = run.area.fixedAs<area::FileDefRecord>(area::kFileDefList.tail);
  run.remote[0] = area::isRemote(run.area, rec->achSysid) ? 'R' : ' ';
}

// The remote flag of a program-use record: "R" when any definition of that name is remote.
void setProgramRemoteFlag(Run& run, const uint8_t* useKey) {
  run.remote[0] = ' ';
  area::walkList(run.area, area::kProgramDefList, [&](uint8_t* raw) {
    const auto& def = *reinterpret_cast<const area::ProgramDefRecord*>(raw);
    if (std::memcmp(def.link.key, useKey, 8) != 0 || !area::isRemote(run.area, def.achSysid))
      return true;
    run.remote[0] = 'R';
    return false;
  });
}

bool anyCount(const uint32_t* counts, const FileSlot* slots, int n) {
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += counts[slots[i]];
  return sum != 0;
}

// A queue section: the commands and then their file-manager operations.
struct QueueLayout {
  const char* title;
  bool blankBeforeEquivalents;  // "\n" before the equivalents' heading
  bool blankAfter;              // "\n" after the last totals line
};

void writeQueues(Run& run, const area::ListDef& list, const QueueLayout& layout) {
  const auto* head = run.area.fixedAs<QueueRecord>(list.head);
  if (head->count[0] + head->count[1] + head->count[2] == 0) return;
  auto table = [&](bool equivalents) {
    std::fputs("Queue   Xactn     Readq    Writeq   Deleteq\n", run.out);
    std::fputs("name     name\n\n", run.out);
    walk<QueueRecord>(run, list, [&](const QueueRecord& q) {
      setKey(run, q.link.key);
      const uint32_t* c = equivalents ? q.fmOps : q.count;
      std::fprintf(run.out, "%.8s %.4s %9ld %9ld %9ld\n", run.key, run.key + 8, count(c[0]),
                   count(c[1]), count(c[2]));
    });
    const uint32_t* t = equivalents ? head->fmOps : head->count;
    std::fprintf(run.out, "\n  Totals      %9ld %9ld %9ld\n\n", count(t[0]), count(t[1]),
                 count(t[2]));
  };
  std::fputs(layout.title, run.out);
  table(false);
  if (layout.blankBeforeEquivalents) std::fputs("\n", run.out);
  std::fputs("Equivalent File Manager operations\n\n", run.out);
  table(true);
  if (layout.blankAfter) std::fputs("\n", run.out);
}

}  // namespace

void writeFileControl(Run& run) {
  const auto* head = run.area.fixedAs<FileUseRecord>(area::kFileUseList.head);
  std::fputs("\n", run.out);
  std::fputs("File Control\n\n", run.out);

  static constexpr FileSlot kRequests[5] = {kRead, kWrite, kRewrite, kDelete, kUnlock};
  if (anyCount(head->count, kRequests, 5)) {
    std::fputs("File    Xactn R      Read     Write   Rewrite    Delete    Unlock\n", run.out);
    std::fputs("name     name\n\n", run.out);
    walk<FileUseRecord>(run, area::kFileUseList, [&](const FileUseRecord& f) {
      setFileRemoteFlag(run, f);
      setKey(run, f.link.key);
      std::fprintf(run.out, "%.8s %.4s %.1s %9ld %9ld %9ld %9ld %9ld \n", run.key, run.key + 8,
                   run.remote, count(f.count[kRead]), count(f.count[kWrite]),
                   count(f.count[kRewrite]), count(f.count[kDelete]), count(f.count[kUnlock]));
    });
    std::fprintf(run.out, "\n  Totals        %9ld %9ld %9ld %9ld %9ld\n\n",
                 count(head->count[kRead]), count(head->count[kWrite]),
                 count(head->count[kRewrite]), count(head->count[kDelete]),
                 count(head->count[kUnlock]));
    std::fputs("Equivalent File Manager operations\n\n", run.out);
    std::fputs("File    Xactn      Read     Write   Rewrite    Delete    Unlock\n", run.out);
    std::fputs("name     name\n\n", run.out);
    walk<FileUseRecord>(run, area::kFileUseList, [&](const FileUseRecord& f) {
      setKey(run, f.link.key);
      std::fprintf(run.out, "%.8s %.4s %9ld %9ld %9ld %9ld %9ld \n", run.key, run.key + 8,
                   count(f.fmOps[kRead]), count(f.fmOps[kWrite]), count(f.fmOps[kRewrite]),
                   count(f.fmOps[kDelete]), count(f.fmOps[kUnlock]));
    });
    std::fprintf(run.out, "\n  Totals      %9ld %9ld %9ld %9ld %9ld\n\n",
                 count(head->fmOps[kRead]), count(head->fmOps[kWrite]),
                 count(head->fmOps[kRewrite]), count(head->fmOps[kDelete]),
                 count(head->fmOps[kUnlock]));
    std::fputs("\n", run.out);
  }

  // Browse columns: start, read next, read previous, reset, end.
  static constexpr FileSlot kBrowses[5] = {kStartbr, kReadnext, kReadprev, kResetbr, kEndbr};
  if (anyCount(head->count, kBrowses, 5)) {
    std::fputs("File    Xactn R     Start      Read      Read     Reset       End\n", run.out);
    std::fputs("name     name      Browse      Next  Previous    Browse    Browse\n\n", run.out);
    walk<FileUseRecord>(run, area::kFileUseList, [&](const FileUseRecord& f) {
      setFileRemoteFlag(run, f);
      setKey(run, f.link.key);
      std::fprintf(run.out, "%.8s %.4s %.1s %9ld %9ld %9ld %9ld %9ld\n", run.key, run.key + 8,
                   run.remote, count(f.count[kStartbr]), count(f.count[kReadnext]),
                   count(f.count[kReadprev]), count(f.count[kResetbr]), count(f.count[kEndbr]));
    });
    std::fprintf(run.out, "\n  Totals        %9ld %9ld %9ld %9ld %9ld\n\n",
                 count(head->count[kStartbr]), count(head->count[kReadnext]),
                 count(head->count[kReadprev]), count(head->count[kResetbr]),
                 count(head->count[kEndbr]));
    std::fputs("\nEquivalent File Manager operations\n\n", run.out);
    std::fputs("File    Xactn     Start      Read      Read     Reset       End\n", run.out);
    std::fputs("name     name    Browse      Next  Previous    Browse    Browse\n\n", run.out);
    walk<FileUseRecord>(run, area::kFileUseList, [&](const FileUseRecord& f) {
      setKey(run, f.link.key, kBrowseKeyHighest);
      std::fprintf(run.out, "%.8s %.4s %9ld %9ld %9ld %9ld %9ld\n", run.key, run.key + 8,
                   count(f.fmOps[kStartbr]), count(f.fmOps[kReadnext]),
                   count(f.fmOps[kReadprev]), count(f.fmOps[kResetbr]), count(f.fmOps[kEndbr]));
    });
    std::fprintf(run.out, "\n  Totals      %9ld %9ld %9ld %9ld %9ld\n\n",
                 count(head->fmOps[kStartbr]), count(head->fmOps[kReadnext]),
                 count(head->fmOps[kReadprev]), count(head->fmOps[kResetbr]),
                 count(head->fmOps[kEndbr]));
    std::fputs("\n", run.out);
  }
}

void writeTemporaryStorage(Run& run) {
  writeQueues(run, area::kTsQueueList, {"Temporary storage\n\n", true, true});
}

void writeTransientData(Run& run) {
  writeQueues(run, area::kTdQueueList, {"Transient data\n\n", false, false});
}

void writeIntervalControl(Run& run) {
  using area::IntervalRecord;
  const auto* head = run.area.fixedAs<IntervalRecord>(area::kIntervalList.head);
  if (head->cRetrieve + head->cCancel + head->cStart == 0) return;
  std::fputs("\nInterval control\n\n", run.out);
  std::fputs("Started Xactn     Start  Retrieve    Cancel\n", run.out);
  std::fputs("Xactn    name\n", run.out);
  std::fputs("name\n\n", run.out);
  walk<IntervalRecord>(run, area::kIntervalList, [&](const IntervalRecord& r) {
    setKey(run, r.link.key);
    std::fprintf(run.out, "%.4s     %.4s %9ld %9ld %9ld\n", run.key, run.key + 8,
                 count(r.cStart), count(r.cRetrieve), count(r.cCancel));
  });
  std::fprintf(run.out, "\n  Totals      %9ld %9ld %9ld\n", count(head->cStart),
               count(head->cRetrieve), count(head->cCancel));
}

void writeProgramControl(Run& run) {
  using area::ProgramUseRecord;
  const auto* head = run.area.fixedAs<ProgramUseRecord>(area::kProgramUseList.head);
  std::fputs("\nProgram control\n\n", run.out);
  std::fputs("Program Xactn R     Times   Average      Link      Load      Xctl\n", run.out);
  std::fputs("name     name      loaded      load\n", run.out);
  std::fputs("                               time\n\n", run.out);
  walk<ProgramUseRecord>(run, area::kProgramUseList, [&](const ProgramUseRecord& p) {
    setProgramRemoteFlag(run, p.link.key);
    setKey(run, p.link.key);
    double loads = p.cLoads != 0 ? p.cLoads : 1;  // never loaded: the load time over 1
    std::fprintf(run.out, "%.8s %.4s %.1s %9ld %9.2f %9ld %9ld %9ld\n", run.key, run.key + 8,
                 run.remote, count(p.cLoads), p.msLoad / loads * 0.001, count(p.cLink),
                 count(p.cLoad), count(p.cXctl));
  });
  std::fprintf(run.out, "\n  Totals        %9ld           %9ld %9ld %9ld\n\n", count(head->cLoads),
               count(head->cLink), count(head->cLoad), count(head->cXctl));
}

void writeAbendControl(Run& run) {
  using area::AbendRecord;
  const auto* head = run.area.fixedAs<AbendRecord>(area::kAbendList.head);
  if (head->cAbends == 0) return;
  std::fputs("\nAbend control\n\n", run.out);
  std::fputs("Program Xactn     Abend    Number\n", run.out);
  std::fputs("name     name      code\n\n", run.out);
  walk<AbendRecord>(run, area::kAbendList, [&](const AbendRecord& r) {
    setKey(run, r.link.key);
    std::fprintf(run.out, "%.8s %.4s      %.4s %9ld\n", run.key, run.key + 8,
                 r.achAbendCode, count(r.cAbends));
  });
  std::fprintf(run.out, "\n  Totals                %9ld\n\n", count(head->cAbends));
}

void writeResourceSections(Run& run) {
  writeFileControl(run);
  writeTemporaryStorage(run);
  writeTransientData(run);
  writeIntervalControl(run);
  writeProgramControl(run);
  writeAbendControl(run);
}

}  // namespace report
