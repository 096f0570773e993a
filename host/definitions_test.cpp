// Resource definitions: the definitions file through orvo define, and back through a browse of
// ORXCTFTB with every field at its offset; bad input named by file and line.
#include "host/definitions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "area/testing.h"
#include "recmgr/recmgr.h"

namespace host {
namespace {

namespace ct = orxctftb;

// One system, two files, two programs, one transaction and one queue make the seven records the
// round trip counts. FARFILE, KLVKC and CSMT leave the group out, so their keys must end in
// blanks.
constexpr char kDefinitions[] = R"(
[system]
name = "SYSTEM"
group = "KLVGRP"
applid = "KELVOR"
sysid = "LOCL"
default_sysid = "REM1"
file_manager = "Kelvor record manager"
max_tasks = 25
min_free = 3
process_priority = 7
system_priority = 9
class_limits = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]

[[file]]
name = "CUSTOMER"
group = "APPGRP"
location = "data/customer.dat"
record_length = 80
key = { offset = 2, length = 6 }
attributes = "RUB"

[[file]]
name = "FARFILE"
sysid = "REM1"

[[program]]
name = "KLVPLTPI"
group = "KLVGRP"
load_class = "P"
value = "VALUE8"
short_value = "V4"

[[program]]
name = "KLVKC"
kind = "M"

[[transaction]]
id = "KLV1"
program = "KLVPLTPI"
group = "KLVGRP"
priority = 200
task_class = 3

[[tdqueue]]
name = "CSMT"
trigger_level = 5
transaction = "KLV1"
)";

// Collects the whole table by key, the first kKeyLength bytes of each record, so that a test can
// pick a record whatever order the browse returns.
std::map<std::string, DefinitionRecord> browse(const std::string& region) {
  std::map<std::string, DefinitionRecord> out;
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string path = region + "/ORXCTFTB";
  // The path travels in the key argument. EXPECT is used because a fatal ASSERT works only in a
  // function that returns void.
  EXPECT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, path.data(), 0, -1), 0);
  DefinitionRecord r;
  char key[ct::kKeyLength];
  for (uint16_t op = recmgr::kGetFirst;; op = recmgr::kGetNext) {
    // The length is passed by address and may come back changed, so it is set to the full buffer
    // before each call.
    uint16_t len = ct::kRecordLength;
    // End of file and a real failure both end the loop; the count check in the round trip catches
    // a browse that stopped early.
    if (recmgr::btrcall(op, pos, r.data(), &len, key, 0, -1) != 0) break;
    out[std::string(reinterpret_cast<char*>(r.data()), ct::kKeyLength)] = r;
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, path.data(), 0, -1);
  return out;
}

// The blanks are kept, so an expected value must show the padding of its field too.
std::string at(const DefinitionRecord& r, size_t offset, size_t width) {
  return std::string(reinterpret_cast<const char*>(r.data()) + offset, width);
}
// Copied with memcpy because a field may lie at an odd offset; the value is read in the byte order
// of this machine.
int16_t at16(const DefinitionRecord& r, size_t offset) {
  int16_t v;
  std::memcpy(&v, r.data() + offset, 2);
  return v;
}

TEST(Definitions, RoundTripThroughOrvoDefine) {
  testing_support::ScratchDir dir;
  std::ofstream(dir.file("region.toml")) << kDefinitions;
  int rc;
  std::string out = testing_support::runCommand(
      KELVOR_BIN_DIR "/orvo define " + dir.path() + " " + dir.file("region.toml"), &rc);
  ASSERT_EQ(rc, 0) << out;
  auto records = browse(dir.path());
  // Fatal on purpose: the lookups below use map::at, which throws when a key is missing.
  ASSERT_EQ(records.size(), 7u);

  // A key is a type letter, the name padded to 12 and the group padded to 8, 21 bytes in all. The
  // letters are Z for the system, F for a file, O for a program, P for a transaction and D for a
  // queue.
  const DefinitionRecord& z = records.at("ZSYSTEM      KLVGRP  ");
  EXPECT_EQ(at(z, ct::kSysLocalSysid, 4), "LOCL");
  EXPECT_EQ(at16(z, ct::kSysMaxTasks), 25);
  EXPECT_EQ(at16(z, ct::kSysMinFree), 3);
  EXPECT_EQ(at16(z, ct::kSysProcessPriority), 7);
  EXPECT_EQ(at16(z, ct::kSysSystemPriority), 9);
  // Ten 16-bit limits lie side by side, so the tenth starts 9 * 2 = 18 bytes in.
  EXPECT_EQ(at16(z, ct::kSysClassLimits + 18), 10);
  EXPECT_EQ(at(z, ct::kSysDefaultSysid, 4), "REM1");
  EXPECT_EQ(at(z, ct::kSysApplid, 8), "KELVOR  ");
  EXPECT_EQ(at(z, ct::kSysFileManager, 40), "Kelvor record manager" + std::string(19, ' '));

  const DefinitionRecord& f = records.at("FCUSTOMER    APPGRP  ");
  // The three letters of "RUB" land in separate attribute fields: R and U next to each other, B in
  // kFileAttr3.
  EXPECT_EQ(at(f, ct::kFileAttr1, 2), "RU");
  EXPECT_EQ(f[ct::kFileAttr3], 'B');
  EXPECT_EQ(at(f, ct::kFileLocation, 60), "data/customer.dat" + std::string(43, ' '));
  EXPECT_EQ(at(f, ct::kFileSysid, 4), "    ");
  EXPECT_EQ(at16(f, ct::kFileRecordLength), 80);
  EXPECT_EQ(at16(f, ct::kFileKeyOffset), 2);
  EXPECT_EQ(at16(f, ct::kFileKeyLength), 6);
  EXPECT_EQ(at(records.at("FFARFILE             "), ct::kFileSysid, 4), "REM1");

  const DefinitionRecord& o = records.at("OKLVPLTPI    KLVGRP  ");
  // The definition gives no kind, which is stored as a blank; KLVKC below shows one that is given.
  EXPECT_EQ(o[ct::kProgKind], ' ');
  EXPECT_EQ(o[ct::kProgLoadClass], 'P');
  EXPECT_EQ(at(o, ct::kProgValue8, 8), "VALUE8  ");
  EXPECT_EQ(at(o, ct::kProgValue4, 4), "V4  ");
  EXPECT_EQ(records.at("OKLVKC               ")[ct::kProgKind], 'M');

  const DefinitionRecord& p = records.at("PKLV1        KLVGRP  ");
  EXPECT_EQ(at(p, ct::kTranProgram, 8), "KLVPLTPI");
  EXPECT_EQ(at16(p, ct::kTranPriority), 200);
  EXPECT_EQ(at16(p, ct::kTranTaskClass), 3);
  EXPECT_EQ(at16(records.at("DCSMT                "), ct::kTdTriggerLevel), 5);

  // The local data file exists with its layout, and the server reads the same definitions.
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string data = dir.file("data/customer.dat");
  EXPECT_EQ(access(data.c_str(), F_OK), 0);
  Definitions d;
  std::string error;
  ASSERT_TRUE(readDefinitionFile(dir.path(), &d, &error)) << error;
  ASSERT_NE(d.file("CUSTOMER"), nullptr);
  EXPECT_EQ(d.file("CUSTOMER")->keyOffset, 2);
  EXPECT_EQ(d.transaction("KLV1")->program, "KLVPLTPI");
  // No library is set in the definitions, so the name is derived from that of the program.
  EXPECT_EQ(d.program("KLVPLTPI")->library, "KLVPLTPI.so");
  EXPECT_EQ(d.systems.at(0).applid, "KELVOR");
  (void)pos;
}

TEST(Definitions, BadInputNamesFileAndLineAndWritesNothing) {
  struct Case {
    const char* text;
    // Compared as a prefix, so a case may pin the line alone, as "2: " does for the syntax error.
    const char* expected;  // after "FILE:"
  };
  const Case cases[] = {
      {"[[file]]\nname = \"TOOLONGNAME\"\n", "2: file: \"name\" is longer than 8 characters"},
      {"[[file]]\nname = \"F1\"\nlocation = \"f1.dat\"\nrecord_length = 10\n"
       "key = { offset = 8, length = 4 }\n",
       "1: file F1: the key lies outside the 10-byte record"},
      {"[[program]]\nname = \"P1\"\nlibrary = \"../../bin/sh\"\n",
       "1: program P1: \"library\" must be a file name, not a path"},
      {"[[transaction]]\nid = \"T1\"\nprogram = \"NOPROG\"\n",
       "1: transaction T1: program NOPROG is not defined"},
      {"[[program]]\nname = \"P1\"\nlod_class = \"P\"\n",
       "3: program P1: unknown setting \"lod_class\""},
      {"[[file]]\nname = \n", "2: "},
      {"[[transaction]]\nid = \"../X\"\nprogram = \"P\"\n",
       "2: transaction: \"id\" must be a name without blanks or slashes"},
  };
  for (const Case& k : cases) {
    // A new directory for each case, so the check for ORXCTFTB below can't see a table left by an
    // earlier one.
    testing_support::ScratchDir dir;
    std::ofstream(dir.file("bad.toml")) << k.text;
    Definitions d;
    std::string error;
    EXPECT_FALSE(loadDefinitions(dir.file("bad.toml"), &d, &error));
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(error.rfind(dir.file("bad.toml") + ":" + k.expected, 0), 0u) << error;
    int rc;
    testing_support::runCommand(
        KELVOR_BIN_DIR "/orvo define " + dir.path() + " " + dir.file("bad.toml") + " 2>/dev/null",
        &rc);
    EXPECT_EQ(rc, 1);
    // The failed command must not even have created the table.
    EXPECT_NE(access(dir.file("ORXCTFTB").c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace host
