// Exit list, program start and wait for child.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/doscalls.h"

// Keeps a list of routines to run when the process ends, starts other programs and collects how
// they ended. The first addition through exitList hooks signals, normal exit and fork, and all of
// these work on the same static table. execPgm turns a name into a path, builds the argument and
// environment vectors and spawns; it then waits for the program, leaves it for cwait to collect,
// or detaches it through a middle process. The exit routines and a waiting parent get their
// termination codes from one signal mapping.
extern char** environ;

namespace dos {
namespace {

// ---- exit list ----

struct ExitEntry {
  ExitRoutine routine;
  uint8_t order;
};
constexpr int kMaxExitRoutines = 16;
ExitEntry gExitList[kMaxExitRoutines];
int gExitCount = 0;
volatile sig_atomic_t gExitListRan = 0;

constexpr int kTrapSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kHardErrorSignals[] = {SIGABRT, SIGSYS};
constexpr int kKillSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
struct sigaction gPrevious[NSIG];
bool gHandlersInstalled = false;

void runExitList(uint16_t code) {
  // A routine that traps comes back here through onSignal. The flag makes that second call return
  // at once, so the signal goes on to end the process instead of starting the list again.
  if (gExitListRan) return;
  gExitListRan = 1;
  // Lowest order first; each routine runs once and is then gone from the list.
  while (gExitCount > 0) {
    int best = 0;
    for (int i = 1; i < gExitCount; ++i)
      if (gExitList[i].order < gExitList[best].order) best = i;
    ExitRoutine r = gExitList[best].routine;
    // The entry leaves the list before its call, and the last entry fills the gap. Equal orders
    // therefore need not run as added: with A of order 1, then B and C of order 2, A runs first, C
    // moves into its place, and C runs before B.
    gExitList[best] = gExitList[--gExitCount];
    r(code);
  }
}

uint16_t terminationCodeOf(int sig) {
  for (int s : kTrapSignals)
    if (s == sig) return kTcTrap;
  for (int s : kHardErrorSignals)
    if (s == sig) return kTcHardError;
  return kTcKillProcess;
}

void onSignal(int sig) {
  runExitList(terminationCodeOf(sig));
  // End as the signal would have ended the process (or as the handler before ours does).
  sigaction(sig, &gPrevious[sig], nullptr);
  // The signal being handled is blocked while its handler runs. Once it is unblocked, with the
  // earlier action back in place, raise takes effect here and not after the handler returns.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

void onNormalExit() { runExitList(kTcExit); }

// A forked child starts with an empty list and can fill its own. The hooks survive the fork, so
// gHandlersInstalled stays true.
void forgetExitList() {
  gExitCount = 0;
  gExitListRan = 0;
}

void installHandlers() {
  if (gHandlersInstalled) return;
  gHandlersInstalled = true;
  // A stack of its own, so that a trap from stack exhaustion still runs the list.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  auto install = [&](int sig) { sigaction(sig, &sa, &gPrevious[sig]); };
  for (int s : kTrapSignals) install(s);
  for (int s : kHardErrorSignals) install(s);
  // A signal that was ignored when the process started (nohup's SIGHUP) stays ignored: it
  // neither ends the process nor interrupts its system calls.
  for (int s : kKillSignals) {
    sigaction(s, nullptr, &gPrevious[s]);
    if (gPrevious[s].sa_handler != SIG_IGN) install(s);
  }
  std::atexit(onNormalExit);
  pthread_atfork(nullptr, nullptr, forgetExitList);
}

// ---- program start ----

bool isExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Resolves a program name as the system names programs.
std::string resolveProgram(const char* name) {
  std::string n = name;
  // Program names are case-insensitive; the built programs carry lower-case names.
  if (n.find('/') == std::string::npos)
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n.find('/') != std::string::npos) return isExecutable(n) ? n : std::string();
  // EDIT.EXE is edit.exe by now and is searched for as edit. A name of just .exe is kept, as
  // nothing would be left of it.
  if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".exe") == 0) n.resize(n.size() - 4);
  for (const char* var : {"VEXA_PATH", "PATH"}) {
    const char* dirs = std::getenv(var);
    if (dirs == nullptr) continue;
    for (const char* p = dirs; *p;) {
      const char* end = std::strchr(p, ':');
      if (end == nullptr) end = p + std::strlen(p);
      // An empty entry is skipped and does not mean the current directory as it does in a shell:
      // /a::/b tries /a and /b.
      if (end > p) {
        std::string candidate(p, static_cast<size_t>(end - p));
        candidate += "/" + n;
        if (isExecutable(candidate)) return candidate;
      }
      p = *end ? end + 1 : end;
    }
  }
  return std::string();
}

// argv from the argument block: the program name, then the argument string split at blanks.
std::vector<std::string> splitArguments(const char* args, const std::string& fallbackName) {
  std::vector<std::string> argv;
  if (args == nullptr) {
    argv.push_back(fallbackName);
    return argv;
  }
  argv.emplace_back(args);
  // The second string starts just past the first one's terminator, so the block must hold both,
  // the second empty when there are no arguments. The string -r, two blanks, a.txt gives -r and
  // a.txt: a run of blanks yields no empty argument, and quotes have no special meaning.
  const char* rest = args + std::strlen(args) + 1;
  std::string word;
  for (const char* p = rest; *p; ++p) {
    if (*p == ' ' || *p == '\t') {
      if (!word.empty()) argv.push_back(word);
      word.clear();
    } else {
      word += *p;
    }
  }
  if (!word.empty()) argv.push_back(word);
  return argv;
}

// The block is a row of terminated strings closed by an empty one. A block that starts with the
// empty string gives no entries, so the program starts with an empty environment.
std::vector<std::string> splitEnvironment(const char* env) {
  std::vector<std::string> out;
  for (const char* p = env; *p; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

void decodeStatus(int status, ResultCodes* result) {
  if (WIFEXITED(status)) {
    result->codeTerminate = kTcExit;
    result->codeResult = static_cast<int16_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result->codeTerminate = static_cast<int16_t>(terminationCodeOf(WTERMSIG(status)));
    result->codeResult = static_cast<int16_t>(WTERMSIG(status));
  } else {
    result->codeTerminate = kTcKillProcess;
    result->codeResult = 0;
  }
}

int spawn(pid_t* pid, const std::string& path, const std::vector<std::string>& argv,
          const char* env) {
  std::vector<char*> av;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> ev;
  char** envp = environ;
  if (env != nullptr) {
    envStrings = splitEnvironment(env);
    // Pointers are taken only once envStrings is complete, because growing it could move the
    // strings they point into.
    for (const std::string& e : envStrings) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    envp = ev.data();
  }
  // The program starts with no signal blocked, whatever its starter blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int err = posix_spawn(pid, path.c_str(), nullptr, &attr, av.data(), envp);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so errno is not consulted.
  return err == 0 ? kNoError : fromErrno(err);
}

}  // namespace

int exitList(uint16_t fnCode, ExitRoutine routine) {
  // The low byte selects the function and the high byte carries the order: 0x0501 is function 1
  // with order 5.
  switch (fnCode & 0xFF) {
    case kExitListAdd: {
      installHandlers();
      for (int i = 0; i < gExitCount; ++i)
        if (gExitList[i].routine == routine) return kNoError;
      // Tested after the search for duplicates, so adding a known routine again succeeds even on a
      // full list and keeps its first order.
      if (gExitCount == kMaxExitRoutines) return kErrorNotEnoughMemory;
      gExitList[gExitCount++] = {routine, static_cast<uint8_t>(fnCode >> 8)};
      return kNoError;
    }
    case kExitListRemove:
      for (int i = 0; i < gExitCount; ++i)
        if (gExitList[i].routine == routine) {
          gExitList[i] = gExitList[--gExitCount];
          return kNoError;
        }
      return kNoError;
    case kExitListDone: return kNoError;
    default: return kErrorInvalidFunction;
  }
}

int execPgm(char* failName, size_t failLen, int mode, const char* args, const char* env,
            ResultCodes* result, const char* name) {
  std::string path = resolveProgram(name);
  if (path.empty()) {
    if (failName != nullptr && failLen > 0) std::snprintf(failName, failLen, "%s", name);
    return kErrorFileNotFound;
  }
  std::vector<std::string> argv = splitArguments(args, name);
  if (mode == kExecSync || mode == kExecAsyncResult) {
    pid_t pid;
    int rc = spawn(&pid, path, argv, env);
    if (rc != kNoError) return rc;
    if (mode == kExecAsyncResult) {
      // Here codeTerminate carries the new process's id, not a termination code; the program stays
      // a child of this process until cwait collects it.
      result->codeTerminate = static_cast<int16_t>(processIdOf(pid));
      result->codeResult = 0;
      return kNoError;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return fromErrno(errno);
    decodeStatus(status, result);
    return kNoError;
  }
  if (mode != kExecAsync) return kErrorInvalidParameter;
  // Detached start: a short-lived middle process starts the program and ends, so that nobody
  // has to wait for it; its pid comes back through a pipe.
  int fds[2];
  // Close-on-exec keeps the started program from holding the write end, which would delay end of
  // file in the read below if the middle process died without writing.
  if (pipe2(fds, O_CLOEXEC) != 0) return fromErrno(errno);
  pid_t middle = fork();
  if (middle < 0) {
    int rc = fromErrno(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return rc;
  }
  if (middle == 0) {
    pid_t child = -1;
    if (spawn(&child, path, argv, env) != kNoError) child = -1;
    ssize_t n;
    while ((n = ::write(fds[1], &child, sizeof child)) < 0 && errno == EINTR) {
    }
    // _exit skips the exit handlers and unflushed stdio buffers copied from the parent, which must
    // act only there.
    _exit(n == sizeof child && child > 0 ? 0 : 1);
  }
  ::close(fds[1]);
  pid_t child = -1;
  ssize_t n;
  while ((n = ::read(fds[0], &child, sizeof child)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Any failure in the middle process, whatever its cause, arrives as a missing or non-positive
  // pid and gets this one code.
  if (n != sizeof child || child <= 0) return kErrorFileNotFound;
  result->codeTerminate = static_cast<int16_t>(processIdOf(child));
  result->codeResult = 0;
  return kNoError;
}

int cwait(ResultCodes* result, uint16_t* endedId, uint16_t id) {
  pid_t pid = linuxPidOf(id);
  // waitpid takes zero and negative values as groups or any child, so such a pid must not reach
  // it.
  if (pid <= 0) return kErrorNoChildProcess;
  int status;
  for (;;) {
    pid_t got = waitpid(pid, &status, 0);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return fromErrno(errno);
  }
  decodeStatus(status, result);
  if (endedId != nullptr) *endedId = id;
  return kNoError;
}

}  // namespace dos
