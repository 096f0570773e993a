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

using area::FileSlot;
using enum area::FileSlot;
using enum area::QueueSlot;

// The one browse table whose printable key also replaces bytes above 0x7D.
constexpr uint8_t kBrowseKeyHighest = 0x7D;

// Orders n bytes (8 or 12) of two keys as memcmp does, in line: the tables compare a key with
// a definition's for every line.
int compareKeys(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if (x == y && n == 12) {
    uint32_t u, v;
    std::memcpy(&u, a + 8, 4);
    std::memcpy(&v, b + 8, 4);
    u = __builtin_bswap32(u);
    v = __builtin_bswap32(v);
    return (u > v) - (u < v);
  }
  x = __builtin_bswap64(x);
  y = __builtin_bswap64(y);
  return (x > y) - (x < y);
}

// Where the previous line's definition lookup ended. The use lists and the definition lists
// are all in name order, so each table's lookups walk each definition list once.
struct DefinitionCursor {
  area::Ref at = 0;                 // file: the definition found last; program: the last one
                                    // whose name sorts before the line's; 0 before the first
  uint8_t key[area::kKeyLen] = {};  // file: that definition's key
};

// The remote flag of a file-use record: from the system id of the file's definition, which is
// created (key and next only) when the file has none; the definition list's tail stands in when
// no record can be had.
void setFileRemoteFlag(Run& run, const FileUseRecord& use, DefinitionCursor* cursor) {
  uint8_t key[area::kKeyLen];
  std::memcpy(key, use.link.key, 8);
  std::memset(key + 8, ' ', 4);
  area::Ref def;
  int order = cursor->at != 0 ? compareKeys(key, cursor->key, area::kKeyLen) : -1;
  if (order == 0)
    def = cursor->at;  // the same file as the line before
  else if (order > 0)
    def = area::find_or_insert_from(run.area, cursor->at, area::kFileDefList.recordSize, key);
  else
    def = area::find_or_insert(run.area, area::kFileDefList, key);
  auto* rec = def != 0 ? run.area.recordAs<area::FileDefRecord>(def) : nullptr;
  if (rec != nullptr) {
    cursor->at = def;
    std::memcpy(cursor->key, key, area::kKeyLen);
  } else {
    rec = run.area.fixedAs<area::FileDefRecord>(area::kFileDefList.tail);
  }
  run.remote[0] = area::isRemote(run.area, rec->achSysid) ? 'R' : ' ';
}

// The remote flag of a program-use record: "R" when a definition of that name is remote (the
// first remote one ends the search; local ones of the same name are passed over).
void setProgramRemoteFlag(Run& run, const uint8_t* useKey, DefinitionCursor* cursor) {
  run.remote[0] = ' ';
  const area::Area& a = run.area;
  area::Ref first = cursor->at != 0
                        ? __atomic_load_n(&a.as<area::ListLink>(cursor->at)->next, __ATOMIC_ACQUIRE)
                        : a.fixedAs<area::ListLink>(area::kProgramDefList.head)->next;
  area::Ref damaged = 0;
  auto visit = [&](uint8_t* raw) {
    const auto& def = *reinterpret_cast<const area::ProgramDefRecord*>(raw);
    int order = compareKeys(def.link.key, useKey, 8);
    if (order < 0) {
      cursor->at = a.refOf(raw);
      return true;
    }
    if (order > 0) return false;  // past the name: no definition of it is left
    if (!area::isRemote(a, def.achSysid)) return true;
    run.remote[0] = 'R';
    return false;
  };
  if (area::walkListFrom(a, area::kProgramDefList, first, visit, &damaged) ==
      area::WalkEnd::kDamaged)
    logDamagedList(run, area::kProgramDefList, damaged);
}

bool anyCount(const uint32_t* counts, const FileSlot (&slots)[5]) {
  uint32_t sum = 0;
  for (FileSlot slot : slots) sum += counts[slot];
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
  if (head->count[kQueueReadq] + head->count[kQueueWriteq] + head->count[kQueueDeleteq] == 0)
    return;
  auto table = [&](bool equivalents) {
    run.out->puts("Queue   Xactn     Readq    Writeq   Deleteq\n");
    run.out->puts("name     name\n\n");
    walk<QueueRecord>(run, list, [&](const QueueRecord& q) {
      setKey(run, q.link.key);
      const uint32_t* c = equivalents ? q.fmOps : q.count;
      run.out->print<"%.8s %.4s %9ld %9ld %9ld\n">(run.key, keyTail(run), count(c[kQueueReadq]),
                                                   count(c[kQueueWriteq]), count(c[kQueueDeleteq]));
    });
    const uint32_t* t = equivalents ? head->fmOps : head->count;
    run.out->print<"\n  Totals      %9ld %9ld %9ld\n\n">(
        count(t[kQueueReadq]), count(t[kQueueWriteq]), count(t[kQueueDeleteq]));
  };
  run.out->puts(layout.title);
  table(false);
  if (layout.blankBeforeEquivalents) run.out->puts("\n");
  run.out->puts("Equivalent File Manager operations\n\n");
  table(true);
  if (layout.blankAfter) run.out->puts("\n");
}

}  // namespace

void writeFileControl(Run& run) {
  const auto* head = run.area.fixedAs<FileUseRecord>(area::kFileUseList.head);
  run.out->puts("\n");
  run.out->puts("File Control\n\n");

  if (anyCount(head->count, area::kFileRequestSlots)) {
    run.out->puts("File    Xactn R      Read     Write   Rewrite    Delete    Unlock\n");
    run.out->puts("name     name\n\n");
    DefinitionCursor definitions;
    walk<FileUseRecord>(run, area::kFileUseList, [&](const FileUseRecord& f) {
      setFileRemoteFlag(run, f, &definitions);
      setKey(run, f.link.key);
      run.out->print<"%.8s %.4s %.1s %9ld %9ld %9ld %9ld %9ld \n">(
          run.key, keyTail(run), run.remote, count(f.count[kFileRead]), count(f.count[kFileWrite]),
          count(f.count[kFileRewrite]), count(f.count[kFileDelete]), count(f.count[kFileUnlock]));
    });
    run.out->print<"\n  Totals        %9ld %9ld %9ld %9ld %9ld\n\n">(
        count(head->count[kFileRead]), count(head->count[kFileWrite]),
        count(head->count[kFileRewrite]), count(head->count[kFileDelete]),
        count(head->count[kFileUnlock]));
    run.out->puts("Equivalent File Manager operations\n\n");
    run.out->puts("File    Xactn      Read     Write   Rewrite    Delete    Unlock\n");
    run.out->puts("name     name\n\n");
    walk<FileUseRecord>(run, area::kFileUseList, [&](const FileUseRecord& f) {
      setKey(run, f.link.key);
      run.out->print<"%.8s %.4s %9ld %9ld %9ld %9ld %9ld \n">(
          run.key, keyTail(run), count(f.fmOps[kFileRead]), count(f.fmOps[kFileWrite]),
          count(f.fmOps[kFileRewrite]), count(f.fmOps[kFileDelete]), count(f.fmOps[kFileUnlock]));
    });
    run.out->print<"\n  Totals      %9ld %9ld %9ld %9ld %9ld\n\n">(
        count(head->fmOps[kFileRead]), count(head->fmOps[kFileWrite]),
        count(head->fmOps[kFileRewrite]), count(head->fmOps[kFileDelete]),
        count(head->fmOps[kFileUnlock]));
    run.out->puts("\n");
  }

  // Browse columns: start, read next, read previous, reset, end.
  if (anyCount(head->count, area::kFileBrowseSlots)) {
    run.out->puts("File    Xactn R     Start      Read      Read     Reset       End\n");
    run.out->puts("name     name      Browse      Next  Previous    Browse    Browse\n\n");
    DefinitionCursor definitions;
    walk<FileUseRecord>(run, area::kFileUseList, [&](const FileUseRecord& f) {
      setFileRemoteFlag(run, f, &definitions);
      setKey(run, f.link.key);
      run.out->print<"%.8s %.4s %.1s %9ld %9ld %9ld %9ld %9ld\n">(
          run.key, keyTail(run), run.remote, count(f.count[kFileStartbr]),
          count(f.count[kFileReadnext]), count(f.count[kFileReadprev]),
          count(f.count[kFileResetbr]), count(f.count[kFileEndbr]));
    });
    run.out->print<"\n  Totals        %9ld %9ld %9ld %9ld %9ld\n\n">(
        count(head->count[kFileStartbr]), count(head->count[kFileReadnext]),
        count(head->count[kFileReadprev]), count(head->count[kFileResetbr]),
        count(head->count[kFileEndbr]));
    run.out->puts("\nEquivalent File Manager operations\n\n");
    run.out->puts("File    Xactn     Start      Read      Read     Reset       End\n");
    run.out->puts("name     name    Browse      Next  Previous    Browse    Browse\n\n");
    walk<FileUseRecord>(run, area::kFileUseList, [&](const FileUseRecord& f) {
      setKey(run, f.link.key, kBrowseKeyHighest);
      run.out->print<"%.8s %.4s %9ld %9ld %9ld %9ld %9ld\n">(
          run.key, keyTail(run), count(f.fmOps[kFileStartbr]), count(f.fmOps[kFileReadnext]),
          count(f.fmOps[kFileReadprev]), count(f.fmOps[kFileResetbr]), count(f.fmOps[kFileEndbr]));
    });
    run.out->print<"\n  Totals      %9ld %9ld %9ld %9ld %9ld\n\n">(
        count(head->fmOps[kFileStartbr]), count(head->fmOps[kFileReadnext]),
        count(head->fmOps[kFileReadprev]), count(head->fmOps[kFileResetbr]),
        count(head->fmOps[kFileEndbr]));
    run.out->puts("\n");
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
  run.out->puts("\nInterval control\n\n");
  run.out->puts("Started Xactn     Start  Retrieve    Cancel\n");
  run.out->puts("Xactn    name\n");
  run.out->puts("name\n\n");
  walk<IntervalRecord>(run, area::kIntervalList, [&](const IntervalRecord& r) {
    setKey(run, r.link.key);
    run.out->print<"%.4s     %.4s %9ld %9ld %9ld\n">(run.key, keyTail(run), count(r.cStart),
                                                     count(r.cRetrieve), count(r.cCancel));
  });
  run.out->print<"\n  Totals      %9ld %9ld %9ld\n">(count(head->cStart), count(head->cRetrieve),
                                                     count(head->cCancel));
}

void writeProgramControl(Run& run) {
  using area::ProgramUseRecord;
  const auto* head = run.area.fixedAs<ProgramUseRecord>(area::kProgramUseList.head);
  run.out->puts("\nProgram control\n\n");
  run.out->puts("Program Xactn R     Times   Average      Link      Load      Xctl\n");
  run.out->puts("name     name      loaded      load\n");
  run.out->puts("                               time\n\n");
  DefinitionCursor definitions;
  walk<ProgramUseRecord>(run, area::kProgramUseList, [&](const ProgramUseRecord& p) {
    setProgramRemoteFlag(run, p.link.key, &definitions);
    setKey(run, p.link.key);
    double loads = p.cLoads != 0 ? p.cLoads : 1;  // never loaded: the load time over 1
    run.out->print<"%.8s %.4s %.1s %9ld %9.2f %9ld %9ld %9ld\n">(
        run.key, keyTail(run), run.remote, count(p.cLoads), p.msLoad / loads * 0.001,
        count(p.cLink), count(p.cLoad), count(p.cXctl));
  });
  run.out->print<"\n  Totals        %9ld           %9ld %9ld %9ld\n\n">(
      count(head->cLoads), count(head->cLink), count(head->cLoad), count(head->cXctl));
}

void writeAbendControl(Run& run) {
  using area::AbendRecord;
  const auto* head = run.area.fixedAs<AbendRecord>(area::kAbendList.head);
  if (head->cAbends == 0) return;
  run.out->puts("\nAbend control\n\n");
  run.out->puts("Program Xactn     Abend    Number\n");
  run.out->puts("name     name      code\n\n");
  walk<AbendRecord>(run, area::kAbendList, [&](const AbendRecord& r) {
    setKey(run, r.link.key);
    run.out->print<"%.8s %.4s      %.4s %9ld\n">(run.key, keyTail(run), r.achCode,
                                                 count(r.cAbends));
  });
  run.out->print<"\n  Totals                %9ld\n\n">(count(head->cAbends));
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
