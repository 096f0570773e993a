// mapcheck: checks a map-definition file, and builds it into the server.
//
//   mapcheck FILE            check FILE; prints the first fault ("FILE:LINE: map M field F: ...")
//   mapcheck FILE OUT.cpp    check FILE and write OUT.cpp, which defines builtinMapsetText()
//                            with FILE's text
//
// The exit code is 0 when the file is sound, 1 when it has a fault, 2 on a usage or I/O error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "terminal/mapset.h"

namespace {

constexpr char kUsage[] = "usage: mapcheck MAP-DEFINITION-FILE [OUTPUT.cpp]\n";
constexpr char kAbout[] =
    "Checks a map-definition file and names the map and field of every overlap or field\n"
    "outside its map or the screen (exit code 1); with OUTPUT.cpp also writes the file's text\n"
    "into it for the build.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kAbout, stdout);
    return 0;
  }
  if (argc != 2 && argc != 3) {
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
  host::terminal::Mapset set;
  std::string error;
  if (!host::terminal::parseMapset(source, argv[1], &set, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (argc == 2) {
    std::printf("%s: mapset %s, %zu maps\n", argv[1], set.name.c_str(), set.maps.size());
    return 0;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Built by mapcheck from " << argv[1] << "; do not edit.\n"
      << "#include \"terminal/mapset.h\"\n\n"
      << "namespace host::terminal {\nnamespace {\nconstexpr char kText[] = {";
  for (size_t i = 0; i < source.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<int>(static_cast<unsigned char>(source[i])) << ',';
  }
  out << " 0};\n}  // namespace\n\n"
      << "std::string_view builtinMapsetText() { return {kText, sizeof kText - 1}; }\n\n"
      << "}  // namespace host::terminal\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "mapcheck: %s: cannot be written\n", argv[2]);
    return 2;
  }
  return 0;
}
