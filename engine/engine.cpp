// The task engine: region set-up, program loading, the console, the command entry with its
// exit calls, and the run of a task (commands.cpp and data.cpp serve the commands).
#include "engine/engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "engine/messages.h"
#include "engine/task.h"
#include "vexa/dos_clock.h"

namespace host {
namespace {

thread_local Region::State* tRegion = nullptr;

constexpr char kMessageLog[] = "ORVOMSG.LOG";

constexpr size_t kMessageRecord = 161;

// A directory of the build this program belongs to ("lib", "bin"), beside its own directory.
std::string builtDir(const char* which) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().parent_path().string() + "/" + which;
}

// The 4-byte packed-decimal task number (7 digits and the sign nibble C), counted per region
// in a word of a file that every process of the server maps. Without the file the numbers
// count in this process alone.
void nextTaskNumber(const std::string& dir, uint8_t out[4]) {
  static std::string mappedDir;
  static std::atomic<uint32_t>* word = nullptr;
  static std::atomic<uint32_t> local{0};
  if (mappedDir != dir) {
    mappedDir = dir;
    word = nullptr;
    int fd =
        ::open((dir + "/.tasknumber").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_size >= 4 || ftruncate(fd, 4) == 0)) {
      void* p = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) word = static_cast<std::atomic<uint32_t>*>(p);
    }
    if (fd >= 0) ::close(fd);
  }
  uint32_t n =
      (word != nullptr ? word : &local)->fetch_add(1, std::memory_order_relaxed) % 9999999 + 1;
  uint32_t packed = 0x0C;
  for (int shift = 4; n != 0; shift += 4, n /= 10) packed |= (n % 10) << shift;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(packed >> (24 - 8 * i));
}

int16_t hostEntry(frame::CommandBlock* cb);

}  // namespace

uint8_t* Task::keep(const void* data, size_t n) {
  auto buf = std::make_unique<std::vector<uint8_t>>(n + 1, 0);
  if (data != nullptr && n > 0) std::memcpy(buf->data(), data, n);
  uint8_t* p = buf->data();
  storage.push_back(std::move(buf));
  return p;
}

// ---- exit calls ----

void Region::State::call(int16_t type, uint16_t code) {
  if (hook == nullptr || task == nullptr) return;
  hook(type, static_cast<int16_t>(code), &task->hook);
}

void Region::State::resource(uint16_t code, const char* name, size_t width) {
  if (task == nullptr) return;
  std::memset(task->rb.achName, ' ', 8);
  std::memcpy(task->rb.achName, name, strnlen(name, width < 8 ? width : 8));
  std::memcpy(task->rb.achTranid, task->cb.achTranid, 4);
  call(frame::kCallResource, code);
}

// The file-manager function codes the exit calls report are fn::kFileManagerBase + the record
// manager's operation: each code the listings name stands here beside the operation it is.
// (GET POSITION, GET DIRECT and MBEGIN transaction name operations this record manager does
// not have.)
namespace fm {
constexpr uint16_t code(uint16_t operation) { return fn::kFileManagerBase + operation; }
constexpr uint16_t key(uint16_t get) { return code(get + recmgr::kKeyOnly); }
constexpr uint16_t lock(uint16_t get) { return code(get + recmgr::kLock); }
constexpr uint16_t multipleLock(uint16_t get) {
  return code(get + recmgr::kLockForms * recmgr::kLock);
}

static_assert(fn::kFmOpen == code(recmgr::kOpen) && fn::kFmClose == code(recmgr::kClose));
static_assert(fn::kFmInsert == code(recmgr::kInsert) && fn::kFmUpdate == code(recmgr::kUpdate));
static_assert(fn::kFmDelete == code(recmgr::kDelete) && fn::kFmCreate == code(recmgr::kCreate));
static_assert(fn::kFmGetFirst == code(recmgr::kGetFirst) &&
              fn::kFmGetLast == code(recmgr::kGetLast));
static_assert(fn::kFmBeginTransaction == code(recmgr::kBeginTransaction));
static_assert(fn::kFmEndTransaction == code(recmgr::kEndTransaction));
static_assert(fn::kFmAbortTransaction == code(recmgr::kAbortTransaction));
static_assert(fn::kFmStepNext == code(recmgr::kStepNext) && fn::kFmUnlock == code(recmgr::kUnlock));

// The gets in their plain, key-only, locking and multiple-locking forms.
struct GetForms {
  uint16_t operation;
  uint16_t plain, keyOnly, locking, multipleLocking;
};
constexpr GetForms kGets[] = {
    {recmgr::kGetEqual, fn::kFmGetEqual, fn::kFmGetEqualKey, fn::kFmGetEqualLock,
     fn::kFmGetEqualMlock},
    {recmgr::kGetNext, fn::kFmGetNext, fn::kFmGetNextKey, fn::kFmGetNextLock, fn::kFmGetNextMlock},
    {recmgr::kGetPrevious, fn::kFmGetPrev, fn::kFmGetPrevKey, fn::kFmGetPrevLock,
     fn::kFmGetPrevMlock},
    {recmgr::kGetGreater, fn::kFmGetGt, fn::kFmGetGtKey, fn::kFmGetGtLock, fn::kFmGetGtMlock},
    {recmgr::kGetGreaterOrEqual, fn::kFmGetGteq, fn::kFmGetGteqKey, fn::kFmGetGteqLock,
     fn::kFmGetGteqMlock},
    {recmgr::kGetLess, fn::kFmGetGl, fn::kFmGetGlKey, fn::kFmGetGlLock, fn::kFmGetGlMlock},
    {recmgr::kGetLessOrEqual, fn::kFmGetGleq, fn::kFmGetGleqKey, fn::kFmGetGleqLock,
     fn::kFmGetGleqMlock},
};
constexpr bool getsMatch() {
  for (const GetForms& g : kGets)
    if (g.plain != code(g.operation) || g.keyOnly != key(g.operation) ||
        g.locking != lock(g.operation) || g.multipleLocking != multipleLock(g.operation))
      return false;
  return true;
}
static_assert(getsMatch());
}  // namespace fm

int16_t Region::State::fileManager(uint16_t operation, void* pos, void* data, uint16_t* len,
                                   void* key) {
  uint16_t code = fm::code(operation);
  call(frame::kCallEntry, code);
  int16_t st = recmgr::btrcall(operation, pos, data, len, key, 0, -1);
  call(frame::kCallExit, code);
  return st;
}

// ---- programs ----

frame::ProgramEntry Region::State::findProgram(const std::string& name) {
  auto it = programs.find(name);
  if (it != programs.end()) return it->second.entry;
  const ProgramDef* def = defs.program(name);
  if (def == nullptr) {
    loadFailure = "it is not defined";
    return nullptr;
  }
  if (!def->sysid.empty()) {
    loadFailure = "it is a program of system " + def->sysid;
    return nullptr;
  }
  std::string library = libraryName(*def);
  if (library.find('/') != std::string::npos) {  // never a path out of the dirs
    loadFailure = "its library \"" + library + "\" is a path, not a file name";
    return nullptr;
  }
  // What each directory gave: the loader's messages, and where the library is not.
  std::string failures, absentFrom;
  for (const std::string& d : programDirs) {
    std::string path = d + "/" + library;
    if (access(path.c_str(), R_OK) != 0) {
      if (errno == ENOENT || errno == ENOTDIR)
        absentFrom += (absentFrom.empty() ? "" : ", ") + d;
      else
        failures += (failures.empty() ? "" : "; ") + path + ": " + std::strerror(errno);
      continue;
    }
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      // The loader's message names the file it could not take: the library, or one it needs.
      const char* why = dlerror();
      std::string said = why != nullptr ? why : "";
      if (said.compare(0, path.size(), path) != 0) said = path + ": " + said;
      std::fprintf(stderr, "orvo: %s\n", said.c_str());
      failures += (failures.empty() ? "" : "; ") + said;
      continue;
    }
    auto entry = reinterpret_cast<frame::ProgramEntry>(dlsym(lib, "_ORXCSTRT"));
    if (entry == nullptr) {
      failures += (failures.empty() ? "" : "; ") + path + " has no entry _ORXCSTRT";
      dlclose(lib);
      continue;
    }
    programs[name] = {lib, entry};
    if (observer != nullptr) observer->programLoaded(name);
    return entry;
  }
  if (failures.empty())
    loadFailure = library + " is in none of " + absentFrom;
  else
    loadFailure = failures + (absentFrom.empty() ? "" : " (not in " + absentFrom + ")");
  return nullptr;
}

frame::ProgramEntry Region::State::loadNamed(const std::string& name, uint16_t code) {
  resource(code, name.c_str(), 8);
  return findProgram(name);
}

uint32_t Region::State::loadProgram(const std::string& name, frame::ProgramEntry* entry) {
  call(frame::kCallEntry, fn::kLoadProgram);
  *entry = loadNamed(name);
  call(frame::kCallExit, fn::kLoadProgram);
  return *entry != nullptr ? response::kOk : response::kPgmiderr;
}

// ---- console and message log ----

int openRegularFile(const std::string& path, int flags, mode_t mode, std::string* why) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  bool other = fd >= 0 || errno == ENXIO || errno == ELOOP;
  *why = path + ": " + (other ? std::string("not a regular file") : std::strerror(errno));
  if (fd >= 0) ::close(fd);
  return -1;
}

namespace {

// Appends to one of the server's logs (openRegularFile's rules).
void appendLog(const std::string& path, const char* data, size_t n) {
  std::string why;
  int fd = openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644, &why);
  if (fd < 0) return;
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A full disk or a file-size limit: the process goes on, and says so once.
      static bool told = false;
      if (!told && w < 0)
        std::fprintf(stderr, "orvo: %s: %s\n", path.c_str(), std::strerror(errno));
      told = told || w < 0;
      break;
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

}  // namespace

void Region::State::abendTask(const std::string& code) {
  Task& t = *task;
  const Level& level = t.levels.back();
  t.abended = true;
  t.result.abended = true;
  t.result.abendCode = code;
  if (exit17 != nullptr) {
    frame::AbendBlock block{};
    std::memcpy(block.achTranid, t.cb.achTranid, 4);
    padCopy(block.achProgram, level.program.c_str(), 8);
    padCopy(block.achAbendCode, code.c_str(), 4);
    exit17(&block);
  }
  writeOperator("ORVO task " + fieldText(t.cb.achTranid, 4) + " abended with code " + code +
                " in program " + level.program);
}

void Region::State::writeOperator(const std::string& text) {
  console.push_back(text);
  if (observer != nullptr) observer->messageLogged(text);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + text + "\n";
  appendLog(dir + "/console.log", line.data(), line.size());
  // The message log: fixed records of 161 bytes (160 of text and a newline), in the first
  // directory of ORVOWRK, or the region.
  std::string logDir = dir;
  if (const char* wrk = std::getenv("ORVOWRK"); wrk != nullptr && *wrk != '\0') {
    std::string first(wrk);
    first = first.substr(0, first.find_first_of(";:"));
    if (!first.empty()) logDir = first;
  }
  char record[kMessageRecord + 64];
  int n0 = std::snprintf(record, sizeof record, "%s %-6d %-4.4s %.*s", stamp,
                         static_cast<int>(getpid()), task != nullptr ? task->cb.achTranid : "    ",
                         static_cast<int>(kMessageRecord - 40), text.c_str());
  size_t n = n0 < 0 ? 0 : std::min(static_cast<size_t>(n0), kMessageRecord - 1);
  std::memset(record + n, ' ', kMessageRecord - n);
  record[kMessageRecord - 1] = '\n';
  appendLog(logDir + "/" + kMessageLog, record, kMessageRecord);
}

namespace {

int16_t hostEntry(frame::CommandBlock* cb) {
  Region::State& s = *tRegion;
  Task& t = *s.task;
  uint16_t code = cb->usCommand;
  cb->ulResponse = response::kOk;
  cb->usActionRequest = 0;
  if (code == fn::kXctl) {
    // The server loads the program an XCTL passes control to before the XCTL itself.
    t.linkTarget = fieldText(cb->achResource, 8);
    frame::ProgramEntry entry;
    t.lastLoadResponse = s.loadProgram(t.linkTarget, &entry);
  } else if (code == fn::kLoadProgram) {
    // A LINK's first pass loads the program named in the block; a later pass the one the
    // linked program passed control to.
    if (!t.linkXctlPass) t.linkTarget = fieldText(cb->achResource, 8);
    t.linkXctlPass = false;
  }
  if (code != fn::kInitCProgCall && code != fn::kLoadProgram && code != fn::kPopPTab) {
    cb->achLastCommand[0] = static_cast<uint8_t>(code & 0xFF);
    cb->achLastCommand[1] = static_cast<uint8_t>(code >> 8);
  }
  s.call(frame::kCallEntry, code);
  s.command(cb, code);
  s.call(frame::kCallExit, code);
  if (code == fn::kPopPTab) t.linkXctlPass = cb->usCommand == fn::kXctl;
  return static_cast<int16_t>(cb->ulResponse);
}

}  // namespace

Region::Region() : state_(std::make_unique<State>()) {}

Region::~Region() {
  for (auto& [name, f] : state_->files)
    recmgr::btrcall(recmgr::kClose, f->pos, nullptr, nullptr, f->location.data(), 0, -1);
}

bool Region::open(const std::string& dir, std::string* error, bool globalProcess) {
  State& s = *state_;
  char cwd[PATH_MAX];
  std::string from = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) {
    *error = dir + ": no such region directory";
    return false;
  }
  s.dir = resolved;
  if (chdir(s.dir.c_str()) != 0) {
    *error = s.dir + ": cannot change into it";
    return false;
  }
  if (!readDefinitionFile(s.dir, &s.defs, error)) return false;
  // The program directories, each once, where it first stands.
  auto addDir = [&s](const std::string& d) {
    if (std::find(s.programDirs.begin(), s.programDirs.end(), d) == s.programDirs.end())
      s.programDirs.push_back(d);
  };
  if (const char* env = std::getenv("ORVO_PROGRAMS")) {
    // Entries are relative to where the user ran the command; the processes this one starts
    // get them as absolute directories.
    std::string all = env, absolute;
    for (size_t at = 0; at <= all.size();) {
      size_t end = all.find(':', at);
      if (end == std::string::npos) end = all.size();
      if (end > at) {
        std::string d = all.substr(at, end - at);
        if (d[0] != '/') d = from + "/" + d;
        addDir(d);
        absolute += (absolute.empty() ? "" : ":") + d;
      }
      at = end + 1;
    }
    setenv("ORVO_PROGRAMS", absolute.c_str(), 1);
  }
  addDir(s.dir + "/programs");
  addDir(builtDir("lib"));
  // The programs the system starts by name (klvbtrst.exe, klvbtren.exe) are the built ones
  // unless VEXA_PATH names other directories.
  if (std::getenv("VEXA_PATH") == nullptr) setenv("VEXA_PATH", builtDir("bin").c_str(), 0);
  for (const std::string& d : s.programDirs) {
    if (d.empty()) continue;
    if (s.hook == nullptr) {
      if (void* lib = dlopen((d + "/orxdksin.so").c_str(), RTLD_NOW | RTLD_LOCAL))
        s.hook = reinterpret_cast<OrxdksinEntry>(dlsym(lib, "ORXDKSIN"));
    }
    if (s.exit17 == nullptr) {
      if (void* lib = dlopen((d + "/orxexp17.so").c_str(), RTLD_NOW | RTLD_LOCAL))
        s.exit17 = reinterpret_cast<OrxExp17Entry>(dlsym(lib, "_ORXEXP17"));
    }
  }
  // The server process initialises its tasks (a global request): with the collector loaded,
  // the statistics area exists from here on and lives as long as the server.
  if (globalProcess) globalRequest(fn::kGlblTaskInitialisation);
  return true;
}

void Region::globalRequest(uint16_t code, const std::string& value) {
  State& s = *state_;
  if (s.hook == nullptr) return;
  frame::HookBlock block{};
  std::memcpy(block.value, value.data(), std::min<size_t>(value.size(), 4));
  s.hook(frame::kCallEntry, static_cast<int16_t>(code), &block);
  s.hook(frame::kCallExit, static_cast<int16_t>(code), &block);
}

void Region::setObserver(TaskObserver* observer) { state_->observer = observer; }

TaskResult Region::run(const TaskRequest& request) {
  State& s = *state_;
  Task t;
  t.request = request;
  const TransactionDef* tran = s.defs.transaction(request.tranid);
  if (tran == nullptr && request.program.empty()) {
    t.result.failure = "transaction " + request.tranid + " is not defined";
    s.writeOperator("ORVO " + t.result.failure);
    return t.result;
  }
  Region::State* outer = tRegion;
  Task* outerTask = s.task;
  tRegion = &s;
  s.task = &t;
  s.beginTask(&t);

  Level top;
  top.program = request.program.empty() ? tran->program : request.program;
  if (!request.commarea.empty()) {
    top.commarea = t.keep(request.commarea.data(), request.commarea.size());
    top.commareaLength = static_cast<uint16_t>(request.commarea.size());
  }
  frame::ProgramEntry entry = nullptr;
  if (s.loadProgram(top.program, &entry) != 0) {
    t.result.failure = "program " + top.program + " of transaction " + request.tranid +
                       " cannot be loaded: " + s.loadFailure;
    s.writeOperator("ORVO " + t.result.failure);
  }
  t.levels.push_back(top);
  s.runPrograms(&t, entry);
  s.endTask(&t);

  s.task = outerTask;
  tRegion = outer;
  return t.result;
}

void Region::State::beginTask(Task* t) {
  const TaskRequest& request = t->request;
  frame::CommandBlock& cb = t->cb;
  padCopy(cb.achTranid, request.tranid.c_str(), 4);
  nextTaskNumber(dir, cb.achTaskNumber);
  cb.hostEntry = hostEntry;
  cb.chAid = request.input.aid;
  cb.usCursor = request.input.cursor;
  t->hook.commandBlock = &cb;
  t->hook.resourceBlock = &t->rb;
  std::memcpy(t->hook.value, cb.achTranid, 4);
  dos::setTaskArrival(request.arrivalNs);
  call(frame::kCallEntry, fn::kTaskStartEnd);
  std::memset(t->hook.value, 0, 4);
  call(frame::kCallEntry, fn::kInitialise);
  call(frame::kCallExit, fn::kInitialise);
}

// The task's top level: its program, then each one it passes control to by XCTL.
void Region::State::runPrograms(Task* t, frame::ProgramEntry entry) {
  frame::CommandBlock& cb = t->cb;
  bool byXctl = false;
  while (entry != nullptr) {
    t->result.ran = true;
    cb.achLastCommand[0] = byXctl ? frame::kLastCommandByXctl[0] : 0;
    cb.achLastCommand[1] = byXctl ? frame::kLastCommandByXctl[1] : 0;
    cb.usCommareaLength = t->levels[0].commareaLength;
    entry(&cb, t->levels[0].commarea);
    // LINKs in between have grown and shrunk the levels: the top one is found again.
    Level& level = t->levels[0];
    if (t->abended || !level.xctlPending) break;
    // Control passed on: the next program at the same level, with its commarea.
    Level next;
    next.program = level.xctlTarget;
    if (!level.xctlCommarea.empty()) {
      next.commarea = t->keep(level.xctlCommarea.data(), level.xctlCommarea.size());
      next.commareaLength = static_cast<uint16_t>(level.xctlCommarea.size());
    }
    level = next;
    entry = findProgram(next.program);
    byXctl = true;
  }
}

// The task's end: its unit of work committed (or the task abended for it), what it held
// given back, and the exits told.
void Region::State::endTask(Task* t) {
  if (!endFileTransaction(!t->abended)) {
    // What the task sent told of work that was not done: the terminal is not shown it.
    abendTask(kCommitFailedAbend);
    t->result.screen = ScreenOutput();
  }
  // A START whose task committed nothing is used up all the same (it ran, or abended).
  if (!t->request.startKey.empty() && !t->startUsed) finishStart(t->request.startKey);
  for (auto& [name, b] : t->browses)
    recmgr::btrcall(recmgr::kClose, b.pos, nullptr, nullptr, b.file->location.data(), 0, -1);
  for (void* p : t->getmains) std::free(p);
  for (int fd : t->enqueues) ::close(fd);
  call(frame::kCallEntry, fn::kPopAll);  // the task's programs are gone
  call(frame::kCallExit, fn::kPopAll);
  std::memcpy(t->hook.value, t->cb.achTranid, 4);
  call(frame::kCallExit, fn::kTaskStartEnd);
}

bool Region::nextStarted(TaskRequest* out) { return state_->takeStart(out); }

int Region::runStarted(bool isolated) {
  int ran = 0;
  for (TaskRequest next; nextStarted(&next); ++ran) {
    if (isolated)
      runIsolated(next);
    else
      run(next);
  }
  return ran;
}

TaskResult Region::runIsolated(const TaskRequest& request) {
  TaskResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run(request);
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
    std::string out = msg::encodeResult(run(request));
    // A parent that is gone cannot take the result; that must not turn the end of a task
    // that ran into a death by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::fflush(nullptr);
    _exit(0);
  }
  ::close(fds[1]);
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;  // a signal does not lose the task's result
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The START is used up however its process ended (the child removed it when it could).
  if (!request.startKey.empty()) state_->finishStart(request.startKey);
  if (WIFSIGNALED(status)) {
    result.ran = true;
    result.signal = WTERMSIG(status);
    state_->writeOperator("ORVO task " + request.tranid + " ended by signal " +
                          std::to_string(result.signal));
    return result;
  }
  if (msg::decodeResult(in, &result)) return result;
  result = TaskResult();
  if (WIFEXITED(status)) {
    // The program ended the process itself (exit) before the task ended.
    result.ran = true;
    result.exitCode = WEXITSTATUS(status);
    state_->writeOperator("ORVO task " + request.tranid + " ended its process with exit code " +
                          std::to_string(result.exitCode));
  }
  return result;
}

void Region::writeOperator(const std::string& text) { state_->writeOperator(text); }

const std::vector<std::string>& Region::console() const { return state_->console; }
const Definitions& Region::definitions() const { return state_->defs; }
const std::string& Region::directory() const { return state_->dir; }

}  // namespace host
