// A worker process of the running server. It serves the region's terminals itself: every
// worker waits on the terminals the supervisor shares with it (an epoll set, edge-triggered),
// the first to see a terminal's input claims the terminal on the board, reads the input, runs
// its task in-process and answers the terminal, with no process in between. The supervisor's
// own jobs (STARTs to run, list programs) come on the worker's channel; what the supervisor
// must hear of a task goes into the worker's notice ring on the board.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "engine/messages.h"
#include "server/board.h"
#include "server/server.h"
#include "server/server_parts.h"

namespace host::server {

namespace {

// The transaction a terminal line names: its first four characters, up to a blank.
std::string transactionOf(const std::string& line) {
  return line.substr(0, std::min<size_t>(4, line.find(' ')));
}

// How a terminal's task ended, as its terminal is told.
struct TerminalAnswer {
  wire::Outcome outcome = wire::kEndedNormally;
  std::string abendCode;
  std::string message;
};

TerminalAnswer answerOf(const std::string& tranid, const TaskResult& result) {
  if (!result.ran)
    return {wire::kNotRun, "",
            result.failure.empty()
                ? "transaction " + tranid + " could not run: its program cannot be loaded"
                : result.failure};
  if (result.abended)
    return {wire::kAbended, result.abendCode,
            "task " + tranid + " abended with code " + result.abendCode};
  return {};
}

class Worker : public TaskObserver {
 public:
  Worker(size_t slot, Board* board) : slot_(slot), board_(*board), me_(board->workers[slot]) {}

  int run();

  // What the running task tells the server.
  void programLoaded(const std::string& name) override { notice(wire::kProgramLoaded, name); }
  void messageLogged(const std::string& text) override { notice(wire::kMessageLogged, text); }
  void enqueueWaits(const std::string& resource) override {
    me_.enqueueWaits.store(1);
    notice(wire::kEnqueueWaits, resource);
  }
  void committing() override { me_.committing.store(1); }
  bool converse(const ScreenOutput& out, TerminalInput* in) override;

 private:
  struct Terminal {
    int fd = -1;
    uint32_t generation = 0;
  };

  void notice(wire::Notice kind, const std::string& text) { post(msg::Notice{kind, text}); }
  // Puts a message into the notice ring, and rings the supervisor's doorbell when it sleeps.
  void post(const msg::Message& m);
  // Takes what the channel holds; false once the channel has closed or a Quit came.
  bool readChannel(bool wait);
  void channelMessage(msg::Message& m, std::vector<int>* passed);
  // A terminal whose input may be there: claims it and serves what it has.
  void terminalReady(uint32_t slot, uint32_t generation);
  // Serves the input records of a terminal this worker holds; false when the terminal is gone.
  bool serveRecords(uint32_t slot, Terminal& t);
  bool serveInput(uint32_t slot, Terminal& t, const msg::Input& in);
  void runJob(msg::Run& job);
  void beginTask(wire::Job job, uint64_t jobId, int32_t terminal, const TaskRequest& request);
  void endTask();
  // Sends frames to the running task's terminal within the reply deadline; false (and the
  // terminal dropped, said on the console) when it does not take them.
  bool answer(const std::string& frames);

  size_t slot_;
  Board& board_;
  WorkerBoard& me_;
  Region region_;
  std::vector<Terminal> terminals_ = std::vector<Terminal>(kMaxTerminals);
  std::deque<msg::Run> jobs_;
  std::string channelIn_;
  // The terminal of the running task, and whether it has gone.
  Terminal* serving_ = nullptr;
  uint32_t servingSlot_ = 0;
  bool servingGone_ = false;
};

constexpr int kChannelFd = 3;
constexpr int kSharedFd = 4;

void onNudge(int) {}

void Worker::post(const msg::Message& m) {
  std::string frame = msg::encode(m);
  while (!me_.notices.put(frame)) {
    // The ring is full: the supervisor is told, and takes it in.
    msg::send(kChannelFd, msg::Doorbell{});
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (board_.asleep.exchange(0) == 1) msg::send(kChannelFd, msg::Doorbell{});
}

bool Worker::readChannel(bool wait) {
  for (;;) {
    // The supervisor sends whole records, a terminal's descriptor in the record of its
    // TerminalOpened.
    std::vector<int> passed;
    ssize_t n = wire::readRecord(kChannelFd, &channelIn_, &passed, wait ? 0 : MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    wire::Frame f;
    bool bad = false, quit = false;
    size_t at = 0;
    while (wire::takeFrame(channelIn_, &at, &f, &bad)) {
      msg::Message m;
      if (!msg::decode(f, &m)) continue;
      if (std::holds_alternative<msg::Quit>(m))
        quit = true;
      else
        channelMessage(m, &passed);
    }
    channelIn_.erase(0, at);
    for (int fd : passed) ::close(fd);
    if (bad || quit) return false;
    wait = false;
  }
}

void Worker::channelMessage(msg::Message& m, std::vector<int>* passed) {
  if (auto* opened = std::get_if<msg::TerminalOpened>(&m)) {
    if (opened->slot >= kMaxTerminals || passed->empty()) return;
    Terminal& t = terminals_[opened->slot];
    if (t.fd >= 0) ::close(t.fd);
    t.fd = passed->front();
    passed->erase(passed->begin());
    t.generation = opened->generation;
  } else if (auto* closed = std::get_if<msg::TerminalClosed>(&m)) {
    if (closed->slot >= kMaxTerminals) return;
    Terminal& t = terminals_[closed->slot];
    if (t.fd >= 0 && t.generation == closed->generation) {
      ::close(t.fd);
      t = Terminal();
    }
  } else if (auto* job = std::get_if<msg::Run>(&m)) {
    jobs_.push_back(std::move(*job));
  }
}

void Worker::terminalReady(uint32_t slot, uint32_t generation) {
  if (slot >= kMaxTerminals) return;
  Terminal* t = &terminals_[slot];
  // The supervisor sends a terminal's descriptor before it shares the terminal.
  if (t->fd < 0 || t->generation != generation) readChannel(false);
  if (t->fd < 0 || t->generation != generation) return;
  TerminalSlot& ts = board_.terminals[slot];
  uint32_t mine = static_cast<uint32_t>(slot_) + 1;
  for (;;) {
    uint32_t holder = kHeldByNobody;
    if (ts.generation.load() != generation) return;
    if (!ts.holder.compare_exchange_strong(holder, mine)) {
      // The supervisor writes to it for a moment; anyone else holding it sees what came.
      if (holder != kHeldBySupervisor) return;
      std::this_thread::yield();
      continue;
    }
    if (!serveRecords(slot, *t)) return;  // gone: the supervisor lets the slot go
    ts.holder.store(kHeldByNobody);
    // Input that came while it was held is seen now: its signal may have gone to a worker that
    // could not claim the terminal.
    char probe;
    if (::recv(t->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0) return;
  }
}

bool Worker::serveRecords(uint32_t slot, Terminal& t) {
  for (;;) {
    // The board says which terminal's input this worker takes before it takes it: if the
    // worker dies before its task begins, the supervisor knows whether the input was taken
    // (it is no longer there) and answers for it.
    char probe;
    ssize_t n = ::recv(t.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n > 0) {
      me_.terminal.store(static_cast<int32_t>(slot));
      me_.generation.store(t.generation);
      me_.taking.store(1);
    }
    std::string record;
    n = n > 0 ? wire::readRecord(t.fd, &record, nullptr, MSG_DONTWAIT) : n;
    if (n <= 0) {
      me_.taking.store(0);
      post(msg::TerminalGone{slot, t.generation});
      return false;
    }
    wire::Frame f;
    bool bad = false;
    size_t at = 0;
    while (wire::takeFrame(record, &at, &f, &bad)) {
      msg::Message m;
      auto* in = msg::decode(f, &m) ? std::get_if<msg::Input>(&m) : nullptr;
      if (in == nullptr) {
        sendWithin(t.fd,
                   msg::encode(msg::Refused{f.type == wire::kInput
                                                ? "malformed input"
                                                : "a terminal's connection takes input only"}),
                   kReplyDeadline);
        continue;
      }
      if (!serveInput(slot, t, *in)) return false;
    }
    me_.taking.store(0);
    if (bad) {
      post(msg::TerminalGone{slot, t.generation});
      return false;
    }
  }
}

bool Worker::serveInput(uint32_t slot, Terminal& t, const msg::Input& in) {
  TerminalSlot& ts = board_.terminals[slot];
  std::string termid(ts.termid, 4);
  auto notRun = [&](const std::string& why) {
    if (!sendWithin(t.fd, msg::encode(msg::TaskEnded{wire::kNotRun, "", why, termid, ""}),
                    kReplyDeadline)) {
      post(msg::TerminalGone{slot, t.generation});
      return false;
    }
    return true;
  };
  if (board_.stopping.load() != 0) return notRun("the server is stopping");
  TaskRequest request;
  request.input = in.terminal;
  request.origin = ts.origin;
  request.code = StartCode::kTerminalData;
  // The client's stamp, when it is one of this machine's clock and not in the future: a stamp
  // from elsewhere reads as arriving now.
  const int64_t now = monotonicNanos();
  request.arrivalNs = in.sentNs > 0 && in.sentNs <= now ? in.sentNs : now;
  std::string next = routedTranid(ts);
  if (!next.empty()) {
    // The conversation goes on: the transaction the last task named, with its commarea.
    request.tranid = next;
    request.commarea.assign(ts.commarea, ts.commarea + ts.commareaLength);
  } else {
    request.tranid = transactionOf(in.terminal.data);
    if (request.tranid.empty() || region_.definitions().transaction(request.tranid) == nullptr)
      return notRun("transaction " + (request.tranid.empty() ? "(none)" : request.tranid) +
                    " is not defined");
  }
  serving_ = &t;
  servingSlot_ = slot;
  servingGone_ = false;
  beginTask(wire::kJobTask, 0, static_cast<int32_t>(slot), request);
  me_.waitStarted.store(in.waitStarted);
  TaskResult result = region_.run(request);
  TerminalAnswer a = answerOf(request.tranid, result);
  // The routing the task leaves, for whichever worker serves the terminal's next input.
  setRouting(&ts, a.outcome == wire::kEndedNormally ? result.nextTranid : "", result.nextCommarea);
  if (!servingGone_) {
    std::string frames;
    if (result.screen.shows()) frames += msg::encode(msg::Output{result.screen});
    frames +=
        msg::encode(msg::TaskEnded{a.outcome, a.abendCode, a.message, termid,
                                   a.outcome == wire::kEndedNormally ? result.nextTranid : ""});
    answer(frames);
  }
  me_.replied.store(1);
  msg::TaskDone done;
  done.task = me_.task.load();
  done.job = wire::kJobTask;
  done.tranid = request.tranid;
  done.origin = request.origin;
  done.terminal = static_cast<int32_t>(slot);
  done.generation = t.generation;
  done.waitStarted = in.waitStarted;
  done.terminalGone = servingGone_;
  done.startsQueued = result.startsQueued;
  done.startsCancelled = result.startsCancelled;
  post(done);
  endTask();
  serving_ = nullptr;
  return !done.terminalGone;
}

bool Worker::answer(const std::string& frames) {
  if (servingGone_) return false;
  if (sendWithin(serving_->fd, frames, kReplyDeadline)) return true;
  servingGone_ = true;
  region_.writeOperator("ORVO terminal " + std::string(board_.terminals[servingSlot_].termid, 4) +
                        " dropped: it does not read its replies");
  return false;
}

bool Worker::converse(const ScreenOutput& out, TerminalInput* in) {
  if (serving_ == nullptr || servingGone_) return false;
  std::string frames;
  if (out.shows()) frames += msg::encode(msg::Output{out});
  frames += msg::encode(msg::InputWanted{});
  if (!answer(frames)) return false;
  me_.state.store(kConversing);
  for (;;) {
    pollfd p{serving_->fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    std::string record;
    ssize_t n = wire::readRecord(serving_->fd, &record, nullptr, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    wire::Frame f;
    bool bad = false;
    msg::Message m;
    if (wire::takeFrame(&record, &f, &bad) && msg::decode(f, &m)) {
      if (auto* got = std::get_if<msg::Input>(&m)) {
        *in = got->terminal;
        me_.since.store(monotonicNanos());
        me_.state.store(kRunning);
        return true;
      }
    }
    sendWithin(serving_->fd, msg::encode(msg::Refused{"malformed input"}), kReplyDeadline);
  }
  servingGone_ = true;  // the terminal has gone
  me_.state.store(kRunning);
  return false;
}

void Worker::beginTask(wire::Job job, uint64_t jobId, int32_t terminal,
                       const TaskRequest& request) {
  me_.committing.store(0);
  me_.replied.store(0);
  me_.enqueueWaits.store(0);
  me_.taken.store(0);
  me_.waitStarted.store(0);
  me_.job.store(job);
  me_.jobId.store(jobId);
  me_.terminal.store(terminal);
  me_.generation.store(terminal >= 0 ? board_.terminals[terminal].generation.load() : 0);
  me_.tranid.store(packTranid(request.tranid));
  me_.origin.store(request.origin);
  me_.since.store(monotonicNanos());
  me_.task.fetch_add(1);
  me_.state.store(kRunning);
  me_.taking.store(0);
}

void Worker::endTask() {
  me_.tasksRun.fetch_add(1);
  me_.state.store(kIdle);
  me_.terminal.store(-1);
}

void Worker::runJob(msg::Run& job) {
  TaskRequest& request = job.request;
  beginTask(job.job, job.id, -1, request);
  msg::TaskDone done;
  done.job = job.job;
  done.jobId = job.id;
  TaskResult result;
  if (job.job == wire::kJobStart) {
    // The oldest waiting START; the board says whose it is while it runs.
    done.found = region_.nextStarted(&request);
    if (done.found) {
      me_.tranid.store(packTranid(request.tranid));
      me_.origin.store(request.origin);
      me_.taken.store(1);
    }
  }
  if (done.found) result = region_.run(request);
  done.task = me_.task.load();
  done.tranid = request.tranid;
  done.origin = request.origin;
  done.startsQueued = result.startsQueued;
  done.startsCancelled = result.startsCancelled;
  post(done);
  if (done.found) {
    endTask();
  } else {
    me_.state.store(kIdle);
  }
}

int Worker::run() {
  std::string error;
  if (!region_.open(".", &error, /*globalProcess=*/false)) {
    std::fprintf(stderr, "orvo worker: %s\n", error.c_str());
    return 1;
  }
  region_.setObserver(this);
  // The worker waits on the shared terminals, where each terminal's input wakes one waiting
  // worker alone; the supervisor's nudge (kNudgeSignal, blocked but while it waits) brings it
  // to its channel.
  sigset_t waiting;
  sigprocmask(SIG_BLOCK, nullptr, &waiting);
  sigdelset(&waiting, kNudgeSignal);
  if (!msg::send(kChannelFd, msg::Ready{static_cast<uint32_t>(getpid())})) return 1;
  for (;;) {
    if (!readChannel(false)) return 0;
    if (!jobs_.empty()) {
      msg::Run job = std::move(jobs_.front());
      jobs_.pop_front();
      runJob(job);
      continue;
    }
    epoll_event got{};
    int n = epoll_pwait(kSharedFd, &got, 1, -1, &waiting);
    if (n < 0 && errno != EINTR) return 1;
    if (n == 1)
      terminalReady(static_cast<uint32_t>(got.data.u64), static_cast<uint32_t>(got.data.u64 >> 32));
  }
}

}  // namespace

int workerMain(int slot, int boardId) {
  // Programs the tasks start must not hold the server's descriptors: the supervisor sees this
  // process end by its end of the channel.
  for (int fd : {kChannelFd, kSharedFd}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  sigset_t nudge;
  sigemptyset(&nudge);
  sigaddset(&nudge, kNudgeSignal);
  sigprocmask(SIG_BLOCK, &nudge, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onNudge;
  sigemptyset(&sa.sa_mask);
  sigaction(kNudgeSignal, &sa, nullptr);
  if (slot < 0 || static_cast<size_t>(slot) >= kMaxWorkers) return 2;
  void* at = shmat(boardId, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) return 1;
  auto worker = std::make_unique<Worker>(static_cast<size_t>(slot), static_cast<Board*>(at));
  return worker->run();
}

}  // namespace host::server
