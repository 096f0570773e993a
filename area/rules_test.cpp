// The shared display and report rules, and walks over damaged chains.
#include "area/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "area/area_testing.h"
#include "vexa/testing.h"

namespace area {
namespace {

// Each test starts with a fresh area of its own, so record counts and header changes made in one
// test do not reach the next.
class RulesTest : public ::testing::Test {
 protected:
  template <class Record>
  Record* add(const ListDef& list, const char* name, const char* tran) {
    uint8_t key[kKeyLen];
    makeKey(key, name, 8, tran);
    return a.as<Record>(find_or_insert(a, list, key));
  }
  int count(const ListDef& list) {
    int n = 0;
    // The comma expression counts the record and then returns true, which tells the walk to go on.
    forEachRecord(a, list, [&](uint8_t*) { return ++n, true; });
    return n;
  }

  // Members are built in this order and destroyed in reverse, so the namespace is in place before
  // the area is made and outlives it.
  testing_support::ScopedNamespace ns{"rules"};
  testing_support::TestArea made{1000};
  Area& a = made.a;
};

TEST_F(RulesTest, RemoteSysidIsNeitherLocalNorBlank) {
  std::memcpy(a.header()->achSysid, "LOCL", 4);
  EXPECT_FALSE(isRemoteSysid(a, "LOCL"));
  EXPECT_FALSE(isRemoteSysid(a, "    "));
  EXPECT_TRUE(isRemoteSysid(a, "REM1"));
  EXPECT_TRUE(isRemoteSysid(a, "\0\0\0\0"));
}

TEST_F(RulesTest, ProgramRemoteWhenAnyDefinitionOfItsNameIsRemote) {
  std::memcpy(a.header()->achSysid, "LOCL", 4);
  std::memcpy(add<ProgramDefRecord>(kProgramDefList, "PROGA", nullptr)->achSysid, "LOCL", 4);
  // The same program defined twice: the key differs in its last 4 bytes.
  std::memcpy(add<ProgramDefRecord>(kProgramDefList, "PROGA", "X")->achSysid, "REM1", 4);
  // PROGB has only a blank system id and PROGC has no record at all; both must come out as not
  // remote.
  std::memcpy(add<ProgramDefRecord>(kProgramDefList, "PROGB", nullptr)->achSysid, "    ", 4);
  EXPECT_TRUE(programIsRemote(a, reinterpret_cast<const uint8_t*>("PROGA   ")));
  EXPECT_FALSE(programIsRemote(a, reinterpret_cast<const uint8_t*>("PROGB   ")));
  EXPECT_FALSE(programIsRemote(a, reinterpret_cast<const uint8_t*>("PROGC   ")));
}

TEST_F(RulesTest, FileRuleInsertsAMissingDefinitionWhichCountsAsRemote) {
  std::memcpy(a.header()->achSysid, "LOCL", 4);
  std::memcpy(add<FileDefRecord>(kFileDefList, "LOCAL", nullptr)->achSysid, "LOCL", 4);
  uint8_t use[kKeyLen];
  makeKey(use, "LOCAL", 8, "TRN1");
  EXPECT_FALSE(fileIsRemote(a, use));
  EXPECT_EQ(count(kFileDefList), 1);
  makeKey(use, "NEWFILE", 8, "TRN1");
  EXPECT_TRUE(fileIsRemote(a, use));
  EXPECT_EQ(count(kFileDefList), 2);
  EXPECT_TRUE(fileIsRemote(a, use));  // found, not inserted again
  EXPECT_EQ(count(kFileDefList), 2);
}

TEST_F(RulesTest, FileRuleFallsBackToTheTailWhenTheAreaIsFull) {
  // The free reference now stands at the limit of the second segment, so an insert finds no room.
  a.header()->pFree = makeRef(a.sel2, kAreaSize);  // both segments used up
  uint8_t use[kKeyLen];
  makeKey(use, "NOROOM", 8, "TRN1");
  EXPECT_EQ(fileDefinitionFor(a, use), a.fixedAs<FileDefRecord>(kFileDefList.tail));
}

TEST(Rules, RunLengthFlagsAndPercent) {
  RunLength r = splitRunLength(3661);
  EXPECT_EQ(r.hours, 1);
  EXPECT_EQ(r.minutes, 1);
  EXPECT_EQ(r.seconds, 1);
  r = splitRunLength(3725);
  EXPECT_EQ(r.minutes, 2);
  EXPECT_EQ(r.seconds, 5);

  char flags[9];
  fileFlagsText(flags, 0x0005);
  EXPECT_STREQ(flags, "1.1.....");
  // Bits above 7 are ignored: the set top bit, which makes the value negative, leaves no trace in
  // the text.
  fileFlagsText(flags, static_cast<int16_t>(0x80FF));
  EXPECT_STREQ(flags, "11111111");

  // 1000 ms of 10 s is 1000 / (10 x 10) = 10 percent.
  EXPECT_DOUBLE_EQ(percentOfRun(1000, 10), 10.0);
  EXPECT_DOUBLE_EQ(percentOfRun(25000, 100), 25.0);
  EXPECT_DOUBLE_EQ(percentOfRun(1000, 0), 0.0);
}

TEST_F(RulesTest, WalksStopAtReferencesLeadingOutsideTheSegmentsAndAtCycles) {
  auto* first = add<TranRecord>(kTranList, "AAAA", nullptr);
  auto* second = add<TranRecord>(kTranList, "BBBB", nullptr);
  ASSERT_EQ(count(kTranList), 2);

  // A reference whose record would run past the end of the segment ends the walk there.
  second->link.next = makeRef(a.sel, 65535 - 10);
  // The second record still counts because its own reference is good; only its next reference is
  // refused. At offset 65525 a 144-byte record would pass the end at 65536.
  EXPECT_EQ(count(kTranList), 2);
  // A foreign selector likewise.
  second->link.next = makeRef(0x1234, 100);
  EXPECT_EQ(count(kTranList), 2);
  // A chain that goes round ends after as many steps as records could ever fit.
  second->link.next = a.refOf(first);
  int n = count(kTranList);
  // Both segments hold 131072 bytes, and at 144 bytes a record that bounds the walk to 910 steps.
  EXPECT_EQ(n, static_cast<int>(2 * kSegmentBytes / kTranList.recordSize));
  uint8_t key[kKeyLen];
  makeKey(key, "ZZZZ", 4, nullptr);
  // The key is not in the cycle, so the search uses up its steps and must give 0 rather than
  // insert into a damaged chain.
  EXPECT_EQ(find_or_insert(a, kTranList, key), 0u);
}

}  // namespace
}  // namespace area
