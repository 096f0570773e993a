// The terminal's side of the terminal line: a screen that the server's tasks write and the
// user types into, and the attention keys that hand its input to the server.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "terminal/line.h"
#include "terminal/screen.h"

namespace host::terminal {

class Terminal {
 public:
  // line: the connection to the server. graphics: the terminal shows block characters.
  Terminal(std::unique_ptr<Line> line, bool graphics);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Introduces the terminal to the session; false when the line is down.
  bool hello();

  // Presses an attention key: hands the screen's input to the server (CLEAR erases the
  // screen first and hands over none), then shows everything the server's tasks send until
  // the server waits for the next key. False when the line has ended.
  bool press(char aid);

  // Leaves the terminal: the server sees the detach.
  void detach();

  Screen& screen() { return screen_; }
  bool graphics() const { return graphics_; }
  // The last map the server sent (kind kMap), or null before any.
  const Output* lastMap() const { return hasMap_ ? &lastMap_ : nullptr; }
  // What the server said when it last waited.
  const Ready& ready() const { return ready_; }

 private:
  std::unique_ptr<Line> line_;
  bool graphics_;
  bool attached_ = true;
  Screen screen_;
  Output lastMap_;
  bool hasMap_ = false;
  Ready ready_;
};

// Runs a terminal script from in (see README: type, key, cursor, tab, backtab, screen, map,
// wait; blank lines and lines starting with '#' are skipped); screens and maps go to out,
// unknown lines are reported with their line number on err. Returns 0 when every line was
// understood, 1 when some were not, 3 when the line to the server ended.
int runScript(Terminal* terminal, std::istream& in, std::ostream& out, std::ostream& err,
              bool utf8);

// The 24 lines of the screen as shown, then a line "--".
void printScreen(const Screen& screen, bool utf8, std::ostream& out);
// The map: "map NAME mapset SET length N", then the buffer in hexadecimal, 32 bytes a line;
// "map none" before any.
void printMap(const Output* map, std::ostream& out);

}  // namespace host::terminal
