// The platform commands of the task engine: LOAD, DELAY, POST, WAIT EVENT, SUSPEND, ASKTIME,
// FORMATTIME and INQUIRE (layouts in frame/platform.h), and the answer to a command the
// server does not provide.
#include <link.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "engine/task.h"
#include "frame/platform.h"

namespace host {
namespace {

using State = Region::State;
using Clock = std::chrono::steady_clock;

// ---- LOAD ----

struct Image {
  // Base stays null and length 0 when no loaded image holds the address; load hands those values
  // over as they are.
  void* base = nullptr;
  uint32_t length = 0;
};

// The loaded image that holds this address: where its loaded segments start, and their extent.
Image imageOf(const void* address) {
  // dl_iterate_phdr takes a plain function pointer, so the lambda can capture nothing; the address
  // sought and the image found travel through the data pointer instead.
  struct Search {
    uintptr_t address;
    Image image;
  } search{reinterpret_cast<uintptr_t>(address), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* p, size_t, void* data) {
        auto* q = static_cast<Search*>(data);
        // The extent runs from the lowest segment start to the highest segment end, gaps included:
        // segments at 0 for 0x1000 bytes and at 0x2000 for 0x500 give a length of 0x2500.
        uint64_t low = UINT64_MAX, high = 0;
        bool holds = false;
        for (int i = 0; i < p->dlpi_phnum; ++i) {
          const ElfW(Phdr)& h = p->dlpi_phdr[i];
          if (h.p_type != PT_LOAD) continue;
          low = std::min<uint64_t>(low, h.p_vaddr);
          high = std::max<uint64_t>(high, h.p_vaddr + h.p_memsz);
          uintptr_t from = p->dlpi_addr + h.p_vaddr;
          // The address is tested against each segment and not the whole extent, so one that falls
          // in a gap between segments does not match.
          holds = holds || (q->address >= from && q->address < from + h.p_memsz);
        }
        // Zero lets the iteration go on to the next image; the 1 below ends it.
        if (!holds) return 0;
        q->image.base = reinterpret_cast<void*>(p->dlpi_addr + low);
        q->image.length = static_cast<uint32_t>(high - low);
        return 1;
      },
      &search);
  return search.image;
}

// The entry point that loadNamed returns is also what finds the image: the base and length handed
// over are those of the image whose segments hold it. Each result is written only when its option
// is set and its address was given.
void load(State& s, frame::CommandBlock* cb) {
  frame::ProgramEntry entry = s.loadNamed(fieldText(cb->achResource, 8), fn::kLoad);
  if (entry == nullptr) {
    cb->ulResponse = response::kPgmiderr;
    return;
  }
  Image image = imageOf(reinterpret_cast<const void*>(entry));
  if (opt::has(cb->achOptions, opt::kLoadSet) && cb->args[0] != nullptr)
    *static_cast<void**>(cb->args[0]) = image.base;
  if (opt::has(cb->achOptions, opt::kLoadLength) && cb->args[1] != nullptr)
    std::memcpy(cb->args[1], &image.length, 4);
  if (opt::has(cb->achOptions, opt::kLoadEntry) && cb->args[2] != nullptr)
    *static_cast<frame::ProgramEntry*>(cb->args[2]) = entry;
}

// ---- interval control ----

// hhmmss as seconds; false when the minutes or seconds exceed 59.
bool hhmmss(uint32_t value, uint32_t* seconds) {
  // 13005 splits into 1, 30 and 5, giving 5405 seconds. Hours have no limit here, so 250000 is
  // accepted as 90000 seconds; a caller that wants a time of day checks that itself.
  uint32_t h = value / 10000, m = value / 100 % 100, sec = value % 100;
  if (m > 59 || sec > 59) return false;
  *seconds = h * 3600 + m * 60 + sec;
  return true;
}

// Tests the clock again after each sleep, so it returns only once the due time is reached, and at
// once when that has already passed.
void sleepUntil(Clock::time_point due) {
  while (Clock::now() < due) std::this_thread::sleep_until(due);
}

void delay(State&, frame::CommandBlock* cb) {
  uint32_t seconds = 0;
  Clock::duration wait{};
  // This option is tested first because its value is a plain count of milliseconds: 1575 is valid
  // here, while hhmmss would refuse it for its 75 seconds. Otherwise the value is a time of day or
  // an interval, and 240000 is refused as the first but accepted as the second.
  if (opt::has(cb->achOptions, opt::kDelayFor)) {
    wait = std::chrono::milliseconds(cb->ulLength);
  } else if (!hhmmss(cb->ulLength, &seconds) ||
             (opt::has(cb->achOptions, opt::kDelayTime) && seconds >= 24 * 3600)) {
    cb->ulResponse = response::kInvreq;
    return;
  } else if (opt::has(cb->achOptions, opt::kDelayTime)) {
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    long since = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
    // A time of day already past gives no wait, not a wait until tomorrow. At 10:00:00, 103000
    // waits 1800 seconds and 093000 waits none.
    wait = std::chrono::seconds(seconds > since ? seconds - since : 0);
  } else {
    wait = std::chrono::seconds(seconds);
  }
  sleepUntil(Clock::now() + wait);
}

// Makes a four-byte event in the task's storage and notes when it falls due; no timer runs, so the
// event is marked only when postExpired is called. A task has one pending POST, and a new one
// takes the place of the last. The checks come before any change, so a refused POST leaves the
// pending one alone.
void post(State& s, frame::CommandBlock* cb) {
  uint32_t seconds = 0;
  if (!hhmmss(cb->ulLength, &seconds) || cb->args[0] == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  Task& t = *s.task;
  t.postEvent = t.keep(nullptr, 4);
  t.postDue = Clock::now() + std::chrono::seconds(seconds);
  *static_cast<uint8_t**>(cb->args[0]) = t.postEvent;
  // A zero interval is already due, so the program finds its event posted on return.
  if (seconds == 0) s.postExpired();
}

void waitEvent(State& s, frame::CommandBlock* cb) {
  auto* event = static_cast<uint8_t*>(cb->args[0]);
  if (event == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  // This must come before the comparison with postEvent: postExpired clears that pointer when it
  // posts, so an event already posted would otherwise be refused.
  if ((event[0] & frame::kEventPosted) != 0) return;
  Task& t = *s.task;
  if (event != t.postEvent) {
    cb->ulResponse = response::kInvreq;  // nothing would ever post it
    return;
  }
  sleepUntil(t.postDue);
  // The due time has now passed, so this call marks the event and ends the pending POST.
  s.postExpired();
}

void suspend(State&, frame::CommandBlock*) { sched_yield(); }

// ---- time ----

void asktime(State&, frame::CommandBlock* cb) {
  // Without an area the command does nothing and leaves the response as it was, whereas formattime
  // answers INVREQ.
  if (cb->args[0] == nullptr) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t abstime = static_cast<uint64_t>(ms);
  std::memcpy(cb->args[0], &abstime, 8);
}

void formattime(State&, frame::CommandBlock* cb) {
  if (cb->args[0] == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  uint64_t abstime;
  std::memcpy(&abstime, cb->args[0], 8);
  // The value is in milliseconds, as asktime stores it; the division drops the fraction of a
  // second.
  time_t when = static_cast<time_t>(abstime / 1000);
  tm local;
  if (localtime_r(&when, &local) == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  bool separators = opt::has(cb->achOptions, opt::kFormatSeparators);
  const char* sep = separators ? "/" : "";
  // Sixteen bytes hold even the widest date a 64-bit abstime can yield: a nine-digit year, four
  // more digits, two separators and the terminating null.
  char text[16];
  int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
  // Stays negative when no date option is set, and the date area is then left untouched. When
  // several are set, the first one tested wins.
  int n = -1;
  if (opt::has(cb->achOptions, opt::kFormatYyyymmdd))
    n = std::snprintf(text, sizeof text, "%04d%s%02d%s%02d", year, sep, month, sep, day);
  else if (opt::has(cb->achOptions, opt::kFormatDdmmyyyy))
    n = std::snprintf(text, sizeof text, "%02d%s%02d%s%04d", day, sep, month, sep, year);
  else if (opt::has(cb->achOptions, opt::kFormatMmddyyyy))
    n = std::snprintf(text, sizeof text, "%02d%s%02d%s%04d", month, sep, day, sep, year);
  // Copies 8 characters, or 10 with separators, and no terminating null. The program passes no
  // length, so its area must have that room.
  if (n > 0 && cb->args[1] != nullptr) std::memcpy(cb->args[1], text, static_cast<size_t>(n));
  if (opt::has(cb->achOptions, opt::kFormatTime) && cb->args[2] != nullptr) {
    sep = separators ? ":" : "";
    n = std::snprintf(text, sizeof text, "%02d%s%02d%s%02d", local.tm_hour, sep, local.tm_min, sep,
                      local.tm_sec);
    std::memcpy(cb->args[2], text, static_cast<size_t>(n));
  }
}

// ---- INQUIRE ----

// Copies the record into the program's area, up to the room it gave.
template <class Record>
void answer(frame::CommandBlock* cb, const Record& r) {
  if (cb->args[0] == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  // No length variable is passed, so the room is usDataLength alone; a shorter area gets the front
  // of the record and LENGERR.
  cb->ulResponse = copyInto(cb->args[0], nullptr, cb->usDataLength, &r, sizeof r);
}

void inquireFile(State& s, frame::CommandBlock* cb) {
  const FileDef* f = s.defs.file(fieldText(cb->achResource, 8));
  if (f == nullptr) {
    cb->ulResponse = response::kFilenotfound;
    return;
  }
  // Zeroed first, so that no byte left unset carries stack contents into the program's area.
  frame::InquireFile r{};
  padCopy(r.achName, f->name);
  padCopy(r.achLocation, f->location);
  padCopy(r.achSysid, f->sysid);
  padCopy(r.achGroup, f->group);
  r.usRecordLength = f->recordLength;
  r.usKeyOffset = f->keyOffset;
  r.usKeyLength = f->keyLength;
  // A file counts as remote when its definition names a sysid.
  r.chRemote = f->sysid.empty() ? 'N' : 'Y';
  r.chReadOnly = f->readOnly ? 'Y' : 'N';
  padCopy(r.achAttributes, f->attributes);
  answer(cb, r);
}

void inquireProgram(State& s, frame::CommandBlock* cb) {
  const ProgramDef* p = s.defs.program(fieldText(cb->achResource, 8));
  if (p == nullptr) {
    cb->ulResponse = response::kPgmiderr;
    return;
  }
  frame::InquireProgram r{};
  padCopy(r.achName, p->name);
  padCopy(r.achLibrary, libraryName(*p));
  padCopy(r.achGroup, p->group);
  padCopy(r.achSysid, p->sysid);
  // These two fields are single characters and not arrays, so the address and the width of 1 are
  // passed explicitly.
  padCopy(&r.chLoadClass, p->loadClass.c_str(), 1);
  padCopy(&r.chKind, p->kind.c_str(), 1);
  // Tells whether the region holds the program now; the inquiry itself does not load it.
  r.chLoaded = s.programs.count(p->name) != 0 ? 'Y' : 'N';
  answer(cb, r);
}

void inquireTransaction(State& s, frame::CommandBlock* cb) {
  const TransactionDef* t = s.defs.transaction(fieldText(cb->achResource, 4));
  if (t == nullptr) {
    cb->ulResponse = response::kTransiderr;
    return;
  }
  frame::InquireTransaction r{};
  padCopy(r.achTranid, t->id);
  padCopy(r.achProgram, t->program);
  padCopy(r.achGroup, t->group);
  padCopy(r.achSysid, t->sysid);
  r.sPriority = t->priority;
  r.sTaskClass = t->taskClass;
  answer(cb, r);
}

void inquireTdqueue(State& s, frame::CommandBlock* cb) {
  const TdQueueDef* q = s.defs.tdQueue(fieldText(cb->achResource, 4));
  if (q == nullptr) {
    cb->ulResponse = response::kQiderr;
    return;
  }
  frame::InquireTdqueue r{};
  padCopy(r.achName, q->name);
  padCopy(r.achGroup, q->group);
  padCopy(r.achTransaction, q->transaction);
  r.sTriggerLevel = q->triggerLevel;
  answer(cb, r);
}

// Answers for the running task and ignores the resource name. The task must have at least one
// level, since back() on an empty vector is undefined.
void inquireTask(State& s, frame::CommandBlock* cb) {
  const Task& t = *s.task;
  frame::InquireTask r{};
  std::memcpy(r.achTranid, t.cb.achTranid, 4);
  std::memcpy(r.achTaskNumber, t.cb.achTaskNumber, 4);
  padCopy(r.achProgram, t.levels.back().program);
  std::memcpy(r.achStartCode, startCodeText(t.request.code), 2);
  r.sPriority = t.priority;
  // 1 in the top-level program, 2 in a program it LINKs to.
  r.usLinkLevel = static_cast<uint16_t>(t.levels.size());
  answer(cb, r);
}

void inquireSystem(State& s, frame::CommandBlock* cb) {
  frame::InquireSystem r{};
  const SystemDef& system = s.defs.system();
  padCopy(r.achApplid, system.applid);
  padCopy(r.achSysid, system.sysid);
  padCopy(r.achDefaultSysid, system.defaultSysid);
  padCopy(r.achFileManager, system.fileManager);
  r.sMaxTasks = system.maxTasks;
  r.sRunawaySeconds = system.runawaySeconds;
  answer(cb, r);
}

// A new platform command needs its handler and a row here; without the row, platformCommand
// returns false for its code.
constexpr CommandRow kPlatformCommands[] = {
    {fn::kLoad, load},
    {fn::kDelay, delay},
    {fn::kPost, post},
    {fn::kWait, waitEvent},
    {fn::kSuspend, suspend},
    {fn::kAsktime, asktime},
    {fn::kFormattime, formattime},
    {fn::kInquireFile, inquireFile},
    {fn::kInquireProgram, inquireProgram},
    {fn::kInquireTransaction, inquireTransaction},
    {fn::kInquireTdqueue, inquireTdqueue},
    {fn::kInquireTask, inquireTask},
    {fn::kInquireSystem, inquireSystem},
};

}  // namespace

void Region::State::postExpired() {
  Task& t = *task;
  if (t.postEvent == nullptr || Clock::now() < t.postDue) return;
  // Sets only the posted bit and keeps the others. Clearing the pointer afterwards makes a later
  // call do nothing; the event's storage stays with the task.
  t.postEvent[0] |= frame::kEventPosted;
  t.postEvent = nullptr;
}

// True means that a handler ran, not that it succeeded: the outcome is in the block's response. On
// false the block is untouched.
bool Region::State::platformCommand(frame::CommandBlock* cb, uint16_t code) {
  const CommandRow* c = rowOf(kPlatformCommands, code);
  if (c == nullptr) return false;
  c->run(*this, cb);
  return true;
}

void Region::State::notProvided(frame::CommandBlock* cb, uint16_t code) {
  cb->ulResponse = response::kInvreq;
  const std::string& program = task->levels.back().program;
  // The response is already set, so repeats still get INVREQ and only the console line is skipped.
  // The slash keeps program P1 with code 23 apart from P12 with code 3.
  if (!unprovidedTold.insert(program + "/" + std::to_string(code)).second) return;
  std::string command = "the command of code " + std::to_string(code);
  for (const frame::FunctionInfo& f : frame::kFunctions)
    if (f.code == code && f.text != nullptr) command = f.text;
  writeOperator("ORVO program " + program + " issued " + command +
                ", which this server does not provide: it answers INVREQ");
}

}  // namespace host
