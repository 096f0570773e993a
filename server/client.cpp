// A client connection to the running server's control socket.
#include "server/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/board.h"
#include "server/server.h"

namespace host::client {

// Talks to a region's running server over a local socket. open() checks who owns the socket and
// who runs the server, and has to succeed before anything else can. input(), status() and stop()
// then send one message and read replies until the one that completes their exchange, while
// waitStarted() only reads. All of them go through the private send() and next(), which share fd_
// and the receive buffer in_ and turn a lost connection into an error text. The destructor closes
// whatever descriptor is still held.
Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::open(const std::string& region, std::string* error) {
  region_ = region;
  struct stat st;
  if (stat(region.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = region + ": no such region directory";
    return false;
  }
  std::string path = region + "/" + server::kSocketName;
  // lstat does not follow a symbolic link, so a link under the socket's name fails the socket test
  // below instead of being judged by its target.
  if (lstat(path.c_str(), &st) != 0) {
    *error = "no server is running for " + region;
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = path + " is not a socket";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = path + " belongs to another user (uid " + std::to_string(st.st_uid) +
             "); not connecting to it";
    return false;
  }
  // A path too long for the address is reached through a descriptor of the region.
  int dirFd = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, the closing NUL included: a path of 107 characters is used
  // as it is, one of 108 goes by way of /proc/self/fd.
  if (path.size() >= sizeof addr.sun_path) {
    dirFd = ::open(region.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + server::kSocketName;
  }
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int rc = fd_ < 0 ? -1 : connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before the close below, which may overwrite errno. dirFd has to stay open until connect
  // has resolved the path through it.
  int saved = errno;
  if (dirFd >= 0) ::close(dirFd);
  if (rc != 0) {
    *error = saved == ECONNREFUSED || saved == ENOENT
                 ? "no server is running for " + region
                 : "cannot reach the server of " + region + ": " + std::strerror(saved);
    return false;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // The check on the file's owner says nothing about the process that listens, so the kernel is
  // asked for the peer's uid before any message is sent.
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    *error = "the server of " + region + " runs as another user (uid " + std::to_string(cred.uid) +
             "); not talking to it";
    ::close(fd_);
    // Keeps the destructor from closing the same number twice, and makes later send() and next()
    // calls fail at once.
    fd_ = -1;
    return false;
  }
  return true;
}

bool Connection::send(const msg::Message& m, std::string* error) {
  if (fd_ >= 0 && msg::send(fd_, m)) return true;
  *error = "the server of " + region_ + " went away";
  return false;
}

bool Connection::next(msg::Message* m, std::string* error) {
  if (fd_ < 0 || !msg::receive(fd_, &in_, m)) {
    *error = "the server of " + region_ + " went away";
    return false;
  }
  // The refusal stays in *m, which is how input() tells it from a lost connection.
  if (auto* no = std::get_if<msg::Refused>(m)) {
    *error = no->text;
    return false;
  }
  return true;
}

bool Connection::input(const std::string& line, Reply* reply, std::string* error, char aid,
                       uint16_t cursor, bool waitStarted) {
  TerminalInput in;
  in.aid = aid;
  in.cursor = cursor;
  in.data = line;
  return input(in, reply, error, waitStarted);
}

bool Connection::input(const TerminalInput& in, Reply* reply, std::string* error,
                       bool waitStarted) {
  *reply = Reply();
  if (!send(msg::Input{in, waitStarted, server::monotonicNanos()}, error)) return false;
  // Output messages do not end the wait: each replaces reply->screen, so the last one before
  // InputWanted or TaskEnded is what the caller sees.
  for (msg::Message m;;) {
    if (!next(&m, error)) {
      if (std::holds_alternative<msg::Refused>(m)) return false;
      // The input was taken and the task may have run, even committed: nobody can say.
      reply->outcome = wire::kOutcomeUnknown;
      reply->message =
          "outcome unknown: the server of " + region_ + " went away while the task ran";
      // True although the connection is lost: callers have to look at the outcome, not just the
      // result.
      return true;
    }
    if (auto* out = std::get_if<msg::Output>(&m)) {
      reply->screen = out->screen;
    } else if (std::holds_alternative<msg::InputWanted>(m)) {
      // The outcome keeps its initial kNotRun here, so inputWanted has to be tested first.
      reply->inputWanted = true;
      return true;
    } else if (auto* end = std::get_if<msg::TaskEnded>(&m)) {
      reply->outcome = end->outcome;
      reply->abendCode = end->abendCode;
      reply->message = end->message;
      reply->termid = end->termid;
      reply->nextTranid = end->nextTranid;
      return true;
    }
  }
}

bool Connection::waitStarted(std::string* error) {
  // Messages of other kinds that arrive meanwhile are read and dropped.
  for (msg::Message m; next(&m, error);)
    if (std::holds_alternative<msg::StartedEnded>(m)) return true;
  return false;
}

bool Connection::status(std::string* text, std::string* error) {
  msg::StatusText got;
  if (!status(&got, error)) return false;
  *text = got.text;
  return true;
}

bool Connection::status(msg::StatusText* status, std::string* error) {
  if (!send(msg::StatusAsk{}, error)) return false;
  for (msg::Message m; next(&m, error);) {
    if (auto* got = std::get_if<msg::StatusText>(&m)) {
      *status = std::move(*got);
      return true;
    }
  }
  return false;
}

bool Connection::stop(int timeoutSeconds, bool* clean, std::string* text, std::string* error) {
  if (!send(msg::Stop{static_cast<uint32_t>(timeoutSeconds)}, error)) return false;
  for (msg::Message m; next(&m, error);) {
    auto* done = std::get_if<msg::Stopped>(&m);
    if (done == nullptr) continue;
    *clean = done->clean;
    *text = done->text;
    // The server has ended when its end of the socket closes.
    char buf[256];
    // Whatever still arrives is discarded. An interrupted read is repeated, since leaving the loop
    // then would report the end while the server is still shutting down.
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    return true;
  }
  return false;
}

}  // namespace host::client
