// The report's sections, each written from a small statistics area built here, compared with
// the exact text they must give.
#include "report/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "area/area_testing.h"
#include "report/machine_models.h"
#include "vexa/testing.h"

// The expected texts keep one line of the report to one line of source.
// clang-format off
namespace report {
namespace {

using area::kFileDefList;
using area::kFileUseList;
using area::kProcessList;
using area::kProgramDefList;
using area::kProgramUseList;
using area::kTranList;

// A value right-aligned in n columns, as "%9ld" and "%9.2f" print it.
std::string col(const std::string& v, size_t n = 9) {
  // A value that already fills the column is returned whole, as printf does with a width that is
  // too small.
  return v.size() >= n ? v : std::string(n - v.size(), ' ') + v;
}

// Each test gets its own statistics area and a report stream that writes to memory. A test fills
// records through a(), calls a section writer with run, and compares text() with the expected
// characters. Totals are not worked out for it: a test that expects them sets the list's head
// record too.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The report prints calendar times, so the zone is fixed for the expected text to hold on
    // every machine. tzset() makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // open_memstream keeps the addresses of buffer_ and size_ and brings both up to date when the
    // FILE is flushed or closed, so neither is to be read before that.
    out_ = open_memstream(&buffer_, &size_);
    stream_ = std::make_unique<Stream>(out_);
    run.area = test.a;
    run.out = stream_.get();
  }
  void TearDown() override {
    // The Stream goes first because it writes to out_. The buffer is freed last, since closing the
    // FILE may still write to it, and freeing it is the caller's job.
    stream_.reset();
    std::fclose(out_);
    std::free(buffer_);
  }

  // What the sections wrote so far; forgets it when asked.
  std::string text(bool forget = false) {
    // Text passes through two layers, the Stream and then the FILE. Both are flushed, in this
    // order, before buffer_ and size_ describe everything written.
    stream_->flush();
    std::fflush(out_);
    // Built from pointer and length, so the comparison covers every byte written and does not stop
    // at a NUL.
    std::string s(buffer_, size_);
    // Forgetting means starting a new memory stream. The old one is taken down in the same order
    // as in TearDown, and run.out must be pointed at the new Stream because the old one no longer
    // exists.
    if (forget) {
      stream_.reset();
      std::fclose(out_);
      std::free(buffer_);
      buffer_ = nullptr;
      out_ = open_memstream(&buffer_, &size_);
      stream_ = std::make_unique<Stream>(out_);
      run.out = stream_.get();
    }
    return s;
  }

  std::string errorLog() {
    // The name is relative, so this reads the log in the test's scratch directory. A log that does
    // not exist gives an empty string.
    std::ifstream f(area::kErrorLogName);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // The record of a key made of a name of `width` characters and a transaction id.
  template <class T>
  T* record(const area::ListDef& list, const char* name, size_t width, const char* tran = nullptr) {
    // The lookup inserts only when the key is absent, so asking again for the same name and
    // transaction gives the record already there. New records are linked in key order, whatever
    // order the test creates them in.
    uint8_t key[area::kKeyLen];
    area::makeKey(key, name, width, tran);
    return a().as<T>(area::find_or_insert(a(), list, key));
  }
  template <class T>
  T* head(const area::ListDef& list) {
    // The head is a fixed record in front of the data records. The report takes its totals and the
    // divisor of its percentages from it.
    return a().fixedAs<T>(list.head);
  }
  area::TranRecord* tran(const char* id) { return record<area::TranRecord>(kTranList, id, 4); }
  // The key is made by the same function that writeProcessUsage uses, so a test can fetch the
  // record which the report itself inserted.
  area::ProcessRecord* process(uint16_t pid) {
    uint8_t key[area::kKeyLen];
    area::makeProcessKey(key, pid);
    return a().as<area::ProcessRecord>(area::find_or_insert(a(), kProcessList, key));
  }
  const area::Area& a() const { return test.a; }

  // Members are built in this order and destroyed in reverse: the scratch directory must exist
  // before the change into it, and the working directory is restored before the scratch directory
  // goes.
  testing_support::ScopedNamespace ns{"rpt"};
  testing_support::ScratchDir dir;
  testing_support::ScopedChdir cd{dir.path()};
  testing_support::TestArea test;
  report::Run run;

 private:
  FILE* out_ = nullptr;
  std::unique_ptr<Stream> stream_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

TEST_F(ReportTest, HeaderGivesTheReleaseOfTheServer) {
  // Only characters 2 to 4 of the release matter: "130" becomes 1.30. The leading letter is not
  // printed.
  writeHeader(run, "V130                    ");
  EXPECT_EQ(text(),
            "               ORVO for VEXA Version 1.30\n\n"
            "                Kelvor 1.2\n\n"
            "                        3318-250\n\n\n"
            "                       Statistics\n\n\n");
}

TEST_F(ReportTest, TimesAndTheRunLengthInHoursMinutesSeconds) {
  a().header()->timeStarted = 1000000000;  // Sun Sep  9 01:46:40 2001 UTC
  // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds, hence 1:02:05.
  writeTimes(run, 1000000000 + 3725);
  EXPECT_EQ(text(),
            "   Run started               Sun Sep  9 01:46:40 2001\n\n"
            "   Statistics taken at       Sun Sep  9 02:48:45 2001\n\n"
            "   Length of Run so far                  1:02:05 (hh:mm:ss)\n\n");
  EXPECT_EQ(a().header()->timeNow, 1000000000u + 3725);
  // The length is kept in the run as well as printed, because Process usage needs it later.
  EXPECT_EQ(run.runLength, 3725u);
}

TEST_F(ReportTest, HardwareOfAKnownPairAndTheErrorLineForAnUnknownOne) {
  // The test stops here if the table has no such row, since the text compared below would then be
  // missing for a reason other than writeHardware.
  ASSERT_NE(findMachineModel(23, 49), nullptr);  // the AMD EPYC 7002 this port is built on
  writeHardware(run, 23, 49);
  // The text is forgotten so that the next comparison sees only what the unknown pair adds, which
  // is nothing.
  EXPECT_EQ(text(true),
            "\nHardware\n\n"
            "  AMD EPYC 7002, Threadripper 3000 (Rome, Castle Peak)\n\n"
            "                 Engine     Rated     Bus type\n"
            "                            speed\n"
            "                            (Mhz)\n\n"
            "                  Zen 2      var.  PCIe 4.0\n");
  EXPECT_EQ(a().header()->fbFlags & area::kFlagErrorLogged, 0);

  writeHardware(run, 200, 7);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(errorLog(),
            "KLVPLTSD Model and Sub Model information not available Model=200 Sub Model=7\n");
  // The flag is what makes writeMessages copy the log into the report, so an unknown machine still
  // shows up at the end.
  EXPECT_NE(a().header()->fbFlags & area::kFlagErrorLogged, 0);
}

// findMachineModel returns the first row that matches, so a second row with the same key could
// never be found. The inner loop starts at i + 1, which compares each pair of rows once and no row
// with itself.
TEST_F(ReportTest, MachineModelKeysAreDistinct) {
  for (size_t i = 0; i < kMachineModelCount; ++i)
    for (size_t j = i + 1; j < kMachineModelCount; ++j)
      EXPECT_FALSE(kMachineModels[i].key[0] == kMachineModels[j].key[0] &&
                   kMachineModels[i].key[1] == kMachineModels[j].key[1])
          << kMachineModels[i].machine << " and " << kMachineModels[j].machine;
}

TEST_F(ReportTest, SystemSoftwareAndParameters) {
  // The major version is held as ten times the printed one: 20 and 30 print as 2.30. The revision
  // letter prints as its character code, 65 for 'A'.
  dos::GlobalInfoSeg info{};
  info.majorVersion = 20;
  info.minorVersion = 30;
  info.revisionLetter = 'A';
  info.maxWait = 3;
  info.minSlice = 32;
  info.maxSlice = 248;
  writeSystemSoftware(run, info);
  writeSystemParameters(run, info);
  // This version comes from the statistics area and not from the system's info, and its two parts
  // print unscaled as 6.15.
  a().header()->sFmVersionMajor = 6;
  a().header()->sFmVersionMinor = 15;
  writeFileManagerVersion(run);
  EXPECT_EQ(text(),
            "\nOperating System Software\n\n"
            "  VEXA Version 2.30 Revision 65\n\n"
            "\nOperating System parameters\n\n"
            "                Maxwait  MinSlice  MaxSlice\n"
            "                 (secs)   (msecs)   (msecs)\n\n"
            "                      3        32       248\n"
            "\nSystem File Manager\n\n"
            "  Version 6.15\n");
}

TEST_F(ReportTest, EnvironmentListsEveryVariableSetOrNot) {
  // Values set in the shell that runs the tests would otherwise reach the expected text. A
  // variable that is not set is still listed, as "(null)".
  for (const char* v : {"BMSMAP", "BTRINTF", "ORVORD", "ORVORGRP", "ORVOTEXT", "ORVOTRACE",
                        "ORVOWRK"})
    unsetenv(v);
  setenv("ORVORGRP", "GRPA GRPB", 1);
  setenv("ORVOWRK", "/tmp/w", 1);
  writeEnvironment(run);
  EXPECT_EQ(text(),
            "\nORVO Run-time Environment variables\n\n"
            "  BMSMAP=(null)\n\n  BTRINTF=(null)\n\n  ORVORD=(null)\n\n"
            "  ORVORGRP=GRPA GRPB\n\n  ORVOTEXT=(null)\n\n  ORVOTRACE=(null)\n\n"
            "  ORVOWRK=/tmp/w\n\n");
  // The environment belongs to the whole process and outlives the fixture, so the two values are
  // removed for the tests that follow.
  unsetenv("ORVORGRP");
  unsetenv("ORVOWRK");
}

TEST_F(ReportTest, ReasonOnlyWithAReason) {
  // With a null reason the heading is left out too, not just the text.
  writeReason(run);
  EXPECT_EQ(text(), "");
  run.reason = "Standard PLTSD processing";
  writeReason(run);
  EXPECT_EQ(text(),
            "\nReason for monitoring and statistics\n\n  Standard PLTSD processing\n\n");
}

TEST_F(ReportTest, OrvoValuesAndTaskClassLimits) {
  area::StatsHeader* h = a().header();
  // These names are fixed-width fields padded with blanks and without a terminator, so they are
  // filled with memcpy.
  std::memcpy(h->achApplid, "KELVOR  ", 8);
  std::memcpy(h->achSysid, "LOCL", 4);
  std::memcpy(h->achDefaultSysid, "REMO", 4);
  // All 40 characters are printed, so the field is blanked before the 7 letters go in. That is
  // where the 33 trailing blanks in the expected text come from.
  std::memset(h->achFileManager, ' ', 40);
  std::memcpy(h->achFileManager, "BTRIEVE", 7);
  h->sMaxTask = 20;
  h->sMinFree = 5;
  h->sMaxActive = 3;
  h->sSystemPriority = 2;
  h->sProcessPriority = 4;
  for (int i = 0; i < 10; ++i) h->asClassLimit[i] = static_cast<int16_t>(i + 1);
  // The last limit replaces the 10 set by the loop, to show that a negative limit prints with its
  // sign.
  h->asClassLimit[9] = -1;
  writeOrvoValues(run);
  writeClassLimits(run);
  EXPECT_EQ(text(),
            "\nORVO values\n\n"
            "                 APPLID     Local   Default      File\n"
            "                            SYSID     SYSID   Manager\n\n"
            "               KELVOR        LOCL      REMO  BTRIEVE" + std::string(33, ' ') + "\n"
            " \n\n"
            "                    Max       Min        Max    System   Process\n"
            "                   Task      Free Concurrent  Priority  Priority\n\n"
            "                     20         5          3         2         4\n"
            "\nTask Class Limits\n\n"
            "             Class Class Class Class Class Class Class Class Class Class\n"
            "               (1)   (2)   (3)   (4)   (5)   (6)   (7)   (8)   (9)  (10)\n\n"
            "                 1     2     3     4     5     6     7     8     9    -1 \n\n");
}

// ---- transaction sections ----

TEST_F(ReportTest, TransactionsRunWithResponseTimesAndStandardDeviation) {
  // The head says 8 although the records below add up to 3. Percentages and the total must follow
  // the head: 2 of 8 is 25.00, 1 of 8 is 12.50, and the total prints 8.
  head<area::TranRecord>(kTranList)->cRuns = 8;
  auto* two = tran("TRA1");  // runs of 1 s and 3 s
  two->cRuns = 2;
  two->msTotal = 4000;
  two->msMin = 1000;
  two->msMax = 3000;
  // The sum is kept in squared milliseconds: 1000 squared plus 3000 squared is 10000000. The
  // average is 4000 ms over 2 runs, 2.00 seconds.
  two->dSumSquares = 10000000.0;
  auto* one = tran("TRB1");  // a single run
  one->cRuns = 1;
  one->msTotal = one->msMin = one->msMax = 500;
  // For one run the sum is just 500 squared. Average, shortest and longest coincide and the
  // deviation must be exactly 0.00.
  one->dSumSquares = 250000.0;
  // The record exists only because a clock was started. Having no runs, it must not appear in this
  // table.
  tran("TRC1")->cClockStarts[0] = 1;  // never ran
  writeTransactionsRun(run);
  EXPECT_EQ(text(),
            "\nTransactions run\n\n"
            "  Transaction     Times   Percent   Average  Shortest   Longest  Standard\n"
            "         name       Run     total    (secs)    (secs)    (secs) Deviation\n\n"
            "         TRA1 " + col("2") + " " + col("25.00") + " " + col("2.00") + " " +
                col("1.00") + " " + col("3.00") + " " + col("0.71") + "\n"
            "         TRB1 " + col("1") + " " + col("12.50") + " " + col("0.50") + " " +
                col("0.50") + " " + col("0.50") + " " + col("0.00") + "\n"
            "\n  Totals      " + col("8") + "\n\n");
}

TEST_F(ReportTest, PercentOfAnEmptyTotalIsZero) {
  // Three runs against a head of 0 would be a division by zero; the percentage has to print as
  // 0.00.
  tran("TRA1")->cRuns = 3;  // the head says no run at all
  writeTransactionsRun(run);
  EXPECT_NE(text().find("         TRA1 " + col("3") + " " + col("0.00") + " "), std::string::npos)
      << text();
}

TEST_F(ReportTest, SyncpointsAndAttributesOfTheTransactionsThatRan) {
  auto* h = head<area::TranRecord>(kTranList);
  h->cRuns = 5;
  h->cAbends = 1;
  h->cSyncpoints = 7;
  h->cSyncFmOps = 12;
  // The hex escape ends at the X, which is not a hex digit. A letter from A to F in its place
  // would become part of the escape.
  auto* t = tran("TR\x01X");  // a byte below blank prints "."
  t->cRuns = 5;
  t->cAbends = 1;
  t->cSyncpoints = 7;
  // Stored in milliseconds and printed in seconds: 1250 becomes 1.25.
  t->msSyncpoint = 1250;
  t->cSyncFmOps = 12;
  t->sTranPriority = 10;
  t->sTaskClass = 3;
  std::memcpy(t->achProgram, "PROGA   ", 8);
  std::memcpy(t->achGroup, "GROUPA  ", 8);
  std::memcpy(t->achTranSysid, "LOCL", 4);
  // With no runs this transaction gets no line in either table, while the one above appears in
  // both.
  tran("IDLE");
  writeSyncpoints(run);
  writeTransactionAttributes(run);
  EXPECT_EQ(text(),
            "  Transaction     Times     Times Syncpoint Syncpoint Syncpoint\n"
            "         name       Run   abended              (secs) File Mngr\n"
            "                                                     operations\n\n"
            "         TR.X " + col("5") + " " + col("1") + " " + col("7") + " " + col("1.25") +
                " " + col("12") + "\n"
            "\n  Totals      " + col("5") + " " + col("1") + " " + col("7") + "           " +
                col("12") + " \n\n"
            "\n  Transaction attributes\n\n"
            "  Transaction  Priority   Program      Task     Group     Sysid\n"
            "         name                         Class\n\n"
            "         TR.X " + col("10") + "  PROGA    " + col("3") + "  GROUPA        LOCL\n");
}

// One transaction carries a communications block in which every command has a different count and
// time, so a figure in the wrong column shows up. The flags in the header then decide which of the
// two tables is printed. The base SetUp runs first and provides the stream.
class CommunicationsTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    auto* t = tran("CONV");
    t->cRuns = 2;
    // The area links its blocks by reference, so the block is allocated inside the area and its
    // pointer is turned back into a reference before being stored in the transaction.
    auto* b = a().as<area::CommBlock>(area::allocate(a(), sizeof(area::CommBlock)));
    // RECEIVE CONVERSE ISSUE SEND ALLOCATE CONNECT EXTRACT FREE
    for (int i = 0; i < 8; ++i) {
      // Entry i gets the count i + 1 and as many seconds, so RECEIVE shows 1 and 1.00, and FREE
      // shows 8 and 8.00.
      b->count[i] = static_cast<uint32_t>(i + 1);
      b->ms[i] = static_cast<uint32_t>((i + 1) * 1000);
    }
    t->pComm = a().refOf(b);
    tran("NONE")->cRuns = 1;  // no block: no line
  }
  // The columns do not follow the order of storage: SEND is entry 3 and comes first, then RECEIVE,
  // CONVERSE and ISSUE, which gives 4, 1, 2, 3.
  static constexpr const char* kTerminal =
      "        Xactn     Times     Times      Send     Times   Receive     Times  Converse"
      "     Times     Issue\n"
      "         name       Run      Send    (secs)   Receive    (secs)  Converse    (secs)"
      "     Issue    (secs)\n\n"
      "         CONV         2         4      4.00         1      1.00         2      2.00"
      "         3      3.00\n\n";
  // This table takes the last four entries. EXTRACT is printed before CONNECT although it is
  // stored after it, which gives 5, 7, 6, 8.
  static constexpr const char* kConversation =
      "        Xactn     Times     Times  Allocate     Times   Extract     Times   Connect"
      "     Times      Free\n"
      "         name       Run  Allocate    (secs)   Extract    (secs)   Connect    (secs)"
      "      Free    (secs)\n\n"
      "         CONV         2         5      5.00         7      7.00         6      6.00"
      "         8      8.00\n\n";
};

// The block with its counts is there, but neither flag is set. The flags alone decide, so not even
// the title appears.
TEST_F(CommunicationsTest, NoHeadingWithoutEitherKindOfCommand) {
  writeCommunications(run);
  EXPECT_EQ(text(), "");
}

TEST_F(CommunicationsTest, TerminalCommandsOnly) {
  a().header()->fbFlags |= area::kFlagTerminalSeen;
  writeCommunications(run);
  EXPECT_EQ(text(), std::string("\n  Communications\n\n") + kTerminal);
}

TEST_F(CommunicationsTest, ConversationCommandsOnlyFollowTheHeadingDirectly) {
  // With only this flag set, the terminal table and its headings vanish entirely and leave no
  // blank lines behind.
  a().header()->fbFlags |= area::kFlagConversationSeen;
  writeCommunications(run);
  EXPECT_EQ(text(), std::string("\n  Communications\n\n") + kConversation);
}

TEST_F(CommunicationsTest, BothTables) {
  // With both flags set the title is printed once, and the terminal table comes first.
  a().header()->fbFlags |= area::kFlagTerminalSeen | area::kFlagConversationSeen;
  writeCommunications(run);
  EXPECT_EQ(text(), std::string("\n  Communications\n\n") + kTerminal + kConversation);
}

TEST_F(ReportTest, UserBucketsOnlyWhenAClockWasUsed) {
  // Unlike the tables of transactions that ran, this one lists a transaction with no runs as long
  // as one of its clocks was started.
  auto* t = tran("CL\x01K");  // never ran; the key is printed as stored
  t->cClockStarts[0] = 4;
  t->cClockStops[0] = 4;
  t->msClockTotal[0] = 2000;
  // Clocks are numbered from 1, so index 2 prints as Clock(3). The average divides by the starts,
  // not the stops: 1.00 second over 2 starts is 0.500, even with no stop at all.
  t->cClockStarts[2] = 2;  // started, never stopped
  t->msClockTotal[2] = 1000;
  auto* u = tran("USER");
  u->cRuns = 1;
  u->cClockStarts[3] = 1;
  u->cClockStops[3] = 1;
  // 15 ms is chosen for the rounding. The double nearest to 0.015 lies just below it, so two
  // decimals give 0.01, while three give 0.015.
  u->msClockTotal[3] = 15;
  writeUserBuckets(run);
  // Clock figures are already in the records, but without kFlagClockUsed the section writes
  // nothing.
  EXPECT_EQ(text(), "");
  a().header()->fbFlags |= area::kFlagClockUsed;
  writeUserBuckets(run);
  EXPECT_EQ(text(),
            "User Buckets\n\n"
            "Bucket  Xactn     Times     Times     Total   Average\n"
            "number   name   started   stopped     (secs)   (secs)\n\n"
            "Clock(1) CL\x01K " + col("4") + " " + col("4") + " " + col("2.00") + " " +
                col("0.500") + "\n"
            "Clock(3) CL\x01K " + col("2") + " " + col("0") + " " + col("1.00") + " " +
                col("0.500") + "\n"
            "Clock(4) USER " + col("1") + " " + col("1") + " " + col("0.01") + " " +
                col("0.015") + "\n");
}

// ---- resource sections ----

TEST_F(ReportTest, FileControlTitleAloneWithoutRequests) {
  // A record whose counts are all zero produces no table. The section title is printed all the
  // same, unlike the queue sections, which are left out altogether.
  record<area::FileUseRecord>(kFileUseList, "CUSTOMER", 8, "TR01");  // counts all zero
  writeFileControl(run);
  EXPECT_EQ(text(), "\nFile Control\n\n");
}

TEST_F(ReportTest, FileControlRequestsWithRemoteFlagsAndNoBrowses) {
  // A file counts as remote when the system named in its definition is neither blank nor this one.
  // Only REMOTEF, defined for SYSB, gets the R.
  std::memcpy(a().header()->achSysid, "LOCL", 4);
  auto define = [&](const char* file, const char* sysid) {
    std::memcpy(record<area::FileDefRecord>(kFileDefList, file, 8)->achSysid, sysid, 4);
  };
  define("LOCALF", "LOCL");
  define("BLANKF", "    ");
  define("REMOTEF", "SYSB");
  auto* h = head<area::FileUseRecord>(kFileUseList);
  // Each use is added to the head as well, because the totals are printed from there. Every record
  // also gets one unlock without any operations, so the last column is 1 in the first table and 0
  // in the second.
  auto use = [&](const char* file, const char* tranid, uint32_t reads, uint32_t ops) {
    auto* u = record<area::FileUseRecord>(kFileUseList, file, 8, tranid);
    u->count[0] = reads;
    u->fmOps[0] = ops;
    u->count[4] = 1;
    h->count[0] += reads;
    h->fmOps[0] += ops;
    h->count[4] += 1;
  };
  // This record is created before the one for TR01 but must print after it, since the lines follow
  // the order of the keys.
  use("LOCALF", "TR02", 2, 2);
  use("LOCALF", "TR01", 1, 1);  // the same file for another transaction, sorted before
  use("BLANKF", "TR01", 3, 4);
  // Five reads with no local operations: the file still gets its line among the equivalents,
  // filled with zeros.
  use("REMOTEF", "TR01", 5, 0);
  // With no definition there is no system to compare, so the remote flag stays blank.
  use("NODEF", "TR01", 1, 1);  // used, never defined
  // The totals add up the calls above: reads 2 + 1 + 3 + 5 + 1 = 12, operations 2 + 1 + 4 + 0 + 1
  // = 8, and five unlocks.
  writeFileControl(run);
  EXPECT_EQ(text(),
            "\nFile Control\n\n"
            "File    Xactn R      Read     Write   Rewrite    Delete    Unlock\n"
            "name     name\n\n"
            "BLANKF   TR01   " + col("3") + " " + col("0") + " " + col("0") + " " + col("0") +
                " " + col("1") + " \n"
            "LOCALF   TR01   " + col("1") + " " + col("0") + " " + col("0") + " " + col("0") +
                " " + col("1") + " \n"
            "LOCALF   TR02   " + col("2") + " " + col("0") + " " + col("0") + " " + col("0") +
                " " + col("1") + " \n"
            "NODEF    TR01   " + col("1") + " " + col("0") + " " + col("0") + " " + col("0") +
                " " + col("1") + " \n"
            "REMOTEF  TR01 R " + col("5") + " " + col("0") + " " + col("0") + " " + col("0") +
                " " + col("1") + " \n"
            "\n  Totals        " + col("12") + " " + col("0") + " " + col("0") + " " + col("0") +
                " " + col("5") + "\n\n"
            "Equivalent File Manager operations\n\n"
            "File    Xactn      Read     Write   Rewrite    Delete    Unlock\n"
            "name     name\n\n"
            "BLANKF   TR01 " + col("4") + " " + col("0") + " " + col("0") + " " + col("0") + " " +
                col("0") + " \n"
            "LOCALF   TR01 " + col("1") + " " + col("0") + " " + col("0") + " " + col("0") + " " +
                col("0") + " \n"
            "LOCALF   TR02 " + col("2") + " " + col("0") + " " + col("0") + " " + col("0") + " " +
                col("0") + " \n"
            "NODEF    TR01 " + col("1") + " " + col("0") + " " + col("0") + " " + col("0") + " " +
                col("0") + " \n"
            "REMOTEF  TR01 " + col("0") + " " + col("0") + " " + col("0") + " " + col("0") + " " +
                col("0") + " \n"
            "\n  Totals      " + col("8") + " " + col("0") + " " + col("0") + " " + col("0") +
                " " + col("0") + "\n\n"
            "\n");

  // The file used without a definition has one now, with zero figures, for the file tables.
  text(true);
  // run.klvbtren is 0 in this test, so the section goes straight on without waiting for a child.
  writeFileManagerFiles(run);
  EXPECT_NE(text().find("NODEF          ........ " + col("0") + " " + col("0") + " " + col("0") +
                        " " + col("0") + " " + col("0") + "\n"),
            std::string::npos)
      << text();
}

TEST_F(ReportTest, FileControlBrowsesInTheirColumnOrder) {
  auto* h = head<area::FileUseRecord>(kFileUseList);
  // The name contains 0x7E and 0x7F, the first two values above the 0x7D limit. The request table
  // prints them as stored, the equivalents' table as dots.
  auto* u = record<area::FileUseRecord>(kFileUseList, "F\x7E\x7FLE", 8, "TR01");
  // STARTBR RESETBR ENDBR READNEXT READPREV at 5..9, their operations likewise.
  for (int i = 5; i < 10; ++i) {
    // Only entries 5 to 9 are filled, so the table of reads and writes is left out. Operations are
    // ten times the requests, which makes each column traceable: 5 goes with 50, 8 with 80.
    u->count[i] = h->count[i] = static_cast<uint32_t>(i);
    u->fmOps[i] = h->fmOps[i] = static_cast<uint32_t>(10 * i);
  }
  writeFileControl(run);
  // Columns: start, read next, read previous, reset, end. Only the equivalents' table prints
  // bytes above 0x7D as ".".
  EXPECT_EQ(text(),
            "\nFile Control\n\n"
            "File    Xactn R     Start      Read      Read     Reset       End\n"
            "name     name      Browse      Next  Previous    Browse    Browse\n\n"
            "F\x7E\x7FLE    TR01   " + col("5") + " " + col("8") + " " + col("9") + " " +
                col("6") + " " + col("7") + "\n"
            "\n  Totals        " + col("5") + " " + col("8") + " " + col("9") + " " + col("6") +
                " " + col("7") + "\n\n"
            "\nEquivalent File Manager operations\n\n"
            "File    Xactn     Start      Read      Read     Reset       End\n"
            "name     name    Browse      Next  Previous    Browse    Browse\n\n"
            "F..LE    TR01 " + col("50") + " " + col("80") + " " + col("90") + " " + col("60") +
                " " + col("70") + "\n"
            "\n  Totals      " + col("50") + " " + col("80") + " " + col("90") + " " + col("60") +
                " " + col("70") + "\n\n"
            "\n");
}

// Both lists use the same record type and get the same figures, so the two sections can share
// their expected tables and differ only in title and blank lines.
TEST_F(ReportTest, TemporaryStorageAndTransientDataDifferInTheirBlankLines) {
  for (const area::ListDef* list : {&area::kTsQueueList, &area::kTdQueueList}) {
    auto* q = record<area::QueueRecord>(*list, "QUEUE1", 8, "TR01");
    auto* h = head<area::QueueRecord>(*list);
    for (int i = 0; i < 3; ++i) {
      // Requests are 1, 2, 3 and operations 4, 5, 6, in the order read, write, delete. The head
      // gets the same values because there is only one record.
      q->count[i] = h->count[i] = static_cast<uint32_t>(i + 1);
      q->fmOps[i] = h->fmOps[i] = static_cast<uint32_t>(i + 4);
    }
  }
  const std::string tables =
      "Queue   Xactn     Readq    Writeq   Deleteq\n"
      "name     name\n\n"
      "QUEUE1   TR01         1         2         3\n"
      "\n  Totals              1         2         3\n\n";
  const std::string equivalents =
      "Equivalent File Manager operations\n\n"
      "Queue   Xactn     Readq    Writeq   Deleteq\n"
      "name     name\n\n"
      "QUEUE1   TR01         4         5         6\n"
      "\n  Totals              4         5         6\n\n";
  writeTemporaryStorage(run);
  // Temporary storage ends each of its tables with one more blank line than transient data does.
  EXPECT_EQ(text(true), "Temporary storage\n\n" + tables + "\n" + equivalents + "\n");
  writeTransientData(run);
  EXPECT_EQ(text(), "Transient data\n\n" + tables + equivalents);
}

TEST_F(ReportTest, EmptyQueueListsAreLeftOut) {
  // One list has a record with zero counts and the other has no record at all. Both sections must
  // disappear, title included.
  record<area::QueueRecord>(area::kTsQueueList, "QUEUE1", 8, "TR01");
  writeTemporaryStorage(run);
  writeTransientData(run);
  EXPECT_EQ(text(), "");
}

TEST_F(ReportTest, IntervalControlAbsentLeavesProgramControlNext) {
  writeIntervalControl(run);
  writeProgramControl(run);
  // rfind with position 0 can match only at the start, so this checks that the report text begins
  // with the program control title and that nothing was written before it.
  EXPECT_EQ(text().rfind("\nProgram control\n\n", 0), 0u) << text();
}

TEST_F(ReportTest, IntervalControl) {
  // The key holds the started transaction first, padded to 8 characters, and then the transaction
  // that issued the request.
  auto* r = record<area::IntervalRecord>(area::kIntervalList, "STRT", 8, "ISSU");
  auto* h = head<area::IntervalRecord>(area::kIntervalList);
  // Record and head are set together; the head supplies the Totals line.
  r->cStart = h->cStart = 3;
  r->cRetrieve = h->cRetrieve = 2;
  r->cCancel = h->cCancel = 1;
  writeIntervalControl(run);
  EXPECT_EQ(text(),
            "\nInterval control\n\n"
            "Started Xactn     Start  Retrieve    Cancel\n"
            "Xactn    name\n"
            "name\n\n"
            "STRT     ISSU         3         2         1\n"
            "\n  Totals              3         2         1\n");
}

TEST_F(ReportTest, ProgramControlRemoteFlagAndAverageLoadTime) {
  std::memcpy(a().header()->achSysid, "LOCL", 4);
  // PROGA is defined twice: the local definition sorts first, the remote one is what counts.
  auto* local = record<area::ProgramDefRecord>(kProgramDefList, "PROGA", 8);
  std::memcpy(local->achSysid, "LOCL", 4);
  uint8_t key[area::kKeyLen];
  area::makeKey(key, "PROGA", 8, nullptr);
  // A second record with the same key cannot come from record(), which would return the first one.
  // It is therefore allocated directly, given its key, and linked in by hand right behind the
  // local definition.
  auto* remote = a().as<area::ProgramDefRecord>(area::allocate(a(), sizeof(area::ProgramDefRecord)));
  std::memcpy(remote->link.key, key, area::kKeyLen);
  std::memcpy(remote->achSysid, "SYSB", 4);
  // The new record takes over the old successor before the first one is pointed at it. The other
  // way round, the rest of the list would be lost.
  remote->link.next = local->link.next;
  local->link.next = a().refOf(remote);
  // A blank system name counts as local, so PROGB prints without the R.
  std::memcpy(record<area::ProgramDefRecord>(kProgramDefList, "PROGB", 8)->achSysid, "    ", 4);

  auto* h = head<area::ProgramUseRecord>(kProgramUseList);
  auto* pa = record<area::ProgramUseRecord>(kProgramUseList, "PROGA", 8, "TR01");
  pa->cLoads = 4;
  // 10 ms over 4 loads is 0.0025 seconds, which prints as 0.00.
  pa->msLoad = 10;
  pa->cLink = 2;
  auto* pb = record<area::ProgramUseRecord>(kProgramUseList, "PROGB", 8, "TR01");
  pb->cXctl = 1;  // never loaded, no load time
  auto* pc = record<area::ProgramUseRecord>(kProgramUseList, "PROGC", 8, "TR01");
  // With no loads the time is divided by 1 and not by 0, so 1500 ms prints as 1.50.
  pc->msLoad = 1500;  // never loaded, but load time: over 1
  pc->cLoad = 1;
  // The head has no part in the averages: the Totals line leaves that column blank.
  h->cLoads = 4;
  h->cLink = 2;
  h->cLoad = 1;
  h->cXctl = 1;
  writeProgramControl(run);
  EXPECT_EQ(text(),
            "\nProgram control\n\n"
            "Program Xactn R     Times   Average      Link      Load      Xctl\n"
            "name     name      loaded      load\n"
            "                               time\n\n"
            "PROGA    TR01 R " + col("4") + " " + col("0.00") + " " + col("2") + " " + col("0") +
                " " + col("0") + "\n"
            "PROGB    TR01   " + col("0") + " " + col("0.00") + " " + col("0") + " " + col("0") +
                " " + col("1") + "\n"
            "PROGC    TR01   " + col("0") + " " + col("1.50") + " " + col("0") + " " + col("1") +
                " " + col("0") + "\n"
            "\n  Totals        " + col("4") + "           " + col("2") + " " + col("1") + " " +
                col("1") + "\n\n");
}

TEST_F(ReportTest, AbendControlOnlyWithAbends) {
  // The record alone does not bring up the section: while its count and the head's are zero,
  // nothing is printed, title included.
  auto* r = record<area::AbendRecord>(area::kAbendList, "PROGA", 8, "TR01");
  writeAbendControl(run);
  EXPECT_EQ(text(), "");
  std::memcpy(r->achCode, "ASRA", 4);
  r->cAbends = 2;
  // The total on the last line comes from here, so it is set to match the single record.
  head<area::AbendRecord>(area::kAbendList)->cAbends = 2;
  writeAbendControl(run);
  EXPECT_EQ(text(),
            "\nAbend control\n\n"
            "Program Xactn     Abend    Number\n"
            "name     name      code\n\n"
            "PROGA    TR01      ASRA         2\n"
            "\n  Totals                        2\n\n");
}

// ---- process, file manager, performance and message sections ----

TEST_F(ReportTest, ProcessUsagePriorityBusySplitAndType) {
  auto* global = process(7);
  global->cTrans = 4;
  // The high byte is the class and the low byte the level: 0x0210 prints as 2 and 16, and 0x0300
  // further down as 3 and 0.
  global->usPriority = 0x0210;
  global->msTrans = 25000;
  // This process is the current one since 1000 ms and the report is written at 1500, so 500 ms are
  // added to make 10000. Over the run of 100 seconds that is 10.00 percent, and the 25000 ms above
  // are 25.00.
  global->msBusy = 9500;
  global->msBecameCurrent = 1000;
  global->fbProcess = area::kProcessGlobal;
  a().header()->pidpCurrent = a().refOf(global);
  auto* trapped = process(300);
  trapped->cTrans = 1;
  trapped->usPriority = 0x0300;
  trapped->fbProcess = area::kProcessTrapped;
  head<area::ProcessRecord>(kProcessList)->cTrans = 5;
  run.runLength = 100;
  // Process 4321 is inserted before the table is walked, so it appears there as a line of zeros
  // with a blank type.
  writeProcessUsage(run, 1500, 4321);  // the report's own process has no record yet
  EXPECT_EQ(global->msBusy, 10000u);
  EXPECT_EQ(process(4321)->msBecameCurrent, 1500u);
  // The process number 7 is not passed in; writeProcessUsage left it in run.globalPid when it met
  // the global process.
  writeGlobalProcess(run);
  EXPECT_EQ(text(),
            "\n\nProcess usage\n\n"
            "Process number    Trans  Priority  Priority   Percent   Percent      Type\n"
            "                    Run     Class     Level      busy     split          \n\n"
            "       7      " + col("4") + " " + col("2") + " " + col("16") + " " + col("25.00") +
                " " + col("10.00") + "    Global\n"
            "     300      " + col("1") + " " + col("3") + " " + col("0") + " " + col("0.00") +
                " " + col("0.00") + "   Trapped\n"
            "    4321      " + col("0") + " " + col("0") + " " + col("0") + " " + col("0.00") +
                " " + col("0.00") + "          \n"
            "\n  Totals      " + col("5") + " \n\n"
            "\n\nGlobal Process statistics\n\n"
            "Process number File Mgr  Extra TD       ETI  Terminal  Terminal NetBIOS/QDL\n"
            "               requests  requests  requests  attaches  detaches  requests\n\n"
            "       7      " + col("0") + " " + col("0") + " " + col("0") + " " + col("0") + " " +
                col("0") + " " + col("0") + "\n");
}

TEST_F(ReportTest, RunOfNoTimeAndNoGlobalProcess) {
  auto* p = process(7);
  p->msTrans = 500;
  p->msBusy = 700;
  area::StatsHeader* h = a().header();
  // The six counters are numbered in column order, so a swapped pair would show in the text.
  h->cFileMgr = 1;
  h->cExtraTd = 2;
  h->cEti = 3;
  h->cTermAttach = 4;
  h->cTermDetach = 5;
  h->cNetbios = 6;
  // Both percentages divide by the run length. With a length of 0 they must print 0.00 although
  // the process has 500 and 700 ms.
  run.runLength = 0;
  writeProcessUsage(run, 0, 7);
  writeGlobalProcess(run);
  std::string s = text();
  EXPECT_NE(s.find("       7      " + col("0") + " " + col("0") + " " + col("0") + " " +
                   col("0.00") + " " + col("0.00") + "          \n"),
            std::string::npos)
      << s;
  // No process had the global bit, so the number prints as 0 while the counters still appear. The
  // leading line end in the pattern ties the match to the start of a line.
  EXPECT_NE(s.find("\n       0      " + col("1") + " " + col("2") + " " + col("3") + " " +
                   col("4") + " " + col("5") + " " + col("6") + "\n"),
            std::string::npos)
      << s;
}

TEST_F(ReportTest, FileManagerFilesFlagsAndLocations) {
  auto* f = record<area::FileDefRecord>(kFileDefList, "CUSTOMER", 8);
  // 5 is bits 0 and 2, and bit 0 is printed first: "1.1.....".
  f->sFileFlags = 5;
  f->sPageSize = 4096;
  f->cRecordsStart = 10;
  f->sUnusedPagesStart = 2;
  f->cRecordsEnd = 12;
  f->sUnusedPagesEnd = 1;
  std::snprintf(f->achLocation, sizeof f->achLocation, "data/customer.dat");
  auto* g = record<area::FileDefRecord>(kFileDefList, "ORDERS", 8);
  // As a signed 16-bit value this is negative. The flags text must still match the one for 5,
  // since only the low eight bits are shown.
  g->sFileFlags = static_cast<int16_t>(0x8005);  // bit 15 set: bits 0 to 7 as any other
  // The location fills its field to the last byte, so the print has to stop at 64 characters by
  // itself and not run on into whatever follows.
  std::memset(g->achLocation, 'x', sizeof g->achLocation);  // 64 characters, no terminator
  writeFileManagerFiles(run);
  EXPECT_EQ(text(),
            "\n\nSystem File Manager\n\n"
            "File name          File  Pagesize     Start     Start       End       End\n"
            "                  flags              Number    Unused    Number    Unused\n"
            "                                    Records Pre-alloc   Records Pre-alloc\n"
            "                                                Pages               Pages\n"
            "CUSTOMER       1.1..... " + col("4096") + " " + col("10") + " " + col("2") + " " +
                col("12") + " " + col("1") + "\n"
            "ORDERS         1.1..... " + col("0") + " " + col("0") + " " + col("0") + " " +
                col("0") + " " + col("0") + "\n"
            "\n\n"
            "File name        Location\n\n"
            "CUSTOMER         data/customer.dat\n"
            "ORDERS           " + std::string(64, 'x') + "\n");
}

TEST_F(ReportTest, PerformanceControlShowsTheAreaUsed) {
  // The offset in pFree is the space used: 16384 of the area's 65535 bytes is just over 25 percent
  // and prints as 25.00.
  a().header()->pFree = area::makeRef(a().sel, 16384);
  writePerformanceControl(run);
  EXPECT_EQ(text(),
            "\n\nPerformance control\n\n"
            "Bucket size      Bucket   Percent\n"
            "                   used      used\n"
            "   65535          16384     25.00\n");
}

TEST_F(ReportTest, PerformanceControlOfAnAreaWithoutSize) {
  a().header()->usAreaSize = 0;
  writePerformanceControl(run);
  // 4368 is where free space begins in a newly built test area, so this number moves with the
  // area's layout. The percentage is 0.00 because there is no size to divide by.
  EXPECT_NE(text().find("       0           4368      0.00\n"), std::string::npos) << text();
}

TEST_F(ReportTest, MessagesCopyTheLogWholeAndTheChildsCodes) {
  writeMessages(run);
  EXPECT_EQ(text(), "");  // nothing logged: straight on to the closing line
  // This line has 149 characters, more than the 119 that writeMessages reads at a time. The log is
  // therefore copied in two pieces, and the join must not show.
  std::string longLine = "KLVBTREN " + std::string(140, 'e');
  area::appendErrorLog(a(), longLine.c_str());
  area::appendErrorLog(a(), "KLVBTRST second line");
  // The codes are set by hand; no child is started here. In a full report waitForKlvbtren stores
  // them before this section is reached.
  a().header()->codeTerminate = 2;
  a().header()->codeResult = 11;
  writeMessages(run);
  EXPECT_EQ(text(),
            "\nError and informational message(s)\n\n" + longLine + "\nKLVBTRST second line\n"
            "KLVPLTSD Internal error loading KLVBTREN, codeTerminate=2, codeResult=11");
}

TEST_F(ReportTest, MessagesWhenTheLogIsGone) {
  area::appendErrorLog(a(), "KLVBTREN gone");
  // The flag set by the append stays in the area after the file is gone. The section is therefore
  // entered, fails to open the log, and prints the system's reason in place of the messages.
  std::remove(area::kErrorLogName);
  writeMessages(run);
  EXPECT_EQ(text(),
            "\nError and informational message(s)\n\n"
            "KLVPLTSD klvstats.err cannot be read: No such file or directory\n");
}

// ---- a damaged area ----

TEST_F(ReportTest, AReferenceOutsideTheSegmentsEndsTheTableAndIsLogged) {
  head<area::TranRecord>(kTranList)->cRuns = 1;
  auto* t = tran("TRA1");
  t->cRuns = 1;
  // Three ways for a reference to be unusable: an offset too close to the end of the segment for a
  // record to fit, a selector that is not the area's, and a null reference before the tail was
  // reached.
  for (area::Ref bad : {area::makeRef(a().sel, 65530), area::makeRef(0x1234, 64),
                        area::Ref{0}}) {
    t->link.next = bad;
    // The record in front of the damage is still printed, and the Totals line still follows,
    // because it comes from the head and does not depend on the walk.
    writeTransactionsRun(run);
    std::string s = text(true);
    EXPECT_NE(s.find("         TRA1 "), std::string::npos) << s;
    EXPECT_NE(s.find("\n  Totals      " + col("1") + "\n\n"), std::string::npos) << s;
    char line[160];
    // 2972 is the offset of the transaction list's head record, so this text changes whenever the
    // area's layout in front of it does.
    std::snprintf(line, sizeof line,
                  "KLVPLTSD List at offset 2972 damaged: next reference %08X leaves the "
                  "statistics area; the table ends there\n",
                  static_cast<unsigned>(bad));
    // The log is only ever appended to, so later rounds find the earlier lines in it too. The
    // search is for the line with this round's reference.
    EXPECT_NE(errorLog().find(line), std::string::npos) << errorLog();
  }
}

TEST_F(ReportTest, AChainThatNeverEndsIsCutAndLogged) {
  auto* t = tran("TRA1");
  t->cRuns = 1;
  // The reference itself is valid, so no range check can catch it; only a limit on the number of
  // records ends the walk.
  t->link.next = a().refOf(t);  // a loop
  writeTransactionsRun(run);
  std::string s = text();
  size_t lines = 0;
  for (size_t at = s.find("TRA1"); at != std::string::npos; at = s.find("TRA1", at + 1)) ++lines;
  // The walk gives up after as many records as two whole segments could hold, and the one record
  // is printed once for each step.
  EXPECT_EQ(lines, 2 * area::kSegmentBytes / area::kTranList.recordSize);
  EXPECT_NE(errorLog().find("KLVPLTSD List at offset 2972 damaged"), std::string::npos);
}

TEST_F(ReportTest, ADamagedCommunicationsReferenceIsPassedOver) {
  // The section writes nothing at all without one of its flags, so the flag is set for the
  // transaction's record to be looked at.
  a().header()->fbFlags |= area::kFlagTerminalSeen;
  auto* t = tran("TRA1");
  t->pComm = area::makeRef(a().sel, 65500);  // the block would end beyond the segment
  writeCommunications(run);
  EXPECT_EQ(text().find("TRA1"), std::string::npos);
}

}  // namespace
}  // namespace report
// clang-format on
