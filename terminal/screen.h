// The screen of one terminal: 24 x 80 characters, formatted by a map or unformatted, with a
// cursor; what the server's SEND commands show and what the keyboard types, and the input
// the terminal hands over with an attention key.
//
// A formatted screen shows a map: its static texts and its fields. The user types only into
// the map's input fields (unprotected); every other position is protected. An unformatted
// screen (after an erase or SEND TEXT) takes typing anywhere; its input is the line the
// cursor is on, the command line. Characters are the system's single bytes; 0xDB and 0xDC
// are the full and lower half block, shown as Unicode where the terminal is UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/aid.h"
#include "terminal/mapset.h"

namespace host::terminal {

// The attention identifiers, by the terminal's own name.
namespace aid = frame::aid;

inline constexpr uint8_t kFullBlock = 0xDB;
inline constexpr uint8_t kLowerHalfBlock = 0xDC;

// What the terminal hands to the server with an attention key.
struct Input {
  char aid = aid::kEnter;
  uint16_t cursor = 0;  // row * 80 + column
  std::string text;     // the terminal line: the command line, or the input fields' texts
  // A formatted screen: its map and mapset, and the map buffer with the input fields' screen
  // content at their offsets (zeros elsewhere). Empty names when the screen shows no map.
  std::string mapName, mapset;
  std::vector<uint8_t> mapData;
};

class Screen {
 public:
  Screen() { erase(); }

  // SEND MAP (the map must outlive what the screen shows of it; the built-in mapset lives as
  // long as the process): the map's static texts and fields, each field showing the buffer's bytes
  // at its offset up to the first zero byte (input fields padded with their pad character). ERASE,
  // or a map other than the one shown, clears the screen first; otherwise the fields with
  // text are written over the screen and the others keep what they show. The cursor goes to
  // the first input field, else to the top left.
  void sendMap(const Map& map, std::string_view mapset, const uint8_t* buffer, size_t length,
               bool erase);
  // SEND TEXT: the text up to its first zero byte from the top left (after ERASE) or from the
  // cursor, wrapping at the line end; the screen becomes unformatted and the cursor goes to
  // the start of the line after the text.
  void sendText(const uint8_t* text, size_t length, bool erase);
  // SEND CONTROL ERASE and the CLEAR key: an empty unformatted screen, cursor top left.
  void erase();

  // Types one character at the cursor: into an input field (the cursor then moves on; at the
  // field's end it skips to the next input field when the field is autoskip, else it stays
  // on the field's last position and the field takes no more characters until the cursor is
  // moved) or anywhere on an unformatted screen (the cursor stays at the line's end). False,
  // and nothing changes, on a protected position or a field typed full.
  bool type(char c);
  // Types each character in turn; false when one was refused (the rest are still typed).
  bool typeText(std::string_view text);
  // Backspace: the character before the cursor, inside the same input field (or the same
  // line when unformatted), is removed and the cursor moves onto its position; the rest of
  // the field moves one to the left and the field's end gets the pad character. In a field
  // typed full, its last character is removed.
  void backspace();
  // Delete: the character under the cursor is removed in the same way (the cursor stays).
  // False, and nothing changes, on a protected position.
  bool deleteCharacter();
  // Erase to the end of the field: from the cursor to the end of its input field (or of the
  // line when unformatted) the field shows its pad character. False on a protected position.
  bool eraseToEndOfField();
  // Tab: to the start of the next input field, wrapping round; Shift-Tab: to the start of
  // the field under the cursor, or of the one before. Nothing on a screen without fields.
  void tab();
  void backtab();
  // Cursor moves, wrapping at the screen's edges.
  void moveCursor(int rows, int columns);
  // False when the position is off the screen.
  bool setCursor(int row, int column);

  uint16_t cursor() const { return static_cast<uint16_t>(cursor_); }
  int cursorRow() const { return cursor_ / kColumns; }
  int cursorColumn() const { return cursor_ % kColumns; }

  // The input an attention key hands over (CLEAR hands over none: use erase()).
  Input input(char aidByte) const;

  // One screen line as shown: UTF-8 block characters when utf8, '#' and '_' otherwise;
  // every other byte outside 0x20..0x7E shows as a blank.
  std::string line(int row, bool utf8) const;
  // The byte and the brightness at a position.
  uint8_t at(int row, int column) const { return chars_[row * kColumns + column]; }
  bool bright(int row, int column) const { return bright_[row * kColumns + column]; }
  // Whether the position is in an input field.
  bool unprotected(int row, int column) const;

  const Map* map() const { return map_; }
  const std::string& mapset() const { return mapset_; }

 private:
  void putField(const Field& f, const uint8_t* buffer, size_t length, bool keepWhenEmpty);
  const Field* fieldAt(int position) const;
  // Where the editing at position `at` of field f ends (the field's end, or on an unformatted
  // screen the line's), and what fills what it frees (the field's pad, or a blank).
  struct EditSpan {
    int end;
    uint8_t pad;
  };
  static EditSpan editSpan(int at, const Field* f);
  void removeAt(int at, const Field* f);

  std::array<uint8_t, kScreenSize> chars_{};
  std::array<bool, kScreenSize> bright_{};
  const Map* map_ = nullptr;
  std::string mapset_;
  int cursor_ = 0;
  bool full_ = false;  // the last character typed filled the field under the cursor
};

// The UTF-8 (or ASCII) text of one screen byte.
std::string shownCharacter(uint8_t c, bool utf8);

}  // namespace host::terminal
