// The supervisor of the running server, in three parts beside its loop: the job queue (STARTs
// to run and list programs, and the STARTs each terminal still waits for), the terminal
// registry (connections, terminal ids, which terminals the workers share, answers the
// supervisor itself gives a terminal) and the lifecycle (phases, the start-up and shutdown
// lists, stop). Terminals' tasks never pass through it: the workers serve them (worker.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/messages.h"
#include "server/board.h"

namespace host::server {

using Clock = std::chrono::steady_clock;

// A peer the supervisor reads and writes: a client, a terminal it holds, a worker's channel.
// What it sends waits in a buffer until the loop flushes it, so a slow peer stops nobody.
struct Peer {
  int fd = -1;
  std::string in, out;

  void send(const msg::Message& m) { out += msg::encode(m); }
  // False when the peer is gone.
  bool flush();
  // Reads what is there, a round's share at most; false at the end of the stream.
  bool fill();
};

// ---- the job queue ----

struct Job {
  uint64_t id = 0;
  wire::Job kind = wire::kJobStart;
  bool drain = false;  // a START job that looks for STARTs an earlier run left
  TaskRequest request;
  int worker = -1;  // the worker it was handed to
};

class JobQueue {
 public:
  // A job that runs the oldest waiting START; a drain job queues the next one while it finds
  // one. First puts it at the head of the queue.
  void queueStart(bool drain, bool first);
  void queueList(const std::string& tranid, const std::string& program);
  // The next job to hand to a worker, moved to the handed jobs; null when none waits.
  Job* handOut(int worker);
  // A handed job, or null.
  Job* handed(uint64_t id);
  // A handed job has ended; with `again` it goes back to the head of the queue.
  void ended(uint64_t id, bool again = false);
  bool anyQueued() const { return !queue_.empty(); }
  size_t queued() const { return queue_.size(); }
  size_t handedCount() const { return handed_.size(); }
  bool scanQueued() const;

  // STARTs each origin (a terminal's session) committed and that have not yet run.
  void committed(uint32_t origin, uint32_t n) { pending_[origin] += n; }
  void startDone(uint32_t origin);
  // An origin whose STARTs were lost count of when a worker died under one of its tasks.
  void uncertain(uint32_t origin) { uncertain_.insert(origin); }
  // Whether a terminal of this origin still waits for STARTs.
  bool waitsFor(uint32_t origin) const;
  // Settles what can be known: with nothing queued or running, nothing is outstanding; an
  // uncertain origin is settled once no START job is queued or has yet to say which START it
  // took, and none of its STARTs runs. startJobOpen(job) says whether a handed START job has
  // yet to say; startRuns(origin) whether one of the origin's STARTs runs.
  void settle(bool idle, const std::function<bool(const Job&)>& startJobOpen,
              const std::function<bool(uint32_t)>& startRuns);

 private:
  std::deque<std::unique_ptr<Job>> queue_;
  std::map<uint64_t, std::unique_ptr<Job>> handed_;
  uint64_t nextId_ = 1;
  std::map<uint32_t, int64_t> pending_;
  std::set<uint32_t> uncertain_;
};

// ---- the terminal registry ----

struct Connection {
  Peer peer;
  uint64_t id = 0;
  bool stopper = false;  // asked the server to stop
};

struct Terminal {
  Peer peer;  // the supervisor's own copy of the connection
  uint64_t id = 0;
  std::string termid;
  uint32_t generation = 0;
  bool shared = false;       // in the workers' set (else the supervisor holds it)
  bool waitStarted = false;  // answer StartedEnded once its STARTs have run
};

class Terminals {
 public:
  Terminals(Region* region, Board* board) : region_(*region), board_(*board) {}
  // The workers' shared sets: a terminal is in one of them, by its slot.
  void useSets(const std::vector<int>& sets) { sets_ = sets; }

  // A connection whose first message is a terminal's input becomes a terminal, held by the
  // supervisor until it is shared; its slot, or -1 past the limit. The connection's descriptor
  // is the terminal's from then on.
  int attach(Connection* c);
  // The terminal's connection has closed: it is detached, and every worker lets it go.
  void detach(uint32_t slot, const std::function<void(const msg::Message&)>& tellWorkers);
  Terminal* at(uint32_t slot) {
    return slot < kMaxTerminals && slots_[slot] ? slots_[slot].get() : nullptr;
  }
  Terminal* at(uint32_t slot, uint32_t generation) {
    Terminal* t = at(slot);
    return t != nullptr && t->generation == generation ? t : nullptr;
  }
  size_t count() const { return count_; }
  void forEach(const std::function<void(uint32_t slot, Terminal& t)>& f) {
    for (uint32_t s = 0; s < kMaxTerminals; ++s)
      if (slots_[s]) f(s, *slots_[s]);
  }

  // The workers share the terminal from now on (each input goes to the first worker free).
  void share(uint32_t slot);
  // The supervisor takes a terminal back from the workers (when no worker holds it): false
  // while one does.
  bool takeBack(uint32_t slot);
  // The supervisor answers a terminal itself: at once when nobody holds it (the workers do not
  // take it meanwhile), else later. False when a worker holds it.
  bool tell(uint32_t slot, const msg::Message& m);
  // A terminal a dead worker held is nobody's; what came for it meanwhile is seen again.
  void release(uint32_t slot);
  // Every shared terminal nobody holds is looked at again (a worker died between seeing a
  // terminal's input and claiming it).
  void lookAgain();

 private:
  std::string newTermid();
  Region& region_;
  Board& board_;
  int setOf(uint32_t slot) const { return sets_[slot % sets_.size()]; }
  // Adds the terminal to its set or arms it again there (EPOLL_CTL_ADD or EPOLL_CTL_MOD).
  void watch(uint32_t slot, const Terminal& t, int op);
  std::vector<int> sets_;
  std::unique_ptr<Terminal> slots_[kMaxTerminals];
  size_t count_ = 0;
  uint32_t nextTermid_ = 0;
  uint32_t generations_ = 0;
};

// Runs the supervisor of the region's server until it stops: the workers, their board and
// the control socket listenFd. readyFd (when not -1) hears "ready" once the start-up list has
// run, or why the server could not start. The process's exit code; -1 with *error set when
// the server cannot even begin.
int runSupervisor(Region* region, int listenFd, int workers, int readyFd, std::string* error);

}  // namespace host::server
