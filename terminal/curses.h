// The interactive terminal: the screen on an ncurses display, the keyboard as its keys.
#pragma once

#include "terminal/client.h"

namespace host::terminal {

// Runs the terminal on the controlling display until the user leaves (Ctrl-C) or the line
// to the server ends. utf8: the display takes UTF-8. Returns 0 when the user left, 3 when
// the line ended, 2 when the display could not be set up.
int runInteractive(Terminal* terminal, bool utf8);

}  // namespace host::terminal
