// The control commands of the task engine: program control (LINK, XCTL, RETURN, ABEND and the
// frame's load and pop), ADDRESS, ASSIGN, console, storage, DUMP, SYNCPOINT, ENQ and DEQ, and
// the terminal's SEND and RECEIVE. File control, queues and interval control are in data.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/task.h"

namespace host {
namespace {

using State = Region::State;

// The largest commarea a program may pass on.
constexpr uint16_t kMaxCommarea = 32500;

}  // namespace

const char* startCodeText(StartCode c) {
  switch (c) {
    case StartCode::kTerminal: return "TD";
    case StartCode::kTerminalData: return "TD";
    case StartCode::kStart: return "S ";
    case StartCode::kStartData: return "SD";
    case StartCode::kTrigger: return "QD";
    case StartCode::kUser: return "U ";
    case StartCode::kDistributed: return "D ";
    case StartCode::kDistributedSync: return "DS";
  }
  return "U ";
}

namespace {

void startup(State&, frame::CommandBlock*) {}

void address(State& s, frame::CommandBlock* cb) {
  const Level& level = s.task->levels.back();
  if (opt::has(cb->achOptions, opt::kAddressEib) && cb->args[1] != nullptr)
    *static_cast<void**>(cb->args[1]) = cb;
  if (opt::has(cb->achOptions, opt::kAddressCommarea) && cb->args[0] != nullptr)
    *static_cast<void**>(cb->args[0]) = level.commarea;
  cb->usCommareaLength = level.commareaLength;
}

void assign(State& s, frame::CommandBlock* cb) {
  void* to = cb->args[0];
  if (to == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  switch (cb->usAssignItem) {
    case frame::assign::kApplid: {
      std::string applid = s.defs.system().applid;
      padCopy(to, applid.c_str(), 8);
      return;
    }
    case frame::assign::kScreenWidth: {
      int16_t width = 80;
      std::memcpy(to, &width, 2);
      return;
    }
    case frame::assign::kStartCode: std::memcpy(to, startCodeText(s.task->request.code), 2); return;
    case frame::assign::kBlockGraphics: s.assignGraphics(to); return;
    case frame::assign::kQueueName: padCopy(to, s.task->request.queue.c_str(), 4); return;
    default: cb->ulResponse = response::kInvreq; return;
  }
}

void returnCommand(State& s, frame::CommandBlock* cb) {
  Task& t = *s.task;
  bool transid = opt::has(cb->achOptions, opt::kTransid);
  if (t.levels.size() > 1) {
    if (transid) cb->ulResponse = response::kInvreq;
    return;  // back to the program that linked
  }
  if (transid) {
    t.result.nextTranid = fieldText(cb->achNextTranid, 4);
    if (!t.result.nextTranid.empty() && s.defs.transaction(t.result.nextTranid) == nullptr) {
      t.result.nextTranid.clear();
      cb->ulResponse = response::kInvreq;
      return;
    }
  }
  if (opt::has(cb->achOptions, opt::kCommarea) && cb->args[0] != nullptr) {
    if (cb->usDataLength > kMaxCommarea) {
      cb->ulResponse = response::kLengerr;
      return;
    }
    auto* p = static_cast<uint8_t*>(cb->args[0]);
    t.result.nextCommarea.assign(p, p + cb->usDataLength);
  }
}

// The target was loaded before the entry call.
void xctl(State& s, frame::CommandBlock* cb) {
  Task& t = *s.task;
  Level& level = t.levels.back();
  if (t.lastLoadResponse != response::kOk) {
    cb->ulResponse = t.lastLoadResponse;
    return;
  }
  bool commarea = opt::has(cb->achOptions, opt::kCommarea);
  if (commarea && cb->usDataLength > kMaxCommarea) {
    cb->ulResponse = response::kLengerr;
    return;
  }
  level.xctlPending = true;
  level.xctlTarget = t.linkTarget;
  level.xctlCommarea.clear();
  if (commarea && cb->args[0] != nullptr && cb->args[0] != cb) {
    auto* p = static_cast<uint8_t*>(cb->args[0]);
    level.xctlCommarea.assign(p, p + cb->usDataLength);
  }
}

// A LINK's in-line pass. The entry and exit calls of the load are those of this command.
void loadProgram(State& s, frame::CommandBlock* cb) {
  Task& t = *s.task;
  std::string target = t.linkTarget;
  frame::ProgramEntry entry = s.loadNamed(target);
  if (entry == nullptr) {
    t.lastLoadResponse = cb->ulResponse = response::kPgmiderr;
    return;
  }
  t.lastLoadResponse = response::kOk;
  *static_cast<frame::ProgramEntry*>(cb->args[0]) = entry;
  Level linked;
  linked.program = target;
  linked.commarea = cb->args[1];
  linked.commareaLength = cb->usDataLength;
  t.levels.push_back(linked);
  cb->usCommareaLength = linked.commareaLength;  // what the linked program sees on entry
  std::memset(cb->achLastCommand, 0, 2);
}

// The linked program has returned.
void popProgram(State& s, frame::CommandBlock* cb) {
  Task& t = *s.task;
  if (t.levels.size() <= 1) return;
  Level done = t.levels.back();
  t.levels.pop_back();
  if (t.abended) {
    cb->usCommand = fn::kInitialise;  // the task is ending: end the linker too
  } else if (done.xctlPending) {
    // The linked program passed control on: the runner loads and calls the next one.
    cb->usCommand = fn::kXctl;
    cb->args[0] = t.keep(done.xctlCommarea.data(), done.xctlCommarea.size());
    cb->usDataLength = static_cast<uint16_t>(done.xctlCommarea.size());
    t.linkTarget = done.xctlTarget;
  } else {
    cb->usCommareaLength = t.levels.back().commareaLength;  // the linker's own again
  }
}

void link(State& s, frame::CommandBlock* cb) { cb->ulResponse = s.task->lastLoadResponse; }

void abend(State& s, frame::CommandBlock* cb) { s.abendTask(fieldText(cb->achAbendCode, 4)); }

void writeOperator(State& s, frame::CommandBlock* cb) {
  if (cb->args[0] == nullptr) {
    cb->ulResponse = response::kInvreq;
    return;
  }
  s.writeOperator(std::string(static_cast<const char*>(cb->args[0]),
                              strnlen(static_cast<const char*>(cb->args[0]), cb->ulLength)));
}

void changeTask(State& s, frame::CommandBlock* cb) {
  s.task->priority = static_cast<int16_t>(cb->ulLength);
}

void getmain(State& s, frame::CommandBlock* cb) {
  void* p = std::malloc(cb->usDataLength + 1u);
  if (p == nullptr || cb->args[0] == nullptr) {
    std::free(p);
    cb->ulResponse = response::kNostg;
    return;
  }
  bool initimg = opt::has(cb->achOptions, opt::kInitimg);
  std::memset(p, initimg ? static_cast<uint8_t>(cb->achResource[0]) : 0, cb->usDataLength + 1u);
  s.task->getmains.push_back(p);
  *static_cast<void**>(cb->args[0]) = p;
}

void freemain(State& s, frame::CommandBlock* cb) {
  std::vector<void*>& getmains = s.task->getmains;
  void* p = cb->args[0] != nullptr ? *static_cast<void**>(cb->args[0]) : nullptr;
  for (auto it = getmains.begin(); it != getmains.end(); ++it) {
    if (*it == p) {
      std::free(p);
      getmains.erase(it);
      return;
    }
  }
  cb->ulResponse = response::kInvreq;
}

void dump(State& s, frame::CommandBlock* cb) {
  std::string code4 = fieldText(cb->achResource, 4);
  std::filesystem::create_directories(s.dir + "/dumps");
  // The transaction id becomes part of the file name: only letters and digits pass.
  std::string tran = fieldText(cb->achTranid, 4);
  for (char& c : tran)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  std::string path = s.dir + "/dumps/ORVODUMP." + tran + "." + std::to_string(getpid()) + "." +
                     std::to_string(++s.dumps);
  // A new file of its own: never one planted under the name, nor through a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr) {
    std::fprintf(f, "ORVO dump %s of transaction %.4s, %u bytes\n", code4.c_str(), cb->achTranid,
                 static_cast<unsigned>(cb->ulLength));
    if (cb->args[0] != nullptr) std::fwrite(cb->args[0], 1, cb->ulLength, f);
    std::fclose(f);
  } else {
    cb->ulResponse = response::kIoerr;
  }
}

// A commit that fails rolls the unit back: ROLLEDBACK for a program that takes the response,
// else the task abends.
void syncpoint(State& s, frame::CommandBlock* cb) {
  if (s.endFileTransaction(true)) return;
  cb->ulResponse = response::kRolledback;
  if (!opt::has(cb->achOptions, opt::kResponse)) {
    std::memcpy(cb->achAbendCode, kCommitFailedAbend, 4);
    cb->usActionRequest = frame::action::kAbend;
  }
}

// ENQ and DEQ: a lock file per resource, shared by every process of the server. The resource
// is the data at a1 (usDataLength bytes), or the address a1 itself when the length is 0.
std::string enqueuePath(State& s, const frame::CommandBlock* cb) {
  std::string res;
  if (cb->usDataLength == 0)
    res = std::to_string(reinterpret_cast<uintptr_t>(cb->args[0]));
  else if (cb->args[0] != nullptr)
    res.assign(static_cast<const char*>(cb->args[0]), cb->usDataLength);
  char name[32];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(res));
  std::filesystem::create_directories(s.dir + "/.enq");
  return s.dir + "/.enq/" + name;
}

void enq(State& s, frame::CommandBlock* cb) {
  std::string path = enqueuePath(s, cb);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  int st = fd < 0 ? -1 : flock(fd, LOCK_EX | LOCK_NB);
  if (st != 0 && fd >= 0 && errno == EWOULDBLOCK) {
    // Held by another task: the server is told, and the task waits its turn.
    if (s.observer != nullptr) s.observer->enqueueWaits(path.substr(path.rfind('/') + 1));
    while ((st = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (st != 0) {
    if (fd >= 0) ::close(fd);
    cb->ulResponse = response::kEnqbusy;
    return;
  }
  s.task->enqueues.push_back(fd);
}

// DEQ releases the newest hold of that resource.
void deq(State& s, frame::CommandBlock* cb) {
  std::string path = enqueuePath(s, cb);
  std::vector<int>& held = s.task->enqueues;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    struct stat a, b;
    if (fstat(*it, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino) {
      ::close(*it);
      held.erase(std::next(it).base());
      return;
    }
  }
}

// The terminal's commands (maps.cpp).
void send(State& s, frame::CommandBlock* cb) { s.terminalSend(cb); }
void receive(State& s, frame::CommandBlock* cb) { s.terminalReceive(cb); }

// The control commands, one row each. File control, queues and interval control have tables
// of their own (data.cpp).
constexpr CommandRow kControlCommands[] = {
    {fn::kInitCProgCall, startup},
    {fn::kAddress, address},
    {fn::kAssign, assign},
    {fn::kReturn, returnCommand},
    {fn::kXctl, xctl},
    {fn::kLoadProgram, loadProgram},
    {fn::kPopPTab, popProgram},
    {fn::kLink, link},
    {fn::kAbend, abend},
    {fn::kWriteOperator, writeOperator},
    {fn::kChangeTask, changeTask},
    {fn::kGetmain, getmain},
    {fn::kFreemain, freemain},
    {fn::kDump, dump},
    {fn::kSyncpoint, syncpoint},
    {fn::kEnq, enq},
    {fn::kDeq, deq},
    {fn::kSend, send},
    {fn::kReceive, receive},
};

}  // namespace

void Region::State::command(frame::CommandBlock* cb, uint16_t code) {
  postExpired();
  if (const CommandRow* c = rowOf(kControlCommands, code)) {
    c->run(*this, cb);
    return;
  }
  if (fileControl(cb, code) || queueCommand(cb, code) || intervalCommand(cb, code) ||
      platformCommand(cb, code))
    return;
  notProvided(cb, code);
}

}  // namespace host
