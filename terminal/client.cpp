// The terminal's side of the terminal line, and the terminal scripts.
#include "terminal/client.h"

#include <chrono>
#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>
#include <thread>

namespace host::terminal {

// Returns false, with the screen untouched, when the mapset or the map in it is not known. Text
// and erase outputs need no lookup and return true.
bool applyOutput(Screen* screen, const Output& out) {
  const auto* data = reinterpret_cast<const uint8_t*>(out.data.data());
  switch (out.kind) {
    case Output::Kind::kMap: {
      const Mapset* set = findMapset(out.mapset);
      const Map* map = set != nullptr ? set->map(out.mapName) : nullptr;
      if (map == nullptr) return false;
      screen->sendMap(*map, out.mapset, data, out.data.size(), out.erase);
      return true;
    }
    case Output::Kind::kText: screen->sendText(data, out.data.size(), out.erase); return true;
    case Output::Kind::kErase: screen->erase(); return true;
  }
  // Reached only when the kind is none of the three enumerators handled above.
  return false;
}

Terminal::Terminal(std::unique_ptr<Line> line, bool graphics)
    : line_(std::move(line)), graphics_(graphics) {}

// Detaching here covers a terminal that is dropped without an explicit detach(); after an explicit
// one, attached_ makes this call do nothing.
Terminal::~Terminal() { detach(); }

bool Terminal::hello() { return attached_ && line_->hello(graphics_); }

bool Terminal::press(char aidByte) {
  if (!attached_) return false;
  Input in;
  // CLEAR sends the key byte alone, without reading the screen's fields; the other keys take their
  // input from the screen.
  if (aidByte == aid::kClear) {
    screen_.erase();
    in.aid = aidByte;
  } else {
    in = screen_.input(aidByte);
  }
  return line_->send(
      in,
      [this](const Output& out) {
        // The map is kept whether or not applyOutput can show it, so lastMap() also reports one
        // whose name is not found.
        if (out.kind == Output::Kind::kMap) {
          lastMap_ = out;
          hasMap_ = true;
        }
        applyOutput(&screen_, out);
      },
      &ready_);
}

void Terminal::detach() {
  if (!attached_) return;
  attached_ = false;
  line_->detach();
}

void printScreen(const Screen& screen, bool utf8, std::ostream& out) {
  for (int r = 0; r < kRows; ++r) out << screen.line(r, utf8) << '\n';
  out << "--\n";
}

void printMap(const Output* map, std::ostream& out) {
  if (map == nullptr) {
    out << "map none\n";
    return;
  }
  out << "map " << map->mapName << " mapset " << map->mapset << " length " << map->data.size()
      << '\n';
  static const char kHex[] = "0123456789ABCDEF";
  // Each line covers up to 32 bytes, that is 64 digits: 40 bytes give a line of 32 and one of 8.
  for (size_t i = 0; i < map->data.size(); i += 32) {
    std::string line;
    for (size_t j = i; j < i + 32 && j < map->data.size(); ++j) {
      // Plain char may be signed, and a byte such as 0xC1 would then shift to a negative index; as
      // unsigned it gives 12 and 1, "C1".
      auto b = static_cast<unsigned char>(map->data[j]);
      line += kHex[b >> 4];
      line += kHex[b & 15];
    }
    out << line << '\n';
  }
}

namespace {

// Accepts digits only, without a sign. Nine digits at most keep the value at or below 999999999,
// which fits an int of 32 bits.
bool number(const std::string& s, int* v) {
  if (s.empty() || s.size() > 9) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *v = n;
  return true;
}

}  // namespace

int runScript(Terminal* t, std::istream& in, std::ostream& out, std::ostream& err, bool utf8) {
  int result = 0;
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    // Lets scripts with CR LF line ends through; the commands compared as whole lines would
    // otherwise not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    // Everything behind the first blank is kept as it stands, so "type  AB" types a blank before
    // AB.
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::istringstream args(rest);
    std::string a, b, extra;
    // Words that are missing stay empty, and the conditions below use that to refuse too few or
    // too many arguments.
    args >> a >> b >> extra;
    // For cursor, setCursor is part of the condition, so a position it refuses is reported as a
    // line not understood.
    int row = 0, column = 0, ms = 0;
    bool understood = true;
    if (line.empty() || line[0] == '#') {
      // a comment or a blank line
    } else if (word == "type" && space != std::string::npos) {
      // Characters that fall on protected positions only give a message; the line was understood
      // and the result stays as it is.
      if (!t->screen().typeText(rest))
        err << "line " << lineNo << ": some characters fell on protected positions\n";
    } else if (word == "key" && !a.empty() && b.empty() && aid::fromName(a) != '\0') {
      if (!t->press(aid::fromName(a))) {
        err << "line " << lineNo << ": the line to the server has ended\n";
        return 3;
      }
    } else if (word == "cursor" && number(a, &row) && number(b, &column) && extra.empty() &&
               t->screen().setCursor(row, column)) {
    } else if (line == "backspace") {
      t->screen().backspace();
    } else if (line == "delete" || line == "erase-eof") {
      bool done =
          line == "delete" ? t->screen().deleteCharacter() : t->screen().eraseToEndOfField();
      if (!done) err << "line " << lineNo << ": the cursor is on a protected position\n";
    } else if (line == "tab") {
      t->screen().tab();
    } else if (line == "backtab") {
      t->screen().backtab();
    } else if (line == "screen") {
      printScreen(t->screen(), utf8, out);
    } else if (line == "map") {
      printMap(t->lastMap(), out);
    } else if (word == "wait" && number(a, &ms) && b.empty()) {
      // Shows the output so far before the pause, not after it.
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
      understood = false;
    }
    if (!understood) {
      err << "line " << lineNo << ": not understood: " << line << '\n';
      // The script goes on after such a line, and the 1 remains unless a lost line to the server
      // returns 3.
      result = 1;
    }
    out.flush();
  }
  return result;
}

}  // namespace host::terminal
