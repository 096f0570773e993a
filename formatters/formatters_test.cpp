// Both trace listings on small traces built here, and the programs as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formatters/listing.h"
#include "vexa/testing.h"

namespace formatters {
namespace {

// Builds small traces in memory and compares the listings' text with exact expected lines, then
// runs the two programs in scratch directories. The record makers fill one TraceRecord each;
// list() sends them through heading, feedRecords and closing as the programs do, and body() strips
// heading and closing, so that timing() and tran() return one string per record. Line positions in
// the tests count from the 18 columns of time and PID that start a line. The program tests work on
// real files and check messages, exit codes and the report's content.
TraceRecord rec(uint16_t pid, uint16_t type, uint16_t code, int h, int m, int s, int hh,
                uint32_t value = 0) {
  TraceRecord r{};
  r.pid = pid;
  r.type = type;
  std::memcpy(r.value, &value, 4);
  r.hour = static_cast<uint8_t>(h);
  r.minutes = static_cast<uint8_t>(m);
  r.seconds = static_cast<uint8_t>(s);
  r.hundredths = static_cast<uint8_t>(hh);
  r.usMinor = code;
  return r;
}

// A task start or end: the code is the shared kTaskStartEnd and the type tells which of the two it
// is. The four bytes of value hold the tran id in place of a response code.
TraceRecord task(uint16_t pid, uint16_t type, const char* tran, int h, int m, int s, int hh) {
  TraceRecord r = rec(pid, type, frame::fn::kTaskStartEnd, h, m, s, hh);
  std::memcpy(r.value, tran, 4);
  return r;
}

// A resource record carries twelve characters instead of a code and a time: the name takes eight
// bytes from value on, the tran id four from usMinor on. The name must therefore be given
// blank-padded to eight.
TraceRecord res(uint16_t pid, const char* name, const char* tran) {
  TraceRecord r{};
  r.pid = pid;
  r.type = 3;
  std::memcpy(r.value, name, 8);
  std::memcpy(&r.usMinor, tran, 4);
  return r;
}

// L chooses the listing. The Output has no stream behind it, so the whole text can be read back at
// the end.
template <class L>
std::string list(const std::vector<TraceRecord>& records) {
  Output out(nullptr);
  L listing(&out);
  listing.heading();
  feedRecords(&listing, reinterpret_cast<const uint8_t*>(records.data()),
              records.size() * sizeof(TraceRecord));
  listing.closing();
  return out.text();
}

// The lines after the heading, without the closing notice.
std::vector<std::string> body(const std::string& text, const char* lastHeadingLine) {
  // If the heading line is missing, both searches give npos and the + 1 wraps to 0, so the whole
  // text comes back and the line counts in the tests fail.
  size_t at = text.find(lastHeadingLine);
  std::vector<std::string> lines;
  std::istringstream in(text.substr(text.find('\n', at) + 1));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The timing listing starts each record with a newline and its closing adds blank lines, so
  // empty lines are dropped at both ends, together with the closing notice.
  while (!lines.empty() && (lines.back().empty() || lines.back().find("End of") == 0))
    lines.pop_back();
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  return lines;
}

constexpr char kTimingLast[] =
    "                                                            time     time";
constexpr char kTranLast[] = "                                                     id       time";

std::vector<std::string> timing(const std::vector<TraceRecord>& r) {
  return body(list<TimingListing>(r), kTimingLast);
}
std::vector<std::string> tran(const std::vector<TraceRecord>& r) {
  return body(list<TransactionListing>(r), kTranLast);
}

// Without records no line is open, so the blank lines before the notice come from the end of the
// heading and the start of the closing alone.
TEST(TimingListing, EmptyTraceGivesHeadingAndClosing) {
  std::string text = list<TimingListing>({});
  EXPECT_EQ(text,
            "\n"
            "           Kelvor for ORVO for VEXA Version 2\n\n"
            "                            3318-250\n"
            "                           Version 1.2\n\n"
            "                    High level timing trace\n\n"
            "             All elapsed times in hundredths of a second\n\n"
            "    Time      PID  Type     Description                Component     EXEC\n"
            "                                                            time     time\n\n"
            "\n\nEnd of high level timing trace\n");
}

TEST(TimingListing, ExecEntryAndExitWithConditionAndElapsed) {
  auto lines = timing(
      {rec(27, 1, 40, 10, 0, 0, 0), res(27, "ACCTFILE", "T001"), rec(27, 2, 40, 10, 0, 1, 25, 13)});
  ASSERT_EQ(lines.size(), 3u);
  std::string entry = "10:00:00.00    27 Entry EXEC ORVO READ";
  entry.resize(18 + 41, ' ');
  EXPECT_EQ(lines[0], entry);  // a resource line follows: no fill is written for it
  EXPECT_EQ(lines[1], std::string(18 + 27, ' ') + "ACCTFILE  T001" + std::string(15, ' ') +
                          "********");  // 1.25 s later: 8 marks
  // The Exit text is padded to 34 columns, the condition is right-justified in 12 and the time in
  // 9: 18 + 34 + 12 + 9 = 73 characters. Nothing follows the last line, so it gets no fill.
  std::string exit = "10:00:01.25       Exit EXEC ORVO READ";
  exit.resize(18 + 34, ' ');
  EXPECT_EQ(lines[2], exit + "      NOTFND" + "     1.25");
  EXPECT_EQ(lines[2].size(), 73u);  // the EXEC time ends at column 72
}

TEST(TimingListing, GapMarksAtTheEndOfTheLineBefore) {
  struct Case {
    int hundredths;
    size_t marks;
  };
  // One mark stands for 15 whole hundredths: 14 gives none, 30 gives two, 150 gives ten, and 2000
  // would give 133 but stops at ten.
  for (Case k : {Case{14, 0}, Case{30, 2}, Case{150, 10}, Case{2000, 10}}) {
    auto lines = timing(
        {rec(5, 1, 10, 10, 0, 0, 0), rec(5, 1, 11, 10, 0, k.hundredths / 100, k.hundredths % 100)});
    ASSERT_EQ(lines.size(), 2u);
    // 74 is 18 columns of time and PID, 41 of Entry text and 15 of fill; the marks start right
    // after them.
    EXPECT_EQ(lines[0].size(), 74 + k.marks) << k.hundredths;
    EXPECT_EQ(lines[0].substr(74), std::string(k.marks, '*')) << k.hundredths;
  }
}

TEST(TimingListing, ComponentExitUnknownsTrapsAndZeroTime) {
  auto lines = timing({
      rec(5, 1, 517, 10, 0, 0, 0),
      rec(5, 2, 517, 0, 0, 0, 0),  // reads 00:00:00.00: takes the previous time
      rec(5, frame::kCallEntry, frame::fn::kTrap, 10, 0, 0, 50),
      rec(5, frame::kCallExit, frame::fn::kTrap, 10, 0, 0, 50),
      rec(5, 1, 999, 10, 0, 0, 50),
      rec(5, 2, 999, 10, 0, 0, 50),
      rec(5, 2, 40, 10, 0, 0, 50, 52),  // nothing pending; 52 has no condition name
      rec(5, 7, 0, 10, 0, 0, 50),
  });
  ASSERT_EQ(lines.size(), 8u);
  std::string exit = "00:00:00.00       Exit FM GET EQUAL";
  exit.resize(18 + 37, ' ');
  // The exit's zero time counts as 10:00:00.00, hence 0.00 elapsed, though the line still shows
  // the zeros. The trap half a second later adds 50 / 15 = 3 marks after the ten blanks of a
  // component exit.
  EXPECT_EQ(lines[1], exit + "     0.00" + std::string(10, ' ') + "***");
  EXPECT_EQ(lines[2].substr(18), "Entry TRAP" + std::string(31, '!') + std::string(15, ' '));
  EXPECT_EQ(lines[3].substr(18), "Exit TRAP" + std::string(28, '!') + "     0.00 ");
  EXPECT_EQ(lines[4].substr(18), "Unknown Entry value    999 " + std::string(15, ' '));
  EXPECT_EQ(lines[5].substr(18), "Unknown Exit value    999      0.00 ");
  // Response 52 leaves out the condition's 12 columns altogether. No fill follows either, because
  // the next record is neither an entry nor an exit.
  std::string reset = "Exit EXEC ORVO READ";
  reset.resize(34, ' ');
  EXPECT_EQ(lines[6].substr(18), reset + "       Stack reset");
  EXPECT_EQ(lines[7].substr(18), "Input not Entry, Exit09 or Exit, value=7");
}

// Entries of two processes overlap: each exit must be compared with its own process's pending
// entry, not with the latest one in the trace. The mismatched exit uses up process 2's entry, so
// its next exit finds nothing pending.
TEST(TimingListing, NestingPerProcessAndMismatch) {
  auto lines = timing({
      rec(1, 1, 40, 10, 0, 0, 0),
      rec(2, 1, 41, 10, 0, 0, 10),
      rec(1, 2, 40, 10, 0, 0, 20, 0),  // process 1's READ is still pending
      rec(2, 2, 40, 10, 0, 0, 30, 0),  // process 2 had WRITE pending
      rec(2, 2, 11, 10, 0, 0, 40, 92),
  });
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[2].find("          OK     0.20"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("Stack mismatch, Stack number=41, Input=40"), std::string::npos);
  // The one name too long to pad gets a single blank; 92 prints no condition.
  EXPECT_EQ(lines[4].substr(18), "Exit EXEC ORVO INQUIRE TRANSACTION        Stack reset");
}

TEST(TimingListing, TaskLinesAndManyProcesses) {
  std::vector<TraceRecord> r{task(9, 1, "KLV1", 10, 0, 0, 0), res(9, "KLVMMDSP", "KLV1"),
                             task(9, 2, "KLV1", 10, 0, 1, 0)};
  auto lines = timing(r);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(18, 41), "Entry Task Initiation      <<<<<<<<  KLV1");
  // The id in the exit line comes from the resource record before it; in this listing the task's
  // start does not store one.
  EXPECT_EQ(lines[2].substr(18), "Exit Task Termination      >>>>>>>>       KLV1     1.00");

  // Far more processes than any fixed table: every one keeps its own pending entry.
  std::vector<TraceRecord> many;
  for (uint16_t pid = 1; pid <= 300; ++pid) many.push_back(rec(pid, 1, 40, 10, 0, 0, 0));
  for (uint16_t pid = 1; pid <= 300; ++pid) many.push_back(rec(pid, 2, 40, 10, 0, 0, 5));
  auto manyLines = timing(many);
  ASSERT_EQ(manyLines.size(), 600u);
  for (size_t i = 300; i < 600; ++i)
    ASSERT_EQ(manyLines[i].substr(52, 21), "          OK     0.05") << i;
}

// Two starts of process 5 are pending at once, at 10:00:01 and 10:00:02. The exit at 10:00:03
// takes the later one (1.00), the exit at 10:00:05 the earlier one (4.00). The T001 pair crosses
// the hour: 59.90 to 00.15 is 0.25.
TEST(TransactionListing, TasksPairAcrossMidsecondAndRepeatedStarts) {
  auto lines = tran({
      task(4, 2, "T000", 9, 59, 59, 0),  // tran id never set: empty
      task(4, 1, "T001", 9, 59, 59, 90),
      task(4, 2, "T001", 10, 0, 0, 15),
      task(5, 1, "T002", 10, 0, 1, 0),
      task(5, 1, "T003", 10, 0, 2, 0),
      task(5, 2, "T003", 10, 0, 3, 0),
      res(5, "PROGA\x01  ", "T009"),
      task(5, 2, "T003", 10, 0, 5, 0),
      rec(5, 1, 40, 10, 0, 6, 0),
      rec(5, 2, 41, 10, 0, 6, 0),
  });
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "09:59:59.00     4 Exit Task Termination  >>>>>>>>       Stack reset");
  EXPECT_EQ(lines[1], "09:59:59.90       Entry Task Initiation  <<<<<<<<  T001");
  EXPECT_EQ(lines[2], "10:00:00.15       Exit Task Termination  >>>>>>>>  T001        0.25");
  EXPECT_EQ(lines[5].substr(51), "T003        1.00");  // paired with the later start
  // The unprintable byte in the name is shown as a dot. The record's T009 also replaces the
  // process's tran id, which the next exit prints.
  EXPECT_EQ(lines[6], std::string(18 + 23, ' ') + "PROGA.    T009");
  EXPECT_EQ(lines[7].substr(51), "T009        4.00");  // the earlier start
  EXPECT_EQ(lines[8].substr(18), "Entry default       40 ");
  EXPECT_EQ(lines[9].substr(18), "Exit default       41 Stack mismatch, Stack number=40, Input=41");
}

// ---- the programs ----

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program text may carry arguments and redirections, since a shell runs it. A prefix in
// `before` must end with a blank.
std::string run(const std::string& dir, const char* program, int* rc, const char* before = "") {
  return testing_support::runCommand("cd '" + dir + "' && " + before + KELVOR_BIN_DIR "/" + program,
                                     rc);
}

// The input is opened first, so a missing trace must not leave an empty report behind.
TEST(FormatterPrograms, MissingFilesAreReportedAndNothingIsWritten) {
  testing_support::ScratchDir dir;
  int rc;
  EXPECT_EQ(run(dir.path(), "klvdksin", &rc), "Unable to open input file \"klvstats.trc\"\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(run(dir.path(), "klvtrsin", &rc), "Unable to open input file \"klvstats.trn\"\n");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(access(dir.file("klvstats.rpt").c_str(), F_OK), 0);

  // An empty trace can be opened, which lets the run get as far as the report.
  std::ofstream(dir.file("klvstats.trc")) << "";
  mkdir(dir.file("klvstats.rpt").c_str(), 0755);  // cannot be opened for appending
  EXPECT_EQ(run(dir.path(), "klvdksin", &rc), "Unable to open output file \"klvstats.rpt\"\n");
  EXPECT_EQ(rc, 1);

  // Neither takes arguments.
  EXPECT_EQ(run(dir.path(), "klvdksin extra 2>&1", &rc),
            "usage: klvdksin (no arguments; run in the server's directory)\n");
  // Exit code 2 means wrong usage, 1 a file that could not be opened. The usage goes to stderr,
  // hence the 2>&1 in these commands.
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(run(dir.path(), "klvtrsin klvstats.trn 2>&1", &rc),
            "usage: klvtrsin (no arguments; run in the server's directory)\n");
  EXPECT_EQ(rc, 2);
}

// Links and special files under the system's own names are neither read nor written through.
TEST(FormatterPrograms, LinksAndSpecialFilesAreRefused) {
  testing_support::ScratchDir dir;
  int rc;
  // Read through the link, the input would never end. The timeout stops such a run with a code
  // other than 1, so the test fails instead of hanging.
  ASSERT_EQ(symlink("/dev/zero", dir.file("klvstats.trc").c_str()), 0);
  EXPECT_EQ(run(dir.path(), "klvdksin", &rc, "timeout 10 "),
            "Unable to open input file \"klvstats.trc\"\n");
  EXPECT_EQ(rc, 1);
  // A plain open of a FIFO for reading waits for a writer, and there is none here.
  ASSERT_EQ(mkfifo(dir.file("klvstats.trn").c_str(), 0600), 0);
  EXPECT_EQ(run(dir.path(), "klvtrsin", &rc, "timeout 10 "),
            "Unable to open input file \"klvstats.trn\"\n");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(access(dir.file("klvstats.rpt").c_str(), F_OK), 0);

  unlink(dir.file("klvstats.trc").c_str());
  std::ofstream(dir.file("klvstats.trc")) << "";
  std::ofstream(dir.file("elsewhere.txt")) << "keep\n";
  // Appending through the link would change elsewhere.txt, so its content is checked after the
  // refusal.
  ASSERT_EQ(symlink(dir.file("elsewhere.txt").c_str(), dir.file("klvstats.rpt").c_str()), 0);
  EXPECT_EQ(run(dir.path(), "klvdksin", &rc), "Unable to open output file \"klvstats.rpt\"\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(readAll(dir.file("elsewhere.txt")), "keep\n");
}

TEST(FormatterPrograms, AppendWholeRecordsOfATruncatedTrace) {
  testing_support::ScratchDir dir;
  std::vector<TraceRecord> r{rec(3, 1, 40, 10, 0, 0, 0), rec(3, 2, 40, 10, 0, 0, 7)};
  {
    // The inner block closes both files before the programs read them. The trace holds two 16-byte
    // records and three stray bytes.
    std::ofstream f(dir.file("klvstats.trc"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(r.data()), 32);
    f.write("\x03\x00\x02", 3);  // a run that ended mid-write
    std::ofstream t(dir.file("klvstats.trn"), std::ios::binary);
    t.write(reinterpret_cast<const char*>(r.data()), 32);
  }
  std::ofstream(dir.file("klvstats.rpt")) << "earlier listing\n";
  int rc;
  EXPECT_EQ(run(dir.path(), "klvdksin", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run(dir.path(), "klvtrsin", &rc), "");
  std::string report = readAll(dir.file("klvstats.rpt"));
  EXPECT_EQ(report.find("earlier listing\n"), 0u);
  // 16 is the length of the earlier text with its newline. Both listings must follow it in the
  // order of the runs, with nothing printed for the stray bytes.
  EXPECT_EQ(report.substr(16), list<TimingListing>(r) + list<TransactionListing>(r));
}

}  // namespace
}  // namespace formatters
