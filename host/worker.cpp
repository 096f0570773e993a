// A worker process of the running server: runs the tasks the supervisor hands it, one at a
// time and in-process, with the region's programs loaded once and called for every task.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include "host/messages.h"
#include "host/server.h"

namespace host::server {

namespace {

// Carries what the running task tells the server to the supervisor, and a conversational
// task's terminal input back.
class WorkerObserver : public TaskObserver {
 public:
  WorkerObserver(int fd, std::string* in) : fd_(fd), in_(in) {}

  void programLoaded(const std::string& name) override { notice(wire::kProgramLoaded, name); }
  void messageLogged(const std::string& text) override { notice(wire::kMessageLogged, text); }
  void enqueueWaits(const std::string& resource) override { notice(wire::kEnqueueWaits, resource); }
  void committing() override { notice(wire::kCommitting, ""); }

  bool converse(const ScreenOutput& out, TerminalInput* in) override {
    if (!msg::send(fd_, msg::Converse{out})) return false;
    msg::Message m;
    if (!msg::receive(fd_, in_, &m)) return false;
    auto* got = std::get_if<msg::ConverseInput>(&m);
    if (got == nullptr || !got->present) return false;  // the terminal has gone
    *in = got->terminal;
    return true;
  }

 private:
  void notice(wire::Notice kind, const std::string& text) {
    msg::send(fd_, msg::Notice{kind, text, 0});
  }

  int fd_;
  std::string* in_;
};

}  // namespace

int workerMain(int fd) {
  // Programs the tasks start must not hold the channel: the supervisor sees this process end
  // by its end of the stream.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  Region region;
  std::string error;
  if (!region.open(".", &error, /*globalProcess=*/false)) {
    std::fprintf(stderr, "orvo worker: %s\n", error.c_str());
    return 1;
  }
  std::string in;
  WorkerObserver observer(fd, &in);
  region.setObserver(&observer);
  if (!msg::send(fd, msg::Ready{static_cast<uint32_t>(getpid())})) return 1;
  for (msg::Message m; msg::receive(fd, &in, &m);) {
    if (std::holds_alternative<msg::Quit>(m)) return 0;
    auto* run = std::get_if<msg::Run>(&m);
    if (run == nullptr) continue;
    msg::Result done;
    done.job = run->job;
    TaskRequest& request = run->request;
    if (run->job == wire::kJobStart) {
      // The oldest waiting START: the supervisor learns whose it is before it runs.
      done.found = region.nextStarted(&request);
      if (done.found) msg::send(fd, msg::Notice{wire::kStartTaken, request.tranid, request.origin});
    }
    if (done.found) done.result = region.run(request);
    done.tranid = request.tranid;
    done.origin = request.origin;
    if (!msg::send(fd, done)) return 1;
  }
  return 0;
}

}  // namespace host::server
