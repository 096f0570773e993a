// The transaction sections: Transactions run with response times, syncpoints, transaction
// attributes, Communications and User Buckets.
#include <cstdio>

#include "report/report.h"

namespace report {
namespace {

using area::TranRecord;

// Communications-block slots, in the block's order.
enum CommSlot { kReceive, kConverse, kIssue, kSend, kAllocate, kConnect, kExtract, kFree };

// The standard deviation as the report has always computed it: Q = S - T^2 / n in seconds,
// its square root by five steps of Newton's method from Q / 2, divided by n. Below 0.01 the
// starting value counts as 0. n is not 0.
double standardDeviation(const TranRecord& t) {
  // Times are kept in milliseconds and their squares in square milliseconds, hence the factors
  // 0.001 and 0.000001. Runs of 1000 and 3000 ms give s = 10, total = 4 and q = 10 - 16 / 2 = 2.
  double n = t.cRuns;
  double s = t.dSumSquares * 0.000001;
  double total = t.msTotal * 0.001;
  double q = s - total * total / n;
  double x = q * 0.5;
  // A single run, or runs of equal length, give a q of about 0, which rounding can even make
  // negative. Returning here also keeps q / x below from dividing by zero.
  if (x < 0.01) return 0;
  // For q = 2, x goes from 1 to 1.5, 1.4167 and then 1.4142, and the result is 0.71. The number of
  // steps is part of the result: for q = 10000 the five steps end near 177, so std::sqrt would
  // change the printed figures.
  for (int i = 0; i < 5; ++i) x = (q / x + x) * 0.5;
  return x / n;
}

// The communications block of a record, or null (none, or a reference outside the segments).
const area::CommBlock* commBlock(const Run& run, const TranRecord& t) {
  return t.pComm != 0 ? run.area.recordAs<area::CommBlock>(t.pComm) : nullptr;
}

}  // namespace

void writeTransactionsRun(Run& run) {
  // The list's head is itself read as a TranRecord whose counters serve as the totals. Nothing is
  // added up during the walk, so the percentages and the Totals line depend on those counters
  // being kept up to date elsewhere.
  const auto* head = run.area.fixedAs<TranRecord>(area::kTranList.head);
  run.out->puts("\nTransactions run\n\n");
  run.out->puts("  Transaction     Times   Percent   Average  Shortest   Longest  Standard\n");
  run.out->puts("         name       Run     total    (secs)    (secs)    (secs) Deviation\n\n");
  walk<TranRecord>(run, area::kTranList, [&](const TranRecord& t) {
    // Besides hiding transactions that never ran, this protects the divisions by n in the average
    // and in standardDeviation. For the average, 6000 ms over 4 runs is 6000 / 4000 = 1.50
    // seconds.
    if (t.cRuns == 0) return;
    setKey(run, t.link.key);
    double n = t.cRuns;
    run.out->print<"         %.4s %9ld %9.2f %9.2f %9.2f %9.2f %9.2f\n">(
        run.key, count(t.cRuns), share(n * 100.0, head->cRuns), t.msTotal / (n * 1000),
        seconds(t.msMin), seconds(t.msMax), standardDeviation(t));
  });
  run.out->print<"\n  Totals      %9ld\n\n">(count(head->cRuns));
}

void writeSyncpoints(Run& run) {
  const auto* head = run.area.fixedAs<TranRecord>(area::kTranList.head);
  // No blank line or title comes first, because the Totals line of writeTransactionsRun already
  // ends with an empty line.
  run.out->puts("  Transaction     Times     Times Syncpoint Syncpoint Syncpoint\n");
  run.out->puts("         name       Run   abended              (secs) File Mngr\n");
  run.out->puts("                                                     operations\n\n");
  walk<TranRecord>(run, area::kTranList, [&](const TranRecord& t) {
    if (t.cRuns == 0) return;
    setKey(run, t.link.key);
    run.out->print<"         %.4s %9ld %9ld %9ld %9.2f %9ld\n">(
        run.key, count(t.cRuns), count(t.cAbends), count(t.cSyncpoints), seconds(t.msSyncpoint),
        count(t.cSyncFmOps));
  });
  // The eleven blanks stand for the nine-wide seconds column and the blank on each side of it,
  // which has no total. They keep the last figure under the file manager operations.
  run.out->print<"\n  Totals      %9ld %9ld %9ld           %9ld \n\n">(
      count(head->cRuns), count(head->cAbends), count(head->cSyncpoints), count(head->cSyncFmOps));
}

void writeTransactionAttributes(Run& run) {
  run.out->puts("\n  Transaction attributes\n\n");
  run.out->puts("  Transaction  Priority   Program      Task     Group     Sysid\n");
  run.out->puts("         name                         Class\n\n");
  walk<TranRecord>(run, area::kTranList, [&](const TranRecord& t) {
    if (t.cRuns == 0) return;
    setKey(run, t.link.key);
    run.out->print<"         %.4s %9d  %.8s %9d  %.8s      %.4s\n">(
        run.key, t.sTranPriority, t.achProgram, t.sTaskClass, t.achGroup, t.achTranSysid);
  });
}

void writeCommunications(Run& run) {
  uint8_t flags = run.area.header()->fbFlags;
  if ((flags & (area::kFlagTerminalSeen | area::kFlagConversationSeen)) == 0) return;
  run.out->puts("\n  Communications\n\n");
  // One table: a heading and a line per record with a block, four commands of the block.
  auto table = [&](const char* heading, const char* names, const CommSlot(&slots)[4]) {
    run.out->puts(heading);
    run.out->puts(names);
    // Records are chosen by having a block, not by cRuns, and the block does not tell the two
    // kinds of command apart. When both tables are printed, such a record is therefore in both.
    walk<TranRecord>(run, area::kTranList, [&](const TranRecord& t) {
      const area::CommBlock* b = commBlock(run, t);
      if (b == nullptr) return;
      setKey(run, t.link.key);
      // The slots pick the pairs of count and seconds from left to right. For the terminal table
      // slots[0] is kSend, so the first pair comes from element 3 of count and ms.
      run.out->print<"         %.4s %9ld %9ld %9.2f %9ld %9.2f %9ld %9.2f %9ld %9.2f\n">(
          run.key, count(t.cRuns), count(b->count[slots[0]]), seconds(b->ms[slots[0]]),
          count(b->count[slots[1]]), seconds(b->ms[slots[1]]), count(b->count[slots[2]]),
          seconds(b->ms[slots[2]]), count(b->count[slots[3]]), seconds(b->ms[slots[3]]));
    });
    run.out->puts("\n");
  };
  if (flags & area::kFlagTerminalSeen) {
    // This is the order of the columns, not of the block, and it has to match the names in the
    // headings passed below.
    static constexpr CommSlot kTerminal[4] = {kSend, kReceive, kConverse, kIssue};
    table(
        "        Xactn     Times     Times      Send     Times   Receive     Times  Converse"
        "     Times     Issue\n",
        "         name       Run      Send    (secs)   Receive    (secs)  Converse    (secs)"
        "     Issue    (secs)\n\n",
        kTerminal);
  }
  if (flags & area::kFlagConversationSeen) {
    // Extract is printed before Connect although its slot comes after it in the block, so the
    // entries cannot be replaced by a plain run of slot numbers.
    static constexpr CommSlot kConversation[4] = {kAllocate, kExtract, kConnect, kFree};
    table(
        "        Xactn     Times     Times  Allocate     Times   Extract     Times   Connect"
        "     Times      Free\n",
        "         name       Run  Allocate    (secs)   Extract    (secs)   Connect    (secs)"
        "      Free    (secs)\n\n",
        kConversation);
  }
}

void writeUserBuckets(Run& run) {
  if ((run.area.header()->fbFlags & area::kFlagClockUsed) == 0) return;
  run.out->puts("User Buckets\n\n");
  run.out->puts("Bucket  Xactn     Times     Times     Total   Average\n");
  run.out->puts("number   name   started   stopped     (secs)   (secs)\n\n");
  walk<TranRecord>(run, area::kTranList, [&](const TranRecord& t) {
    for (int c = 0; c < 4; ++c) {
      // A clock that was never started gets no line, which also keeps the average below from
      // dividing by zero. A transaction can thus have from none to four lines.
      if (t.cClockStarts[c] == 0) continue;
      // A float holds whole milliseconds exactly up to 16777216, about 4.7 hours. Larger totals
      // may be rounded, so using double could change the last digits printed.
      float total = static_cast<float>(t.msClockTotal[c]);  // held in single precision
      // Index 0 prints as Clock(1). The average is per start, not per stop: 4500 ms over 3 starts
      // prints as 4.50 and 1.500. The key is taken straight from the record, and the precision
      // ends it after four characters.
      run.out->print<"Clock(%1d) %.4s %9ld %9ld %9.2f %9.3f\n">(
          c + 1, reinterpret_cast<const char*>(t.link.key), count(t.cClockStarts[c]),
          count(t.cClockStops[c]), total * 0.001,
          total / static_cast<float>(t.cClockStarts[c]) * 0.001);
    }
  });
}

// The calls set the order of the sections on the page. The last two check the header's flags
// themselves and print nothing when their flags are off, so no test is needed here.
void writeTransactionSections(Run& run) {
  writeTransactionsRun(run);
  writeSyncpoints(run);
  writeTransactionAttributes(run);
  writeCommunications(run);
  writeUserBuckets(run);
}

}  // namespace report
