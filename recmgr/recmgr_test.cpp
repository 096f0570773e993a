// The record manager's requests on real files, and the recmgr command.
#include "recmgr/recmgr.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "recmgr/journal.h"
#include "recmgr/soak.h"
#include "vexa/testing.h"

namespace recmgr {
namespace {

// A file of 16-byte records keyed by bytes 4 to 9.
class RecmgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("test.dat");
    CreateSpec spec{16, 4, 6, 0};
    uint16_t len = sizeof spec;
    ASSERT_EQ(call(kCreate, &spec, &len, path.data(), 0), kOk);
    ASSERT_EQ(call(kOpen, nullptr, nullptr, path.data(), 0), kOk);
  }
  void TearDown() override { call(kClose, nullptr, nullptr, path.data(), 0); }

  int16_t call(uint16_t op, void* data, uint16_t* len, void* key, uint16_t keyLen) {
    return btrcall(op, pos, data, len, key, keyLen, -1);
  }
  static std::string record(const char* key, const char* body = "body") {
    char r[17];
    std::snprintf(r, sizeof r, "%-4.4s%-6.6s%-6.6s", "hdr", key, body);
    return std::string(r, 16);
  }
  int16_t insert(const char* key, const char* body = "body") {
    std::string r = record(key, body);
    uint16_t len = 16;
    return call(kInsert, r.data(), &len, nullptr, 0);
  }
  // A get: the key the record carries (empty when it failed).
  std::string get(uint16_t op, const char* key = "") {
    char k[7];
    std::snprintf(k, sizeof k, "%-6.6s", key);
    char data[16];
    uint16_t len = sizeof data;
    last = call(op, data, &len, k, 0);
    return last == kOk ? std::string(data + 4, 6) : std::string();
  }
  StatResult stats() {
    StatResult s{};
    uint16_t len = sizeof s;
    EXPECT_EQ(call(kStat, &s, &len, nullptr, 0), kOk);
    return s;
  }

  testing_support::ScratchDir dir;
  std::string path;
  uint8_t pos[kPositionBlockSize] = {};
  int16_t last = 0;
};

TEST_F(RecmgrTest, BackslashesInALocationSeparateDirectories) {
  // The same file under the system's notation: the position block of the open sees its record.
  ASSERT_EQ(insert("K1"), kOk);
  std::string location = dir.path() + "\\test.dat";
  uint8_t other[kPositionBlockSize] = {};
  ASSERT_EQ(btrcall(kOpen, other, nullptr, nullptr, location.data(), 0, -1), kOk);
  StatResult s{};
  uint16_t len = sizeof s;
  ASSERT_EQ(btrcall(kStat, other, &s, &len, nullptr, 0, -1), kOk);
  EXPECT_EQ(s.records, 1u);
  btrcall(kClose, other, nullptr, nullptr, location.data(), 0, -1);
}

TEST_F(RecmgrTest, KeyedGetsAndBrowsing) {
  for (const char* k : {"BBB", "DDD", "AAA", "CCC"}) ASSERT_EQ(insert(k), kOk);
  EXPECT_EQ(insert("BBB"), kDuplicateKey);
  EXPECT_EQ(get(kGetEqual, "CCC"), "CCC   ");
  EXPECT_EQ(get(kGetEqual, "XXX"), "");
  EXPECT_EQ(last, kKeyNotFound);
  EXPECT_EQ(get(kGetFirst), "AAA   ");
  EXPECT_EQ(get(kGetNext), "BBB   ");
  EXPECT_EQ(get(kStepNext), "CCC   ");
  EXPECT_EQ(get(kGetPrevious), "BBB   ");
  EXPECT_EQ(get(kGetLast), "DDD   ");
  EXPECT_EQ(get(kGetNext), "");
  EXPECT_EQ(last, kEndOfFile);
  EXPECT_EQ(get(kGetGreater, "BBB"), "CCC   ");
  EXPECT_EQ(get(kGetGreaterOrEqual, "BBB"), "BBB   ");
  EXPECT_EQ(get(kGetGreaterOrEqual, "BBC"), "CCC   ");
  EXPECT_EQ(get(kGetLess, "BBB"), "AAA   ");
  EXPECT_EQ(get(kGetLessOrEqual, "BBC"), "BBB   ");
  EXPECT_EQ(get(kGetLess, "ZZZ"), "DDD   ");
  EXPECT_EQ(get(kGetLess, "AAA"), "");
  EXPECT_EQ(last, kEndOfFile);
  // Key only: the key buffer gets the key, the data buffer nothing.
  char data[16] = "untouched";
  char key[7] = "BBA   ";
  uint16_t len = sizeof data;
  EXPECT_EQ(call(kGetGreater + kKeyOnly, data, &len, key, 0), kOk);
  EXPECT_EQ(std::string(key, 6), "BBB   ");
  EXPECT_STREQ(data, "untouched");
  EXPECT_EQ(get(kGetEqual + 100, "AAA"), "AAA   ");  // the locking form
}

TEST_F(RecmgrTest, UpdateDeleteAndStatistics) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(insert(std::to_string(1000 + i).c_str()), kOk);
  StatResult s = stats();
  EXPECT_EQ(s.records, 50u);
  EXPECT_EQ(s.recordLength, 16);
  EXPECT_EQ(s.pageSize, static_cast<uint16_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(s.keyPosition, 5);
  EXPECT_EQ(s.keyLength, 6);
  EXPECT_GT(s.mapPages, s.usedPages);
  EXPECT_EQ(s.unusedPages, std::min<uint32_t>(32767, s.mapPages - s.usedPages));

  std::string changed = record("1010", "new");
  uint16_t len = 16;
  EXPECT_EQ(call(kUpdate, changed.data(), &len, nullptr, 0), kOk);
  char data[16];
  len = 16;
  char key[] = "1010  ";
  ASSERT_EQ(call(kGetEqual, data, &len, key, 0), kOk);
  EXPECT_EQ(std::string(data + 10, 6), "new   ");
  EXPECT_EQ(call(kDelete, nullptr, nullptr, nullptr, 0), kOk);
  EXPECT_EQ(get(kGetNext), "1011  ");  // the position survives its record's deletion
  std::string missing = record("9999");
  len = 16;
  EXPECT_EQ(call(kUpdate, missing.data(), &len, nullptr, 0), kKeyNotFound);
  len = 15;
  EXPECT_EQ(call(kInsert, missing.data(), &len, nullptr, 0), kDataBufferLength);
  EXPECT_EQ(stats().records, 49u);

  // Many records in one transaction, and as many again one by one.
  ASSERT_EQ(call(kBeginTransaction, nullptr, nullptr, nullptr, 0), kOk);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(insert(("X" + std::to_string(i)).c_str()), kOk);
  ASSERT_EQ(call(kEndTransaction, nullptr, nullptr, nullptr, 0), kOk);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(insert(("Y" + std::to_string(i)).c_str()), kOk);
  EXPECT_EQ(stats().records, 40049u);
}

TEST_F(RecmgrTest, TransactionsCommitOrRollBack) {
  ASSERT_EQ(call(kBeginTransaction, nullptr, nullptr, nullptr, 0), kOk);
  EXPECT_EQ(call(kBeginTransaction, nullptr, nullptr, nullptr, 0), kTransactionActive);
  ASSERT_EQ(insert("T1"), kOk);
  EXPECT_EQ(get(kGetEqual, "T1"), "T1    ");  // visible inside
  ASSERT_EQ(call(kAbortTransaction, nullptr, nullptr, nullptr, 0), kOk);
  EXPECT_EQ(get(kGetEqual, "T1"), "");
  ASSERT_EQ(call(kBeginTransaction, nullptr, nullptr, nullptr, 0), kOk);
  ASSERT_EQ(insert("T2"), kOk);
  ASSERT_EQ(call(kEndTransaction, nullptr, nullptr, nullptr, 0), kOk);
  EXPECT_EQ(call(kEndTransaction, nullptr, nullptr, nullptr, 0), kNoTransaction);
  // Another process sees the committed record.
  int rc = testing_support::runChild([&] {
    uint8_t p[kPositionBlockSize] = {};
    if (btrcall(kOpen, p, nullptr, nullptr, path.data(), 0, -1) != kOk) return 1;
    char data[16], key[] = "T2    ";
    uint16_t len = 16;
    return btrcall(kGetEqual, p, data, &len, key, 0, -1) == kOk ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(RecmgrTest, LockingGetHoldsTheFileUntilTheTransactionEnds) {
  ASSERT_EQ(insert("AAA"), kOk);
  ASSERT_EQ(call(kBeginTransaction, nullptr, nullptr, nullptr, 0), kOk);
  EXPECT_EQ(get(kGetGreaterOrEqual + kLock, "A"), "AAA   ");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = testing_support::startChild([&] {
    uint8_t p[kPositionBlockSize] = {};
    if (btrcall(kOpen, p, nullptr, nullptr, path.data(), 0, -1) != kOk) return 1;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 2;
    std::string r = record("BBB");
    uint16_t len = 16;
    if (btrcall(kInsert, p, r.data(), &len, nullptr, 0, -1) != kOk) return 3;
    // The insert could only go through once the transaction below had ended: its record is
    // there by then.
    char data[16], k[7] = "CCC   ";
    len = 16;
    return btrcall(kGetEqual, p, data, &len, k, 0, -1) == kOk ? 0 : 4;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  usleep(300 * 1000);
  ASSERT_EQ(insert("CCC"), kOk);
  ASSERT_EQ(call(kEndTransaction, nullptr, nullptr, nullptr, 0), kOk);
  EXPECT_EQ(testing_support::waitChild(other), 0);
  EXPECT_EQ(stats().records, 3u);
}

TEST(Recmgr, FailuresAreStatusesNeverCrashes) {
  testing_support::ScratchDir dir;
  uint8_t pos[kPositionBlockSize] = {};
  auto open = [&](std::string path) {
    return btrcall(kOpen, pos, nullptr, nullptr, path.data(), 0, -1);
  };
  EXPECT_EQ(open(dir.file("missing.dat")), kFileNotFound);
  std::ofstream(dir.file("text.dat")) << std::string(20000, 'x');
  EXPECT_EQ(open(dir.file("text.dat")), kNotRecordManagerFile);
  EXPECT_EQ(open(dir.path()), kNotRecordManagerFile);
  EXPECT_EQ(btrcall(kGetFirst, pos, nullptr, nullptr, nullptr, 0, -1), kFileNotOpen);
  EXPECT_EQ(btrcall(99, pos, nullptr, nullptr, nullptr, 0, -1), kFileNotOpen);

  // A real file, damaged: every page after the first two overwritten.
  std::string path = dir.file("damaged.dat");
  CreateSpec spec{32, 0, 8, 0};
  uint16_t len = sizeof spec;
  ASSERT_EQ(btrcall(kCreate, nullptr, &spec, &len, path.data(), 0, -1), kOk);
  EXPECT_EQ(btrcall(kCreate, nullptr, &spec, &len, path.data(), 0, -1), kFileExists);
  ASSERT_EQ(open(path), kOk);
  for (int i = 0; i < 2000; ++i) {
    char r[33];
    std::snprintf(r, sizeof r, "%08d%24s", i, "");
    uint16_t n = 32;
    ASSERT_EQ(btrcall(kInsert, pos, r, &n, nullptr, 0, -1), kOk);
  }
  btrcall(kClose, pos, nullptr, nullptr, path.data(), 0, -1);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    long page = sysconf(_SC_PAGESIZE);
    f.seekp(2 * page);
    std::string junk(static_cast<size_t>(page) * 8, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  int rc = testing_support::runChild([&] {
    uint8_t p[kPositionBlockSize] = {};
    int16_t st = btrcall(kOpen, p, nullptr, nullptr, path.data(), 0, -1);
    if (st != kOk) return st == kNotRecordManagerFile ? 0 : 1;
    char data[32];
    for (uint16_t op = kGetFirst;; op = kGetNext) {
      uint16_t n = 32;
      st = btrcall(op, p, data, &n, nullptr, 0, -1);
      if (st != kOk) break;
    }
    return st == kNotRecordManagerFile || st == kEndOfFile ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);  // a status, not a signal

  spec = {10, 8, 4, 0};  // key beyond the record
  EXPECT_EQ(btrcall(kCreate, nullptr, &spec, &len, dir.file("bad.dat").data(), 0, -1),
            kCreateError);
}

// A process killed while it creates a file leaves the location either without a file or with
// a whole one: never one that no later open can take.
TEST(Recmgr, ACreateKilledHalfwayLeavesNoHalfMadeFile) {
  testing_support::ScratchDir dir;
  std::mt19937 random(5);
  for (int round = 0; round < 60; ++round) {
    std::string path = dir.file("f" + std::to_string(round) + ".dat");
    pid_t child = fork();
    if (child == 0) {
      CreateSpec spec{32, 0, 8, 0};
      uint16_t len = sizeof spec;
      btrcall(kCreate, nullptr, &spec, &len, path.data(), 0, -1);
      _exit(0);
    }
    usleep(static_cast<useconds_t>(random() % 3000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    uint8_t pos[kPositionBlockSize] = {};
    int16_t st = btrcall(kOpen, pos, nullptr, nullptr, path.data(), 0, -1);
    ASSERT_TRUE(st == kOk || st == kFileNotFound) << "status " << st << " in round " << round;
    if (st == kOk) btrcall(kClose, pos, nullptr, nullptr, path.data(), 0, -1);
  }
}

// ---- the command ----

std::string run(const std::string& args, int* rc) {
  return testing_support::runCommand(KELVOR_BIN_DIR "/recmgr " + args + " 2>&1", rc);
}

TEST(RecmgrCommand, CreateLoadListStatAndBadInput) {
  testing_support::ScratchDir dir;
  std::string file = dir.file("cust.dat");
  int rc;
  run("create " + file + " 12 0:4", &rc);
  ASSERT_EQ(rc, 0);
  std::ofstream(dir.file("good.txt")) << "C002Bravo\nC001Alpha\\x01\n";
  EXPECT_EQ(run("load " + file + " " + dir.file("good.txt"), &rc),
            "2 records loaded into " + file + "\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run("list " + file, &rc), "C001Alpha\\x01\nC002Bravo\n");
  std::string stat = run("stat " + file, &rc);
  EXPECT_NE(stat.find("records        2\n"), std::string::npos) << stat;

  // A line too long: the line is named and nothing of the file is loaded.
  std::ofstream(dir.file("bad.txt")) << "C003Charlie\nC004 far too long for twelve\n";
  EXPECT_EQ(
      run("load " + file + " " + dir.file("bad.txt"), &rc),
      "recmgr: " + dir.file("bad.txt") +
          " line 2: record of 28 bytes, the file's records have 12\nrecmgr: nothing loaded\n");
  EXPECT_NE(rc, 0);
  EXPECT_EQ(run("list " + file, &rc), "C001Alpha\\x01\nC002Bravo\n");
  std::ofstream(dir.file("dup.txt")) << "C005\nC001\n";
  EXPECT_NE(run("load " + file + " " + dir.file("dup.txt"), &rc).find("line 2: duplicate key"),
            std::string::npos);
  EXPECT_EQ(run("list " + file, &rc), "C001Alpha\\x01\nC002Bravo\n");

  EXPECT_NE(run("create " + dir.file("x.dat") + " 8 6:4", &rc).find("key \"6:4\""),
            std::string::npos);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(run("create " + dir.file("x.dat") + " zero 0:4", &rc).find("record length \"zero\""),
            std::string::npos);
  EXPECT_NE(access(dir.file("x.dat").c_str(), F_OK), 0);
  EXPECT_NE(run("list " + dir.file("none.dat"), &rc).find("file not found"), std::string::npos);
  EXPECT_EQ(rc, 1);
}

// ---- units of work over several files ----

class UnitOfWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string* p : {&a, &b, &c}) {
      *p = dir.file(p == &a ? "a.dat" : p == &b ? "b.dat" : "c.dat");
      CreateSpec spec{16, 0, 8, 0};
      uint16_t len = sizeof spec;
      ASSERT_EQ(btrcall(kCreate, nullptr, &spec, &len, p->data(), 0, -1), kOk);
    }
  }
  // The record counts of both files, seen by a process that opens them afresh; -1 when
  // either cannot be opened.
  std::pair<long, long> counts() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int rc = testing_support::runChild([&] {
      long n[2];
      for (int i = 0; i < 2; ++i) {
        std::string path = i == 0 ? a : b;
        uint8_t p[kPositionBlockSize] = {};
        StatResult s{};
        uint16_t len = sizeof s;
        if (btrcall(kOpen, p, nullptr, nullptr, path.data(), 0, -1) != kOk ||
            btrcall(kStat, p, &s, &len, nullptr, 0, -1) != kOk)
          return 1;
        n[i] = s.records;
      }
      return write(fds[1], n, sizeof n) == sizeof n ? 0 : 1;
    });
    long n[2] = {-1, -1};
    if (rc == 0 && read(fds[0], n, sizeof n) != sizeof n) n[0] = n[1] = -1;
    close(fds[0]);
    close(fds[1]);
    return {n[0], n[1]};
  }
  // The keys in a, b and c (one string of 8-digit keys each), seen by a process that opens
  // them afresh in that order; empty when one cannot be opened.
  std::vector<std::string> keys() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int rc = testing_support::runChild([&] {
      std::string listed;
      for (std::string* path : {&a, &b, &c}) {
        uint8_t p[kPositionBlockSize] = {};
        if (btrcall(kOpen, p, nullptr, nullptr, path->data(), 0, -1) != kOk) return 1;
        char data[16];
        uint16_t len = sizeof data;
        for (uint16_t op = kGetFirst; btrcall(op, p, data, &len, nullptr, 0, -1) == kOk;
             op = kGetNext)
          listed.append(data, 8);
        listed += '\n';
      }
      auto size = static_cast<ssize_t>(listed.size());
      return write(fds[1], listed.data(), listed.size()) == size ? 0 : 1;
    });
    close(fds[1]);
    std::string listed;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) listed.append(buf, n);
    close(fds[0]);
    std::vector<std::string> out;
    std::istringstream lines(listed);
    for (std::string line; rc == 0 && std::getline(lines, line);) out.push_back(line);
    return out;
  }
  static int16_t insert(uint8_t* pos, long number) {
    char r[32];  // 16 bytes used: the numbers have 8 digits
    std::snprintf(r, sizeof r, "%08ld%-8s", number, "rec");
    uint16_t len = 16;
    return btrcall(kInsert, pos, r, &len, nullptr, 0, -1);
  }
  // In a process of its own, one unit of work that inserts record `number` into each of these
  // files; 0 when it committed.
  static int commitUnit(const std::vector<const std::string*>& files, long number) {
    return testing_support::runChild([&] {
      std::vector<std::array<uint8_t, kPositionBlockSize>> pos(files.size());
      for (size_t i = 0; i < files.size(); ++i)
        if (btrcall(kOpen, pos[i].data(), nullptr, nullptr, const_cast<char*>(files[i]->data()), 0,
                    -1) != kOk)
          return 1;
      btrcall(kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
      for (auto& p : pos)
        if (insert(p.data(), number) != kOk) return 2;
      return btrcall(kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1) == kOk ? 0 : 3;
    });
  }

  testing_support::ScratchDir dir;
  std::string a, b, c;
};

TEST_F(UnitOfWorkTest, BothFilesAgreeHoweverTheWriterIsKilled) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = testing_support::startChild([&] {
      uint8_t pa[kPositionBlockSize] = {}, pb[kPositionBlockSize] = {};
      if (btrcall(kOpen, pa, nullptr, nullptr, a.data(), 0, -1) != kOk ||
          btrcall(kOpen, pb, nullptr, nullptr, b.data(), 0, -1) != kOk)
        return 1;
      char c = 1;
      if (write(ready[1], &c, 1) != 1) return 2;
      for (long i = round * 1000000L;; ++i) {
        btrcall(kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
        if (insert(pa, i) != kOk || insert(pb, i) != kOk) return 3;
        if (btrcall(kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1) != kOk) return 4;
      }
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    usleep(static_cast<useconds_t>(random() % 20000));
    kill(writer, SIGKILL);
    EXPECT_EQ(testing_support::waitChild(writer), 128 + SIGKILL);
    auto [na, nb] = counts();
    ASSERT_GE(na, 0);
    ASSERT_EQ(na, nb) << "after round " << round;
  }
  EXPECT_FALSE(journal::copyExists(a));
  EXPECT_FALSE(journal::copyExists(b));
}

// Journal copies as a process that died during its commit leaves them.
TEST_F(UnitOfWorkTest, ALeftJournalIsReplayedOrDiscardedAtTheNextOpen) {
  char ra[PATH_MAX], rb[PATH_MAX];
  ASSERT_NE(realpath(a.c_str(), ra), nullptr);
  ASSERT_NE(realpath(b.c_str(), rb), nullptr);
  journal::Unit unit;
  unit.number = 1;
  unit.files = {ra, rb};
  unit.writes = {{0, journal::kPut, "00000001", "00000001written "},
                 {1, journal::kPut, "00000001", "00000001written "},
                 {1, journal::kPut, "00000002", "00000002written "},
                 {1, journal::kDelete, "00000002", ""}};
  std::string bytes = journal::encode(unit);

  // Only one copy written: the process died before any file committed; the unit goes.
  ASSERT_TRUE(journal::writeCopy(ra, bytes));
  EXPECT_EQ(counts(), std::make_pair(0L, 0L));
  EXPECT_FALSE(journal::copyExists(ra));

  // Every copy written: the unit stands, and the open of one file completes both.
  ASSERT_TRUE(journal::writeCopy(ra, bytes));
  ASSERT_TRUE(journal::writeCopy(rb, bytes));
  EXPECT_EQ(counts(), std::make_pair(1L, 1L));
  EXPECT_FALSE(journal::copyExists(ra));
  EXPECT_FALSE(journal::copyExists(rb));

  // A copy of a unit that both files already took changes nothing when replayed again.
  int rc = testing_support::runChild([&] {
    uint8_t p[kPositionBlockSize] = {};
    if (btrcall(kOpen, p, nullptr, nullptr, a.data(), 0, -1) != kOk) return 1;
    char k[] = "00000001";
    char data[16];
    uint16_t len = 16;
    if (btrcall(kGetEqual, p, data, &len, k, 0, -1) != kOk) return 2;
    return btrcall(kDelete, p, nullptr, nullptr, nullptr, 0, -1) == kOk ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(journal::writeCopy(rb, bytes));
  EXPECT_EQ(counts(), std::make_pair(0L, 1L));
  EXPECT_FALSE(journal::copyExists(rb));

  // A damaged copy is no unit at all.
  std::ofstream(journal::copyPath(ra)) << bytes.substr(0, bytes.size() - 3);
  journal::Unit read;
  EXPECT_FALSE(journal::readCopy(ra, &read));
  std::filesystem::remove(journal::copyPath(ra));
}

// Writes beside a, and only there, the copy of a unit over a and b numbered 1 that puts one
// record into each: what its writer leaves when it dies after writing a's copy and before b's
// (the unit does not stand). False when the copy cannot be written.
bool leaveCopyBesideA(const std::string& a, const std::string& b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  if (realpath(a.c_str(), ra) == nullptr || realpath(b.c_str(), rb) == nullptr) return false;
  journal::Unit unit;
  unit.number = 1;
  unit.files = {ra, rb};
  unit.writes = {{0, journal::kPut, "00000001", "00000001rec     "},
                 {1, journal::kPut, "00000001", "00000001rec     "}};
  return journal::writeCopy(ra, journal::encode(unit));
}

// After the dead unit over a and b, a unit over b and c commits: b had no copy to settle, so
// it takes that unit, under the dead one's number. Settling a's copy must still find the dead
// unit taken nowhere and discard it.
TEST_F(UnitOfWorkTest, ADeadUnitStaysAbsentWhenItsOtherFileTakesAnotherUnitOfItsNumber) {
  ASSERT_TRUE(leaveCopyBesideA(a, b));
  ASSERT_EQ(commitUnit({&b, &c}, 2), 0);
  EXPECT_EQ(keys(), (std::vector<std::string>{"", "00000002", "00000002"}));
  for (const std::string* path : {&a, &b, &c}) EXPECT_FALSE(journal::copyExists(*path));
}

// After the dead unit over a and b, a unit over b and c of the same number writes both its
// copies and its writer dies before any file commits: that unit stands, and b's copy, of a
// unit of the dead one's number, is no copy of the dead one.
TEST_F(UnitOfWorkTest, ACopyOfAnotherUnitOfTheSameNumberIsNoCopyOfTheDeadUnit) {
  ASSERT_TRUE(leaveCopyBesideA(a, b));
  char rb[PATH_MAX], rc[PATH_MAX];
  ASSERT_NE(realpath(b.c_str(), rb), nullptr);
  ASSERT_NE(realpath(c.c_str(), rc), nullptr);
  journal::Unit other;
  other.number = 1;
  other.files = {rb, rc};
  other.writes = {{0, journal::kPut, "00000002", "00000002rec     "},
                  {1, journal::kPut, "00000002", "00000002rec     "}};
  std::string bytes = journal::encode(other);
  ASSERT_TRUE(journal::writeCopy(rb, bytes));
  ASSERT_TRUE(journal::writeCopy(rc, bytes));
  EXPECT_EQ(keys(), (std::vector<std::string>{"", "00000002", "00000002"}));
  for (const std::string* path : {&a, &b, &c}) EXPECT_FALSE(journal::copyExists(*path));
}

// A file written before files kept records of the units they took tells only its applied
// number. A unit from then over a and b, its copy left beside a alone, stands when b's applied
// number reached it, and still does after b has taken a later unit (and keeps records).
TEST_F(UnitOfWorkTest, AUnitFromBeforeUnitRecordsIsTakenByItsAppliedNumber) {
  ASSERT_TRUE(leaveCopyBesideA(a, b));
  char rb[PATH_MAX];
  ASSERT_NE(realpath(b.c_str(), rb), nullptr);
  // b as it was left once it took the unit and its copy went: the unit's record written and
  // its number applied, and nothing else of the unit in the file.
  int rc = testing_support::runChild([&] {
    MDB_env* env;
    MDB_txn* txn;
    MDB_dbi meta, records;
    uint64_t applied = 1;
    MDB_val appliedKey{sizeof "applied", const_cast<char*>("applied")}, n{sizeof applied, &applied};
    MDB_val key{8, const_cast<char*>("00000001")};
    MDB_val record{16, const_cast<char*>("00000001rec     ")};
    if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 2) != 0 ||
        mdb_env_open(env, rb, MDB_NOSUBDIR, 0644) != 0 || mdb_txn_begin(env, nullptr, 0, &txn) != 0)
      return 1;
    if (mdb_dbi_open(txn, "meta", 0, &meta) != 0 ||
        mdb_dbi_open(txn, "records", 0, &records) != 0 ||
        mdb_put(txn, meta, &appliedKey, &n, 0) != 0 || mdb_put(txn, records, &key, &record, 0) != 0)
      return 2;
    return mdb_txn_commit(txn) == 0 ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(commitUnit({&b, &c}, 2), 0);
  EXPECT_EQ(keys(), (std::vector<std::string>{"00000001", "0000000100000002", "00000002"}));
  for (const std::string* path : {&a, &b, &c}) EXPECT_FALSE(journal::copyExists(*path));
}

// The entries of a file's meta database, read with LMDB itself; -1 when it cannot be read.
long metaEntries(const std::string& path) {
  MDB_env* env;
  MDB_txn* txn;
  MDB_dbi meta;
  MDB_stat st;
  long n = -1;
  if (mdb_env_create(&env) != 0) return n;
  if (mdb_env_set_maxdbs(env, 2) == 0 &&
      mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644) == 0 &&
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
    if (mdb_dbi_open(txn, "meta", 0, &meta) == 0 && mdb_stat(txn, meta, &st) == 0)
      n = static_cast<long>(st.ms_entries);
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  return n;
}

// A file keeps its record of a unit of work only until every file of the unit has it: the
// files' meta databases do not grow with the units they take.
TEST_F(UnitOfWorkTest, UnitRecordsGoOnceEveryFileHasTheUnit) {
  std::string* paths[] = {&a, &b, &c};
  // Units over a and b, b and c, a and c, and all three in turn.
  auto run = [&](long from, long to) {
    return testing_support::runChild([&] {
      constexpr unsigned kShapes[] = {0b011, 0b110, 0b101, 0b111};
      uint8_t p[3][kPositionBlockSize] = {};
      for (int i = 0; i < 3; ++i)
        if (btrcall(kOpen, p[i], nullptr, nullptr, paths[i]->data(), 0, -1) != kOk) return 1;
      for (long n = from; n < to; ++n) {
        btrcall(kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
        for (int i = 0; i < 3; ++i)
          if ((kShapes[n % 4] >> i & 1) != 0 && insert(p[i], n) != kOk) return 2;
        if (btrcall(kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1) != kOk) return 3;
      }
      return 0;
    });
  };
  ASSERT_EQ(run(0, 4), 0);
  long first[3];
  for (int i = 0; i < 3; ++i) {
    first[i] = metaEntries(*paths[i]);
    ASSERT_GT(first[i], 0);
  }
  ASSERT_EQ(run(4, 100), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(metaEntries(*paths[i]), first[i]) << *paths[i];
}

// Waits until the process sleeps in the kernel (here: for a writer lock); false when it has
// not after ten seconds.
bool waitUntilAsleep(pid_t pid) {
  for (int i = 0; i < 10000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t name = stat.rfind(')');  // the state follows the command's name
    if (name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S') return true;
    usleep(1000);
  }
  return false;
}

// A process waits for the first file's writer lock while the unit's writer, holding both
// files, writes its journal copies and dies before any file commits. The waiter looks for a
// copy only once it holds the lock, so it finds this one and settles the unit before its own
// writes: the dead unit is in both files, beside the waiter's.
TEST_F(UnitOfWorkTest, AUnitLeftWhileAnotherWaitsForItsFirstFileIsSettledByTheWaiter) {
  char ra[PATH_MAX], rb[PATH_MAX];
  ASSERT_NE(realpath(a.c_str(), ra), nullptr);
  ASSERT_NE(realpath(b.c_str(), rb), nullptr);
  int go[2], held[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = testing_support::startChild([&] {
    uint8_t pa[kPositionBlockSize] = {}, pb[kPositionBlockSize] = {};
    if (btrcall(kOpen, pa, nullptr, nullptr, a.data(), 0, -1) != kOk ||
        btrcall(kOpen, pb, nullptr, nullptr, b.data(), 0, -1) != kOk)
      return 1;
    btrcall(kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
    if (insert(pa, 1) != kOk || insert(pb, 1) != kOk) return 2;
    char c = 1;
    if (write(held[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 3;
    // Its copies, as its end of the transaction writes them before the files commit.
    journal::Unit unit;
    unit.number = 1;
    unit.files = {ra, rb};
    unit.writes = {{0, journal::kPut, "00000001", "00000001rec     "},
                   {1, journal::kPut, "00000001", "00000001rec     "}};
    std::string bytes = journal::encode(unit);
    if (!journal::writeCopy(ra, bytes) || !journal::writeCopy(rb, bytes)) return 4;
    if (write(held[1], &c, 1) != 1) return 5;
    pause();
    return 6;
  });
  // Each end a child writes to is the child's alone: a child that fails ends the parent's read.
  close(held[1]);
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  pid_t waiter = testing_support::startChild([&] {
    uint8_t pa[kPositionBlockSize] = {}, pb[kPositionBlockSize] = {};
    if (btrcall(kOpen, pa, nullptr, nullptr, a.data(), 0, -1) != kOk ||
        btrcall(kOpen, pb, nullptr, nullptr, b.data(), 0, -1) != kOk)
      return 1;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 2;
    btrcall(kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
    if (insert(pa, 2) != kOk || insert(pb, 2) != kOk) return 3;
    return btrcall(kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1) == kOk ? 0 : 4;
  });
  close(ready[1]);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_TRUE(waitUntilAsleep(waiter));  // waiting for the first file's lock
  c = 1;
  ASSERT_EQ(write(go[1], &c, 1), 1);
  ASSERT_EQ(read(held[0], &c, 1), 1);
  kill(writer, SIGKILL);
  EXPECT_EQ(testing_support::waitChild(writer), 128 + SIGKILL);
  EXPECT_EQ(testing_support::waitChild(waiter), 0);
  for (int fd : {go[0], go[1], held[0], ready[0]}) close(fd);
  EXPECT_EQ(counts(), std::make_pair(2L, 2L));
  EXPECT_FALSE(journal::copyExists(a));
  EXPECT_FALSE(journal::copyExists(b));
}

// A unit's identity survives the round trip of its copy, and tells apart units of one number.
TEST(Journal, AUnitsIdentitySurvivesItsCopyAndTellsUnitsOfOneNumberApart) {
  testing_support::ScratchDir dir;
  journal::Unit unit;
  unit.number = 7;
  unit.files = {dir.file("a.dat"), dir.file("b.dat")};
  unit.writes = {{0, journal::kPut, "k1", "value"}, {1, journal::kDelete, "k2", ""}};
  ASSERT_TRUE(journal::writeCopy(unit.files[0], journal::encode(unit)));
  journal::Unit read;
  ASSERT_TRUE(journal::readCopy(unit.files[0], &read));
  EXPECT_EQ(journal::identity(read), journal::identity(unit));
  journal::Unit elsewhere = unit;
  elsewhere.files[1] = dir.file("c.dat");
  EXPECT_NE(journal::identity(elsewhere), journal::identity(unit));
  journal::Unit otherWrite = unit;
  otherWrite.writes[0].value = "other";
  EXPECT_NE(journal::identity(otherWrite), journal::identity(unit));
}

// A scratch directory in memory, removed with its files afterwards.
class MemoryDir {
 public:
  MemoryDir() {
    char tmpl[] = "/dev/shm/kelvor-test-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~MemoryDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Four writers run units over the files while one of them is killed every few milliseconds
// (soak.h), until ten thousand units were begun: none is torn, none that ended is lost.
void soakUnits(size_t files, unsigned seed) {
  // In memory: on a disk the flushes of each unit would allow a few hundred units a second.
  MemoryDir dir;
  std::vector<std::string> paths;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(soak::create(dir.path(), files, &paths));
  constexpr long kUnits = 10000;
  soak::Result r = soak::run(
      paths, 4, [](long attempted) { return attempted < kUnits; }, seed);
  EXPECT_GE(r.attempted, kUnits);
  EXPECT_EQ(r.stopped, 0);
  EXPECT_EQ(r.torn, 0) << "of " << r.attempted << " units begun by " << r.writers << " writers";
  EXPECT_EQ(r.lost, 0);
  EXPECT_FALSE(r.copiesLeft);
  EXPECT_GT(r.whole, 0);
}

TEST(UnitOfWorkSoak, ConcurrentUnitsStayWholeWhileWritersAreKilled) { soakUnits(2, 20270114); }

// Units over the overlapping pairs of three files and over all three: a file of a unit whose
// writer died writing its copies goes on to take other units, and the dead unit must still
// count as absent wherever its copies lie.
TEST(UnitOfWorkSoak, UnitsOverOverlappingFilesStayWholeWhileWritersAreKilled) {
  soakUnits(3, 20270527);
}

TEST(RecmgrCommand, LinesOfAnyLengthNulBytesAndDirectories) {
  testing_support::ScratchDir dir;
  std::string file = dir.file("wide.dat");
  int rc;
  run("create " + file + " 4096 0:4", &rc);
  ASSERT_EQ(rc, 0);
  // Lines longer than any reading buffer are records of their own, numbered as they are.
  std::string wide(4000, 'w'), text = "K001" + std::string(9000, 'x') + "\nK002" + wide + "\n";
  std::ofstream(dir.file("long.txt")) << text;
  EXPECT_EQ(run("load " + file + " " + dir.file("long.txt"), &rc),
            "recmgr: " + dir.file("long.txt") +
                " line 1: record of 9004 bytes, the file's records have 4096\n"
                "recmgr: nothing loaded\n");
  EXPECT_EQ(rc, 2);
  std::ofstream(dir.file("ok.txt")) << "K001" << std::string(4092, 'y') << "\nK002" << wide << "\n";
  EXPECT_EQ(run("load " + file + " " + dir.file("ok.txt"), &rc),
            "2 records loaded into " + file + "\n");
  std::string listed = run("list " + file, &rc);
  EXPECT_EQ(listed, "K001" + std::string(4092, 'y') + "\nK002" + wide + "\n");

  std::ofstream(dir.file("nul.txt")) << "K003ok\nK004a" << '\0' << "b\n";
  EXPECT_EQ(run("load " + file + " " + dir.file("nul.txt"), &rc),
            "recmgr: " + dir.file("nul.txt") +
                " line 2: a NUL byte in the line (write it as \\x00)\nrecmgr: nothing loaded\n");
  EXPECT_EQ(rc, 2);
  EXPECT_NE(run("load " + file + " " + dir.path(), &rc).find("a directory, not a text file"),
            std::string::npos);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(run("list " + file, &rc), listed);
}

// Damaged files: every request ends with a status (never a signal or an endless walk), and a
// listing that cannot be complete says so.
TEST(RecmgrCommand, DamagedFilesAreReportedNeverCrashOrHang) {
  testing_support::ScratchDir dir;
  std::string file = dir.file("orig.dat");
  int rc;
  run("create " + file + " 32 0:8", &rc);
  ASSERT_EQ(rc, 0);
  {
    std::ofstream text(dir.file("in.txt"));
    for (int i = 0; i < 3000; ++i) text << std::setw(8) << std::setfill('0') << i << " record\n";
  }
  run("load " + file + " " + dir.file("in.txt"), &rc);
  ASSERT_EQ(rc, 0);
  std::string original;
  {
    std::ifstream in(file, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto damaged = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  // Truncated: the pages its meta page counts are not all there.
  std::string cut = damaged("cut.dat", original.substr(0, original.size() / 2));
  EXPECT_NE(run("list " + cut, &rc).find("not a record-manager file, or damaged"),
            std::string::npos);
  EXPECT_EQ(rc, 1);
  run("stat " + cut, &rc);
  EXPECT_EQ(rc, 1);

  // Bits flipped anywhere past the first two pages.
  long page = sysconf(_SC_PAGESIZE);
  for (unsigned seed = 0; seed < 12; ++seed) {
    std::mt19937 random(seed);
    std::string bytes = original;
    for (int i = 0; i < 64; ++i) {
      size_t at = static_cast<size_t>(2 * page) + random() % (bytes.size() - 2 * page);
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
    }
    std::string path = damaged("flip" + std::to_string(seed) + ".dat", bytes);
    std::string out = run("list " + path + " > " + path + ".txt", &rc);
    std::ifstream listing(path + ".txt");
    long lines = std::count(std::istreambuf_iterator<char>(listing), {}, '\n');
    EXPECT_TRUE(rc == 1 || (rc == 0 && lines == 3000))
        << "seed " << seed << ": exit " << rc << ", " << lines << " lines: " << out;
  }

  // Not a record-manager file at all: refused, and nothing is created beside it or written
  // into it.
  std::string text = damaged("text.dat", std::string(20000, 'x'));
  std::string empty = damaged("empty.dat", "");
  for (const std::string& path : {text, empty}) {
    for (const char* cmd : {"list ", "stat "}) {
      EXPECT_NE(run(cmd + path, &rc).find("not a record-manager file"), std::string::npos);
      EXPECT_EQ(rc, 1);
    }
    EXPECT_NE(access((path + "-lock").c_str(), F_OK), 0) << path;
  }
  EXPECT_EQ(std::filesystem::file_size(text), 20000u);
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

}  // namespace
}  // namespace recmgr

namespace recmgr {
namespace {

// The check of a file at its first open reads a snapshot while other processes commit: busy
// writers are never taken for damage.
TEST(RecmgrOpen, OpensBesideBusyWritersFindTheFileSound) {
  testing_support::ScratchDir dir;
  std::string path = dir.file("busy.dat");
  CreateSpec spec{16, 0, 8, 0};
  uint16_t len = sizeof spec;
  ASSERT_EQ(btrcall(kCreate, nullptr, &spec, &len, path.data(), 0, -1), kOk);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = testing_support::startChild([&] {
    uint8_t pos[kPositionBlockSize] = {};
    if (btrcall(kOpen, pos, nullptr, nullptr, path.data(), 0, -1) != kOk) return 1;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 2;
    for (long i = 0;; ++i) {
      char r[32];  // 16 bytes used: the numbers have 8 digits
      std::snprintf(r, sizeof r, "%08ld%-8s", i, "busy");
      uint16_t n = 16;
      if (btrcall(kInsert, pos, r, &n, nullptr, 0, -1) != kOk) return 3;
      if (i % 64 == 63) {  // deletes too, so pages are freed and reused
        char k[24];        // an 8-digit key
        std::snprintf(k, sizeof k, "%08ld", i - 32);
        n = 16;
        if (btrcall(kGetEqual, pos, r, &n, k, 0, -1) == kOk)
          btrcall(kDelete, pos, nullptr, nullptr, nullptr, 0, -1);
      }
    }
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    int rc = testing_support::runChild([&] {
      uint8_t p[kPositionBlockSize] = {};
      return btrcall(kOpen, p, nullptr, nullptr, path.data(), 0, -1) == kOk ? 0 : 1;
    });
    refused += rc != 0;
  }
  kill(writer, SIGKILL);
  testing_support::waitChild(writer);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace recmgr
