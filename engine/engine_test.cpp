// The task engine running real transaction programs with the exits loaded: the statistics
// area afterwards holds exactly the counts of what the programs did.
#include "engine/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "area/area.h"
#include "engine/testprogs/written.h"
#include "frame/command_block.h"
#include "recmgr/recmgr.h"
#include "terminal/mapset.h"
#include "vexa/testing.h"

namespace host {
namespace {

template <class T>
T* findRecord(const area::Area& a, const area::ListDef& list, const char* name, size_t width,
              const char* tran) {
  uint8_t key[area::kKeyLen];
  area::makeKey(key, name, width, tran);
  return a.as<T>(area::find(a, list, key));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(defineRegion(dir.path(), KELVOR_SOURCE_DIR "/engine/testprogs/region.toml", &error))
        << error;
    uint8_t pos[recmgr::kPositionBlockSize] = {};
    std::string data = dir.file("data/customer.dat");
    ASSERT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(), 0, -1), 0);
    for (const char* k : {"C001", "C002", "C003", "C004"}) {
      char r[41];
      std::snprintf(r, sizeof r, "%-4s customer %-26s", k, k);
      uint16_t len = 40;
      ASSERT_EQ(recmgr::btrcall(recmgr::kInsert, pos, r, &len, nullptr, 0, -1), 0);
    }
    recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR ":" KELVOR_LIB_DIR, 1);
  }

  testing_support::ScopedNamespace ns{"eng"};
  testing_support::ScratchDir dir;
};

TEST_F(EngineTest, ProgramsLeaveExactlyTheirCountsInTheArea) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) {
      ADD_FAILURE() << error;
      return 1;
    }
    TaskRequest req;
    req.tranid = "TSTM";
    TaskResult r = region.run(req);
    EXPECT_TRUE(r.ran);
    EXPECT_TRUE(r.abended);
    EXPECT_EQ(r.abendCode, "TSTX");
    EXPECT_EQ(region.runStarted(), 2);  // "later", which starts "again"
    EXPECT_EQ(region.console().back(), "TSTSTRT got again");

    area::Area a;
    if (area::attach(&a) != 0) {
      ADD_FAILURE() << "no statistics area";
      return 1;
    }
    auto* file = findRecord<area::FileUseRecord>(a, area::kFileUseList, "CUSTOMER", 8, "TSTM");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
      EXPECT_EQ(file->count[0], 1u);  // READ
      EXPECT_EQ(file->fmOps[0], 1u);  // its GET EQUAL
      EXPECT_EQ(file->count[5], 1u);  // STARTBR
      EXPECT_EQ(file->fmOps[5], 1u);  // GET GTEQ KEY
      EXPECT_EQ(file->count[8], 3u);  // READNEXT
      EXPECT_EQ(file->fmOps[8], 3u);
      EXPECT_EQ(file->count[7], 1u);  // ENDBR
      EXPECT_EQ(file->fmOps[7], 0u);
    }
    auto* ts = findRecord<area::QueueRecord>(a, area::kTsQueueList, "TSQ1", 8, "TSTM");
    auto* td = findRecord<area::QueueRecord>(a, area::kTdQueueList, "TDQ1", 8, "TSTM");
    EXPECT_NE(ts, nullptr);
    EXPECT_NE(td, nullptr);
    if (ts != nullptr && td != nullptr) {
      EXPECT_EQ(ts->count[1], 1u);  // WRITEQ
      EXPECT_EQ(ts->fmOps[1], 2u);  // find the last item, insert
      EXPECT_EQ(ts->count[0], 1u);  // READQ by the program TSTMAIN passed control to
      EXPECT_EQ(ts->fmOps[0], 1u);
      EXPECT_EQ(td->count[1], 1u);
    }
    auto use = [&](const char* p) {
      return findRecord<area::ProgramUseRecord>(a, area::kProgramUseList, p, 8, "TSTM");
    };
    EXPECT_NE(use("TSTMAIN"), nullptr);
    if (use("TSTMAIN") && use("TSTLINK") && use("TSTXCTL")) {
      EXPECT_EQ(use("TSTMAIN")->cLoads, 1u);
      EXPECT_EQ(use("TSTMAIN")->cLink, 1u);
      EXPECT_EQ(use("TSTLINK")->cLoads, 1u);
      EXPECT_EQ(use("TSTXCTL")->cLoads, 1u);
      EXPECT_EQ(use("TSTXCTL")->cXctl, 1u);
    }
    auto* ic = findRecord<area::IntervalRecord>(a, area::kIntervalList, "TSTS", 8, "TSTM");
    EXPECT_TRUE(ic != nullptr && ic->cStart == 1u);
    auto* retrieve = findRecord<area::IntervalRecord>(a, area::kIntervalList, "TSTS", 8, "TSTS");
    EXPECT_TRUE(retrieve != nullptr && retrieve->cRetrieve == 2u && retrieve->cStart == 1u);
    auto* tran = findRecord<area::TranRecord>(a, area::kTranList, "TSTM", 4, "        ");
    EXPECT_NE(tran, nullptr);
    if (tran != nullptr) {
      EXPECT_EQ(tran->cRuns, 1u);
      EXPECT_EQ(tran->cAbends, 1u);
      EXPECT_EQ(tran->cSyncpoints, 1u);
    }
    uint8_t abendKey[area::kKeyLen];
    area::makeKey(abendKey, "TSTXCTL", 8, "TSTM");
    auto* ab = a.as<area::AbendRecord>(area::find(a, area::kAbendList, abendKey));
    EXPECT_NE(ab, nullptr);
    if (ab != nullptr) {
      EXPECT_EQ(std::string(ab->achCode, 4), "TSTX");
      EXPECT_EQ(ab->cAbends, 1u);
    }
    EXPECT_EQ(a.header()->sActive, 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(EngineTest, TrapTakesOnlyItsOwnTaskDown) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    TaskRequest trap;
    trap.tranid = "TSTT";
    TaskResult r = region.runIsolated(trap);
    EXPECT_EQ(r.signal, SIGSEGV);
    std::ifstream log("klvstats.err");
    std::string first;
    std::getline(log, first);
    EXPECT_EQ(first.rfind("Trap information for PID ", 0), 0u) << first;
    // The server goes on: the next task runs, in a process of its own too.
    TaskRequest next;
    next.tranid = "TSTS";
    next.code = StartCode::kStartData;
    next.input.data = "first";
    TaskResult n = region.runIsolated(next);
    EXPECT_TRUE(n.ran);
    EXPECT_EQ(n.signal, 0);
    // The STARTs it made run in processes of their own, each starting the next.
    EXPECT_EQ(region.runStarted(true), 2);
    std::ifstream console("console.log");
    std::string all((std::istreambuf_iterator<char>(console)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("TSTSTRT got again"), std::string::npos) << all;
    area::Area a;
    EXPECT_EQ(area::attach(&a), 0);  // the server process holds the area across its tasks
    auto* tran = findRecord<area::TranRecord>(a, area::kTranList, "TSTS", 4, "        ");
    EXPECT_TRUE(tran != nullptr && tran->cRuns == 3u);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// Several servers on one region at once: queue items, item numbers and STARTs are shared and
// none is lost or taken twice.
TEST_F(EngineTest, ServersSharingARegionLoseAndRepeatNothing) {
  constexpr int kServers = 4, kRuns = 5;
  std::vector<pid_t> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(testing_support::startChild([&] {
      Region region;
      std::string error;
      if (!region.open(dir.path(), &error)) return 1;
      for (int j = 0; j < kRuns; ++j) {
        TaskRequest req;
        req.tranid = "TSTM";
        if (!region.runIsolated(req).abended) return 2;
        region.runStarted(true);
      }
      return 0;
    }));
  }
  for (pid_t s : servers) EXPECT_EQ(testing_support::waitChild(s), 0);
  std::ifstream console(dir.file("console.log"));
  int later = 0, again = 0;
  for (std::string line; std::getline(console, line);) {
    later += line.find("TSTSTRT got later") != std::string::npos;
    again += line.find("TSTSTRT got again") != std::string::npos;
  }
  EXPECT_EQ(later, kServers * kRuns);
  EXPECT_EQ(again, kServers * kRuns);
  auto records = [&](const char* file) {
    uint8_t pos[recmgr::kPositionBlockSize] = {};
    std::string path = dir.file(file);
    recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, path.data(), 0, -1);
    recmgr::StatResult st{};
    uint16_t len = sizeof st;
    recmgr::btrcall(recmgr::kStat, pos, &st, &len, nullptr, 0, -1);
    recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, path.data(), 0, -1);
    return st.records;
  };
  EXPECT_EQ(records("TSQUEUES"), static_cast<uint32_t>(kServers * kRuns));
  EXPECT_EQ(records("TDQUEUES"), static_cast<uint32_t>(kServers * kRuns));
  EXPECT_EQ(records("ICSTARTS"), 0u);
}

TEST_F(EngineTest, ServerListProgramAndSystemInquiry) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    TaskRequest req;
    req.tranid = "OIS4";
    EXPECT_TRUE(region.run(req).ran);
    EXPECT_EQ(region.console().back(), "ORVO start-up list complete");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);

  void* lib = dlopen(KELVOR_LIB_DIR "/ORXSR16.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  using Inquire = int16_t (*)(const uint32_t*, frame::CommandBlock*, const uint32_t*,
                              const uint8_t*, const void*, const void*, char*);
  auto inquire = reinterpret_cast<Inquire>(dlsym(lib, "ORXSR16"));
  ASSERT_NE(inquire, nullptr);
  frame::CommandBlock cb{};
  cb.usCommand = 83;
  uint32_t one = 1, length = 24, zero = 0;
  uint8_t parameters[29] = {3, 0, 0, 0, 0, 0, 0, 0, 2};
  char result[25] = {};
  EXPECT_EQ(inquire(&one, &cb, &length, parameters, &zero, &zero, result), 0);
  EXPECT_EQ(std::string(result, 4), "V130");  // major 1, minor 30
  cb.usCommand = frame::fn::kWriteOperator;
  EXPECT_EQ(inquire(&one, &cb, &length, parameters, &zero, &zero, result),
            frame::response::kInvreq);
}

TEST_F(EngineTest, AssignTellsEveryWayOfStarting) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    const std::pair<StartCode, const char*> cases[] = {
        {StartCode::kTerminal, "TD"},    {StartCode::kTerminalData, "TD"},
        {StartCode::kStart, "S "},       {StartCode::kStartData, "SD"},
        {StartCode::kTrigger, "QD"},     {StartCode::kUser, "U "},
        {StartCode::kDistributed, "D "}, {StartCode::kDistributedSync, "DS"},
    };
    for (auto [code, text] : cases) {
      TaskRequest req;
      req.tranid = "TLST";
      req.code = code;
      EXPECT_TRUE(region.run(req).ran);
      EXPECT_EQ(region.console().back(), std::string("TSTLIST ran as TLST start code ") + text);
    }
    // A list program runs under the transaction id it is given.
    TaskRequest list;
    list.tranid = "PLTI";
    list.program = "TSTLIST";
    EXPECT_TRUE(region.run(list).ran);
    EXPECT_EQ(region.console().back(), "TSTLIST ran as PLTI start code U ");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(EngineTest, UnknownTransactionOrProgramIsReportedNotFatal) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    TaskRequest req;
    req.tranid = "NONE";
    EXPECT_FALSE(region.run(req).ran);
    EXPECT_EQ(region.console().back(), "ORVO transaction NONE is not defined");
    // A missing file, an unknown program to LINK or XCTL to, a commarea too long to pass on,
    // a WRITE into the server's definition file.
    req.tranid = "TSTB";
    TaskResult r = region.run(req);
    EXPECT_TRUE(r.ran);
    EXPECT_FALSE(r.abended);
    EXPECT_EQ(region.console().back(), "TSTBAD 12 27 27 22 16");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  Region missing;
  std::string error;
  EXPECT_FALSE(missing.open(dir.file("nowhere"), &error));
}

// A program that cannot be loaded is reported with the loader's reason and every directory
// looked in, on the console and in the task's result.
TEST_F(EngineTest, AProgramThatCannotBeLoadedSaysWhyAndWhereItWasLookedFor) {
  testing_support::ScratchDir region;
  std::ofstream(region.file("region.toml")) << R"(
[system]
applid = "LOADS"
sysid = "LOCL"
[[program]]
name = "GONE"
[[program]]
name = "JUNK"
[[program]]
name = "NOENTRY"
library = "ORXSR16.so"
[[program]]
name = "FARPROG"
sysid = "FAR1"
[[transaction]]
id = "TGON"
program = "GONE"
[[transaction]]
id = "TJNK"
program = "JUNK"
[[transaction]]
id = "TNOE"
program = "NOENTRY"
[[transaction]]
id = "TFAR"
program = "FARPROG"
)";
  std::string error;
  ASSERT_TRUE(defineRegion(region.path(), region.file("region.toml"), &error)) << error;
  mkdir(region.file("programs").c_str(), 0755);
  // Longer than an ELF header, so that the loader reads one and says what is wrong with it.
  std::ofstream(region.file("programs/JUNK.so")) << std::string(200, 'x');
  const std::string progs = KELVOR_TESTPROG_DIR, lib = KELVOR_LIB_DIR,
                    own = region.file("programs");
  int rc = testing_support::runChild([&] {
    Region r;
    std::string why;
    if (!r.open(region.path(), &why)) {
      ADD_FAILURE() << why;
      return 1;
    }
    struct Case {
      const char* tranid;
      std::string said;
    };
    // The build's lib directory is both in ORVO_PROGRAMS and the last default: tried once.
    const Case cases[] = {
        {"TGON", "program GONE of transaction TGON cannot be loaded: GONE.so is in none of " +
                     progs + ", " + lib + ", " + own},
        {"TJNK", "program JUNK of transaction TJNK cannot be loaded: " + own +
                     "/JUNK.so: invalid ELF header (not in " + progs + ", " + lib + ")"},
        {"TNOE", "program NOENTRY of transaction TNOE cannot be loaded: " + lib +
                     "/ORXSR16.so has no entry _ORXCSTRT (not in " + progs + ", " + own + ")"},
        {"TFAR",
         "program FARPROG of transaction TFAR cannot be loaded: it is a program of "
         "system FAR1"},
    };
    for (const Case& c : cases) {
      TaskRequest req;
      req.tranid = c.tranid;
      TaskResult result = r.run(req);
      EXPECT_FALSE(result.ran) << c.tranid;
      EXPECT_EQ(result.failure, c.said);
      EXPECT_EQ(r.console().back(), "ORVO " + c.said);
    }
    TaskRequest list;
    list.tranid = "PLTI";
    list.program = "NOSUCH";
    EXPECT_EQ(r.run(list).failure,
              "program NOSUCH of transaction PLTI cannot be loaded: it is not defined");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---- faults and hostile files ----

// The items of one queue name in a queue file, counted by a process that opens it afresh.
long queueItems(const std::string& file, const char* name) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  int rc = testing_support::runChild([&] {
    uint8_t pos[recmgr::kPositionBlockSize] = {};
    std::string path = file;
    long n = 0;
    int16_t st = recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, path.data(), 0, -1);
    if (st == recmgr::kOk) {
      uint8_t record[4096], key[12];
      for (uint16_t op = recmgr::kGetFirst;; op = recmgr::kGetNext) {
        uint16_t len = sizeof record;
        if (recmgr::btrcall(op, pos, record, &len, key, 0, -1) != recmgr::kOk) break;
        if (std::memcmp(key, name, std::strlen(name)) == 0) ++n;
      }
    } else if (st != recmgr::kFileNotFound) {
      n = -1000 - st;  // the open's status, for the failure's message
    }
    return write(fds[1], &n, sizeof n) == sizeof n ? 0 : 1;
  });
  long n = -1;
  if (rc != 0 || read(fds[0], &n, sizeof n) != sizeof n) n = -1;
  close(fds[0]);
  close(fds[1]);
  return n;
}

// TSTM writes a temporary-storage and a transient-data item in one unit of work: however the
// server is killed, the two queues hold as many items each.
TEST_F(EngineTest, AUnitOfWorkStandsWholeWhenTheServerIsKilled) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    pid_t server = fork();
    if (server == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(KELVOR_BIN_DIR "/orvo", "orvo", "exec", dir.path().c_str(), "TSTM", nullptr);
      _exit(127);
    }
    setpgid(server, server);
    usleep(static_cast<useconds_t>(random() % 40000));
    kill(-server, SIGKILL);  // the server and the task it runs, at one instant
    testing_support::waitChild(server);
    usleep(20000);
    long ts = queueItems(dir.file("TSQUEUES"), "TSQ1"),
         td = queueItems(dir.file("TDQUEUES"), "TDQ1");
    ASSERT_GE(ts, 0) << "after round " << round << " (-1000 - the open's status)";
    ASSERT_GE(td, 0) << "after round " << round << " (-1000 - the open's status)";
    ASSERT_EQ(ts, td) << "after round " << round;
  }
}

// A region whose files cannot grow (a file-size limit, with its signal ignored as a server
// may): a commit that fails is never success. At the task's end it abends the task (ORCF) and
// nothing of its unit is written; a SYNCPOINT answers ROLLEDBACK to a program that takes the
// response, and abends the task of one that does not. The console names file and status.
TEST_F(EngineTest, ACommitThatFailsIsAnAbendOrAConditionNeverSuccess) {
  int rc = testing_support::runChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    auto task = [&](const std::string& line) {
      TaskRequest req;
      req.tranid = "TSTW";
      req.code = StartCode::kTerminalData;
      req.input.data = line;
      return region.run(req);
    };
    TaskResult first = task("TSTW W 0 1 0");
    EXPECT_FALSE(first.abended);
    struct stat st;
    if (stat(dir.file("data/written.dat").c_str(), &st) != 0) return 2;
    rlimit limit{static_cast<rlim_t>(st.st_size), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);

    TaskResult atEnd = task("TSTW W 100 3000 0");
    EXPECT_TRUE(atEnd.abended);
    EXPECT_EQ(atEnd.abendCode, kCommitFailedAbend);
    EXPECT_EQ(atEnd.screen.text, "") << "what the task sent told of work that was not done";
    TaskResult handled = task("TSTW W 5000 3000 1000 R");
    EXPECT_FALSE(handled.abended);
    EXPECT_EQ(handled.screen.text, "rolled back after 0");
    TaskResult unhandled = task("TSTW W 9000 3000 1000");
    EXPECT_TRUE(unhandled.abended);
    EXPECT_EQ(unhandled.abendCode, kCommitFailedAbend);

    std::string console;
    for (const std::string& line : region.console()) console += line + "\n";
    EXPECT_NE(console.find("ORVO task TSTW could not commit its unit of work: " +
                           dir.file("data/written.dat") + ": I/O error (status 2)"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("abended with code ORCF in program TSTWRIT"), std::string::npos);

    // Room again: the region takes writes as before.
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_FALSE(task("TSTW W 20000 10 0").abended);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(testprogs::recordWritten(dir.path(), "W0"));
  EXPECT_TRUE(testprogs::recordWritten(dir.path(), "W20009"));
  for (const char* key : {"W100", "W3099", "W5000", "W5999", "W9000"})
    EXPECT_FALSE(testprogs::recordWritten(dir.path(), key))
        << key << " was written by a unit reported as failed";
}

// Links planted as the console and message logs are not written through.
TEST_F(EngineTest, LogsAreNotWrittenThroughLinks) {
  testing_support::ScratchDir elsewhere;
  std::ofstream(elsewhere.file("console")) << "keep\n";
  std::ofstream(elsewhere.file("messages")) << "keep\n";
  ASSERT_EQ(symlink(elsewhere.file("console").c_str(), dir.file("console.log").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.file("messages").c_str(), dir.file("ORVOMSG.LOG").c_str()), 0);
  int rc;
  std::string out =
      testing_support::runCommand(KELVOR_BIN_DIR "/orvo exec " + dir.path() + " TSTM 2>&1", &rc);
  EXPECT_NE(out.find("TSTSTRT got later"), std::string::npos) << out;
  std::ifstream console(elsewhere.file("console")), messages(elsewhere.file("messages"));
  std::string c((std::istreambuf_iterator<char>(console)), {}),
      m((std::istreambuf_iterator<char>(messages)), {});
  EXPECT_EQ(c, "keep\n");
  EXPECT_EQ(m, "keep\n");
}

// An ORXCTFTB written before locations were checked: a location outside the region is never
// opened at run time.
TEST(EngineFiles, ALocationOutsideTheRegionIsNotOpened) {
  testing_support::ScopedNamespace ns("eng-out");
  testing_support::ScratchDir top;
  std::string region = top.file("region"), outside = top.file("outside.dat");
  ASSERT_EQ(mkdir(region.c_str(), 0755), 0);
  Definitions d;
  std::string error;
  ASSERT_TRUE(loadDefinitions(KELVOR_SOURCE_DIR "/engine/testprogs/region.toml", &d, &error))
      << error;
  for (FileDef& f : d.files) f.location = "../outside.dat";
  recmgr::CreateSpec spec{orxctftb::kRecordLength, 0, orxctftb::kKeyLength, 0};
  uint16_t len = sizeof spec;
  std::string table = region + "/ORXCTFTB";
  ASSERT_EQ(recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, table.data(), 0, -1), 0);
  spec = {40, 0, 4, 0};
  ASSERT_EQ(recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, outside.data(), 0, -1), 0);
  std::remove((outside + "-lock").c_str());
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  ASSERT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, table.data(), 0, -1), 0);
  for (DefinitionRecord r : encodeDefinitions(d)) {
    uint16_t n = orxctftb::kRecordLength;
    ASSERT_EQ(recmgr::btrcall(recmgr::kInsert, pos, r.data(), &n, nullptr, 0, -1), 0);
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, table.data(), 0, -1);
  setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR ":" KELVOR_LIB_DIR, 1);
  int rc = testing_support::runChild([&] {
    Region r;
    std::string why;
    if (!r.open(region, &why)) return 1;
    TaskRequest req;
    req.tranid = "TSTM";
    TaskResult result = r.run(req);
    return result.abended && result.abendCode == "READ" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(access((outside + "-lock").c_str(), F_OK), 0);
}

// Every command that copies into a program's area copies at most the room the program gave,
// answers LENGERR when the data was longer, and leaves in the length variable the length the
// area now holds; the bytes after the area, and the frame's zero word, stay untouched.
TEST_F(EngineTest, CommandsCopyIntoAProgramsAreaAtMostItsRoom) {
  const std::string record = "C001 customer C001" + std::string(22, ' ');
  const std::string item = "0123456789ABCDEFOVERWRITTEN";
  const std::string huge(100000, 'A');
  struct Case {
    std::string tranid, what;  // what: the case for INTO ("COMMAND AREA LENGTH", commarea)
    std::string data;          // the terminal line or the start data
    std::string expected;      // "rc R length L guard G zero Z [the area's first bytes]"
    StartCode code = StartCode::kTerminal;
  };
  const Case cases[] = {
      // RECEIVE INTO of the terminal line, an area of 8 bytes with the length 8.
      {"RECV", "", item, "rc 22 length 8 guard intact zero 0 [01234567]"},
      {"RECV", "", huge, "rc 22 length 8 guard intact zero 0 [AAAAAAAA]"},
      {"RECV", "", "short", "rc 0 length 5 guard intact zero 0 [short...]"},
      {"INTO", "RECEIVE 8 -1", item, "rc 22 length 0 guard intact zero 0 [........]"},
      {"INTO", "RECEIVE 30 30", item, "rc 0 length 27 guard intact zero 0 [" + item + "...]"},
      // RECEIVE SET: a 16-bit length variable holds at most 32767.
      {"INTO", "RECVSET 0 0", huge, "rc 22 length 32767 guard intact zero 0 [AAAAAAAA]"},
      {"INTO", "RECVSET 0 0", item, "rc 0 length 27 guard intact zero 0 [01234567]"},
      // READ, READNEXT, READPREV of a 40-byte record.
      {"INTO", "READ 8 8", "", "rc 22 length 8 guard intact zero 0 [C001 cus]"},
      {"INTO", "READ 40 40", "", "rc 0 length 40 guard intact zero 0 [" + record + "]"},
      {"INTO", "READ 40 1000", "", "rc 0 length 40 guard intact zero 0 [" + record + "]"},
      {"INTO", "READ 8 -1", "", "rc 22 length 0 guard intact zero 0 [........]"},
      {"INTO", "READ 40 -", "", "rc 0 length -99 guard intact zero 0 [" + record + "]"},
      {"INTO", "READNEXT 8 -1", "", "rc 22 length 0 guard intact zero 0 [........]"},
      {"INTO", "READNEXT 8 8", "", "rc 22 length 8 guard intact zero 0 [C001 cus]"},
      {"INTO", "READPREV 8 3", "", "rc 22 length 3 guard intact zero 0 [C00.....]"},
      {"INTO", "READPREV 8 -1", "", "rc 22 length 0 guard intact zero 0 [........]"},
      // Without RIDFLD no key is read from or written to another argument slot.
      {"INTO", "READGTEQ 8 8", "", "rc 22 length 8 guard intact zero 0 [C001 cus]"},
      // READ SET hands a pointer: nothing is copied over the pointer variable.
      {"INTO", "READSET 8 0", "", "rc 0 length 40 guard intact zero 0 [C001 cus]"},
      // READQ TS and TD of a 27-byte item.
      {"INTO", "READQTS 8 8", "", "rc 22 length 8 guard intact zero 0 [01234567]"},
      {"INTO", "READQTS 30 30", "", "rc 0 length 27 guard intact zero 0 [" + item + "...]"},
      {"INTO", "READQTS 27 -", "", "rc 0 length -99 guard intact zero 0 [" + item + "]"},
      {"INTO", "READQTD 8 -1", "", "rc 22 length 0 guard intact zero 0 [........]"},
      {"INTO", "READQTD 8 8", "", "rc 22 length 8 guard intact zero 0 [01234567]"},
      // RETRIEVE of the start data.
      {"INTO", "RETRIEVE 8 8", item, "rc 22 length 8 guard intact zero 0 [01234567]",
       StartCode::kStartData},
      {"INTO", "RETRIEVE 8 -1", item, "rc 22 length 0 guard intact zero 0 [........]",
       StartCode::kStartData},
      {"INTO", "RETRIEVE 27 -", item, "rc 0 length -99 guard intact zero 0 [" + item + "]",
       StartCode::kStartData},
      // RECEIVE MAP of the 818-byte menu map: into its whole length, or the room given.
      {"INTO", "RECVMAP 8 8", "", "rc 22 length 8 guard intact zero 0 [........]"},
      {"INTO", "RECVMAP 818 -", "",
       "rc 0 length -99 guard intact zero 0 [" + std::string(40, '.') + "]"},
  };
  const terminal::Map* menu = terminal::builtinMapset().map("KLV");
  ASSERT_NE(menu, nullptr);
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    for (const Case& c : cases) {
      TaskRequest req;
      req.tranid = c.tranid;
      req.code = c.code;
      req.input.data = c.data;
      req.commarea.assign(c.what.begin(), c.what.end());
      req.input.mapName = "KLV";
      req.input.mapset = "KLVKC";
      req.input.mapInput.assign(menu->length, 0);
      for (const terminal::Field& f : menu->fields)
        if (f.input) std::memset(req.input.mapInput.data() + f.offset, 'X', f.length);
      TaskResult r = region.runIsolated(req);
      std::string label = c.tranid + " " + c.what + " " + c.data.substr(0, 20);
      EXPECT_EQ(r.signal, 0) << label;
      EXPECT_FALSE(r.abended) << label;
      EXPECT_EQ(r.screen.text, c.expected) << label;
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---- the platform commands (TSTPLAT) ----

// Runs TSTPLAT with the case as its commarea; what it sent.
TaskResult runPlat(Region& region, const std::string& what) {
  TaskRequest req;
  req.tranid = "PLAT";
  req.commarea.assign(what.begin(), what.end());
  return region.run(req);
}

// The console lines written since `from`.
std::vector<std::string> consoleSince(const Region& region, size_t from) {
  const std::vector<std::string>& all = region.console();
  return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                  all.end());
}

TEST_F(EngineTest, EveryProgramEnteredSeesItsOwnCommareaLengthInTheBlock) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    size_t from = region.console().size();
    TaskResult r = runPlat(region, "LINKLEN");
    EXPECT_FALSE(r.abended);
    // LINK with 2000; LINK with 1234 to a program that passes control with 1500; back in the
    // linker, its own 7 again.
    EXPECT_EQ(consoleSince(region, from),
              (std::vector<std::string>{"commarea length 2000", "commarea length 1500"}));
    EXPECT_EQ(r.screen.text, "after 7");
    // RETURN TRANSID with a commarea: the next task is entered with its length.
    r = runPlat(region, "RETLEN");
    EXPECT_EQ(r.nextTranid, "PLAT");
    EXPECT_EQ(r.nextCommarea.size(), 77u);
    TaskRequest next;
    next.tranid = "PLAT";
    next.commarea = r.nextCommarea;
    from = region.console().size();
    region.run(next);
    EXPECT_EQ(consoleSince(region, from), std::vector<std::string>{"commarea length 77"});
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(EngineTest, LoadHandsTheImageAndIsCountedForTheProgram) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    EXPECT_EQ(runPlat(region, "LOAD").screen.text, "load 0 1 1; missing 27");
    EXPECT_EQ(runPlat(region, "LOAD").screen.text, "load 0 1 1; missing 27");
    area::Area a;
    if (area::attach(&a) != 0) return 2;
    // The LOAD's resource call counts for the program loaded and the issuing transaction.
    auto* use = findRecord<area::ProgramUseRecord>(a, area::kProgramUseList, "TSTLINK", 8, "PLAT");
    EXPECT_NE(use, nullptr);
    if (use != nullptr) {
      EXPECT_EQ(use->cLoad, 2u);
      EXPECT_EQ(use->cLink, 0u);
    }
    auto* missing =
        findRecord<area::ProgramUseRecord>(a, area::kProgramUseList, "NOPROG", 8, "PLAT");
    EXPECT_TRUE(missing != nullptr && missing->cLoad == 2u);
    auto* head = a.fixedAs<area::ProgramUseRecord>(area::kProgramUseList.head);
    EXPECT_EQ(head->cLoad, 4u);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(EngineTest, IntervalControlAndTimeCommandsWaitAndTell) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    auto ms = [] {
      return static_cast<unsigned long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count());
    };
    // ASKTIME and FORMATTIME: the time as the test reads it, in the forms asked for.
    unsigned long long before = ms();
    std::string text = runPlat(region, "TIME").screen.text;
    unsigned long long after = ms(), abstime = 0;
    char date[16] = {}, time[16] = {}, ddmmyyyy[16] = {};
    EXPECT_EQ(std::sscanf(text.c_str(), "abstime %llu date %15s time %15s ddmmyyyy %15s", &abstime,
                          date, time, ddmmyyyy),
              4)
        << text;
    EXPECT_TRUE(abstime >= before && abstime <= after) << text;
    time_t when = static_cast<time_t>(abstime / 1000);
    tm local;
    localtime_r(&when, &local);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S %d%m%Y", &local);
    EXPECT_EQ(std::string(date) + " " + time + " " + ddmmyyyy, expected);

    // DELAY: FOR 300 ms and INTERVAL 1 s wait at least that long; a TIME already past does not
    // wait; minutes or seconds above 59 are an invalid request.
    text = runPlat(region, "DELAY").screen.text;
    unsigned long long forMs = 0, intervalMs = 0, pastMs = 0;
    unsigned bad = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "for %llu interval %llu past %llu bad %u", &forMs,
                          &intervalMs, &pastMs, &bad),
              4)
        << text;
    EXPECT_GE(forMs, 300u) << text;
    EXPECT_GE(intervalMs, 1000u) << text;
    EXPECT_LT(pastMs, 1000u) << text;
    EXPECT_EQ(bad, 16u) << text;

    // POST and WAIT EVENT: posted once the interval has passed; a block nothing posts is
    // refused rather than waited for; POST of no interval is posted by the next command.
    text = runPlat(region, "EVENT").screen.text;
    int atOnce = -1, posted = -1, zero = -1;
    unsigned long long waited = 0;
    unsigned stray = 0, suspend = 99;
    EXPECT_EQ(std::sscanf(text.c_str(),
                          "posted-at-once %d wait %llu posted %d stray %u zero %d suspend %u",
                          &atOnce, &waited, &posted, &stray, &zero, &suspend),
              6)
        << text;
    EXPECT_EQ(atOnce, 0);
    EXPECT_GE(waited, 900u);  // the interval is counted from the POST
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(stray, 16u);
    EXPECT_EQ(zero, 1);
    EXPECT_EQ(suspend, 0u);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(EngineTest, InquireReadsTheDefinitionsAndTheRunningTask) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    EXPECT_EQ(runPlat(region, "INQUIRE").screen.text,
              "file 0 CUSTOMER 40 0 4 N; nofile 12; short 22 CUSTOMER 0; "
              "program 0 TSTPLAT.so  Y; noprog 27; tran 0 TSTPLAT  1; notran 28; "
              "tdq 0 TDQ1 0; noq 44; task 0 PLAT TSTPLAT  U  1; system 0 TESTAPPL LOCL 10");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// A command the server does not provide: INVREQ each time, and one console line for each
// program and command, naming both.
TEST_F(EngineTest, AnUnprovidedCommandIsInvreqAndNamedOnce) {
  int rc = testing_support::runChild([&] {
    Region region;
    std::string error;
    if (!region.open(dir.path(), &error)) return 1;
    size_t from = region.console().size();
    EXPECT_EQ(runPlat(region, "UNPROV").screen.text, "rc 16 16 16");
    EXPECT_EQ(runPlat(region, "UNPROV").screen.text, "rc 16 16 16");
    EXPECT_EQ(consoleSince(region, from),
              (std::vector<std::string>{
                  "ORVO program TSTPLAT issued EXEC ORVO SIGNON, which this server does not "
                  "provide: it answers INVREQ",
                  "ORVO program TSTPLAT issued EXEC ORVO HANDLE, which this server does not "
                  "provide: it answers INVREQ"}));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace host
