// Keyed lists, the allocator and the error log, on real segments in a namespace of the test's own.
#include "area/area.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "area/area_testing.h"
#include "vexa/doscalls.h"
#include "vexa/testing.h"

namespace area {
namespace {

using testing_support::ScopedNamespace;

// Creates both segments and initialises them as the collector does at the start of a run.
class AreaTest : public ::testing::Test {
 protected:
  std::vector<std::string> keysOf(const ListDef& list) {
    std::vector<std::string> keys;
    forEachRecord(a, list, [&](uint8_t* rec) {
      keys.emplace_back(reinterpret_cast<char*>(rec), kKeyLen);
      return true;
    });
    return keys;
  }

  Ref insert(const ListDef& list, const char* name, const char* tran) {
    uint8_t key[kKeyLen];
    makeKey(key, name, 8, tran);
    return find_or_insert(a, list, key);
  }

  ScopedNamespace ns{"area"};
  testing_support::TestArea made{1000};
  Area& a = made.a;
};

TEST_F(AreaTest, InitialisedAreaHasEmptyListsAndDefaults) {
  StatsHeader* h = a.header();
  EXPECT_EQ(h->usAreaSize, 65535);
  EXPECT_EQ(h->pFree, a.fixed(4368));
  EXPECT_EQ(h->timeStarted, 1000u);
  EXPECT_EQ(h->fbFlags, kFlagTimingTraceOff | kFlagTranTraceOff);
  EXPECT_EQ(h->chTimeSep, ':');
  EXPECT_EQ(h->chDecimal, '.');
  EXPECT_EQ(std::string(h->achSysid, 4), "    ");
  EXPECT_EQ(h->sLastMinute, -1);
  EXPECT_EQ(h->asMinute[59], -1);
  EXPECT_EQ(h->asHour[23], -1);
  for (const ListDef& l : kAllLists) {
    EXPECT_TRUE(keysOf(l).empty());
    EXPECT_EQ(a.fixedAs<ListLink>(l.head)->next, a.fixed(l.tail));
    EXPECT_EQ(a.fixedAs<ListLink>(l.tail)->key[11], 0xFF);
  }
}

TEST_F(AreaTest, InsertKeepsAscendingOrderAndReturnsExistingRecord) {
  Ref b = insert(kFileUseList, "FILEB", "T001");
  Ref c = insert(kFileUseList, "FILEC", "T001");
  Ref a1 = insert(kFileUseList, "FILEA", "T001");
  ASSERT_NE(b, 0u);
  ASSERT_NE(c, 0u);
  ASSERT_NE(a1, 0u);
  // The greatest key went straight before the tail.
  EXPECT_EQ(a.as<ListLink>(c)->next, a.fixed(kFileUseList.tail));

  Ref freeBefore = a.header()->pFree;
  EXPECT_EQ(insert(kFileUseList, "FILEB", "T001"), b);
  EXPECT_EQ(a.header()->pFree, freeBefore);  // nothing allocated for an existing key

  EXPECT_EQ(keysOf(kFileUseList),
            (std::vector<std::string>{"FILEA   T001", "FILEB   T001", "FILEC   T001"}));
  // A fresh record is zero apart from key and next.
  auto* rec = a.as<FileUseRecord>(a1);
  for (uint32_t n : rec->count) EXPECT_EQ(n, 0u);
}

TEST_F(AreaTest, ProgramListsEndAtOddTails) {
  for (const ListDef* l : {&kProgramUseList, &kProgramDefList}) {
    insert(*l, "PROGB", "KLV1");
    insert(*l, "PROGA", "KLV1");
    EXPECT_EQ(keysOf(*l), (std::vector<std::string>{"PROGA   KLV1", "PROGB   KLV1"}));
  }
  EXPECT_EQ(kProgramUseList.tail % 2, 1);
  EXPECT_EQ(kProgramDefList.tail % 2, 1);
  // A 49-byte record at an odd address links and walks like any other.
  a.header()->pFree = a.fixed(5001);
  Ref third = insert(kProgramUseList, "PROGC", "KLV1");
  EXPECT_EQ(third, a.fixed(5001));
  EXPECT_EQ(keysOf(kProgramUseList).size(), 3u);
}

// A damaged next reference (foreign selector, none, or a record that would run past the end of
// its segment) ends every walk there: nothing after it is reached, found or linked.
TEST_F(AreaTest, DamagedNextReferenceEndsTheWalk) {
  const Ref damaged[] = {
      makeRef(static_cast<uint16_t>(a.sel + 77), 5000),
      0,
      makeRef(a.sel, static_cast<uint16_t>(kSegmentBytes - kKeyLen)),
      makeRef(a.sel2, static_cast<uint16_t>(kSegmentBytes - kFileUseList.recordSize + 1)),
  };
  for (Ref bad : damaged) {
    SCOPED_TRACE(bad);
    std::memset(a.base, 0, kAreaSize);
    initialise(a, 1000);
    publish(a);
    Ref first = insert(kFileUseList, "A", "T1");
    insert(kFileUseList, "B", "T1");
    a.as<ListLink>(first)->next = bad;
    Ref freeBefore = a.header()->pFree;

    EXPECT_EQ(keysOf(kFileUseList).size(), 1u);
    uint8_t key[kKeyLen];
    makeKey(key, "B", 8, "T1");
    EXPECT_EQ(find(a, kFileUseList, key), 0u);
    makeKey(key, "C", 8, "T1");
    EXPECT_EQ(find_or_insert(a, kFileUseList, key), 0u);
    EXPECT_EQ(a.header()->pFree, freeBefore);  // nothing linked
  }
}

TEST_F(AreaTest, WalkTellsHowItEndedAndWhere) {
  Ref first = insert(kFileUseList, "A", "T1");
  Ref second = insert(kFileUseList, "B", "T1");
  auto count = [](size_t* n) {
    return [n](uint8_t*) {
      ++*n;
      return true;
    };
  };
  size_t n = 0;
  Ref where = 0;
  EXPECT_EQ(walkList(a, kFileUseList, count(&n), &where), WalkEnd::kComplete);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(walkList(a, kFileUseList, [](uint8_t*) { return false; }), WalkEnd::kStopped);
  n = 0;
  EXPECT_EQ(walkListFrom(a, kFileUseList, second, count(&n)), WalkEnd::kComplete);
  EXPECT_EQ(n, 1u);

  Ref bad = makeRef(a.sel, static_cast<uint16_t>(kSegmentBytes - 100));  // record would overrun
  a.as<ListLink>(first)->next = bad;
  n = 0;
  EXPECT_EQ(walkList(a, kFileUseList, count(&n), &where), WalkEnd::kDamaged);
  EXPECT_EQ(where, bad);
  EXPECT_EQ(n, 1u);
}

TEST_F(AreaTest, ALoopInTheChainEndsWalksAndInserts) {
  Ref first = insert(kFileUseList, "A", "T1");
  a.as<ListLink>(first)->next = first;  // the record points at itself
  size_t n = 0;
  Ref where = 0;
  EXPECT_EQ(walkList(
                a, kFileUseList,
                [&](uint8_t*) {
                  ++n;
                  return true;
                },
                &where),
            WalkEnd::kDamaged);
  EXPECT_EQ(n, 2 * kSegmentBytes / kFileUseList.recordSize);
  EXPECT_EQ(where, first);
  EXPECT_EQ(insert(kFileUseList, "B", "T1"), 0u);  // returns instead of walking for ever
}

TEST_F(AreaTest, AllocationSpillsToSecondSegmentThenFails) {
  StatsHeader* h = a.header();
  // Leave 100 bytes in STATSAREA.
  h->pFree = a.fixed(65535 - 100);
  EXPECT_EQ(allocate(a, 100), a.fixed(65435));
  EXPECT_EQ(allocate(a, 40), makeRef(a.sel2, 0));
  EXPECT_EQ(allocate(a, 8), makeRef(a.sel2, 40));  // smaller requests go on in STATSAREA2
  h->pFree = makeRef(a.sel2, 65535 - 10);
  EXPECT_EQ(allocate(a, 11), 0u);
  EXPECT_EQ(allocate(a, 10), makeRef(a.sel2, 65525));
  EXPECT_EQ(allocate(a, 1), 0u);
  // find_or_insert then has nothing to give.
  EXPECT_EQ(insert(kTranList, "T999", nullptr), 0u);
  EXPECT_TRUE(keysOf(kTranList).empty());
}

TEST_F(AreaTest, RecordsFromSecondSegmentAreReachable) {
  a.header()->pFree = a.fixed(65535 - 10);
  Ref r = insert(kTranList, "T001", nullptr);
  ASSERT_EQ(refSelector(r), a.sel2);
  EXPECT_EQ(keysOf(kTranList).size(), 1u);
}

// Many processes insert into one list at once over a shared set of keys.
TEST_F(AreaTest, ConcurrentInsertersNeitherDuplicateNorLose) {
  constexpr int kProcs = 8, kInserts = 2000, kKeys = 300;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    kids.push_back(testing_support::startChild([p] {
      Area mine;
      if (attach(&mine) != 0) return 1;
      for (int i = 0; i < kInserts; ++i) {
        // Every process runs through all keys, nearly in step with the others.
        char name[9];
        std::snprintf(name, sizeof name, "F%07d", (i * 7 + p) % kKeys);
        uint8_t key[kKeyLen];
        makeKey(key, name, 8, "TRAN");
        if (find_or_insert(mine, kFileUseList, key) == 0) return 2;
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(testing_support::waitChild(k), 0);

  std::vector<std::string> keys = keysOf(kFileUseList);
  std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), keys.size());
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
  EXPECT_EQ(keys.size(), static_cast<size_t>(kKeys));
  // Every allocated byte went into a linked record.
  EXPECT_EQ(refOffset(a.header()->pFree) - kFirstRecord, keys.size() * kFileUseList.recordSize);
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(AreaTest, ErrorLogAppendSurvivesOwnerKilledHoldingSemaphore) {
  testing_support::ScratchDir dir;
  testing_support::ScopedChdir cd(dir.path());
  appendErrorLog(a, "KLVTEST first line");
  EXPECT_TRUE(a.header()->fbFlags & kFlagErrorLogged);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = testing_support::startChild([&] {
    Area mine;
    if (attach(&mine) != 0) return 1;
    lock(&mine.header()->semErrorLog);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 2;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_NE(a.header()->semErrorLog, 0u);
  kill(holder, SIGKILL);
  EXPECT_EQ(testing_support::waitChild(holder), 128 + SIGKILL);

  EXPECT_EQ(testing_support::runChild([] {
              Area mine;
              if (attach(&mine) != 0) return 1;
              appendErrorLogf(mine, "KLVTEST line %d", 2);
              return 0;
            }),
            0);
  EXPECT_EQ(readLines(dir.file("klvstats.err")),
            (std::vector<std::string>{"KLVTEST first line", "KLVTEST line 2"}));
  EXPECT_EQ(a.header()->semErrorLog, 0u);
}

}  // namespace
}  // namespace area
