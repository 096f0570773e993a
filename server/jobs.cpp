// The supervisor's job queue: STARTs to run and list programs, and the STARTs each terminal's
// session still waits for.
#include <algorithm>

#include "server/supervisor.h"

namespace host::server {

void JobQueue::queueStart(bool drain, bool first) {
  auto job = std::make_unique<Job>();
  job->id = nextId_++;
  job->kind = wire::kJobStart;
  job->drain = drain;
  job->request.arrivalNs = monotonicNanos();
  if (first)
    queue_.push_front(std::move(job));
  else
    queue_.push_back(std::move(job));
}

void JobQueue::queueList(const std::string& tranid, const std::string& program) {
  auto job = std::make_unique<Job>();
  job->id = nextId_++;
  job->kind = wire::kJobList;
  job->request.tranid = tranid;
  job->request.program = program;
  job->request.code = StartCode::kUser;
  job->request.arrivalNs = monotonicNanos();
  queue_.push_back(std::move(job));
}

Job* JobQueue::handOut(int worker) {
  if (queue_.empty()) return nullptr;
  std::unique_ptr<Job> job = std::move(queue_.front());
  queue_.pop_front();
  job->worker = worker;
  Job* j = job.get();
  handed_[j->id] = std::move(job);
  return j;
}

Job* JobQueue::handed(uint64_t id) {
  auto it = handed_.find(id);
  return it == handed_.end() ? nullptr : it->second.get();
}

void JobQueue::ended(uint64_t id, bool again) {
  auto it = handed_.find(id);
  if (it == handed_.end()) return;
  if (again) {
    it->second->worker = -1;
    queue_.push_front(std::move(it->second));
  }
  handed_.erase(it);
}

bool JobQueue::scanQueued() const {
  return std::any_of(queue_.begin(), queue_.end(),
                     [](const auto& j) { return j->kind == wire::kJobStart && j->drain; });
}

void JobQueue::startDone(uint32_t origin) {
  auto it = pending_.find(origin);
  if (it != pending_.end() && --it->second <= 0) pending_.erase(it);
}

bool JobQueue::waitsFor(uint32_t origin) const {
  return pending_.count(origin) != 0 || uncertain_.count(origin) != 0;
}

void JobQueue::settle(bool idle, const std::function<bool(const Job&)>& startJobOpen,
                      const std::function<bool(uint32_t)>& startRuns) {
  // With nothing queued or running, no START can be outstanding any more (one taken by another
  // server of the region, say).
  if (idle && queue_.empty() && handed_.empty()) {
    pending_.clear();
    uncertain_.clear();
  }
  if (uncertain_.empty()) return;
  // Any START job still to run, or running without having said which START it took, may be
  // one of an uncertain origin's: with none, the scan queued at the death has found every
  // START that waits, and only those running are left.
  bool open = std::any_of(queue_.begin(), queue_.end(),
                          [](const auto& j) { return j->kind == wire::kJobStart; });
  for (auto& [id, j] : handed_) open = open || (j->kind == wire::kJobStart && startJobOpen(*j));
  if (open) return;
  for (auto o = uncertain_.begin(); o != uncertain_.end();) {
    if (startRuns(*o)) {
      ++o;
      continue;
    }
    pending_.erase(*o);
    o = uncertain_.erase(o);
  }
}

}  // namespace host::server
