// Mapsets: the screen formats of the server's terminals, read from a map-definition file.
//
// A map is a buffer of fixed length that a program fills and sends, and a 24 x 80 screen
// format: data fields that show bytes of the buffer at a screen position, and static texts.
// A field shows the buffer's text up to its first zero byte. Input fields are unprotected:
// the user types into them, and RECEIVE MAP gives their screen content back at their buffer
// offsets; output fields are protected. The file format is described in
// displays/mapset/KLVKC.toml, the system's own mapset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::terminal {

inline constexpr int kRows = 24;
inline constexpr int kColumns = 80;
inline constexpr int kScreenSize = kRows * kColumns;

// Maps, mapsets and fields are named with at most 8 characters.
inline constexpr size_t kNameWidth = 8;

struct Field {
  std::string name;
  uint16_t offset = 0;  // in the map buffer
  uint16_t length = 0;  // bytes in the buffer and characters on the screen
  int row = 0, column = 0;
  bool input = false;  // unprotected: the user types into it
  bool bright = false;
  bool autoskip = false;  // input fields: the cursor skips to the next input field when the
                          // field fills (else it stays on the field's last position)
  char pad = ' ';         // shown where the field has no text (input fields: often '_')
  int sourceLine = 0;     // line in the map-definition file

  int position() const { return row * kColumns + column; }
};

struct StaticText {
  int row = 0, column = 0;
  std::string text;
  bool bright = false;
  int sourceLine = 0;
};

// A field the file repeats: the fields NAME0 to NAME{count - 1}, each offsetStep bytes and
// rowStep rows after the one before.
struct RepeatedField {
  std::string name;
  int count = 0;
  uint16_t offsetStep = 0;
  int rowStep = 0;
};

struct Map {
  std::string name;
  uint16_t length = 0;
  std::vector<Field> fields;            // in screen order, repeated ones each by its number
  std::vector<RepeatedField> repeated;  // in the file's order
  std::vector<StaticText> texts;
  int sourceLine = 0;

  // The field with this name, or null.
  const Field* field(std::string_view fieldName) const;
  // The input field that covers this screen position, or null.
  const Field* inputAt(int position) const;
};

struct Mapset {
  std::string name;
  std::vector<Map> maps;

  // The map with this name (trailing blanks ignored), or null.
  const Map* map(std::string_view mapName) const;
};

// Reads a mapset from the text of a map-definition file and checks it: names of at most 8
// characters, no two maps or fields of a map with one name, every field inside its map's
// length and on the 24 x 80 screen, no field overlapping another in the buffer, and no field
// or static text overlapping another on the screen. False with *error set to the first fault,
// as "SOURCE:LINE: map NAME field NAME: what is wrong".
bool parseMapset(std::string_view text, const std::string& source, Mapset* out, std::string* error);

// The system's mapset KLVKC, built into the server from displays/mapset/KLVKC.toml (checked
// when the server is built). Parsed on first use.
const Mapset& builtinMapset();

// The text of that file as it was built in.
std::string_view builtinMapsetText();

// The mapset of this name: the built-in KLVKC, or a region's own, read from the map-definition
// file NAME.toml in the first of the directories of ORVO_PROGRAMS that holds one, else in
// ./programs (a server runs in its region). A name is 1 to 8 letters, digits, '#', '@' or '$'
// (nothing that could make a path). Each file is read once per process. Null when there is no
// such mapset, or its file does not parse (said once on standard error).
const Mapset* findMapset(const std::string& name);

}  // namespace host::terminal
