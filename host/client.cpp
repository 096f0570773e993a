// A client connection to the running server's control socket.
#include "host/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/server.h"

namespace host::client {

// Talks to a region's server over a Unix socket, one framed request at a time, with open()
// required before the others. Each request writes a frame and then reads frames through next()
// until the one that answers it, passing over types it doesn't expect. The connection keeps one
// descriptor, -1 when there is none, and the receive buffer that successive next() calls share;
// the destructor closes the descriptor.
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
  // lstat doesn't follow a symbolic link, so a link standing at the socket's name fails the
  // S_ISSOCK test below even if it points to a socket.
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
  // The path needs room for its closing NUL: with Linux's 108-byte sun_path, 107 characters still
  // fit, and 108 take the short /proc/self/fd route.
  if (path.size() >= sizeof addr.sun_path) {
    dirFd = ::open(region.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + server::kSocketName;
  }
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd_ < 0 ? -1 : connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before the close below, which may overwrite errno.
  int saved = errno;
  if (dirFd >= 0) ::close(dirFd);
  if (rc != 0) {
    *error = saved == ECONNREFUSED || saved == ENOENT
                 ? "no server is running for " + region
                 : "cannot reach the server of " + region + ": " + std::strerror(saved);
    return false;
  }
  // The file's owner was checked by path before connecting; this asks the kernel who is at the
  // other end of the connected socket itself.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    *error = "the server of " + region + " runs as another user (uid " + std::to_string(cred.uid) +
             "); not talking to it";
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

// False means either a lost connection or a refusal. On a refusal f keeps type kRefused and the
// error is the server's own text, which lets input() tell the two apart.
bool Connection::next(wire::Frame* f, std::string* error) {
  if (fd_ < 0 || !wire::receive(fd_, &in_, f)) {
    *error = "the server of " + region_ + " went away";
    return false;
  }
  if (f->type == wire::kRefused) {
    wire::Reader r = f->reader();
    *error = r.bytes();
    return false;
  }
  return true;
}

// False means the input could not be sent or was refused. True means reply is filled, which
// includes an unknown outcome, so callers must look at reply->outcome too.
bool Connection::input(const std::string& data, Reply* reply, std::string* error, char aid,
                       uint16_t cursor, bool waitStarted, const TerminalState& state) {
  *reply = Reply();
  wire::Writer w(wire::kInput);
  w.u8(static_cast<uint8_t>(aid))
      .u16(cursor)
      .bytes(data)
      .u8((waitStarted ? wire::kFlagWaitStarted : 0) | (state.graphics ? wire::kFlagGraphics : 0))
      .bytes(state.mapName)
      .bytes(state.mapset)
      .bytes(state.mapInput);
  if (fd_ < 0 || !wire::sendAll(fd_, w.frame())) {
    *error = "the server of " + region_ + " went away";
    return false;
  }
  for (wire::Frame f;;) {
    if (!next(&f, error)) {
      if (f.type == wire::kRefused) return false;
      // The input was taken and the task may have run, even committed: nobody can say.
      reply->outcome = wire::kOutcomeUnknown;
      reply->message =
          "outcome unknown: the server of " + region_ + " went away while the task ran";
      return true;
    }
    wire::Reader r = f.reader();
    switch (f.type) {
      case wire::kOutput:
        // Fields are read in the order they were written. A later output frame replaces the
        // earlier screen, so the reply holds the last one.
        reply->screen.text = r.bytes();
        reply->screen.mapName = r.bytes();
        reply->screen.mapset = r.bytes();
        reply->screen.erase = r.u8() != 0;
        break;
      // The task has not ended here, so outcome and abend code keep their defaults.
      case wire::kInputWanted: reply->inputWanted = true; return true;
      case wire::kTaskEnded:
        reply->outcome = static_cast<wire::Outcome>(r.u8());
        reply->abendCode = r.bytes();
        reply->message = r.bytes();
        reply->termid = r.bytes();
        reply->nextTranid = r.bytes();
        return true;
      default: break;
    }
  }
}

// Sends nothing itself: it waits for the frame that input() asks for with its waitStarted flag.
bool Connection::waitStarted(std::string* error) {
  for (wire::Frame f; next(&f, error);)
    if (f.type == wire::kStartedEnded) return true;
  return false;
}

bool Connection::status(std::string* text, std::string* error) {
  if (fd_ < 0 || !wire::sendAll(fd_, wire::Writer(wire::kStatus).frame())) {
    *error = "the server of " + region_ + " went away";
    return false;
  }
  for (wire::Frame f; next(&f, error);) {
    if (f.type != wire::kStatusText) continue;
    wire::Reader r = f.reader();
    *text = r.bytes();
    return true;
  }
  return false;
}

bool Connection::stop(int timeoutSeconds, bool* clean, std::string* text, std::string* error) {
  wire::Writer w(wire::kStop);
  w.u32(static_cast<uint32_t>(timeoutSeconds));
  if (fd_ < 0 || !wire::sendAll(fd_, w.frame())) {
    *error = "the server of " + region_ + " went away";
    return false;
  }
  for (wire::Frame f; next(&f, error);) {
    if (f.type != wire::kStopped) continue;
    wire::Reader r = f.reader();
    *clean = r.u8() != 0;
    *text = r.bytes();
    // The server has ended when its end of the socket closes.
    char buf[256];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or any error but EINTR counts as the server's end; bytes still arriving are
      // dropped.
      if (n <= 0) break;
    }
    return true;
  }
  return false;
}

}  // namespace host::client
