// KLVPLTPI run as transaction KLV1 by the server's task engine, with the collector loaded and
// klvbtrst started for real: what the area, the console and klvstats.err hold afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "area/area.h"
#include "engine/engine.h"
#include "recmgr/recmgr.h"
#include "vexa/doscalls.h"
#include "vexa/testing.h"

namespace {

// Three groups; two system records of one name, read in the order GRPA, GRPB.
constexpr char kDefinitions[] = R"(
[[system]]
name = "SYSTEM"
group = "GRPA"
applid = "AB"
sysid = "LOCA"
default_sysid = "DFLA"
file_manager = "Record manager of A"
max_tasks = 11
min_free = 1
process_priority = 21
system_priority = 31
class_limits = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]

[[system]]
name = "SYSTEM"
group = "GRPB"
applid = "BEE"
sysid = "LOCB"
default_sysid = "DFLB"
file_manager = "Record manager of B"
max_tasks = 22
min_free = 2
process_priority = 22
system_priority = 32
class_limits = [11, 12]

[[file]]
name = "CUSTOMER"
group = "GRPA"
location = "data/customer.dat"
attributes = "ABC"
record_length = 40
key = { offset = 0, length = 4 }

[[file]]
name = "F1"
group = "GRPB"
location = 'DATA\F1'
record_length = 20
key = { offset = 0, length = 4 }

[[file]]
name = "DRIVE"
group = "GRPC"
sysid = "REM1"
location = 'C:\X'

[[file]]
name = "SHARE"
group = "GRPA"
sysid = "REM1"
location = '\\SRV\X'

[[program]]
name = "KLVPLTPI"
group = "GRPA"

[[program]]
name = "PROGB"
group = "GRPB"
sysid = "REM2"
kind = "K"
load_class = "P"
value = "EIGHTVAL"
short_value = "FOUR"

[[program]]
name = "MAPSET1"
group = "GRPA"
kind = "M"

[[program]]
name = "PROGC"
group = "GRPC"

[[transaction]]
id = "KLV1"
program = "KLVPLTPI"
group = "GRPA"
priority = 5
task_class = 2

[[transaction]]
id = "TRB"
program = "PROGB"
group = "GRPB"
sysid = "REM2"
priority = 77
task_class = 4

[[transaction]]
id = "TRC"
program = "PROGC"
group = "GRPC"
)";

// Takes exactly n characters, because the area's fixed-width fields are padded and need not end in
// a zero byte. Expected values must therefore spell out the padding.
std::string field(const char* p, size_t n) { return std::string(p, n); }

// Opens the file, inserts count records and closes it again. An ASSERT returns from this function
// only, so the caller carries on after a failed load with the failure already recorded.
void loadRecords(const std::string& path, uint16_t length, int count) {
  // The same position block must go to the open, the inserts and the close, as it ties these calls
  // to one open file.
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string location = path;
  ASSERT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, location.data(), 0, -1), 0);
  for (int i = 0; i < count; ++i) {
    // A blank record with its key in the first four bytes, as the definitions place it: "K000",
    // "K001", "K002". Count must not exceed ten: i = 10 gives "K0010", which makes the string one
    // byte longer and repeats the key "K001".
    std::string r(length, ' ');
    r.replace(0, 4, "K00" + std::to_string(i));
    // Passed by address, so it is set afresh for each insert.
    uint16_t len = length;
    ASSERT_EQ(recmgr::btrcall(recmgr::kInsert, pos, r.data(), &len, nullptr, 0, -1), 0);
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, location.data(), 0, -1);
}

// True once the process has ended (gone, or a zombie nobody has reaped yet).
bool processEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No readable stat file means that the process has gone.
  if (!std::getline(stat, text)) return true;
  // The process name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "123 (klvbtrst) S 1" the state letter is two places after the last ')'.
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
}

// Waits up to 20 s for the process with this 16-bit id (klvbtrst) to end.
void awaitEnd(int16_t id) {
  // Leaves only awaitEnd when it fails; the caller's later checks still run.
  ASSERT_GT(id, 0) << "klvbtrst was not started";
  // The area has room for a 16-bit id only, while /proc needs the full Linux process id.
  int pid = dos::linuxPidOf(static_cast<uint16_t>(id));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!processEnded(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asked again because the loop also ends when the time is up; only this line turns a timeout
  // into a failure.
  EXPECT_TRUE(processEnded(pid)) << "klvbtrst did not end";
}

// Key12 is a full twelve characters, blanks included: a name padded on the right, or an
// eight-character file name followed by a four-character transaction id. T must be the record type
// of the list, since nothing here checks the pairing. The tests read nullptr as "no such record".
template <class T>
T* findRecord(const area::Area& a, const area::ListDef& list, const char* key12) {
  return a.as<T>(area::find(a, list, key12));
}

// Each test gets a fresh fixture object, and with it a scratch region and a namespace of its own.
// SetUp prepares the definitions and data files once; runKlv1 may then be called several times on
// them with other options and groups.
class Klvpltpi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string toml = dir.file("region.toml");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // loadDefinitions reads it.
    std::ofstream(toml) << kDefinitions;
    host::Definitions d;
    std::string error;
    ASSERT_TRUE(host::loadDefinitions(toml, &d, &error)) << error;
    // Comes before loadRecords, which opens the data files without any call to create them.
    ASSERT_TRUE(host::writeDefinitionFile(dir.path(), d, &error)) << error;
    // Length and count return in the checks as sRecordLength 40 and cRecordsStart 3.
    loadRecords(dir.file("data/customer.dat"), 40, 3);
    // The definition's 'DATA\F1' is this path on disk, so the backslash has to be turned into a
    // slash on the way.
    loadRecords(dir.file("DATA/F1"), 20, 2);
    setenv("ORVO_PROGRAMS", KELVOR_LIB_DIR, 1);
    unsetenv("VEXA_PATH");  // the server finds klvbtrst among the built programs itself
  }

  // Runs KLV1 in a server process of its own with these start options and groups, waits for
  // the klvbtrst it started, then hands the area and the console to `check` (in that process).
  void runKlv1(
      const char* options, const char* groups,
      const std::function<void(const area::Area&, const std::vector<std::string>&)>& check) {
    // Replaces the options of an earlier run, and has to be on disk before the server process
    // starts.
    std::ofstream(dir.file("klvstats.ini")) << options << "\n";
    int rc = testing_support::runChild([&] {
      // Without groups the variable is removed, not left alone, since a value inherited from the
      // caller's environment would filter the definitions.
      if (groups != nullptr)
        setenv("ORVORGRP", groups, 1);
      else
        unsetenv("ORVORGRP");
      host::Region region;
      std::string error;
      if (!region.open(dir.path(), &error)) {
        ADD_FAILURE() << error;
        return 1;
      }
      host::TaskRequest req;
      req.tranid = "KLV1";
      host::TaskResult r = region.run(req);
      EXPECT_TRUE(r.ran);
      EXPECT_FALSE(r.abended) << r.abendCode;
      area::Area a;
      // Possible only after the run, because the area comes into being with the collector that the
      // server loads.
      if (area::attach(&a) != 0) {
        ADD_FAILURE() << "no statistics area";
        return 1;
      }
      // Klvbtrst works beside the server and fills in record counts and lengths after KLV1 has
      // returned; checking before it ends would race with it.
      awaitEnd(a.header()->codeTerminate);
      check(a, region.console());
      area::detach(&a);
      // Failures noted in this process do not reach the parent's test result by themselves. The
      // return value carries them, and the parent's check of rc turns them into a failure there.
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
  }

  testing_support::ScopedNamespace ns{"pltpi"};
  testing_support::ScratchDir dir;
};

TEST_F(Klvpltpi, WithoutGroupsEveryDefinitionIsCopiedAndTheLastSystemRecordWins) {
  runKlv1("", nullptr, [](const area::Area& a, const std::vector<std::string>& console) {
    // One line only: with no options neither trace is announced and no definitions are listed.
    EXPECT_EQ(console, std::vector<std::string>{"Kelvor 1.2 started"});
    for (const char* f : {"CUSTOMER    ", "F1          ", "DRIVE       ", "SHARE       "})
      EXPECT_NE(findRecord<area::FileDefRecord>(a, area::kFileDefList, f), nullptr) << f;
    for (const char* p : {"KLVPLTPI    ", "PROGB       ", "PROGC       "})
      EXPECT_NE(findRecord<area::ProgramDefRecord>(a, area::kProgramDefList, p), nullptr) << p;
    // A map set is a program record of kind "M", which the program pass skips before it looks at
    // the group.
    EXPECT_EQ(findRecord<area::ProgramDefRecord>(a, area::kProgramDefList, "MAPSET1     "),
              nullptr);
    for (const char* t : {"KLV1        ", "TRB         ", "TRC         "})
      EXPECT_NE(findRecord<area::TranRecord>(a, area::kTranList, t), nullptr) << t;

    area::StatsHeader* h = a.header();  // GRPB's record was read last
    // The applid is right-justified: "BEE" becomes five blanks and three letters. Names such as
    // the group are padded on the right instead.
    EXPECT_EQ(field(h->achApplid, 8), "     BEE");
    EXPECT_EQ(field(h->achSysid, 4), "LOCB");
    EXPECT_EQ(field(h->achDefaultSysid, 4), "DFLB");
    EXPECT_EQ(field(h->achFileManager, 19), "Record manager of B");
    EXPECT_EQ(h->sMaxTask, 22);
    EXPECT_EQ(h->sMinFree, 2);
    EXPECT_EQ(h->sProcessPriority, 22);
    EXPECT_EQ(h->sSystemPriority, 32);
    EXPECT_EQ(h->asClassLimit[0], 11);
    EXPECT_EQ(h->asClassLimit[1], 12);
    // GRPA's record, copied first, set this limit to 3. GRPB lists only two limits, so the zero
    // shows that a later record clears the rest instead of leaving old values behind.
    EXPECT_EQ(h->asClassLimit[2], 0);

    // Locations, and the record manager's figures that klvbtrst put beside them.
    auto* customer = findRecord<area::FileDefRecord>(a, area::kFileDefList, "CUSTOMER    ");
    auto* f1 = findRecord<area::FileDefRecord>(a, area::kFileDefList, "F1          ");
    auto* drive = findRecord<area::FileDefRecord>(a, area::kFileDefList, "DRIVE       ");
    auto* share = findRecord<area::FileDefRecord>(a, area::kFileDefList, "SHARE       ");
    // The loop above has already reported a missing record; this only keeps the checks below from
    // using a null pointer.
    if (customer == nullptr || f1 == nullptr || drive == nullptr || share == nullptr) return;
    // A relative location gets ".\" in front and keeps its own slashes. One that starts with a
    // drive letter or with two backslashes is taken unchanged.
    EXPECT_STREQ(customer->achLocation, ".\\data/customer.dat");
    EXPECT_STREQ(f1->achLocation, ".\\DATA\\F1");
    EXPECT_STREQ(drive->achLocation, "C:\\X");
    EXPECT_STREQ(share->achLocation, "\\\\SRV\\X");
    EXPECT_EQ(field(customer->achGroup, 8), "GRPA    ");
    EXPECT_EQ(field(&customer->chDef108, 3), "ABC");
    // A definition without a sysid yields blanks, not zero bytes.
    EXPECT_EQ(field(customer->achSysid, 4), "    ");
    EXPECT_EQ(field(drive->achSysid, 4), "REM1");
    EXPECT_EQ(customer->cRecordsStart, 3u);
    EXPECT_EQ(customer->sRecordLength, 40);
    EXPECT_GT(customer->sPageSize, 0);
    EXPECT_EQ(f1->cRecordsStart, 2u);
    EXPECT_EQ(f1->sRecordLength, 20);
    EXPECT_EQ(drive->sRecordLength, 0);  // remote: klvbtrst leaves it alone
    EXPECT_EQ(share->sRecordLength, 0);
    EXPECT_GT(h->sFmVersionMajor + h->sFmVersionMinor, 0);

    auto* progb = findRecord<area::ProgramDefRecord>(a, area::kProgramDefList, "PROGB       ");
    ASSERT_NE(progb, nullptr);
    EXPECT_EQ(field(progb->achGroup, 8), "GRPB    ");
    EXPECT_EQ(field(progb->achSysid, 4), "REM2");
    EXPECT_EQ(field(progb->achDef28, 4), "FOUR");
    EXPECT_EQ(field(progb->achDef32, 8), "EIGHTVAL");
    EXPECT_EQ(progb->chDef40, 'K');
    EXPECT_EQ(progb->chLoadClass, 'P');

    // ORXCTFTB was read through file control, as the collector saw it: one browse repositioned
    // three times; READNEXTs of 4 + 1 ("F" and the first "O"), 2 + 1 ("Z" and the end of the
    // file), 4 + 1 ("O" with the map set, and the first "P") and 3 + 1 ("P", the first "Z").
    auto* browse = findRecord<area::FileUseRecord>(a, area::kFileUseList, "ORXCTFTBKLV1");
    // The key is the file name ORXCTFTB followed directly by the transaction id KLV1.
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(browse->count[5], 1u);   // STARTBR
    EXPECT_EQ(browse->count[6], 3u);   // RESETBR
    // The four passes in running order add up to 5 + 3 + 5 + 4 = 17. The record or response that
    // ends a pass costs a READNEXT too.
    EXPECT_EQ(browse->count[8], 17u);  // READNEXT
    EXPECT_EQ(browse->count[7], 1u);   // ENDBR
    // The run only browses the definition file, so the first four counters stay at zero.
    EXPECT_EQ(browse->count[0] + browse->count[1] + browse->count[2] + browse->count[3], 0u);

    auto* klv1 = findRecord<area::TranRecord>(a, area::kTranList, "KLV1        ");
    auto* trb = findRecord<area::TranRecord>(a, area::kTranList, "TRB         ");
    ASSERT_TRUE(klv1 != nullptr && trb != nullptr);
    EXPECT_EQ(klv1->cRuns, 1u);  // the collector's record of the running task, filled in
    EXPECT_EQ(klv1->sTranPriority, 5);
    EXPECT_EQ(klv1->sTaskClass, 2);
    EXPECT_EQ(field(klv1->achProgram, 8), "KLVPLTPI");
    EXPECT_EQ(trb->sTranPriority, 77);
    EXPECT_EQ(trb->sTaskClass, 4);
    EXPECT_EQ(field(trb->achProgram, 8), "PROGB   ");
    EXPECT_EQ(field(trb->achGroup, 8), "GRPB    ");
    EXPECT_EQ(field(trb->achTranSysid, 4), "REM2");
  });
}

// System records are always read GRPA first, so the order of the names in the list must decide.
// With "GRPB,GRPA" the GRPB record comes later but ranks lower and is passed over. Files, programs
// and transactions of both groups are still taken.
TEST_F(Klvpltpi, TheGroupNamedLastKeepsItsSystemValuesAndOtherGroupsAreLeftOut) {
  runKlv1("", "GRPB,GRPA", [](const area::Area& a, const std::vector<std::string>&) {
    area::StatsHeader* h = a.header();  // GRPA's record, read before GRPB's, is kept
    EXPECT_EQ(field(h->achApplid, 8), "      AB");
    EXPECT_EQ(field(h->achSysid, 4), "LOCA");
    EXPECT_EQ(h->sMaxTask, 11);
    EXPECT_EQ(h->asClassLimit[9], 10);
    EXPECT_NE(findRecord<area::FileDefRecord>(a, area::kFileDefList, "CUSTOMER    "), nullptr);
    EXPECT_NE(findRecord<area::FileDefRecord>(a, area::kFileDefList, "F1          "), nullptr);
    EXPECT_EQ(findRecord<area::FileDefRecord>(a, area::kFileDefList, "DRIVE       "), nullptr);
    EXPECT_NE(findRecord<area::ProgramDefRecord>(a, area::kProgramDefList, "PROGB       "),
              nullptr);
    EXPECT_EQ(findRecord<area::ProgramDefRecord>(a, area::kProgramDefList, "PROGC       "),
              nullptr);
    EXPECT_NE(findRecord<area::TranRecord>(a, area::kTranList, "TRB         "), nullptr);
    EXPECT_EQ(findRecord<area::TranRecord>(a, area::kTranList, "TRC         "), nullptr);
  });
  // The reverse list: GRPB now ranks last, and its record replaces the values of GRPA.
  runKlv1("", "GRPA,GRPB", [](const area::Area& a, const std::vector<std::string>&) {
    EXPECT_EQ(field(a.header()->achApplid, 8), "     BEE");
  });
  runKlv1("", "GRPC", [](const area::Area& a, const std::vector<std::string>&) {
    EXPECT_EQ(field(a.header()->achSysid, 4), "    ");  // no system record of GRPC
    // Untouched, the applid holds zero bytes while the sysid holds blanks. The string is built by
    // count because a literal would end at its first zero byte.
    EXPECT_EQ(field(a.header()->achApplid, 8), std::string(8, '\0'));
  });
}

// The lines follow the passes (F, Z, O, P) and, within a type, the key order of the file, so DRIVE
// comes before F1 whatever the order in the definitions. MAPSET1 has no line, as map sets are
// skipped before the listing.
TEST_F(Klvpltpi, OptionDeListsEveryRecordTaken) {
  runKlv1("/DE", "GRPA,GRPB,GRPC", [](const area::Area&, const std::vector<std::string>& console) {
    std::vector<std::string> expected = {"Kelvor 1.2 started"};
    for (const char* line : {"F CUSTOMER GRPA    ", "F DRIVE    GRPC    ", "F F1       GRPB    ",
                             "F SHARE    GRPA    ", "Z SYSTEM   GRPA    ", "Z SYSTEM   GRPB    ",
                             "O KLVPLTPI GRPA    ", "O PROGB    GRPB    ", "O PROGC    GRPC    ",
                             "P KLV1     GRPA    ", "P TRB      GRPB    ", "P TRC      GRPC    "}) {
      // The short form has fixed columns: type at 0, name at 2 to 9, group at 11 to 18. "F DRIVE
      // GRPC    " gives "F", "DRIVE   " and "GRPC    ".
      std::string l = line;
      expected.push_back("Resource type " + l.substr(0, 1) + " Resource name " + l.substr(2, 8) +
                         " Group name " + l.substr(11, 8));
    }
    EXPECT_EQ(console, expected);
  });
}

// Either switch brings its own line. With both, the transaction trace is announced first even
// though /TR is written first, because the order is fixed in KLVPLTPI.
TEST_F(Klvpltpi, TraceLinesFollowTheTraceSwitches) {
  struct Case {
    const char* options;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"/TR", {"Kelvor application trace started"}},
      {"/XN", {"Kelvor transaction trace started"}},
      {"/TR /XN", {"Kelvor transaction trace started", "Kelvor application trace started"}},
  };
  for (const Case& c : cases) {
    runKlv1(c.options, nullptr, [&](const area::Area&, const std::vector<std::string>& console) {
      std::vector<std::string> expected = {"Kelvor 1.2 started"};
      expected.insert(expected.end(), c.lines.begin(), c.lines.end());
      EXPECT_EQ(console, expected) << c.options;
    });
  }
}

// A file that cannot be opened gives an empty string, which then fails the comparison in the test.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A server of its own, without the collector (no exits in its program directories), that runs
// KLV1 through "orvo exec".
class KlvpltpiWithoutCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("bin"));
    // Stays empty, so the copied orvo has no collector in the lib directory beside it.
    fs::create_directories(dir.file("lib"));
    fs::create_directories(region + "/programs");
    fs::copy_file(KELVOR_BIN_DIR "/orvo", orvo);
    fs::copy_file(KELVOR_LIB_DIR "/KLVPLTPI.so", region + "/programs/KLVPLTPI.so");
    std::ofstream(dir.file("region.toml")) << kDefinitions;
    // Must not be set here: the other fixture points it at the built libraries, where the
    // collector lies.
    unsetenv("ORVO_PROGRAMS");
    unsetenv("ORVORGRP");
    // Only KLVPLTPI.so is copied into the region, so klvbtrst has to be found among the built
    // programs by this path.
    setenv("VEXA_PATH", KELVOR_BIN_DIR, 1);
    int status = 0;
    testing_support::runCommand(orvo + " define " + region + " " + dir.file("region.toml"),
                                &status);
    ASSERT_EQ(status, 0);
  }
  std::string exec(int* status) {
    return testing_support::runCommand(orvo + " exec " + region + " KLV1", status);
  }

  testing_support::ScopedNamespace ns{"nocoll"};
  testing_support::ScratchDir dir;
  // Built from dir, as is orvo, so both must be declared after it.
  std::string region = dir.file("region");
  std::string orvo = dir.file("bin/orvo");
};

TEST_F(KlvpltpiWithoutCollector, NoAreaLogsBothAttachesTellsTheOperatorAndReturns) {
  namespace fs = std::filesystem;
  int status = 0;
  std::string out = exec(&status);
  EXPECT_EQ(status, 0);
  // The whole output: KLVPLTPI returns before it says that it has started.
  EXPECT_EQ(out, "KLVPLTPI, Kelvor shared storage not allocated, no statistics taken\n");
  // The secondary segment is reported first. With no area to hold the log lock, both lines are
  // written by the raw path.
  EXPECT_EQ(fileText(region + "/klvstats.err"),
            "KLVPLTPI No  secondary shared storage allocated rc=2\n"
            "KLVPLTPI No shared storage allocated rc=2\n");
  // Nothing was created: no segment of the namespace, no klvbtrst figures anywhere.
  for (const auto& e : fs::directory_iterator("/dev/shm"))
    EXPECT_EQ(e.path().filename().string().find(ns.name() + ".SHAREMEM"), std::string::npos)
        << e.path();
}

TEST_F(KlvpltpiWithoutCollector, WithoutTheSecondSegmentTheRunGoesOn) {
  // Only STATSAREA, made and held here as the collector would make it.
  area::Area a;
  ASSERT_EQ(dos::allocShrSeg(area::kStatsAreaName, 0, &a.sel), 0);
  // Initialise works on the mapped segment, so the base address is set first; publish follows once
  // the contents are in place. The second segment's fields are left unset.
  a.base = dos::segmentAddress(a.sel);
  area::initialise(a, 0);
  area::publish(a);
  int status = 0;
  std::string out = exec(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Kelvor 1.2 started\n");  // both traces are off
  // A search backwards from position 0 can match only at the very start, so this tests the first
  // line and allows others after it.
  EXPECT_EQ(fileText(region + "/klvstats.err")
                .rfind("KLVPLTPI No  secondary shared storage allocated rc=2\n", 0),
            0u);
  // Set because the message went through the area this time, unlike the raw write when there is no
  // area at all.
  EXPECT_TRUE(a.header()->fbFlags & area::kFlagErrorLogged);
  EXPECT_NE(findRecord<area::FileDefRecord>(a, area::kFileDefList, "CUSTOMER    "), nullptr);
  EXPECT_NE(findRecord<area::TranRecord>(a, area::kTranList, "TRC         "), nullptr);
  EXPECT_EQ(field(a.header()->achApplid, 8), "     BEE");
  // klvbtrst was started; it finds no STATSAREA2 and ends.
  awaitEnd(a.header()->codeTerminate);
  area::detach(&a);
}

// The running server runs KLVPLTPI from its start-up list: the area it shares with every
// worker holds the definitions and klvbtrst's figures while the server runs.
TEST_F(Klvpltpi, TheRunningServerRunsItAtStart) {
  // SetUp has already written this file, so the new record is appended. ZSYS sorts after SYSTEM
  // and is therefore read last, which makes its applid the one that remains when no groups are
  // set.
  std::string toml = dir.file("region.toml");
  // The server takes its start-up list from the system record read last, as KLVPLTPI does.
  std::ofstream(toml, std::ios::app) << "\n[[system]]\nname = \"ZSYS\"\ngroup = \"GRPZ\"\n"
                                        "applid = \"ZED\"\nstartup = [\"KLVPLTPI\"]\n";
  int status = 0;
  std::string orvo = KELVOR_BIN_DIR "/orvo";
  testing_support::runCommand(orvo + " define " + dir.path() + " " + toml, &status);
  ASSERT_EQ(status, 0);
  // The server inherits this environment, so the variable has to go before the start.
  unsetenv("ORVORGRP");
  testing_support::runCommand(orvo + " start " + dir.path() + " --workers 2", &status);
  ASSERT_EQ(status, 0);
  // Stops the server on every way out, a failed ASSERT included. It is created only after a
  // successful start, and it is destroyed before the fixture removes the scratch directory the
  // server works in.
  struct Stop {
    std::string command;
    ~Stop() {
      int rc = 0;
      testing_support::runCommand(command, &rc);
    }
  } stop{orvo + " stop " + dir.path()};

  area::Area a;
  // Tried once, without waiting: the area must exist by the time the start command returns.
  ASSERT_EQ(area::attach(&a), 0);
  awaitEnd(a.header()->codeTerminate);
  EXPECT_EQ(field(a.header()->achApplid, 8), "     ZED");
  auto* customer = findRecord<area::FileDefRecord>(a, area::kFileDefList, "CUSTOMER    ");
  ASSERT_NE(customer, nullptr);
  EXPECT_STREQ(customer->achLocation, ".\\data/customer.dat");
  // The records loaded by SetUp, still there after the second define.
  EXPECT_EQ(customer->cRecordsStart, 3u);
  EXPECT_NE(findRecord<area::TranRecord>(a, area::kTranList, "TRC         "), nullptr);
  area::detach(&a);
  // Searched for, not compared whole, as the server may write lines of its own to this log.
  EXPECT_NE(fileText(dir.file("console.log")).find("Kelvor 1.2 started"), std::string::npos);
}

}  // namespace
