// The sample bank end to end: a fresh region, the demo's workload at a small size through the
// running server with both traces on, an on-demand report, the shutdown report and both trace
// listings. Every count of the last report is checked against what the driver submitted and
// what the bank's programs are known to do with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vexa/testing.h"

namespace {

const std::string kBin = KELVOR_BIN_DIR;
const std::string kSource = KELVOR_SOURCE_DIR;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  for (std::string w; s >> w;) out.push_back(w);
  return out;
}

// Runs a command in the shell; its output, and its exit code in *rc.
std::string run(const std::string& command, int* rc) {
  return testing_support::runCommand(command + " 2>&1", rc);
}

// The rows of a report table: after the line that holds `title` (from line *at on), the
// header `header`, then the rows up to "Totals", keyed by their first `keyWords` words
// joined with a blank; the values are the numbers that follow (a table without totals ends at
// the line holding `end`). *at moves past the table.
using Table = std::map<std::string, std::vector<double>>;
Table table(const std::vector<std::string>& report, size_t* at, const std::string& title,
            const std::string& header, int keyWords, const std::string& end = "Totals") {
  Table rows;
  size_t i = *at;
  while (i < report.size() && report[i].find(title) == std::string::npos) ++i;
  while (i < report.size() && report[i].find(header) == std::string::npos) ++i;
  for (++i; i < report.size() && report[i].find(end) == std::string::npos; ++i) {
    std::vector<std::string> w = words(report[i]);
    if (static_cast<int>(w.size()) <= keyWords) continue;
    std::string key;
    size_t first = static_cast<size_t>(keyWords);
    for (size_t k = 0; k < first; ++k) key += (k ? " " : "") + w[k];
    // A resource row may carry the remote flag "R" after its key.
    if (w[first] == "R") ++first;
    std::vector<double> values;
    bool numeric = true;
    for (size_t k = first; k < w.size() && numeric; ++k) {
      char* end;
      double v = std::strtod(w[k].c_str(), &end);
      if (*end != '\0')
        numeric = false;
      else
        values.push_back(v);
    }
    if (numeric && !values.empty()) rows[key] = values;
  }
  *at = i;
  return rows;
}

// A table value, 0 when the row is absent (the report leaves out rows of nothing).
double cell(const Table& t, const std::string& key, size_t column) {
  auto it = t.find(key);
  return it == t.end() || column >= it->second.size() ? 0 : it->second[column];
}

// What orvo load's summary says of one transaction.
struct Submitted {
  long submitted = 0, ended = 0, abended = 0, notRun = 0;
};

std::map<std::string, Submitted> summary(const std::string& out) {
  std::map<std::string, Submitted> s;
  bool on = false;
  for (const std::string& l : lines(out)) {
    std::vector<std::string> w = words(l);
    if (!w.empty() && w[0] == "Xactn")
      on = true;
    else if (on && w.size() == 7 && w[0] != "total")
      s[w[0]] = {std::stol(w[1]), std::stol(w[2]), std::stol(w[3]), std::stol(w[4])};
  }
  return s;
}

// The sample bank in a fresh region: its definitions, and that many accounts and customers
// generated and loaded.
void makeBank(const std::string& region, int accounts, int customers) {
  setenv("ORVO_PROGRAMS", KELVOR_SAMPLES_DIR, 1);
  int rc;
  std::string out =
      run(kBin + "/orvo define " + region + " " + kSource + "/samples/bank.toml", &rc);
  ASSERT_EQ(rc, 0) << out;
  out = run(kBin + "/bankgen " + std::to_string(accounts) + " " + std::to_string(customers) + " " +
                region,
            &rc);
  ASSERT_EQ(rc, 0) << out;
  for (const char* f : {"account", "customer"}) {
    out = run(kBin + "/recmgr load " + region + "/data/" + f + ".dat " + region + "/" + f + ".txt",
              &rc);
    ASSERT_EQ(rc, 0) << out;
  }
}

// The server of the test's region, stopped at the end whatever happened.
struct Server {
  std::string region;
  bool running = false;
  ~Server() {
    int rc;
    if (running) run(kBin + "/orvo stop " + region, &rc);
  }
};

// A region whose files cannot grow (a file-size limit, its signal ignored): payments and an
// opening are either told done and then found done, exactly once, or told that they failed
// (an abend) and change nothing. A payment's unit spans the account file and the log queue:
// its journal copies fit where the account file's pages do not, so it is committed in its
// copies and the account file takes it at its next open.
TEST(SampleBank, OnARegionThatCannotGrowWhatIsToldDoneIsDoneAndNothingElse) {
  testing_support::ScopedNamespace ns("bankfull");
  testing_support::ScratchDir dir;
  const std::string region = dir.path();
  ASSERT_NO_FATAL_FAILURE(makeBank(region, 50, 20));
  int rc;
  std::string out;
  const std::string account = lines(readFile(region + "/account.txt")).at(0).substr(0, 10);
  const std::string customer = lines(readFile(region + "/customer.txt")).at(0).substr(0, 8);
  // The account's balance in cents and whether the new account exists, as a fresh process
  // sees them (its opens settle what a unit of work left to its files).
  auto balance = [&] {
    for (const std::string& l :
         lines(run(kBin + "/recmgr list " + region + "/data/account.dat", &rc)))
      if (l.rfind(account, 0) == 0) return std::stol(l.substr(19, 12));
    return -1L;
  };
  auto opened = [&] {
    return run(kBin + "/recmgr list " + region + "/data/account.dat", &rc).find("N000000007") !=
           std::string::npos;
  };
  auto exec = [&](const std::string& line, int* code) {
    return run("bash -c \"ulimit -f 16; trap '' XFSZ; " + kBin + "/orvo exec " + region + " " +
                   line.substr(0, 4) + " '" + line + "'\"",
               code);
  };
  long expected = balance();
  ASSERT_GT(expected, 0);
  int failed = 0;
  for (int i = 0; i < 4; ++i) {
    out = exec("UPDT " + account + " -1250", &rc);
    if (rc == 0) {
      EXPECT_NE(out.find("new balance"), std::string::npos) << out;
      expected -= 1250;
    } else {
      ++failed;
      EXPECT_EQ(rc, 3) << out;
      // The commit's abend, or the program's own when the file refuses the write outright
      // (it still has to take a unit that is committed in its journal copies).
      EXPECT_TRUE(out.find("abended with code ORCF") != std::string::npos ||
                  out.find("abended with code AREW") != std::string::npos)
          << out;
      EXPECT_EQ(out.find("new balance"), std::string::npos) << out;
    }
    // A fresh process sees each payment as it was reported (its open settles the file).
    EXPECT_EQ(balance(), expected) << "after payment " << i << ":\n" << out;
  }
  out = exec("OPEN N000000007 " + customer + " SAVINGS", &rc);
  bool toldOpened = rc == 0;
  failed += !toldOpened;
  EXPECT_EQ(balance(), expected);
  EXPECT_EQ(opened(), toldOpened) << out;
  EXPECT_GT(failed + (readFile(region + "/console.log").find("could not take it yet") !=
                      std::string::npos),
            0)
      << "the limit never stopped a commit";
}

TEST(SampleBank, EveryCountOfTheReportIsWhatTheWorkloadDid) {
  testing_support::ScopedNamespace ns("bank");
  testing_support::ScratchDir dir;
  const std::string region = dir.path();
  ASSERT_NO_FATAL_FAILURE(makeBank(region, 4000, 1500));
  int rc;
  std::string out;
  std::ofstream(region + "/klvstats.ini") << "/TR /XN\n";

  Server server{region};
  out = run(kBin + "/orvo start " + region + " --workers 4", &rc);
  ASSERT_EQ(rc, 0) << out;
  server.running = true;
  // The demo's workload and the clock sample KLVA, whose clock mistakes fill klvstats.err.
  out = run(kBin + "/orvo load " + region + " --workload " + kSource +
                "/samples/workload.toml --mix INQY=40,UPDT=25,BRWS=15,OPEN=10,ACSC=10,KLVA=2"
                " --tasks 400 --terminals 4 --seed 7",
            &rc);
  ASSERT_EQ(rc, 0) << out;
  std::map<std::string, Submitted> load = summary(out);
  // The STARTs the programs made (statements, batch runs) run before the server stops, which
  // runs no waiting START: until none waits and no task is active.
  bool settled = false;
  for (int i = 0; i < 200 && !settled; ++i) {
    std::string status = run(kBin + "/orvo status " + region, &rc);
    std::string waiting = run(kBin + "/recmgr list " + region + "/ICSTARTS | wc -l", &rc);
    settled = status.find("0 queued, 0 active") != std::string::npos && std::stol(waiting) == 0;
    if (!settled) usleep(50000);
  }
  ASSERT_TRUE(settled) << "the STARTed tasks did not all run";
  out = run(kBin + "/orvo submit " + region + " 'REPT e2e check'", &rc);
  ASSERT_EQ(rc, 0) << out;
  out = run(kBin + "/orvo stop " + region, &rc);
  ASSERT_EQ(rc, 0) << out;
  server.running = false;

  auto n = [&](const char* id) { return static_cast<double>(load[id].submitted); };
  const double inqy = n("INQY"), updt = n("UPDT"), brws = n("BRWS"), open = n("OPEN"),
               acsc = n("ACSC"), klva = n("KLVA");
  const double updtEnded = static_cast<double>(load["UPDT"].ended);
  const double frozen = static_cast<double>(load["UPDT"].abended);
  ASSERT_GT(inqy * updt * brws * open * acsc * klva, 0) << "every transaction of the mix ran";
  for (auto& [id, s] : load) {
    EXPECT_EQ(s.notRun, 0) << id;
    EXPECT_EQ(s.ended + s.abended, s.submitted) << id;
    if (id != "UPDT" && id != "KLVA") {
      EXPECT_EQ(s.abended, 0) << id;
    }
  }
  EXPECT_EQ(load["KLVA"].abended, load["KLVA"].submitted);
  // Each account screen conversation is three tasks: the empty map, one look-up, PF3.
  ASSERT_EQ(static_cast<long>(acsc) % 3, 0);
  const double lookups = acsc / 3;
  // Updates left on the log queue when the server stopped, not yet read by ALOG.
  out = run(kBin + "/recmgr list " + region + "/TDQUEUES | grep -c ACLG", &rc);
  const double leftOnLog = std::stod(out);

  // The last report is the shutdown report; the one before it is the one on demand.
  std::vector<std::string> all = lines(readFile(region + "/klvstats.dat"));
  size_t last = 0;
  int reports = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].find("Transactions run") != std::string::npos) last = i, ++reports;
  ASSERT_EQ(reports, 2);
  EXPECT_NE(readFile(region + "/klvstats.dat").find("e2e check"), std::string::npos);
  std::vector<std::string> report(all.begin() + static_cast<long>(last) - 1, all.end());

  size_t at = 0;
  Table runs = table(report, &at, "Transactions run", "Transaction     Times   Percent", 1);
  Table abended = table(report, &at, "Transaction     Times     Times Syncpoint", "name", 1);
  const double alog = cell(runs, "ALOG", 0);
  const std::map<std::string, double> expectRuns = {{"INQY", inqy}, {"UPDT", updt}, {"BRWS", brws},
                                                    {"OPEN", open}, {"ACSC", acsc}, {"KLVA", klva},
                                                    {"STMT", open}, {"REPT", 1},    {"PLTI", 1},
                                                    {"KLV1", 1},    {"PLTS", 1}};
  for (auto& [id, count] : expectRuns) EXPECT_EQ(cell(runs, id, 0), count) << id;
  EXPECT_EQ(runs.size(), expectRuns.size() + (alog > 0 ? 1 : 0));
  if (updtEnded >= 20) {
    EXPECT_GE(alog, 1);  // the log queue's trigger level is 20
  }
  for (auto& [id, row] : abended) {
    double expected = id == "UPDT" ? frozen : id == "KLVA" ? klva : 0;
    EXPECT_EQ(row[1], expected) << id << " abends";
    EXPECT_EQ(row[2], id == "UPDT" ? updtEnded : 0) << id << " syncpoints";
  }

  // The bank's clocks: 1 around an update, 2 around a browse, 3 around a statement.
  Table clocks = table(report, &at, "User Buckets", "started   stopped", 2, "File Control");
  for (auto [key, count] : {std::pair{"Clock(1) UPDT", updtEnded}, std::pair{"Clock(2) BRWS", brws},
                            std::pair{"Clock(3) STMT", open}}) {
    EXPECT_EQ(cell(clocks, key, 0), count) << key << " started";
    EXPECT_EQ(cell(clocks, key, 1), count) << key << " stopped";
  }
  Table files = table(report, &at, "File Control", "Xactn R      Read     Write   Rewrite", 2);
  const std::map<std::string, std::vector<double>> expectFiles = {
      {"ACCOUNT INQY", {inqy, 0, 0}},
      {"CUSTOMER INQY", {inqy, 0, 0}},
      {"ACCOUNT UPDT", {updt, 0, updtEnded}},
      {"ACCOUNT OPEN", {0, open, 0}},
      {"CUSTOMER OPEN", {open, 0, 0}},
      {"ACCOUNT STMT", {open, 0, 0}},
      {"ACCOUNT ACSC", {lookups, 0, 0}},
      {"CUSTOMER ACSC", {lookups, 0, 0}},
      {"ACCOUNT BRWS", {0, 0, 0}}};
  for (auto& [key, v] : expectFiles)
    for (size_t c = 0; c < v.size(); ++c) EXPECT_EQ(cell(files, key, c), v[c]) << key << " " << c;
  Table browse = table(report, &at, "Start      Read      Read     Reset       End", "name", 2);
  EXPECT_EQ(cell(browse, "ACCOUNT BRWS", 0), brws);
  EXPECT_EQ(cell(browse, "ACCOUNT BRWS", 1), 20 * brws);
  EXPECT_EQ(cell(browse, "ACCOUNT BRWS", 4), brws);
  for (auto& [key, row] : browse)
    if (key.rfind("ACCOUNT ", 0) == 0 && key != "ACCOUNT BRWS") {
      EXPECT_EQ(row[0] + row[1] + row[2] + row[3] + row[4], 0) << key;
    }

  Table ts = table(report, &at, "Temporary storage", "Xactn     Readq    Writeq   Deleteq", 2);
  EXPECT_EQ(cell(ts, "ACCTPAD BRWS", 1), brws);
  EXPECT_EQ(cell(ts, "STMTPAD STMT", 1), open);
  EXPECT_EQ(cell(ts, "LOGTOTAL ALOG", 1), alog);
  EXPECT_EQ(ts.size(), alog > 0 ? 3u : 2u);
  Table td = table(report, &at, "Transient data", "Xactn     Readq    Writeq   Deleteq", 2);
  EXPECT_EQ(cell(td, "ACLG UPDT", 1), updtEnded);
  // ALOG reads every item it finds, then once more to learn that the queue is empty.
  EXPECT_EQ(cell(td, "ACLG ALOG", 0), updtEnded - leftOnLog + alog);

  Table ic = table(report, &at, "Interval control", "Xactn     Start  Retrieve    Cancel", 2);
  EXPECT_EQ(cell(ic, "STMT OPEN", 0), open);
  EXPECT_EQ(cell(ic, "STMT STMT", 1), open);
  EXPECT_EQ(cell(ic, "KLV1 PLTI", 0), 1);

  Table pc = table(report, &at, "Program control", "time", 2);
  // Runs of each program under each transaction, the LINKs it made and the XCTLs to it.
  const std::map<std::string, std::vector<double>> expectPrograms = {
      {"ACCTINQ INQY", {inqy, inqy, 0}},
      {"ACCTFMT INQY", {inqy, 0, 0}},
      {"ACCTUPD UPDT", {updt, updtEnded, 0}},
      {"ACCTFMT UPDT", {updtEnded, 0, 0}},
      {"ACCTBRW BRWS", {brws, 0, 0}},
      {"ACCTOPN OPEN", {open, 0, 0}},
      {"ACCTNEW OPEN", {open, 0, open}},
      {"ACCTSTM STMT", {open, open, 0}},
      {"ACCTFMT STMT", {open, 0, 0}},
      {"ACCTSCR ACSC", {acsc, lookups, 0}},
      {"ACCTFMT ACSC", {lookups, 0, 0}},
      {"ACCTLOG ALOG", {alog, 0, 0}},
      {"ACCTRPT REPT", {1, 1, 0}},
      {"KLVPLTSD REPT", {1, 0, 0}},
      {"KLVABEND KLVA", {klva, 0, 0}}};
  for (auto& [key, v] : expectPrograms) {
    EXPECT_EQ(cell(pc, key, 0), v[0]) << key << " runs";
    EXPECT_EQ(cell(pc, key, 2), v[1]) << key << " links";
    EXPECT_EQ(cell(pc, key, 4), v[2]) << key << " xctls";
  }

  Table ab = table(report, &at, "Abend control", "code", 3);
  EXPECT_EQ(cell(ab, "ACCTUPD UPDT AFRZ", 0), frozen);
  EXPECT_EQ(cell(ab, "KLVABEND KLVA KLVX", 0), klva);
  EXPECT_EQ(ab.size(), frozen > 0 ? 2u : 1u);

  // klvstats.err: the clock sample's six lines for each of its runs, and nothing else.
  const std::vector<std::string> clockLines = {
      "KLVCLOCK Clock number 4 not started before a stop, ignored, in transaction KLVA",
      "KLVCLOCK Non valid action X passed to clock number 2, ignored, in transaction KLVA",
      "KLVCLOCK Clock number 7 out of range 1-4 in transaction KLVA",
      "KLVCLOCK Clock number 3 not stopped before a start, not reset, in transaction KLVA",
      "ORXDKSIN Clock number 1 not stopped before end of transaction KLVA, added",
      "ORXDKSIN Clock number 3 not stopped before end of transaction KLVA, added"};
  std::map<std::string, double> errors;
  for (const std::string& l : lines(readFile(region + "/klvstats.err"))) ++errors[l];
  EXPECT_EQ(errors.size(), clockLines.size());
  for (const std::string& l : clockLines) EXPECT_EQ(errors[l], klva) << l;

  // The listings.
  out = run("cd " + region + " && " + kBin + "/klvdksin && " + kBin + "/klvtrsin", &rc);
  ASSERT_EQ(rc, 0) << out;
  std::vector<std::string> rpt = lines(readFile(region + "/klvstats.rpt"));
  struct stat trc, trn;
  ASSERT_EQ(stat((region + "/klvstats.trc").c_str(), &trc), 0);
  ASSERT_EQ(stat((region + "/klvstats.trn").c_str(), &trn), 0);
  // One listing line per timing record: between the column heads and the end line.
  size_t i = 0;
  while (i < rpt.size() && rpt[i].find("High level timing trace") == std::string::npos) ++i;
  while (i < rpt.size() && rpt[i].find("    Time      PID") == std::string::npos) ++i;
  long timingLines = 0;
  for (i += 2; i < rpt.size() && rpt[i].find("End of high level timing trace") == std::string::npos;
       ++i)
    if (!rpt[i].empty()) ++timingLines;
  EXPECT_GT(trc.st_size, 0);
  EXPECT_EQ(timingLines, trc.st_size / 16);

  // The transaction listing: every start has its end in the same process, with the same id;
  // only the last start of a process may still wait for its end in the buffer the run left.
  while (i < rpt.size() && rpt[i].find("High level transaction trace") == std::string::npos) ++i;
  while (i < rpt.size() && rpt[i].find("    Time      PID") == std::string::npos) ++i;
  std::map<std::string, std::string> open_;  // process -> transaction started there
  std::string pid;
  long records = 0, pairs = 0;
  for (i += 2;
       i < rpt.size() && rpt[i].find("End of high level transaction trace") == std::string::npos;
       ++i) {
    const std::string& l = rpt[i];
    if (l.size() < 24) continue;
    std::string p = l.substr(12, 5);
    if (p.find_first_not_of(' ') != std::string::npos) pid = p;
    std::vector<std::string> w = words(l.substr(18));
    ASSERT_GE(w.size(), 5u) << l;
    ++records;
    if (w[0] == "Entry") {
      EXPECT_EQ(open_.count(pid), 0u) << "a second start in process " << pid << ": " << l;
      open_[pid] = w[4];
    } else {
      ASSERT_EQ(w[0], "Exit") << l;
      ASSERT_EQ(open_.count(pid), 1u) << "an end without its start: " << l;
      EXPECT_EQ(open_[pid], w[4]) << l;
      open_.erase(pid);
      ++pairs;
    }
  }
  EXPECT_EQ(records, trn.st_size / 16);
  EXPECT_GT(pairs, 0);
  EXPECT_LE(open_.size(), 5u);  // at most one per process: the supervisor and 4 workers
}

}  // namespace
