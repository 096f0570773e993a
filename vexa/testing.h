// Test helpers: a namespace of its own for each test, and child processes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace testing_support {

// The namespaces a test process holds, for the one thing that outlives a test that crashes:
// what runs and lies in them. A test that dies of a signal (a crash, an abort, a timeout's
// SIGTERM) never reaches its destructors, so a handler ends the servers of its namespaces
// (found through the lock naming a namespace's region, and that region's orvo.lock; their
// workers end with them) and removes the namespaces' objects, then lets the signal end the
// process as it would have.
class CrashCleanup {
 public:
  static void hold(const std::string& name) {
    install();
    for (Slot& s : slots())
      if (s.name[0] == '\0') {
        std::snprintf(s.name, sizeof s.name, "%s", name.c_str());
        s.owner = getpid();
        return;
      }
  }
  static void release(const std::string& name) {
    for (Slot& s : slots())
      if (name == s.name) s.name[0] = '\0';
  }

 private:
  struct Slot {
    pid_t owner;
    char name[96];
  };
  static std::array<Slot, 64>& slots() {
    static std::array<Slot, 64> held{};
    return held;
  }

  static void install() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      if (old.sa_handler != SIG_DFL) continue;  // someone else's, or ignored
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      sigaction(sig, &sa, nullptr);
    }
  }

  static void onSignal(int sig);
};

// Gives the calling test a namespace of its own (kernel objects never meet those of other
// tests running at the same time) and removes its objects afterwards.
class ScopedNamespace {
 public:
  explicit ScopedNamespace(const std::string& tag = "t") {
    static int serial = 0;
    name_ = "kelvor-test-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(serial++);
    const char* old = std::getenv("VEXA_NAMESPACE");
    if (old != nullptr) previous_ = old, hadPrevious_ = true;
    setenv("VEXA_NAMESPACE", name_.c_str(), 1);
    CrashCleanup::hold(name_);
  }
  ~ScopedNamespace() {
    CrashCleanup::release(name_);
    removeObjects(name_);
    if (hadPrevious_)
      setenv("VEXA_NAMESPACE", previous_.c_str(), 1);
    else
      unsetenv("VEXA_NAMESPACE");
  }
  ScopedNamespace(const ScopedNamespace&) = delete;
  ScopedNamespace& operator=(const ScopedNamespace&) = delete;

  const std::string& name() const { return name_; }

  static void removeObjects(const std::string& ns) {
    DIR* d = opendir("/dev/shm");
    if (d == nullptr) return;
    std::string prefix = ns + ".";
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
    }
    closedir(d);
  }

 private:
  std::string name_;
  std::string previous_;
  bool hadPrevious_ = false;
};

inline void CrashCleanup::onSignal(int sig) {
  for (Slot& s : slots()) {
    if (s.name[0] == '\0' || s.owner != getpid()) continue;  // a forked child's crash is its own
    char path[192], region[4200], pid[32] = {};
    std::snprintf(path, sizeof path, "/dev/shm/%s.ORVO.REGION", s.name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? ::read(fd, region, 4096) : -1;
    if (fd >= 0) ::close(fd);
    if (n > 0) {
      std::memcpy(region + n, "/orvo.lock", sizeof "/orvo.lock");
      int lock = ::open(region, O_RDONLY | O_CLOEXEC);
      if (lock >= 0 && ::read(lock, pid, sizeof pid - 1) > 0 && std::atoi(pid) > 0)
        kill(std::atoi(pid), SIGKILL);
      if (lock >= 0) ::close(lock);
    }
    ScopedNamespace::removeObjects(s.name);  // not signal-safe, but the process is ending
  }
  raise(sig);  // the handler was reset: the signal ends the process as it would have
}

// Runs fn in a forked child, which exits with fn's result.
inline pid_t startChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn();
    std::fflush(nullptr);
    _exit(rc);
  }
  return pid;
}

// Waits for a child; returns its exit code, or 128 + signal when a signal ended it.
inline int waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

inline int runChild(const std::function<int()>& fn) { return waitChild(startChild(fn)); }

// Runs a shell command; returns what it wrote to standard output and sets *status to its exit
// code.
inline std::string runCommand(const std::string& command, int* status) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
  return out;
}

// A scratch directory, removed with its files afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/kelvor-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Changes the current directory for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    if (chdir(dir.c_str()) != 0) {
    }
  }
  ~ScopedChdir() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) {
    }
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

}  // namespace testing_support
