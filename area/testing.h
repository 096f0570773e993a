// Test helpers: a namespace of its own for each test, and child processes.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace testing_support {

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
  }
  ~ScopedNamespace() {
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
