// KLVPLTSD run by the server: a workload's exact counts in the report, reports asked for at
// the same time, an unknown machine, klvbtren's end figures.
//
// The server here is the task engine (host::Region): each request runs as a task in a process
// of its own, like a worker, while the test holds the statistics area as the running server
// does. RegionUnderTest is the only part that knows how requests reach the server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "area/area_testing.h"
#include "area/testing.h"
#include "host/definitions.h"
#include "host/engine.h"
#include "recmgr/recmgr.h"

namespace {

constexpr char kNotice[] = "\n\nKelvor 1.2, the performance monitor of the ORVO server\n";
constexpr char kTitle[] = "\n\n               ORVO for VEXA Version ";

// A region with its definitions and four customers, and a server holding its statistics
// area, filled with the definitions the start-up program would copy there.
class RegionUnderTest {
 public:
  RegionUnderTest() {
    host::Definitions d;
    std::string error;
    ok_ = host::loadDefinitions(KELVOR_SOURCE_DIR "/report/testprogs/region.toml", &d, &error) &&
          host::writeDefinitionFile(dir.path(), d, &error);
    EXPECT_TRUE(ok_) << error;
    uint8_t pos[recmgr::kPositionBlockSize] = {};
    std::string data = dir.file("data/customer.dat");
    EXPECT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(), 0, -1), 0);
    for (const char* k : {"C001", "C002", "C003", "C004"}) {
      char r[41];
      std::snprintf(r, sizeof r, "%-4s customer %-26s", k, k);
      uint16_t len = 40;
      EXPECT_EQ(recmgr::btrcall(recmgr::kInsert, pos, r, &len, nullptr, 0, -1), 0);
    }
    recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR ":" KELVOR_LIB_DIR, 1);
    setenv("VEXA_PATH", KELVOR_BIN_DIR, 1);

    const area::Area& a = server.a;
    std::memcpy(a.header()->achSysid, "LOCL", 4);
    uint8_t key[area::kKeyLen];
    area::makeKey(key, "CUSTOMER", 8, nullptr);
    auto* f = a.as<area::FileDefRecord>(area::find_or_insert(a, area::kFileDefList, key));
    std::snprintf(f->achLocation, sizeof f->achLocation, "data/customer.dat");
    std::memcpy(f->achSysid, "LOCL", 4);
  }

  // Runs one request as a task and then the tasks it started; returns when all have ended.
  void submit(const std::string& tranid, const std::string& data) { wait(start(tranid, data)); }

  // The same without waiting: the process serving the request.
  pid_t start(const std::string& tranid, const std::string& data) {
    const std::string region = dir.path();
    return testing_support::startChild([=] {
      host::Region r;
      std::string error;
      if (!r.open(region, &error)) return 1;
      host::TaskRequest req;
      req.tranid = tranid;
      req.code = host::StartCode::kTerminalData;
      req.data = data;
      host::TaskResult result = r.run(req);
      r.runStarted();
      return result.ran ? 0 : 1;
    });
  }
  void wait(pid_t serving) { EXPECT_EQ(testing_support::waitChild(serving), 0); }

  std::string file(const std::string& name) const {
    std::ifstream f(dir.file(name));
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  bool ok() const { return ok_; }

  testing_support::ScopedNamespace ns{"rptsrv"};
  testing_support::ScratchDir dir;
  testing_support::TestArea server;

 private:
  bool ok_ = false;
};

// The blank-separated fields of the first line of `text` that begins with `start`, empty
// when there is none.
std::vector<std::string> fields(const std::string& text, const std::string& start) {
  size_t at = text.find("\n" + start);
  if (at == std::string::npos) return {};
  ++at;
  std::istringstream line(text.substr(at, text.find('\n', at) - at));
  std::vector<std::string> out;
  for (std::string w; line >> w;) out.push_back(w);
  return out;
}

using Fields = std::vector<std::string>;

// The text of a section: from its title to the next blank line followed by a title.
std::string section(const std::string& report, const std::string& title, const std::string& next) {
  size_t from = report.find(title);
  if (from == std::string::npos) return {};
  size_t to = report.find(next, from + title.size());
  return report.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST(ReportThroughTheServer, ShutdownReportHasTheWorkloadsExactCounts) {
  RegionUnderTest region;
  ASSERT_TRUE(region.ok());
  region.submit("TSTM", "");  // reads, browses, queues, LINK, START, XCTL, abend TSTX
  region.submit("RPT1", "Standard PLTSD processing");
  std::string r = region.file("klvstats.dat");
  ASSERT_EQ(r.rfind(kTitle, 0), 0u) << r;

  std::string runs = section(r, "\nTransactions run\n", "Totals");
  EXPECT_EQ(fields(runs, "         TSTM").at(1), "1") << runs;
  EXPECT_EQ(fields(runs, "         TSTS").at(1), "2") << runs;  // "later", then "again"
  std::string sync = section(r, "Syncpoint\n", "Totals");
  EXPECT_EQ(fields(sync, "         TSTM"),
            (Fields{"TSTM", "1", "1", "1", fields(sync, "         TSTM").at(4), "0"}))
      << sync;
  std::string attributes = section(r, "\n  Transaction attributes\n", "\nFile Control\n");
  EXPECT_EQ(fields(attributes, "         TSTM").at(0), "TSTM");

  std::string files = section(r, "\nFile Control\n\n", "\nProgram control\n");
  // READ 1; browses: start 1, read next 3, read previous 0, reset 0, end 1.
  EXPECT_EQ(fields(files, "CUSTOMER TSTM"), (Fields{"CUSTOMER", "TSTM", "1", "0", "0", "0", "0"}))
      << files;
  size_t browse = files.find("Browse");
  ASSERT_NE(browse, std::string::npos) << files;
  std::string browses = files.substr(browse);
  EXPECT_EQ(fields(browses, "CUSTOMER TSTM"),
            (Fields{"CUSTOMER", "TSTM", "1", "3", "0", "0", "1"}));
  size_t equivalent = browses.find("Equivalent");
  EXPECT_EQ(fields(browses.substr(equivalent), "CUSTOMER TSTM"),
            (Fields{"CUSTOMER", "TSTM", "1", "3", "0", "0", "0"}));

  std::string ts = section(r, "Temporary storage\n", "Equivalent");
  EXPECT_EQ(fields(ts, "TSQ1     TSTM"), (Fields{"TSQ1", "TSTM", "1", "1", "0"})) << ts;
  EXPECT_EQ(fields(ts, "TSQ2     TSTM"), (Fields{"TSQ2", "TSTM", "1", "1", "0"})) << ts;
  std::string td = section(r, "Transient data\n", "Equivalent");
  EXPECT_EQ(fields(td, "TDQ1     TSTM"), (Fields{"TDQ1", "TSTM", "0", "1", "0"})) << td;
  std::string ic = section(r, "\nInterval control\n", "Totals");
  EXPECT_EQ(fields(ic, "TSTS     TSTM"), (Fields{"TSTS", "TSTM", "1", "0", "0"})) << ic;
  EXPECT_EQ(fields(ic, "TSTS     TSTS"), (Fields{"TSTS", "TSTS", "1", "2", "0"})) << ic;

  std::string programs = section(r, "\nProgram control\n", "Totals");
  Fields main = fields(programs, "TSTMAIN  TSTM");
  ASSERT_EQ(main.size(), 7u) << programs;
  EXPECT_EQ(main[2], "1");  // loaded
  EXPECT_EQ(main[4], "1");  // LINK
  Fields xctl = fields(programs, "TSTXCTL  TSTM");
  ASSERT_EQ(xctl.size(), 7u) << programs;
  EXPECT_EQ(xctl[2], "1");
  EXPECT_EQ(xctl[6], "1");                                  // XCTL
  EXPECT_EQ(fields(programs, "KLVPLTSD RPT1").at(2), "1");  // the report itself, linked

  std::string abends = section(r, "\nAbend control\n", "Totals");
  EXPECT_EQ(fields(abends, "TSTXCTL  TSTM"), (Fields{"TSTXCTL", "TSTM", "TSTX", "1"})) << abends;

  // klvbtren's end figures: the four records of CUSTOMER.
  std::string fm = section(r, "\n\nSystem File Manager\n\nFile name", "File name        Location");
  Fields customer = fields(fm, "CUSTOMER");
  ASSERT_EQ(customer.size(), 7u) << fm;
  EXPECT_EQ(customer[5], "4") << fm;  // records at the end
  EXPECT_NE(r.find("CUSTOMER         data/customer.dat\n"), std::string::npos);
  EXPECT_TRUE(r.size() > std::strlen(kNotice) &&
              r.compare(r.size() - std::strlen(kNotice), std::string::npos, kNotice) == 0);
}

TEST(ReportThroughTheServer, TwoReportsAtOnceAreCompleteAndConsecutive) {
  RegionUnderTest region;
  ASSERT_TRUE(region.ok());
  pid_t first = region.start("RPT1", "first of two");
  pid_t second = region.start("RPT1", "second of two");
  region.wait(first);
  region.wait(second);
  std::string r = region.file("klvstats.dat");
  // Two reports, one after the other: each runs from its title to its notice with no other
  // report's text inside.
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(r.compare(at, std::strlen(kTitle), kTitle), 0) << r;
    size_t end = r.find(kNotice, at);
    ASSERT_NE(end, std::string::npos);
    std::string one = r.substr(at, end - at);
    EXPECT_EQ(one.find(kTitle, 1), std::string::npos) << "interleaved";
    EXPECT_NE(one.find("\n\nPerformance control\n\n"), std::string::npos);
    EXPECT_TRUE(one.find("  first of two\n") != std::string::npos ||
                one.find("  second of two\n") != std::string::npos);
    // Each waited for its own klvbtren: the end figures are there in both.
    std::string fm = section(one, "\n\nSystem File Manager\n\nFile name", "File name        Location");
    Fields customer = fields(fm, "CUSTOMER");
    ASSERT_EQ(customer.size(), 7u) << fm;
    EXPECT_EQ(customer[5], "4") << fm;
    at = end + std::strlen(kNotice);
  }
  EXPECT_EQ(at, r.size());
}

TEST(ReportThroughTheServer, UnknownMachineModel) {
  RegionUnderTest region;
  ASSERT_TRUE(region.ok());
  setenv("VEXA_MODEL", "200:7", 1);
  region.submit("RPT1", "-");  // no commarea: no reason section either
  unsetenv("VEXA_MODEL");
  std::string r = region.file("klvstats.dat");
  EXPECT_EQ(r.find("\nHardware\n"), std::string::npos);
  EXPECT_EQ(r.find("\nReason for monitoring"), std::string::npos);
  const std::string line =
      "KLVPLTSD Model and Sub Model information not available Model=200 Sub Model=7\n";
  EXPECT_NE(region.file("klvstats.err").find(line), std::string::npos);
  EXPECT_NE(r.find("\nError and informational message(s)\n\n"), std::string::npos) << r;
  EXPECT_NE(r.find(line + kNotice), std::string::npos) << r;
}

}  // namespace
