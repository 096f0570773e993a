// Starting the running server: the region's locks, the background process, the control
// socket; then the supervisor (server/supervisor.h) runs it.
#include "server/server.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/board.h"
#include "server/runs.h"
#include "server/server_parts.h"
#include "server/supervisor.h"

namespace host::server {

std::string regionNamespace(const std::string& realRegion) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : realRegion) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "kelvor-%u-%012llx", static_cast<unsigned>(getuid()),
                static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFull));
  return buf;
}

bool sendWithin(int fd, const std::string& frames, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  for (size_t done = 0; done < frames.size();) {
    size_t part = std::min(frames.size() - done, wire::kMaxRecord);
    ssize_t n = ::send(fd, frames.data() + done, part, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

std::string exePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "orvo";
  buf[n] = '\0';
  return buf;
}

namespace {

// Binds the control socket in the current directory (the region), readable and writable by
// the server's user alone.
int bindSocket(std::string* error) {
  unlink(kSocketName);  // a stale socket of a dead server: the lock is ours now
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocketName);
  mode_t old = umask(0177);
  int rc = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || chmod(kSocketName, 0600) != 0 || listen(fd, 128) != 0) {
    *error = std::string("cannot make the control socket: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Holds the namespace for the server's lifetime: the statistics area of a namespace belongs to
// one region, so a second region started with the same VEXA_NAMESPACE is refused. The lock is
// an object beside the namespace's segments that names its region. Returns its descriptor, or
// -1 with *why set.
int holdNamespace(const std::string& region, std::string* why) {
  std::string name = "/" + std::string(std::getenv("VEXA_NAMESPACE")) + ".ORVO.REGION";
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *why =
          "namespace " + std::string(std::getenv("VEXA_NAMESPACE")) + ": " + std::strerror(errno);
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      char holder[PATH_MAX] = {};
      ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
      ::close(fd);
      if (n > 0 && holder != region) {
        *why = "namespace " + std::string(std::getenv("VEXA_NAMESPACE")) +
               " is in use by the server of " + holder +
               ": give this region a VEXA_NAMESPACE of its own (or none)";
        return -1;
      }
      usleep(10000);  // its holder is just going (or is this region's own earlier server)
      continue;
    }
    // A holder that ended removed the name after we opened it: take the name afresh.
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(("/dev/shm" + name).c_str(), &named) != 0 ||
        held.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, region.data(), region.size(), 0) < 0) {
    }
    return fd;
  }
  *why = "namespace " + std::string(std::getenv("VEXA_NAMESPACE")) + ": its lock cannot be taken";
  return -1;
}

// Lets the namespace go: the name first, while it is still held.
void releaseNamespace(int fd) {
  std::string name = "/" + std::string(std::getenv("VEXA_NAMESPACE")) + ".ORVO.REGION";
  shm_unlink(name.c_str());
  ::close(fd);
}

}  // namespace

namespace {

// What holds a region for its server: the server lock, the namespace lock and the log.
struct Held {
  std::string dir;
  int lock = -1, space = -1, log = -1;
};

// Takes the region for a server: the return code of a start that cannot go on, else -1.
int lockRegion(const StartOptions& options, Held* held) {
  char resolved[PATH_MAX];
  if (realpath(options.region.c_str(), resolved) == nullptr) {
    std::fprintf(stderr, "orvo: %s: no such region directory\n", options.region.c_str());
    return 1;
  }
  struct stat st;
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "orvo: %s: not a directory\n", options.region.c_str());
    return 1;
  }
  held->dir = resolved;
  if (options.workers < 1 || static_cast<size_t>(options.workers) > kMaxWorkers) {
    std::fprintf(stderr, "orvo: --workers must be from 1 to %zu\n", kMaxWorkers);
    return 2;
  }
  // One server per region: the lock is held for the server's lifetime and released by the
  // kernel when it ends, however it ends.
  std::string why;
  held->lock = openRegularFile(held->dir + "/" + kLockName, O_RDWR | O_CREAT, 0600, &why);
  if (held->lock < 0) {
    std::fprintf(stderr, "orvo: %s\n", why.c_str());
    return 1;
  }
  if (flock(held->lock, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {};
    if (pread(held->lock, pid, sizeof pid - 1, 0) < 0) pid[0] = '\0';
    std::fprintf(stderr, "orvo: a server is already running for %s (pid %d)\n", held->dir.c_str(),
                 std::atoi(pid));
    return 4;
  }
  if (std::getenv("VEXA_NAMESPACE") == nullptr)
    setenv("VEXA_NAMESPACE", regionNamespace(held->dir).c_str(), 1);
  held->space = holdNamespace(held->dir, &why);
  if (held->space < 0) {
    std::fprintf(stderr, "orvo: %s\n", why.c_str());
    return 1;
  }
  // The server's standard error, opened here so that the caller hears what is wrong with it.
  if (!options.foreground) {
    held->log = openRegularFile(held->dir + "/orvo.log", O_WRONLY | O_CREAT | O_APPEND, 0600, &why);
    if (held->log < 0) {
      releaseNamespace(held->space);
      std::fprintf(stderr, "orvo: %s\n", why.c_str());
      return 1;
    }
  }
  return -1;
}

// Goes into the background: the caller's process waits until the server is up (or says why it
// is not) and returns its exit code; the server's process goes on with -1 and *readyFd set.
int daemonise(const StartOptions& options, Held* held, int* readyFd) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    // The caller returns once the server is up, or with its reason for not starting.
    ::close(ready[1]);
    ::close(held->lock);
    ::close(held->space);
    ::close(held->log);
    std::string got;
    char buf[512];
    for (;;) {
      ssize_t n = read(ready[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got == "ready") {
      std::printf("orvo: server for %s started (pid %d, namespace %s, %d workers)\n",
                  held->dir.c_str(), static_cast<int>(child), std::getenv("VEXA_NAMESPACE"),
                  options.workers);
      return 0;
    }
    std::fprintf(stderr, "orvo: %s\n",
                 got.empty() ? "the server ended while starting" : got.c_str());
    return 1;
  }
  ::close(ready[0]);
  setsid();
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    ::close(null);
  }
  dup2(held->log, 2);
  ::close(held->log);
  *readyFd = ready[1];
  return -1;
}

// Serves the region until the server stops.
int serve(const StartOptions& options, Held* held, int readyFd) {
  // The lock names the server's process and its namespace, where readers of the region (orvo
  // metrics) find its statistics area whatever their own VEXA_NAMESPACE.
  std::string pid = std::to_string(getpid()) + "\n" + std::getenv("VEXA_NAMESPACE") + "\n";
  if (ftruncate(held->lock, 0) != 0 || pwrite(held->lock, pid.data(), pid.size(), 0) < 0) {
  }
  auto fail = [&](const std::string& why) {
    releaseNamespace(held->space);
    if (readyFd >= 0) {
      if (write(readyFd, why.data(), why.size()) < 0) {
      }
    } else {
      std::fprintf(stderr, "orvo: %s\n", why.c_str());
    }
    return 1;
  };
  Region region;
  std::string error;
  if (!region.open(held->dir, &error)) return fail(error);
  int listenFd = bindSocket(&error);
  if (listenFd < 0) return fail(error);
  if (options.foreground)
    std::printf("orvo: server for %s starting (pid %d, namespace %s, %d workers)\n",
                held->dir.c_str(), static_cast<int>(getpid()), std::getenv("VEXA_NAMESPACE"),
                options.workers);
  int rc = runSupervisor(&region, listenFd, options.workers, readyFd, &error);
  if (rc < 0) {
    unlink(kSocketName);
    return fail(error);
  }
  releaseNamespace(held->space);
  return rc;
}

}  // namespace

int start(const StartOptions& options) {
  // A write past a file-size limit fails (EFBIG) instead of ending the process: the server and
  // its workers (which inherit this) survive a full log, and a commit that cannot be written
  // is a task's abend (ORCF).
  signal(SIGXFSZ, SIG_IGN);
  Held held;
  if (int rc = lockRegion(options, &held); rc >= 0) return rc;
  // With the region held, no server writes the previous run's traces: they go aside before the
  // collector replaces them.
  std::string why;
  std::string kept = keepPreviousRun(held.dir, &why);
  if (!kept.empty())
    std::printf("orvo: the previous run's trace files are in %s\n", kept.c_str());
  else if (!why.empty())
    std::fprintf(stderr, "orvo: the previous run's traces stay in the region: %s\n", why.c_str());
  // Programs the tasks start by the system's names ("klvbtren.exe") are the built ones beside
  // orvo. COMSPEC is left as the user has it: without it the file manager display starts
  // klvbtren itself, and a processor named there must take "/c" and a command line.
  std::string bin = exePath().substr(0, exePath().rfind('/'));
  const char* path = std::getenv("VEXA_PATH");
  setenv("VEXA_PATH",
         (bin + (path != nullptr && *path != '\0' ? ":" + std::string(path) : "")).c_str(), 1);
  int readyFd = -1;
  if (!options.foreground)
    if (int rc = daemonise(options, &held, &readyFd); rc >= 0) return rc;
  return serve(options, &held, readyFd);
}

}  // namespace host::server
