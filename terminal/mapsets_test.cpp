// The mapsets a terminal finds: the built-in one, a region's own beside its programs, and
// names that could make a path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "terminal/mapset.h"
#include "vexa/testing.h"

namespace host::terminal {
namespace {

// Checks the lookup of mapsets against real files in scratch directories named by ORVO_PROGRAMS.
// One test covers the search order, the reuse of a read mapset and files that are refused; the
// other covers names that must not reach the file system. Lookups are remembered for the whole
// process, so each test uses names of its own and sets the variable before its first lookup.
const char kGood[] = R"(name = "%s"
[[map]]
name = "M1"
length = 10
[[map.field]]
name = "F"
offset = 0
length = 10
row = 1
column = 1
kind = "input"
)";

void writeMapset(const std::string& path, const std::string& name) {
  char text[512];
  std::snprintf(text, sizeof text, kGood, name.c_str());
  std::ofstream(path) << text;
}

TEST(FindMapset, BuiltInFirstThenTheProgramDirectories) {
  testing_support::ScratchDir first, second;
  writeMapset(second.file("TSTSET1.toml"), "TSTSET1");
  writeMapset(first.file("TSTSET2.toml"), "TSTSET2");
  writeMapset(second.file("TSTSET2.toml"), "OTHER");  // behind the first directory's
  writeMapset(first.file("TSTSET3.toml"), "WRONG");   // names another mapset
  // This file is found but refused by the parser, unlike TSTSET3, which parses and fails on its
  // name.
  std::ofstream(first.file("TSTSET4.toml")) << "name = \"TSTSET4\"\n[[map]]\nname = \"\"\n";
  setenv("ORVO_PROGRAMS", (first.path() + ":" + second.path()).c_str(), 1);

  EXPECT_EQ(findMapset("KLVKC"), &builtinMapset());
  const Mapset* one = findMapset("TSTSET1");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(one->map("M1"), nullptr);
  EXPECT_EQ(one->map("M1")->length, 10);
  // The same pointer shows that the second call was answered from the table.
  EXPECT_EQ(findMapset("TSTSET1"), one) << "read once";
  const Mapset* two = findMapset("TSTSET2");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->name, "TSTSET2");
  EXPECT_EQ(findMapset("TSTSET3"), nullptr);
  EXPECT_EQ(findMapset("TSTSET4"), nullptr);
  EXPECT_EQ(findMapset("NOSUCH"), nullptr);
  unsetenv("ORVO_PROGRAMS");
}

TEST(FindMapset, NamesThatCouldMakeAPathAreNoMapsets) {
  testing_support::ScratchDir dir;
  writeMapset(dir.file("x.toml"), "x");
  setenv("ORVO_PROGRAMS", dir.path().c_str(), 1);
  // The file x.toml exists, so "x.toml" is refused for its '.' and not because nothing is there.
  for (const char* name : {"", "../x", "a/b", ".", "..", "TOOLONGNAME", "A B", "x.toml"})
    EXPECT_EQ(findMapset(name), nullptr) << name;
  unsetenv("ORVO_PROGRAMS");
}

}  // namespace
}  // namespace host::terminal
