// The screen model of a terminal.
#include "terminal/screen.h"

#include <cstring>

namespace host::terminal {

// Keeps a terminal's screen as one flat array of characters with matching brightness, and turns
// programs' output and keystrokes into changes of it. Sending a map draws its texts and fields and
// remembers the map; sending text or erasing drops it, and a null map_ switches typing, editing
// and input to work on the cursor's line instead of on fields. full_ marks a cursor resting on the
// last character of a field typed full, so whatever moves the cursor by key or position clears it.
// The remembered map is only pointed to, so it must outlive its display.
std::string shownCharacter(uint8_t c, bool utf8) {
  if (c == kFullBlock) return utf8 ? "\u2588" : "#";
  if (c == kLowerHalfBlock) return utf8 ? "\u2584" : "_";
  if (c < 0x20 || c > 0x7E) return " ";
  return std::string(1, static_cast<char>(c));
}

void Screen::erase() {
  chars_.fill(' ');
  bright_.fill(false);
  map_ = nullptr;
  mapset_.clear();
  cursor_ = 0;
  full_ = false;
}

// Copies bytes up to the first zero, the field's end or the buffer's end, whichever comes first,
// so a short buffer is not read past. The remaining positions get the pad, which wipes longer old
// text: "ON" over "OFF" leaves "ON_" when the pad is '_'.
void Screen::putField(const Field& f, const uint8_t* buffer, size_t length, bool keepWhenEmpty) {
  size_t n = 0;
  while (n < f.length && f.offset + n < length && buffer[f.offset + n] != 0) ++n;
  if (n == 0 && keepWhenEmpty) return;
  int at = f.position();
  for (size_t i = 0; i < f.length; ++i) {
    chars_[at + i] = i < n ? buffer[f.offset + i] : static_cast<uint8_t>(f.pad);
    bright_[at + i] = f.bright;
  }
}

void Screen::sendMap(const Map& map, std::string_view mapset, const uint8_t* buffer, size_t length,
                     bool erase) {
  // Maps are compared by address, so an equal map stored elsewhere is drawn afresh, and so is any
  // map sent after an erase or a text.
  bool overlay = !erase && map_ == &map;
  if (!overlay) {
    this->erase();
    for (const StaticText& s : map.texts) {
      int at = s.row * kColumns + s.column;
      std::memcpy(&chars_[at], s.text.data(), s.text.size());
      for (size_t i = 0; i < s.text.size(); ++i) bright_[at + i] = s.bright;
    }
  }
  map_ = &map;
  mapset_ = std::string(mapset);
  while (!mapset_.empty() && mapset_.back() == ' ') mapset_.pop_back();
  for (const Field& f : map.fields) putField(f, buffer, length, overlay);
  cursor_ = 0;
  full_ = false;
  for (const Field& f : map.fields) {
    if (f.input) {
      cursor_ = f.position();
      break;
    }
  }
}

void Screen::sendText(const uint8_t* text, size_t length, bool erase) {
  if (erase) this->erase();
  map_ = nullptr;
  mapset_.clear();
  // Without ERASE the characters of a former map stay visible, but as plain text, since map_ is
  // already null.
  int at = erase ? 0 : cursor_;
  for (size_t i = 0; i < length && text[i] != 0 && at < kScreenSize; ++i, ++at) {
    chars_[at] = text[i];
    bright_[at] = false;
  }
  // Rounds up to whole lines: 14 characters from the top give (14 + 79) / 80 = 1, and exactly 80
  // also give 1. A full screen gives 24, which is held to the last row below.
  int row = (at + kColumns - 1) / kColumns;  // the line after the text
  if (at == 0) row = 0;
  cursor_ = row < kRows ? row * kColumns : (kRows - 1) * kColumns;
}

const Field* Screen::fieldAt(int position) const {
  return map_ != nullptr ? map_->inputAt(position) : nullptr;
}

bool Screen::unprotected(int row, int column) const {
  return map_ == nullptr || fieldAt(row * kColumns + column) != nullptr;
}

bool Screen::type(char c) {
  if (map_ == nullptr) {
    chars_[cursor_] = static_cast<uint8_t>(c);
    bright_[cursor_] = false;
    // In the last column the cursor stays, so further characters overwrite each other: "abcd"
    // typed from column 78 leaves "ad".
    if (cursor_ % kColumns != kColumns - 1) ++cursor_;
    return true;
  }
  const Field* f = fieldAt(cursor_);
  if (f == nullptr || full_) return false;
  chars_[cursor_] = static_cast<uint8_t>(c);
  // At the field's end the cursor stays in the field, on its last position, and takes no more
  // characters until it is moved; unless the field skips on to the next input field. (A
  // program that selects by the cursor's row relies on the cursor staying.)
  if (cursor_ + 1 < f->position() + f->length)
    ++cursor_;
  else if (f->autoskip)
    tab();
  else
    full_ = true;
  return true;
}

bool Screen::typeText(std::string_view text) {
  bool all = true;
  // type() stands before && so that it still runs after an earlier character was refused.
  for (char c : text) all = type(c) && all;
  return all;
}

// Removes the character at position at of field f (or of the cursor's line on an
// unformatted screen): the rest of the field moves one to the left and its end gets the pad.
Screen::EditSpan Screen::editSpan(int at, const Field* f) {
  if (f != nullptr) return {f->position() + f->length, static_cast<uint8_t>(f->pad)};
  // The end is exclusive: position 85 is in row 1, so the line ends at (1 + 1) * 80 = 160.
  return {(at / kColumns + 1) * kColumns, ' '};
}

void Screen::removeAt(int at, const Field* f) {
  EditSpan span = editSpan(at, f);
  // Source and target overlap, hence memmove. For a field at columns 64 to 66 with the cursor on
  // 65, the end is 67 and one character moves; on the last position none does and only the pad is
  // written.
  std::memmove(&chars_[at], &chars_[at + 1], static_cast<size_t>(span.end - at - 1));
  chars_[span.end - 1] = span.pad;
}

void Screen::backspace() {
  if (full_) {
    // The cursor is past the last character of a field typed full: that character goes.
    full_ = false;
    // The cursor already stands on that character and does not move: "OFF" becomes "OF_" and the
    // next key fills the same position.
    removeAt(cursor_, fieldAt(cursor_));
    return;
  }
  if (map_ == nullptr) {
    if (cursor_ % kColumns == 0) return;
    --cursor_;
    removeAt(cursor_, nullptr);
    return;
  }
  const Field* f = fieldAt(cursor_);
  if (f == nullptr || cursor_ == f->position()) {
    // At a field's start (or off any field) the character before, when it is in a field.
    const Field* before = cursor_ > 0 ? fieldAt(cursor_ - 1) : nullptr;
    if (before == nullptr) return;
    // Where two input fields touch, backspace at the start of the second thus removes the last
    // position of the first.
    f = before;
  }
  --cursor_;
  removeAt(cursor_, f);
}

bool Screen::deleteCharacter() {
  full_ = false;
  const Field* f = fieldAt(cursor_);
  // fieldAt() also gives null on an unformatted screen, where deleting is allowed, so map_ has to
  // be tested as well.
  if (map_ != nullptr && f == nullptr) return false;
  removeAt(cursor_, f);
  return true;
}

bool Screen::eraseToEndOfField() {
  full_ = false;
  const Field* f = fieldAt(cursor_);
  if (map_ != nullptr && f == nullptr) return false;
  EditSpan span = editSpan(cursor_, f);
  std::memset(&chars_[cursor_], span.pad, static_cast<size_t>(span.end - cursor_));
  return true;
}

void Screen::tab() {
  full_ = false;
  if (map_ == nullptr) return;
  const Field* first = nullptr;
  for (const Field& f : map_->fields) {
    if (!f.input) continue;
    if (first == nullptr) first = &f;
    // Takes the first match in the map's own order, which is the nearest field only if the map
    // lists its fields by position; backtab() depends on the same order.
    if (f.position() > cursor_) {
      cursor_ = f.position();
      return;
    }
  }
  if (first != nullptr) cursor_ = first->position();
}

void Screen::backtab() {
  full_ = false;
  if (map_ == nullptr) return;
  const Field* here = fieldAt(cursor_);
  if (here != nullptr && cursor_ != here->position()) {
    cursor_ = here->position();
    return;
  }
  const Field* last = nullptr;
  const Field* before = nullptr;
  for (const Field& f : map_->fields) {
    if (!f.input) continue;
    last = &f;
    if (f.position() < cursor_) before = &f;
  }
  if (before != nullptr)
    cursor_ = before->position();
  else if (last != nullptr)
    cursor_ = last->position();
}

void Screen::moveCursor(int rows, int columns) {
  // The remainder of a negative number is negative in C++, so kRows is added before the second
  // one: from row 0 up by one, -1 + 24 gives 23. Rows and columns wrap separately, so moving right
  // from column 79 stays in the same row.
  int row = ((cursorRow() + rows) % kRows + kRows) % kRows;
  int column = ((cursorColumn() + columns) % kColumns + kColumns) % kColumns;
  cursor_ = row * kColumns + column;
  full_ = false;
}

bool Screen::setCursor(int row, int column) {
  if (row < 0 || row >= kRows || column < 0 || column >= kColumns) return false;
  cursor_ = row * kColumns + column;
  full_ = false;
  return true;
}

Input Screen::input(char aidByte) const {
  Input in;
  in.aid = aidByte;
  in.cursor = cursor();
  if (map_ == nullptr) {
    const uint8_t* line = &chars_[cursorRow() * kColumns];
    size_t n = kColumns;
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == 0)) --n;
    in.text.assign(reinterpret_cast<const char*>(line), n);
    return in;
  }
  in.mapName = map_->name;
  in.mapset = mapset_;
  in.mapData.assign(map_->length, 0);
  for (const Field& f : map_->fields) {
    if (!f.input) continue;
    const uint8_t* shown = &chars_[f.position()];
    std::memcpy(&in.mapData[f.offset], shown, f.length);
    // mapData keeps the padding, while the text loses trailing pads and blanks. Fields left empty
    // are skipped, so "ON", "OFF" and "why not" join as "ON OFF why not".
    size_t n = f.length;
    while (n > 0 && (shown[n - 1] == static_cast<uint8_t>(f.pad) || shown[n - 1] == ' ')) --n;
    if (n == 0) continue;
    if (!in.text.empty()) in.text.push_back(' ');
    in.text.append(reinterpret_cast<const char*>(shown), n);
  }
  return in;
}

std::string Screen::line(int row, bool utf8) const {
  std::string out;
  for (int c = 0; c < kColumns; ++c) out += shownCharacter(chars_[row * kColumns + c], utf8);
  return out;
}

}  // namespace host::terminal
