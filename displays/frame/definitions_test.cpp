// The shipped definitions of the displays read as a region's definitions file does.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "area/testing.h"
#include "host/definitions.h"

namespace {

// Joins the region's definitions and the displays' into one file, loads it through the host's own
// loader, then checks that each listed transaction names its program and that the program's shared
// library can be opened.
TEST(DisplayDefinitions, EveryDisplayHasItsTransaction) {
  testing_support::ScratchDir dir;
  std::ifstream region(KELVOR_SOURCE_DIR "/host/testprogs/region.toml");
  std::ifstream displays(KELVOR_SOURCE_DIR "/displays/displays.toml");
  std::ostringstream all;
  // The line break keeps a region file without a final newline from running into the first line of
  // the displays' definitions.
  all << region.rdbuf() << "\n" << displays.rdbuf();
  // The unnamed stream closes at the end of this statement, so the text is on file before
  // loadDefinitions opens it.
  std::ofstream(dir.file("all.toml")) << all.str();
  host::Definitions d;
  std::string error;
  ASSERT_TRUE(host::loadDefinitions(dir.file("all.toml"), &d, &error)) << error;
  const std::pair<const char*, const char*> expected[] = {
      {"KLV", "KLVMMDSP"},  {"KLVK", "KLVKCDSP"}, {"KLVP", "KLVPCDSP"}, {"KLVF", "KLVFCDSP"},
      {"KLVG", "KLVGCDSP"}, {"KLVQ", "KLVTSDSP"}, {"KLVD", "KLVTDDSP"}, {"KLVI", "KLVICDSP"},
      {"KLVE", "KLVBUDSP"}, {"KLVX", "KLVXCDSP"}, {"KLVR", "KLVRCDSP"}, {"KLVO", "KLVOCDSP"},
      {"KLVY", "KLVOTDSP"}, {"KLVM", "KLVMCDSP"}, {"KLVL", "KLVLGDSP"}, {"KLVB", "KLVBTDSP"},
  };
  for (const auto& [id, program] : expected) {
    const host::TransactionDef* t = d.transaction(id);
    // A missing id stops the test here, before t is dereferenced.
    ASSERT_NE(t, nullptr) << id;
    EXPECT_EQ(t->program, program);
    std::ifstream lib(std::string(KELVOR_LIB_DIR) + "/" + program + ".so");
    EXPECT_TRUE(lib.good()) << program;
  }
}

}  // namespace
