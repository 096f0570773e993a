// The start-up program's rules on their own: the group list, which records are taken, the
// location prefix, the application id, and each copy landing at its offsets in the area.
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "area/area_testing.h"
#include "engine/definitions.h"
#include "vexa/testing.h"

namespace startup {
namespace {

// An entry is eight characters with no NUL behind them, so the length is given; the result keeps
// the padding blanks and is compared with them.
std::string name(const GroupList& g, int i) { return std::string(g.names[i], kGroupLength); }

// "NINECHARS" has nine characters, one over the limit, so it is skipped and "X" moves up to index
// 1. Leading, doubled and trailing commas produce pieces of length 0, which take no entry either.
TEST(GroupList, SplitsAtCommasAndIgnoresPiecesThatNameNoGroup) {
  struct Case {
    const char* value;
    std::vector<std::string> names;
  } cases[] = {
      {"GRPB,GRPA", {"GRPB    ", "GRPA    "}},
      {"ONE", {"ONE     "}},
      {"EIGHTCHR,NINECHARS,X", {"EIGHTCHR", "X       "}},
      {",,A,,B,", {"A       ", "B       "}},
      {"", {}},
  };
  for (const Case& c : cases) {
    GroupList g;
    g.count = 7;  // a run before left its count: every parse starts again at 0
    parseGroups(c.value, &g);
    // This has to be an ASSERT: the loop below indexes c.names up to g.count, and a count too high
    // would read past the vector's end.
    ASSERT_EQ(g.count, static_cast<int>(c.names.size())) << c.value;
    for (int i = 0; i < g.count; ++i) EXPECT_EQ(name(g, i), c.names[i]) << c.value;
  }
  GroupList none;
  none.count = 3;
  parseGroups(nullptr, &none);
  EXPECT_EQ(none.count, 0);
}

TEST(GroupList, HoldsAHundredNamesAnd1799Characters) {
  std::string many;
  // Builds "G0,G1,...,G119", 489 characters in all. That is far below 1799, so here only the limit
  // of a hundred names can end the parse.
  for (int i = 0; i < 120; ++i) many += (i ? "," : "") + std::string("G") + std::to_string(i);
  GroupList g;
  parseGroups(many.c_str(), &g);
  ASSERT_EQ(g.count, kMaxGroups);
  EXPECT_EQ(name(g, 99), "G99     ");

  // Only the first 1799 characters count, and a name they cut short ("AB" of "ABC") is none.
  struct Cut {
    size_t at;  // where "ABC,DEF" begins, behind commas
    std::vector<std::string> names;
  } cuts[] = {
      {1795, {"ABC     "}},  // "ABC," and a "D" cut off
      {1796, {"ABC     "}},  // "ABC" ends at the limit, a comma follows
      {1797, {}},           {1798, {}}, {1799, {}},
  };
  for (const Cut& c : cuts) {
    // The buffer takes offsets 0 to 1798, and the character at 1799 tells whether the last piece
    // is whole. At 1796, "ABC" fills 1796 to 1798 and a comma stands at 1799, so it counts. At
    // 1797 only "AB" fits and 'C' stands at 1799, so the piece is dropped.
    std::string value = std::string(c.at, ',') + "ABC,DEF";
    parseGroups(value.c_str(), &g);
    ASSERT_EQ(g.count, static_cast<int>(c.names.size())) << c.at;
    for (int i = 0; i < g.count; ++i) EXPECT_EQ(name(g, i), c.names[i]) << c.at;
  }
}

// Parsing keeps duplicates, so GRPB stands at indexes 0 and 2 and the search stops at the first,
// giving 1.
TEST(GroupList, FoundIsOnePlusTheFirstMatchingIndex) {
  GroupList g;
  parseGroups("GRPB,GRPA,GRPB", &g);
  EXPECT_EQ(g.found("GRPB    "), 1);
  EXPECT_EQ(g.found("GRPA    "), 2);
  EXPECT_EQ(g.found("GRPC    "), 0);
  // All eight characters are compared, so a mere prefix of a listed name does not match.
  EXPECT_EQ(g.found("GRP     "), 0);
}

TEST(TakeRecord, WithoutGroupsEveryRecordIsTaken) {
  GroupList empty;
  int last = 0;
  for (char type : {'F', 'O', 'P', 'Z', 'Z'})
    EXPECT_TRUE(takeRecord(empty, type, "ANY     ", &last));
}

// These types must leave the last-found position alone: if a file record of GRPA raised it to 2, a
// later "Z" record of GRPB, at position 1, would be refused.
TEST(TakeRecord, FilesProgramsTransactionsNeedAListedGroup) {
  GroupList g;
  parseGroups("GRPB,GRPA", &g);
  int last = 0;
  for (char type : {'F', 'O', 'P'}) {
    EXPECT_TRUE(takeRecord(g, type, "GRPA    ", &last));
    EXPECT_TRUE(takeRecord(g, type, "GRPB    ", &last));
    EXPECT_FALSE(takeRecord(g, type, "GRPC    ", &last));
    EXPECT_FALSE(takeRecord(g, type, "        ", &last));
  }
  EXPECT_EQ(last, 0);
}

// GRPB has position 1 and GRPA position 2. A "Z" record is taken only when its position is above
// the last one taken, so the outcome is the same whichever record is read first.
TEST(TakeRecord, TheSystemRecordOfTheGroupNamedLastWins) {
  GroupList g;
  parseGroups("GRPB,GRPA", &g);
  int last = 0;
  EXPECT_TRUE(takeRecord(g, 'Z', "GRPA    ", &last));   // read first, named last
  EXPECT_FALSE(takeRecord(g, 'Z', "GRPB    ", &last));  // named before: kept out
  EXPECT_FALSE(takeRecord(g, 'Z', "GRPA    ", &last));  // not later than itself
  EXPECT_FALSE(takeRecord(g, 'Z', "OTHER   ", &last));
  // A new pass starts at 0. An unlisted group also has position 0, which is not above it, so it is
  // refused even before any record was taken.
  last = 0;
  EXPECT_FALSE(takeRecord(g, 'Z', "OTHER   ", &last));
  EXPECT_TRUE(takeRecord(g, 'Z', "GRPB    ", &last));
  EXPECT_TRUE(takeRecord(g, 'Z', "GRPA    ", &last));
  EXPECT_EQ(last, 2);
}

// Takes the length because the area's fields need not end in a NUL, and so that blanks and NULs
// inside the field are compared too.
std::string field(const char* p, size_t n) { return std::string(p, n); }

// One leading backslash is not a network share, so "\ROOT" gets the prefix. The blank inside "A B"
// stays, since only the trailing run becomes NULs. Sixty characters plus the prefix make 62 and
// still leave two NULs in the field of 64.
TEST(Location, RelativeOnesGetTheCurrentDirectoryInFront) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"DATA\\F1", ".\\DATA\\F1"},
      {"C:\\X", "C:\\X"},
      {"\\\\SRV\\X", "\\\\SRV\\X"},
      {"\\ROOT", ".\\\\ROOT"},
      {"data/customer.dat", ".\\data/customer.dat"},
      {"/srv/data/f1", "/srv/data/f1"},
      {"", ".\\"},  // no location: the prefix alone
      {"A B", ".\\A B"},
      {std::string(60, 'L'), ".\\" + std::string(60, 'L')},
  };
  for (const Case& c : cases) {
    char record[frame::orxctftb::kFileLocationLength];
    std::memset(record, ' ', sizeof record);
    std::memcpy(record, c.in.data(), c.in.size());
    char dest[kLocationLength];
    // The filler makes any byte that copyLocation leaves unwritten show up in the comparison of
    // the whole field.
    std::memset(dest, '?', sizeof dest);
    copyLocation(dest, record);
    std::string expected = c.out + std::string(kLocationLength - c.out.size(), '\0');
    EXPECT_EQ(field(dest, sizeof dest), expected) << c.in;
  }
}

// "AB" needs exactly six moves. "A" would need seven, so it stops one place short with a blank
// behind it. "A B" moves five places and keeps its inner blank, because only the last character is
// tested.
TEST(Applid, IsRightJustifiedBySixPlacesAtMost) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AB      ", "      AB"}, {"A       ", "      A "}, {"KELVOR  ", "  KELVOR"},
      {"TESTAPPL", "TESTAPPL"}, {"        ", "        "}, {"A B     ", "     A B"},
  };
  for (const Case& c : cases) {
    char applid[8];
    std::memcpy(applid, c.in, 8);
    rightJustifyApplid(applid);
    EXPECT_EQ(field(applid, 8), c.out) << c.in;
  }
}

// Records made by the server's own writer, copied into a fresh area.
class CopyTest : public ::testing::Test {
 protected:
  // Encodes definitions that hold a single entry. With no record at all, at(0) throws instead of
  // reading past the end.
  host::DefinitionRecord only(const host::Definitions& d) {
    std::vector<host::DefinitionRecord> records = host::encodeDefinitions(d);
    EXPECT_EQ(records.size(), 1u);
    return records.at(0);
  }
  // Looks an entry up by its whole key of 12 characters, the name followed by blanks, as entryFor
  // builds it. A null result means that the list has no such entry.
  template <class T>
  T* find(const area::ListDef& list, const char* key12) {
    return area_.a.as<T>(area::find(area_.a, list, key12));
  }

  // Declared before area_, so it is constructed first and destroyed last.
  testing_support::ScopedNamespace ns_{"copy"};
  testing_support::TestArea area_;
};

TEST_F(CopyTest, FileDefinition) {
  host::Definitions d;
  host::FileDef f;
  f.name = "ORDERS";
  f.group = "GRPA";
  f.location = "DATA\\ORDERS";
  f.sysid = "REM1";
  f.attributes = "XYZ";
  d.files.push_back(f);
  // The record is a temporary that lives until the end of this statement, long enough for the copy
  // to read it.
  copyFile(area_.a, only(d).data());
  auto* r = find<area::FileDefRecord>(area::kFileDefList, "ORDERS      ");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(field(r->achGroup, 8), "GRPA    ");
  EXPECT_EQ(r->chDef108, 'X');
  EXPECT_EQ(r->chDef109, 'Y');
  EXPECT_EQ(r->chDef110, 'Z');
  EXPECT_EQ(field(r->achSysid, 4), "REM1");
  EXPECT_STREQ(r->achLocation, ".\\DATA\\ORDERS");
  EXPECT_EQ(r->cRecordsStart, 0u);  // the record-manager figures are not the definitions'
}

// Each number differs from the others, so a value that lands in a neighbouring field fails the
// test. The ten class limits run from 100 to 109 to show their order as well.
TEST_F(CopyTest, SystemValues) {
  host::Definitions d;
  host::SystemDef s;
  s.applid = "AB";
  s.sysid = "LOCA";
  s.defaultSysid = "DFLT";
  s.fileManager = "Record manager A";
  s.maxTasks = 31;
  s.minFree = 7;
  s.processPriority = 12;
  s.systemPriority = 13;
  for (int i = 0; i < 10; ++i) s.classLimits[i] = static_cast<int16_t>(100 + i);
  d.systems.push_back(s);
  copySystem(area_.a, only(d).data());
  area::StatsHeader* h = area_.a.header();
  EXPECT_EQ(field(h->achApplid, 8), "      AB");
  EXPECT_EQ(field(h->achSysid, 4), "LOCA");
  EXPECT_EQ(field(h->achDefaultSysid, 4), "DFLT");
  EXPECT_EQ(field(h->achFileManager, 40), "Record manager A" + std::string(24, ' '));
  EXPECT_EQ(h->sMaxTask, 31);
  EXPECT_EQ(h->sMinFree, 7);
  EXPECT_EQ(h->sProcessPriority, 12);
  EXPECT_EQ(h->sSystemPriority, 13);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h->asClassLimit[i], 100 + i);
}

// The four-character value belongs in achDef28 and the eight-character one in achDef32; the two
// texts differ so that a mix-up shows.
TEST_F(CopyTest, ProgramDefinition) {
  host::Definitions d;
  host::ProgramDef p;
  p.name = "PROGB";
  p.group = "GRPB";
  p.sysid = "REM2";
  p.kind = "K";
  p.loadClass = "P";
  p.value8 = "EIGHTVAL";
  p.value4 = "FOUR";
  d.programs.push_back(p);
  copyProgram(area_.a, only(d).data());
  auto* r = find<area::ProgramDefRecord>(area::kProgramDefList, "PROGB       ");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(field(r->achGroup, 8), "GRPB    ");
  EXPECT_EQ(field(r->achSysid, 4), "REM2");
  EXPECT_EQ(field(r->achDef28, 4), "FOUR");
  EXPECT_EQ(field(r->achDef32, 8), "EIGHTVAL");
  EXPECT_EQ(r->chDef40, 'K');
  EXPECT_EQ(r->chLoadClass, 'P');
}

TEST_F(CopyTest, TransactionDefinition) {
  host::Definitions d;
  host::TransactionDef t;
  t.id = "TRB";
  t.program = "PROGB";
  t.group = "GRPB";
  t.sysid = "REM2";
  t.priority = 77;
  t.taskClass = 4;
  d.transactions.push_back(t);
  copyTransaction(area_.a, only(d).data());
  auto* r = find<area::TranRecord>(area::kTranList, "TRB         ");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sTranPriority, 77);
  EXPECT_EQ(r->sTaskClass, 4);
  EXPECT_EQ(field(r->achProgram, 8), "PROGB   ");
  EXPECT_EQ(field(r->achGroup, 8), "GRPB    ");
  EXPECT_EQ(field(r->achTranSysid, 4), "REM2");
  // The copy sets only the definition's fields, so the run count of a new entry stays 0.
  EXPECT_EQ(r->cRuns, 0u);
}

TEST_F(CopyTest, AFullAreaPutsTheValuesIntoTheTail) {
  // Use up both segments: every later record falls back to the list's tail.
  while (area::allocate(area_.a, 128) != 0) {
  }
  host::Definitions d;
  host::TransactionDef t;
  t.id = "FULL";
  t.program = "P";
  t.priority = 9;
  d.transactions.push_back(t);
  copyTransaction(area_.a, only(d).data());
  // Nothing was inserted, so the lookup by name fails; the values can be reached only through the
  // tail, which entryFor returned in place of an entry.
  EXPECT_EQ(find<area::TranRecord>(area::kTranList, "FULL        "), nullptr);
  auto* tail = area_.a.fixedAs<area::TranRecord>(area::kTranList.tail);
  EXPECT_EQ(tail->sTranPriority, 9);
  EXPECT_EQ(field(tail->achProgram, 8), "P       ");
}

}  // namespace
}  // namespace startup
