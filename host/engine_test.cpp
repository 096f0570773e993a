// The task engine running real transaction programs with the exits loaded: the statistics
// area afterwards holds exactly the counts of what the programs did.
#include "host/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "area/area.h"
#include "area/testing.h"
#include "frame/command_block.h"
#include "recmgr/recmgr.h"

namespace host {
namespace {

// Finds a record by a key built from a name, its field width and a second part, which is a
// transaction id or blanks. Nothing ties T to the list, so the caller must name the record type
// that belongs to it, such as FileUseRecord with kFileUseList. Callers check the result for null
// before they read counts.
template <class T>
T* findRecord(const area::Area& a, const area::ListDef& list, const char* name, size_t width,
              const char* tran) {
  uint8_t key[area::kKeyLen];
  area::makeKey(key, name, width, tran);
  return a.as<T>(area::find(a, list, key));
}

// Gives each test its own namespace and a scratch region with four customer records. The tests
// open their regions in child processes, so the change of directory made by Region::open does not
// reach the test process.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Definitions d;
    std::string error;
    // A fatal assertion in SetUp also keeps the test body from running, so no test starts on a
    // half-built region.
    ASSERT_TRUE(loadDefinitions(KELVOR_SOURCE_DIR "/host/testprogs/region.toml", &d, &error))
        << error;
    ASSERT_TRUE(writeDefinitionFile(dir.path(), d, &error)) << error;
    uint8_t pos[recmgr::kPositionBlockSize] = {};
    std::string data = dir.file("data/customer.dat");
    // No create call is made here: the open needs the data file to exist already, so it comes
    // after writeDefinitionFile.
    ASSERT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(), 0, -1), 0);
    for (const char* k : {"C001", "C002", "C003", "C004"}) {
      // The format gives 4 + 10 + 26 = 40 characters, and the 41st byte holds the terminator.
      char r[41];
      std::snprintf(r, sizeof r, "%-4s customer %-26s", k, k);
      // The record length leaves out the terminator. It is passed by pointer, so it is set afresh
      // for each insert.
      uint16_t len = 40;
      ASSERT_EQ(recmgr::btrcall(recmgr::kInsert, pos, r, &len, nullptr, 0, -1), 0);
    }
    recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);
    // Set before a child is started, so that the children inherit it. The last argument replaces a
    // value already in the environment.
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR ":" KELVOR_LIB_DIR, 1);
  }

  testing_support::ScopedNamespace ns{"eng"};
  testing_support::ScratchDir dir;
};

TEST_F(EngineTest, ProgramsLeaveExactlyTheirCountsInTheArea) {
  // Failures recorded in the child do not reach the parent's test result, so the body returns them
  // as its exit code. The ASSERT macros need a function returning void, hence the explicit returns
  // and null checks in here.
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
    // The task's START only waits until this call. The count of 2 includes the transaction started
    // while the list was being worked off.
    EXPECT_EQ(region.runStarted(), 2);  // "later", which starts "again"
    EXPECT_EQ(region.console().back(), "TSTSTRT got again");

    area::Area a;
    if (area::attach(&a) != 0) {
      ADD_FAILURE() << "no statistics area";
      return 1;
    }
    // The key includes the transaction, so this record holds TSTM's file use alone. An index
    // stands for the same command in both arrays: count has the commands issued, fmOps the file
    // operations they caused.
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
      // Ending the browse counts as a command but causes no file operation.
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
      // The LINK is expected in the record of TSTMAIN, but the XCTL in that of TSTXCTL.
      EXPECT_EQ(use("TSTMAIN")->cLoads, 1u);
      EXPECT_EQ(use("TSTMAIN")->cLink, 1u);
      EXPECT_EQ(use("TSTLINK")->cLoads, 1u);
      EXPECT_EQ(use("TSTXCTL")->cLoads, 1u);
      EXPECT_EQ(use("TSTXCTL")->cXctl, 1u);
    }
    // STARTs are kept under the transaction that issued them. TSTM started TSTS once; the two TSTS
    // tasks then each retrieved their data, and just the first started another, giving 2 retrieves
    // and 1 start.
    auto* ic = findRecord<area::IntervalRecord>(a, area::kIntervalList, "TSTS", 8, "TSTM");
    EXPECT_TRUE(ic != nullptr && ic->cStart == 1u);
    auto* retrieve = findRecord<area::IntervalRecord>(a, area::kIntervalList, "TSTS", 8, "TSTS");
    EXPECT_TRUE(retrieve != nullptr && retrieve->cRetrieve == 2u && retrieve->cStart == 1u);
    // Transaction records use a 4-byte name and eight blanks as the second part of the key.
    auto* tran = findRecord<area::TranRecord>(a, area::kTranList, "TSTM", 4, "        ");
    EXPECT_NE(tran, nullptr);
    if (tran != nullptr) {
      EXPECT_EQ(tran->cRuns, 1u);
      EXPECT_EQ(tran->cAbends, 1u);
      EXPECT_EQ(tran->cSyncpoints, 1u);
    }
    uint8_t abendKey[area::kKeyLen];
    // The abend is recorded against TSTXCTL, the program that had control after the XCTL, not
    // against TSTMAIN, where the task began.
    area::makeKey(abendKey, "TSTXCTL", 8, "TSTM");
    auto* ab = a.as<area::AbendRecord>(area::find(a, area::kAbendList, abendKey));
    EXPECT_NE(ab, nullptr);
    if (ab != nullptr) {
      // The code is compared by its length of 4, so the field needs no terminator.
      EXPECT_EQ(std::string(ab->achCode, 4), "TSTX");
      EXPECT_EQ(ab->cAbends, 1u);
    }
    // The active count must return to zero even though one of the tasks abended.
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
    // The relative name works because open changed into the region's directory.
    std::ifstream log("klvstats.err");
    std::string first;
    std::getline(log, first);
    // Searching backwards from position 0 can match only at the start of the line.
    EXPECT_EQ(first.rfind("Trap information for PID ", 0), 0u) << first;
    // The server goes on: the next task runs, in a process of its own too.
    TaskRequest next;
    next.tranid = "TSTS";
    next.code = StartCode::kStartData;
    next.data = "first";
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
    // Three runs: the one requested directly with "first", then "later" and "again".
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
    // The children are all started before any is waited for, so their work on the shared files can
    // overlap.
    servers.push_back(testing_support::startChild([&] {
      Region region;
      std::string error;
      if (!region.open(dir.path(), &error)) return 1;
      for (int j = 0; j < kRuns; ++j) {
        TaskRequest req;
        req.tranid = "TSTM";
        // TSTM is meant to end with an abend, so a run without one is the failure here. Exit code
        // 2 tells it from a failed open.
        if (!region.runIsolated(req).abended) return 2;
        // A server may take STARTs that another server's task made, so the number run here varies
        // and is not checked. Only the totals are fixed.
        region.runStarted(true);
      }
      return 0;
    }));
  }
  for (pid_t s : servers) EXPECT_EQ(testing_support::waitChild(s), 0);
  // The parent has not opened the region and needs the full path.
  std::ifstream console(dir.file("console.log"));
  int later = 0, again = 0;
  for (std::string line; std::getline(console, line);) {
    later += line.find("TSTSTRT got later") != std::string::npos;
    again += line.find("TSTSTRT got again") != std::string::npos;
  }
  // 4 servers with 5 runs each give 20 lines of each kind; a lost START would lower the count and
  // one taken twice would raise it.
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
  // Each TSTM run leaves one item in each queue file, so both hold 20 records, while ICSTARTS is
  // empty once every START has been taken.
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
  // dlsym gives an untyped pointer, so the signature above must be kept in step with the library
  // by hand.
  auto inquire = reinterpret_cast<Inquire>(dlsym(lib, "ORXSR16"));
  ASSERT_NE(inquire, nullptr);
  frame::CommandBlock cb{};
  cb.usCommand = 83;
  uint32_t one = 1, length = 24, zero = 0;
  uint8_t parameters[29] = {3, 0, 0, 0, 0, 0, 0, 0, 2};
  // One byte more than the length of 24 passed in, and zeroed beforehand.
  char result[25] = {};
  EXPECT_EQ(inquire(&one, &cb, &length, parameters, &zero, &zero, result), 0);
  EXPECT_EQ(std::string(result, 4), "V130");  // major 1, minor 30
  // Only the command code changes between the two calls, so the refusal can come from nothing
  // else.
  cb.usCommand = frame::fn::kWriteOperator;
  EXPECT_EQ(inquire(&one, &cb, &length, parameters, &zero, &zero, result),
            frame::response::kInvreq);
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
    // A missing file, an unknown program to LINK or XCTL to, a commarea too long to pass on.
    req.tranid = "TSTB";
    TaskResult r = region.run(req);
    EXPECT_TRUE(r.ran);
    EXPECT_FALSE(r.abended);
    // The numbers are the responses in the order of the cases above: 12 for the file, 27 for LINK
    // and again for XCTL, 22 for the commarea length.
    EXPECT_EQ(region.console().back(), "TSTBAD 12 27 27 22");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  Region missing;
  std::string error;
  // The directory was never created, and open must report that by returning false.
  EXPECT_FALSE(missing.open(dir.file("nowhere"), &error));
}

}  // namespace
}  // namespace host
