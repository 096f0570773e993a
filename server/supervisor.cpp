// The supervisor of the running server: its loop, its workers, the notices they leave on the
// board, and the server's lifecycle (phases, the start-up and shutdown lists, stop).
#include "server/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/protocol.h"
#include "server/server.h"
#include "server/server_parts.h"

namespace host::server {

bool Peer::flush() {
  while (!out.empty()) {
    size_t part = std::min(out.size(), wire::kMaxRecord);
    ssize_t n = ::send(fd, out.data(), part, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

bool Peer::fill() {
  for (int round = 0; round < 16; ++round) {
    ssize_t n = wire::readRecord(fd, &in, nullptr, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
  }
  return true;
}

namespace {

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

// A worker slot as the supervisor sees it; what its task is lives on the board.
struct Worker {
  Peer channel;
  pid_t pid = -1;
  bool ready = false;
  bool quitting = false;
  bool runaway = false;   // its task ran past the runaway limit: it was ended for it
  uint64_t job = 0;       // the job handed to it and not yet ended
  uint64_t lastDone = 0;  // the number of the last task it said has ended
};

// How long the supervisor goes on looking at the notice rings after a doorbell before it
// sleeps until the next: the notices of busy workers are taken in batches.
constexpr auto kLinger = std::chrono::milliseconds(2);
constexpr auto kFirstRespawnDelay = std::chrono::milliseconds(100);
constexpr auto kMaxRespawnDelay = std::chrono::seconds(5);
constexpr auto kRegionCheckInterval = std::chrono::seconds(1);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long the answers to the clients that stopped the server may take to go out.
constexpr auto kFinalReplyTime = std::chrono::seconds(2);
// What may wait for a client to read it: a client that asks and never reads is dropped once
// its replies pass this, instead of growing the supervisor without bound.
constexpr size_t kMaxClientBacklog = size_t{4} << 20;
// Workers that wait on one set of terminals: more contend for the set's lock in the kernel
// more than they gain.
constexpr size_t kWorkersPerSet = 4;
// Connections that are not terminals (yet): status, stop, and ones that have sent nothing.
constexpr size_t kMaxClients = 64;

class Supervisor {
 public:
  Supervisor(Region* region, int listenFd, int workers, int readyFd, Board* board, int boardId);
  int run();

 private:
  // ---- workers ----
  bool spawnWorker(size_t slot);
  void workerReadable(size_t w, short revents);
  // A worker's end: what it was doing is settled, and its slot gets a new worker.
  struct DeadWorker {
    pid_t pid;
    std::string how;  // "by signal 9", "with exit code 1"
    bool runaway;
    uint64_t handed;  // the job handed to it and not yet ended, 0 once settled
  };
  void workerGone(size_t w);
  void workerNeverStarted(size_t w, const DeadWorker& dead);
  void taskOfDeadWorkerEnded(size_t w, DeadWorker* dead);
  void inputOfDeadWorkerNotRun(size_t w, const DeadWorker& dead);
  void replaceWorker(size_t w, const DeadWorker& dead);
  void scheduleRespawn(size_t slot, bool failed);
  void respawnDue();
  void endRunaways();
  void tellWorkers(const msg::Message& m);
  // Brings a worker to its channel: what the supervisor sent goes out, and the worker is
  // woken if it waits for the terminals.
  void nudge(size_t w);
  bool openTerminalFor(size_t w, uint32_t slot, const Terminal& t);
  bool idle(size_t w) const;
  size_t activeTasks() const;
  void dispatch();
  // ---- notices ----
  bool takeNotices();
  void notice(size_t w, const msg::Message& m);
  void taskDone(size_t w, const msg::TaskDone& d);
  void countStarts(uint32_t origin, uint32_t queued, const std::vector<uint32_t>& cancelled);
  void answerStartWaiters();
  // ---- connections ----
  void accept();
  void connectionReadable(uint64_t id);
  void clientMessage(Connection* c, const wire::Frame& f);
  void heldTerminalReadable(uint32_t slot, short revents = POLLIN);
  void detach(uint32_t slot);
  std::string statusText();
  void flushAll();
  // ---- the loop ----
  struct PollSet;
  void gather(PollSet* set);
  int sleepTimeout();
  void serveReady(const PollSet& set);
  // ---- lifecycle ----
  void allReady();
  void queueListProgram(const std::vector<std::string>& list, size_t at, const char* tranid);
  void listTaskEnded();
  void beginStop(int timeout);
  void takeBackTerminals();
  void stepStop();
  void finish();
  bool regionStillThere();
  int nextTimer() const;

  Region& region_;
  Board& board_;
  int boardId_;
  // The sets of terminals the workers wait on, one for each kWorkersPerSet workers: a worker
  // waits on set (its slot % the number of sets), a terminal is in set (its slot % the same).
  std::vector<int> sets_;
  int listen_;
  size_t wanted_;
  int readyFd_;
  int maxTasks_ = 10;
  std::chrono::seconds runaway_{0};  // 0: no limit
  std::vector<std::string> startupList_, shutdownList_;
  Clock::time_point started_;
  std::string exe_;

  std::vector<Worker> workers_;
  JobQueue jobs_;
  Terminals terminals_;
  std::map<uint64_t, std::unique_ptr<Connection>> clients_;
  uint64_t nextClient_ = 1;
  Clock::time_point lingerUntil_;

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
  // Out of descriptors: new connections wait in the listen queue until then.
  Clock::time_point acceptPausedUntil_;
  bool descriptorsShort_ = false;
  // The region's directory, as the server started in it: once it is gone (removed, or another
  // directory under its name), the server cannot be reached or write anything, and ends.
  struct stat regionAt_ {};
  Clock::time_point regionCheckedAt_;
};

Supervisor::Supervisor(Region* region, int listenFd, int workers, int readyFd, Board* board,
                       int boardId)
    : region_(*region),
      board_(*board),
      boardId_(boardId),
      listen_(listenFd),
      readyFd_(readyFd),
      terminals_(region, board) {
  const Definitions& d = region_.definitions();
  maxTasks_ = d.system().maxTasks;
  // At most max_tasks tasks run at once: the pool has no more workers than that.
  wanted_ = std::min<size_t>(static_cast<size_t>(workers), static_cast<size_t>(maxTasks_));
  for (size_t i = 0; i < (wanted_ + kWorkersPerSet - 1) / kWorkersPerSet; ++i)
    sets_.push_back(epoll_create1(EPOLL_CLOEXEC));
  terminals_.useSets(sets_);
  runaway_ = std::chrono::seconds(d.system().runawaySeconds);
  startupList_ = d.system().startup;
  shutdownList_ = d.system().shutdown;
  // A region that names no list runs Kelvor's list programs when it defines them (its
  // definitions include defs/kelvor.toml): the monitor then starts and reports by itself.
  if (startupList_.empty() && d.program(kDefaultStartupProgram) != nullptr)
    startupList_ = {kDefaultStartupProgram};
  if (shutdownList_.empty() && d.program(kDefaultShutdownProgram) != nullptr)
    shutdownList_ = {kDefaultShutdownProgram};
  started_ = Clock::now();
  exe_ = exePath();
}

// ---- workers ----

bool Supervisor::spawnWorker(size_t slot) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // A fresh board for the slot (what a dead worker left has been taken in).
  WorkerBoard& b = board_.workers[slot];
  b.~WorkerBoard();
  new (&b) WorkerBoard();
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
    if (dup2(sv[1], 3) < 0 || dup2(sets_[slot % sets_.size()], 4) < 0) _exit(127);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
      struct sigaction old {};
      sigaction(s, nullptr, &old);
      if (old.sa_handler != SIG_IGN) signal(s, SIG_DFL);
    }
    std::string number = std::to_string(slot), board = std::to_string(boardId_);
    execl(exe_.c_str(), "orvo", "worker-process", number.c_str(), board.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(sv[1]);
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  Worker& w = workers_[slot];
  w = Worker();
  w.channel.fd = sv[0];
  w.pid = pid;
  // It serves every terminal there is.
  bool all = true;
  terminals_.forEach([&](uint32_t s, Terminal& t) { all = all && openTerminalFor(slot, s, t); });
  if (!all) kill(pid, SIGKILL);  // its channel does not take them: it is seen gone
  return true;
}

bool Supervisor::openTerminalFor(size_t w, uint32_t slot, const Terminal& t) {
  Worker& worker = workers_[w];
  if (worker.pid <= 0) return true;
  if (!worker.channel.flush()) return false;  // what went before goes first
  std::string frame = msg::encode(msg::TerminalOpened{slot, t.generation});
  auto until = Clock::now() + kReplyDeadline;
  for (;;) {
    if (worker.channel.out.empty() &&
        wire::sendWithDescriptor(worker.channel.fd, frame, t.peer.fd, MSG_DONTWAIT)) {
      if (worker.ready) kill(worker.pid, kNudgeSignal);
      return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && worker.channel.out.empty()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{worker.channel.fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left.count()));
    if (!worker.channel.flush()) return false;
  }
}

void Supervisor::tellWorkers(const msg::Message& m) {
  for (size_t w = 0; w < workers_.size(); ++w) {
    if (workers_[w].pid <= 0) continue;
    workers_[w].channel.send(m);
    nudge(w);
  }
}

void Supervisor::nudge(size_t w) {
  workers_[w].channel.flush();
  // A worker not yet ready reads its channel before it first waits (and has no handler yet).
  if (workers_[w].pid > 0 && workers_[w].ready) kill(workers_[w].pid, kNudgeSignal);
}

bool Supervisor::idle(size_t w) const {
  const Worker& worker = workers_[w];
  return worker.pid > 0 && worker.ready && !worker.quitting && worker.job == 0 &&
         board_.workers[w].state.load() == kIdle;
}

size_t Supervisor::activeTasks() const {
  size_t n = 0;
  for (size_t w = 0; w < workers_.size(); ++w)
    n += workers_[w].pid > 0 && (board_.workers[w].state.load() != kIdle || workers_[w].job != 0);
  return n;
}

// The supervisor's jobs go to idle workers, one each at a time.
void Supervisor::dispatch() {
  for (size_t w = 0; w < workers_.size() && jobs_.anyQueued(); ++w) {
    if (!idle(w)) continue;
    Job* job = jobs_.handOut(static_cast<int>(w));
    workers_[w].job = job->id;
    workers_[w].channel.send(msg::Run{job->kind, job->id, job->request});
    nudge(w);
  }
}

void Supervisor::workerReadable(size_t wi, short revents) {
  Worker& w = workers_[wi];
  bool alive = (revents & POLLOUT) == 0 || w.channel.flush();
  if (alive && (revents & (POLLIN | POLLHUP | POLLERR))) alive = w.channel.fill();
  wire::Frame f;
  bool bad = false;
  size_t at = 0;
  while (wire::takeFrame(w.channel.in, &at, &f, &bad)) {
    msg::Message m;
    if (!msg::decode(f, &m)) continue;
    if (std::holds_alternative<msg::Ready>(m)) {
      w.ready = true;
      respawn_[wi].failures = 0;
      if (std::all_of(workers_.begin(), workers_.end(), [](const Worker& x) { return x.ready; }))
        allReady();
    }  // a Doorbell only wakes the supervisor: the rings are looked at on every round
  }
  w.channel.in.erase(0, at);
  if (!alive || bad) workerGone(wi);
}

void Supervisor::workerGone(size_t wi) {
  Worker& w = workers_[wi];
  int status = 0;
  while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(w.channel.fd);
  // What it said before it died counts first.
  takeNotices();
  const WorkerBoard& b = board_.workers[wi];
  DeadWorker dead{w.pid,
                  WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                      : "with exit code " + std::to_string(WEXITSTATUS(status)),
                  w.runaway, w.job};
  bool underTask = b.state.load() != kIdle && b.task.load() != w.lastDone;
  bool quitting = w.quitting, wasReady = w.ready;
  w = Worker();
  w.pid = -1;
  if (!wasReady && !quitting) return workerNeverStarted(wi, dead);
  if (underTask) {
    taskOfDeadWorkerEnded(wi, &dead);
  } else {
    if (!quitting && phase_ != Phase::kDone)
      region_.writeOperator("ORVO worker " + std::to_string(dead.pid) + " ended " + dead.how);
    inputOfDeadWorkerNotRun(wi, dead);
  }
  // A job handed to it and not begun goes to another worker.
  if (dead.handed != 0) jobs_.ended(dead.handed, /*again=*/true);
  // The terminals it held are nobody's; what came for them meanwhile is looked at again.
  uint32_t mine = static_cast<uint32_t>(wi) + 1;
  terminals_.forEach([&](uint32_t s, Terminal&) {
    if (board_.terminals[s].holder.load() == mine) terminals_.release(s);
  });
  terminals_.lookAgain();
  if (!quitting && phase_ != Phase::kDraining && phase_ != Phase::kDone) replaceWorker(wi, dead);
  answerStartWaiters();
}

// A worker that cannot even start (its region unreadable, say): the server does not come up;
// once it runs, the slot is tried again later, more slowly each time it fails.
void Supervisor::workerNeverStarted(size_t wi, const DeadWorker& dead) {
  region_.writeOperator("ORVO worker " + std::to_string(dead.pid) + " could not start: it ended " +
                        dead.how + " (see orvo.log)");
  if (dead.handed != 0) jobs_.ended(dead.handed, /*again=*/true);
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
}

// The task a worker died under abended, or its outcome is unknown once it began to commit:
// the console says which, the global process counts it, and whoever waits for it hears it.
void Supervisor::taskOfDeadWorkerEnded(size_t wi, DeadWorker* dead) {
  const WorkerBoard& b = board_.workers[wi];
  auto kind = static_cast<wire::Job>(b.job.load());
  bool taken = b.taken.load() != 0, committing = b.committing.load() != 0;
  std::string tranid = unpackTranid(b.tranid.load());
  uint32_t origin = b.origin.load();
  if (phase_ == Phase::kShutdownList || phase_ == Phase::kDraining) clean_ = false;
  std::string shown = tranid.empty() ? "????" : tranid;
  std::string pid = std::to_string(dead->pid);
  // Once the task has begun to commit, its work may stand: nobody can say it abended.
  const char* code = dead->runaway ? kRunawayAbend : kWorkerEndedAbend;
  std::string message =
      committing ? "outcome unknown: task " + shown + "'s worker (pid " + pid + ") ended " +
                       dead->how + " after the task began to commit its work"
      : dead->runaway
          ? "task " + shown + " ran past its limit of " + std::to_string(runaway_.count()) +
                " s: its worker (pid " + pid + ") was ended (abend " + code + ")"
          : "task " + shown + " ended abnormally: its worker (pid " + pid + ") ended " + dead->how +
                " (abend " + code + ")";
  region_.writeOperator("ORVO " + message);
  if (kind != wire::kJobStart || taken) {
    region_.globalRequest(frame::fn::kGlblTaskInitialisation, tranid);
    region_.globalRequest(frame::fn::kGlblTaskTermination, tranid);
  }
  int32_t slot = b.terminal.load();
  if (kind == wire::kJobTask && slot >= 0) {
    Terminal* t = terminals_.at(static_cast<uint32_t>(slot), b.generation.load());
    // A terminal that asked to hear when its STARTs have run hears it once they are known.
    if (t != nullptr && b.waitStarted.load() != 0) t->waitStarted = true;
    if (t != nullptr && b.replied.load() == 0) {
      TerminalSlot& ts = board_.terminals[slot];
      setRouting(&ts, "", {});
      msg::TaskEnded end{committing ? wire::kOutcomeUnknown : wire::kAbended,
                         committing ? "" : code, message, std::string(ts.termid, 4), ""};
      sendWithin(t->peer.fd, msg::encode(end), kReplyDeadline);
    }
  } else if (kind == wire::kJobList) {
    jobs_.ended(dead->handed);
    dead->handed = 0;
    listTaskEnded();
  } else if (kind == wire::kJobStart) {
    // A worker that died before it took a START leaves the START waiting: another job runs it.
    jobs_.ended(dead->handed, /*again=*/!taken);
    dead->handed = 0;
  }
  // What the task committed before its worker died, STARTs included, was never reported, and
  // a START it ran is run again unless its work was committed: the waiting STARTs are looked
  // for afresh.
  if (origin != 0) jobs_.uncertain(origin);
  if (!jobs_.scanQueued()) jobs_.queueStart(/*drain=*/true, /*first=*/false);
}

// A worker that died taking a terminal's input, before the input's task began: when the input
// is no longer there, it was taken, and its terminal is told that it did not run.
void Supervisor::inputOfDeadWorkerNotRun(size_t wi, const DeadWorker& dead) {
  const WorkerBoard& b = board_.workers[wi];
  int32_t slot = b.terminal.load();
  Terminal* t =
      slot >= 0 ? terminals_.at(static_cast<uint32_t>(slot), b.generation.load()) : nullptr;
  char probe;
  if (b.taking.load() == 0 || t == nullptr ||
      ::recv(t->peer.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || errno != EAGAIN)
    return;
  std::string message = "its input did not run: the worker that took it (pid " +
                        std::to_string(dead.pid) + ") ended " + dead.how;
  region_.writeOperator("ORVO terminal " + t->termid + ": " + message);
  sendWithin(t->peer.fd, msg::encode(msg::TaskEnded{wire::kNotRun, "", message, t->termid, ""}),
             kReplyDeadline);
}

void Supervisor::replaceWorker(size_t wi, const DeadWorker& dead) {
  if (spawnWorker(wi)) {
    region_.writeOperator("ORVO worker " + std::to_string(dead.pid) + " replaced by worker " +
                          std::to_string(workers_[wi].pid));
  } else {
    region_.writeOperator("ORVO worker " + std::to_string(dead.pid) +
                          " cannot be replaced yet: " + std::strerror(errno) + "; trying again");
    scheduleRespawn(wi, /*failed=*/true);
  }
}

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

// A task that runs past the limit holds its worker for good (a loop in its program): the
// worker is ended for it, which rolls its unit of work back, and replaced.
void Supervisor::endRunaways() {
  if (runaway_.count() <= 0) return;
  int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(runaway_).count();
  int64_t now = monotonicNanos();
  for (size_t i = 0; i < workers_.size(); ++i) {
    Worker& w = workers_[i];
    const WorkerBoard& b = board_.workers[i];
    if (w.pid <= 0 || w.runaway || b.state.load() != kRunning) continue;
    if (now - b.since.load() < limit) continue;
    w.runaway = true;
    kill(w.pid, SIGKILL);
  }
}

// ---- notices ----

bool Supervisor::takeNotices() {
  bool any = false;
  for (size_t w = 0; w < workers_.size(); ++w) {
    NoticeRing& ring = board_.workers[w].notices;
    if (ring.empty()) continue;
    any = true;
    std::string bytes = ring.takeAll();
    wire::Frame f;
    bool bad = false;
    size_t at = 0;
    while (wire::takeFrame(bytes, &at, &f, &bad)) {
      msg::Message m;
      if (msg::decode(f, &m)) notice(w, m);
    }
  }
  if (any) answerStartWaiters();
  return any;
}

void Supervisor::notice(size_t w, const msg::Message& m) {
  if (auto* n = std::get_if<msg::Notice>(&m)) {
    switch (n->kind) {
      case wire::kProgramLoaded: region_.globalRequest(frame::fn::kGlblProgramLoad, n->text); break;
      case wire::kMessageLogged: region_.globalRequest(frame::fn::kGlblLogMessage); break;
      case wire::kEnqueueWaits: region_.globalRequest(frame::fn::kGlblExtraEnqRequest); break;
    }
  } else if (auto* d = std::get_if<msg::TaskDone>(&m)) {
    taskDone(w, *d);
  } else if (auto* gone = std::get_if<msg::TerminalGone>(&m)) {
    if (terminals_.at(gone->slot, gone->generation) != nullptr) detach(gone->slot);
  }
}

void Supervisor::taskDone(size_t w, const msg::TaskDone& d) {
  workers_[w].lastDone = d.task;
  if (d.jobId != 0 && workers_[w].job == d.jobId) workers_[w].job = 0;
  Job* job = jobs_.handed(d.jobId);
  bool drain = job != nullptr && job->drain;
  jobs_.ended(d.jobId);
  if (d.found) {
    region_.globalRequest(frame::fn::kGlblTaskInitialisation, d.tranid);
    region_.globalRequest(frame::fn::kGlblTaskTermination, d.tranid);
  }
  if (d.job == wire::kJobStart && d.found) jobs_.startDone(d.origin);
  countStarts(d.origin, d.startsQueued, d.startsCancelled);
  if (d.job == wire::kJobList) {
    listTaskEnded();
  } else if (drain && d.found) {
    // STARTs left by an earlier run: one after the other until none waits.
    jobs_.queueStart(/*drain=*/true, /*first=*/false);
  }
  if (d.terminal >= 0) {
    auto slot = static_cast<uint32_t>(d.terminal);
    if (Terminal* t = terminals_.at(slot, d.generation)) {
      if (d.terminalGone)
        detach(slot);
      else if (d.waitStarted)
        t->waitStarted = true;
    }
  }
}

void Supervisor::countStarts(uint32_t origin, uint32_t queued,
                             const std::vector<uint32_t>& cancelled) {
  // Every START the task committed is run in turn, each as a task of its own.
  if (queued > 0) jobs_.committed(origin, queued);
  for (uint32_t i = 0; i < queued; ++i) {
    region_.globalRequest(frame::fn::kGlblStartTask);
    jobs_.queueStart(/*drain=*/false, /*first=*/false);
  }
  for (uint32_t o : cancelled) jobs_.startDone(o);
}

void Supervisor::answerStartWaiters() {
  jobs_.settle(
      activeTasks() == 0,
      [&](const Job& j) {
        // Open until its worker's board shows it running, with the START it took.
        const WorkerBoard& b = board_.workers[j.worker];
        return b.jobId.load() != j.id || b.taken.load() == 0;
      },
      [&](uint32_t origin) {
        for (size_t w = 0; w < workers_.size(); ++w) {
          const WorkerBoard& b = board_.workers[w];
          if (workers_[w].pid > 0 && b.state.load() != kIdle && b.job.load() == wire::kJobStart &&
              b.origin.load() == origin)
            return true;
        }
        return false;
      });
  terminals_.forEach([&](uint32_t slot, Terminal& t) {
    if (!t.waitStarted || jobs_.waitsFor(static_cast<uint32_t>(t.id))) return;
    if (terminals_.tell(slot, msg::StartedEnded{})) t.waitStarted = false;
  });
}

// ---- connections ----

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
      sendWithin(fd,
                 msg::encode(msg::Refused{"this server belongs to another user (uid " +
                                          std::to_string(geteuid()) + ")"}),
                 std::chrono::milliseconds(100));
      region_.writeOperator("ORVO refused a client of uid " + std::to_string(cred.uid));
      ::close(fd);
      continue;
    }
    if (clients_.size() >= kMaxClients) {
      sendWithin(fd,
                 msg::encode(msg::Refused{"the server has " + std::to_string(kMaxClients) +
                                          " connections waiting already; try again"}),
                 std::chrono::milliseconds(100));
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->peer.fd = fd;
    c->id = nextClient_++;
    clients_[c->id] = std::move(c);
  }
}

void Supervisor::connectionReadable(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Connection* c = it->second.get();
  if (c->peer.in.empty() && !c->stopper) {
    // The first record says what the connection is: a terminal's input is left for the worker
    // that serves it.
    std::string first;
    char head[5];
    ssize_t n = ::recv(c->peer.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 5 && head[4] == static_cast<char>(wire::kInput)) {
      int slot = terminals_.attach(c);
      if (slot < 0) {
        // Its input is taken first: a connection closed with input unread is reset, and the
        // answer with it.
        std::string input;
        wire::readRecord(c->peer.fd, &input, nullptr, MSG_DONTWAIT);
        sendWithin(c->peer.fd,
                   msg::encode(msg::Refused{"the server serves at most " +
                                            std::to_string(kMaxTerminals) + " terminals at once"}),
                   std::chrono::milliseconds(100));
        ::close(c->peer.fd);
      } else {
        auto s = static_cast<uint32_t>(slot);
        for (size_t w = 0; w < workers_.size(); ++w)
          if (!openTerminalFor(w, s, *terminals_.at(s))) kill(workers_[w].pid, SIGKILL);
        if (phase_ == Phase::kRunning) terminals_.share(s);
      }
      clients_.erase(it);
      return;
    }
  }
  bool alive = c->peer.fill();
  wire::Frame f;
  bool bad = false;
  size_t at = 0;
  while (alive && wire::takeFrame(c->peer.in, &at, &f, &bad)) clientMessage(c, f);
  c->peer.in.erase(0, at);
  if (!alive || bad) {
    ::close(c->peer.fd);
    clients_.erase(id);
  }
}

void Supervisor::clientMessage(Connection* c, const wire::Frame& f) {
  msg::Message m;
  if (!msg::decode(f, &m)) {
    c->peer.send(msg::Refused{f.type == wire::kInput ? "malformed input" : "unknown request"});
  } else if (std::holds_alternative<msg::StatusAsk>(m)) {
    c->peer.send(msg::StatusText{statusText(), static_cast<uint32_t>(jobs_.queued()),
                                 static_cast<uint32_t>(workers_.size())});
  } else if (auto* stop = std::get_if<msg::Stop>(&m)) {
    c->stopper = true;
    beginStop(static_cast<int>(stop->timeoutSeconds));
  } else {
    c->peer.send(msg::Refused{"a connection that asks for status or a stop takes no input"});
  }
}

// A terminal the supervisor holds (the server is starting or stopping): its input does not run.
void Supervisor::heldTerminalReadable(uint32_t slot, short revents) {
  Terminal* t = terminals_.at(slot);
  if (t == nullptr || t->shared) return;
  if (phase_ == Phase::kStarting || phase_ == Phase::kStartupList) {
    // Its input waits for the start-up list; only its end is seen now.
    if (revents & (POLLHUP | POLLRDHUP | POLLERR)) detach(slot);
    return;
  }
  bool alive = t->peer.fill();
  wire::Frame f;
  bool bad = false;
  size_t at = 0;
  while (wire::takeFrame(t->peer.in, &at, &f, &bad))
    t->peer.send(msg::TaskEnded{wire::kNotRun, "", "the server is stopping", t->termid, ""});
  t->peer.in.erase(0, at);
  if (!alive || bad) detach(slot);
}

void Supervisor::detach(uint32_t slot) {
  terminals_.detach(slot, [&](const msg::Message& m) { tellWorkers(m); });
}

std::string Supervisor::statusText() {
  auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
  const char* ns = std::getenv("VEXA_NAMESPACE");
  // Each line is built whole, however long the region's path.
  std::string s = "server    pid " + std::to_string(getpid()) + ", up " + std::to_string(up) +
                  " s\nregion    " + region_.directory() + "\nnamespace " +
                  (ns != nullptr ? ns : "") + "\ntasks     " + std::to_string(jobs_.queued()) +
                  " queued, " + std::to_string(activeTasks()) + " active (at most " +
                  std::to_string(maxTasks_) + ")\nterminals " + std::to_string(terminals_.count()) +
                  "\nworkers   " + std::to_string(workers_.size()) + "\n";
  for (size_t i = 0; i < workers_.size(); ++i) {
    const Worker& w = workers_[i];
    const WorkerBoard& b = board_.workers[i];
    if (w.pid <= 0) {
      s += "  no process: a worker is started again shortly\n";
      continue;
    }
    uint32_t state = b.state.load();
    std::string tranid = unpackTranid(b.tranid.load());
    std::string current = state == kIdle ? "idle"
                          : b.job.load() == wire::kJobStart && b.taken.load() == 0
                              ? "running a START"
                              : "running " + tranid;
    if (state == kConversing) current += " (waiting for its terminal)";
    if (state != kIdle && b.enqueueWaits.load() != 0) current += " (waited for an ENQ)";
    char line[96];
    std::snprintf(line, sizeof line, "  pid %-8d tasks run %-10llu ", static_cast<int>(w.pid),
                  static_cast<unsigned long long>(b.tasksRun.load()));
    s += line + current + "\n";
  }
  return s;
}

void Supervisor::flushAll() {
  for (Worker& w : workers_)
    if (w.pid > 0 && !w.channel.out.empty()) w.channel.flush();  // a dead one is seen by reads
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
  for (uint64_t id : gone) {
    ::close(clients_[id]->peer.fd);
    clients_.erase(id);
  }
  std::vector<uint32_t> lost;
  terminals_.forEach([&](uint32_t slot, Terminal& t) {
    if (t.shared || t.peer.out.empty()) return;
    if (!t.peer.flush() || t.peer.out.size() > kMaxClientBacklog) lost.push_back(slot);
  });
  for (uint32_t slot : lost) detach(slot);
}

// ---- lifecycle ----

void Supervisor::allReady() {
  if (phase_ != Phase::kStarting) return;
  phase_ = Phase::kStartupList;
  // STARTs left waiting by an earlier run are run first.
  jobs_.queueStart(/*drain=*/true, /*first=*/false);
  listAt_ = 0;
  queueListProgram(startupList_, 0, kStartupTranid);
}

void Supervisor::queueListProgram(const std::vector<std::string>& list, size_t at,
                                  const char* tranid) {
  if (at >= list.size()) {
    listRunning_ = false;
    listTaskEnded();
    return;
  }
  listRunning_ = true;
  jobs_.queueList(tranid, list[at]);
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
    // Terminals' tasks wait until the start-up list has run: the workers share them now.
    terminals_.forEach([&](uint32_t slot, Terminal&) { terminals_.share(slot); });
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
  // Input that has not begun to run does not run; its terminals are told.
  board_.stopping.store(1);
  takeBackTerminals();
  phase_ = Phase::kShutdownList;
  listAt_ = 0;
  queueListProgram(shutdownList_, 0, kShutdownTranid);
}

// While the server stops, the supervisor answers the terminals (once their tasks have ended).
void Supervisor::takeBackTerminals() {
  terminals_.forEach([&](uint32_t slot, Terminal& t) {
    if (t.shared && terminals_.takeBack(slot)) heldTerminalReadable(slot);
  });
}

void Supervisor::stepStop() {
  if (phase_ != Phase::kShutdownList && phase_ != Phase::kDraining) return;
  takeBackTerminals();
  bool late = Clock::now() >= deadline_;
  if (phase_ == Phase::kShutdownList && !late) return;
  if (activeTasks() > 0 && !late) return;
  // Tasks still running at the deadline are ended.
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].pid > 0 && board_.workers[i].state.load() != kIdle && late) {
      clean_ = false;
      kill(workers_[i].pid, SIGKILL);
    }
  }
  if (late && activeTasks() > 0) {
    phase_ = Phase::kDraining;
    return;  // their ends arrive as workers gone; then the rest
  }
  phase_ = Phase::kDone;
}

void Supervisor::finish() {
  // Every worker ends; one that does not within 5 s is killed.
  for (Worker& w : workers_) {
    if (w.pid <= 0) continue;
    w.quitting = true;
    w.channel.send(msg::Quit{});
    w.channel.flush();
    if (w.ready) kill(w.pid, kNudgeSignal);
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
    ::close(w.channel.fd);
    w.pid = -1;
  }
  takeNotices();  // the last tasks' ends count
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    sendWithin(c->peer.fd, c->peer.out, std::max(left, std::chrono::milliseconds(0)));
  }
  // The stopper sees the end of the stream when this process has ended.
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
  if (Clock::now() < lingerUntil_) next = std::min(next, lingerUntil_);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

// What the supervisor's poll looks at, and whose each descriptor is.
struct Supervisor::PollSet {
  enum Who { kListen, kSignals, kWorker, kClient, kHeldTerminal };
  std::vector<pollfd> fds;
  std::vector<std::pair<Who, uint64_t>> owners;
  void add(int fd, short events, Who who, uint64_t id) {
    fds.push_back({fd, events, 0});
    owners.push_back({who, id});
  }
};

void Supervisor::gather(PollSet* set) {
  set->fds.clear();
  set->owners.clear();
  bool acceptNow = !descriptorsShort_ || Clock::now() >= acceptPausedUntil_;
  if (phase_ != Phase::kDraining && acceptNow) set->add(listen_, POLLIN, PollSet::kListen, 0);
  set->add(gSignalPipe[0], POLLIN, PollSet::kSignals, 0);
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].pid <= 0) continue;
    short out = workers_[i].channel.out.empty() ? 0 : POLLOUT;
    set->add(workers_[i].channel.fd, static_cast<short>(POLLIN | out), PollSet::kWorker, i);
  }
  for (auto& [id, c] : clients_) {
    short out = c->peer.out.empty() ? 0 : POLLOUT;
    set->add(c->peer.fd, static_cast<short>(POLLIN | out), PollSet::kClient, id);
  }
  terminals_.forEach([&](uint32_t slot, Terminal& t) {
    if (t.shared) return;
    // Before the start-up list has run its input waits: only its end is looked for.
    bool starting = phase_ == Phase::kStarting || phase_ == Phase::kStartupList;
    short events =
        static_cast<short>((starting ? POLLRDHUP : POLLIN) | (t.peer.out.empty() ? 0 : POLLOUT));
    set->add(t.peer.fd, events, PollSet::kHeldTerminal, slot);
  });
}

// How long the poll may sleep. The notice rings are looked at before the supervisor sleeps; a
// worker that leaves one while it sleeps rings the doorbell.
int Supervisor::sleepTimeout() {
  int timeout = phase_ == Phase::kShutdownList || phase_ == Phase::kDraining ? 50 : -1;
  int timer = nextTimer();
  if (timer >= 0 && (timeout < 0 || timer < timeout)) timeout = timer;
  if (Clock::now() >= lingerUntil_) {
    board_.asleep.store(1);
    if (takeNotices()) {
      board_.asleep.store(0);
      lingerUntil_ = Clock::now() + kLinger;
      timeout = 0;
    }
  }
  return timeout;
}

void Supervisor::serveReady(const PollSet& set) {
  for (size_t k = 0; k < set.fds.size(); ++k) {
    short revents = set.fds[k].revents;
    if (revents == 0) continue;
    auto [who, id] = set.owners[k];
    switch (who) {
      case PollSet::kListen: accept(); break;
      case PollSet::kSignals: {
        char sig[16];
        ssize_t got = read(gSignalPipe[0], sig, sizeof sig);
        for (ssize_t i = 0; i < got; ++i)
          if (sig[i] != SIGCHLD) beginStop(kDefaultStopTimeout);
        break;
      }
      case PollSet::kWorker: workerReadable(id, revents); break;
      case PollSet::kClient: connectionReadable(id); break;
      case PollSet::kHeldTerminal: {
        Terminal* t = terminals_.at(static_cast<uint32_t>(id));
        if (t != nullptr && (revents & POLLOUT) && !t->peer.flush())
          detach(static_cast<uint32_t>(id));
        else
          heldTerminalReadable(static_cast<uint32_t>(id), revents);
        break;
      }
    }
  }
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
  PollSet set;
  while (phase_ != Phase::kDone && running_) {
    gather(&set);
    int n = poll(set.fds.data(), set.fds.size(), sleepTimeout());
    board_.asleep.store(0);
    if (n < 0 && errno != EINTR) return 1;
    if (n > 0) serveReady(set);
    if (takeNotices()) lingerUntil_ = Clock::now() + kLinger;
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

}  // namespace

int runSupervisor(Region* region, int listenFd, int workers, int readyFd, std::string* error) {
  // The board: a private shared-memory segment (no file, so no file-size limit applies to
  // it) that goes with the last process attached to it; the workers attach it by its id.
  int boardId = shmget(IPC_PRIVATE, sizeof(Board), IPC_CREAT | 0600);
  void* at = boardId < 0 ? reinterpret_cast<void*>(-1) : shmat(boardId, nullptr, 0);
  if (boardId >= 0) shmctl(boardId, IPC_RMID, nullptr);
  if (at == reinterpret_cast<void*>(-1)) {
    *error = std::string("cannot make the server's board: ") + std::strerror(errno);
    return -1;
  }
  Board* board = new (at) Board();
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "cannot make a pipe";
    return -1;
  }
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) catchSignal(s);
  auto supervisor =
      std::make_unique<Supervisor>(region, listenFd, workers, readyFd, board, boardId);
  return supervisor->run();
}

}  // namespace host::server
