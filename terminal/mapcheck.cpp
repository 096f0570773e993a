// mapcheck: checks a map-definition file, and builds it into the server and the programs.
//
//   mapcheck FILE                    check FILE; prints the first fault ("FILE:LINE: map M
//                                    field F: ...")
//   mapcheck FILE OUT.cpp            check FILE and write OUT.cpp, which defines
//                                    builtinMapsetText() with FILE's text
//   mapcheck FILE OUT.cpp LAYOUT.h   also write LAYOUT.h, the layout the programs that fill the
//                                    maps compile against: namespace <mapset name in lower case>,
//                                    one struct per map with its kName and kLength, one Field per
//                                    data field (offset, length, row, column, input, pad) and one
//                                    RepeatedField per repeated one, and its kFields (every field
//                                    in screen order, repeated ones by number); kMaps, every map
//                                    in the file's order; kLongestMap
//
// For LAYOUT.h the mapset's, maps' and fields' names must be usable as C++ names: capital
// letters, digits and '_', starting with a letter.
//
// The exit code is 0 when the file is sound, 1 when it has a fault, 2 on a usage or I/O error.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "area/help.h"
#include "terminal/mapset.h"

namespace {

constexpr char kUsage[] = "usage: mapcheck MAP-DEFINITION-FILE [OUTPUT.cpp [LAYOUT.h]]\n";
constexpr char kAbout[] =
    "Checks a map-definition file and names the map and field of every overlap or field\n"
    "outside its map or the screen (exit code 1); with OUTPUT.cpp also writes the file's text\n"
    "into it for the build, and with LAYOUT.h every map's length and every field's place.\n";

using host::terminal::Field;
using host::terminal::Map;
using host::terminal::Mapset;
using host::terminal::RepeatedField;

void writeText(const std::string& source, const char* from, std::ostream& out) {
  out << "// Built by mapcheck from " << from << "; do not edit.\n"
      << "#include \"terminal/mapset.h\"\n\n"
      << "namespace host::terminal {\nnamespace {\nconstexpr char kText[] = {";
  for (size_t i = 0; i < source.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<int>(static_cast<unsigned char>(source[i])) << ',';
  }
  out << " 0};\n}  // namespace\n\n"
      << "std::string_view builtinMapsetText() { return {kText, sizeof kText - 1}; }\n\n"
      << "}  // namespace host::terminal\n";
}

bool usableName(const std::string& s) {
  return !s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return std::isupper(static_cast<unsigned char>(c)) ||
                  std::isdigit(static_cast<unsigned char>(c)) || c == '_';
         });
}

// The first name of the mapset that cannot be a C++ name, as "map M field F", or empty.
std::string unusableName(const Mapset& set) {
  if (!usableName(set.name)) return "mapset " + set.name;
  for (const Map& m : set.maps) {
    if (!usableName(m.name)) return "map " + m.name;
    for (const Field& f : m.fields)
      if (!usableName(f.name)) return "map " + m.name + " field " + f.name;
  }
  return "";
}

std::string fieldValue(const Field& f) {
  std::string pad =
      f.pad == '\'' || f.pad == '\\' ? std::string("\\") + f.pad : std::string(1, f.pad);
  return "{" + std::to_string(f.offset) + ", " + std::to_string(f.length) + ", " +
         std::to_string(f.row) + ", " + std::to_string(f.column) + ", " +
         (f.input ? "true" : "false") + ", '" + pad + "'}";
}

// The map's struct: its name and length, its fields by name and the list of them all.
void writeMapLayout(const Map& m, std::ostream& out) {
  // Each field of a repeated one by its number, as the programs name it: LINE3 is LINE[3].
  std::map<std::string, std::string> repeatedAs;
  for (const RepeatedField& r : m.repeated)
    for (int i = 0; i < r.count; ++i)
      repeatedAs[r.name + std::to_string(i)] = r.name + "[" + std::to_string(i) + "]";
  out << "struct " << m.name << " {\n"
      << "  static constexpr char kName[] = \"" << m.name << "\";\n"
      << "  static constexpr uint16_t kLength = " << m.length << ";\n";
  for (const Field& f : m.fields)
    if (repeatedAs.count(f.name) == 0)
      out << "  static constexpr Field " << f.name << fieldValue(f) << ";\n";
  for (const RepeatedField& r : m.repeated) {
    const Field* first = m.field(r.name + "0");
    out << "  static constexpr RepeatedField " << r.name << "{" << fieldValue(*first) << ", "
        << r.count << ", " << r.offsetStep << ", " << r.rowStep << "};\n";
  }
  // The list is made of the named fields, so that it says what the programs use.
  out << "  static constexpr NamedField kFields[] = {\n";
  for (const Field& f : m.fields) {
    auto repeated = repeatedAs.find(f.name);
    out << "      {\"" << f.name << "\", "
        << (repeated == repeatedAs.end() ? f.name : repeated->second) << "},\n";
  }
  out << "  };\n};\n\n";
}

void writeLayout(const Mapset& set, const char* from, std::ostream& out) {
  std::string space = set.name;
  std::transform(space.begin(), space.end(), space.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  uint16_t longest = 0;
  for (const Map& m : set.maps) longest = std::max(longest, m.length);
  out << "// The layout of the mapset " << set.name << ": every map's buffer length and every data"
      << " field's place.\n// Built by mapcheck from " << from << "; do not edit.\n"
      << "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\n"
      << "namespace " << space << " {\n\n"
      << "inline constexpr char kMapsetName[] = \"" << set.name << "\";\n\n"
      << "// A data field: where its bytes start in the map buffer and how many there are (the\n"
      << "// characters it shows), its screen row and column, whether the user types into it, and\n"
      << "// the character shown where it holds no text.\n"
      << "struct Field {\n  uint16_t offset, length;\n  int row, column;\n  bool input;\n"
      << "  char pad;\n};\n\n"
      << "// A repeated field: `count` fields NAME0, NAME1, ..., each offsetStep bytes and "
         "rowStep\n"
      << "// rows after the one before; [i] is NAMEi.\n"
      << "struct RepeatedField {\n  Field first;\n  int count;\n  uint16_t offsetStep;\n"
      << "  int rowStep;\n\n"
      << "  constexpr Field operator[](int i) const {\n"
      << "    return {static_cast<uint16_t>(first.offset + offsetStep * i), first.length,\n"
      << "            first.row + rowStep * i, first.column, first.input, first.pad};\n"
      << "  }\n};\n\n"
      << "struct NamedField {\n  const char* name;\n  Field field;\n};\n\n";
  for (const Map& m : set.maps) writeMapLayout(m, out);
  out << "// Every map with every field of it, in the file's order.\n"
      << "struct MapEntry {\n  const char* name;\n  uint16_t length;\n  const NamedField* fields;\n"
      << "  size_t fieldCount;\n};\n\n"
      << "inline constexpr MapEntry kMaps[] = {\n";
  for (const Map& m : set.maps)
    out << "    {" << m.name << "::kName, " << m.name << "::kLength, " << m.name << "::kFields, "
        << "sizeof " << m.name << "::kFields / sizeof(NamedField)},\n";
  out << "};\n\n"
      << "// The longest map buffer.\n"
      << "inline constexpr uint16_t kLongestMap = " << longest << ";\n\n"
      << "}  // namespace " << space << "\n";
}

// Writes one output through fn, leaving a file that already holds that text untouched (so
// what is built from it is not built again); false (said on standard error) when it cannot be
// written.
template <class Write>
bool writeFile(const char* path, Write fn) {
  std::ostringstream text;
  fn(text);
  std::ifstream old(path, std::ios::binary);
  if (old) {
    std::stringstream held;
    held << old.rdbuf();
    if (held.str() == text.str()) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "mapcheck: %s: cannot be written\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (area::printedHelp(argc, argv, kUsage, kAbout)) return 0;
  if (argc < 2 || argc > 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mapcheck: %s: cannot be read\n", argv[1]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  Mapset set;
  std::string error;
  if (!host::terminal::parseMapset(source, argv[1], &set, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (argc == 2) {
    std::printf("%s: mapset %s, %zu maps\n", argv[1], set.name.c_str(), set.maps.size());
    return 0;
  }
  if (argc == 4) {
    std::string unusable = unusableName(set);
    if (!unusable.empty()) {
      std::fprintf(stderr,
                   "%s: %s: a layout header needs names of capital letters, digits and '_', "
                   "starting with a letter\n",
                   argv[1], unusable.c_str());
      return 1;
    }
  }
  if (!writeFile(argv[2], [&](std::ostream& out) { writeText(source, argv[1], out); })) return 2;
  if (argc == 4 && !writeFile(argv[3], [&](std::ostream& out) { writeLayout(set, argv[1], out); }))
    return 2;
  return 0;
}
