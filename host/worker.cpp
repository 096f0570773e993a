// A worker process of the running server: runs the tasks the supervisor hands it, one at a
// time and in-process, with the region's programs loaded once and called for every task.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include "host/server.h"

namespace host::server {

void putRequest(wire::Writer* w, const TaskRequest& r) {
  w->bytes(r.tranid).bytes(r.program).u8(static_cast<uint8_t>(r.code)).bytes(r.data);
  w->bytes(r.queue).bytes(r.commarea).u8(static_cast<uint8_t>(r.aid)).u16(r.cursor).u32(r.origin);
  w->bytes(r.mapName).bytes(r.mapset).bytes(r.mapInput).u8(r.graphics);
}

TaskRequest getRequest(wire::Reader* r) {
  TaskRequest q;
  q.tranid = r->bytes();
  q.program = r->bytes();
  uint8_t code = r->u8();
  q.code = code <= static_cast<uint8_t>(StartCode::kDistributedSync) ? static_cast<StartCode>(code)
                                                                     : StartCode::kUser;
  q.data = r->bytes();
  q.queue = r->bytes();
  std::string commarea = r->bytes();
  q.commarea.assign(commarea.begin(), commarea.end());
  q.aid = static_cast<char>(r->u8());
  q.cursor = r->u16();
  q.origin = r->u32();
  q.mapName = r->bytes();
  q.mapset = r->bytes();
  std::string mapInput = r->bytes();
  q.mapInput.assign(mapInput.begin(), mapInput.end());
  q.graphics = r->u8() != 0;
  return q;
}

void putResult(wire::Writer* w, const TaskResult& r) {
  w->u8(r.ran).u8(r.abended).bytes(r.abendCode).bytes(r.nextTranid).bytes(r.nextCommarea);
  w->bytes(r.sent).bytes(r.mapName).bytes(r.mapset).u8(r.erase).u32(r.startsQueued);
  w->u32(static_cast<uint32_t>(r.startsCancelled.size()));
  for (uint32_t o : r.startsCancelled) w->u32(o);
}

TaskResult getResult(wire::Reader* r) {
  TaskResult t;
  t.ran = r->u8() != 0;
  t.abended = r->u8() != 0;
  t.abendCode = r->bytes();
  t.nextTranid = r->bytes();
  std::string commarea = r->bytes();
  t.nextCommarea.assign(commarea.begin(), commarea.end());
  t.sent = r->bytes();
  t.mapName = r->bytes();
  t.mapset = r->bytes();
  t.erase = r->u8() != 0;
  t.startsQueued = r->u32();
  uint32_t n = r->u32();
  for (uint32_t i = 0; i < n && r->ok(); ++i) t.startsCancelled.push_back(r->u32());
  return t;
}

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

  bool converse(const TaskResult& out, TaskRequest* in) override {
    wire::Writer w(wire::kConverse);
    w.bytes(out.sent).bytes(out.mapName).bytes(out.mapset).u8(out.erase);
    if (!wire::sendAll(fd_, w.frame())) return false;
    wire::Frame f;
    if (!wire::receive(fd_, in_, &f) || f.type != wire::kTerminalInput) return false;
    wire::Reader r = f.reader();
    if (r.u8() == 0) return false;  // the terminal has gone
    in->aid = static_cast<char>(r.u8());
    in->cursor = r.u16();
    in->data = r.bytes();
    in->mapName = r.bytes();
    in->mapset = r.bytes();
    std::string mapInput = r.bytes();
    in->mapInput.assign(mapInput.begin(), mapInput.end());
    in->graphics = r.u8() != 0;
    return r.ok();
  }

 private:
  void notice(wire::Notice kind, const std::string& text) {
    wire::Writer w(wire::kNotice);
    w.u8(kind).bytes(text);
    wire::sendAll(fd_, w.frame());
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
  wire::Writer ready(wire::kReady);
  ready.u32(static_cast<uint32_t>(getpid()));
  if (!wire::sendAll(fd, ready.frame())) return 1;
  for (wire::Frame f; wire::receive(fd, &in, &f);) {
    if (f.type == wire::kQuit) return 0;
    if (f.type != wire::kRun) continue;
    wire::Reader r = f.reader();
    auto job = static_cast<wire::Job>(r.u8());
    TaskRequest request = getRequest(&r);
    TaskResult result;
    bool found = true;
    if (job == wire::kJobStart) {
      // The oldest waiting START: the supervisor learns whose it is before it runs.
      found = region.nextStarted(&request);
      if (found) {
        wire::Writer taken(wire::kNotice);
        taken.u8(wire::kStartTaken).bytes(request.tranid).u32(request.origin);
        wire::sendAll(fd, taken.frame());
      }
    }
    if (found) result = region.run(request);
    wire::Writer w(wire::kResult);
    w.u8(job).u8(found).bytes(request.tranid).u32(request.origin);
    putResult(&w, result);
    if (!wire::sendAll(fd, w.frame())) return 1;
  }
  return 0;
}

}  // namespace host::server
