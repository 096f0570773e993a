// The server's side of a terminal: the line channel and the session loop.
#include "host/terminal_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace host {

using terminal::Message;
using terminal::MessageType;

void LineChannel::show(const terminal::Output& out) {
  Message m;
  m.type = MessageType::kShow;
  m.show = out;
  terminal::writeMessage(fd_, m);  // a terminal that has gone sees nothing
}

// Sends kReady with conversing set, which tells the terminal that a task is waiting rather than
// finished, then blocks until a kKey arrives. *in is written only when the result is true.
bool LineChannel::awaitKey(terminal::Input* in) {
  Message m;
  m.type = MessageType::kReady;
  m.ready.conversing = true;
  if (!terminal::writeMessage(fd_, m)) return false;
  while (terminal::readMessage(fd_, &m)) {
    if (m.type == MessageType::kKey) {
      *in = m.key;
      return true;
    }
    // A hello is not a key, so the wait goes on after it.
    if (m.type == MessageType::kHello) {
      graphics_ = (m.flags & terminal::kGraphics) != 0;
      continue;
    }
    break;  // detached
  }
  return false;
}

std::string lineTranid(const std::string& line) {
  // Only blanks separate words. For "  PLATFORM X", at is 2 and end is 10, so the word is
  // "PLATFORM" and the result "PLAT".
  size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos) return {};
  size_t end = line.find(' ', at);
  std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return word.substr(0, 4);
}

namespace {

void showText(LineChannel* ch, const std::string& text) {
  terminal::Output out;
  out.kind = terminal::Output::Kind::kText;
  out.erase = true;
  out.data = text;
  ch->show(out);
}

bool ready(int fd, const std::string& nextTranid) {
  Message m;
  m.type = MessageType::kReady;
  m.ready.nextTranid = nextTranid;
  return terminal::writeMessage(fd, m);
}

}  // namespace

void serveTerminal(Region& region, int fd) {
  LineChannel channel(fd, false);
  // The region is given a pointer to this local channel, so it is reset before the function
  // returns.
  region.setTerminal(&channel);
  // The pseudo-conversation: what a RETURN TRANSID left for the terminal's next key.
  std::string nextTranid;
  std::vector<uint8_t> nextCommarea;
  for (Message m; terminal::readMessage(fd, &m);) {
    if (m.type == MessageType::kHello) {
      channel.setGraphics((m.flags & terminal::kGraphics) != 0);
      continue;
    }
    if (m.type != MessageType::kKey) break;  // detached
    const terminal::Input& key = m.key;
    TaskRequest request;
    request.aid = key.aid;
    request.cursor = key.cursor;
    request.data = key.text;
    request.mapName = key.mapName;
    request.mapset = key.mapset;
    request.mapInput = key.mapData;
    // A waiting transaction takes the key whatever its text says; the text still reaches it as
    // request.data.
    if (!nextTranid.empty()) {
      request.tranid = nextTranid;
      request.commarea = nextCommarea;
      request.code = StartCode::kTerminal;
    } else {
      // CLEAR on a free terminal only clears its screen.
      if (key.aid != terminal::aid::kClear) request.tranid = lineTranid(key.text);
      request.code = StartCode::kTerminalData;
    }
    // The request has its copies by now. Clearing before the task runs means that a transaction
    // that is undefined, abends or cannot run leaves nothing waiting, and the next key names its
    // own transaction.
    nextTranid.clear();
    nextCommarea.clear();
    if (!request.tranid.empty()) {
      if (region.definitions().transaction(request.tranid) == nullptr) {
        showText(&channel, "ORVO transaction " + request.tranid + " is not defined");
      } else {
        TaskResult r = region.runIsolated(request);
        if (r.signal != 0) {
          showText(&channel, "ORVO transaction " + request.tranid + " ended by signal " +
                                 std::to_string(r.signal));
        } else if (r.abended) {
          showText(&channel,
                   "ORVO transaction " + request.tranid + " abended with code " + r.abendCode);
        } else if (!r.ran) {
          showText(&channel, "ORVO transaction " + request.tranid + " cannot run");
        } else {
          nextTranid = r.nextTranid;
          nextCommarea = r.nextCommarea;
        }
      }
    }
    // A key that started nothing is answered too, because the terminal reads until kReady comes.
    if (!ready(fd, nextTranid)) break;
  }
  region.setTerminal(nullptr);
}

int startSession(const std::string& regionDir, pid_t* pid, std::string* error) {
  Definitions defs;
  // Read here to report a bad region through *error before any process is started; the child opens
  // the region itself.
  if (!readDefinitionFile(regionDir, &defs, error)) return -1;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = "cannot make the terminal line";
    return -1;
  }
  // fork copies unwritten stdio buffers, so pending output could otherwise appear twice.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    *error = "cannot start the terminal session";
    return -1;
  }
  // Each process closes the other's end, so that a reader sees the end of the stream once its peer
  // is gone.
  if (child == 0) {
    ::close(fds[0]);
    // The terminal owns the display: the console goes to the region's console log only.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    Region region;
    std::string openError;
    // The child cannot reach the caller's *error, so the failure goes to the terminal's screen,
    // followed by kReady to end its wait.
    if (!region.open(regionDir, &openError)) {
      LineChannel ch(fds[1], false);
      showText(&ch, "ORVO " + openError);
      ready(fds[1], "");
      _exit(1);
    }
    serveTerminal(region, fds[1]);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(0);
  }
  ::close(fds[1]);
  *pid = child;
  return fds[0];
}

}  // namespace host
