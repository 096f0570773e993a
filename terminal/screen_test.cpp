// Tests of the screen model: maps shown, typing, the cursor and the input of a key.
#include "terminal/screen.h"

#include <gtest/gtest.h>

#include <cstring>

namespace host::terminal {
namespace {

const Map& menu() { return *builtinMapset().map("KLV"); }

std::vector<uint8_t> buffer(const Map& m) { return std::vector<uint8_t>(m.length, 0); }

void put(std::vector<uint8_t>* b, size_t offset, const char* text) {
  std::memcpy(b->data() + offset, text, std::strlen(text) + 1);
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Aid, KeysHaveTheirBytes) {
  struct Case {
    const char* key;
    char aid;
  } cases[] = {{"ENTER", '}'}, {"CLEAR", '_'}, {"PF1", '1'},  {"PF2", '2'}, {"PF3", '3'},
               {"PF4", '4'},   {"PF5", '5'},   {"PF6", '6'},  {"PF7", '7'}, {"PF8", '8'},
               {"PF9", '9'},   {"PF10", ':'},  {"PF11", '#'}, {"PF12", '@'}};
  for (const Case& c : cases) {
    EXPECT_EQ(aid::fromName(c.key), c.aid) << c.key;
    EXPECT_EQ(aid::name(c.aid), c.key);
  }
  for (const char* bad : {"PF0", "PF13", "PF01", "F3", "enter", "", "PFX"})
    EXPECT_EQ(aid::fromName(bad), '\0') << bad;
}

TEST(Screen, SendMapShowsStaticTextAndFieldsUpToTheirZeroByte) {
  Screen s;
  auto b = buffer(menu());
  put(&b, 97, "12:34:56");
  put(&b, 115, "      Application Selection");
  put(&b, 705, "Hello");
  b[705 + 2] = 0;                              // the text ends at the first zero byte
  std::memcpy(b.data() + 810, "KELVOR  ", 8);  // 8 characters, no terminator
  s.sendMap(menu(), "KLVKC   ", b.data(), b.size(), true);
  EXPECT_EQ(s.line(0, false).substr(0, 8), "12:34:56");
  EXPECT_EQ(s.line(0, false).substr(10, 6), "Kelvor");
  EXPECT_EQ(trimmed(s.line(0, false).substr(22)), "      Application Selection");
  EXPECT_EQ(trimmed(s.line(5, false)), "  Task control................................ KLVK");
  EXPECT_EQ(trimmed(s.line(21, false)), "He");
  EXPECT_EQ(s.line(23, false).substr(72), "KELVOR  ");
  // Empty input fields show their pad characters.
  EXPECT_EQ(s.line(16, false).substr(64, 3), "___");
  EXPECT_EQ(s.line(18, false).substr(30, 44), std::string(44, '_'));
  EXPECT_EQ(s.mapset(), "KLVKC");
  EXPECT_TRUE(s.bright(0, 22));
  EXPECT_FALSE(s.bright(0, 0));
  // The cursor waits in the first input field.
  EXPECT_EQ(s.cursorRow(), 16);
  EXPECT_EQ(s.cursorColumn(), 64);
}

TEST(Screen, SendMapWithoutEraseOverlaysOnlyFieldsWithText) {
  Screen s;
  auto b = buffer(menu());
  put(&b, 705, "first message");
  put(&b, 97, "10:00:00");
  s.sendMap(menu(), "KLVKC", b.data(), b.size(), true);
  s.setCursor(17, 64);
  s.typeText("ON");
  auto b2 = buffer(menu());
  put(&b2, 97, "10:00:05");
  s.sendMap(menu(), "KLVKC", b2.data(), b2.size(), false);
  EXPECT_EQ(s.line(0, false).substr(0, 8), "10:00:05");
  EXPECT_EQ(trimmed(s.line(21, false)), "first message");
  EXPECT_EQ(s.line(17, false).substr(64, 3), "ON_");
  // With ERASE everything is drawn afresh.
  s.sendMap(menu(), "KLVKC", b2.data(), b2.size(), true);
  EXPECT_EQ(trimmed(s.line(21, false)), "");
  EXPECT_EQ(s.line(17, false).substr(64, 3), "___");
}

TEST(Screen, ShorterBufferLeavesTheRestEmpty) {
  Screen s;
  auto b = buffer(menu());
  put(&b, 705, "message");
  s.sendMap(menu(), "KLVKC", b.data(), 100, true);  // only the first 100 bytes sent
  EXPECT_EQ(trimmed(s.line(21, false)), "");
  EXPECT_EQ(s.line(16, false).substr(64, 3), "___");
}

TEST(Screen, TypingFillsUnprotectedFieldsOnlyAndStaysInAFullField) {
  Screen s;
  auto b = buffer(menu());
  s.sendMap(menu(), "KLVKC", b.data(), b.size(), true);
  // The field is full: the cursor stays on its last position, in row 16, which is what the
  // menu selects by.
  EXPECT_TRUE(s.typeText("OFF"));
  EXPECT_EQ(s.line(16, false).substr(64, 3), "OFF");
  EXPECT_EQ(s.cursorRow(), 16);
  EXPECT_EQ(s.cursorColumn(), 66);
  EXPECT_FALSE(s.type('X'));  // a full field takes no more
  EXPECT_EQ(s.line(16, false).substr(64, 3), "OFF");
  s.backspace();  // the last character goes
  EXPECT_EQ(s.line(16, false).substr(64, 3), "OF_");
  EXPECT_EQ(s.cursorColumn(), 66);
  EXPECT_TRUE(s.type('X'));
  EXPECT_EQ(s.line(16, false).substr(64, 3), "OFX");
  s.setCursor(5, 3);
  EXPECT_FALSE(s.type('Z'));  // protected
  EXPECT_EQ(s.at(5, 3), 'a');
  EXPECT_EQ(s.cursorColumn(), 3);
  EXPECT_TRUE(s.unprotected(18, 30));
  EXPECT_FALSE(s.unprotected(18, 29));
}

// None of the system's input fields skips on when full; a map may ask for it per field.
TEST(Screen, AnAutoskipFieldMovesTheCursorOnWhenFull) {
  for (const Map& m : builtinMapset().maps)
    for (const Field& f : m.fields) EXPECT_FALSE(f.autoskip) << m.name << " " << f.name;
  Mapset set;
  std::string error;
  ASSERT_TRUE(parseMapset(R"(name = "T"
[[map]]
name = "M"
length = 20
[[map.field]]
name = "A"
offset = 0
length = 2
row = 3
column = 0
kind = "input"
autoskip = true
[[map.field]]
name = "B"
offset = 2
length = 2
row = 5
column = 0
kind = "input"
autoskip = true
)",
                          "t.toml", &set, &error))
      << error;
  Screen s;
  std::vector<uint8_t> b(20, 0);
  s.sendMap(set.maps[0], "T", b.data(), b.size(), true);
  s.typeText("ab");
  EXPECT_EQ(s.cursor(), 5 * 80);
  s.typeText("cd");  // the last field wraps round to the first
  EXPECT_EQ(s.cursor(), 3 * 80);
  // autoskip is for input fields only.
  EXPECT_FALSE(
      parseMapset("name = \"T\"\n[[map]]\nname = \"M\"\nlength = 4\n[[map.field]]\n"
                  "name = \"A\"\noffset = 0\nlength = 2\nrow = 0\ncolumn = 0\n"
                  "autoskip = true\n",
                  "u.toml", &set, &error));
  EXPECT_NE(error.find("'autoskip' is for input fields"), std::string::npos) << error;
}

TEST(Screen, TabAndBacktabMoveBetweenInputFields) {
  Screen s;
  auto b = buffer(menu());
  s.sendMap(menu(), "KLVKC", b.data(), b.size(), true);
  s.setCursor(0, 0);
  s.tab();
  EXPECT_EQ(s.cursor(), 16 * 80 + 64);
  s.tab();
  EXPECT_EQ(s.cursor(), 17 * 80 + 64);
  s.tab();
  EXPECT_EQ(s.cursor(), 18 * 80 + 30);
  s.tab();
  EXPECT_EQ(s.cursor(), 16 * 80 + 64);  // round again
  s.backtab();
  EXPECT_EQ(s.cursor(), 18 * 80 + 30);
  s.setCursor(18, 40);
  s.backtab();  // inside a field: to its start
  EXPECT_EQ(s.cursor(), 18 * 80 + 30);
  s.backtab();
  EXPECT_EQ(s.cursor(), 17 * 80 + 64);
  // A map without input fields: tab leaves the cursor.
  const Map& table = *builtinMapset().map("KLVKCM");
  std::vector<uint8_t> t(table.length, 0);
  s.sendMap(table, "KLVKC", t.data(), t.size(), true);
  s.setCursor(3, 3);
  s.tab();
  EXPECT_EQ(s.cursor(), 3 * 80 + 3);
}

TEST(Screen, CursorMovesWrapAtTheEdges) {
  Screen s;
  s.moveCursor(-1, -1);
  EXPECT_EQ(s.cursorRow(), 23);
  EXPECT_EQ(s.cursorColumn(), 79);
  s.moveCursor(1, 1);
  EXPECT_EQ(s.cursor(), 0);
  EXPECT_TRUE(s.setCursor(23, 79));
  EXPECT_EQ(s.cursor(), 23 * 80 + 79);
  EXPECT_FALSE(s.setCursor(24, 0));
  EXPECT_FALSE(s.setCursor(0, 80));
  EXPECT_FALSE(s.setCursor(-1, 0));
}

TEST(Screen, InputGivesFieldsBackAtTheirOffsetsWithCursorAndAid) {
  Screen s;
  auto b = buffer(menu());
  put(&b, 578, "OFF");  // the program's text shows and is handed back if not overtyped
  s.sendMap(menu(), "KLVKC", b.data(), b.size(), true);
  s.setCursor(16, 64);
  s.typeText("ON");
  s.setCursor(18, 30);
  s.typeText("why not");
  s.setCursor(17, 3);
  Input in = s.input(aid::pf(8));
  EXPECT_EQ(in.aid, '8');
  EXPECT_EQ(in.cursor, 17 * 80 + 3);
  EXPECT_EQ(in.mapName, "KLV");
  EXPECT_EQ(in.mapset, "KLVKC");
  ASSERT_EQ(in.mapData.size(), 818u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&in.mapData[539]), 3), "ON_");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&in.mapData[578]), 3), "OFF");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&in.mapData[614]), 44),
            "why not" + std::string(37, '_'));
  // Only the input fields are handed back.
  EXPECT_EQ(in.mapData[97], 0);
  EXPECT_EQ(in.mapData[705], 0);
  EXPECT_EQ(in.text, "ON OFF why not");
}

TEST(Screen, BackspaceRestoresThePadInsideTheField) {
  Screen s;
  auto b = buffer(menu());
  s.sendMap(menu(), "KLVKC", b.data(), b.size(), true);
  s.setCursor(17, 64);
  s.typeText("OF");
  s.backspace();
  EXPECT_EQ(s.line(17, false).substr(64, 3), "O__");
  EXPECT_EQ(s.cursorColumn(), 65);
  s.backspace();
  s.backspace();  // at the field's start: the position before is protected
  EXPECT_EQ(s.cursorColumn(), 64);
  EXPECT_EQ(s.at(17, 63), ' ');
}

TEST(Screen, DeleteBackspaceAndEraseToEndActWithinTheField) {
  Screen s;
  auto b = buffer(menu());
  s.sendMap(menu(), "KLVKC", b.data(), b.size(), true);
  s.setCursor(18, 30);
  s.typeText("A000000042");
  struct Case {
    const char* what;
    int column;         // the cursor's column before the key
    const char* shown;  // the field's first 12 characters after it
    int cursorAfter;
  } cases[] = {
      // Typing over the start and erasing to the end leaves only what was typed.
      {"type XYZ, erase", 30, "XYZ_________", 33},
      {"delete", 31, "XZ__________", 31},
      {"backspace", 32, "X___________", 31},
      {"backspace at the start", 30, "X___________", 30},
  };
  for (const Case& c : cases) {
    s.setCursor(18, c.column);
    std::string what = c.what;
    if (what == "type XYZ, erase") {
      s.typeText("XYZ");
      EXPECT_TRUE(s.eraseToEndOfField());
    } else if (what == "delete") {
      EXPECT_TRUE(s.deleteCharacter());
    } else {
      s.backspace();
    }
    EXPECT_EQ(s.line(18, false).substr(30, 12), c.shown) << c.what;
    EXPECT_EQ(s.cursorColumn(), c.cursorAfter) << c.what;
  }
  // The rest of the field moves left, and its end gets the pad; nothing outside it moves.
  s.setCursor(18, 30);
  s.typeText(std::string(44, 'q'));
  s.setCursor(18, 30);
  EXPECT_TRUE(s.deleteCharacter());
  EXPECT_EQ(s.line(18, false).substr(30, 45), std::string(43, 'q') + "_ ");
  // Protected positions take neither key.
  s.setCursor(5, 3);
  EXPECT_FALSE(s.deleteCharacter());
  EXPECT_FALSE(s.eraseToEndOfField());
  EXPECT_EQ(s.at(5, 3), 'a');
  // Unformatted: within the cursor's line.
  s.erase();
  s.typeText("KLVO on");
  s.setCursor(0, 4);
  EXPECT_TRUE(s.eraseToEndOfField());
  EXPECT_EQ(trimmed(s.line(0, false)), "KLVO");
  s.setCursor(0, 1);
  EXPECT_TRUE(s.deleteCharacter());
  EXPECT_EQ(trimmed(s.line(0, false)), "KVO");
}

TEST(Screen, UnformattedScreenTakesTheCommandLine) {
  Screen s;
  EXPECT_TRUE(s.typeText("KLVO on"));
  Input in = s.input(aid::kEnter);
  EXPECT_EQ(in.text, "KLVO on");
  EXPECT_TRUE(in.mapName.empty());
  EXPECT_TRUE(in.mapData.empty());
  EXPECT_EQ(in.cursor, 7);
  // Typing stops at the line's end.
  s.setCursor(1, 78);
  s.typeText("abcd");
  EXPECT_EQ(s.line(1, false).substr(78), "ad");
  EXPECT_EQ(s.cursorRow(), 1);
}

TEST(Screen, SendTextShowsUpToTheZeroByteAndPutsTheCursorBelow) {
  Screen s;
  const char text[] = "KLVLGDSP ended";
  s.sendText(reinterpret_cast<const uint8_t*>(text), sizeof text, true);
  EXPECT_EQ(trimmed(s.line(0, false)), "KLVLGDSP ended");
  EXPECT_EQ(s.cursor(), 80);
  EXPECT_EQ(s.map(), nullptr);
  s.typeText("KLVK");
  EXPECT_EQ(s.input(aid::kEnter).text, "KLVK");
  // A long text wraps; without ERASE it goes on at the cursor.
  std::string longText(100, 'x');
  s.setCursor(1, 0);
  s.sendText(reinterpret_cast<const uint8_t*>(longText.data()), longText.size(), false);
  EXPECT_EQ(s.line(1, false), std::string(80, 'x'));
  EXPECT_EQ(trimmed(s.line(2, false)), std::string(20, 'x'));
  EXPECT_EQ(s.cursor(), 3 * 80);
  s.erase();
  EXPECT_EQ(trimmed(s.line(0, false)), "");
  EXPECT_EQ(s.cursor(), 0);
}

TEST(Screen, BlockCharactersShowAsUnicodeWhereUtf8) {
  Screen s;
  const Map& chart = *builtinMapset().map("KLVRCM");
  std::vector<uint8_t> b(chart.length, 0);
  b[94] = kFullBlock;
  b[95] = kLowerHalfBlock;
  b[96] = 0x07;  // a control byte shows as a blank
  b[97] = 'x';
  s.sendMap(chart, "KLVKC", b.data(), b.size(), true);
  EXPECT_EQ(s.line(1, true).substr(0, 8), "\u2588\u2584 x");
  EXPECT_EQ(s.line(1, false).substr(0, 4), "#_ x");
  EXPECT_EQ(shownCharacter(0xB0, true), " ");
}

}  // namespace
}  // namespace host::terminal
