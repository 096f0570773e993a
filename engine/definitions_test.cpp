// Resource definitions: the definitions file through orvo define, and back through a browse of
// ORXCTFTB with every field at its offset; bad input named by file and line.
#include "engine/definitions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "recmgr/recmgr.h"
#include "vexa/testing.h"

namespace host {
namespace {

namespace ct = orxctftb;

// Checks resource definitions from TOML text to ORXCTFTB and back, both in process and by running
// orvo define in scratch directories. A test writes definitions files, loads or defines them, then
// compares the error text, the raw records from browse, or the Definitions read back. Three tests
// besides the round trip define a region from this text, and they depend on its details: it makes
// seven records, names no runaway limit, and holds the literal "record_length = 80" that one test
// searches for and replaces. A change to it also changes the "definitions_test" digests in the
// golden file.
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
startup = ["KLVPLTPI"]
shutdown = ["KLVKC", "KLVPLTPI"]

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

// Walks ORXCTFTB with the record manager directly instead of through readDefinitionFile, so the
// tests see the stored bytes and not the engine's own reading of them. The map is keyed by the
// first kKeyLength bytes of the record: one type letter, the name padded to 12, the group padded
// to 8. Customer file CUSTOMER of group APPGRP is thus "FCUSTOMER    APPGRP  ", and a record
// without a group ends in eight blanks.
std::map<std::string, DefinitionRecord> browse(const std::string& region) {
  std::map<std::string, DefinitionRecord> out;
  // The same position block goes to the open, to each read and to the close, since it carries the
  // open file and the place in it from call to call.
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string path = region + "/ORXCTFTB";
  EXPECT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, path.data(), 0, -1), 0);
  DefinitionRecord r;
  char key[ct::kKeyLength];
  // The first pass asks for the first record and later passes for the next one. A non-zero status
  // ends the loop, so a file without records gives an empty map.
  for (uint16_t op = recmgr::kGetFirst;; op = recmgr::kGetNext) {
    // Set again before each read: the length is passed by pointer, and a call may change it.
    uint16_t len = ct::kRecordLength;
    if (recmgr::btrcall(op, pos, r.data(), &len, key, 0, -1) != 0) break;
    out[std::string(reinterpret_cast<char*>(r.data()), ct::kKeyLength)] = r;
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, path.data(), 0, -1);
  return out;
}

// Lists one directory without descending into it. A leftover subdirectory still shows by its own
// name, and "." and ".." are not among the entries, so an untouched directory gives an empty set.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// The whole of a character field, padding included.
template <size_t N>
std::string field(const char (&f)[N]) {
  // N comes from the array's type, so the copy does not stop at a zero byte. That lets a test tell
  // blank padding from zero padding.
  return std::string(f, N);
}

// Runs the real program on kDefinitions, checks the raw record fields, then reads the same region
// back as Definitions. The two halves catch different faults: an encoder and a decoder that agree
// on a wrong offset would pass the second half but not the first.
TEST(Definitions, RoundTripThroughOrvoDefine) {
  testing_support::ScratchDir dir;
  std::ofstream(dir.file("region.toml")) << kDefinitions;
  int rc;
  std::string out = testing_support::runCommand(
      KELVOR_BIN_DIR "/orvo define " + dir.path() + " " + dir.file("region.toml"), &rc);
  ASSERT_EQ(rc, 0) << out;
  auto records = browse(dir.path());
  // One system, two files, two programs, one transaction and one queue.
  ASSERT_EQ(records.size(), 7u);

  // Each field of its record type (frame/orxctftb.h, whose offsets are asserted there).
  const auto z = ct::recordAs<ct::SystemRecord>(records.at("ZSYSTEM      KLVGRP  ").data());
  EXPECT_EQ(field(z.localSysid), "LOCL");
  EXPECT_EQ(z.maxTasks, 25);
  EXPECT_EQ(z.minFree, 3);
  EXPECT_EQ(z.processPriority, 7);
  EXPECT_EQ(z.systemPriority, 9);
  // The last of the ten limits; a list that was cut short or shifted by one would show here.
  EXPECT_EQ(z.classLimits[9], 10);
  EXPECT_EQ(field(z.defaultSysid), "REM1");
  // Character fields are padded with blanks to their full width: KELVOR fills 6 of 8 here, and the
  // file manager's 21 characters are followed by 19 blanks to make 40.
  EXPECT_EQ(field(z.applid), "KELVOR  ");
  EXPECT_EQ(field(z.fileManager), "Kelvor record manager" + std::string(19, ' '));
  EXPECT_EQ(field(z.startup[0]), "KLVPLTPI");
  // An unused slot of the program list is zero bytes, unlike a short name, which is padded with
  // blanks. The text gives one startup program, so the second slot is unused.
  EXPECT_EQ(field(z.startup[1]), std::string(8, '\0'));
  EXPECT_EQ(field(z.shutdown[1]), "KLVPLTPI");
  // The text sets no runaway limit, so the record holds the default of 300 seconds and not 0,
  // which would mean no limit.
  EXPECT_EQ(z.runaway, kDefaultRunawaySeconds);

  const auto f = ct::recordAs<ct::FileRecord>(records.at("FCUSTOMER    APPGRP  ").data());
  EXPECT_EQ(std::string({f.attribute1, f.attribute2, f.attribute3}), "RUB");
  // 17 characters of location and 43 blanks fill the 60-byte field.
  EXPECT_EQ(field(f.location), "data/customer.dat" + std::string(43, ' '));
  // CUSTOMER gives no sysid and gets four blanks, while FARFILE below, which has no location,
  // carries REM1.
  EXPECT_EQ(field(f.sysid), "    ");
  EXPECT_EQ(f.recordLength, 80);
  EXPECT_EQ(f.keyOffset, 2);
  EXPECT_EQ(f.keyLength, 6);
  EXPECT_EQ(field(ct::recordAs<ct::FileRecord>(records.at("FFARFILE             ").data()).sysid),
            "REM1");

  const auto o = ct::recordAs<ct::ProgramRecord>(records.at("OKLVPLTPI    KLVGRP  ").data());
  // A program without a kind is stored with a blank, and KLVKC below with the kind "M" that marks
  // a map.
  EXPECT_EQ(o.kind, ' ');
  EXPECT_EQ(o.loadClass, 'P');
  EXPECT_EQ(field(o.value8), "VALUE8  ");
  EXPECT_EQ(field(o.value4), "V4  ");
  // The text names no library for KLVPLTPI. The record holds the resolved default, NAME.so, padded
  // to 64 bytes, so the name read back further down is explicit although the TOML left it out.
  EXPECT_EQ(field(o.library), "KLVPLTPI.so" + std::string(53, ' '));
  EXPECT_EQ(ct::recordAs<ct::ProgramRecord>(records.at("OKLVKC               ").data()).kind,
            ct::kProgramKindMap);

  const auto p = ct::recordAs<ct::TransactionRecord>(records.at("PKLV1        KLVGRP  ").data());
  EXPECT_EQ(field(p.program), "KLVPLTPI");
  // 200 is above 127, so a priority squeezed into a signed byte would come back negative.
  EXPECT_EQ(p.priority, 200);
  EXPECT_EQ(p.taskClass, 3);
  const auto q = ct::recordAs<ct::TdQueueRecord>(records.at("DCSMT                ").data());
  EXPECT_EQ(q.triggerLevel, 5);
  EXPECT_EQ(field(q.transaction), "KLV1");

  // The local data file exists with its layout, and the server reads the same definitions.
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string data = dir.file("data/customer.dat");
  // Defining the region also made the directory data, which the scratch directory did not have
  // before.
  EXPECT_EQ(access(data.c_str(), F_OK), 0);
  Definitions d;
  std::string error;
  ASSERT_TRUE(readDefinitionFile(dir.path(), &d, &error)) << error;
  // The look-ups return null for an unknown name, so this stops the test before the pointer is
  // used.
  ASSERT_NE(d.file("CUSTOMER"), nullptr);
  EXPECT_EQ(d.file("CUSTOMER")->keyOffset, 2);
  EXPECT_EQ(d.transaction("KLV1")->program, "KLVPLTPI");
  EXPECT_EQ(d.program("KLVPLTPI")->library, "KLVPLTPI.so");
  EXPECT_EQ(d.systems.at(0).applid, "KELVOR");
  // The list comes back with one name: the unused zero-filled slots are dropped on reading and do
  // not turn into empty program names.
  EXPECT_EQ(d.systems.at(0).startup, std::vector<std::string>{"KLVPLTPI"});
  EXPECT_EQ(d.systems.at(0).shutdown, (std::vector<std::string>{"KLVKC", "KLVPLTPI"}));
  (void)pos;
}

// The records ORXCTFTB holds for the sample bank, the test regions and the definitions above,
// each as its key and a 64-bit FNV-1a digest of its 592 bytes, against engine/testdata/
// orxctftb.golden: the file's bytes stay the same for the same definitions. Each record
// decodes to definitions that encode to it again. With KELVOR_WRITE_GOLDEN set the test writes
// that file instead (only for a deliberate change of the format).
TEST(Definitions, RecordsStayByteForByteAsWritten) {
  // Each source gets a region of its own, its records are read back raw, and two things are
  // checked: decoding and encoding again gives the same records, and the digests of all sources
  // together equal the golden text.
  testing_support::ScratchDir dir;
  std::ofstream(dir.file("own.toml")) << kDefinitions;
  // The first string labels the golden lines and the second is the path to read. The label is
  // fixed because the real path depends on where the source tree and the scratch directory are.
  const std::pair<std::string, std::string> sources[] = {
      {"samples/bank.toml", KELVOR_SOURCE_DIR "/samples/bank.toml"},
      {"defs/kelvor.toml", KELVOR_SOURCE_DIR "/defs/kelvor.toml"},
      {"engine/testprogs/region.toml", KELVOR_SOURCE_DIR "/engine/testprogs/region.toml"},
      {"engine/testprogs/server_region.toml",
       KELVOR_SOURCE_DIR "/engine/testprogs/server_region.toml"},
      {"report/testprogs/region.toml", KELVOR_SOURCE_DIR "/report/testprogs/region.toml"},
      {"binout/testregion.toml", KELVOR_SOURCE_DIR "/binout/testregion.toml"},
      {"smallprogs/testregion.toml", KELVOR_SOURCE_DIR "/smallprogs/testregion.toml"},
      {"definitions_test", dir.file("own.toml")},
  };
  std::string lines;
  int n = 0;
  for (const auto& [name, path] : sources) {
    // Regions r1, r2 and so on keep the records of one source from replacing those of another.
    std::string region = dir.file("r" + std::to_string(++n));
    ASSERT_EQ(mkdir(region.c_str(), 0755), 0);
    Definitions d;
    std::string error;
    ASSERT_TRUE(loadDefinitions(path, &d, &error)) << error;
    ASSERT_TRUE(writeDefinitionFile(region, d, &error)) << error;
    // Collects the records of one source only. It is made anew in each round, as decodeDefinition
    // adds to what it is given.
    Definitions decoded;
    std::vector<DefinitionRecord> written;
    for (const auto& [key, r] : browse(region)) {
      // The digest starts from the FNV-1a offset basis. For each byte the xor comes before the
      // multiplication, and the unsigned product wraps at 64 bits, which the algorithm relies on.
      uint64_t h = 0xcbf29ce484222325u;
      for (uint8_t b : r) h = (h ^ b) * 0x100000001b3u;
      // Sixteen hexadecimal digits and the closing zero byte.
      char digest[17];
      std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(h));
      lines += name + "|" + key + "|" + digest + "\n";
      EXPECT_TRUE(decodeDefinition(r, &decoded)) << key;
      written.push_back(r);
    }
    // What the records decode to encodes to the same records.
    EXPECT_TRUE(encodeDefinitions(decoded) == written) << name;
  }
  const std::string golden = KELVOR_SOURCE_DIR "/engine/testdata/orxctftb.golden";
  // The loads, writes and round trips above have run by now even in this mode; only the comparison
  // with the golden file is skipped.
  if (std::getenv("KELVOR_WRITE_GOLDEN") != nullptr) {
    std::ofstream(golden) << lines;
    GTEST_SKIP() << "wrote " << golden;
  }
  std::ifstream in(golden);
  // Stream-buffer iterators keep blanks and line ends, which the fixed-width keys need. The extra
  // parentheses around the first argument stop the line from being parsed as a function
  // declaration. A golden file that cannot be opened reads as empty text and fails the comparison.
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines, expected);
}

// The location is a TOML literal string, in which a backslash is an ordinary character, so the
// loader receives DATA\F1 with one backslash. The second part reads the region back and looks for
// the entry the server adds for ORXCTFTB itself.
TEST(Definitions, SystemStyleLocationsAndTheDefinitionFileItself) {
  testing_support::ScratchDir dir;
  std::ofstream(dir.file("r.toml")) << "[[file]]\nname = \"F1\"\nlocation = 'DATA\\F1'\n"
                                       "record_length = 20\nkey = { offset = 0, length = 4 }\n";
  Definitions d;
  std::string error;
  ASSERT_TRUE(loadDefinitions(dir.file("r.toml"), &d, &error)) << error;
  ASSERT_TRUE(writeDefinitionFile(dir.path(), d, &error)) << error;
  // The backslash was taken as a directory separator: there is a file F1 in a directory DATA, not
  // one file with a backslash in its name.
  EXPECT_EQ(access(dir.file("DATA/F1").c_str(), F_OK), 0);  // created in its directory

  // The server knows its definition file as a file programs can read; ORXCTFTB holds only the
  // region's own definitions.
  ASSERT_TRUE(readDefinitionFile(dir.path(), &d, &error)) << error;
  const FileDef* self = d.file("ORXCTFTB");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->location, "ORXCTFTB");
  EXPECT_EQ(self->recordLength, ct::kRecordLength);
  EXPECT_EQ(self->keyOffset, 0);
  EXPECT_EQ(self->keyLength, ct::kKeyLength);
  // Just the record of F1. The ORXCTFTB entry found above is supplied on reading and is not
  // stored, so it does not appear in a browse.
  EXPECT_EQ(browse(dir.path()).size(), 1u);
}

// Each text is tried twice, once through loadDefinitions for the message and once through orvo
// define for the exit status and the untouched directory.
TEST(Definitions, BadInputNamesFileAndLineAndWritesNothing) {
  struct Case {
    const char* text;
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
      {"[[program]]\nname = \"P\"\n[[transaction]]\nid = \"../X\"\nprogram = \"P\"\n",
       "4: transaction: \"id\" must be a name without blanks or slashes"},
      {"[system]\napplid = \"A\"\nstartup = [\"NOPROG\"]\n",
       "3: system: startup program NOPROG is not defined"},
      {"[system]\napplid = \"A\"\nshutdown = \"ORXPLTSD\"\n",
       "3: system: \"shutdown\" must be a list of at most 16 program names"},
      {"[system]\napplid = \"A\"\nstartup = [\"TOOLONGNAME\"]\n",
       "3: system: \"startup\" must be a list of at most 16 program names"},
      // Locations stay inside the region and off the server's own files.
      {"[[file]]\nname = \"F1\"\nlocation = \"../x.dat\"\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"../x.dat\" must be a path of file names inside the region"},
      {"[[file]]\nname = \"F1\"\nlocation = \"data/../../x.dat\"\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"data/../../x.dat\" must be a path of file names"},
      {"[[file]]\nname = \"F1\"\nlocation = 'data\\..\\..\\x.dat'\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"data\\..\\..\\x.dat\" must be a path of file names"},
      {"[[file]]\nname = \"F1\"\nlocation = '\\tmp\\x.dat'\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"\\tmp\\x.dat\" must be a path inside the region, not an absolute"},
      {"[[file]]\nname = \"ORXCTFTB\"\nsysid = \"REM1\"\n",
       "1: file ORXCTFTB: the name of the server's definition file"},
      {"[[file]]\nname = \"F1\"\nlocation = \"/tmp/x.dat\"\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"/tmp/x.dat\" must be a path inside the region, not an absolute one"},
      {"[[file]]\nname = \"F1\"\nlocation = \"ICSTARTS\"\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"ICSTARTS\" names one of the server's own files"},
      {"[[file]]\nname = \"F1\"\nlocation = \"orvo.sock\"\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"orvo.sock\" names one of the server's own files"},
      {"[[file]]\nname = \"F1\"\nlocation = \"klvstats.err\"\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"klvstats.err\" names one of the server's own files"},
      {"[[file]]\nname = \"F1\"\nlocation = \"data/f-lock\"\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"data/f-lock\" names one of the server's own files"},
      {"[[file]]\nname = \"F1\"\nlocation = \"sub/\"\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n",
       "3: file F1: location \"sub/\" must name a file, not a directory"},
      {"[[file]]\nname = \"F1\"\nlocation = \"f.dat\"\nrecord_length = 10\n"
       "key = { offset = 0, length = 4 }\n"
       "[[file]]\nname = \"F2\"\nlocation = \"f.dat\"\nrecord_length = 12\n"
       "key = { offset = 0, length = 4 }\n",
       "6: file F2: location f.dat is the location of file F1, which has another record layout"},
      // Numbers are whole numbers; every duplicate and every reference is named with its line.
      {"[[file]]\nname = \"F1\"\nlocation = \"f.dat\"\nrecord_length = true\n",
       "4: file F1: \"record_length\" must be a whole number from 1 to 4096"},
      {"[[file]]\nname = \"F1\"\nlocation = \"f.dat\"\nrecord_length = 40.0\n",
       "4: file F1: \"record_length\" must be a whole number from 1 to 4096"},
      {"[system]\napplid = \"A\"\nclass_limits = [1, 2.5]\n",
       "3: system: class limits must be whole numbers from 0 to 999"},
      {"[[system]]\napplid = \"A\"\n\n[[system]]\napplid = \"B\"\n",
       "4: system SYSTEM is defined twice"},
      {"[[tdqueue]]\nname = \"Q1\"\ntransaction = \"NONE\"\n",
       "3: tdqueue Q1: transaction NONE is not defined"},
      {"[[program]]\nname = \"P\"\n[[transaction]]\nid = \"T\"\nprogram = \"P\"\n"
       "[[tdqueue]]\nname = \"Q1\"\ntransaction = \"T/X\"\n",
       "8: tdqueue Q1: \"transaction\" must be a name without blanks or slashes"},
  };
  for (const Case& k : cases) {
    // A fresh directory in each round, which serves both as the region and as the place of
    // bad.toml; the exact listing below depends on that.
    testing_support::ScratchDir dir;
    std::ofstream(dir.file("bad.toml")) << k.text;
    Definitions d;
    std::string error;
    EXPECT_FALSE(loadDefinitions(dir.file("bad.toml"), &d, &error));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Further text or further mistakes after the prefix are accepted.
    EXPECT_EQ(error.rfind(dir.file("bad.toml") + ":" + k.expected, 0), 0u) << error;
    int rc;
    testing_support::runCommand(
        KELVOR_BIN_DIR "/orvo define " + dir.path() + " " + dir.file("bad.toml") + " 2>/dev/null",
        &rc);
    EXPECT_EQ(rc, 1);
    // Nothing written, no directory made.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"bad.toml"}) << k.text;
  }
}

// Runs orvo define with its error output joined to its normal output, so callers can compare
// complete messages. Such messages begin with "orvo: ", and *rc receives the exit status.
std::string define(const std::string& region, const std::string& file, int* rc) {
  return testing_support::runCommand(KELVOR_BIN_DIR "/orvo define " + region + " " + file + " 2>&1",
                                     rc);
}

// Every mistake of a file is reported, one a line with its file and line, in the order of the
// lines whatever the kinds (an included file's first), and nothing is written. A mistake is not
// reported again as others: a definition with a mistake still defines its name, and a name an
// include with mistakes (or one that cannot be read) might define counts as defined.
TEST(Definitions, EveryMistakeIsReportedWithItsLine) {
  // The definitions files lie beside the region and not in it, so a refused define must leave the
  // region with no entries at all.
  testing_support::ScratchDir dir;
  std::string region = dir.file("region");
  ASSERT_EQ(mkdir(region.c_str(), 0755), 0);
  std::ofstream(dir.file("bad.toml")) << "[system]\n"
                                         "applid = \"TOOLONGAPPLID\"\n"
                                         "startup = [\"NOPROG\"]\n"
                                         "\n"
                                         "[[file]]\n"
                                         "name = \"F1\"\n"
                                         "location = \"../x.dat\"\n"
                                         "record_length = 10\n"
                                         "key = { offset = 0, length = 4 }\n"
                                         "\n"
                                         "[[program]]\n"
                                         "name = \"P1\"\n"
                                         "load_class = \"PP\"\n"
                                         "colour = \"red\"\n"
                                         "\n"
                                         "[[transaction]]\n"
                                         "id = \"T1\"\n"
                                         "program = \"P1\"\n"
                                         "\n"
                                         "[[transaction]]\n"
                                         "id = \"T1\"\n"
                                         "program = \"P1\"\n"
                                         "\n"
                                         "[[tdqueue]]\n"
                                         "name = \"Q1\"\n"
                                         "transaction = \"NONE\"\n";
  const std::string bad = dir.file("bad.toml");
  int rc;
  EXPECT_EQ(define(region, bad, &rc),
            "orvo: " + bad + ":2: system: \"applid\" is longer than 8 characters\n" + "orvo: " +
                bad + ":3: system: startup program NOPROG is not defined\n" + "orvo: " + bad +
                ":7: file F1: location \"../x.dat\" must be a path of file names inside the "
                "region (no empty, \".\" or \"..\" parts, nor names that begin with a dot)\n" +
                "orvo: " + bad + ":13: program P1: \"load_class\" is longer than 1 characters\n" +
                "orvo: " + bad + ":14: program P1: unknown setting \"colour\"\n" + "orvo: " + bad +
                ":20: transaction T1 is defined twice\n" + "orvo: " + bad +
                ":26: tdqueue Q1: transaction NONE is not defined\n");
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(entries(region).empty());

  std::ofstream(dir.file("inc.toml")) << "[[program]]\nname = \"P2\"\nkind = \"MM\"\n";
  std::ofstream(dir.file("top.toml")) << "include = [\"inc.toml\", \"none.toml\"]\n"
                                         "[[transaction]]\nid = \"T2\"\nprogram = \"P2\"\n"
                                         "[[transaction]]\nid = \"T3\"\nprogram = \"P3\"\n"
                                         "[[file]]\nname = \"ORXCTFTB\"\nsysid = \"REM1\"\n";
  EXPECT_EQ(define(region, dir.file("top.toml"), &rc),
            "orvo: " + dir.file("inc.toml") +
                ":3: program P2: \"kind\" is longer than 1 characters\n"
                "orvo: " +
                dir.file("top.toml") + ":1: \"none.toml\" cannot be read\n" +
                "orvo: " + dir.file("top.toml") +
                ":8: file ORXCTFTB: the name of the server's definition "
                "file\n");
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(entries(region).empty());
}

// Builds one good region, then tries a row of defines that must fail and checks after them that
// the region is as it was. The steps build on one another: the data file made by the first define
// and the file "plain" made later are what the later defines run into.
TEST(Definitions, DefineRefusesWhatIsNotADefinitionsFileAndUndoesAFailure) {
  testing_support::ScratchDir dir;
  std::string region = dir.file("region");
  ASSERT_EQ(mkdir(region.c_str(), 0755), 0);
  std::ofstream(dir.file("good.toml")) << kDefinitions;
  int rc;
  ASSERT_EQ(define(region, dir.file("good.toml"), &rc).find("orvo:"), std::string::npos);
  ASSERT_EQ(rc, 0);
  // Kept as the reference for the failures that follow.
  auto before = browse(region);

  // A directory or a FIFO instead of a definitions file: an error, and ORXCTFTB stays.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(define(region, dir.path(), &rc),
            "orvo: " + dir.path() + ": a directory, not a definitions file\n");
  EXPECT_EQ(rc, 1);
  // Nothing writes to this FIFO, so a define that opened it for an ordinary blocking read would
  // wait here for ever.
  EXPECT_EQ(define(region, dir.file("fifo"), &rc),
            "orvo: " + dir.file("fifo") + ": not a regular file, not a definitions file\n");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(define(region, dir.file("none.toml"), &rc).find("No such file"), std::string::npos);
  EXPECT_EQ(browse(region).size(), before.size());

  // A file defined with another record length than its existing data file has: refused,
  // with what the file holds; the file and ORXCTFTB stay as they were.
  std::string wider = kDefinitions;
  // 18 is the length of the text searched for, so just the number changes. If kDefinitions lost
  // that text, find would give npos and replace would throw.
  wider.replace(wider.find("record_length = 80"), 18, "record_length = 90");
  std::ofstream(dir.file("wider.toml")) << wider;
  // In the message 2:6 is the key's offset and length. Both layouts have the same key, so the
  // record length alone, 80 against 90, is enough for a refusal.
  EXPECT_EQ(define(region, dir.file("wider.toml"), &rc),
            "orvo: file CUSTOMER: " + region +
                "/data/customer.dat holds 80-byte records keyed at 2:6, not the 90-byte records "
                "keyed at 2:6 defined; the existing file is kept as it is: convert or remove it "
                "first\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(browse(region), before);

  // A location whose directory cannot be made: the directories made for the files before it
  // go again, and so do their files.
  std::ofstream(region + "/plain") << "not a directory";
  std::ofstream(dir.file("dirs.toml"))
      << "[[file]]\nname = \"A\"\nlocation = \"new/deep/a.dat\"\nrecord_length = 8\n"
         "key = { offset = 0, length = 4 }\n"
         "[[file]]\nname = \"B\"\nlocation = \"plain/b.dat\"\nrecord_length = 8\n"
         "key = { offset = 0, length = 4 }\n";
  // File A comes first and needs new/deep, so there is something to undo when B fails.
  EXPECT_EQ(define(region, dir.file("dirs.toml"), &rc),
            "orvo: file B: " + region + "/plain is not a directory\n");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(access((region + "/new").c_str(), F_OK), 0);
  // These definitions do not mention CUSTOMER or the other old names, so an ORXCTFTB replaced
  // before the data files were made would show here.
  EXPECT_EQ(browse(region), before);

  // A location that holds something other than a record-manager file.
  std::ofstream(dir.file("text.toml"))
      << "[[file]]\nname = \"A\"\nlocation = \"plain\"\nrecord_length = 8\n"
         "key = { offset = 0, length = 4 }\n";
  EXPECT_EQ(define(region, dir.file("text.toml"), &rc),
            "orvo: file A: " + region +
                "/plain exists and is not a record-manager file (or is damaged)\n");
  // Looking at the file must not leave the record manager's lock companion beside it.
  EXPECT_NE(access((region + "/plain-lock").c_str(), F_OK), 0);
}

// Starts eight defines of one region at the same time, three times over. Which of them finishes
// last is not fixed, so the test checks that the result is one whole set and not which one.
TEST(Definitions, ConcurrentDefinesOfOneRegionEachLeaveACompleteFile) {
  testing_support::ScratchDir dir;
  std::string region = dir.file("region");
  ASSERT_EQ(mkdir(region.c_str(), 0755), 0);
  // Definitions files of 1 to 8 hundred programs.
  std::string script;
  for (int i = 1; i <= 8; ++i) {
    std::ofstream out(dir.file("d" + std::to_string(i) + ".toml"));
    out << "[system]\napplid = \"A\"\n";
    for (int p = 0; p < 100 * i; ++p) out << "[[program]]\nname = \"P" << p << "\"\n";
    // Each command runs in the background with its output thrown away and prints "failed N" only
    // if it fails. Empty output after the wait therefore means that all eight succeeded.
    script += KELVOR_BIN_DIR "/orvo define " + region + " " +
              dir.file("d" + std::to_string(i) + ".toml") + " >/dev/null 2>&1 || echo failed " +
              std::to_string(i) + " &\n";
  }
  for (int round = 0; round < 3; ++round) {
    int rc;
    EXPECT_EQ(testing_support::runCommand(script + "wait\n", &rc), "");
    Definitions d;
    std::string error;
    ASSERT_TRUE(readDefinitionFile(region, &d, &error)) << error;
    // The files define 100, 200 and so on up to 800 programs, so a remainder points to a partly
    // written file. The check after it rules out zero, which would also divide evenly.
    EXPECT_EQ(d.programs.size() % 100, 0u);
    EXPECT_GE(d.programs.size(), 100u);
    // The programs and the one system record.
    EXPECT_EQ(browse(region).size(), d.programs.size() + 1);
  }
}

TEST(Definitions, ADamagedDefinitionFileIsReportedNotACrash) {
  testing_support::ScratchDir dir;
  std::ofstream(dir.file("good.toml")) << kDefinitions;
  int rc;
  define(dir.path(), dir.file("good.toml"), &rc);
  ASSERT_EQ(rc, 0);
  std::string path = dir.file("ORXCTFTB");
  // Sets the file to exactly three memory pages, 12288 bytes where a page is 4096, without regard
  // to where its records or its own structures end.
  ASSERT_EQ(truncate(path.c_str(), 3 * sysconf(_SC_PAGESIZE)), 0);
  std::string out =
      testing_support::runCommand(KELVOR_BIN_DIR "/orvo exec " + dir.path() + " KLV1 2>&1", &rc);
  // The exact message and the status 1 show an orderly refusal; a process ended by a signal would
  // give neither.
  EXPECT_EQ(out, "orvo: " + path + ": not a record-manager file, or damaged\n");
  EXPECT_EQ(rc, 1);
}

// Kelvor's own definitions: every system program, and every transaction id with its program.
TEST(Definitions, KelvorFragmentDefinesTheSystemsTransactions) {
  // Loads the file without writing a region, then compares its transactions with a fixed table. A
  // new, renamed or removed transaction in defs/kelvor.toml needs the same change here.
  Definitions d;
  std::string error;
  ASSERT_TRUE(loadDefinitions(KELVOR_SOURCE_DIR "/defs/kelvor.toml", &d, &error)) << error;
  const std::map<std::string, std::string> transactions = {
      {"PLTI", "ORXPLTPI"}, {"PLTS", "ORXPLTSD"}, {"KLV1", "KLVPLTPI"}, {"KLVN", "KLVBR14"},
      {"KLVA", "KLVABEND"}, {"KLV", "KLVMMDSP"},  {"KLVK", "KLVKCDSP"}, {"KLVP", "KLVPCDSP"},
      {"KLVF", "KLVFCDSP"}, {"KLVG", "KLVGCDSP"}, {"KLVQ", "KLVTSDSP"}, {"KLVD", "KLVTDDSP"},
      {"KLVI", "KLVICDSP"}, {"KLVE", "KLVBUDSP"}, {"KLVX", "KLVXCDSP"}, {"KLVR", "KLVRCDSP"},
      {"KLVO", "KLVOCDSP"}, {"KLVY", "KLVOTDSP"}, {"KLVM", "KLVMCDSP"}, {"KLVB", "KLVBTDSP"},
  };
  // The equal count together with the look-up of each id below means that nothing is missing and
  // nothing is extra.
  EXPECT_EQ(d.transactions.size(), transactions.size());
  for (const auto& [id, program] : transactions) {
    const TransactionDef* t = d.transaction(id);
    ASSERT_NE(t, nullptr) << id;
    EXPECT_EQ(t->program, program) << id;
    EXPECT_EQ(t->group, "KELVOR") << id;
  }
  // No transaction in the table names these programs, so the loop above would not notice their
  // absence.
  for (const char* p : {"KLVPLTSD", "KLVKCBIN", "KLVLGDSP", "ORXOIS04", "ORXOISPT"})
    EXPECT_NE(d.program(p), nullptr) << p;
  ASSERT_NE(d.program("KLVKC"), nullptr);
  EXPECT_EQ(d.program("KLVKC")->kind, "M");
  // The file leaves the system definition out; loaded alone, system() falls back to the defaults.
  EXPECT_TRUE(d.systems.empty());
}

// Includes are read first, relative to the including file; the including file's own
// definitions replace included ones of the same name.
TEST(Definitions, IncludedFilesCountAsTheIncludersOwn) {
  // Three files in a chain: region.toml includes sub/a.toml, which includes b.toml. They reach
  // into one another on purpose, so that references, replacement and paths are all tested in one
  // load.
  testing_support::ScratchDir dir;
  std::filesystem::create_directories(dir.file("sub"));
  std::ofstream(dir.file("region.toml")) << "include = [\"sub/a.toml\"]\n"
                                            "[system]\napplid = \"OWN\"\nstartup = [\"PB\"]\n"
                                            "[[program]]\nname = \"PA\"\nlibrary = \"MINE.so\"\n"
                                            "[[transaction]]\nid = \"TOWN\"\nprogram = \"PB\"\n"
                                            "[[tdqueue]]\nname = \"Q1\"\ntransaction = \"TA\"\n";
  // b.toml is looked for in sub, beside a.toml, and not beside region.toml. The include is given
  // here as a single string, which is accepted as well as a list.
  std::ofstream(dir.file("sub/a.toml")) << "include = \"b.toml\"\n"
                                           "[system]\napplid = \"FRAGMENT\"\n"
                                           "[[program]]\nname = \"PA\"\n"
                                           "[[transaction]]\nid = \"TA\"\nprogram = \"PA\"\n";
  std::ofstream(dir.file("sub/b.toml")) << "[[program]]\nname = \"PB\"\ngroup = \"GB\"\n";
  Definitions d;
  std::string error;
  ASSERT_TRUE(loadDefinitions(dir.file("region.toml"), &d, &error)) << error;
  // PA is defined in two files but counts once: the includer's definition takes the place of the
  // included one and is not added after it.
  ASSERT_EQ(d.programs.size(), 2u);
  EXPECT_EQ(d.program("PA")->library, "MINE.so");
  // PB comes from two levels down, and both TOWN and the startup list of region.toml may name it.
  EXPECT_EQ(d.program("PB")->group, "GB");
  EXPECT_NE(d.transaction("TA"), nullptr);
  EXPECT_NE(d.transaction("TOWN"), nullptr);
  ASSERT_EQ(d.systems.size(), 1u);  // the same name and group: replaced
  EXPECT_EQ(d.systems.back().applid, "OWN");
  EXPECT_EQ(d.systems.back().startup, std::vector<std::string>{"PB"});  // an included program
  ASSERT_NE(d.tdQueue("Q1"), nullptr);  // its transaction comes from an include
  EXPECT_EQ(d.tdQueue("Q1")->transaction, "TA");
}

TEST(Definitions, BadIncludesNameFileAndLine) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> files;  // the first is read
    const char* where;                                       // the file the error names
    const char* expected;                                    // after "FILE:"
  };
  // A mistake belongs to the file that has to change. In the second case a.toml closes the circle,
  // so it is named and not r.toml, and "./r.toml" is recognised as the same file despite its
  // spelling. Two includes that both define P are each correct alone, so the error is at the
  // include line that brings them together. A mistake inside an included file keeps that file's
  // own name and line.
  const Case cases[] = {
      {{{"r.toml", "include = [\"r.toml\"]\n"}}, "r.toml", "1: \"r.toml\" includes itself"},
      {{{"r.toml", "\ninclude = \"a.toml\"\n"}, {"a.toml", "include = [\"./r.toml\"]\n"}},
       "a.toml",
       "1: \"./r.toml\" includes itself"},
      {{{"r.toml", "include = [\"none.toml\"]\n"}}, "r.toml", "1: \"none.toml\" cannot be read"},
      {{{"r.toml", "include = 3\n"}},
       "r.toml",
       "1: \"include\" must be a file name or a list of file names"},
      {{{"r.toml", "include = [\"a.toml\", \"b.toml\"]\n"},
        {"a.toml", "[[program]]\nname = \"P\"\n"},
        {"b.toml", "[[program]]\nname = \"P\"\n"}},
       "r.toml",
       "1: \"b.toml\" defines P, which an earlier include defines too"},
      {{{"r.toml", "include = [\"a.toml\"]\n"},
        {"a.toml", "[[program]]\nname = \"P\"\n\n[[transaction]]\nid = \"T\"\nprogram = \"Q\"\n"}},
       "a.toml",
       "4: transaction T: program Q is not defined"},
      {{{"r.toml", "include = [\"a.toml\"]\n"}, {"a.toml", "[[file]]\nname = \"TOOLONGNAME\"\n"}},
       "a.toml",
       "2: file: \"name\" is longer than 8 characters"},
  };
  for (const Case& k : cases) {
    testing_support::ScratchDir dir;
    // All files of a case are written before the load, side by side in one directory, so the plain
    // names in their includes resolve.
    for (const auto& [name, text] : k.files) std::ofstream(dir.file(name)) << text;
    Definitions d;
    std::string error;
    EXPECT_FALSE(loadDefinitions(dir.file(k.files[0].first), &d, &error));
    // A prefix test as above, but with the file name taken from the case, since the file at fault
    // is often not the one that was loaded.
    EXPECT_EQ(error.rfind(dir.file(k.where) + ":" + k.expected, 0), 0u) << error;
  }
}

}  // namespace
}  // namespace host
