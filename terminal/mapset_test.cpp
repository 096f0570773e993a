// Tests of the map-definition file: the built-in mapset KLVKC and the checks.
#include "terminal/mapset.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "displays/mapset/klvkc.h"

namespace host::terminal {
namespace {

// The layout header mapcheck writes for the programs (displays/mapset/klvkc.h) says what the
// file says: the same maps with the same lengths, and the same fields at the same places,
// repeated ones by number.
TEST(Mapset, LayoutHeaderMatchesTheBuiltinMapset) {
  const Mapset& set = builtinMapset();
  EXPECT_EQ(set.name, klvkc::kMapsetName);
  // The loop below goes through the header's entries only; the equal count is what exposes a map
  // that the file has and the header lacks.
  ASSERT_EQ(set.maps.size(), std::size(klvkc::kMaps));
  uint16_t longest = 0;
  for (const klvkc::MapEntry& entry : klvkc::kMaps) {
    const Map* m = set.map(entry.name);
    // An assertion that ends the test, since m is dereferenced below.
    ASSERT_NE(m, nullptr) << entry.name;
    EXPECT_EQ(m->length, entry.length) << entry.name;
    longest = std::max(longest, m->length);
    ASSERT_EQ(m->fields.size(), entry.fieldCount) << entry.name;
    for (size_t i = 0; i < entry.fieldCount; ++i) {
      const klvkc::NamedField& g = entry.fields[i];
      // Looked up by name, so a difference in the order of the fields would not show here.
      const Field* f = m->field(g.name);
      ASSERT_NE(f, nullptr) << entry.name << " " << g.name;
      EXPECT_EQ(f->offset, g.field.offset) << entry.name << " " << g.name;
      EXPECT_EQ(f->length, g.field.length) << entry.name << " " << g.name;
      EXPECT_EQ(f->row, g.field.row) << entry.name << " " << g.name;
      EXPECT_EQ(f->column, g.field.column) << entry.name << " " << g.name;
      EXPECT_EQ(f->input, g.field.input) << entry.name << " " << g.name;
      EXPECT_EQ(f->pad, g.field.pad) << entry.name << " " << g.name;
    }
  }
  // The header's value must be the maximum itself, not merely large enough.
  EXPECT_EQ(klvkc::kLongestMap, longest);
  // A repeated field's [i] is its field number i, and it has count of them.
  constexpr klvkc::RepeatedField kLines = klvkc::KLVKCM::LINE;
  const Map* table = set.map(klvkc::KLVKCM::kName);
  // Number 0 tests the base, 1 a single step, and count - 1 the step multiplied up to the last
  // copy.
  for (int i : {0, 1, kLines.count - 1}) {
    const Field* f = table->field("LINE" + std::to_string(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(kLines[i].offset, f->offset) << i;
    EXPECT_EQ(kLines[i].row, f->row) << i;
    EXPECT_EQ(kLines[i].column, f->column) << i;
  }
  // Numbers run from 0 to count - 1, so the field numbered count must not exist.
  EXPECT_EQ(table->field("LINE" + std::to_string(kLines.count)), nullptr);
  EXPECT_NE(set.map("KLV     "), nullptr);  // blank padded, as in the command block
  // Names match whole: sharing the first three letters with KLV is not enough.
  EXPECT_EQ(set.map("KLVX"), nullptr);
}

TEST(Mapset, MenuHasFourteenLinesAndPaddedInputFieldsOnRows16To18) {
  const Map* m = builtinMapset().map("KLV");
  // Rows 5 to 18 inclusive are the fourteen lines; each needs a static text that starts in column
  // 0.
  for (int row = 5; row <= 18; ++row) {
    bool found = false;
    for (const StaticText& t : m->texts) found = found || (t.row == row && t.column == 0);
    EXPECT_TRUE(found) << "row " << row;
  }
  int inputs = 0;
  for (const Field& f : m->fields) {
    if (!f.input) continue;
    ++inputs;
    EXPECT_GE(f.row, 16);
    EXPECT_LE(f.row, 18);
    EXPECT_EQ(f.pad, '_');
  }
  // The count keeps the checks in the loop from passing merely because no input field was found.
  EXPECT_EQ(inputs, 3);
  EXPECT_EQ(m->field("TRANTRC")->row, 16);
  EXPECT_EQ(m->field("APPLTRC")->row, 17);
  EXPECT_EQ(m->field("REASON")->row, 18);
}

// Four lines long, which matters for the line numbers the cases below expect.
constexpr char kHead[] = "name = \"TESTSET\"\n[[map]]\nname = \"M1\"\nlength = 100\n";

// A small map with one field A, and a second entry given by the case.
std::string fixture(const std::string& second) {
  return std::string(kHead) +
         "[[map.field]]\nname = \"A\"\noffset = 10\nlength = 10\nrow = 2\ncolumn = 0\n" + second;
}

TEST(Mapset, ChecksRefuseFaultsNamingMapAndField) {
  // Since only the first fault is reported, each text should hold just one, with its second entry
  // otherwise clear of A. In the buffer overlap, A ends at 10 + 10 = 20, past B's offset 15. In
  // the repeat case, L7 ends exactly at 100 and fits, while L8 starts at 20 + 8 * 10 = 100 and is
  // the first to run over.
  struct Case {
    const char* what;
    std::string text;
    const char* expected;  // in the message
  } cases[] = {
      {"overlap in the buffer",
       fixture("[[map.field]]\nname = \"B\"\noffset = 15\nlength = 5\nrow = 3\ncolumn = 0\n"),
       "test.toml:11: map M1 field B: overlaps field A in the buffer (offsets 10 to 19)"},
      {"offset past the map length",
       fixture("[[map.field]]\nname = \"B\"\noffset = 95\nlength = 6\nrow = 3\ncolumn = 0\n"),
       "test.toml:11: map M1 field B: offset 95 and length 6 end past the map length 100"},
      {"off the screen to the right",
       fixture("[[map.field]]\nname = \"B\"\noffset = 30\nlength = 10\nrow = 3\ncolumn = 75\n"),
       "map M1 field B: off the 24 x 80 screen (row 3, column 75, length 10)"},
      {"off the screen at the bottom",
       fixture("[[map.field]]\nname = \"B\"\noffset = 30\nlength = 1\nrow = 24\ncolumn = 0\n"),
       "map M1 field B: off the 24 x 80 screen (row 24"},
      {"overlap on the screen",
       fixture("[[map.field]]\nname = \"B\"\noffset = 30\nlength = 5\nrow = 2\ncolumn = 9\n"),
       "map M1 field B: overlaps field A on the screen at row 2, column 9"},
      {"text over a field", fixture("[[map.text]]\nrow = 2\ncolumn = 5\ntext = \"xy\"\n"),
       "map M1 text on line 11: overlaps field A on the screen at row 2, column 5"},
      {"text off the screen", fixture("[[map.text]]\nrow = 0\ncolumn = 79\ntext = \"xy\"\n"),
       "map M1 text on line 11: off the 24 x 80 screen"},
      {"two fields of one name",
       fixture("[[map.field]]\nname = \"A\"\noffset = 30\nlength = 5\nrow = 3\ncolumn = 0\n"),
       "map M1 field A: a second field of that name"},
      {"an unknown key",
       fixture("[[map.field]]\nname = \"B\"\noffset = 30\nlength = 5\nrow = 3\ncolumn = 0\n"
               "colour = \"red\"\n"),
       "unknown key 'colour'"},
      {"a missing offset",
       fixture("[[map.field]]\nname = \"B\"\nlength = 5\nrow = 3\ncolumn = 0\n"),
       "map M1 field B: 'offset' is missing"},
      {"a bad kind",
       fixture("[[map.field]]\nname = \"B\"\noffset = 30\nlength = 5\nrow = 3\ncolumn = 0\n"
               "kind = \"both\"\n"),
       "map M1 field B: 'kind' must be input or output"},
      {"a repeat that runs past the length",
       fixture("[[map.field]]\nname = \"L\"\noffset = 20\nlength = 10\nrow = 3\ncolumn = 0\n"
               "repeat = 9\noffset_step = 10\n"),
       "map M1 field L8: offset 100 and length 10 end past the map length 100"},
      {"a second map of one name", fixture("[[map]]\nname = \"M1\"\nlength = 10\n"),
       "map M1: a second map of that name"},
      {"a long map name", std::string("name = \"S\"\n[[map]]\nname = \"NINECHARS\"\nlength = 9\n"),
       "a map name has 1 to 8 characters"},
      {"a syntax error", std::string("name = \"S\"\n[[map]\n"), "test.toml:2:"},
  };
  for (const Case& c : cases) {
    Mapset set;
    std::string error;
    EXPECT_FALSE(parseMapset(c.text, "test.toml", &set, &error)) << c.what;
    // A substring is enough, so most cases leave out the file and line in front of the message.
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
  }
}

TEST(Mapset, SoundFixtureParsesWithRepeatsAndScreenOrder) {
  // L expands to L0, L1 and L2 at offsets 20, 32 and 44 on rows 3, 4 and 5, as row_step is left
  // out and defaults to 1. L0 starts right where A ends, which must not count as an overlap. TOP
  // is written last but stands on row 0, so it must come first after sorting.
  std::string text = fixture(
      "[[map.field]]\nname = \"L\"\noffset = 20\nlength = 10\nrow = 3\ncolumn = 5\n"
      "repeat = 3\noffset_step = 12\nkind = \"input\"\npad = \"_\"\nbright = true\n"
      "[[map.field]]\nname = \"TOP\"\noffset = 0\nlength = 4\nrow = 0\ncolumn = 0\n"
      "[[map.text]]\nrow = 2\ncolumn = 20\ntext = \"hello\"\n");
  Mapset set;
  std::string error;
  ASSERT_TRUE(parseMapset(text, "test.toml", &set, &error)) << error;
  const Map& m = set.maps.at(0);
  // TOP, A and the three copies of L.
  ASSERT_EQ(m.fields.size(), 5u);
  EXPECT_EQ(m.fields[0].name, "TOP");  // sorted by screen position
  EXPECT_EQ(m.fields[1].name, "A");
  const Field* l2 = m.field("L2");
  ASSERT_NE(l2, nullptr);
  // 20 + 2 * 12 = 44, and the row below is 3 + 2 * 1 = 5.
  EXPECT_EQ(l2->offset, 44);
  EXPECT_EQ(l2->row, 5);
  EXPECT_TRUE(l2->input);
  EXPECT_TRUE(l2->bright);
  EXPECT_EQ(l2->pad, '_');
  // L2 covers columns 5 to 14, so 14 is its last position and 15 the first one beyond it.
  EXPECT_EQ(m.inputAt(5 * 80 + 14), l2);
  EXPECT_EQ(m.inputAt(5 * 80 + 15), nullptr);
  EXPECT_EQ(m.inputAt(2 * 80 + 0), nullptr);  // A is an output field
  ASSERT_EQ(m.repeated.size(), 1u);
  // The record of the repeat keeps the bare name, while the fields carry the numbered ones.
  EXPECT_EQ(m.repeated[0].name, "L");
  EXPECT_EQ(m.repeated[0].count, 3);
  EXPECT_EQ(m.repeated[0].offsetStep, 12);
  EXPECT_EQ(m.repeated[0].rowStep, 1);
}

// The build's checker: a sound file passes, a faulty one stops it with the message.
TEST(Mapset, CheckerProgramRefusesAFaultyFile) {
  std::string bin = std::string(KELVOR_BIN_DIR) + "/mapcheck";
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/mapcheck.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string bad = std::string(dir) + "/bad.toml";
  // The unnamed stream is closed at the end of the statement, so the file is complete before
  // mapcheck reads it.
  std::ofstream(bad) << fixture(
      "[[map.field]]\nname = \"B\"\noffset = 15\nlength = 5\nrow = 3\ncolumn = 0\n");
  std::string out = std::string(dir) + "/out.txt";
  // Faults go to standard error, hence the 2>. system returns a wait status, from which
  // WEXITSTATUS takes the exit code.
  int rc = std::system((bin + " " + bad + " 2>" + out).c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  std::ifstream in(out);
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(message.find("map M1 field B: overlaps field A"), std::string::npos) << message;
  // Checks the real mapset with no output file named, so mapcheck only prints its summary, which
  // is thrown away.
  rc = std::system((bin + " " KELVOR_SOURCE_DIR "/displays/mapset/KLVKC.toml >/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  // A sound file whose field name cannot be a C++ name has no layout header, and says why.
  std::string odd = std::string(dir) + "/odd.toml";
  // B# is a valid field name for parseMapset and lies clear of A, so it is refused only because a
  // layout header is asked for.
  std::ofstream(odd) << fixture(
      "[[map.field]]\nname = \"B#\"\noffset = 30\nlength = 5\nrow = 3\ncolumn = 0\n");
  std::string dest = std::string(dir) + "/odd";
  rc = std::system((bin + " " + odd + " " + dest + ".cpp " + dest + ".h 2>" + out).c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  std::ifstream in2(out);
  message.assign(std::istreambuf_iterator<char>(in2), std::istreambuf_iterator<char>());
  EXPECT_NE(message.find("map M1 field B#: a layout header needs names"), std::string::npos)
      << message;
  // mapcheck tests the names before it writes either output, so a refusal must leave no header
  // behind.
  EXPECT_FALSE(std::ifstream(dest + ".h").good());
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
}  // namespace host::terminal
