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
  void* base = nullptr;
  uint32_t length = 0;
};

// The loaded image that holds this address: where its loaded segments start, and their extent.
Image imageOf(const void* address) {
  struct Search {
    uintptr_t address;
    Image image;
  } search{reinterpret_cast<uintptr_t>(address), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* p, size_t, void* data) {
        auto* q = static_cast<Search*>(data);
        uint64_t low = UINT64_MAX, high = 0;
        bool holds = false;
        for (int i = 0; i < p->dlpi_phnum; ++i) {
          const ElfW(Phdr)& h = p->dlpi_phdr[i];
          if (h.p_type != PT_LOAD) continue;
          low = std::min<uint64_t>(low, h.p_vaddr);
          high = std::max<uint64_t>(high, h.p_vaddr + h.p_memsz);
          uintptr_t from = p->dlpi_addr + h.p_vaddr;
          holds = holds || (q->address >= from && q->address < from + h.p_memsz);
        }
        if (!holds) return 0;
        q->image.base = reinterpret_cast<void*>(p->dlpi_addr + low);
        q->image.length = static_cast<uint32_t>(high - low);
        return 1;
      },
      &search);
  return search.image;
}

void load(State& s, frame::CommandBlock* cb) {
  std::string name = fieldText(cb->achResource, 8);
  s.resource(fn::kLoad, name.c_str(), 8);
  frame::ProgramEntry entry = s.findProgram(name);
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
  uint32_t h = value / 10000, m = value / 100 % 100, sec = value % 100;
  if (m > 59 || sec > 59) return false;
  *seconds = h * 3600 + m * 60 + sec;
  return true;
}

void sleepUntil(Clock::time_point due) {
  while (Clock::now() < due) std::this_thread::sleep_until(due);
}

void delay(State&, frame::CommandBlock* cb) {
  uint32_t seconds = 0;
  Clock::duration wait{};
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
    wait = std::chrono::seconds(seconds > since ? seconds - since : 0);
  } else {
    wait = std::chrono::seconds(seconds);
  }
  sleepUntil(Clock::now() + wait);
}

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
  if (seconds == 0) s.postExpired();
}

void waitEvent(State& s, frame::CommandBlock* cb) {
  auto* event = static_cast<uint8_t*>(cb->args[0]);
  if (event == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  if ((event[0] & frame::kEventPosted) != 0) return;
  Task& t = *s.task;
  if (event != t.postEvent) {
    cb->ulResponse = response::kInvreq;  // nothing would ever post it
    return;
  }
  sleepUntil(t.postDue);
  s.postExpired();
}

void suspend(State&, frame::CommandBlock*) { sched_yield(); }

// ---- time ----

void asktime(State&, frame::CommandBlock* cb) {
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
  time_t when = static_cast<time_t>(abstime / 1000);
  tm local;
  if (localtime_r(&when, &local) == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  bool separators = opt::has(cb->achOptions, opt::kFormatSeparators);
  const char* sep = separators ? "/" : "";
  char text[16];
  int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
  int n = -1;
  if (opt::has(cb->achOptions, opt::kFormatYyyymmdd))
    n = std::snprintf(text, sizeof text, "%04d%s%02d%s%02d", year, sep, month, sep, day);
  else if (opt::has(cb->achOptions, opt::kFormatDdmmyyyy))
    n = std::snprintf(text, sizeof text, "%02d%s%02d%s%04d", day, sep, month, sep, year);
  else if (opt::has(cb->achOptions, opt::kFormatMmddyyyy))
    n = std::snprintf(text, sizeof text, "%02d%s%02d%s%04d", month, sep, day, sep, year);
  if (n > 0 && cb->args[1] != nullptr) std::memcpy(cb->args[1], text, static_cast<size_t>(n));
  if (opt::has(cb->achOptions, opt::kFormatTime) && cb->args[2] != nullptr) {
    sep = separators ? ":" : "";
    n = std::snprintf(text, sizeof text, "%02d%s%02d%s%02d", local.tm_hour, sep, local.tm_min, sep,
                      local.tm_sec);
    std::memcpy(cb->args[2], text, static_cast<size_t>(n));
  }
}

// ---- INQUIRE ----

void put(char* field, size_t width, const std::string& text) {
  padCopy(field, text.c_str(), width);
}

// Copies the record into the program's area, up to the room it gave.
template <class Record>
void answer(frame::CommandBlock* cb, const Record& r) {
  if (cb->args[0] == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  size_t room = cb->usDataLength;
  std::memcpy(cb->args[0], &r, std::min(room, sizeof r));
  if (room < sizeof r) cb->ulResponse = response::kLengerr;
}

void inquireFile(State& s, frame::CommandBlock* cb) {
  const FileDef* f = s.defs.file(fieldText(cb->achResource, 8));
  if (f == nullptr) {
    cb->ulResponse = response::kFilenotfound;
    return;
  }
  frame::InquireFile r{};
  put(r.achName, 8, f->name);
  put(r.achLocation, sizeof r.achLocation, f->location);
  put(r.achSysid, 4, f->sysid);
  put(r.achGroup, 8, f->group);
  r.usRecordLength = f->recordLength;
  r.usKeyOffset = f->keyOffset;
  r.usKeyLength = f->keyLength;
  r.chRemote = f->sysid.empty() ? 'N' : 'Y';
  r.chReadOnly = f->readOnly ? 'Y' : 'N';
  put(r.achAttributes, 3, f->attributes);
  answer(cb, r);
}

void inquireProgram(State& s, frame::CommandBlock* cb) {
  const ProgramDef* p = s.defs.program(fieldText(cb->achResource, 8));
  if (p == nullptr) {
    cb->ulResponse = response::kPgmiderr;
    return;
  }
  frame::InquireProgram r{};
  put(r.achName, 8, p->name);
  put(r.achLibrary, sizeof r.achLibrary, p->library.empty() ? p->name + ".so" : p->library);
  put(r.achGroup, 8, p->group);
  put(r.achSysid, 4, p->sysid);
  put(&r.chLoadClass, 1, p->loadClass);
  put(&r.chKind, 1, p->kind);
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
  put(r.achTranid, 4, t->id);
  put(r.achProgram, 8, t->program);
  put(r.achGroup, 8, t->group);
  put(r.achSysid, 4, t->sysid);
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
  put(r.achName, 4, q->name);
  put(r.achGroup, 8, q->group);
  put(r.achTransaction, 4, q->transaction);
  r.sTriggerLevel = q->triggerLevel;
  answer(cb, r);
}

void inquireTask(State& s, frame::CommandBlock* cb) {
  const Task& t = *s.task;
  frame::InquireTask r{};
  std::memcpy(r.achTranid, t.cb.achTranid, 4);
  std::memcpy(r.achTaskNumber, t.cb.achTaskNumber, 4);
  put(r.achProgram, 8, t.levels.back().program);
  std::memcpy(r.achStartCode, startCodeText(t.request.code), 2);
  r.sPriority = t.priority;
  r.usLinkLevel = static_cast<uint16_t>(t.levels.size());
  answer(cb, r);
}

void inquireSystem(State& s, frame::CommandBlock* cb) {
  frame::InquireSystem r{};
  SystemDef system = s.defs.systems.empty() ? SystemDef() : s.defs.systems.back();
  put(r.achApplid, 8, system.applid);
  put(r.achSysid, 4, system.sysid);
  put(r.achDefaultSysid, 4, system.defaultSysid);
  put(r.achFileManager, sizeof r.achFileManager, system.fileManager);
  r.sMaxTasks = system.maxTasks;
  r.sRunawaySeconds = system.runawaySeconds;
  answer(cb, r);
}

struct PlatformCommand {
  uint16_t code;
  void (*run)(State& s, frame::CommandBlock* cb);
};

constexpr PlatformCommand kPlatformCommands[] = {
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
  t.postEvent[0] |= frame::kEventPosted;
  t.postEvent = nullptr;
}

bool Region::State::platformCommand(frame::CommandBlock* cb, uint16_t code) {
  for (const PlatformCommand& c : kPlatformCommands) {
    if (c.code == code) {
      c.run(*this, cb);
      return true;
    }
  }
  return false;
}

void Region::State::notProvided(frame::CommandBlock* cb, uint16_t code) {
  cb->ulResponse = response::kInvreq;
  const std::string& program = task->levels.back().program;
  if (!unprovidedTold.insert(program + "/" + std::to_string(code)).second) return;
  std::string command = "the command of code " + std::to_string(code);
  for (const frame::FunctionInfo& f : frame::kFunctions)
    if (f.code == code && f.text != nullptr) command = f.text;
  writeOperator("ORVO program " + program + " issued " + command +
                ", which this server does not provide: it answers INVREQ");
}

}  // namespace host
