// The task engine: region set-up, program loading, the run of a task with its exit calls, and
// the control commands (program control, storage, console, ENQ, ASSIGN, ADDRESS, ...).
#include "host/engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>

#include "host/task.h"

namespace host {
namespace {

// The region whose task runs on this thread. Programs call back through a bare function pointer
// that carries no region, so hostEntry finds it here. Region::run sets it and puts the old value
// back; hostEntry doesn't check for null, so a program must issue its commands on the thread that
// runs the task.
thread_local Region::State* tRegion = nullptr;

constexpr char kMessageLog[] = "ORVOMSG.LOG";
constexpr int16_t kTaskInitialisation = 1290;  // GLBL TASK initialisation
constexpr uint16_t kPopAll = 91;
// The largest commarea a program may pass on.
constexpr uint16_t kMaxCommarea = 32500;
constexpr size_t kMessageRecord = 161;

// Goes from the executable to its sibling lib directory: /opt/x/bin/orvo gives /opt/x/lib.
// readlink adds no terminator, hence the byte held back for it. An unreadable link gives an empty
// string, which Region::open skips when it looks for the exit libraries.
std::string exeLibDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().parent_path().string() + "/lib";
}

// The 4-byte packed-decimal task number (7 digits and the sign nibble C), counted per region
// in a file shared by every process of the server.
void nextTaskNumber(const std::string& dir, uint8_t out[4]) {
  // Stays 1 when the counter file can't be opened or holds fewer than four bytes, as a new one
  // does.
  uint32_t n = 1;
  int fd = ::open((dir + "/.tasknumber").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // The read and the write must be one step for all processes, or two tasks could draw the same
    // number.
    flock(fd, LOCK_EX);
    uint32_t last = 0;
    // Runs from 1 to 9999999 and then starts at 1 again, so 0 is never given out: 41 is followed
    // by 42, and 9999999 % 9999999 + 1 is 1.
    if (pread(fd, &last, sizeof last, 0) == sizeof last) n = last % 9999999 + 1;
    if (pwrite(fd, &n, sizeof n, 0) != sizeof n) {
    }
    flock(fd, LOCK_UN);
    ::close(fd);
  }
  // Starts with the sign in the lowest nibble and puts each digit four bits higher: 42 becomes
  // 0x42C, stored high byte first as 00 00 04 2C.
  uint32_t packed = 0x0C;
  for (int shift = 4; n != 0; shift += 4, n /= 10) packed |= (n % 10) << shift;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(packed >> (24 - 8 * i));
}

int16_t hostEntry(frame::CommandBlock* cb);

// A blank-padded copy of a text into a fixed-width field (no terminator).
void padCopy(void* dest, const char* src, size_t width) {
  // The source may lack a terminator if it fills the width; a longer one is cut.
  size_t n = strnlen(src, width);
  std::memcpy(dest, src, n);
  std::memset(static_cast<char*>(dest) + n, ' ', width - n);
}

}  // namespace

// The reverse of padCopy: stops at a zero byte or the full width, then drops trailing blanks. "AB
// " gives "AB", and an all-blank field gives an empty string, which callers read as not given.
std::string fieldText(const char* field, size_t width) {
  size_t n = strnlen(field, width);
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

// Copies data into storage that lives as long as the task, so programs can hold the address. Each
// buffer is a separate heap object and doesn't move when the list grows. The extra zero byte gives
// an address even for n = 0 and ends a text.
uint8_t* Task::keep(const void* data, size_t n) {
  auto buf = std::make_unique<std::vector<uint8_t>>(n + 1, 0);
  if (data != nullptr && n > 0) std::memcpy(buf->data(), data, n);
  uint8_t* p = buf->data();
  storage.push_back(std::move(buf));
  return p;
}

// ---- exit calls ----

void Region::State::call(int16_t type, uint16_t code) {
  // Exit calls are optional: without a hook library or a running task nothing is raised.
  if (hook == nullptr || task == nullptr) return;
  hook(type, static_cast<int16_t>(code), &task->hook);
}

// Announces the resource a command works on. It belongs between the entry and exit calls of that
// command, as loadProgram places it.
void Region::State::resource(uint16_t code, const char* name, size_t width) {
  if (task == nullptr) return;
  // Blanked first, or the tail of a longer earlier name would stay behind a shorter one.
  std::memset(task->rb.achName, ' ', 8);
  std::memcpy(task->rb.achName, name, strnlen(name, width < 8 ? width : 8));
  std::memcpy(task->rb.achTranid, task->cb.achTranid, 4);
  call(frame::kCallResource, code);
}

// Wraps a record manager operation in its own entry and exit calls, so a hook sees file work
// nested inside the command that caused it. The status goes back to the caller unchanged.
int16_t Region::State::fileManager(uint16_t operation, void* pos, void* data, uint16_t* len,
                                   void* key) {
  // Operation 5, for example, is reported as 517.
  uint16_t code = static_cast<uint16_t>(512 + operation);
  call(frame::kCallEntry, code);
  int16_t st = recmgr::btrcall(operation, pos, data, len, key, 0, -1);
  call(frame::kCallExit, code);
  return st;
}

// ---- programs ----

frame::ProgramEntry Region::State::findProgram(const std::string& name) {
  // Only successful loads are remembered. A failed one is searched for again at the next request,
  // so a library put in place later is found without a restart.
  auto it = programs.find(name);
  if (it != programs.end()) return it->second.entry;
  const ProgramDef* def = defs.program(name);
  // A program defined with a sysid isn't looked for in the local directories.
  if (def == nullptr || !def->sysid.empty()) return nullptr;
  std::string library = def->library.empty() ? name + ".so" : def->library;
  if (library.find('/') != std::string::npos) return nullptr;  // never a path out of the dirs
  // The first directory with a usable library wins; one that fails to load or lacks the entry
  // point doesn't stop the search.
  for (const std::string& d : programDirs) {
    std::string path = d + "/" + library;
    if (access(path.c_str(), R_OK) != 0) continue;
    // RTLD_LOCAL matters because each program exports the same _ORXCSTRT. RTLD_NOW makes an
    // unresolved symbol fail here, where it is reported, and not in the middle of a task.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "orvo: %s: %s\n", path.c_str(), dlerror());
      continue;
    }
    auto entry = reinterpret_cast<frame::ProgramEntry>(dlsym(lib, "_ORXCSTRT"));
    if (entry == nullptr) {
      dlclose(lib);
      continue;
    }
    // The library stays open, since the entry address is valid only while it is loaded.
    programs[name] = {lib, entry};
    return entry;
  }
  return nullptr;
}

// Loads with entry and exit calls of its own, for a task's first program and for an XCTL target. A
// LINK uses findProgram directly, because hostEntry has already raised the calls for that command.
// On failure *entry is null.
uint32_t Region::State::loadProgram(const std::string& name, frame::ProgramEntry* entry) {
  call(frame::kCallEntry, frame::kCommandLoadProgram);
  resource(frame::kCommandLoadProgram, name.c_str(), 8);
  *entry = findProgram(name);
  call(frame::kCallExit, frame::kCommandLoadProgram);
  return *entry != nullptr ? response::kNormal : response::kProgramIdError;
}

// ---- console and message log ----

void Region::State::writeOperator(const std::string& text) {
  // Each message goes to four places: this list, standard output, console.log and the message log.
  // A log that can't be opened is skipped and the task goes on.
  console.push_back(text);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  if (FILE* f = std::fopen((dir + "/console.log").c_str(), "a")) {
    std::fprintf(f, "%s %s\n", stamp, text.c_str());
    std::fclose(f);
  }
  // The message log: fixed records of 161 bytes (160 of text and a newline), in the first
  // directory of ORVOWRK, or the region.
  std::string logDir = dir;
  // Of a list such as "/a;/b" only "/a" is used. An unset or empty variable, or an empty first
  // entry, leaves the region directory.
  if (const char* wrk = std::getenv("ORVOWRK"); wrk != nullptr && *wrk != '\0') {
    std::string first(wrk);
    first = first.substr(0, first.find_first_of(";:"));
    if (!first.empty()) logDir = first;
  }
  char record[kMessageRecord + 64];
  // The prefix is normally 32 bytes: 19 for the stamp, 6 for the process id and 4 for the
  // transaction id, each followed by a blank. With at most 161 - 40 = 121 bytes of text the line
  // comes to 153 and fits the 160. The %-4.4s is needed because achTranid has no terminator.
  int n0 = std::snprintf(record, sizeof record, "%s %-6d %-4.4s %.*s", stamp,
                         static_cast<int>(getpid()), task != nullptr ? task->cb.achTranid : "    ",
                         static_cast<int>(kMessageRecord - 40), text.c_str());
  size_t n = n0 < 0 ? 0 : std::min(static_cast<size_t>(n0), kMessageRecord - 1);
  // Also overwrites the terminator snprintf left, as the record must contain text and blanks only.
  std::memset(record + n, ' ', kMessageRecord - n);
  record[kMessageRecord - 1] = '\n';
  if (FILE* f = std::fopen((logDir + "/" + kMessageLog).c_str(), "a")) {
    std::fwrite(record, 1, kMessageRecord, f);
    std::fclose(f);
  }
}

// ---- the task ----

namespace {

// What ASSIGN item 36 reports for each way of starting.
const char* startCodeText(StartCode c) {
  switch (c) {
    case StartCode::kTerminal: return "TD";
    case StartCode::kTerminalData: return "TD";
    case StartCode::kStart: return "S ";
    case StartCode::kStartData: return "SD";
    case StartCode::kTrigger: return "QD";
    case StartCode::kUser: return "U ";
  }
  return "U ";
}

}  // namespace

// Carries out one command for hostEntry, which has already cleared the response; a branch
// therefore sets ulResponse only when something fails. Options are letters at fixed positions of
// achOptions.
void Region::State::command(frame::CommandBlock* cb, uint16_t code) {
  Task& t = *task;
  // Refers into the levels vector, so it must not be used after a push or pop there.
  Level& level = t.levels.back();
  const char* opt = cb->achOptions;
  switch (code) {
    case frame::kCommandStartup:
      return;
    case 105: {  // ADDRESS
      if (opt[5] == 'E' && cb->args[1] != nullptr) *static_cast<void**>(cb->args[1]) = cb;
      if (opt[4] == 'C' && cb->args[0] != nullptr) *static_cast<void**>(cb->args[0]) = level.commarea;
      cb->usCommareaLength = level.commareaLength;
      return;
    }
    case 102: {  // ASSIGN
      void* to = cb->args[0];
      if (to == nullptr) {
        cb->ulResponse = response::kInvalidRequest;
        return;
      }
      switch (cb->usAssignItem) {
        case 2: {
          // With several system entries the last one counts; with none the field is filled with
          // blanks.
          std::string applid = defs.systems.empty() ? "" : defs.systems.back().applid;
          padCopy(to, applid.c_str(), 8);
          return;
        }
        case 34: {
          int16_t width = 80;
          std::memcpy(to, &width, 2);
          return;
        }
        // Two bytes without a terminator, so the receiving field needs only that much room.
        case 36: std::memcpy(to, startCodeText(t.request.code), 2); return;
        case 45: static_cast<char*>(to)[0] = '\0'; return;  // no block graphics
        case 51: padCopy(to, t.request.queue.c_str(), 4); return;
        default: cb->ulResponse = response::kInvalidRequest; return;
      }
    }
    case 110: {  // RETURN
      // A linked program simply goes back to its linker. Only the top level may name the next
      // transaction, so the option is refused here.
      if (t.levels.size() > 1) {
        if (opt[10] == 'T') cb->ulResponse = response::kInvalidRequest;
        return;  // back to the program that linked
      }
      if (opt[10] == 'T') {
        t.result.nextTranid = fieldText(cb->achNextTranid, 4);
        // An unknown id is cleared as well as refused, so the result never names a transaction
        // that can't be run.
        if (!t.result.nextTranid.empty() && defs.transaction(t.result.nextTranid) == nullptr) {
          t.result.nextTranid.clear();
          cb->ulResponse = response::kInvalidRequest;
          return;
        }
      }
      if (opt[0] == 'C' && cb->args[0] != nullptr) {
        if (cb->usDataLength > kMaxCommarea) {
          cb->ulResponse = response::kLengthError;
          return;
        }
        auto* p = static_cast<uint8_t*>(cb->args[0]);
        t.result.nextCommarea.assign(p, p + cb->usDataLength);
      }
      return;
    }
    case frame::kCommandXctl: {  // the target was loaded before the entry call
      // hostEntry tried the load before this command, and its outcome waits here. A failed load
      // leaves control with the calling program.
      if (t.lastLoadResponse != 0) {
        cb->ulResponse = t.lastLoadResponse;
        return;
      }
      if (opt[0] == 'C' && cb->usDataLength > kMaxCommarea) {
        cb->ulResponse = response::kLengthError;
        return;
      }
      // Only notes the wish; nothing is called yet. For the top program Region::run acts on it
      // once the program has returned, for a linked one kCommandPopProgram does.
      level.xctlPending = true;
      level.xctlTarget = t.linkTarget;
      level.xctlCommarea.clear();
      // Copied at once, because the area may belong to the program that is about to end. The
      // command block's own address doesn't count as a commarea, and the next program then gets
      // none.
      if (opt[0] == 'C' && cb->args[0] != nullptr && cb->args[0] != cb) {
        auto* p = static_cast<uint8_t*>(cb->args[0]);
        level.xctlCommarea.assign(p, p + cb->usDataLength);
      }
      return;
    }
    case frame::kCommandLoadProgram: {  // a LINK's in-line pass
      std::string target = t.linkTarget;
      frame::ProgramEntry entry = nullptr;
      // The entry and exit calls of 114 are those of this command.
      resource(frame::kCommandLoadProgram, target.c_str(), 8);
      entry = findProgram(target);
      if (entry == nullptr) {
        // Kept in the task as well, because hostEntry clears the block's response on each call and
        // kCommandLink still has to report this one. No level is pushed.
        t.lastLoadResponse = cb->ulResponse = response::kProgramIdError;
        return;
      }
      t.lastLoadResponse = 0;
      *static_cast<frame::ProgramEntry*>(cb->args[0]) = entry;
      // Pushed here and removed by kCommandPopProgram, so the two must stay paired. The linked
      // program gets the caller's own commarea address, not a copy, and its changes are seen by
      // the caller.
      Level linked;
      linked.program = target;
      linked.commarea = cb->args[1];
      linked.commareaLength = cb->usDataLength;
      t.levels.push_back(linked);
      // A linked program starts with no last command, as the first program of a task does.
      std::memset(cb->achLastCommand, 0, 2);
      return;
    }
    case frame::kCommandPopProgram: {  // the linked program has returned
      if (t.levels.size() > 1) {
        // A copy, since the pop destroys the level that is still needed below.
        Level done = t.levels.back();
        t.levels.pop_back();
        // Tested before the pending XCTL: an abended task must not start another program.
        if (t.abended) {
          cb->usCommand = frame::kCommandInitialise;  // the task is ending: end the linker too
        } else if (done.xctlPending) {
          // The linked program passed control on: the runner loads and calls the next one.
          cb->usCommand = frame::kCommandXctl;
          // The commarea in done goes away at the end of this block, so the task has to hold the
          // bytes for the next program. If A links to B and B passes control to C, this pop leaves
          // C in linkTarget, the following load pushes a level for C, and C's own pop returns to
          // A.
          cb->args[0] = t.keep(done.xctlCommarea.data(), done.xctlCommarea.size());
          cb->usDataLength = static_cast<uint16_t>(done.xctlCommarea.size());
          t.linkTarget = done.xctlTarget;
        }
      }
      return;
    }
    case frame::kCommandLink:
      // Reports how the load pass before it went.
      cb->ulResponse = t.lastLoadResponse;
      return;
    case 94: {  // ABEND
      // Only marks the task; the program isn't stopped here. The flag makes later pops end the
      // linkers, keeps Region::run from following an XCTL and ends the file transaction as failed.
      t.abended = true;
      t.result.abended = true;
      t.result.abendCode = fieldText(cb->achAbendCode, 4);
      if (exit17 != nullptr) {
        // The exit gets the transaction id at offset 4, the program name in eight blank-padded
        // bytes at 8 and the abend code at 16; the rest is zero.
        uint8_t block[32] = {};
        std::memcpy(block + 4, cb->achTranid, 4);
        std::memset(block + 8, ' ', 8);
        std::memcpy(block + 8, level.program.data(), std::min<size_t>(level.program.size(), 8));
        std::memcpy(block + 16, cb->achAbendCode, 4);
        exit17(block);
      }
      writeOperator("ORVO task " + fieldText(cb->achTranid, 4) + " abended with code " +
                    t.result.abendCode + " in program " + level.program);
      return;
    }
    case 82: {  // WRITE OPERATOR
      if (cb->args[0] == nullptr) {
        cb->ulResponse = response::kInvalidRequest;
        return;
      }
      // ulLength is an upper limit; the text ends earlier at a zero byte.
      writeOperator(std::string(static_cast<const char*>(cb->args[0]),
                                strnlen(static_cast<const char*>(cb->args[0]), cb->ulLength)));
      return;
    }
    case 62:  // CHANGE TASK
      t.priority = static_cast<int16_t>(cb->ulLength);
      return;
    case 70: {  // GETMAIN
      // The extra byte makes a request for 0 bytes return a real address too.
      void* p = std::malloc(cb->usDataLength + 1u);
      if (p == nullptr || cb->args[0] == nullptr) {
        std::free(p);
        cb->ulResponse = 42;  // NOSTG
        return;
      }
      std::memset(p, opt[9] == 'I' ? static_cast<uint8_t>(cb->achResource[0]) : 0,
                  cb->usDataLength + 1u);
      // Recorded so that FREEMAIN can recognise the address and Region::run can free what the
      // program leaves behind.
      t.getmains.push_back(p);
      *static_cast<void**>(cb->args[0]) = p;
      return;
    }
    // Frees only addresses this task got from GETMAIN and still holds. Null, a foreign address or
    // one already freed is answered with an invalid request and never reaches free.
    case 74: {  // FREEMAIN
      void* p = cb->args[0] != nullptr ? *static_cast<void**>(cb->args[0]) : nullptr;
      for (auto it = t.getmains.begin(); it != t.getmains.end(); ++it) {
        if (*it == p) {
          std::free(p);
          t.getmains.erase(it);
          return;
        }
      }
      cb->ulResponse = response::kInvalidRequest;
      return;
    }
    case 79: {  // DUMP
      std::string code4 = fieldText(cb->achResource, 4);
      std::filesystem::create_directories(dir + "/dumps");
      // The transaction id becomes part of the file name: only letters and digits pass.
      std::string tran = fieldText(cb->achTranid, 4);
      for (char& c : tran)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      // The process id and the running count keep dumps of one transaction apart, also between
      // processes.
      std::string path = dir + "/dumps/ORVODUMP." + tran + "." + std::to_string(getpid()) +
                         "." + std::to_string(++dumps);
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fprintf(f, "ORVO dump %s of transaction %.4s, %u bytes\n", code4.c_str(),
                     cb->achTranid, static_cast<unsigned>(cb->ulLength));
        if (cb->args[0] != nullptr) std::fwrite(cb->args[0], 1, cb->ulLength, f);
        std::fclose(f);
      } else {
        cb->ulResponse = response::kIoError;
      }
      return;
    }
    case 98:  // SYNCPOINT
      // Passes the same value Region::run does for a task that ended without an abend.
      endFileTransaction(true);
      return;
    case 180:
    case 181: {  // ENQ, DEQ: a lock file per resource, shared by every process of the server
      std::string res;
      // With length 0 the address itself names the resource, written as a decimal number;
      // otherwise the bytes it points to do.
      if (cb->usDataLength == 0)
        res = std::to_string(reinterpret_cast<uintptr_t>(cb->args[0]));
      else if (cb->args[0] != nullptr)
        res.assign(static_cast<const char*>(cb->args[0]), cb->usDataLength);
      std::hash<std::string> h;
      char name[32];
      // Hashed so that a resource name with slashes, zero bytes or any length still gives a valid
      // file name.
      std::snprintf(name, sizeof name, "%016zx", h(res));
      std::filesystem::create_directories(dir + "/.enq");
      std::string path = dir + "/.enq/" + name;
      if (code == 180) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // flock waits until another holder lets go, so the busy response means that the file
        // couldn't be opened or the lock call failed.
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
          if (fd >= 0) ::close(fd);
          cb->ulResponse = response::kEnqBusy;
          return;
        }
        // The lock lasts as long as this descriptor is open. DEQ closes it, or Region::run does at
        // the end of the task.
        t.enqueues.push_back(fd);
        return;
      }
      // DEQ releases the newest hold of that resource.
      for (auto it = t.enqueues.rbegin(); it != t.enqueues.rend(); ++it) {
        // The held descriptors carry no names, so each is matched to the lock file by its inode.
        struct stat a, b;
        if (fstat(*it, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino) {
          ::close(*it);
          // A reverse iterator's base is the element after it, so one step on gives the forward
          // iterator to the same element, which erase needs.
          t.enqueues.erase(std::next(it).base());
          return;
        }
      }
      return;
    }
    case 53: {  // SEND
      // Clears what has been sent so far and sends nothing itself.
      if (opt[9] == 'C' && opt[3] != 'M') {  // SEND CONTROL ERASE
        t.result.sent.clear();
        return;
      }
      const void* from = cb->args[1];
      if (from == nullptr) {
        cb->ulResponse = response::kInvalidRequest;
        return;
      }
      // A map replaces the output collected so far, while plain text is added to its end.
      if (opt[3] == 'M') {
        t.result.mapName = fieldText(cb->achResource, 8);
        t.result.sent.assign(static_cast<const char*>(from), cb->usDataLength);
      } else {
        t.result.sent.append(static_cast<const char*>(from), cb->usDataLength);
      }
      return;
    }
    case 54: {  // RECEIVE
      const std::string& in = t.request.data;
      // The program gets the address of a copy that lives until the task ends, followed by a zero
      // byte, and its length if it asked for one.
      if (opt[0] == 'S' && cb->args[0] != nullptr) {
        *static_cast<void**>(cb->args[0]) = t.keep(in.data(), in.size());
        if (cb->args[2] != nullptr) {
          auto n = static_cast<int16_t>(in.size());
          std::memcpy(cb->args[2], &n, 2);
        }
      } else if (opt[0] == 'I' && cb->args[0] != nullptr) {
        std::memcpy(cb->args[0], in.data(), in.size());
      }
      return;
    }
    // Case ranges are an extension of GCC and Clang, not standard C++.
    case 40 ... 49: fileControl(cb, code); return;
    case 120 ... 122: queueCommand(cb, code); return;
    case 123 ... 125: intervalCommand(cb, code); return;
    default:
      cb->ulResponse = response::kInvalidRequest;
      return;
  }
}

namespace {

// Each command of a program arrives here. Any load an XCTL needs comes first with its own pair of
// exit calls, then the command runs between its entry and exit calls.
int16_t hostEntry(frame::CommandBlock* cb) {
  Region::State& s = *tRegion;
  Task& t = *s.task;
  uint16_t code = cb->usCommand;
  // Cleared for each command, or an earlier failure would be taken for the result of this one.
  cb->ulResponse = 0;
  cb->usActionRequest = 0;
  if (code == frame::kCommandXctl) {
    // The server loads the program an XCTL passes control to before the XCTL itself.
    t.linkTarget = fieldText(cb->achResource, 8);
    frame::ProgramEntry entry;
    t.lastLoadResponse = s.loadProgram(t.linkTarget, &entry);
  } else if (code == frame::kCommandLoadProgram) {
    // A LINK's first pass loads the program named in the block; a later pass the one the
    // linked program passed control to.
    if (!t.linkXctlPass) t.linkTarget = fieldText(cb->achResource, 8);
    // Good for one load only; the next LINK must take its name from the block again.
    t.linkXctlPass = false;
  }
  // These three belong to the start and LINK machinery, so the last command stays the one the
  // program issued. It is stored low byte first: RETURN, 110, becomes 6E 00.
  if (code != frame::kCommandStartup && code != frame::kCommandLoadProgram &&
      code != frame::kCommandPopProgram) {
    cb->achLastCommand[0] = static_cast<uint8_t>(code & 0xFF);
    cb->achLastCommand[1] = static_cast<uint8_t>(code >> 8);
  }
  s.call(frame::kCallEntry, code);
  s.command(cb, code);
  // Uses the saved code, because popping a program can change usCommand and the exit call has to
  // match its entry call.
  s.call(frame::kCallExit, code);
  // A pop that left an XCTL in the block tells the next load to keep the linkTarget it set.
  if (code == frame::kCommandPopProgram) t.linkXctlPass = cb->usCommand == frame::kCommandXctl;
  return static_cast<int16_t>(cb->ulResponse);
}

}  // namespace

Region::Region() : state_(std::make_unique<State>()) {}

Region::~Region() {
  for (auto& [name, f] : state_->files)
    recmgr::btrcall(recmgr::kClose, f->pos, nullptr, nullptr, f->location.data(), 0, -1);
}

bool Region::open(const std::string& dir, std::string* error) {
  State& s = *state_;
  char resolved[PATH_MAX];
  // Resolved before the directory change, so the stored path stays valid whatever the working
  // directory is.
  if (realpath(dir.c_str(), resolved) == nullptr) {
    *error = dir + ": no such region directory";
    return false;
  }
  s.dir = resolved;
  // The working directory belongs to the whole process, so opening a second region moves it for
  // the first one too.
  if (chdir(s.dir.c_str()) != 0) {
    *error = s.dir + ": cannot change into it";
    return false;
  }
  if (!readDefinitionFile(s.dir, &s.defs, error)) return false;
  if (const char* env = std::getenv("ORVO_PROGRAMS")) {
    std::string all = env;
    // Empty parts are skipped: "a::b" gives a and b. The <= lets the last part through, and end +
    // 1 then ends the loop.
    for (size_t at = 0; at <= all.size();) {
      size_t end = all.find(':', at);
      if (end == std::string::npos) end = all.size();
      if (end > at) s.programDirs.push_back(all.substr(at, end - at));
      at = end + 1;
    }
  }
  // The order is the search order: ORVO_PROGRAMS first, then the region's own programs, then the
  // lib directory beside the executable.
  s.programDirs.push_back(s.dir + "/programs");
  s.programDirs.push_back(exeLibDir());
  for (const std::string& d : s.programDirs) {
    if (d.empty()) continue;
    // Both exit libraries are optional. The first directory that supplies the symbol wins, and the
    // library stays loaded.
    if (s.hook == nullptr) {
      if (void* lib = dlopen((d + "/orxdksin.so").c_str(), RTLD_NOW | RTLD_LOCAL))
        s.hook = reinterpret_cast<OrxdksinEntry>(dlsym(lib, "ORXDKSIN"));
    }
    if (s.exit17 == nullptr) {
      if (void* lib = dlopen((d + "/orxexp17.so").c_str(), RTLD_NOW | RTLD_LOCAL))
        s.exit17 = reinterpret_cast<Exit17Entry>(dlsym(lib, "_ORXEXP17"));
    }
  }
  // The server process initialises its tasks (a global request): with the collector loaded,
  // the statistics area exists from here on and lives as long as the server.
  if (s.hook != nullptr) {
    // Static, so the address stays valid should the hook keep it. The hook is called directly here
    // because State::call does nothing without a task.
    static const frame::HookBlock none{};
    s.hook(frame::kCallEntry, kTaskInitialisation, &none);
    s.hook(frame::kCallExit, kTaskInitialisation, &none);
  }
  return true;
}

TaskResult Region::run(const TaskRequest& request) {
  State& s = *state_;
  Task t;
  t.request = request;
  const TransactionDef* tran = s.defs.transaction(request.tranid);
  // Left before anything is set up, so there is nothing to undo and no exit call is raised.
  if (tran == nullptr) {
    s.writeOperator("ORVO transaction " + request.tranid + " is not defined");
    return t.result;
  }
  // Saved and put back at the end, so that a run started within another returns to the outer task.
  Region::State* outer = tRegion;
  Task* outerTask = s.task;
  tRegion = &s;
  s.task = &t;

  frame::CommandBlock& cb = t.cb;
  padCopy(cb.achTranid, request.tranid.c_str(), 4);
  nextTaskNumber(s.dir, cb.achTaskNumber);
  cb.hostEntry = hostEntry;
  cb.chAid = request.aid;
  t.hook.commandBlock = &cb;
  t.hook.resourceBlock = &t.rb;
  // The value holds the transaction id only for the 1024 pair, which encloses all other exit calls
  // of the task; it is cleared in between.
  std::memcpy(t.hook.value, cb.achTranid, 4);
  s.call(frame::kCallEntry, 1024);
  std::memset(t.hook.value, 0, 4);
  s.call(frame::kCallEntry, frame::kCommandInitialise);
  s.call(frame::kCallExit, frame::kCommandInitialise);

  Level top;
  top.program = tran->program;
  if (!request.commarea.empty()) {
    // A copy, so the program may write to its commarea without touching the request.
    top.commarea = t.keep(request.commarea.data(), request.commarea.size());
    top.commareaLength = static_cast<uint16_t>(request.commarea.size());
  }
  bool byXctl = false;
  frame::ProgramEntry entry = nullptr;
  // On failure entry is null and the loop is skipped, but the clean-up and closing exit calls
  // below still run.
  if (s.loadProgram(top.program, &entry) != 0) {
    s.writeOperator("ORVO program " + top.program + " of transaction " + request.tranid +
                    " cannot be loaded");
  }
  t.levels.push_back(top);
  while (entry != nullptr) {
    t.result.ran = true;
    cb.achLastCommand[0] = byXctl ? 0x0E : 0;
    cb.achLastCommand[1] = byXctl ? 0x04 : 0;
    cb.usCommareaLength = t.levels[0].commareaLength;
    entry(&cb, t.levels[0].commarea);
    // LINKs in between have grown and shrunk the levels: the top one is found again.
    Level& level = t.levels[0];
    // An abend wins over a pending XCTL.
    if (t.abended || !level.xctlPending) break;
    // Control passed on: the next program at the same level, with its commarea.
    Level next;
    next.program = level.xctlTarget;
    if (!level.xctlCommarea.empty()) {
      // Has to be copied before the assignment to level below, which destroys xctlCommarea.
      next.commarea = t.keep(level.xctlCommarea.data(), level.xctlCommarea.size());
      next.commareaLength = static_cast<uint16_t>(level.xctlCommarea.size());
    }
    level = next;
    // No exit calls here, since hostEntry raised them when the XCTL was issued. That load
    // succeeded, so the entry normally comes from the programs already loaded.
    entry = s.findProgram(next.program);
    byXctl = true;
  }

  // True without an abend, false with one. It is done while the task is still current.
  s.endFileTransaction(!t.abended);
  for (auto& [name, b] : t.browses)
    recmgr::btrcall(recmgr::kClose, b.pos, nullptr, nullptr, b.file->location.data(), 0, -1);
  for (void* p : t.getmains) std::free(p);
  // Closing the descriptors releases the ENQ locks the task still holds.
  for (int fd : t.enqueues) ::close(fd);
  s.call(frame::kCallEntry, kPopAll);  // the task's programs are gone
  s.call(frame::kCallExit, kPopAll);
  std::memcpy(t.hook.value, cb.achTranid, 4);
  s.call(frame::kCallExit, 1024);

  s.task = outerTask;
  tRegion = outer;
  return t.result;
}

bool Region::nextStarted(TaskRequest* out) { return state_->takeStart(out); }

int Region::runStarted(bool isolated) {
  // Counts the requests taken, including one whose transaction turns out not to be defined.
  int ran = 0;
  for (TaskRequest next; nextStarted(&next); ++ran) {
    if (isolated)
      runIsolated(next);
    else
      run(next);
  }
  return ran;
}

namespace {

// The result of an isolated task crosses from its process through a pipe.
void putText(std::string* out, const std::string& s) {
  // A 4-byte length in the machine's own byte order, then the bytes. Both ends run on the same
  // machine, and the length lets a text contain zero bytes.
  auto n = static_cast<uint32_t>(s.size());
  out->append(reinterpret_cast<const char*>(&n), 4);
  out->append(s);
}
// Checks the length before each read, so a result cut short gives false and nothing is read past
// its end.
bool takeText(const std::string& in, size_t* at, std::string* s) {
  uint32_t n;
  if (*at + 4 > in.size()) return false;
  std::memcpy(&n, in.data() + *at, 4);
  *at += 4;
  if (*at + n > in.size()) return false;
  s->assign(in, *at, n);
  *at += n;
  return true;
}

}  // namespace

TaskResult Region::runIsolated(const TaskRequest& request) {
  TaskResult result;
  int fds[2];
  // If no pipe or child can be had, the task runs in this process: the result is the same, but a
  // crash would then take the server with it.
  if (pipe2(fds, O_CLOEXEC) != 0) return run(request);
  // Output still buffered at the fork would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run(request);
  }
  if (child == 0) {
    ::close(fds[0]);
    // The record manager does not carry open files into a child: open them afresh (dropping
    // the parent's entries closes nothing).
    state_->files.clear();
    // Changes to the region's memory stay in the child. Its operator messages reach the log files
    // but not the parent's console list; only the fields written below come back.
    TaskResult r = run(request);
    std::string out;
    out.push_back(r.ran ? 1 : 0);
    out.push_back(r.abended ? 1 : 0);
    putText(&out, r.abendCode);
    putText(&out, r.nextTranid);
    putText(&out, std::string(r.nextCommarea.begin(), r.nextCommarea.end()));
    putText(&out, r.sent);
    putText(&out, r.mapName);
    for (size_t done = 0; done < out.size();) {
      // A write may take only part of the data, so the loop continues from where it stopped.
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::fflush(nullptr);
    // Skips the exit handlers and static destructors inherited from the parent, which is why the
    // streams are flushed just before.
    _exit(0);
  }
  ::close(fds[1]);
  std::string in;
  char buf[4096];
  // Read to the end before waiting: a child with more output than the pipe holds blocks until
  // someone reads, and waiting first would hang both.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // Repeated when a signal to this process interrupts the wait.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever came through the pipe is ignored, and the caller sees the signal number instead.
  if (WIFSIGNALED(status)) {
    result.ran = true;
    result.signal = WTERMSIG(status);
    state_->writeOperator("ORVO task " + request.tranid + " ended by signal " +
                          std::to_string(result.signal));
    return result;
  }
  // The first two bytes are the ran and abended flags; the texts follow in exactly the order the
  // child put them, so both lists must change together.
  size_t at = 2;
  std::string commarea;
  if (in.size() >= 2 && takeText(in, &at, &result.abendCode) &&
      takeText(in, &at, &result.nextTranid) && takeText(in, &at, &commarea) &&
      takeText(in, &at, &result.sent) && takeText(in, &at, &result.mapName)) {
    result.ran = in[0] != 0;
    result.abended = in[1] != 0;
    result.nextCommarea.assign(commarea.begin(), commarea.end());
  }
  return result;
}

const std::vector<std::string>& Region::console() const { return state_->console; }
const Definitions& Region::definitions() const { return state_->defs; }
const std::string& Region::directory() const { return state_->dir; }

}  // namespace host
