// The collector's set-up, level stack, process usage and accounting, driven through the built
// orxdksin.so as a server drives it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <fstream>
#include <string>
#include <vector>

#include "area/histograms.h"
#include "collector/test_driver.h"
#include "vexa/dos_clock.h"

namespace {

namespace fn = frame::fn;

using area::FileUseRecord;
using area::ProcessRecord;
using area::ProgramUseRecord;
using area::QueueRecord;
using area::TranRecord;
using collector_testing::CollectorTest;
using collector_testing::readFile;
using collector_testing::Server;
using collector_testing::TestClock;

// The id comes from the calling process at each call, so after a fork the child's me() gives the
// child's own id. It has 16 bits, like the ids that the process records are keyed by.
uint16_t me() { return dos::processId(); }

// Each case writes a klvstats.ini, makes one call in a child of its own and reads the options back
// from the header's flag bits. An option is known by its first letters in either case, so "/TRACE"
// turns on the timing trace just as "/tr" does.
TEST_F(CollectorTest, StartOptionsFromFirstLineOnly) {
  struct Case {
    const char* ini;
    bool timingOn, tranOn, dump, de;
  };
  // The first case holds /du and /de on its second line, and both are expected off. The third
  // separates its options by a tab and mixes upper and lower case. A null ini stands for no file
  // at all, which leaves both traces and both options off.
  const Case cases[] = {
      {"/tr /xn\n/du /de\n", true, true, false, false},
      {"run with /TRACE\n", true, false, false, false},
      {"/de\t/DU\n", false, false, true, true},
      {nullptr, false, false, false, false},
  };
  for (const Case& k : cases) {
    // The file of the case before has to go first, or the null case, which writes none, would read
    // the options of the case ahead of it.
    unlink(dir.file("klvstats.ini").c_str());
    if (k.ini != nullptr) std::ofstream(dir.file("klvstats.ini")) << k.ini;
    inChild([&](Server& s, TestClock&) {
      s.entry(fn::kSetTransaction);
      const area::StatsHeader* h = s.area().header();
      // The two trace flags say "off", so a set bit means no trace and the test negates them; the
      // option bits below say "on". The ! and !! also reduce a masked bit such as 0x10 to true or
      // false, which can be compared with a bool.
      EXPECT_EQ(!(h->fbFlags & area::kFlagTimingTraceOff), k.timingOn) << k.ini;
      EXPECT_EQ(!(h->fbFlags & area::kFlagTranTraceOff), k.tranOn) << k.ini;
      EXPECT_EQ(!!(h->fbOptions & area::kOptionDump), k.dump) << k.ini;
      EXPECT_EQ(!!(h->fbOptions & area::kOptionDe), k.de) << k.ini;
      // Set by the first call in every case, with or without an ini file. processUsage relies on
      // it to tell the call that has no previous caller to charge.
      EXPECT_TRUE(h->fbOptions & area::kOptionFirstCallDone);
    });
  }
}

// The first caller sets up the area, and a second process must join it without setting it up
// again. The log's text and one header flag serve as markers, since a second set-up would change
// both.
TEST_F(CollectorTest, FirstCallCreatesSecondProcessAttaches) {
  std::ofstream(dir.file("klvstats.err")) << "old run\n";
  inChild([&](Server& s, TestClock&) {
    s.entry(fn::kSetTransaction);
    const area::Area& a = s.area();
    EXPECT_EQ(readFile("klvstats.err"), "");  // a new run starts with an empty log
    EXPECT_EQ(a.header()->usAreaSize, 65535);
    ProcessRecord* p = s.process(me());
    ASSERT_NE(p, nullptr);
    // The header holds a reference within the area, not an address, so the record's pointer is
    // turned into a reference before the two are compared.
    EXPECT_EQ(a.header()->pidpCurrent, a.refOf(p));
    EXPECT_TRUE(p->fbProcess & area::kProcessExitRegistered);

    // Two marks for the second process to leave alone: a repeated set-up would empty the log, and
    // with no klvstats.ini here it would set the timing-trace-off flag again.
    std::ofstream("klvstats.err") << "kept\n";
    a.header()->fbFlags &= static_cast<uint8_t>(~area::kFlagTimingTraceOff);
    // The fork comes while this process has one entry pending at level 1, so a child that took
    // over its parent's level would end at 2.
    pid_t other = fork();
    if (other == 0) {
      // A process forked from a caller is a new process with a record of its own.
      s.entry(fn::kSetTransaction);
      // _exit leaves at once, so the child does not go on to run the rest of the test or the test
      // program's own ending.
      _exit(0);
    }
    waitpid(other, nullptr, 0);
    EXPECT_EQ(readFile("klvstats.err"), "kept\n");
    EXPECT_FALSE(a.header()->fbFlags & area::kFlagTimingTraceOff);  // not initialised again
    ProcessRecord* child = s.process(static_cast<uint16_t>(other));
    ASSERT_NE(child, nullptr);
    // The child's record began at level 0 and its one entry made it 1. The parent's record still
    // shows its own pending entry, so neither process touched the other's stack.
    EXPECT_EQ(child->sLevel, 1);
    EXPECT_EQ(p->sLevel, 1);
  });
}

// An entry pushes its function code, an exit pops one level, and a resource call in between
// changes nothing. The depth stays within 0 to 9 however many calls come unpaired.
TEST_F(CollectorTest, LevelStackPushesPopsAndCaps) {
  inChild([&](Server& s, TestClock&) {
    s.entry(fn::kRead);
    ProcessRecord* p = s.process(me());
    EXPECT_EQ(p->sLevel, 1);
    EXPECT_EQ(p->minorcode[0], 40);
    s.resource(fn::kRead, "FILEA", "T001");
    EXPECT_EQ(p->sLevel, 1);
    s.exit(fn::kRead);
    EXPECT_EQ(p->sLevel, 0);

    // Ten entries, codes 10 to 19, for nine levels: 10 to 18 fill indexes 0 to 8, then 19
    // overwrites index 8 and the level stays 9.
    for (uint16_t code = 10; code < 20; ++code) s.entry(code);
    EXPECT_EQ(p->sLevel, 9);
    EXPECT_EQ(p->minorcode[8], 19);  // the tenth entry reused level 9
    // Twelve exits for nine levels: the last three find the stack empty and must not take the
    // level below 0. All carry one code although the entries had ten different ones, so an exit
    // pops without a matching code.
    for (int i = 0; i < 12; ++i) s.exit(fn::kSetTransaction);
    EXPECT_EQ(p->sLevel, 0);
  });
}

// Time is charged when the caller changes: the new caller adds the span since the previous one
// became current to that one's msBusy. The pipes fix the order of the two processes' calls, so
// each falls at a known clock value.
TEST_F(CollectorTest, ProcessUsageMovesToThePreviousCaller) {
  inChild([&](Server& s, TestClock& clock) {
    clock.setMs(1000);
    s.entry(fn::kSetTransaction);  // this process: current since 1000
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t other = fork();
    if (other == 0) {
      char c;
      // The other process makes exactly two calls, each only after a byte has arrived, and answers
      // when the call is done.
      for (int i = 0; i < 2; ++i) {
        if (read(toChild[0], &c, 1) != 1) _exit(1);
        s.entry(fn::kSetTransaction);
        if (write(toParent[1], &c, 1) != 1) _exit(1);
      }
      _exit(0);
    }
    char c = 1;
    // One round trip is one call by the other process. Waiting for the answer keeps the next clock
    // setting from overtaking that call.
    auto otherCalls = [&] {
      ASSERT_EQ(write(toChild[1], &c, 1), 1);
      ASSERT_EQ(read(toParent[0], &c, 1), 1);
    };
    clock.setMs(1300);
    otherCalls();  // 300 ms to this process
    clock.setMs(1350);
    s.exit(fn::kSetTransaction);  // 50 ms to the other
    clock.setMs(1500);
    s.entry(fn::kSetTransaction);  // still this process: nothing moves
    clock.setMs(1600);
    otherCalls();  // 250 ms more to this process
    waitpid(other, nullptr, 0);
    // 1300 - 1000 = 300 and 1600 - 1350 = 250 make 550. The call at 1500 came from the process
    // that was already current, so it did not move the start of the span from 1350.
    EXPECT_EQ(s.process(me())->msBusy, 550u);
    EXPECT_EQ(s.process(static_cast<uint16_t>(other))->msBusy, 50u);
    // The other process made the last call, at 1600. Its span is still open, which is why its busy
    // time is only the 50 ms from 1300 to 1350.
    EXPECT_EQ(s.area().header()->pidLast, other);
  });
}

// Two processes' readings of the clock may be a millisecond apart either way: a caller whose
// time is earlier than the previous caller's adds nothing to its busy time (never 2^32 - 1).
TEST_F(CollectorTest, ProcessUsageCountsANegativeDeltaAsNoTime) {
  inChild([&](Server& s, TestClock& clock) {
    clock.setMs(1000);
    s.entry(fn::kSetTransaction);  // this process: current since 1000
    // Set before the fork, so the other process calls at 999 while this one became current at
    // 1000: the span is -1 and has to count as 0.
    clock.setMs(999);
    pid_t other = fork();
    if (other == 0) {
      s.entry(fn::kSetTransaction);
      _exit(0);
    }
    waitpid(other, nullptr, 0);
    EXPECT_EQ(s.process(me())->msBusy, 0u);
    clock.setMs(1005);
    s.entry(fn::kSetTransaction);  // 6 ms to the other
    // The other became current at its own reading, 999, so its span is 1005 - 999 = 6 and not the
    // 5 that counting from 1000 would give.
    EXPECT_EQ(s.process(static_cast<uint16_t>(other))->msBusy, 6u);
  });
}

// Three runs of one transaction, 120, 80 and 200 ms long. The shortest comes second and the
// longest last, so the minimum and the maximum must each be updated after the first run.
TEST_F(CollectorTest, TaskStatisticsAndResponseTimes) {
  inChild([&](Server& s, TestClock& clock) {
    uint32_t ms = 5000;
    for (uint32_t elapsed : {120u, 80u, 200u}) {
      clock.setMs(ms);
      s.task(frame::kCallEntry, "T001");
      clock.setMs(ms + elapsed);
      s.task(frame::kCallExit, "T001");
      // Starts lie 1000 ms apart, more than the longest run of 200 ms, so the clock moves only
      // forward.
      ms += 1000;
    }
    auto* t = s.record<TranRecord>(area::kTranList, "T001", 4, "        ");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->cRuns, 3u);
    EXPECT_EQ(t->msTotal, 400u);
    EXPECT_EQ(t->msMin, 80u);
    EXPECT_EQ(t->msMax, 200u);
    // 120² + 80² + 200² = 14400 + 6400 + 40000 = 60800. With the count and the total, this sum is
    // enough to work out a standard deviation without keeping the single times.
    EXPECT_DOUBLE_EQ(t->dSumSquares, 60800.0);
    ProcessRecord* p = s.process(me());
    EXPECT_EQ(p->cTrans, 3u);
    EXPECT_EQ(p->msTrans, 400u);
    EXPECT_EQ(p->sLevel, 0);
    // The end of a task blanks the process's transaction id, so the record no longer names a
    // running transaction.
    EXPECT_EQ(std::string(p->achTranid, 4), "    ");
    // The fixed head record of a list carries the totals over the whole list. With one transaction
    // and one process they equal the single record's counts.
    EXPECT_EQ(s.area().fixedAs<TranRecord>(area::kTranList.head)->cRuns, 3u);
    EXPECT_EQ(s.area().fixedAs<ProcessRecord>(area::kProcessList.head)->cTrans, 3u);
    EXPECT_EQ(s.area().header()->sActive, 0);
    // The tasks ran one after another, so no more than one was active at a time, and the count of
    // active tasks is back at 0.
    EXPECT_EQ(s.area().header()->sMaxActive, 1);
  });
}

// The histogram segment: each task's response time and, when the server left its arrival, its
// queue wait, in microseconds, in its transaction's row; once every row is taken, a new
// transaction counts in the overflow row.
TEST_F(CollectorTest, HistogramsHoldResponseTimesQueueWaitsAndOverflow) {
  inChild([&](Server& s, TestClock& clock) {
    uint32_t ms = 5000;
    for (uint32_t elapsed : {120u, 80u, 200u}) {
      clock.setMs(ms);
      // The arrival is given in nanoseconds: 7 ms before the start is (ms - 7) times 1,000,000.
      // The start must leave 7000 microseconds in the wait histogram.
      dos::setTaskArrival(int64_t{ms - 7} * 1000000);  // arrived 7 ms before its start
      s.task(frame::kCallEntry, "T001");
      clock.setMs(ms + elapsed);
      s.task(frame::kCallExit, "T001");
      ms += 1000;
    }
    // The fourth run starts at 8000 and sets no arrival. An arrival is used up by the task start
    // it belongs to, so this run adds a response time of 3 ms but no wait.
    clock.setMs(ms);
    s.task(frame::kCallEntry, "T001");  // no arrival left: no queue wait
    clock.setMs(ms + 3);
    s.task(frame::kCallExit, "T001");

    uint16_t sel;
    ASSERT_EQ(dos::getShrSeg(area::kStatsArea3Name, &sel), 0);
    auto* h = reinterpret_cast<area::HistogramSegment*>(dos::segmentAddress(sel));
    // The segment is attached here by name, as another process would do it, so the test first
    // makes sure that it is ready before it reads any row.
    ASSERT_TRUE(area::histogramsReady(h));
    const area::HistogramRow& row = h->rows[1];
    ASSERT_EQ(row.state, area::kRowReady);
    EXPECT_EQ(std::string(row.achTranid, 4), "T001");
    // Buckets are chosen by microseconds, hence the factor 1000. The four times fall into four
    // different buckets with one count each.
    for (uint32_t elapsed : {120u, 80u, 200u, 3u})
      EXPECT_EQ(row.response[area::bucketOf(elapsed * 1000)], 1u) << elapsed;
    EXPECT_EQ(row.wait[area::bucketOf(7000)], 3u);
    // Three waits of 7 ms make 3 × 7000 = 21000; the fourth run, without an arrival, changed
    // neither this sum nor the count of 3.
    EXPECT_EQ(row.usWaitSum, 21000u);

    // 30 more transactions take the other rows; the 31st finds none.
    for (int i = 0; i <= 30; ++i) {
      // Four characters and the closing null: "X%03d" gives X000 to X030, which fills a
      // transaction id exactly.
      char tran[5];
      std::snprintf(tran, sizeof tran, "X%03d", i);
      s.task(frame::kCallEntry, tran);
      s.task(frame::kCallExit, tran);
    }
    uint64_t overflow = 0;
    // The row is summed over its buckets, so the check does not depend on which bucket the one
    // task without a row of its own fell into.
    for (uint32_t n : h->rows[area::kOverflowRow].response) overflow += n;
    EXPECT_EQ(overflow, 1u);
    // T001 holds row 1, so X000 takes row 2 and X029 row 31, the last one. X030 is the transaction
    // that finds no row.
    EXPECT_EQ(std::string(h->rows[area::kHistogramRows - 1].achTranid, 4), "X029");
    dos::freeSeg(sel);
  });
}

// asMinute has one slot for each minute of the hour, and -1 marks a minute not yet reached. A
// start must set the minutes skipped since the last start to 0, or they would keep -1 or an old
// count.
TEST_F(CollectorTest, TransactionsPerMinuteWithGapsAndMidnight) {
  inChild([&](Server& s, TestClock& clock) {
    auto startAt = [&](int h, int m) {
      clock.set(h, m, 0, 0);
      s.task(frame::kCallEntry, "T001");
      s.task(frame::kCallExit, "T001");
    };
    startAt(10, 15);
    const area::StatsHeader* h = s.area().header();
    EXPECT_EQ(h->sLastMinute, 15);
    EXPECT_EQ(h->sLastHour, 10);
    EXPECT_EQ(h->asMinute[15], 1);
    EXPECT_EQ(h->asMinute[14], -1);
    startAt(10, 15);
    EXPECT_EQ(h->asMinute[15], 2);
    // Three minutes after 10:15: minutes 16 and 17 passed without a task and become 0, minute 18
    // counts 1, and minute 19, still ahead, keeps its -1.
    startAt(10, 18);
    EXPECT_EQ(h->asMinute[16], 0);
    EXPECT_EQ(h->asMinute[17], 0);
    EXPECT_EQ(h->asMinute[18], 1);
    EXPECT_EQ(h->asMinute[19], -1);

    startAt(23, 58);
    // From 23:58 to 0:02 is 2 - 1438 = -1436 minutes, which is 4 once a day's 1440 are added. So
    // only 59, 0 and 1 are cleared and 58 keeps its count; read as a longer gap, it would have
    // been cleared too.
    startAt(0, 2);
    for (int m : {59, 0, 1}) EXPECT_EQ(h->asMinute[m], 0) << m;
    EXPECT_EQ(h->asMinute[2], 1);
    EXPECT_EQ(h->asMinute[58], 1);

    startAt(1, 30);  // 88 minutes later: every other minute reads 0
    for (int m = 0; m < 60; ++m) EXPECT_EQ(h->asMinute[m], m == 30 ? 1 : 0) << m;
  });
}

// Everything happens within one task of T002, from 100 to 500 ms. The clock moves only at chosen
// steps, so each time checked belongs to one command or one application clock.
TEST_F(CollectorTest, CommunicationsSyncpointsAndRunningClocks) {
  inChild([&](Server& s, TestClock& clock) {
    clock.setMs(100);
    s.task(frame::kCallEntry, "T002");
    s.entry(fn::kReceive);  // RECEIVE
    clock.setMs(130);
    s.exit(fn::kReceive);
    s.entry(fn::kAllocate);  // ALLOCATE
    s.exit(fn::kAllocate);
    auto* t = s.record<TranRecord>(area::kTranList, "T002", 4, "        ");
    // The times and counts of communication commands are not in the transaction record itself:
    // pComm refers to a block of their own. RECEIVE ran from 100 to 130, which gives the 30 ms in
    // its slot 0.
    auto* block = s.area().as<area::CommBlock>(t->pComm);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->count[0], 1u);
    EXPECT_EQ(block->ms[0], 30u);
    EXPECT_EQ(block->count[4], 1u);
    EXPECT_TRUE(s.area().header()->fbFlags & area::kFlagTerminalSeen);
    EXPECT_TRUE(s.area().header()->fbFlags & area::kFlagConversationSeen);

    // Syncpoint with two file-manager operations inside; then one exit that does not match.
    s.entry(fn::kSyncpoint);
    // File-manager operations are credited to the command during which they come. These two fall
    // between the entry and the exit of the syncpoint; the one after the exit must not count.
    s.entry(fn::kFmGetEqual);
    s.exit(fn::kFmGetEqual);
    s.entry(fn::kFmUnlock);
    s.exit(fn::kFmUnlock);
    clock.setMs(150);
    s.exit(fn::kSyncpoint);
    s.entry(fn::kFmGetEqual);  // after the syncpoint: not counted
    s.exit(fn::kFmGetEqual);
    EXPECT_EQ(t->cSyncpoints, 1u);
    EXPECT_EQ(t->cSyncFmOps, 2u);
    // The syncpoint was entered at 130, where the clock had stood since RECEIVE ended, and left at
    // 150.
    EXPECT_EQ(t->msSyncpoint, 20u);
    EXPECT_EQ(s.area().fixedAs<TranRecord>(area::kTranList.head)->cSyncFmOps, 2u);
    s.entry(fn::kRead);
    // The pending entry is READ, code 40, so this exit of code 98 finds no start of its own. It
    // leaves the first of the two log lines expected below.
    s.exit(fn::kSyncpoint);
    s.exit(fn::kRead);

    // Clock 2 still running at task end, for 300 ms.
    s.process(me())->msClock[1] = 200;
    clock.setMs(500);
    s.task(frame::kCallExit, "T002");
    // The end of the task adds 500 - 200 = 300 ms for the clock left running, then sets it to 0. A
    // clock left set would make a start in the process's next task look like a second start.
    EXPECT_EQ(t->msClockTotal[1], 300u);
    EXPECT_EQ(s.process(me())->msClock[1], 0u);
    EXPECT_EQ(readFile("klvstats.err"),
              "ORXDKSIN No match in syncpoint usMinor=98 pidp->minorcode=40\n"
              "ORXDKSIN Clock number 2 not stopped before end of transaction T002, added\n");
    EXPECT_TRUE(s.area().header()->fbFlags & area::kFlagErrorLogged);
  });
}

// A process whose record names a transaction, but whose task start was not seen, reaches a task
// end. The end is logged, and the transaction still gets its record.
TEST_F(CollectorTest, TaskEndWithoutStartIsLoggedAndCounted) {
  inChild([&](Server& s, TestClock&) {
    s.entry(fn::kSetTransaction);
    // The id is written by hand into the record, which has to exist first; the entry above created
    // it.
    std::memcpy(s.process(me())->achTranid, "T003", 4);
    s.exit(fn::kSetTransaction);
    s.task(frame::kCallExit, "T003");
    char expected[64];
    std::snprintf(expected, sizeof expected, "ORXDKSIN KCP null PID=%8d\n", me());
    EXPECT_EQ(readFile("klvstats.err"), expected);
    auto* t = s.record<TranRecord>(area::kTranList, "T003", 4, "        ");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->msMin, 0u);
  });
}

// File use is kept by file name and transaction id together. File-manager operations count for the
// file command in progress, from its resource call, which names the record, until its exit.
TEST_F(CollectorTest, FileControlAndFileManagerAttribution) {
  inChild([&](Server& s, TestClock&) {
    s.command(fn::kRead, "FILEA", "T1");
    // The second READ is spelled out as entry, resource call and exit, so that operations can be
    // placed before its exit.
    s.entry(fn::kRead);
    s.resource(fn::kRead, "FILEA", "T1");
    s.entry(fn::kFmGetEqual);  // GET EQUAL
    s.exit(fn::kFmGetEqual);
    s.entry(fn::kFmUnlock);  // UNLOCK
    s.exit(fn::kFmUnlock);
    s.entry(fn::kFmOpen);  // OPEN: never counted
    s.exit(fn::kFmOpen);
    s.exit(fn::kRead);
    s.entry(fn::kFmGetEqual);  // after the READ: counted nowhere
    s.exit(fn::kFmGetEqual);
    s.command(fn::kRead, "FILEA", "T2");
    s.command(fn::kReadnext, "FILEA", "T2");

    auto* a1 = s.record<FileUseRecord>(area::kFileUseList, "FILEA", 8, "T1");
    auto* a2 = s.record<FileUseRecord>(area::kFileUseList, "FILEA", 8, "T2");
    auto* head = s.area().fixedAs<FileUseRecord>(area::kFileUseList.head);
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(a2, nullptr);
    // Both READs of T1 count here, the whole command and the one spelled out. Of the four
    // operations only GET EQUAL and UNLOCK before the exit count: OPEN is left out, and the last
    // one came after the exit.
    EXPECT_EQ(a1->count[0], 2u);
    EXPECT_EQ(a1->fmOps[0], 2u);
    EXPECT_EQ(a2->count[0], 1u);
    EXPECT_EQ(a2->count[8], 1u);  // READNEXT
    // Two READs of T1 and one of T2: the head adds up the file's records of both transactions.
    EXPECT_EQ(head->count[0], 3u);
    EXPECT_EQ(head->fmOps[0], 2u);
    // A null pFmCount means that no command collects operations. If an exit left it set, the next
    // operation would be added to a file that is no longer in use.
    EXPECT_EQ(s.process(me())->pFmCount, 0u);
  });
}

// The same function codes serve both kinds of queue, and the first byte of the last command in the
// command block decides between them: 8 is transient data, and 0 is temporary storage here.
TEST_F(CollectorTest, QueuesAndIntervalControl) {
  inChild([&](Server& s, TestClock&) {
    s.cb.achLastCommand[0] = 8;  // transient data
    s.command(fn::kWriteqTsTd, "TDQ1", "T1");
    s.cb.achLastCommand[0] = 0;
    s.command(fn::kWriteqTsTd, "TSQ1", "T1");
    s.command(fn::kReadqTsTd, "TSQ1", "T1");
    s.command(fn::kDeleteqTsTd, "TSQ1", "T1");
    s.hook.commandBlock = nullptr;  // no command block: temporary storage
    s.command(fn::kReadqTsTd, "TSQ1", "T1");
    s.hook.commandBlock = &s.cb;
    s.command(fn::kStart, "KLV1", "T1");
    s.command(fn::kRetrieve, "KLV1", "T1");
    s.command(fn::kCancel, "KLV1", "T1");

    auto* td = s.record<QueueRecord>(area::kTdQueueList, "TDQ1", 8, "T1");
    auto* ts = s.record<QueueRecord>(area::kTsQueueList, "TSQ1", 8, "T1");
    ASSERT_NE(td, nullptr);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(td->count[1], 1u);
    // The write made with first byte 8 must be in the transient data list alone, with no record
    // under the same key in the other list.
    EXPECT_EQ(s.record<QueueRecord>(area::kTsQueueList, "TDQ1", 8, "T1"), nullptr);
    // Two reads: one with a command block whose first byte is 0, and one with no command block at
    // all.
    EXPECT_EQ(ts->count[0], 2u);
    EXPECT_EQ(ts->count[1], 1u);
    EXPECT_EQ(ts->count[2], 1u);
    EXPECT_EQ(s.area().fixedAs<QueueRecord>(area::kTsQueueList.head)->count[0], 2u);
    auto* ic = s.record<area::IntervalRecord>(area::kIntervalList, "KLV1", 8, "T1");
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(ic->cStart, 1u);
    EXPECT_EQ(ic->cRetrieve, 1u);
    EXPECT_EQ(ic->cCancel, 1u);
  });
}

// The stack holds the names of the active programs. A program load pushes a name, while LINK and
// XCTL are counted for the program on top of the stack at that moment.
TEST_F(CollectorTest, ProgramStackLinkXctlAndPops) {
  inChild([&](Server& s, TestClock&) {
    ProcessRecord* p = nullptr;
    auto load = [&](const char* prog) {
      s.entry(fn::kLoadProgram);
      s.resource(fn::kLoadProgram, prog, "T1");
      s.exit(fn::kLoadProgram);
    };
    // Both lambdas capture p by reference, so it may still be null here: it is set after the first
    // call has created the record and before stack is used.
    auto stack = [&] {
      std::vector<std::string> names;
      for (int i = 0; i < p->sProgDepth; ++i) names.emplace_back(p->achProg[i], 8);
      return names;
    };
    s.entry(fn::kInitialise);
    s.exit(fn::kInitialise);
    p = s.process(me());
    EXPECT_EQ(std::string(p->achTranid, 4), "    ");
    load("PROGA");
    load("PROGB");
    s.entry(fn::kLink);  // LINK from PROGB
    s.exit(fn::kLink);
    load("PROGC");
    EXPECT_EQ(stack(), (std::vector<std::string>{"PROGA   ", "PROGB   ", "PROGC   "}));
    // The new program has already been pushed when the XCTL comes, so the stack is A, B, C. The
    // name below the top is dropped and C moves down into its place.
    s.entry(fn::kXctl);  // XCTL to PROGC, replacing PROGB
    s.exit(fn::kXctl);
    EXPECT_EQ(stack(), (std::vector<std::string>{"PROGA   ", "PROGC   "}));
    s.entry(fn::kPopPTab);  // POP
    s.exit(fn::kPopPTab);
    EXPECT_EQ(stack(), (std::vector<std::string>{"PROGA   "}));
    // With a single name there is nothing below the top to drop, so the stack stays as it is. The
    // command is still counted, which gives PROGA its cXctl of 1 below.
    s.entry(fn::kXctl);  // XCTL with one program: unchanged
    s.exit(fn::kXctl);
    EXPECT_EQ(stack(), (std::vector<std::string>{"PROGA   "}));
    // One name plus twelve loads would be thirteen. achProg has room for nine, so the depth must
    // stop there.
    for (int i = 0; i < 12; ++i) load("DEEP");  // never beyond nine names
    EXPECT_EQ(p->sProgDepth, 9);
    EXPECT_EQ(std::string(p->achTranid, 4), "T1  ");
    s.entry(fn::kPopAll);
    s.exit(fn::kPopAll);
    EXPECT_EQ(p->sProgDepth, 0);
    s.entry(fn::kLink);  // LINK with an empty stack counts for the blank name
    s.exit(fn::kLink);

    auto use = [&](const char* prog) {
      return s.record<ProgramUseRecord>(area::kProgramUseList, prog, 8, "T1");
    };
    EXPECT_EQ(use("PROGB")->cLink, 1u);
    EXPECT_EQ(use("PROGC")->cXctl, 1u);
    EXPECT_EQ(use("PROGA")->cXctl, 1u);
    EXPECT_EQ(use("        ")->cLink, 1u);
    auto* head = s.area().fixedAs<ProgramUseRecord>(area::kProgramUseList.head);
    // PROGB and the blank name have one LINK each, and PROGC and PROGA one XCTL each, which makes
    // 2 and 2 in the list's head.
    EXPECT_EQ(head->cLink, 2u);
    EXPECT_EQ(head->cXctl, 2u);
    s.command(fn::kLoad, "PROGL", "T1");
    EXPECT_EQ(use("PROGL")->cLoad, 1u);
    EXPECT_EQ(p->pFmCount, 0u);
  });
}

// Of a program defined with load class P on this system, only the first load is counted; a blank
// system id in the definition means this system as well. A program defined on another system, or
// without a definition, counts every load.
TEST_F(CollectorTest, LoadClassPCountsOnlyTheFirstLocalLoad) {
  inChild([&](Server& s, TestClock& clock) {
    s.entry(fn::kSetTransaction);  // creates the area
    s.exit(fn::kSetTransaction);
    const area::Area& a = s.area();
    std::memcpy(a.header()->achSysid, "SYSA", 4);
    auto define = [&](const char* prog, const char* sysid, char loadClass) {
      uint8_t key[area::kKeyLen];
      // Definitions belong to a program and not to a transaction, so the second half of the key is
      // blank.
      area::makeKey(key, prog, 8, "    ");
      auto* d = a.as<area::ProgramDefRecord>(area::find_or_insert(a, area::kProgramDefList, key));
      std::memcpy(d->achSysid, sysid, 4);
      d->chLoadClass = loadClass;
    };
    define("LOCALP", "SYSA", 'P');
    define("BLANKP", "    ", 'P');
    define("REMOTEP", "SYSB", 'P');
    for (const char* prog : {"LOCALP", "BLANKP", "REMOTEP", "NODEF"}) {
      for (int i = 0; i < 3; ++i) {
        s.entry(fn::kLoadProgram);
        s.resource(fn::kLoadProgram, prog, "T1");
        // The time between the entry and the exit of the load is its load time: 5 ms for a program
        // counted once, 3 × 5 = 15 for one counted at every load.
        clock.advanceMs(5);
        s.exit(fn::kLoadProgram);
        // Each load pushes a name, so the pop keeps the twelve loads from filling the stack of
        // nine.
        s.entry(fn::kPopPTab);
        s.exit(fn::kPopPTab);
      }
    }
    auto use = [&](const char* prog) {
      return s.record<ProgramUseRecord>(area::kProgramUseList, prog, 8, "T1");
    };
    EXPECT_EQ(use("LOCALP")->cLoads, 1u);
    EXPECT_EQ(use("LOCALP")->msLoad, 5u);
    EXPECT_EQ(use("LOCALP")->fbLoad, 0x02);
    EXPECT_EQ(use("BLANKP")->cLoads, 1u);
    EXPECT_EQ(use("REMOTEP")->cLoads, 3u);
    EXPECT_EQ(use("NODEF")->cLoads, 3u);
    EXPECT_EQ(use("NODEF")->msLoad, 15u);
    // LOCALP and BLANKP count 1 each, REMOTEP and NODEF 3 each: 1 + 1 + 3 + 3 = 8.
    EXPECT_EQ(a.fixedAs<ProgramUseRecord>(area::kProgramUseList.head)->cLoads, 8u);
  });
}

// Nine calls are made, and the six counters checked add up to 7, so not every global code adds to
// one of them. The process itself is marked as one that makes global requests.
TEST_F(CollectorTest, GlobalRequestsMarkAndCount) {
  inChild([&](Server& s, TestClock&) {
    for (uint16_t code : {1281, 1282, 1282, 1284, 1292, 1293, 1295, 1305, 1310}) {
      s.entry(code);
      s.exit(code);
    }
    const area::StatsHeader* h = s.area().header();
    EXPECT_EQ(h->cFileMgr, 2u);
    EXPECT_EQ(h->cExtraTd, 1u);
    EXPECT_EQ(h->cTermAttach, 1u);
    EXPECT_EQ(h->cTermDetach, 1u);
    EXPECT_EQ(h->cEti, 1u);
    EXPECT_EQ(h->cNetbios, 1u);
    EXPECT_TRUE(s.process(me())->fbProcess & area::kProcessGlobal);
  });
}

// Many processes count into the same records at once: no count is lost.
TEST_F(CollectorTest, ConcurrentProcessesCountExactly) {
  constexpr int kProcs = 8, kTriples = 100000;
  inChild([&](Server& s, TestClock&) {
    s.entry(fn::kSetTransaction);  // the area exists before the workers start
    s.exit(fn::kSetTransaction);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
      pid_t k = fork();
      if (k == 0) {
        const char* files[] = {"FILEA", "FILEB", "FILEC"};
        const char* trans[] = {"T001", "T002"};
        for (int i = 0; i < kTriples; ++i) {
          // Each worker runs 100 tasks of 1000 READs, T001 and T002 in turn. The READs alternate
          // their own transaction id at every step, so the file records follow the id in the
          // resource call, not the running task.
          if (i % 1000 == 0) s.task(frame::kCallEntry, trans[i / 1000 % 2]);
          s.command(fn::kRead, files[i % 3], trans[i % 2]);
          if (i % 1000 == 999) s.task(frame::kCallExit, trans[i / 1000 % 2]);
        }
        _exit(0);
      }
      kids.push_back(k);
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    uint64_t sum = 0;
    // The walk passes over the head record: if it were visited, its total would double the sum.
    // Returning true goes on to the next record.
    area::forEachRecord(s.area(), area::kFileUseList, [&](uint8_t* rec) {
      sum += reinterpret_cast<FileUseRecord*>(rec)->count[0];
      return true;
    });
    EXPECT_EQ(sum, static_cast<uint64_t>(kProcs) * kTriples);
    EXPECT_EQ(s.area().fixedAs<FileUseRecord>(area::kFileUseList.head)->count[0],
              static_cast<uint32_t>(kProcs * kTriples));
    // FILEA with T001 is every i divisible by 6: 16667 of each process.
    auto* fa1 = s.record<FileUseRecord>(area::kFileUseList, "FILEA", 8, "T001");
    EXPECT_EQ(fa1->count[0], static_cast<uint32_t>(kProcs * 16667));
    uint32_t runs = 0;
    area::forEachRecord(s.area(), area::kTranList, [&](uint8_t* rec) {
      runs += reinterpret_cast<TranRecord*>(rec)->cRuns;
      return true;
    });
    // 8 processes with 100 tasks each are 800 runs, and both the sum over the records and the
    // head's own count must show them.
    EXPECT_EQ(runs, static_cast<uint32_t>(kProcs * kTriples / 1000));
    EXPECT_EQ(s.area().fixedAs<TranRecord>(area::kTranList.head)->cRuns,
              static_cast<uint32_t>(kProcs * kTriples / 1000));
    // Every task start raises the count of active tasks and every end lowers it, from eight
    // processes at once. One lost update would leave it off 0.
    EXPECT_EQ(s.area().header()->sActive, 0);
  });
}

// The highest packed-decimal task number a resource call has carried, compared byte by byte:
// a lower one and a call without a command block leave it.
TEST_F(CollectorTest, HighestTaskNumberOfResourceCalls) {
  inChild([&](Server& s, TestClock&) {
    const uint8_t numbers[][4] = {{0x00, 0x01, 0x23, 0x4C},
                                  {0x00, 0x09, 0x99, 0x9C},
                                  {0x00, 0x01, 0x00, 0x0C},
                                  {0x01, 0x00, 0x00, 0x0C},
                                  {0x00, 0x99, 0x99, 0x9C}};
    // The third number is lower than the second, so the second stays. The fifth has larger digits
    // further on, but its first byte 00 is below 01, so the fourth stays.
    const uint8_t expected[][4] = {{0x00, 0x01, 0x23, 0x4C},
                                   {0x00, 0x09, 0x99, 0x9C},
                                   {0x00, 0x09, 0x99, 0x9C},
                                   {0x01, 0x00, 0x00, 0x0C},
                                   {0x01, 0x00, 0x00, 0x0C}};
    for (size_t i = 0; i < std::size(numbers); ++i) {
      std::memcpy(s.cb.achTaskNumber, numbers[i], 4);
      s.command(fn::kRead, "FILEA", "T1");
      EXPECT_EQ(std::memcmp(s.process(me())->achTaskHigh, expected[i], 4), 0) << i;
    }
    s.hook.commandBlock = nullptr;
    // The block now holds a number higher than any before it. If the collector still read it, the
    // record would change.
    std::memset(s.cb.achTaskNumber, 0x99, 4);
    s.command(fn::kRead, "FILEA", "T1");
    EXPECT_EQ(std::memcmp(s.process(me())->achTaskHigh, expected[4], 4), 0);
  });
}

// The process's priority, from its local information segment, is in its record from its first
// call.
TEST_F(CollectorTest, ProcessPriorityIsInItsRecord) {
  inChild([&](Server& s, TestClock&) {
    s.command(fn::kRead, "FILEA", "T1");
    EXPECT_EQ(s.process(me())->usPriority, 0x0200);  // regular class, level 0
  });
}

// Each terminal and conversation command has its own count and time in the transaction's
// communications block, and marks the kind of command seen.
TEST_F(CollectorTest, EveryCommunicationsBlockCommand) {
  struct Case {
    uint16_t code;
    area::CommSlot slot;
    size_t countOffset;
    uint8_t flag;
  };
  const Case cases[] = {
      {fn::kReceive, area::kCommReceive, 0, area::kFlagTerminalSeen},
      {fn::kConverse, area::kCommConverse, 4, area::kFlagTerminalSeen},
      {fn::kIssue, area::kCommIssue, 8, area::kFlagTerminalSeen},
      {fn::kSend, area::kCommSend, 12, area::kFlagTerminalSeen},
      {fn::kAllocate, area::kCommAllocate, 16, area::kFlagConversationSeen},
      {fn::kConnect, area::kCommConnect, 20, area::kFlagConversationSeen},
      {fn::kExtract, area::kCommExtract, 24, area::kFlagConversationSeen},
      {fn::kFree, area::kCommFree, 28, area::kFlagConversationSeen},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    // Each command has a child to itself, so that every counter except its own is expected to be
    // 0.
    inChild([&](Server& s, TestClock& clock) {
      s.task(frame::kCallEntry, "T001");
      clock.setMs(1000);
      s.entry(k.code);
      // The time differs for each slot, so one stored under another command would show. ALLOCATE,
      // slot 4, takes 7 × 5 = 35 ms.
      clock.setMs(1000 + 7 * (k.slot + 1));
      s.exit(k.code);
      auto* t = s.record<area::TranRecord>(area::kTranList, "T001", 4, "        ");
      ASSERT_NE(t, nullptr);
      auto* block = s.area().as<uint8_t>(t->pComm);
      ASSERT_NE(block, nullptr);
      for (size_t at = 0; at < sizeof(area::CommBlock); at += 4) {
        uint32_t v;
        std::memcpy(&v, block + at, 4);
        // The eight 4-byte counts come first and the eight times follow 32 bytes on: for ALLOCATE
        // the count is at offset 16 and the time at 48. Every other word of the block must be 0.
        uint32_t want = at == k.countOffset ? 1 : at == k.countOffset + 32 ? 7 * (k.slot + 1) : 0;
        EXPECT_EQ(v, want) << "offset " << at;
      }
      uint8_t seen =
          s.area().header()->fbFlags & (area::kFlagTerminalSeen | area::kFlagConversationSeen);
      // Both flags are masked out together, so the check also fails when a command sets the other
      // kind's flag.
      EXPECT_EQ(seen, k.flag);
    });
  }
}

// Each file command counts at its own offset of the file-use record (and of the list head),
// and the file-manager operations in between count at the command's own fmOps offset.
TEST_F(CollectorTest, EveryFileUseAndFileManagerCounterOffset) {
  struct Case {
    uint16_t code;
    size_t countOffset;  // in the record: fmOps follows 40 bytes on
  };
  const Case cases[] = {
      {fn::kRead, 16},     {fn::kWrite, 20},    {fn::kRewrite, 24}, {fn::kDelete, 28},
      {fn::kUnlock, 32},   {fn::kStartbr, 36},  {fn::kResetbr, 40}, {fn::kEndbr, 44},
      {fn::kReadnext, 48}, {fn::kReadprev, 52},
  };
  inChild([&](Server& s, TestClock&) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& k = cases[i];
      s.entry(k.code);
      s.resource(k.code, "FILEA", "T1");
      for (size_t n = 0; n <= i; ++n) {  // i + 1 operations: every offset gets its own value
        s.entry(fn::kFmGetNext);
        s.exit(fn::kFmGetNext);
      }
      s.exit(k.code);
    }
    // The record is read as plain bytes, so the check holds the layout itself and not the names of
    // the fields.
    auto* rec = s.area().as<uint8_t>(
        s.area().refOf(s.record<area::FileUseRecord>(area::kFileUseList, "FILEA", 8, "T1")));
    ASSERT_NE(rec, nullptr);
    auto* head = s.area().fixedAs<uint8_t>(area::kFileUseList.head);
    auto field = [](const uint8_t* p, size_t at) {
      uint32_t v;
      std::memcpy(&v, p + at, 4);
      return v;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].code);
      EXPECT_EQ(field(rec, cases[i].countOffset), 1u);
      EXPECT_EQ(field(head, cases[i].countOffset), 1u);
      // READ, the first case, has 1 operation at offset 16 + 40 = 56, and READPREV, the last, has
      // 10 at 52 + 40 = 92. Two swapped counters would not match.
      EXPECT_EQ(field(rec, cases[i].countOffset + 40), i + 1);
      EXPECT_EQ(field(head, cases[i].countOffset + 40), i + 1);
    }
  });
}

// With both segments full, commands on new resources count in the list's tail record, and a
// new transaction runs on the tail of the transaction list.
TEST_F(CollectorTest, FullAreaFallsBackToTailRecords) {
  inChild([&](Server& s, TestClock&) {
    s.entry(fn::kSetTransaction);  // creates the area
    s.exit(fn::kSetTransaction);
    const area::Area& a = s.area();
    s.process(me());
    // Use up STATSAREA and STATSAREA2, to the last byte.
    for (uint16_t size : {216, 16, 1})
      while (area::allocate(a, size) != 0) {
      }
    // The process's own record was made by the first call, before the storage ran out, so the
    // accounting steps still run.
    s.task(frame::kCallEntry, "TNEW");
    s.command(fn::kRead, "FILEN", "TNEW");
    s.cb.achLastCommand[0] = 0;
    s.command(fn::kWriteqTsTd, "QNEW", "TNEW");
    s.command(fn::kStart, "KLVN", "TNEW");
    s.task(frame::kCallExit, "TNEW");

    EXPECT_EQ(s.record<area::FileUseRecord>(area::kFileUseList, "FILEN", 8, "TNEW"), nullptr);
    auto* fileTail = a.fixedAs<area::FileUseRecord>(area::kFileUseList.tail);
    auto* queueTail = a.fixedAs<area::QueueRecord>(area::kTsQueueList.tail);
    auto* intervalTail = a.fixedAs<area::IntervalRecord>(area::kIntervalList.tail);
    auto* tranTail = a.fixedAs<area::TranRecord>(area::kTranList.tail);
    EXPECT_EQ(fileTail->count[area::kFileRead], 1u);
    EXPECT_EQ(queueTail->count[area::kQueueWriteq], 1u);
    EXPECT_EQ(intervalTail->cStart, 1u);
    EXPECT_EQ(tranTail->cRuns, 1u);
    // The heads count as usual, so the totals stay right even when a count can no longer be given
    // to its own resource or transaction.
    EXPECT_EQ(a.fixedAs<area::TranRecord>(area::kTranList.head)->cRuns, 1u);
    EXPECT_EQ(a.fixedAs<area::FileUseRecord>(area::kFileUseList.head)->count[area::kFileRead], 1u);
  });
}

}  // namespace

namespace {

TEST_F(CollectorTest, TransactionIdsAreKeyedByTheirFourBytes) {
  inChild([&](Server& s, TestClock&) {
    // The id has a null byte inside, where a C string would end, so its four bytes are copied into
    // the hook block directly. Cut at the null and padded, it would become "A" and share that
    // transaction's record.
    std::memcpy(s.hook.value, "A\0BC", 4);
    s.call(frame::kCallEntry, 1024);
    std::memcpy(s.hook.value, "A\0BC", 4);
    s.call(frame::kCallExit, 1024);
    s.task(frame::kCallEntry, "A");
    s.task(frame::kCallExit, "A");
    uint8_t key[area::kKeyLen];
    // Four bytes of transaction id and eight blanks make up the key, built by hand because of the
    // null byte.
    std::memcpy(key, "A\0BC        ", area::kKeyLen);
    auto* withNul = s.area().as<TranRecord>(area::find(s.area(), area::kTranList, key));
    auto* blank = s.record<TranRecord>(area::kTranList, "A", 4, "        ");
    ASSERT_NE(withNul, nullptr);
    ASSERT_NE(blank, nullptr);
    EXPECT_NE(withNul, blank);
    EXPECT_EQ(withNul->cRuns, 1u);
    EXPECT_EQ(blank->cRuns, 1u);
  });
}

// Process ids have 16 bits and come round again, so a new process can find a record under its id
// that an earlier one marked as registered. The mark must not keep it from registering its own
// exit routine.
TEST_F(CollectorTest, AProcessRegistersItsExitRoutineWhateverItsRecordSays) {
  inChild([&](Server& s, TestClock&) {
    s.entry(10);  // this process holds the area
    s.exit(10);
    pid_t victim = fork();
    if (victim == 0) {
      // The record of an earlier process with the same 16-bit id, marked registered.
      uint8_t key[area::kKeyLen];
      area::makeProcessKey(key, dos::processId());
      auto* old =
          s.area().as<ProcessRecord>(area::find_or_insert(s.area(), area::kProcessList, key));
      // Leaving with a code instead of a signal makes the WIFSIGNALED check below fail, so a
      // missing record does not pass unseen.
      if (old == nullptr) _exit(3);
      area::setBits(&old->fbProcess, area::kProcessExitRegistered);
      s.entry(40);
      raise(SIGSEGV);
      _exit(0);
    }
    int status = 0;
    waitpid(victim, &status, 0);
    // The process must still end by the signal itself after its trap record has been written.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    // rfind with position 0 can match only at the start, so this asks whether the log begins with
    // the victim's trap record.
    EXPECT_EQ(
        readFile("klvstats.err").rfind("Trap information for PID " + std::to_string(victim), 0),
        0u);
  });
}

TEST_F(CollectorTest, SpecialAndLinkedOwnFilesAreNotUsed) {
  // Opening a FIFO for reading waits until something opens it for writing, so a collector that
  // simply opened klvstats.ini would hang here.
  ASSERT_EQ(mkfifo(dir.file("klvstats.ini").c_str(), 0600), 0);
  std::ofstream(dir.file("target.txt")) << "keep\n";
  inChild([&](Server& s, TestClock&) {
    alarm(20);  // a first call waiting on the FIFO ends the test instead of hanging it
    s.entry(10);
    s.exit(10);
    EXPECT_EQ(readFile("klvstats.err"),
              "ORXDKSIN klvstats.ini is not a regular file: no start options\n");
    // A link planted as the error log while the area is live: the trap dump does not go
    // through it.
    unlink("klvstats.err");
    EXPECT_EQ(symlink("target.txt", "klvstats.err"), 0);
    // The victim's trap would normally write to klvstats.err, which is now a link. An unchanged
    // target.txt shows that nothing was written through it.
    pid_t victim = fork();
    if (victim == 0) {
      s.entry(40);
      raise(SIGSEGV);
      _exit(0);
    }
    waitpid(victim, nullptr, 0);
    EXPECT_EQ(readFile("target.txt"), "keep\n");
  });
}

TEST(CollectorAccess, AnotherUsersAreaIsSaidToBeUnreachable) {
  testing_support::ScopedNamespace ns("coll-user");
  testing_support::ScratchDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The owner creates the area and then waits in pause, so the area still exists and belongs to
  // the first user while the second process calls.
  pid_t owner = testing_support::startChild([&] {
    if (chdir(dir.path().c_str()) != 0) return 1;
    Server s;
    s.entry(10);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 2;
    pause();
    return 0;
  });
  char c;
  // The byte arrives only after the owner's first call, so the area is there before the other
  // process starts.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::string errors = dir.file("stderr.txt");
  int rc = testing_support::runChild([&] {
    // The error file is opened and put in place of standard error while the process still has the
    // first user's rights.
    int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0 || chdir(dir.path().c_str()) != 0) return 1;
    // The collector is loaded while the build tree can still be read: a checkout in a private
    // directory is closed to the other user.
    Server s;
    // The group is changed first: once the user id is given up, the process may no longer change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    s.entry(10);
    // A second call that cannot reach the area either; the message is expected only once per
    // process.
    s.exit(10);
    return 0;
  });
  // pause does not return by itself, so the owner is ended by a signal. This comes before rc is
  // checked, so that a failed check leaves no process behind.
  kill(owner, SIGKILL);
  testing_support::waitChild(owner);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(readFile(errors),
            "ORXDKSIN Statistics area cannot be reached rc=5: it belongs to another user\n");
}

}  // namespace
