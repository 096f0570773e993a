// Exit 17 counts abends per program, transaction and code, loaded by name as the server does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "area/area.h"
#include "area/area_testing.h"
#include "vexa/doscalls.h"
#include "vexa/testing.h"

namespace {

using Exit17 = int16_t (*)(const void*);

// Calls the exit through its exported C entry, as a loaded library. The exit attaches to the area
// by itself, and the tests read what it stored through their own view of the same area.
class Exit17Test : public ::testing::Test {
 protected:
  void SetUp() override {
    void* lib = dlopen(KELVOR_LIB_DIR "/orxexp17.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    exit17 = reinterpret_cast<Exit17>(dlsym(lib, "_ORXEXP17"));
    ASSERT_NE(exit17, nullptr);
  }

  // Four bytes are copied from tran and code whatever their length, so both need four characters;
  // program may have up to eight and is padded with blanks, as in the list's keys.
  int16_t abend(const char* tran, const char* program, const char* code) {
    uint8_t block[32] = {};
    std::memcpy(block + 4, tran, 4);
    std::memset(block + 8, ' ', 8);
    std::memcpy(block + 8, program, std::strlen(program));
    std::memcpy(block + 16, code, 4);
    return exit17(block);
  }
  // (key, code, count) of every abend record in list order.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    area::forEachRecord(a, area::kAbendList, [&](uint8_t* r) {
      uint32_t n;
      std::memcpy(&n, r + 20, 4);
      out.push_back(std::string(reinterpret_cast<char*>(r), 12) + "/" +
                    std::string(reinterpret_cast<char*>(r + 16), 4) + "/" + std::to_string(n));
      // Returning true keeps the walk going to the end of the list.
      return true;
    });
    return out;
  }

  // Members are constructed in this order: the namespace must be in force before the area is made,
  // and a refers to made.
  testing_support::ScopedNamespace ns{"x17"};
  testing_support::TestArea made;
  area::Area& a = made.a;
  Exit17 exit17 = nullptr;
};

TEST_F(Exit17Test, CountsPerProgramTransactionAndCode) {
  EXPECT_EQ(abend("T001", "PROGA", "AB01"), 0);
  EXPECT_EQ(records(), (std::vector<std::string>{"PROGA   T001/AB01/1"}));
  abend("T001", "PROGA", "AB02");
  abend("T001", "PROGA", "AB01");
  abend("T000", "PROGA", "AB09");  // a smaller key goes before
  abend("T001", "PROGA", "AB03");
  // The second AB01 raises the first record to 2, while AB02 and AB03 get records of their own
  // behind it under the same key.
  EXPECT_EQ(records(), (std::vector<std::string>{"PROGA   T000/AB09/1", "PROGA   T001/AB01/2",
                                                 "PROGA   T001/AB02/1", "PROGA   T001/AB03/1"}));
  uint32_t total;
  // The list's head record keeps the total at the same offset as a record's count: 1 + 2 + 1 + 1 =
  // 5.
  std::memcpy(&total, a.base + area::kAbendList.head + 20, 4);
  EXPECT_EQ(total, 5u);
  uint8_t key[area::kKeyLen];
  area::makeKey(key, "T001", 4, "        ");
  auto* t = a.as<area::TranRecord>(area::find(a, area::kTranList, key));
  ASSERT_NE(t, nullptr);
  // Four of the five abends were T001's; the one of T000 shows only in the head's total below.
  EXPECT_EQ(t->cAbends, 4u);
  EXPECT_EQ(t->cRuns, 0u);  // never started, created by the abend
  EXPECT_EQ(a.fixedAs<area::TranRecord>(area::kTranList.head)->cAbends, 5u);
}

// No area exists in this namespace, so attaching fails and the exit returns before it looks at the
// block.
TEST(Exit17, WithoutSegmentsCountsNothingAndReturnsZero) {
  testing_support::ScopedNamespace ns("x17none");
  void* lib = dlopen(KELVOR_LIB_DIR "/orxexp17.so", RTLD_NOW | RTLD_LOCAL);
  auto exit17 = reinterpret_cast<Exit17>(dlsym(lib, "_ORXEXP17"));
  uint8_t block[32] = {};
  EXPECT_EQ(exit17(block), 0);
}

}  // namespace
