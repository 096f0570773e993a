// The message log browse: paging with PF8, PF7, PF4 and PF5, the horizontal shift, the end of
// the browse, and a log that is not there.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "displays/testing/display_test.h"

namespace displays_testing {
namespace {

constexpr int kRecord = 161;

class LogBrowseTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    setenv("ORVOWRK", ("/nonexistent-dir:" + dir.path()).c_str(), 1);
  }
  void TearDown() override { unsetenv("ORVOWRK"); }

  static std::string record(int i) {
    char head[32];
    std::snprintf(head, sizeof head, "R%03d ", i);
    std::string r = head;
    for (int c = 0; r.size() < kRecord - 1; ++c) r += static_cast<char>('a' + (i + c) % 26);
    return r + '\n';
  }
  void writeLog(int records) {
    FILE* f = std::fopen(dir.file("ORVOMSG.LOG").c_str(), "wb");
    for (int i = 0; i < records; ++i) std::fputs(record(i).c_str(), f);
    std::fclose(f);
  }
  // Browses with these keys, one per screen after the first.
  FakeHost browse(const std::string& keys) {
    return run("KLVLGDSP", "KLVL", {}, [&](FakeHost& h) {
      for (char k : keys) {
        h.screens.emplace_back();
        h.aids.push_back(k);
      }
    });
  }
  static std::vector<const Sent*> maps(const FakeHost& h) {
    std::vector<const Sent*> out;
    for (const Sent& s : h.sent)
      if (!s.text) out.push_back(&s);
    return out;
  }
  static std::string shown(const Sent& s, int line) { return s.field(181 + 83 * line, 79); }
  static void expectEnded(const FakeHost& h) {
    ASSERT_FALSE(h.sent.empty());
    EXPECT_TRUE(h.sent.back().text);
    EXPECT_EQ(h.sent.back().bytes, std::string("KLVLGDSP ended") + '\0');
    ASSERT_TRUE(h.returned);
    EXPECT_FALSE(h.returned->transid);
    EXPECT_EQ(h.outstandingGetmains, 0);
  }

  testing_support::ScratchDir dir;
};

TEST_F(LogBrowseTest, ForwardToTheEndBackAndTop) {
  writeLog(40);  // pages of 18, 18 and 4 records
  FakeHost h = browse("88874");
  std::vector<const Sent*> m = maps(h);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0]->map, "LOGDM63");
  EXPECT_EQ(m[0]->bytes.size(), 1751u);
  EXPECT_EQ(m[0]->at(118), "    Message Log Browse");
  EXPECT_EQ(m[0]->field(1743, 8), "TERM0001");
  EXPECT_EQ(shown(*m[0], 0), record(0).substr(0, 79));
  EXPECT_EQ(shown(*m[0], 17), record(17).substr(0, 79));
  EXPECT_EQ(shown(*m[1], 0), record(18).substr(0, 79));
  // The last page holds 4 records; the other lines stay empty.
  EXPECT_EQ(shown(*m[2], 3), record(39).substr(0, 79));
  EXPECT_EQ(shown(*m[2], 4), std::string(79, '\0'));
  // At the end a read of 0 bytes: empty lines.
  EXPECT_EQ(shown(*m[3], 0), std::string(79, '\0'));
  // PF7 goes back one page from there: the last 18 records.
  EXPECT_EQ(shown(*m[4], 0), record(22).substr(0, 79));
  // PF4: the top.
  EXPECT_EQ(shown(*m[5], 0), record(0).substr(0, 79));
  expectEnded(h);
}

TEST_F(LogBrowseTest, ShiftRightTwiceThenLeft) {
  writeLog(20);
  FakeHost h = browse("::#");
  std::vector<const Sent*> m = maps(h);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(shown(*m[1], 0), record(0).substr(29, 79));
  EXPECT_EQ(shown(*m[2], 0), record(0).substr(80, 79));
  EXPECT_EQ(shown(*m[3], 0), record(0).substr(29, 79));
  EXPECT_EQ(shown(*m[3], 17), record(17).substr(29, 79));  // the same page each time
  expectEnded(h);
}

TEST_F(LogBrowseTest, LastPageOfALongLogAndOfAShortOne) {
  writeLog(30);
  FakeHost h = browse("5");
  std::vector<const Sent*> m = maps(h);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(shown(*m[1], 0), record(12).substr(0, 79));
  expectEnded(h);

  writeLog(5);  // shorter than a page: the move before the beginning is refused
  h = browse("5888");
  m = maps(h);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(shown(*m[0], 4), record(4).substr(0, 79));
  EXPECT_EQ(shown(*m[0], 5), std::string(79, '\0'));
  expectEnded(h);
  // PF7 on the first page likewise ends the browse.
  h = browse("7");
  EXPECT_EQ(maps(h).size(), 1u);
  expectEnded(h);
}

TEST_F(LogBrowseTest, NoLogEndsAtOnce) {
  FakeHost h = browse("8");  // ORVOWRK names directories without the log
  EXPECT_TRUE(maps(h).empty());
  expectEnded(h);
  unsetenv("ORVOWRK");
  writeLog(3);
  h = browse("8");
  EXPECT_TRUE(maps(h).empty());
  expectEnded(h);
}

TEST_F(LogBrowseTest, WithoutTheAreaTheBrowseGoesOn) {
  writeLog(20);
  dropArea();
  FakeHost h = browse("8");
  std::vector<const Sent*> m = maps(h);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]->at(1675), "Addressability lost to Kelvor storage");
  EXPECT_EQ(m[0]->at(99), "");
  EXPECT_EQ(shown(*m[1], 0), record(18).substr(0, 79));
  expectEnded(h);
}

}  // namespace
}  // namespace displays_testing
