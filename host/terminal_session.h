// The server's side of a terminal: the channel a task's terminal commands use, and the
// session that runs a terminal's transactions (pseudo-conversations included) over the
// terminal line (host/terminal/wire.h).
#pragma once

#include <sys/types.h>

#include "host/engine.h"
#include "host/terminal/wire.h"

namespace host {

// The terminal a task talks to while it runs.
class TerminalChannel {
 public:
  virtual ~TerminalChannel() = default;
  // Puts what a SEND sent on the terminal's screen.
  virtual void show(const terminal::Output& out) = 0;
  // A conversational RECEIVE: the screen is the terminal's until the user presses the next
  // attention key. False when the terminal has gone.
  virtual bool awaitKey(terminal::Input* in) = 0;
  // Whether the terminal shows block characters (ASSIGN item 45).
  virtual bool graphics() const = 0;
};

// A channel over the terminal line on a connected socket (the descriptor stays the caller's).
class LineChannel : public TerminalChannel {
 public:
  LineChannel(int fd, bool graphics) : fd_(fd), graphics_(graphics) {}
  void show(const terminal::Output& out) override;
  bool awaitKey(terminal::Input* in) override;
  bool graphics() const override { return graphics_; }
  void setGraphics(bool on) { graphics_ = on; }

 private:
  int fd_;
  bool graphics_;
};

// Serves one terminal on a connected socket until it detaches or the line ends: each key
// starts the transaction a RETURN TRANSID left waiting (with its commarea), or else the one
// named by the first word of the terminal line; each task runs in a process of its own.
// What the tasks send reaches the terminal as they send it. A detach drops a waiting
// pseudo-conversation; a task in a conversational RECEIVE then gets TERMERR.
void serveTerminal(Region& region, int fd);

// The transaction id a terminal line names: its first word, at most 4 characters; empty
// when the line holds only blanks.
std::string lineTranid(const std::string& line);

}  // namespace host

namespace host {

// Starts a terminal session on a region in a process of its own (the region opened there,
// its console output going to the region's console log only) and returns the terminal's
// end of the line, or -1 with *error set. The session ends when the terminal detaches; the
// caller waits for *pid.
int startSession(const std::string& regionDir, pid_t* pid, std::string* error);

}  // namespace host
