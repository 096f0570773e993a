// The supervisor of the running server: the region's global process. It owns the control
// socket and the terminals' sessions, hands tasks to its workers, replaces a worker that
// dies, runs the start-up and shutdown lists, and makes the global requests the server serves.
#include "host/server.h"

#include "host/messages.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "frame/protocol.h"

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

namespace {

using Clock = std::chrono::steady_clock;

int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  if (write(gSignalPipe[1], &c, 1) < 0) {
  }
  errno = saved;
}

// Installs the supervisor's handler for sig unless the signal was ignored at start.
void catchSignal(int sig) {
  struct sigaction old {};
  sigaction(sig, nullptr, &old);
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string exePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "orvo";
  buf[n] = '\0';
  return buf;
}

// A peer of the supervisor: a client connection or a worker. Frames go out through a buffer
// so that a slow peer never stops the supervisor.
struct Peer {
  int fd = -1;
  std::string in, out;
  bool closing = false;  // close once the buffer is out

  // Frames wait in the buffer until the supervisor's loop flushes them, several at once.
  void send(const msg::Message& m) { out += msg::encode(m); }
  // False when the peer is gone.
  bool flush() {
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      out.erase(0, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads what is there, up to a round's share (a peer that writes without pause does not
  // keep the supervisor from the others); false at the end of the stream.
  bool fill() {
    char buf[65536];
    for (int round = 0; round < 16; ++round) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
    }
    return true;
  }
};

enum class JobFrom { kTerminal, kStart, kList };

struct Job {
  wire::Job kind = wire::kJobTask;
  JobFrom from = JobFrom::kTerminal;
  TaskRequest request;
  uint64_t client = 0;      // the terminal's session (kTerminal)
  bool taken = false;       // a start job: the worker took a START (its origin is in request)
  bool drain = false;       // a start job that looks for STARTs an earlier run left
  bool committing = false;  // the task has begun to commit its work
  bool runaway = false;     // it ran past the runaway limit: its worker was ended for it
  std::chrono::steady_clock::time_point running;  // since when it runs (or its terminal answered)
};

struct Worker {
  Peer peer;
  pid_t pid = -1;
  bool ready = false;
  bool quitting = false;
  std::unique_ptr<Job> job;
  uint64_t tasksRun = 0;
  uint64_t conversingWith = 0;  // the session a conversational task waits on
  bool enqueueWaits = false;    // its task has waited for an ENQ (until the task ends)
};

struct Client {
  Peer peer;
  uint64_t id = 0;
  bool terminal = false;  // attached as a terminal (at its first input)
  std::string termid;
  std::string nextTranid;  // RETURN TRANSID routing
  std::vector<uint8_t> commarea;
  bool busy = false;         // a task of this terminal is queued or running
  int conversing = -1;       // the worker whose task waits for this terminal's input
  bool waitStarted = false;  // answer kStartedEnded once its STARTs have run
  bool stopper = false;      // asked the server to stop
};

class Supervisor {
 public:
  Supervisor(Region* region, int listenFd, int workers, int readyFd)
      : region_(*region), listen_(listenFd), wanted_(workers), readyFd_(readyFd) {
    const Definitions& d = region_.definitions();
    maxTasks_ = d.systems.empty() ? 10 : d.systems.back().maxTasks;
    runaway_ = std::chrono::seconds(d.systems.empty() ? kDefaultRunawaySeconds
                                                      : d.systems.back().runawaySeconds);
    if (!d.systems.empty()) {
      startupList_ = d.systems.back().startup;
      shutdownList_ = d.systems.back().shutdown;
    }
    // A region that names no list runs Kelvor's list programs when it defines them (its
    // definitions include defs/kelvor.toml): the monitor then starts and reports by itself.
    if (startupList_.empty() && d.program(kDefaultStartupProgram) != nullptr)
      startupList_ = {kDefaultStartupProgram};
    if (shutdownList_.empty() && d.program(kDefaultShutdownProgram) != nullptr)
      shutdownList_ = {kDefaultShutdownProgram};
    started_ = Clock::now();
    exe_ = exePath();
  }

  int run();

 private:
  // Workers.
  bool spawnWorker(size_t slot);
  // One handler for each message a worker sends.
  void workerMessage(size_t w, msg::Message& m);
  void workerReady(size_t w);
  void workerNotice(Worker* w, const msg::Notice& n);
  void workerConverses(size_t w, const msg::Converse& converse);
  void workerResult(Worker* w, msg::Result* done);
  void workerGone(size_t w);
  void dispatch();
  size_t activeTasks() const;
  // Clients.
  void accept();
  void clientFrame(Client* c, const wire::Frame& f);
  void clientGone(uint64_t id);
  void input(Client* c, msg::Input& in);
  void endTerminalTask(Client* c, wire::Outcome outcome, const std::string& abendCode,
                       const std::string& message, const TaskResult* result);
  Client* client(uint64_t id) {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
  }
  std::string newTermid();
  // A job that runs the oldest waiting START; a drain job queues the next one while it finds
  // one. First puts it at the head of the queue.
  void queueStartJob(bool drain, bool first) {
    auto job = std::make_unique<Job>();
    job->kind = wire::kJobStart;
    job->from = JobFrom::kStart;
    job->drain = drain;
    if (first)
      queue_.push_front(std::move(job));
    else
      queue_.push_back(std::move(job));
  }
  // One START of this origin has run (or was cancelled).
  void startDone(uint32_t origin) {
    auto it = pendingStarts_.find(origin);
    if (it != pendingStarts_.end() && --it->second <= 0) pendingStarts_.erase(it);
  }
  void answerStartWaiters();
  std::string statusText();
  // Lists and stop.
  void queueListProgram(const std::vector<std::string>& list, size_t at, const char* tranid);
  void listTaskEnded();
  void beginStop(int timeout);
  void stepStop();
  void finish();
  void flushAll();

  Region& region_;
  int listen_;
  size_t wanted_;
  int readyFd_;
  int maxTasks_ = 10;
  std::chrono::seconds runaway_{0};  // 0: no limit
  void endRunaways();
  std::vector<std::string> startupList_, shutdownList_;
  Clock::time_point started_;
  std::string exe_;

  std::vector<Worker> workers_;
  std::map<uint64_t, std::unique_ptr<Client>> clients_;
  uint64_t nextClient_ = 1;
  uint32_t nextTermid_ = 0;
  std::deque<std::unique_ptr<Job>> queue_;
  std::map<uint32_t, int64_t> pendingStarts_;  // by origin: STARTs committed and not yet run
  // Origins whose STARTs were lost count of when a worker died under one of their tasks:
  // their STARTs are done once no START job is queued or has yet to say what it took (the scan
  // queued at the death among them) and none of theirs runs.
  std::set<uint32_t> uncertain_;

  enum class Phase { kStarting, kStartupList, kRunning, kShutdownList, kDraining, kDone };
  Phase phase_ = Phase::kStarting;
  size_t listAt_ = 0;
  bool listRunning_ = false;
  Clock::time_point deadline_;
  bool clean_ = true;
  bool running_ = true;

  // Slots whose worker is to be started again: when, and how many starts in a row failed (the
  // delay doubles with each, up to kMaxRespawnDelay). A slot is never left without a worker.
  struct Respawn {
    Clock::time_point at;
    int failures = 0;
    bool due = false;
  };
  std::vector<Respawn> respawn_;
  void scheduleRespawn(size_t slot, bool failed);
  void respawnDue();
  // Out of descriptors: new connections wait in the listen queue until then.
  Clock::time_point acceptPausedUntil_;
  bool descriptorsShort_ = false;
  // Milliseconds until the next timed step (a respawn, accepting again, the region's check).
  int nextTimer() const;
  // The region's directory, as the server started in it: once it is gone (removed, or another
  // directory under its name), the server cannot be reached or write anything, and ends.
  bool regionStillThere();
  struct stat regionAt_ {};
  Clock::time_point regionCheckedAt_;
};

bool Supervisor::spawnWorker(size_t slot) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  std::fflush(nullptr);
  pid_t supervisor = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (pid == 0) {
    // A fresh program image: the worker loads the exits and programs by name itself. It has a
    // process group of its own, so that a Ctrl-C at a foreground server's terminal reaches the
    // supervisor alone, which stops the server in order.
    setpgid(0, 0);
    // A worker ends with its supervisor, however that ends: no task of an old run goes on
    // beside the next server of the region.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) _exit(127);
    if (dup2(sv[1], 3) < 0) _exit(127);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
      struct sigaction old {};
      sigaction(s, nullptr, &old);
      if (old.sa_handler != SIG_IGN) signal(s, SIG_DFL);
    }
    execl(exe_.c_str(), "orvo", "worker-process", "3", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(sv[1]);
  setNonBlocking(sv[0]);
  Worker& w = workers_[slot];
  w = Worker();
  w.peer.fd = sv[0];
  w.pid = pid;
  return true;
}

size_t Supervisor::activeTasks() const {
  size_t n = 0;
  for (const Worker& w : workers_) n += w.job != nullptr;
  return n;
}

void Supervisor::dispatch() {
  while (!queue_.empty() && activeTasks() < static_cast<size_t>(maxTasks_)) {
    Worker* idle = nullptr;
    for (Worker& w : workers_)
      if (w.ready && !w.quitting && w.job == nullptr) {
        idle = &w;
        break;
      }
    if (idle == nullptr) return;
    // Terminals' tasks wait until the start-up list has run.
    auto next = queue_.begin();
    if (phase_ == Phase::kStarting || phase_ == Phase::kStartupList)
      while (next != queue_.end() && (*next)->from == JobFrom::kTerminal) ++next;
    if (next == queue_.end()) return;
    std::unique_ptr<Job> job = std::move(*next);
    queue_.erase(next);
    // The worker starts first; the request is accounted while it runs.
    idle->peer.send(msg::Run{job->kind, job->request});
    idle->peer.flush();
    job->running = Clock::now();
    // A START's task is initialised once the worker has taken it (and found one).
    if (job->kind == wire::kJobTask)
      region_.globalRequest(frame::fn::kGlblTaskInitialisation, job->request.tranid);
    idle->job = std::move(job);
  }
}

void Supervisor::workerMessage(size_t wi, msg::Message& m) {
  Worker& w = workers_[wi];
  if (std::holds_alternative<msg::Ready>(m)) {
    workerReady(wi);
  } else if (auto* notice = std::get_if<msg::Notice>(&m)) {
    workerNotice(&w, *notice);
  } else if (auto* converse = std::get_if<msg::Converse>(&m)) {
    workerConverses(wi, *converse);
  } else if (auto* result = std::get_if<msg::Result>(&m)) {
    workerResult(&w, result);
  }
}

void Supervisor::workerReady(size_t wi) {
  workers_[wi].ready = true;
  respawn_[wi].failures = 0;
  bool all = std::all_of(workers_.begin(), workers_.end(), [](const Worker& x) { return x.ready; });
  if (phase_ == Phase::kStarting && all) {
    phase_ = Phase::kStartupList;
    // STARTs left waiting by an earlier run are run first.
    queueStartJob(/*drain=*/true, /*first=*/false);
    listAt_ = 0;
    queueListProgram(startupList_, 0, kStartupTranid);
  }
}

void Supervisor::workerNotice(Worker* w, const msg::Notice& n) {
  switch (n.kind) {
    case wire::kProgramLoaded: region_.globalRequest(frame::fn::kGlblProgramLoad, n.text); break;
    case wire::kMessageLogged: region_.globalRequest(frame::fn::kGlblLogMessage); break;
    case wire::kEnqueueWaits:
      w->enqueueWaits = true;
      region_.globalRequest(frame::fn::kGlblExtraEnqRequest);
      break;
    case wire::kCommitting:
      if (w->job != nullptr) w->job->committing = true;
      break;
    case wire::kStartTaken:
      if (w->job != nullptr) {
        w->job->taken = true;
        w->job->request.tranid = n.text;
        w->job->request.origin = n.origin;
        region_.globalRequest(frame::fn::kGlblTaskInitialisation, n.text);
      }
      break;
  }
}

void Supervisor::workerConverses(size_t wi, const msg::Converse& converse) {
  Worker& w = workers_[wi];
  Client* c =
      w.job != nullptr && w.job->from == JobFrom::kTerminal ? client(w.job->client) : nullptr;
  if (c == nullptr) {
    // Nobody to ask: the task's RECEIVE fails.
    w.peer.send(msg::ConverseInput{});
    return;
  }
  c->conversing = static_cast<int>(wi);
  w.conversingWith = c->id;
  c->peer.send(msg::Output{converse.screen});
  c->peer.send(msg::InputWanted{});
}

void Supervisor::workerResult(Worker* w, msg::Result* done) {
  if (w->job == nullptr) return;
  std::unique_ptr<Job> job = std::move(w->job);
  w->conversingWith = 0;
  w->enqueueWaits = false;
  const TaskResult& result = done->result;
  const std::string& tranid = done->tranid;
  if (done->found) ++w->tasksRun;
  if (job->kind == wire::kJobStart && done->found) startDone(done->origin);
  // Every START the task committed is run in turn, each as a task of its own.
  if (result.startsQueued > 0) pendingStarts_[done->origin] += result.startsQueued;
  for (uint32_t i = 0; i < result.startsQueued; ++i) {
    region_.globalRequest(frame::fn::kGlblStartTask);
    queueStartJob(/*drain=*/false, /*first=*/false);
  }
  for (uint32_t o : result.startsCancelled) startDone(o);
  if (job->from == JobFrom::kTerminal) {
    if (Client* c = client(job->client)) {
      c->conversing = -1;
      if (!result.ran)
        endTerminalTask(c, wire::kNotRun, "",
                        "transaction " + tranid + " could not run: its program cannot be loaded",
                        &result);
      else if (result.abended)
        endTerminalTask(c, wire::kAbended, result.abendCode,
                        "task " + tranid + " abended with code " + result.abendCode, &result);
      else
        endTerminalTask(c, wire::kEndedNormally, "", "", &result);
      c->peer.flush();  // the terminal first; the end is accounted after
    }
  } else if (job->from == JobFrom::kList) {
    listTaskEnded();
  } else if (job->drain && done->found) {
    // STARTs left by an earlier run: one after the other until none waits.
    queueStartJob(/*drain=*/true, /*first=*/false);
  }
  if (done->found) region_.globalRequest(frame::fn::kGlblTaskTermination, tranid);
  answerStartWaiters();
}

void Supervisor::workerGone(size_t wi) {
  Worker& w = workers_[wi];
  int status = 0;
  pid_t pid = w.pid;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(w.peer.fd);
  std::string how = WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                        : "with exit code " + std::to_string(WEXITSTATUS(status));
  std::unique_ptr<Job> job = std::move(w.job);
  bool quitting = w.quitting;
  bool wasReady = w.ready;
  w = Worker();
  if (!wasReady && !quitting) {
    // A worker that cannot even start (its region unreadable, say): the server does not come
    // up; once it runs, the slot is tried again later, more slowly each time it fails.
    region_.writeOperator("ORVO worker " + std::to_string(pid) + " could not start: it ended " +
                          how + " (see orvo.log)");
    if (phase_ == Phase::kStarting) {
      if (readyFd_ >= 0) {
        std::string why = "a worker could not start (see " + region_.directory() + "/orvo.log)";
        if (write(readyFd_, why.data(), why.size()) < 0) {
        }
      }
      running_ = false;
    } else if (phase_ != Phase::kDraining && phase_ != Phase::kDone) {
      scheduleRespawn(wi, /*failed=*/true);
    }
    return;
  }
  if (job != nullptr) {
    if (phase_ == Phase::kShutdownList || phase_ == Phase::kDraining) clean_ = false;
    std::string tranid = job->request.tranid.empty() ? "????" : job->request.tranid;
    // Once the task has begun to commit, its work may stand: nobody can say it abended.
    const char* code = job->runaway ? kRunawayAbend : kWorkerEndedAbend;
    std::string message =
        job->committing
            ? "outcome unknown: task " + tranid + "'s worker (pid " + std::to_string(pid) +
                  ") ended " + how + " after the task began to commit its work"
        : job->runaway
            ? "task " + tranid + " ran past its limit of " + std::to_string(runaway_.count()) +
                  " s: its worker (pid " + std::to_string(pid) + ") was ended (abend " + code + ")"
            : "task " + tranid + " ended abnormally: its worker (pid " + std::to_string(pid) +
                  ") ended " + how + " (abend " + code + ")";
    region_.writeOperator("ORVO " + message);
    if (job->kind == wire::kJobTask || job->taken)
      region_.globalRequest(frame::fn::kGlblTaskTermination, job->request.tranid);
    if (job->from == JobFrom::kTerminal) {
      if (Client* c = client(job->client)) {
        c->conversing = -1;
        if (job->committing)
          endTerminalTask(c, wire::kOutcomeUnknown, "", message, nullptr);
        else
          endTerminalTask(c, wire::kAbended, code, message, nullptr);
      }
    } else if (job->from == JobFrom::kList) {
      listTaskEnded();
    } else if (!job->taken) {
      // The worker died before it took a START: the START still waits; another job runs it.
      queueStartJob(/*drain=*/false, /*first=*/true);
    }
    // What the task committed before its worker died, STARTs included, was never reported,
    // and a START it ran is run again unless its work was committed: the waiting STARTs are
    // looked for afresh.
    if (job->request.origin != 0) uncertain_.insert(job->request.origin);
    bool scanQueued = std::any_of(queue_.begin(), queue_.end(), [](const auto& q) {
      return q->kind == wire::kJobStart && q->drain;
    });
    if (!scanQueued) queueStartJob(/*drain=*/true, /*first=*/false);
  } else if (!quitting && phase_ != Phase::kDone) {
    region_.writeOperator("ORVO worker " + std::to_string(pid) + " ended " + how);
  }
  if (!quitting && phase_ != Phase::kDraining && phase_ != Phase::kDone) {
    if (spawnWorker(wi)) {
      region_.writeOperator("ORVO worker " + std::to_string(pid) + " replaced by worker " +
                            std::to_string(workers_[wi].pid));
    } else {
      region_.writeOperator("ORVO worker " + std::to_string(pid) +
                            " cannot be replaced yet: " + std::strerror(errno) + "; trying again");
      scheduleRespawn(wi, /*failed=*/true);
    }
  }
  answerStartWaiters();
}

constexpr auto kFirstRespawnDelay = std::chrono::milliseconds(100);
constexpr auto kMaxRespawnDelay = std::chrono::seconds(5);

void Supervisor::scheduleRespawn(size_t slot, bool failed) {
  Respawn& r = respawn_[slot];
  if (failed) ++r.failures;
  auto delay = kFirstRespawnDelay * (1 << std::min(r.failures > 0 ? r.failures - 1 : 0, 6));
  r.at = Clock::now() + std::min<Clock::duration>(delay, kMaxRespawnDelay);
  r.due = true;
}

void Supervisor::respawnDue() {
  Clock::time_point now = Clock::now();
  for (size_t i = 0; i < respawn_.size(); ++i) {
    Respawn& r = respawn_[i];
    if (!r.due || r.at > now) continue;
    r.due = false;
    if (phase_ == Phase::kDraining || phase_ == Phase::kDone || workers_[i].pid > 0) continue;
    if (spawnWorker(i)) {
      region_.writeOperator("ORVO worker " + std::to_string(workers_[i].pid) + " started again");
    } else {
      scheduleRespawn(i, /*failed=*/true);
    }
  }
}

constexpr auto kRegionCheckInterval = std::chrono::seconds(1);

// A task that runs past the limit holds its worker for good (a loop in its program): the
// worker is ended for it, which rolls its unit of work back, and replaced.
void Supervisor::endRunaways() {
  if (runaway_.count() <= 0) return;
  Clock::time_point now = Clock::now();
  for (Worker& w : workers_) {
    if (w.pid <= 0 || w.job == nullptr || w.job->runaway || w.conversingWith != 0) continue;
    if (now - w.job->running < runaway_) continue;
    w.job->runaway = true;
    kill(w.pid, SIGKILL);
  }
}

bool Supervisor::regionStillThere() {
  regionCheckedAt_ = Clock::now();
  struct stat now;
  return ::stat(region_.directory().c_str(), &now) == 0 && now.st_ino == regionAt_.st_ino &&
         now.st_dev == regionAt_.st_dev;
}

int Supervisor::nextTimer() const {
  Clock::time_point next = regionCheckedAt_ + kRegionCheckInterval;
  for (const Respawn& r : respawn_)
    if (r.due) next = std::min(next, r.at);
  if (descriptorsShort_) next = std::min(next, acceptPausedUntil_);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

// ---- clients ----

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void Supervisor::accept() {
  for (;;) {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      // The connection stays in the listen queue: the socket would be ready again at once, so
      // it is left alone for a while rather than polled in a loop.
      if (!descriptorsShort_) {
        // The console log itself may not open now: orvo.log (open already) hears it too.
        std::fprintf(stderr, "orvo: out of file descriptors: new clients wait\n");
        region_.writeOperator("ORVO out of file descriptors: new clients wait");
      }
      descriptorsShort_ = true;
      acceptPausedUntil_ = Clock::now() + kAcceptPause;
      return;
    }
    if (fd < 0) return;
    descriptorsShort_ = false;
    // Only the server's own user may use it, whatever the socket's mode says.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      std::string no = msg::encode(msg::Refused{"this server belongs to another user (uid " +
                                                std::to_string(geteuid()) + ")"});
      ::send(fd, no.data(), no.size(), MSG_NOSIGNAL);
      region_.writeOperator("ORVO refused a client of uid " + std::to_string(cred.uid));
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->peer.fd = fd;
    c->id = nextClient_++;
    clients_[c->id] = std::move(c);
  }
}

std::string Supervisor::newTermid() {
  // "T" and three base-36 digits, the first one no live terminal holds.
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (;;) {
    uint32_t n = nextTermid_++ % (36 * 36 * 36);
    std::string id = {'T', digits[n / 1296], digits[n / 36 % 36], digits[n % 36]};
    bool used = std::any_of(clients_.begin(), clients_.end(),
                            [&](const auto& c) { return c.second->termid == id; });
    if (!used) return id;
  }
}

void Supervisor::input(Client* c, msg::Input& in) {
  const TerminalInput& terminal = in.terminal;
  if (!c->terminal) {
    c->terminal = true;
    c->termid = newTermid();
    region_.globalRequest(frame::fn::kGlblTerminalAttach, c->termid);
  }
  if (c->conversing >= 0) {
    // A conversational task waits for exactly this.
    Worker& w = workers_[static_cast<size_t>(c->conversing)];
    c->conversing = -1;
    w.conversingWith = 0;
    if (w.job != nullptr) w.job->running = Clock::now();
    w.peer.send(msg::ConverseInput{true, terminal});
    return;
  }
  if (c->busy) {
    c->peer.send(msg::Refused{"a task of terminal " + c->termid + " is still running"});
    return;
  }
  if (phase_ == Phase::kShutdownList || phase_ == Phase::kDraining || phase_ == Phase::kDone) {
    endTerminalTask(c, wire::kNotRun, "", "the server is stopping", nullptr);
    return;
  }
  c->waitStarted = in.waitStarted;
  auto job = std::make_unique<Job>();
  job->from = JobFrom::kTerminal;
  job->client = c->id;
  TaskRequest& q = job->request;
  q.input = terminal;
  q.origin = static_cast<uint32_t>(c->id);
  q.code = StartCode::kTerminalData;
  if (!c->nextTranid.empty()) {
    // The conversation goes on: the transaction the last task named, with its commarea.
    q.tranid = c->nextTranid;
    q.commarea = c->commarea;
  } else {
    // The first four characters name the transaction; the task receives the whole line.
    q.tranid = terminal.data.substr(0, std::min<size_t>(4, terminal.data.find(' ')));
    if (q.tranid.empty() || region_.definitions().transaction(q.tranid) == nullptr) {
      std::string name = q.tranid.empty() ? std::string("(none)") : q.tranid;
      endTerminalTask(c, wire::kNotRun, "", "transaction " + name + " is not defined", nullptr);
      return;
    }
  }
  c->busy = true;
  queue_.push_back(std::move(job));
}

void Supervisor::endTerminalTask(Client* c, wire::Outcome outcome, const std::string& abendCode,
                                 const std::string& message, const TaskResult* result) {
  c->busy = false;
  if (result != nullptr && outcome == wire::kEndedNormally) {
    c->nextTranid = result->nextTranid;
    c->commarea = result->nextTranid.empty() ? std::vector<uint8_t>() : result->nextCommarea;
  } else {
    c->nextTranid.clear();
    c->commarea.clear();
  }
  if (result != nullptr && result->screen.shows()) c->peer.send(msg::Output{result->screen});
  c->peer.send(msg::TaskEnded{outcome, abendCode, message, c->termid, c->nextTranid});
}

void Supervisor::answerStartWaiters() {
  // When nothing is queued or running, no START can be outstanding any more (one taken by
  // another server of the region, say): every waiter gets its answer.
  if (queue_.empty() && activeTasks() == 0) {
    pendingStarts_.clear();
    uncertain_.clear();
  }
  if (!uncertain_.empty()) {
    // Any START job still to run, or running without having said which START it took, may be
    // one of an uncertain origin's: with none, the scan queued at the death has found every
    // START that waits, and only those running are left.
    auto startJob = [](const std::unique_ptr<Job>& j) {
      return j != nullptr && j->kind == wire::kJobStart;
    };
    bool open = std::any_of(queue_.begin(), queue_.end(), startJob) ||
                std::any_of(workers_.begin(), workers_.end(),
                            [&](const Worker& w) { return startJob(w.job) && !w.job->taken; });
    for (auto o = uncertain_.begin(); o != uncertain_.end() && !open;) {
      bool runs = std::any_of(workers_.begin(), workers_.end(), [&](const Worker& w) {
        return startJob(w.job) && w.job->request.origin == *o;
      });
      if (runs) {
        ++o;
        continue;
      }
      pendingStarts_.erase(*o);
      o = uncertain_.erase(o);
    }
  }
  for (auto& [id, c] : clients_) {
    if (!c->waitStarted || c->busy) continue;
    if (pendingStarts_.count(static_cast<uint32_t>(id)) != 0) continue;
    if (uncertain_.count(static_cast<uint32_t>(id)) != 0) continue;
    c->waitStarted = false;
    c->peer.send(msg::StartedEnded{});
  }
}

void Supervisor::clientFrame(Client* c, const wire::Frame& f) {
  msg::Message m;
  if (!msg::decode(f, &m)) {
    c->peer.send(msg::Refused{f.type == wire::kInput ? "malformed input" : "unknown request"});
  } else if (auto* in = std::get_if<msg::Input>(&m)) {
    input(c, *in);
  } else if (std::holds_alternative<msg::StatusAsk>(m)) {
    c->peer.send(msg::StatusText{statusText()});
  } else if (auto* stop = std::get_if<msg::Stop>(&m)) {
    c->stopper = true;
    beginStop(static_cast<int>(stop->timeoutSeconds));
  } else {
    c->peer.send(msg::Refused{"unknown request"});
  }
}

void Supervisor::clientGone(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = *it->second;
  if (c.conversing >= 0) {
    // The task that waits for this terminal learns that it has gone.
    Worker& w = workers_[static_cast<size_t>(c.conversing)];
    w.conversingWith = 0;
    w.peer.send(msg::ConverseInput{});
  }
  if (c.terminal) region_.globalRequest(frame::fn::kGlblTerminalDetach, c.termid);
  // Its queued task no longer has anyone to tell.
  for (auto q = queue_.begin(); q != queue_.end();) {
    if ((*q)->from == JobFrom::kTerminal && (*q)->client == id)
      q = queue_.erase(q);
    else
      ++q;
  }
  ::close(c.peer.fd);
  clients_.erase(it);
}

std::string Supervisor::statusText() {
  auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
  const char* ns = std::getenv("VEXA_NAMESPACE");
  size_t terminals = 0;
  for (auto& [id, c] : clients_) terminals += c->terminal;
  // Each line is built whole, however long the region's path.
  std::string s = "server    pid " + std::to_string(getpid()) + ", up " + std::to_string(up) +
                  " s\nregion    " + region_.directory() + "\nnamespace " +
                  (ns != nullptr ? ns : "") + "\ntasks     " + std::to_string(queue_.size()) +
                  " queued, " + std::to_string(activeTasks()) + " active (at most " +
                  std::to_string(maxTasks_) + ")\nterminals " + std::to_string(terminals) +
                  "\nworkers   " + std::to_string(workers_.size()) + "\n";
  for (const Worker& w : workers_) {
    if (w.pid <= 0) {
      s += "  no process: a worker is started again shortly\n";
      continue;
    }
    std::string current = w.job == nullptr                ? "idle"
                          : w.job->request.tranid.empty() ? "running a START"
                                                          : "running " + w.job->request.tranid;
    if (w.conversingWith != 0) current += " (waiting for its terminal)";
    if (w.enqueueWaits) current += " (waited for an ENQ)";
    char line[96];
    std::snprintf(line, sizeof line, "  pid %-8d tasks run %-10llu ", static_cast<int>(w.pid),
                  static_cast<unsigned long long>(w.tasksRun));
    s += line + current + "\n";
  }
  return s;
}

// ---- lists and stop ----

void Supervisor::queueListProgram(const std::vector<std::string>& list, size_t at,
                                  const char* tranid) {
  if (at >= list.size()) {
    listRunning_ = false;
    listTaskEnded();
    return;
  }
  auto job = std::make_unique<Job>();
  job->from = JobFrom::kList;
  job->request.tranid = tranid;
  job->request.program = list[at];
  job->request.code = StartCode::kUser;
  listRunning_ = true;
  queue_.push_back(std::move(job));
}

// A list program has ended (or the list was empty): the next one, or the next phase.
void Supervisor::listTaskEnded() {
  if (phase_ == Phase::kStartupList) {
    if (listRunning_ && ++listAt_ < startupList_.size()) {
      queueListProgram(startupList_, listAt_, kStartupTranid);
      return;
    }
    listRunning_ = false;
    phase_ = Phase::kRunning;
    if (readyFd_ >= 0) {
      std::string ok = "ready";
      if (write(readyFd_, ok.data(), ok.size()) < 0) {
      }
      ::close(readyFd_);
      readyFd_ = -1;
    }
    region_.writeOperator("ORVO server for " + region_.directory() + " is up with " +
                          std::to_string(workers_.size()) + " workers");
  } else if (phase_ == Phase::kShutdownList) {
    if (listRunning_ && ++listAt_ < shutdownList_.size()) {
      queueListProgram(shutdownList_, listAt_, kShutdownTranid);
      return;
    }
    listRunning_ = false;
    phase_ = Phase::kDraining;
  }
}

void Supervisor::beginStop(int timeout) {
  if (phase_ == Phase::kShutdownList || phase_ == Phase::kDraining || phase_ == Phase::kDone)
    return;
  deadline_ = Clock::now() + std::chrono::seconds(std::max(timeout, 0));
  region_.writeOperator("ORVO server for " + region_.directory() + " is stopping");
  // Tasks that have not begun do not run; their terminals are told.
  std::deque<std::unique_ptr<Job>> keep;
  for (auto& job : queue_) {
    if (job->from == JobFrom::kTerminal) {
      if (Client* c = client(job->client))
        endTerminalTask(c, wire::kNotRun, "", "the server is stopping", nullptr);
    } else if (job->from == JobFrom::kList) {
      keep.push_back(std::move(job));
    }
  }
  queue_ = std::move(keep);
  phase_ = Phase::kShutdownList;
  listAt_ = 0;
  queueListProgram(shutdownList_, 0, kShutdownTranid);
}

void Supervisor::stepStop() {
  if (phase_ != Phase::kShutdownList && phase_ != Phase::kDraining) return;
  bool late = Clock::now() >= deadline_;
  if (phase_ == Phase::kShutdownList && !late) return;
  if (activeTasks() > 0 && !late) return;
  // Tasks still running at the deadline are ended.
  for (Worker& w : workers_) {
    if (w.pid > 0 && w.job != nullptr && late) {
      clean_ = false;
      kill(w.pid, SIGKILL);
    }
  }
  if (late && activeTasks() > 0) {
    phase_ = Phase::kDraining;
    return;  // their ends arrive as workers gone; then the rest
  }
  phase_ = Phase::kDone;
}

// How long the answers to the clients that stopped the server may take to go out.
constexpr auto kFinalReplyTime = std::chrono::seconds(2);

void Supervisor::finish() {
  // Every worker ends; one that does not within 5 s is killed.
  for (Worker& w : workers_) {
    if (w.pid <= 0) continue;
    w.quitting = true;
    w.peer.send(msg::Quit{});
    w.peer.flush();
  }
  auto until = Clock::now() + std::chrono::seconds(5);
  for (Worker& w : workers_) {
    if (w.pid <= 0) continue;
    int status;
    for (;;) {
      pid_t got = waitpid(w.pid, &status, WNOHANG);
      if (got == w.pid || (got < 0 && errno != EINTR)) break;
      if (Clock::now() >= until) {
        kill(w.pid, SIGKILL);
        clean_ = false;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      usleep(2000);
    }
    ::close(w.peer.fd);
    w.pid = -1;
  }
  unlink(kSocketName);
  ::close(listen_);
  region_.writeOperator(std::string("ORVO server for ") + region_.directory() + " stopped" +
                        (clean_ ? "" : " (tasks were ended)"));
  // The stoppers' answers go out within a deadline: one that does not read them does not keep
  // the region locked (the lock goes with this process).
  auto deadline = Clock::now() + kFinalReplyTime;
  for (auto& [id, c] : clients_) {
    if (!c->stopper) continue;
    c->peer.send(msg::Stopped{clean_, clean_ ? "stopped" : "stopped; running tasks were ended"});
    while (c->peer.flush() && !c->peer.out.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{c->peer.fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    }
  }
  // The stopper sees the end of the stream when this process has ended.
}

// What may wait for a client to read it: a client that asks and never reads is dropped once
// its replies pass this, instead of growing the supervisor without bound.
constexpr size_t kMaxClientBacklog = size_t{4} << 20;

void Supervisor::flushAll() {
  for (Worker& w : workers_)
    if (w.pid > 0 && !w.peer.out.empty()) w.peer.flush();  // a dead one is seen by its reads
  std::vector<uint64_t> gone;
  for (auto& [id, c] : clients_) {
    if (c->peer.out.empty()) continue;
    if (!c->peer.flush()) {
      gone.push_back(id);
    } else if (c->peer.out.size() > kMaxClientBacklog) {
      region_.writeOperator("ORVO client " + std::to_string(id) +
                            " dropped: it does not read its replies (" +
                            std::to_string(c->peer.out.size()) + " bytes waiting)");
      gone.push_back(id);
    }
  }
  for (uint64_t id : gone) clientGone(id);
}

int Supervisor::run() {
  workers_.resize(wanted_);
  respawn_.resize(wanted_);
  ::stat(region_.directory().c_str(), &regionAt_);
  regionCheckedAt_ = Clock::now();
  for (size_t i = 0; i < wanted_; ++i)
    if (!spawnWorker(i)) {
      std::fprintf(stderr, "orvo: cannot start a worker: %s\n", std::strerror(errno));
      return 1;
    }
  std::vector<pollfd> fds;
  std::vector<std::pair<int, uint64_t>> owners;  // -1 listen, -2 signals, 0.. worker, client id
  while (phase_ != Phase::kDone && running_) {
    fds.clear();
    owners.clear();
    bool acceptNow = !descriptorsShort_ || Clock::now() >= acceptPausedUntil_;
    if (phase_ != Phase::kDraining && acceptNow) {
      fds.push_back({listen_, POLLIN, 0});
      owners.push_back({-1, 0});
    }
    fds.push_back({gSignalPipe[0], POLLIN, 0});
    owners.push_back({-2, 0});
    for (size_t i = 0; i < workers_.size(); ++i) {
      if (workers_[i].pid <= 0) continue;
      fds.push_back({workers_[i].peer.fd,
                     static_cast<short>(POLLIN | (workers_[i].peer.out.empty() ? 0 : POLLOUT)), 0});
      owners.push_back({static_cast<int>(i), 0});
    }
    for (auto& [id, c] : clients_) {
      fds.push_back(
          {c->peer.fd, static_cast<short>(POLLIN | (c->peer.out.empty() ? 0 : POLLOUT)), 0});
      owners.push_back({-3, id});
    }
    int timeout = phase_ == Phase::kShutdownList || phase_ == Phase::kDraining ? 50 : -1;
    int timer = nextTimer();
    if (timer >= 0 && (timeout < 0 || timer < timeout)) timeout = timer;
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return 1;
    for (size_t k = 0; n > 0 && k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto [who, id] = owners[k];
      if (who == -1) {
        accept();
      } else if (who == -2) {
        char sig[16];
        ssize_t got = read(gSignalPipe[0], sig, sizeof sig);
        for (ssize_t i = 0; i < got; ++i)
          if (sig[i] != SIGCHLD) beginStop(kDefaultStopTimeout);
      } else if (who >= 0) {
        Worker& w = workers_[static_cast<size_t>(who)];
        bool alive = (fds[k].revents & POLLOUT) == 0 || w.peer.flush();
        if (alive && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) alive = w.peer.fill();
        wire::Frame f;
        bool bad = false;
        size_t at = 0;
        msg::Message m;
        while (wire::takeFrame(w.peer.in, &at, &f, &bad))
          if (msg::decode(f, &m)) workerMessage(static_cast<size_t>(who), m);
        w.peer.in.erase(0, at);
        if (!alive || bad) workerGone(static_cast<size_t>(who));
      } else {
        Client* c = client(id);
        if (c == nullptr) continue;
        bool alive = (fds[k].revents & POLLOUT) == 0 || c->peer.flush();
        if (alive && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) alive = c->peer.fill();
        wire::Frame f;
        bool bad = false;
        size_t at = 0;
        while (alive && client(id) != nullptr && wire::takeFrame(c->peer.in, &at, &f, &bad))
          clientFrame(c, f);
        if (client(id) != nullptr) c->peer.in.erase(0, at);
        if (!alive || bad) clientGone(id);
      }
    }
    respawnDue();
    endRunaways();
    if (Clock::now() - regionCheckedAt_ >= kRegionCheckInterval && !regionStillThere()) {
      std::fprintf(stderr, "orvo: the region directory %s has gone: the server ends\n",
                   region_.directory().c_str());
      region_.writeOperator("ORVO the region directory " + region_.directory() +
                            " has gone: the server ends");
      clean_ = false;
      break;
    }
    answerStartWaiters();
    dispatch();
    stepStop();
    flushAll();
  }
  finish();
  return running_ ? 0 : 1;
}

// Binds the control socket in the current directory (the region), readable and writable by
// the server's user alone.
int bindSocket(std::string* error) {
  unlink(kSocketName);  // a stale socket of a dead server: the lock is ours now
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

int start(const StartOptions& options) {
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
  std::string dir = resolved;
  // A write past a file-size limit fails (EFBIG) instead of ending the process: the server and
  // its workers (which inherit this) survive a full log, and a commit that cannot be written
  // is a task's abend (ORCF).
  signal(SIGXFSZ, SIG_IGN);
  if (options.workers < 1 || options.workers > 64) {
    std::fprintf(stderr, "orvo: --workers must be from 1 to 64\n");
    return 2;
  }
  // One server per region: the lock is held for the server's lifetime and released by the
  // kernel when it ends, however it ends.
  std::string why;
  int lock = openRegularFile(dir + "/" + kLockName, O_RDWR | O_CREAT, 0600, &why);
  if (lock < 0) {
    std::fprintf(stderr, "orvo: %s\n", why.c_str());
    return 1;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {};
    if (pread(lock, pid, sizeof pid - 1, 0) < 0) pid[0] = '\0';
    std::fprintf(stderr, "orvo: a server is already running for %s (pid %d)\n", dir.c_str(),
                 std::atoi(pid));
    return 4;
  }
  if (std::getenv("VEXA_NAMESPACE") == nullptr)
    setenv("VEXA_NAMESPACE", regionNamespace(dir).c_str(), 1);
  int space = holdNamespace(dir, &why);
  if (space < 0) {
    std::fprintf(stderr, "orvo: %s\n", why.c_str());
    return 1;
  }
  // The server's standard error, opened here so that the caller hears what is wrong with it.
  int log = -1;
  if (!options.foreground) {
    log = openRegularFile(dir + "/orvo.log", O_WRONLY | O_CREAT | O_APPEND, 0600, &why);
    if (log < 0) {
      releaseNamespace(space);
      std::fprintf(stderr, "orvo: %s\n", why.c_str());
      return 1;
    }
  }
  // Programs the tasks start by the system's names ("klvbtren.exe") are the built ones beside
  // orvo; the command processor is COMSPEC, /bin/sh unless the user names another.
  std::string bin = exePath().substr(0, exePath().rfind('/'));
  const char* path = std::getenv("VEXA_PATH");
  setenv("VEXA_PATH",
         (bin + (path != nullptr && *path != '\0' ? ":" + std::string(path) : "")).c_str(), 1);
  setenv("COMSPEC", std::getenv("COMSPEC") != nullptr ? std::getenv("COMSPEC") : "/bin/sh", 1);

  int ready[2] = {-1, -1};
  if (!options.foreground) {
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      // The caller returns once the server is up, or with its reason for not starting.
      ::close(ready[1]);
      ::close(lock);
      ::close(space);
      ::close(log);
      std::string got;
      char buf[512];
      for (;;) {
        ssize_t n = read(ready[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (got == "ready") {
        std::printf("orvo: server for %s started (pid %d, namespace %s, %d workers)\n", dir.c_str(),
                    static_cast<int>(child), std::getenv("VEXA_NAMESPACE"), options.workers);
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
    dup2(log, 2);
    ::close(log);
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(lock, 0) != 0 || pwrite(lock, pid.data(), pid.size(), 0) < 0) {
  }
  auto fail = [&](const std::string& why) {
    releaseNamespace(space);
    if (ready[1] >= 0) {
      if (write(ready[1], why.data(), why.size()) < 0) {
      }
    } else {
      std::fprintf(stderr, "orvo: %s\n", why.c_str());
    }
    return 1;
  };

  Region region;
  std::string error;
  if (!region.open(dir, &error)) return fail(error);
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make a pipe");
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) catchSignal(s);
  int listenFd = bindSocket(&error);
  if (listenFd < 0) return fail(error);
  if (options.foreground)
    std::printf("orvo: server for %s starting (pid %d, namespace %s, %d workers)\n", dir.c_str(),
                static_cast<int>(getpid()), std::getenv("VEXA_NAMESPACE"), options.workers);
  Supervisor supervisor(&region, listenFd, options.workers, ready[1]);
  int rc = supervisor.run();
  releaseNamespace(space);
  return rc;
}

}  // namespace host::server
