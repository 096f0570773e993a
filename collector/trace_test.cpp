// Both traces, their files, and the trap dump of a process that dies of a real trap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "collector/test_driver.h"
#include "collector/trace_record.h"

namespace {

namespace fn = frame::fn;

// A real trap: a store through a null pointer (left alone by the sanitizers, whose trap is not
// the one under test).
__attribute__((no_sanitize("undefined"))) void trapHere() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

using area::TraceRecord;
using collector_testing::CollectorTest;
using collector_testing::readFile;
using collector_testing::Server;
using collector_testing::TestClock;

std::vector<TraceRecord> records(const std::string& bytes) {
  std::vector<TraceRecord> out(bytes.size() / sizeof(TraceRecord));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(TraceRecord));
  return out;
}

class TraceTest : public CollectorTest {
 protected:
  void SetUp() override { std::ofstream(dir.file("klvstats.ini")) << "/TR /XN\n"; }
};

TEST_F(TraceTest, FullBuffersLandAtTheirPlaceWhicheverProcessFillsThem) {
  inChild([&](Server& s, TestClock& clock) {
    clock.set(10, 15, 30, 45);
    for (int i = 0; i < 31; ++i) s.entry(fn::kSetTransaction);
    EXPECT_EQ(readFile("klvstats.trc"), "");
    pid_t other = fork();
    if (other == 0) {
      s.entry(fn::kInquireTransaction);  // the 32nd record, by another process
      _exit(0);
    }
    waitpid(other, nullptr, 0);
    std::string file = readFile("klvstats.trc");
    ASSERT_EQ(file.size(), 512u);
    std::vector<TraceRecord> r = records(file);
    EXPECT_EQ(r[0].pid, dos::processId());
    EXPECT_EQ(r[0].type, 1);
    EXPECT_EQ(r[0].usMinor, 10);
    EXPECT_EQ(r[0].hour, 10);
    EXPECT_EQ(r[0].minutes, 15);
    EXPECT_EQ(r[0].seconds, 30);
    EXPECT_EQ(r[0].hundredths, 45);
    EXPECT_EQ(r[31].pid, other);
    EXPECT_EQ(r[31].usMinor, 11);

    for (int i = 0; i < 8; ++i) s.entry(12);  // 40 records: the last 8 wait in the buffer
    EXPECT_EQ(readFile("klvstats.trc").size(), 512u);
    EXPECT_EQ(s.area().header()->cTimingRecords, 40u);
    for (int i = 0; i < 24; ++i) s.entry(13);  // the 64th
    file = readFile("klvstats.trc");
    ASSERT_EQ(file.size(), 1024u);
    EXPECT_EQ(records(file)[32].usMinor, 12);
    EXPECT_EQ(records(file)[63].usMinor, 13);
    EXPECT_TRUE(s.area().header()->fbFlags & area::kFlagTimingFileCreated);
    EXPECT_TRUE(s.process(dos::processId())->fbProcess & area::kProcessTimingOpen);
  });
}

// Full halves are written after their semaphore is released, so processes may write theirs
// in any order; every record still lands at its place, and none is lost or doubled.
TEST_F(TraceTest, ConcurrentWritersLeaveEveryRecordAtItsPlace) {
  constexpr int kProcesses = 4;
  constexpr int kCalls = 4000;  // per process; 16000 records, 500 halves
  inChild([&](Server& s, TestClock&) {
    s.entry(fn::kSetTransaction);  // set up the area before the writers start
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t k = fork();
      if (k == 0) {
        // Each process's calls carry its own running number in the hook value.
        for (uint32_t i = 0; i < kCalls; ++i) {
          std::memcpy(s.hook.value, &i, 4);
          s.entry(fn::kSetTransaction);
        }
        _exit(0);
      }
      kids.push_back(k);
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    for (int i = 0; i < 31; ++i) s.entry(fn::kSetTransaction);  // fills the last half
    std::vector<TraceRecord> r = records(readFile("klvstats.trc"));
    ASSERT_EQ(r.size(), 1u + kProcesses * kCalls + 31);
    std::map<uint16_t, uint32_t> next;
    for (const TraceRecord& rec : r) {
      ASSERT_EQ(rec.type, frame::kCallEntry);
      if (rec.pid == dos::processId()) continue;
      uint32_t number;
      std::memcpy(&number, rec.value, 4);
      EXPECT_EQ(number, next[rec.pid]++) << "process " << rec.pid;
    }
    ASSERT_EQ(next.size(), static_cast<size_t>(kProcesses));
    for (const auto& [pid, count] : next) EXPECT_EQ(count, static_cast<uint32_t>(kCalls));
  });
}

TEST_F(TraceTest, RecordValuesForExitsAndResources) {
  inChild([&](Server& s, TestClock&) {
    std::memcpy(s.hook.value, "\x11\x22\x33\x44", 4);
    s.cb.ulResponse = 0;
    s.entry(fn::kRead);                         // 0: hook value
    s.resource(fn::kRead, "ACCTFILE", "T001");  // 1: resource layout
    s.exit(fn::kRead, 13);                      // 2: response code of an EXEC command
    s.cb.ulResponse = 0;
    s.exit(fn::kFmOpen, 99);  // 3: not an EXEC command: value left as it was
    s.hook.commandBlock = nullptr;
    s.exit(fn::kWrite);           // 4: no command block: hook value
    s.call(5, fn::kDeqInternal);  // 5: any other type is traced
    for (int i = 0; i < 26; ++i) s.entry(fn::kSetTransaction);
    std::vector<TraceRecord> r = records(readFile("klvstats.trc"));
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(std::memcmp(r[0].value, "\x11\x22\x33\x44", 4), 0);
    const auto* raw = reinterpret_cast<const char*>(&r[1]);
    EXPECT_EQ(r[1].type, 3);
    EXPECT_EQ(std::string(raw + 4, 12), "ACCTFILET001");
    uint32_t v;
    std::memcpy(&v, r[2].value, 4);
    EXPECT_EQ(v, 13u);
    std::memcpy(&v, r[3].value, 4);
    EXPECT_NE(v, 99u);
    EXPECT_EQ(std::memcmp(r[4].value, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(r[5].type, 5);
    EXPECT_EQ(r[5].usMinor, 77);
    // The resource call had no effect on the level stack or counts beyond its file.
    EXPECT_EQ(s.process(dos::processId())->sLevel, 9);
  });
}

// An exit with a command block carries the response code for every EXEC command and for the
// frame's Load program (which the listings print as a component), and for no other code.
TEST_F(TraceTest, ExitsThatCarryTheResponseCode) {
  struct Case {
    uint16_t code;
    bool carries;
  };
  const Case cases[] = {
      {fn::kLoadProgram, true},      {fn::kPopPTab, false},        {fn::kSetTransaction, true},
      {fn::kPerformShutdown, true},  {fn::kInitCProgCall, false},  {fn::kFmGetEqual, false},
      {fn::kInternalRequest, false}, {fn::kGlblLogMessage, false},
  };
  inChild([&](Server& s, TestClock&) {
    uint32_t response = 1000;
    for (const Case& c : cases) s.exit(c.code, ++response);
    for (size_t i = std::size(cases); i < 32; ++i) s.entry(fn::kSetTransaction);
    std::vector<TraceRecord> r = records(readFile("klvstats.trc"));
    ASSERT_EQ(r.size(), 32u);
    for (size_t i = 0; i < std::size(cases); ++i) {
      uint32_t v;
      std::memcpy(&v, r[i].value, 4);
      EXPECT_EQ(v == 1001 + i, cases[i].carries) << "code " << cases[i].code;
    }
  });
}

TEST_F(TraceTest, SwitchedOffAndOnAppendsAndTransactionTrace) {
  inChild([&](Server& s, TestClock&) {
    for (int i = 0; i < 32; ++i) s.entry(fn::kSetTransaction);
    area::StatsHeader* h = s.area().header();
    h->fbFlags |= area::kFlagTimingTraceOff;
    for (int i = 0; i < 50; ++i) s.entry(fn::kInquireTransaction);  // not traced
    h->fbFlags &= static_cast<uint8_t>(~area::kFlagTimingTraceOff);
    for (int i = 0; i < 32; ++i) s.entry(12);
    std::vector<TraceRecord> r = records(readFile("klvstats.trc"));
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[31].usMinor, 10);
    EXPECT_EQ(r[32].usMinor, 12);

    for (int i = 0; i < 16; ++i) {
      s.task(frame::kCallEntry, "KLV1");
      s.entry(fn::kSetTransaction);  // not a transaction record
      s.task(frame::kCallExit, "KLV1");
    }
    std::vector<TraceRecord> t = records(readFile("klvstats.trn"));
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t[0].type, 1);
    EXPECT_EQ(t[1].type, 2);
    EXPECT_EQ(t[1].usMinor, 1024);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t[1].value), 4), "KLV1");
    EXPECT_EQ(h->cTranRecords, 32u);
  });
}

TEST_F(TraceTest, UnopenableTraceFileIsLoggedAndNeverWritten) {
  mkdir(dir.file("klvstats.trc").c_str(), 0755);  // a directory cannot be opened as the file
  inChild([&](Server& s, TestClock&) {
    for (int i = 0; i < 64; ++i) s.entry(fn::kSetTransaction);
    std::string log = readFile("klvstats.err");
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "ORXDKSIN PID=%d Error opening trace file rc=", dos::processId());
    EXPECT_EQ(log.find(expected), 0u) << log;
    EXPECT_TRUE(s.process(dos::processId())->fbProcess & area::kProcessTimingOpen);
    EXPECT_EQ(s.area().header()->cTimingRecords, 64u);
  });
}

TEST_F(TraceTest, TrapLeavesDumpMarksRecordAndStillKills) {
  inChild([&](Server& s, TestClock& clock) {
    s.entry(fn::kSetTransaction);  // this process holds the area after the victim is gone
    s.exit(fn::kSetTransaction);
    clock.set(10, 15, 30, 45);
    pid_t victim = fork();
    if (victim == 0) {
      std::memcpy(s.hook.value, "\x34\x00\x12\x00", 4);
      s.entry(fn::kRead);
      s.resource(fn::kRead, "ACCTFILE", "T001");
      trapHere();
      _exit(0);
    }
    int status = 0;
    waitpid(victim, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);

    std::ifstream log("klvstats.err");
    std::vector<std::string> lines;
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u);
    auto pidColumn = [](int pid) {
      char column[8];
      std::snprintf(column, sizeof column, "%5d ", pid);
      return std::string(column);
    };
    const std::string blanks(18, ' ');
    EXPECT_EQ(lines[0], "Trap information for PID " + std::to_string(victim));
    EXPECT_EQ(lines[1], "10:00:00.00 " + pidColumn(getpid()) + "Entry Function=  10 \"0000 0000\"");
    EXPECT_EQ(lines[2], blanks + "Exit  Function=  10 \"0000 0000\"");
    EXPECT_EQ(lines[3], "10:15:30.45 " + pidColumn(victim) + "Entry Function=  40 \"0034 0012\"");
    EXPECT_EQ(lines[4], blanks + "      Resource=ACCTFILE Tranid=T001");
    EXPECT_EQ(lines[5], blanks + "Entry Function=4096 \"0000 0000\"");

    auto* p = s.process(static_cast<uint16_t>(victim));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->fbProcess & area::kProcessTrapped);
    const area::StatsHeader* h = s.area().header();
    EXPECT_TRUE(h->fbFlags & area::kFlagErrorLogged);
    EXPECT_EQ(h->cTimingRecords, 6u);  // both trap records joined the sequence
    const TraceRecord& slot5 = h->timingBuffers[0][5];
    EXPECT_EQ(slot5.type, frame::kCallExit);
    EXPECT_EQ(slot5.usMinor, frame::fn::kTrap);
  });
}

}  // namespace
