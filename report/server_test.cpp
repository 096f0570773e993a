// KLVPLTSD run by the running server (orvo start, clients through its socket, orvo stop): a
// workload's exact counts in the shutdown report, on-demand reports asked for at the same time,
// a server without the collector (no statistics area), an unknown machine, klvbtren's end
// figures.
//
// ServerUnderTest is the only part that knows how requests reach the server. Every server a
// test starts is stopped when the test ends, passed or failed, and killed when it does not
// stop; a watchdog kills it too when a test runs too long, so that no wait of the test hangs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "area/area.h"
#include "engine/definitions.h"
#include "recmgr/recmgr.h"
#include "server/client.h"
#include "vexa/testing.h"

namespace {

namespace fs = std::filesystem;

constexpr char kNotice[] = "\n\nKelvor 1.2, the performance monitor of the ORVO server\n";
constexpr char kTitle[] = "\n\n               ORVO for VEXA Version ";
constexpr char kShutdownReason[] = "Standard PLTSD processing";
// The longest a test may keep its server: then the watchdog ends it.
constexpr auto kWatchdog = std::chrono::seconds(120);

// The file's bytes, as many as could be read (a /proc file of a process that ends meanwhile
// reads short or fails: that is no error here).
std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Whether the process runs (a zombie has ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// The processes whose parent is `parent` (a supervisor's workers).
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string all = readFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = all.rfind(')');
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(all.c_str() + close + 2, "%*c %d", &ppid) == 1 &&
        ppid == parent)
      out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// Waits up to 10 s for cond.
template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    usleep(10000);
  }
  return cond();
}

// How a test's server is started.
struct ServerOptions {
  int workers = 2;
  std::string env;        // assignments for orvo start ("VEXA_MODEL=200:7")
  bool collector = true;  // false: a server installed without orxdksin, so no area
};

// A region of the report's tests and its running server.
class ServerUnderTest {
 public:
  using Options = ServerOptions;

  explicit ServerUnderTest(const Options& options = Options{}) : options_(options) {
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(watchdogLock_);
      if (!watchdogWake_.wait_for(lock, kWatchdog, [this] { return done_; })) {
        ADD_FAILURE() << "the server ran longer than the test allows: killed";
        killServer();
      }
    });
  }

  ~ServerUnderTest() {
    {
      std::lock_guard<std::mutex> lock(watchdogLock_);
      done_ = true;
    }
    watchdogWake_.notify_all();
    watchdog_.join();
    if (started_) stop(2);
    killServer();
  }

  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  // Defines the region with four customers, starts its server and stores the definitions the
  // start-up program would copy into the statistics area (the file CUSTOMER and the system id).
  bool start() {
    std::string error;
    if (!host::defineRegion(region(), KELVOR_SOURCE_DIR "/report/testprogs/region.toml", &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    uint8_t pos[recmgr::kPositionBlockSize] = {};
    std::string data = dir_.file("data/customer.dat");
    if (recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(), 0, -1) != 0)
      return false;
    for (const char* k : {"C001", "C002", "C003", "C004"}) {
      char r[41];
      std::snprintf(r, sizeof r, "%-4s customer %-26s", k, k);
      uint16_t len = 40;
      if (recmgr::btrcall(recmgr::kInsert, pos, r, &len, nullptr, 0, -1) != 0) return false;
    }
    recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);

    // klvbtren.exe is found through the server's own VEXA_PATH.
    unsetenv("VEXA_PATH");
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR, 1);
    std::string orvo = KELVOR_BIN_DIR "/orvo";
    if (!options_.collector) orvo = installWithoutCollector();
    started_ = true;
    int rc;
    std::string out =
        testing_support::runCommand(options_.env + " " + orvo + " start " + region() +
                                        " --workers " + std::to_string(options_.workers) + " 2>&1",
                                    &rc);
    if (rc != 0) {
      ADD_FAILURE() << out;
      return false;
    }
    supervisor_ = static_cast<pid_t>(std::atoi(readFile(dir_.file("orvo.lock")).c_str()));
    return !options_.collector || defineInArea();
  }

  // One input on a fresh terminal, as orvo submit makes it; waits for the tasks it STARTed.
  host::client::Reply submit(const std::string& line) {
    host::client::Connection c;
    host::client::Reply reply;
    std::string error;
    if (!c.open(region(), &error) || !c.input(line, &reply, &error, '\x7D', 0, true) ||
        !c.waitStarted(&error)) {
      reply.outcome = host::wire::kNotRun;
      reply.message = error;
    }
    return reply;
  }

  // orvo stop: the shutdown list runs; true when the server ended cleanly and none of its
  // processes or kernel objects is left.
  bool stop(int timeoutSeconds = 30) {
    if (!started_) return true;
    started_ = false;
    std::vector<pid_t> processes = childrenOf(supervisor_);
    processes.push_back(supervisor_);
    int rc;
    std::string out =
        testing_support::runCommand(KELVOR_BIN_DIR "/orvo stop " + region() + " --timeout " +
                                        std::to_string(timeoutSeconds) + " 2>&1",
                                    &rc);
    bool clean = rc == 0;
    if (!clean) ADD_FAILURE() << "orvo stop: " << out;
    for (pid_t p : processes) {
      if (eventually([&] { return !alive(p); })) continue;
      ADD_FAILURE() << "process " << p << " of the server is left";
      clean = false;
    }
    if (access(dir_.file("orvo.sock").c_str(), F_OK) == 0) {
      ADD_FAILURE() << "the control socket is left";
      clean = false;
    }
    for (const std::string& object : shmObjects()) {
      // The kernel layer leaves its namespace lock behind after an attach that found no
      // segment, which is all a server without the collector ever does (the test's namespace
      // removes it).
      if (!options_.collector && object == ns_.name() + ".SEGLOCK") continue;
      ADD_FAILURE() << "/dev/shm/" << object << " is left";
      clean = false;
    }
    return clean;
  }

  // The namespace's objects in /dev/shm.
  std::vector<std::string> shmObjects() const {
    std::vector<std::string> out;
    DIR* shm = opendir("/dev/shm");
    std::string prefix = ns_.name() + ".";
    while (dirent* e = readdir(shm))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    closedir(shm);
    return out;
  }

  std::string file(const std::string& name) const { return readFile(dir_.file(name)); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  const std::string& region() const { return dir_.path(); }

 private:
  // Stores the file definition and the system id in the running server's area.
  bool defineInArea() {
    int rc = testing_support::runChild([] {
      area::Area a;
      if (area::attach(&a) != 0) return 1;
      std::memcpy(a.header()->achSysid, "LOCL", 4);
      uint8_t key[area::kKeyLen];
      area::makeKey(key, "CUSTOMER", 8, nullptr);
      auto* f = a.as<area::FileDefRecord>(area::find_or_insert(a, area::kFileDefList, key));
      std::snprintf(f->achLocation, sizeof f->achLocation, "data/customer.dat");
      std::memcpy(f->achSysid, "LOCL", 4);
      area::detach(&a);
      return 0;
    });
    EXPECT_EQ(rc, 0) << "the server's statistics area";
    return rc == 0;
  }

  // An installation of the server beside the build's, with every library but the collector:
  // bin/orvo (a copy, since the server finds its libraries from its own path), bin/klvbtren and
  // lib/ with the report, ORXSR16 and exit 17. Returns its orvo.
  std::string installWithoutCollector() {
    fs::path root = install_.path();
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib");
    fs::copy_file(KELVOR_BIN_DIR "/orvo", root / "bin/orvo");
    fs::create_symlink(KELVOR_BIN_DIR "/klvbtren", root / "bin/klvbtren");
    for (const char* lib : {"KLVPLTSD.so", "ORXSR16.so", "orxexp17.so"})
      fs::create_symlink(fs::path(KELVOR_LIB_DIR) / lib, root / "lib" / lib);
    return (root / "bin/orvo").string();
  }

  // Kills what is left of the server: its workers, then the supervisor (processes of orvo
  // only, should the lock file's pid have gone to another process meanwhile).
  void killServer() {
    pid_t pid = static_cast<pid_t>(std::atoi(readFile(dir_.file("orvo.lock")).c_str()));
    auto isOrvo = [](pid_t p) {
      return readFile("/proc/" + std::to_string(p) + "/cmdline").find("orvo") != std::string::npos;
    };
    if (pid <= 0 || !alive(pid) || !isOrvo(pid)) return;
    for (pid_t worker : childrenOf(pid))
      if (isOrvo(worker)) kill(worker, SIGKILL);
    kill(pid, SIGKILL);
    eventually([&] { return !alive(pid); });
  }

  testing_support::ScopedNamespace ns_{"rptsrv"};
  testing_support::ScratchDir dir_;
  testing_support::ScratchDir install_;
  Options options_;
  bool started_ = false;
  pid_t supervisor_ = 0;
  std::thread watchdog_;
  std::mutex watchdogLock_;
  std::condition_variable watchdogWake_;
  bool done_ = false;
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

// The text of a section: from its title to `next`.
std::string section(const std::string& report, const std::string& title, const std::string& next) {
  size_t from = report.find(title);
  if (from == std::string::npos) return {};
  size_t to = report.find(next, from + title.size());
  return report.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The reports of klvstats.dat, each from its title to its closing notice; fails when the file
// holds anything else, or a report inside another.
std::vector<std::string> reports(const std::string& file) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < file.size()) {
    EXPECT_EQ(file.compare(at, std::strlen(kTitle), kTitle), 0) << "not a report at " << at;
    size_t end = file.find(kNotice, at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a report without its end at " << at;
      break;
    }
    std::string one = file.substr(at, end + std::strlen(kNotice) - at);
    EXPECT_EQ(one.find(kTitle, 1), std::string::npos) << "a report inside another";
    out.push_back(one);
    at = end + std::strlen(kNotice);
  }
  return out;
}

// klvbtren's end figures of CUSTOMER: its four records.
void expectCustomerEndFigures(const std::string& report) {
  std::string fm =
      section(report, "\n\nSystem File Manager\n\nFile name", "File name        Location");
  Fields customer = fields(fm, "CUSTOMER");
  ASSERT_EQ(customer.size(), 7u) << fm;
  EXPECT_EQ(customer[5], "4") << fm;  // records at the end
  EXPECT_NE(report.find("CUSTOMER         data/customer.dat\n"), std::string::npos);
}

// Four TSTM workloads from two clients at once, then orvo stop: the shutdown list's report
// has each count the workload made, exactly.
TEST(ReportThroughTheServer, ShutdownReportHasTheWorkloadsExactCounts) {
  ServerUnderTest server;
  ASSERT_TRUE(server.start());
  constexpr int kClients = 2, kEach = 2, kRuns = kClients * kEach;
  std::atomic<int> abended{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      // Each reads, browses, queues, LINKs, STARTs TSTS (which starts it again), takes a
      // syncpoint, passes control on and abends TSTX.
      for (int j = 0; j < kEach; ++j) {
        host::client::Reply r = server.submit("TSTM");
        abended += r.outcome == host::wire::kAbended && r.abendCode == "TSTX";
      }
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(abended.load(), kRuns);
  EXPECT_EQ(server.file("klvstats.dat"), "") << "no report before the stop";
  ASSERT_TRUE(server.stop());

  std::vector<std::string> all = reports(server.file("klvstats.dat"));
  ASSERT_EQ(all.size(), 1u);
  const std::string& r = all[0];
  EXPECT_NE(r.find(std::string("\nReason for monitoring and statistics\n\n  ") + kShutdownReason +
                   "\n\n"),
            std::string::npos);
  const std::string n = std::to_string(kRuns), twice = std::to_string(2 * kRuns);

  std::string runs = section(r, "\nTransactions run\n", "Totals");
  EXPECT_EQ(fields(runs, "         TSTM").at(1), n) << runs;
  EXPECT_EQ(fields(runs, "         TSTS").at(1), twice) << runs;  // "later", then "again"
  std::string sync = section(r, "Syncpoint\n", "Totals");
  Fields tstm = fields(sync, "         TSTM");
  ASSERT_EQ(tstm.size(), 6u) << sync;
  EXPECT_EQ(tstm, (Fields{"TSTM", n, n, n, tstm[4], "0"})) << sync;  // runs, abends, syncpoints
  std::string attributes = section(r, "\n  Transaction attributes\n", "\nFile Control\n");
  EXPECT_EQ(fields(attributes, "         TSTM").at(0), "TSTM") << attributes;

  std::string files = section(r, "\nFile Control\n\n", "\nProgram control\n");
  // READ once each; browses: start 1, read next 3, read previous 0, reset 0, end 1 each.
  EXPECT_EQ(fields(files, "CUSTOMER TSTM"), (Fields{"CUSTOMER", "TSTM", n, "0", "0", "0", "0"}))
      << files;
  size_t browse = files.find("Browse");
  ASSERT_NE(browse, std::string::npos) << files;
  std::string browses = files.substr(browse);
  const std::string three = std::to_string(3 * kRuns);
  EXPECT_EQ(fields(browses, "CUSTOMER TSTM"), (Fields{"CUSTOMER", "TSTM", n, three, "0", "0", n}));
  size_t equivalent = browses.find("Equivalent");
  ASSERT_NE(equivalent, std::string::npos);
  // The record manager's end of a browse is not a request of its own.
  EXPECT_EQ(fields(browses.substr(equivalent), "CUSTOMER TSTM"),
            (Fields{"CUSTOMER", "TSTM", n, three, "0", "0", "0"}));

  std::string ts = section(r, "Temporary storage\n", "Equivalent");
  EXPECT_EQ(fields(ts, "TSQ1     TSTM"), (Fields{"TSQ1", "TSTM", n, n, "0"})) << ts;
  EXPECT_EQ(fields(ts, "TSQ2     TSTM"), (Fields{"TSQ2", "TSTM", n, n, "0"})) << ts;
  std::string td = section(r, "Transient data\n", "Equivalent");
  EXPECT_EQ(fields(td, "TDQ1     TSTM"), (Fields{"TDQ1", "TSTM", "0", n, "0"})) << td;
  std::string ic = section(r, "\nInterval control\n", "Totals");
  EXPECT_EQ(fields(ic, "TSTS     TSTM"), (Fields{"TSTS", "TSTM", n, "0", "0"})) << ic;
  EXPECT_EQ(fields(ic, "TSTS     TSTS"), (Fields{"TSTS", "TSTS", n, twice, "0"})) << ic;

  // Times loaded, LINK, LOAD and XCTL of each program under each transaction. The shutdown
  // list's LINK to the report is still going on while the report is written.
  std::string programs = section(r, "\nProgram control\n", "Totals");
  struct Use {
    const char* line;
    std::string loaded, link, xctl;
  };
  for (const Use& u : {Use{"TSTMAIN  TSTM", n, n, "0"}, Use{"TSTLINK  TSTM", n, "0", "0"},
                       Use{"TSTXCTL  TSTM", n, "0", n}, Use{"TSTSTRT  TSTS", twice, "0", "0"},
                       Use{"TSTPLTSD PLTS", "1", "0", "0"}, Use{"KLVPLTSD PLTS", "1", "0", "0"}}) {
    Fields f = fields(programs, u.line);
    ASSERT_EQ(f.size(), 7u) << u.line << programs;
    EXPECT_EQ(f[2], u.loaded) << u.line;
    EXPECT_EQ(f[4], u.link) << u.line;
    EXPECT_EQ(f[5], "0") << u.line;
    EXPECT_EQ(f[6], u.xctl) << u.line;
  }

  std::string abends = section(r, "\nAbend control\n", "Totals");
  EXPECT_EQ(fields(abends, "TSTXCTL  TSTM"), (Fields{"TSTXCTL", "TSTM", "TSTX", n})) << abends;
  expectCustomerEndFigures(r);
}

// Two clients ask for a report at the same moment: two complete reports one after the other,
// and the shutdown list's third after them.
TEST(ReportThroughTheServer, TwoReportsAtOnceAreCompleteAndConsecutive) {
  ServerUnderTest server;
  ASSERT_TRUE(server.start());
  std::atomic<int> ready{0}, good{0};
  std::vector<std::thread> clients;
  for (const char* reason : {"first of two", "second of two"})
    clients.emplace_back([&, reason] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      good += server.submit(std::string("RPT1 ") + reason).outcome == host::wire::kEndedNormally;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), 2);
  std::vector<std::string> onDemand = reports(server.file("klvstats.dat"));
  ASSERT_EQ(onDemand.size(), 2u);
  ASSERT_TRUE(server.stop());
  std::vector<std::string> all = reports(server.file("klvstats.dat"));
  ASSERT_EQ(all.size(), 3u);
  int first = 0, second = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& one = all[i];
    EXPECT_NE(one.find("\n\nPerformance control\n\n"), std::string::npos);
    first += one.find("\n\n  first of two\n\n") != std::string::npos;
    second += one.find("\n\n  second of two\n\n") != std::string::npos;
    if (i == 2) {
      EXPECT_NE(one.find(std::string("\n\n  ") + kShutdownReason + "\n\n"), std::string::npos);
    }
    // Each waited for its own klvbtren: the end figures are there in all.
    expectCustomerEndFigures(one);
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // The operator saw each run start and end, one after the other.
  std::istringstream console(server.file("console.log"));
  int started = 0, ended = 0;
  for (std::string line; std::getline(console, line);) {
    if (line.find("Kelvor Version 1.2 output started") != std::string::npos) ++started;
    if (line.find("Kelvor Version 1.2 output ended") != std::string::npos) ++ended;
  }
  EXPECT_EQ(started, 3);
  EXPECT_EQ(ended, 3);
}

// A server installed without the collector runs with no statistics area: the report tells the
// operator and neither creates klvstats.dat nor changes it.
TEST(ReportThroughTheServer, WithoutTheAreaTheReportFileIsNotTouched) {
  ServerUnderTest server({.workers = 1, .env = "", .collector = false});
  ASSERT_TRUE(server.start());
  for (const std::string& name : server.shmObjects())
    EXPECT_EQ(name.find("KLVSTATS"), std::string::npos) << name;

  host::client::Reply r = server.submit("RPT1 asked for");
  EXPECT_EQ(r.outcome, host::wire::kEndedNormally) << r.message;
  struct stat st;
  EXPECT_NE(lstat(server.path("klvstats.dat").c_str(), &st), 0) << "created without an area";
  std::string console = server.file("console.log");
  EXPECT_NE(console.find("Addressability to Kelvor shared storage lost"), std::string::npos)
      << console;
  EXPECT_EQ(console.find("Kelvor Version 1.2 output started"), std::string::npos) << console;

  const std::string earlier = "an earlier run's report\n";
  std::ofstream(server.path("klvstats.dat")) << earlier;
  r = server.submit("RPT1 asked again");
  EXPECT_EQ(r.outcome, host::wire::kEndedNormally) << r.message;
  EXPECT_EQ(server.file("klvstats.dat"), earlier);
  ASSERT_TRUE(server.stop());  // the shutdown list's run, without an area as well
  EXPECT_EQ(server.file("klvstats.dat"), earlier);
}

// A machine whose family and model are in no row: the error line and the message section in
// the report, and no Hardware section.
TEST(ReportThroughTheServer, UnknownMachineModel) {
  ServerUnderTest server({.workers = 2, .env = "VEXA_MODEL=200:7", .collector = true});
  ASSERT_TRUE(server.start());
  host::client::Reply reply = server.submit("RPT1");  // no commarea: no reason section either
  EXPECT_EQ(reply.outcome, host::wire::kEndedNormally) << reply.message;
  std::vector<std::string> all = reports(server.file("klvstats.dat"));
  ASSERT_EQ(all.size(), 1u);
  const std::string& r = all[0];
  EXPECT_EQ(r.find("\nHardware\n"), std::string::npos);
  EXPECT_EQ(r.find("\nReason for monitoring"), std::string::npos);
  const std::string line =
      "KLVPLTSD Model and Sub Model information not available Model=200 Sub Model=7\n";
  EXPECT_NE(server.file("klvstats.err").find(line), std::string::npos);
  EXPECT_NE(r.find("\nError and informational message(s)\n\n"), std::string::npos) << r;
  EXPECT_NE(r.find(line + kNotice), std::string::npos) << r;
  expectCustomerEndFigures(r);
  EXPECT_TRUE(server.stop());
}

}  // namespace
