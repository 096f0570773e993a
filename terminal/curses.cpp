// The interactive terminal on ncurses.
//
// Keys: ENTER, F1-F12 (PF1-PF12), Escape (CLEAR), Tab and Shift-Tab between input fields,
// the arrows move the cursor, Home to the first input field, Backspace and Delete remove a
// character of the field, Ctrl-K erases to the end of the field, printable characters type at
// the cursor; Ctrl-C leaves. A display larger than 24 x 80 shows the screen framed,
// with the keys below; a smaller one says it is too small.
#include "terminal/curses.h"

#include <curses.h>

#include <string>

namespace host::terminal {
namespace {

constexpr int kCtrlC = 3;
constexpr int kCtrlK = 11;
constexpr int kEscape = 27;
constexpr char kKeysHelp[] =
    "Esc CLEAR  F1-F12 PF  Tab fields  Del/Bksp  Ctrl-K erase EOF  Ctrl-C leave";

struct Layout {
  bool fits = false;
  bool framed = false;
  int top = 0, left = 0;  // where the screen's top left is drawn
  int help = -1;          // the display row of the keys line, -1 for none
};

Layout layout() {
  Layout l;
  if (LINES < kRows || COLS < kColumns) return l;
  l.fits = true;
  if (LINES >= kRows + 2 && COLS >= kColumns + 2) {
    l.framed = true;
    l.top = (LINES - kRows - 3) / 2 + 1;
    if (l.top < 1) l.top = 1;
    l.left = (COLS - kColumns - 2) / 2 + 1;
    if (l.top + kRows + 1 < LINES) l.help = l.top + kRows + 1;
  } else if (LINES > kRows) {
    l.help = kRows;
  }
  return l;
}

void draw(Terminal* t, bool utf8, const char* state) {
  erase();
  Layout l = layout();
  if (!l.fits) {
    mvprintw(0, 0, "The display is too small: the terminal needs 24 x 80 (it has %d x %d).", LINES,
             COLS);
    mvprintw(1, 0, "Enlarge it, or press Ctrl-C to leave.");
    refresh();
    return;
  }
  const Screen& s = t->screen();
  if (l.framed) {
    mvaddch(l.top - 1, l.left - 1, ACS_ULCORNER);
    mvhline(l.top - 1, l.left, ACS_HLINE, kColumns);
    mvaddch(l.top - 1, l.left + kColumns, ACS_URCORNER);
    mvvline(l.top, l.left - 1, ACS_VLINE, kRows);
    mvvline(l.top, l.left + kColumns, ACS_VLINE, kRows);
    mvaddch(l.top + kRows, l.left - 1, ACS_LLCORNER);
    mvhline(l.top + kRows, l.left, ACS_HLINE, kColumns);
    mvaddch(l.top + kRows, l.left + kColumns, ACS_LRCORNER);
  }
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      attr_t a = A_NORMAL;
      if (s.bright(r, c)) a |= A_BOLD;
      if (s.map() != nullptr && s.unprotected(r, c)) a |= A_UNDERLINE;
      attrset(a);
      mvaddstr(l.top + r, l.left + c, shownCharacter(s.at(r, c), utf8).c_str());
    }
  }
  attrset(A_NORMAL);
  if (l.help >= 0) {
    std::string help = std::string(kKeysHelp) + "  " + state;
    mvaddnstr(l.help, l.left, help.c_str(), COLS - l.left);
  }
  move(l.top + s.cursorRow(), l.left + s.cursorColumn());
  refresh();
}

}  // namespace

int runInteractive(Terminal* t, bool utf8) {
  if (initscr() == nullptr) return 2;
  raw();
  noecho();
  keypad(stdscr, TRUE);
  set_escdelay(25);
  curs_set(1);
  int result = 0;
  draw(t, utf8, "");
  for (;;) {
    int ch = getch();
    char key = '\0';
    Screen& s = t->screen();
    if (ch == kCtrlC) break;
    if (ch == ERR) continue;
    if (ch >= KEY_F(1) && ch <= KEY_F(12)) {
      key = aid::pf(ch - KEY_F(0));
    } else if (ch == kEscape) {
      key = aid::kClear;
    } else if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) {
      key = aid::kEnter;
    } else if (ch == '\t') {
      s.tab();
    } else if (ch == KEY_BTAB) {
      s.backtab();
    } else if (ch == KEY_UP) {
      s.moveCursor(-1, 0);
    } else if (ch == KEY_DOWN) {
      s.moveCursor(1, 0);
    } else if (ch == KEY_LEFT) {
      s.moveCursor(0, -1);
    } else if (ch == KEY_RIGHT) {
      s.moveCursor(0, 1);
    } else if (ch == KEY_HOME) {
      s.setCursor(0, 0);
      if (s.map() != nullptr && s.map()->inputAt(0) == nullptr) s.tab();
    } else if (ch == KEY_BACKSPACE || ch == 127 || ch == 8) {
      s.backspace();
    } else if (ch == KEY_DC) {
      if (!s.deleteCharacter()) beep();
    } else if (ch == kCtrlK || ch == KEY_EOL) {
      if (!s.eraseToEndOfField()) beep();
    } else if (ch >= 0x20 && ch < 0x7F) {
      if (!s.type(static_cast<char>(ch))) beep();
    }
    if (key != '\0') {
      draw(t, utf8, "[busy]");
      // While the server works, Ctrl-C is the interrupt: a terminal whose task never answers
      // can still be left (ncurses restores the display on the way out).
      noraw();
      cbreak();
      bool up = t->press(key);
      raw();
      if (!up) {
        result = 3;
        break;
      }
    }
    draw(t, utf8, t->ready().conversing ? "[input wanted]" : "");
  }
  endwin();
  return result;
}

}  // namespace host::terminal
