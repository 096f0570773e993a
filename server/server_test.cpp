// The running server with its real processes: orvo start, clients through the control
// socket, workers that die, terminals' conversations, and what orvo stop leaves behind.
#include "server/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "area/area.h"
#include "engine/definitions.h"
#include "engine/messages.h"
#include "engine/testprogs/written.h"
#include "recmgr/recmgr.h"
#include "server/board.h"
#include "server/client.h"
#include "vexa/doscalls.h"
#include "vexa/testing.h"

namespace host {
namespace {

const std::string kOrvo = KELVOR_BIN_DIR "/orvo";

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool alive(pid_t pid) {
  // A zombie answers to kill(0) but is gone: look at its state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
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

// What orvo status says about the workers: pid -> tasks run.
std::map<pid_t, uint64_t> workersOf(const std::string& status) {
  std::map<pid_t, uint64_t> out;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    int pid;
    unsigned long long runs;
    // Only lines that name a process: a pid of 0 or less is never one to signal, since kill()
    // takes it for a whole group (-1: every process there is).
    if (std::sscanf(line.c_str(), "  pid %d tasks run %llu", &pid, &runs) == 2 && pid > 0)
      out[pid] = runs;
  }
  return out;
}

// A bare connection to the region's control socket, for a client that speaks frames itself;
// -1 when it cannot connect.
int connectToServer(const std::string& region) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/orvo.sock", region.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { makeRegion(dir, ""); }

  void TearDown() override {
    // Whatever a failing test left running ends here.
    for (const std::string& r : started_) stopAnyway(r);
  }

  void stopAnyway(const std::string& region) {
    if (access((region + "/orvo.sock").c_str(), F_OK) == 0) orvo("stop " + region + " --timeout 2");
    pid_t pid = lockPid(region);
    if (pid > 0 && alive(pid)) kill(pid, SIGKILL);
  }

  struct ScratchRegion {
    testing_support::ScratchDir scratch;
    std::string path = scratch.path();
  };

  // Defines a region from the server tests' definitions, with `edit` applied (old=new).
  void makeRegion(const ScratchRegion& r, const std::string& maxTasks,
                  const std::string& extra = "") {
    std::string defs = readFile(KELVOR_SOURCE_DIR "/engine/testprogs/server_region.toml") + extra;
    if (!maxTasks.empty()) {
      size_t at = defs.find("max_tasks = 10");
      defs.replace(at, 14, "max_tasks = " + maxTasks);
    }
    std::ofstream(r.path + "/region.toml") << defs;
    Definitions d;
    std::string error;
    ASSERT_TRUE(loadDefinitions(r.path + "/region.toml", &d, &error)) << error;
    ASSERT_TRUE(writeDefinitionFile(r.path, d, &error)) << error;
    uint8_t pos[recmgr::kPositionBlockSize] = {};
    std::string data = r.path + "/data/customer.dat";
    ASSERT_EQ(recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(),
                              static_cast<uint16_t>(data.size()), -1),
              0);
    for (const char* k : {"C001", "C002", "C003", "C004"}) {
      char rec[41];
      std::snprintf(rec, sizeof rec, "%-4s customer %-26s", k, k);
      uint16_t len = 40;
      ASSERT_EQ(recmgr::btrcall(recmgr::kInsert, pos, rec, &len, nullptr, 0, -1), 0);
    }
    recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR, 1);
  }

  // Runs orvo with these arguments; returns its standard output and error.
  std::string orvo(const std::string& args, int* rc = nullptr, const std::string& env = "") {
    int status;
    std::string out =
        testing_support::runCommand(env + " " + kOrvo + " " + args + " 2>&1", &status);
    if (rc != nullptr) *rc = status;
    return out;
  }

  int start(const ScratchRegion& r, int workers = 4, const std::string& env = "") {
    started_.push_back(r.path);
    int rc;
    std::string out = orvo("start " + r.path + " --workers " + std::to_string(workers), &rc, env);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }

  static pid_t lockPid(const std::string& region) {
    return static_cast<pid_t>(std::atoi(readFile(region + "/orvo.lock").c_str()));
  }

  std::string status(const ScratchRegion& r) { return orvo("status " + r.path); }

  // One input on a fresh terminal, as orvo submit makes it.
  static client::Reply submit(const std::string& region, const std::string& line,
                              bool waitStarted = false) {
    client::Connection c;
    client::Reply reply;
    std::string error;
    if (!c.open(region, &error) || !c.input(line, &reply, &error, '\x7D', 0, waitStarted) ||
        (waitStarted && !c.waitStarted(&error))) {
      reply.outcome = wire::kNotRun;
      reply.message = error;
    }
    return reply;
  }

  testing_support::ScopedNamespace ns{"srv"};
  ScratchRegion dir;
  std::vector<std::string> started_;
};

// Reads the statistics area of the test's namespace in a child process; fn returns 0 when
// all its checks held.
int withArea(const std::function<int(const area::Area&)>& fn) {
  return testing_support::runChild([&] {
    area::Area a;
    if (area::attach(&a) != 0) return 99;
    int rc = fn(a);
    area::detach(&a);
    return rc;
  });
}

TEST_F(ServerTest, ThousandSubmissionsFromEightClientsAreCountedExactly) {
  ASSERT_EQ(start(dir), 0);
  constexpr int kClients = 8, kEach = 125;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        std::string line = "NULL " + std::to_string(i) + "/" + std::to_string(j);
        client::Reply r = submit(dir.path, line);
        if (r.outcome == wire::kEndedNormally && r.screen.text == line) ++good;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kEach);

  // Every terminal has detached once the server has seen each connection end.
  ASSERT_TRUE(eventually([&] { return status(dir).find("terminals 0\n") != std::string::npos; }));
  std::string st = status(dir);
  std::map<pid_t, uint64_t> workers = workersOf(st);
  ASSERT_EQ(workers.size(), 4u) << st;
  uint64_t all = 0;
  for (auto& [pid, runs] : workers) all += runs;
  EXPECT_EQ(all, static_cast<uint64_t>(kClients * kEach + 1));  // and the start-up list's task
  pid_t supervisor = lockPid(dir.path);
  EXPECT_EQ(withArea([&](const area::Area& a) {
              int bad = 0;
              uint8_t key[area::kKeyLen];
              area::makeKey(key, "NULL", 4, "        ");
              auto* tran = a.as<area::TranRecord>(area::find(a, area::kTranList, key));
              if (tran == nullptr || tran->cRuns != kClients * kEach) bad |= 1;
              for (auto& [pid, runs] : workers) {
                area::makeProcessKey(key, dos::processIdOf(pid));
                auto* p = a.as<area::ProcessRecord>(area::find(a, area::kProcessList, key));
                if (p == nullptr || p->cTrans != runs || (p->fbProcess & 0x04) != 0) bad |= 2;
              }
              area::makeProcessKey(key, dos::processIdOf(supervisor));
              auto* g = a.as<area::ProcessRecord>(area::find(a, area::kProcessList, key));
              if (g == nullptr || (g->fbProcess & 0x04) == 0 || g->cTrans != 0) bad |= 4;
              if (a.header()->cTermAttach != kClients * kEach) bad |= 8;
              if (a.header()->cTermDetach != kClients * kEach) bad |= 16;
              return bad;
            }),
            0);

  int rc;
  std::string out = orvo("stop " + dir.path, &rc);
  EXPECT_EQ(rc, 0) << out;
  // The stopper returns once the server's socket has closed, in the supervisor's last moments.
  EXPECT_TRUE(eventually([&] { return !alive(supervisor); }));
  for (auto& [pid, runs] : workers) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  EXPECT_NE(access((dir.path + "/orvo.sock").c_str(), F_OK), 0);
  // The shutdown list ran while the workers were there, before the server's end.
  std::string console = readFile(dir.path + "/console.log");
  size_t list = console.find("TSTLIST ran as PLTS");
  ASSERT_NE(list, std::string::npos) << console;
  EXPECT_LT(list, console.find(" stopped"));
  EXPECT_LT(console.find("TSTLIST ran as PLTI"), console.find("is up with 4 workers"));
  // No segment or other kernel object of the run is left.
  DIR* shm = opendir("/dev/shm");
  std::string prefix = ns.name() + ".";
  while (dirent* e = readdir(shm))
    EXPECT_NE(std::string(e->d_name).rfind(prefix, 0), 0u) << e->d_name;
  closedir(shm);
}

TEST_F(ServerTest, EnqueuedTasksNeverOverlap) {
  ASSERT_EQ(start(dir), 0);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j)
        good +=
            submit(dir.path, "TSTQ " + std::to_string(i * 10 + j)).outcome == wire::kEndedNormally;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), 40);
  // Begin and end of one holder follow each other, never another's in between.
  std::istringstream log(readFile(dir.path + "/enq.log"));
  std::string begin, end;
  int pairs = 0;
  while (std::getline(log, begin) && std::getline(log, end)) {
    ASSERT_EQ(begin[0], 'B');
    ASSERT_EQ("E" + begin.substr(1), end);
    ++pairs;
  }
  EXPECT_EQ(pairs, 40);
}

TEST_F(ServerTest, KilledWorkerIsReplacedAndOnlyItsTaskFails) {
  ASSERT_EQ(start(dir), 0);
  // A task that holds the ENQ until its worker is killed.
  client::Reply held;
  std::thread holder([&] { held = submit(dir.path, "TSTQ hold"); });
  ASSERT_TRUE(eventually([&] { return access((dir.path + "/enq.holding").c_str(), F_OK) == 0; }));
  pid_t victim = std::atoi(readFile(dir.path + "/enq.holding").c_str());
  ASSERT_GT(victim, 0);
  // Other tasks run on the other workers meanwhile, before and after the kill.
  std::atomic<int> good{0}, total{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        if (j == 50 && !killed.exchange(true)) kill(victim, SIGKILL);
        ++total;
        good += submit(dir.path, "NULL x").outcome == wire::kEndedNormally;
      }
    });
  for (std::thread& t : clients) t.join();
  holder.join();
  EXPECT_EQ(good.load(), total.load());
  EXPECT_EQ(held.outcome, wire::kAbended);
  EXPECT_EQ(held.abendCode, server::kWorkerEndedAbend);
  EXPECT_NE(held.message.find("ended by signal 9"), std::string::npos) << held.message;
  // The dead holder's ENQ is free: the next holder gets it at once.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(submit(dir.path, "TSTQ next").outcome, wire::kEndedNormally);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  std::map<pid_t, uint64_t> workers = workersOf(status(dir));
  EXPECT_EQ(workers.size(), 4u);
  EXPECT_EQ(workers.count(victim), 0u);
  EXPECT_EQ(withArea([&](const area::Area& a) {
              uint8_t key[area::kKeyLen];
              area::makeKey(key, "NULL", 4, "        ");
              auto* tran = a.as<area::TranRecord>(area::find(a, area::kTranList, key));
              return tran != nullptr && tran->cRuns == static_cast<uint32_t>(total.load()) ? 0 : 1;
            }),
            0);
  EXPECT_NE(readFile(dir.path + "/console.log")
                .find("ORVO worker " + std::to_string(victim) + " replaced by worker"),
            std::string::npos);
}

// Whether every record of a unit "TSTW W first count" is in the region, or none is: 1 all,
// 0 none, -1 some.
int unitWritten(const std::string& region, long first, long count) {
  testprogs::WrittenFile written(region);
  long found = 0;
  for (long i = first; i < first + count; ++i) found += written.has("W" + std::to_string(i));
  return found == count ? 1 : found == 0 ? 0 : -1;
}

// A region on a small file system that fills up while tasks write: every task told it ended
// has all its records, every other one none, and the failures were abends the client saw.
// Needs root, to mount the file system.
TEST_F(ServerTest, OnAFullDiskEveryTaskToldDoneHasItsRecordsAndNoOtherHasAny) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  testing_support::ScratchDir mountPoint;
  if (mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path()};
  ScratchRegion full;
  full.path = mountPoint.path() + "/region";
  ASSERT_EQ(mkdir(full.path.c_str(), 0755), 0);
  makeRegion(full, "");
  ASSERT_EQ(start(full, 2), 0);
  constexpr long kEach = 100;
  std::vector<bool> done;
  int failed = 0;
  while (failed < 5 && done.size() < 3000) {
    long first = static_cast<long>(done.size()) * kEach;
    client::Reply r =
        submit(full.path, "TSTW W " + std::to_string(first) + " " + std::to_string(kEach) + " 0");
    done.push_back(r.outcome == wire::kEndedNormally);
    if (r.outcome != wire::kEndedNormally) {
      ++failed;
      EXPECT_EQ(r.outcome, wire::kAbended) << r.message;
      EXPECT_EQ(r.abendCode, kCommitFailedAbend) << r.message;
      EXPECT_EQ(r.screen.text, "") << "told of work that was not done";
    } else {
      EXPECT_EQ(r.screen.text, "wrote 100");
    }
  }
  ASSERT_EQ(failed, 5) << "the file system never filled up";
  orvo("stop " + full.path + " --timeout 10");
  long told = 0;
  for (size_t i = 0; i < done.size(); ++i) {
    told += done[i];
    EXPECT_EQ(unitWritten(full.path, static_cast<long>(i) * kEach, kEach), done[i] ? 1 : 0)
        << "unit " << i << (done[i] ? " was told done" : " was told it failed");
  }
  EXPECT_GT(told, 0);
}

using testprogs::recordWritten;

// Records in a record-manager file of the region.
long recordsIn(const std::string& path) {
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  if (recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, const_cast<char*>(path.data()), 0,
                      -1) != 0)
    return 0;
  recmgr::StatResult st{};
  uint16_t len = sizeof st;
  long n = recmgr::btrcall(recmgr::kStat, pos, &st, &len, nullptr, 0, -1) == 0 ? st.records : -1;
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, const_cast<char*>(path.data()), 0, -1);
  return n;
}

// Tasks that each commit a record and three STARTs, under a loop that kills a random worker
// every few milliseconds: every committed START runs exactly once (its task writes its record
// once, no duplicate), none of a task that did not commit runs, a client that waits for the
// STARTs is answered only once they have run, and nothing waits once the server is idle.
TEST_F(ServerTest, EveryCommittedStartRunsExactlyOnceUnderAKillLoop) {
  ASSERT_EQ(start(dir, 4), 0);
  constexpr int kClients = 6, kEach = 50;
  std::vector<client::Reply> replies(kClients * kEach);
  std::atomic<bool> done{false};
  // A kill waits for an answer since the one before, so the pool is never killed faster than
  // it serves, however slow the machine is at starting workers.
  std::atomic<int> answered{0};
  std::thread killer([&] {
    std::mt19937 random(11);
    int answeredAtKill = -1;
    while (!done) {
      std::map<pid_t, uint64_t> workers = workersOf(status(dir));
      if (!workers.empty() && answered > answeredAtKill) {
        auto victim = std::next(workers.begin(), static_cast<long>(random() % workers.size()));
        kill(victim->first, SIGKILL);
        answeredAtKill = answered;
      }
      usleep(static_cast<useconds_t>(10000 + random() % 30000));
    }
  });
  // Half the clients wait for the STARTs too: when they are answered, the STARTs have run.
  std::vector<int> waitedFor(kClients * kEach, -1);
  std::mutex recordManager;  // the record manager serves one thread of a process at a time
  auto children = [&](int id) {
    std::lock_guard<std::mutex> one(recordManager);
    int ran = 0;
    for (int n = 0; n < 3; ++n)
      ran += recordWritten(dir.path, "C" + std::to_string(id) + "-" + std::to_string(n));
    return ran;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        int id = i * kEach + j;
        bool wait = i % 2 == 0;
        replies[id] = submit(dir.path, "TSTW P " + std::to_string(id), wait);
        ++answered;
        if (wait && replies[id].outcome == wire::kEndedNormally) waitedFor[id] = children(id);
      }
    });
  for (std::thread& t : clients) t.join();
  done = true;
  killer.join();
  ASSERT_TRUE(eventually([&] {
    return status(dir).find("0 queued, 0 active") != std::string::npos &&
           recordsIn(dir.path + "/ICSTARTS") == 0;
  })) << status(dir)
      << recordsIn(dir.path + "/ICSTARTS") << " STARTs wait";
  orvo("stop " + dir.path);
  int committed = 0;
  for (int id = 0; id < kClients * kEach; ++id) {
    int ran = children(id);
    if (waitedFor[id] >= 0) {
      EXPECT_EQ(waitedFor[id], 3) << "the wait for task " << id << "'s STARTs";
    }
    const client::Reply& r = replies[id];
    // The record and the three STARTs are one unit of work: all of them stand, or none.
    EXPECT_TRUE(ran == 0 || ran == 3) << ran << " STARTs of task " << id << " ran";
    EXPECT_EQ(recordWritten(dir.path, "P" + std::to_string(id)), ran == 3)
        << "task " << id << "'s own record against its STARTs";
    if (r.outcome == wire::kEndedNormally) {
      EXPECT_EQ(ran, 3) << id << " was told it ended";
    } else if (r.outcome == wire::kAbended) {
      EXPECT_EQ(ran, 0) << id << " was told it abended";
    }
    committed += ran == 3;
  }
  std::string console = readFile(dir.path + "/console.log");
  EXPECT_EQ(console.find("code DUPS"), std::string::npos) << "a START ran twice";
  EXPECT_NE(console.find("ended by signal 9"), std::string::npos) << "the loop never killed a task";
  EXPECT_GT(committed, 0);
}

// A task whose worker dies after it began to commit is not said to have abended: its client is
// told that the outcome is unknown (orvo submit: exit code 5), and so is the client of a task
// whose server was killed under it.
TEST_F(ServerTest, ACommittedTaskWhoseWorkerDiesIsOfUnknownOutcomeNotAbended) {
  ASSERT_EQ(start(dir, 2), 0);
  client::Reply held;
  std::thread holder([&] { held = submit(dir.path, "TSTW H 0 5"); });
  // The held task names its process in a line of its own.
  auto heldBy = [&](const std::string& file) {
    std::string text;
    eventually(
        [&] { return (text = readFile(dir.path + "/" + file)).find('\n') != std::string::npos; });
    return static_cast<pid_t>(std::atoi(text.c_str()));
  };
  pid_t worker = heldBy("held.0");
  ASSERT_GT(worker, 0);
  kill(worker, SIGKILL);
  holder.join();
  EXPECT_EQ(held.outcome, wire::kOutcomeUnknown) << held.message;
  EXPECT_NE(held.message.find("outcome unknown: task TSTW's worker"), std::string::npos)
      << held.message;
  EXPECT_TRUE(recordWritten(dir.path, "W0") && recordWritten(dir.path, "W4"));

  int rc = 0;
  std::string out;
  std::thread second([&] { out = orvo("submit " + dir.path + " 'TSTW H 10 5'", &rc); });
  worker = heldBy("held.10");
  pid_t supervisor = lockPid(dir.path);
  ASSERT_GT(worker, 0);
  ASSERT_GT(supervisor, 0);
  kill(supervisor, SIGKILL);
  kill(worker, SIGKILL);
  second.join();
  EXPECT_EQ(rc, 5) << out;
  EXPECT_NE(out.find("outcome unknown: the server of"), std::string::npos) << out;
}

TEST_F(ServerTest, TerminalsCarryTheirConversations) {
  ASSERT_EQ(start(dir, 2), 0);
  client::Connection a, b;
  std::string error;
  ASSERT_TRUE(a.open(dir.path, &error)) << error;
  ASSERT_TRUE(b.open(dir.path, &error)) << error;
  client::Reply r;
  // Pseudo-conversational: each input goes to the transaction the last one named, with the
  // commarea it left; two terminals at once keep their own.
  ASSERT_TRUE(a.input("TSTP one", &r, &error)) << error;
  EXPECT_EQ(r.screen.text, "TSTP had [] got [one] aid }");
  EXPECT_EQ(r.nextTranid, "TSTP");
  std::string termA = r.termid;
  ASSERT_TRUE(b.input("TSTP uno", &r, &error));
  EXPECT_NE(r.termid, termA);
  ASSERT_TRUE(a.input("two", &r, &error, '1', 161));
  EXPECT_EQ(r.screen.text, "TSTP had [one] got [two] aid 1");
  ASSERT_TRUE(b.input("dos", &r, &error));
  EXPECT_EQ(r.screen.text, "TSTP had [uno] got [dos] aid }");
  ASSERT_TRUE(a.input("three", &r, &error));
  EXPECT_EQ(r.screen.text, "TSTP had [one,two] got [three] aid }");
  ASSERT_TRUE(a.input("end", &r, &error));
  EXPECT_EQ(r.screen.text, "TSTP had [one,two,three] got [end] aid }");
  EXPECT_EQ(r.nextTranid, "");
  // The conversation is over: the next input names its transaction again.
  ASSERT_TRUE(a.input("NULL again", &r, &error));
  EXPECT_EQ(r.screen.text, "NULL again");

  // Conversational: the task sends its map, holds its worker and waits for the next input.
  ASSERT_TRUE(b.input("end", &r, &error));
  ASSERT_TRUE(b.input("TSTC", &r, &error)) << error;
  EXPECT_TRUE(r.inputWanted);
  EXPECT_EQ(r.screen.mapName, "KLV");
  EXPECT_EQ(r.screen.mapset, "KLVKC");
  EXPECT_EQ(r.screen.text.substr(0, 12), "first screen");
  EXPECT_NE(status(dir).find("running TSTC (waiting for its terminal)"), std::string::npos);
  ASSERT_TRUE(b.input("second", &r, &error, '5', 85));
  EXPECT_FALSE(r.inputWanted);
  EXPECT_EQ(r.outcome, wire::kEndedNormally);
  EXPECT_EQ(r.screen.text, "TSTC second [second] aid 5 cursor 85");
  // A conversational task whose terminal goes away gets no input and ends.
  {
    client::Connection c;
    ASSERT_TRUE(c.open(dir.path, &error));
    ASSERT_TRUE(c.input("TSTC", &r, &error));
    EXPECT_TRUE(r.inputWanted);
  }
  EXPECT_TRUE(eventually([&] { return status(dir).find("TSTC") == std::string::npos; }));
  // orvo submit hands a conversational task the next lines of its standard input.
  int rc;
  std::string out = orvo("submit " + dir.path + " TSTC", &rc, "printf 'from stdin\\n' |");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "map KLV of mapset KLVKC, 818 bytes\nTSTC second [from stdin] aid } cursor 0\n");
  out = orvo("submit " + dir.path + " TSTC </dev/null", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("waits for more terminal input and there is none"), std::string::npos) << out;
}

TEST_F(ServerTest, StopEndsTheTasksStillRunningAtItsTimeout) {
  ASSERT_EQ(start(dir, 2), 0);
  client::Reply held;
  std::thread holder([&] { held = submit(dir.path, "TSTQ hold"); });
  ASSERT_TRUE(eventually([&] { return access((dir.path + "/enq.holding").c_str(), F_OK) == 0; }));
  auto began = std::chrono::steady_clock::now();
  int rc;
  std::string out = orvo("stop " + dir.path + " --timeout 1", &rc);
  holder.join();
  EXPECT_EQ(rc, 3) << out;
  EXPECT_NE(out.find("running tasks were ended"), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(held.outcome, wire::kAbended);
  EXPECT_EQ(held.abendCode, server::kWorkerEndedAbend);
  // The shutdown list ran all the same, and nothing of the server is left.
  EXPECT_NE(readFile(dir.path + "/console.log").find("TSTLIST ran as PLTS"), std::string::npos);
  EXPECT_NE(access((dir.path + "/orvo.sock").c_str(), F_OK), 0);
  EXPECT_TRUE(eventually([&] { return !alive(lockPid(dir.path)); }));
}

// The supervisor's global requests reach the timing trace at the moments they mean.
TEST_F(ServerTest, GlobalRequestsAreMadeByTheSupervisor) {
  std::ofstream(dir.path + "/klvstats.ini") << "/TR\n";
  ASSERT_EQ(start(dir, 2), 0);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(submit(dir.path, "NULL start", true).outcome, wire::kEndedNormally);
  // An ENQ that has to wait: its holder is killed meanwhile.
  client::Reply held, waited;
  std::thread holder([&] { held = submit(dir.path, "TSTQ hold"); });
  ASSERT_TRUE(eventually([&] { return access((dir.path + "/enq.holding").c_str(), F_OK) == 0; }));
  std::thread waiter([&] { waited = submit(dir.path, "TSTQ waiter"); });
  ASSERT_TRUE(eventually(
      [&] { return status(dir).find("running TSTQ (waited for an ENQ)") != std::string::npos; }));
  pid_t holding = std::atoi(readFile(dir.path + "/enq.holding").c_str());
  EXPECT_GT(holding, 0);
  if (holding > 0) kill(holding, SIGKILL);
  holder.join();
  waiter.join();
  EXPECT_EQ(waited.outcome, wire::kEndedNormally) << waited.message;
  int rc;
  orvo("stop " + dir.path, &rc);
  EXPECT_EQ(rc, 0);
  testing_support::runCommand("cd " + dir.path + " && " KELVOR_BIN_DIR "/klvdksin", &rc);
  std::string listing = readFile(dir.path + "/klvstats.rpt");
  for (const char* request :
       {"GLBL LOG message", "GLBL EXTRA ENQ request", "GLBL TASK initialisation",
        "GLBL TASK termination", "GLBL TERMINAL attach", "GLBL TERMINAL detach",
        "GLBL PROGRAM LOAD", "GLBL START TASK"})
    EXPECT_NE(listing.find(std::string("Entry ") + request), std::string::npos) << request;
}

// Report runs in several workers at once take their turns through the server's ENQ, and the
// report names the supervisor as the global process.
TEST_F(ServerTest, ReportRunsInWorkersAtOnceTakeTurns) {
  ScratchRegion region;
  makeRegion(region, "",
             "[[program]]\nname = \"KLVPLTSD\"\n[[transaction]]\nid = \"REPT\"\n"
             "program = \"KLVPLTSD\"\n");
  ASSERT_EQ(start(region, 4), 0);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    clients.emplace_back(
        [&] { good += submit(region.path, "REPT").outcome == wire::kEndedNormally; });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), 4);
  pid_t supervisor = lockPid(region.path);
  stopAnyway(region.path);
  // The report's texts never interleave: each opening line is followed by its closing line
  // before the next report opens.
  std::string report = readFile(region.path + "/klvstats.dat");
  std::istringstream lines(report);
  int opened = 0, closed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "                Kelvor 1.2") {
      EXPECT_EQ(opened, closed) << "a report began inside another";
      ++opened;
    }
    if (line.rfind("Kelvor 1.2, the performance monitor", 0) == 0) ++closed;
  }
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(closed, 4);
  char global[64];
  std::snprintf(global, sizeof global, "%8d      %9d", static_cast<int>(supervisor), 0);
  size_t at = report.find(global);
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_NE(report.substr(at, report.find('\n', at) - at).find("Global"), std::string::npos);
}

TEST_F(ServerTest, OneServerPerRegionAndAStaleLockIsTakenOver) {
  ASSERT_EQ(start(dir), 0);
  int rc;
  std::string out = orvo("start " + dir.path, &rc);
  EXPECT_EQ(rc, 4);
  EXPECT_NE(out.find("a server is already running for " + dir.path), std::string::npos) << out;
  // A server killed outright leaves its socket and lock file; the next start takes them over.
  pid_t supervisor = lockPid(dir.path);
  std::map<pid_t, uint64_t> workers = workersOf(status(dir));
  kill(supervisor, SIGKILL);
  for (auto& [pid, runs] : workers) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  EXPECT_TRUE(eventually([&] { return !alive(supervisor); }));
  EXPECT_EQ(access((dir.path + "/orvo.sock").c_str(), F_OK), 0);
  out = orvo("status " + dir.path, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("no server is running for"), std::string::npos) << out;
  ASSERT_EQ(start(dir, 1), 0);
  EXPECT_EQ(submit(dir.path, "NULL back").screen.text, "NULL back");
}

TEST_F(ServerTest, BadInputGetsAClearMessageAndChangesNothing) {
  ASSERT_EQ(start(dir, 2), 0);
  int rc;
  std::string out = orvo("submit " + dir.path + " 'NOPE with data'", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("transaction NOPE is not defined"), std::string::npos) << out;
  out = orvo("submit " + dir.path + " 'NULL still here'", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "NULL still here\n");
  out = orvo("submit " + dir.path + " TSTT", &rc);
  EXPECT_EQ(rc, 3);
  EXPECT_NE(out.find("abend OWKR"), std::string::npos) << out;
  EXPECT_NE(readFile(dir.path + "/klvstats.err").find("Trap information for PID"),
            std::string::npos);
  // A program that ends its process is reported as that.
  out = orvo("submit " + dir.path + " TSTX", &rc);
  EXPECT_EQ(rc, 3);
  EXPECT_NE(out.find("ended with exit code 7"), std::string::npos) << out;

  // The control socket is the server's user's alone.
  struct stat st;
  ASSERT_EQ(lstat((dir.path + "/orvo.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testing_support::ScratchDir empty;
  out = orvo("start " + empty.path(), &rc, "VEXA_NAMESPACE=" + ns.name() + "-empty");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("ORXCTFTB"), std::string::npos) << out;
  EXPECT_NE(access((empty.path() + "/orvo.sock").c_str(), F_OK), 0);
  for (const char* cmd : {"start", "status", "stop", "submit"}) {
    out = orvo(std::string(cmd) + " " + empty.file("nowhere") +
                   (cmd == std::string("submit") ? " NULL" : ""),
               &rc);
    EXPECT_EQ(rc, 1) << cmd;
    EXPECT_NE(out.find("no such region directory"), std::string::npos) << cmd << ": " << out;
  }
  out = orvo("status " + empty.path(), &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("no server is running for"), std::string::npos) << out;

  // A socket that another user made is not talked to.
  testing_support::ScratchDir other;
  chmod(other.path().c_str(), 0777);
  EXPECT_EQ(testing_support::runChild([&] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
              int fd = socket(AF_UNIX, SOCK_STREAM, 0);
              sockaddr_un addr{};
              addr.sun_family = AF_UNIX;
              std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/orvo.sock",
                            other.path().c_str());
              return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 2;
            }),
            0);
  out = orvo("status " + other.path(), &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("belongs to another user"), std::string::npos) << out;
  // And a server refuses a peer of another user even when its socket's mode would let it in.
  chmod(dir.path.c_str(), 0755);
  chmod((dir.path + "/orvo.sock").c_str(), 0666);
  EXPECT_EQ(testing_support::runChild([&] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
              int fd = connectToServer(dir.path);
              if (fd < 0) return 2;
              std::string in;
              wire::Frame f;
              if (!wire::receive(fd, &in, &f) || f.type != wire::kRefused) return 3;
              return wire::receive(fd, &in, &f) ? 4 : 0;  // and closed
            }),
            0);
  EXPECT_NE(readFile(dir.path + "/console.log").find("ORVO refused a client of uid 65534"),
            std::string::npos);
  EXPECT_EQ(submit(dir.path, "NULL after").screen.text, "NULL after");
}

TEST_F(ServerTest, StartsQueuesAndTheTaskLimitAcrossWorkers) {
  ASSERT_EQ(start(dir), 0);
  // A chain of STARTs with data ("first" starts "later", which starts "again"): the
  // submitter waits until the last one has run.
  client::Reply r = submit(dir.path, "NULL start", true);
  EXPECT_EQ(r.outcome, wire::kEndedNormally) << r.message;
  std::string chain = readFile(dir.path + "/console.log");
  EXPECT_NE(chain.find("TSTSTRT got first"), std::string::npos) << chain;
  EXPECT_NE(chain.find("TSTSTRT got again"), std::string::npos) << chain;
  // A transient-data queue at its trigger level starts its transaction.
  r = submit(dir.path, "NULL td trigger", true);
  EXPECT_EQ(r.outcome, wire::kEndedNormally) << r.message;
  std::string console = readFile(dir.path + "/console.log");
  EXPECT_NE(console.find("TSTLIST ran as TRGT start code QD"), std::string::npos) << console;
  EXPECT_NE(console.find("TSTLIST ran as PLTI start code U "), std::string::npos) << console;

  // Programs started by the names the system uses are the built ones.
  r = submit(dir.path, "PGMT klvbtren.exe");
  EXPECT_EQ(r.screen.text, "TSTPGM klvbtren.exe rc 0 terminate 0") << r.message;

  // At most max_tasks tasks run at once, whatever the number of workers.
  ScratchRegion limited;
  makeRegion(limited, "2");
  testing_support::ScopedNamespace limitedSpace{"srvlim"};  // a region's namespace is its own
  ASSERT_EQ(start(limited, 4), 0);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      for (int j = 0; j < 3; ++j)
        good += submit(limited.path, "TSTK").outcome == wire::kEndedNormally;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), 24);
  int now = -1, most = -1;
  std::sscanf(readFile(limited.path + "/conc.count").c_str(), "%d %d", &now, &most);
  EXPECT_EQ(now, 0);
  EXPECT_EQ(most, 2);
  stopAnyway(limited.path);
}

TEST_F(ServerTest, NamespaceIsDerivedFromTheRegion) {
  ScratchRegion second;
  makeRegion(second, "");
  unsetenv("VEXA_NAMESPACE");
  ASSERT_EQ(start(dir, 1), 0);
  ASSERT_EQ(start(second, 1), 0);
  char real[PATH_MAX];
  std::string first = server::regionNamespace(realpath(dir.path.c_str(), real));
  std::string other = server::regionNamespace(realpath(second.path.c_str(), real));
  EXPECT_NE(first, other);
  EXPECT_NE(status(dir).find("namespace " + first + "\n"), std::string::npos) << status(dir);
  EXPECT_NE(status(second).find("namespace " + other + "\n"), std::string::npos);
  // Each server's statistics area is its own.
  EXPECT_EQ(submit(dir.path, "NULL one").outcome, wire::kEndedNormally);
  for (const std::string& n : {first, other}) {
    setenv("VEXA_NAMESPACE", n.c_str(), 1);
    EXPECT_EQ(withArea([&](const area::Area& a) {
                uint8_t key[area::kKeyLen];
                area::makeKey(key, "NULL", 4, "        ");
                return area::find(a, area::kTranList, key) != 0 ? 1 : 2;
              }),
              n == first ? 1 : 2);
  }
  setenv("VEXA_NAMESPACE", ns.name().c_str(), 1);
  int rc;
  orvo("stop " + dir.path, &rc);
  EXPECT_EQ(rc, 0);
  orvo("stop " + second.path, &rc);
  EXPECT_EQ(rc, 0);
  stopAnyway(second.path);
  testing_support::ScopedNamespace::removeObjects(first);
  testing_support::ScopedNamespace::removeObjects(other);
}

// One namespace, one region: a second region started with the namespace another region's
// server holds is refused with that region's name, and starts once the first has stopped.
TEST_F(ServerTest, ASecondRegionInATakenNamespaceIsRefused) {
  ScratchRegion second;
  makeRegion(second, "");
  ASSERT_EQ(start(dir, 1), 0);
  int rc;
  std::string out = orvo("start " + second.path + " --workers 1", &rc);
  EXPECT_EQ(rc, 1) << out;
  char real[PATH_MAX];
  EXPECT_NE(out.find("namespace " + ns.name() + " is in use by the server of " +
                     realpath(dir.path.c_str(), real)),
            std::string::npos)
      << out;
  EXPECT_NE(access((second.path + "/orvo.sock").c_str(), F_OK), 0);
  orvo("stop " + dir.path, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(start(second, 1), 0);
  EXPECT_EQ(submit(second.path, "NULL two").outcome, wire::kEndedNormally);
  orvo("stop " + second.path, &rc);
  EXPECT_EQ(rc, 0);
}

// A region is not defined again under its running server: refused with a message, and the
// server's definitions stay what they were.
TEST_F(ServerTest, DefiningARegionWhoseServerRunsIsRefused) {
  ASSERT_EQ(start(dir, 1), 0);
  std::ofstream(dir.path + "/less.toml")
      << "[system]\napplid = \"LESS\"\nsysid = \"LOCL\"\n[[program]]\nname = \"TSTNULL\"\n";
  std::string before = readFile(dir.path + "/ORXCTFTB");
  int rc;
  std::string out = orvo("define " + dir.path + " " + dir.path + "/less.toml", &rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("is running (pid " + std::to_string(lockPid(dir.path)) +
                     "): stop it before defining the region"),
            std::string::npos)
      << out;
  EXPECT_EQ(readFile(dir.path + "/ORXCTFTB"), before);
  // Workers started later load what the server started with.
  for (auto& [pid, runs] : workersOf(status(dir))) kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return workersOf(status(dir)).size() == 1; }));
  EXPECT_EQ(submit(dir.path, "NULL after").outcome, wire::kEndedNormally);
  orvo("stop " + dir.path, &rc);
  ASSERT_EQ(rc, 0);
  out = orvo("define " + dir.path + " " + dir.path + "/less.toml", &rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(ServerTest, SignalsIgnoredAtStartStayIgnored) {
  // A server started under nohup goes on through a hangup.
  ASSERT_EQ(start(dir, 1, "trap '' HUP;"), 0);
  pid_t supervisor = lockPid(dir.path);
  kill(supervisor, SIGHUP);
  usleep(100000);
  EXPECT_TRUE(alive(supervisor));
  EXPECT_EQ(submit(dir.path, "NULL after hangup").screen.text, "NULL after hangup");
  // orvo exec too: a hangup while it waits for its task loses nothing.
  int rc;
  std::string out =
      orvo("exec " + dir.path + " TSTK & sleep 0.01; kill -HUP $!; wait $!", &rc, "trap '' HUP;");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("TSTK done"), std::string::npos) << out;
}

// Ctrl-C at the terminal of a foreground server reaches its process group: the supervisor stops
// the server in order, the shutdown list run by a worker that the signal did not reach.
TEST_F(ServerTest, InterruptStopsAForegroundServerInOrder) {
  started_.push_back(dir.path);
  pid_t server = fork();
  if (server == 0) {
    setpgid(0, 0);
    signal(SIGINT, SIG_DFL);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(kOrvo.c_str(), "orvo", "start", dir.path.c_str(), "--foreground", "--workers", "2",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(eventually([&] {
    return readFile(dir.path + "/console.log").find("is up with 2 workers") != std::string::npos;
  }));
  EXPECT_EQ(submit(dir.path, "NULL before").screen.text, "NULL before");
  kill(-server, SIGINT);
  EXPECT_EQ(testing_support::waitChild(server), 0);
  std::string console = readFile(dir.path + "/console.log");
  EXPECT_NE(console.find("TSTLIST ran as PLTS"), std::string::npos) << console;
  EXPECT_EQ(console.find("ORVO task"), std::string::npos) << console;  // no task was ended
  EXPECT_NE(access((dir.path + "/orvo.sock").c_str(), F_OK), 0);
}

// orvo status says everything of a region whatever the length of its path.
TEST_F(ServerTest, StatusOfARegionWithALongPathIsWhole) {
  ScratchRegion deep;
  std::string path = deep.path;
  while (path.size() < 240) {
    path += "/" + std::string(40, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  deep.path = path;
  makeRegion(deep, "");
  testing_support::ScopedNamespace own{"srvdeep"};
  ASSERT_EQ(start(deep, 1), 0);
  std::string st = status(deep);
  char real[PATH_MAX];
  EXPECT_NE(st.find("region    " + std::string(realpath(path.c_str(), real)) + "\nnamespace " +
                    own.name() + "\ntasks     0 queued, 0 active (at most 10)\n"),
            std::string::npos)
      << st;
  EXPECT_EQ(workersOf(st).size(), 1u) << st;
  stopAnyway(deep.path);
}

// A FIFO (or anything but a regular file) under the name of the server's log or lock is
// refused at once, never waited on.
TEST_F(ServerTest, AFifoAsTheServersLogOrLockIsRefusedNotWaitedOn) {
  for (const char* name : {"orvo.log", "orvo.lock"}) {
    std::string path = dir.path + "/" + name;
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int rc;
    std::string out = orvo("start " + dir.path + " --workers 1", &rc, "timeout 20");
    EXPECT_EQ(rc, 1) << name << ": " << out;
    EXPECT_NE(out.find(name + std::string(": not a regular file")), std::string::npos) << out;
    EXPECT_NE(access((dir.path + "/orvo.sock").c_str(), F_OK), 0);
    unlink(path.c_str());
  }
  EXPECT_EQ(start(dir, 1), 0);
}

// Workers end with their supervisor: a task that loops does not go on after its server was
// killed, and the next server of the region runs alone.
TEST_F(ServerTest, WorkersEndWhenTheirSupervisorIsKilled) {
  ASSERT_EQ(start(dir, 2), 0);
  std::thread looping([&] { submit(dir.path, "TSTQ hold"); });
  ASSERT_TRUE(eventually(
      [&] { return readFile(dir.path + "/enq.holding").find('\n') != std::string::npos; }));
  std::map<pid_t, uint64_t> workers = workersOf(status(dir));
  ASSERT_EQ(workers.size(), 2u);
  pid_t supervisor = lockPid(dir.path);
  ASSERT_GT(supervisor, 0);
  kill(supervisor, SIGKILL);
  looping.join();
  for (auto& [pid, runs] : workers) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  EXPECT_EQ(start(dir, 1), 0);
  EXPECT_EQ(submit(dir.path, "TSTQ next").outcome, wire::kEndedNormally);
}

// A replacement worker that cannot start (here: the region's definitions are away for a
// while) is started again, more slowly each time, until one comes up: the server is never left
// without its workers.
TEST_F(ServerTest, AWorkerThatCannotStartIsStartedAgainLater) {
  ASSERT_EQ(start(dir, 1), 0);
  std::map<pid_t, uint64_t> before = workersOf(status(dir));
  ASSERT_EQ(before.size(), 1u);
  std::string defs = dir.path + "/ORXCTFTB";
  ASSERT_EQ(rename(defs.c_str(), (defs + ".away").c_str()), 0);
  kill(before.begin()->first, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    return readFile(dir.path + "/console.log").find("could not start") != std::string::npos;
  }));
  EXPECT_NE(status(dir).find("no process: a worker is started again shortly"), std::string::npos);
  ASSERT_EQ(rename((defs + ".away").c_str(), defs.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return workersOf(status(dir)).size() == 1; })) << status(dir);
  EXPECT_EQ(submit(dir.path, "NULL again").outcome, wire::kEndedNormally);
}

// Processor time a process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::string all = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// Out of file descriptors the server waits instead of spinning, refuses nobody for good, and
// replaces a dead worker once descriptors are free again.
TEST_F(ServerTest, OutOfDescriptorsTheServerWaitsAndRecovers) {
  ASSERT_EQ(start(dir, 2, "ulimit -n 48;"), 0);
  pid_t supervisor = lockPid(dir.path);
  ASSERT_GT(supervisor, 0);
  std::map<pid_t, uint64_t> workers = workersOf(status(dir));
  ASSERT_EQ(workers.size(), 2u);
  std::vector<std::unique_ptr<client::Connection>> idle;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<client::Connection>();
    std::string error;
    if (c->open(dir.path, &error)) idle.push_back(std::move(c));
  }
  ASSERT_TRUE(eventually([&] {
    return readFile(dir.path + "/orvo.log").find("out of file descriptors") != std::string::npos;
  }));
  kill(workers.begin()->first, SIGKILL);
  long before = cpuTicks(supervisor);
  usleep(1000000);
  long used = cpuTicks(supervisor) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the supervisor spins";
  idle.clear();
  EXPECT_TRUE(eventually([&] { return workersOf(status(dir)).size() == 2; })) << status(dir);
  EXPECT_EQ(submit(dir.path, "NULL after").outcome, wire::kEndedNormally);
}

// Resident memory of a process, in kB.
long residentKb(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A client that asks and asks and never reads its replies is dropped with a console line; the
// server's memory stays bounded and every other client is answered.
TEST_F(ServerTest, AClientThatNeverReadsIsDroppedAndStallsNobody) {
  ASSERT_EQ(start(dir, 2), 0);
  pid_t supervisor = lockPid(dir.path);
  ASSERT_GT(supervisor, 0);
  int fd = connectToServer(dir.path);
  ASSERT_GE(fd, 0);
  std::string ask;
  for (int i = 0; i < 1000; ++i) ask += wire::Writer(wire::kStatus).frame();
  std::atomic<bool> dropped{false};
  std::thread flood([&] {
    for (int i = 0; i < 100000 && !dropped; ++i)
      if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) < 0) dropped = true;
  });
  EXPECT_TRUE(eventually([&] {
    return readFile(dir.path + "/console.log").find("does not read its replies") !=
           std::string::npos;
  })) << "flood ended: "
      << dropped.load() << "\n"
      << readFile(dir.path + "/console.log") << readFile(dir.path + "/orvo.log") << status(dir);
  EXPECT_EQ(submit(dir.path, "NULL meanwhile").outcome, wire::kEndedNormally);
  flood.join();
  EXPECT_TRUE(dropped.load());
#ifndef __SANITIZE_ADDRESS__  // the address sanitizer's quarantine keeps freed memory resident
  EXPECT_LT(residentKb(supervisor), 200 * 1024);
#endif
  ::close(fd);
}

// A stopper that never reads its replies does not keep the region locked: the server ends,
// and the region starts again.
TEST_F(ServerTest, AStopperThatNeverReadsDoesNotHoldTheRegion) {
  ASSERT_EQ(start(dir, 1), 0);
  pid_t supervisor = lockPid(dir.path);
  ASSERT_GT(supervisor, 0);
  int fd = connectToServer(dir.path);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Enough asked first that the replies fill the socket, then the stop.
  std::string ask;
  for (int i = 0; i < 2000; ++i) ask += wire::Writer(wire::kStatus).frame();
  ask += wire::Writer(wire::kStop).u32(5).frame();
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  EXPECT_TRUE(eventually([&] { return !alive(supervisor); })) << "the server waits on its stopper";
  ::close(fd);
  EXPECT_EQ(start(dir, 1), 0);
}

// A file-size limit that the server's logs have reached ends neither the server nor its
// workers: tasks run on, and orvo.log says the console cannot be written.
TEST_F(ServerTest, LogsPastAFileSizeLimitEndNothing) {
  std::ofstream(dir.path + "/console.log") << std::string(80 * 1024, '.') << "\n";
  ASSERT_EQ(start(dir, 1, "ulimit -f 64;"), 0);
  pid_t supervisor = lockPid(dir.path);
  EXPECT_EQ(submit(dir.path, "NULL past the limit").outcome, wire::kEndedNormally);
  std::map<pid_t, uint64_t> workers = workersOf(status(dir));
  ASSERT_EQ(workers.size(), 1u);
  kill(workers.begin()->first, SIGKILL);  // the supervisor writes to the console about it
  EXPECT_TRUE(eventually([&] { return workersOf(status(dir)).size() == 1; }));
  EXPECT_TRUE(alive(supervisor));
  EXPECT_NE(readFile(dir.path + "/orvo.log").find("console.log: File too large"), std::string::npos)
      << readFile(dir.path + "/orvo.log");
}

// A server whose region directory is removed under it ends by itself, workers and all.
TEST_F(ServerTest, AServerWhoseRegionIsRemovedEnds) {
  ScratchRegion doomed;
  makeRegion(doomed, "");
  testing_support::ScopedNamespace own{"srvgone"};
  ASSERT_EQ(start(doomed, 1), 0);
  pid_t supervisor = lockPid(doomed.path);
  std::map<pid_t, uint64_t> workers = workersOf(status(doomed));
  ASSERT_GT(supervisor, 0);
  std::filesystem::remove_all(doomed.path);
  EXPECT_TRUE(eventually([&] { return !alive(supervisor); }));
  for (auto& [pid, runs] : workers) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  mkdir(doomed.path.c_str(), 0700);  // for the scratch directory's own removal
}

// A task that runs past the region's runaway limit is ended with abend ORUN and its worker
// freed (replaced); the other tasks never notice.
TEST_F(ServerTest, ARunawayTaskIsEndedAndItsWorkerFreed) {
  ScratchRegion limited;
  makeRegion(limited, "10\nrunaway = 1");
  testing_support::ScopedNamespace own{"srvrun"};
  ASSERT_EQ(start(limited, 1), 0);
  client::Reply looping = submit(limited.path, "TSTQ hold");
  EXPECT_EQ(looping.outcome, wire::kAbended);
  EXPECT_EQ(looping.abendCode, server::kRunawayAbend);
  EXPECT_NE(looping.message.find("ran past its limit of 1 s"), std::string::npos)
      << looping.message;
  EXPECT_EQ(submit(limited.path, "TSTQ after").outcome, wire::kEndedNormally);
  stopAnyway(limited.path);
}

// The kernel layer is one per process: a priority a program sets is the one the collector
// puts in its process's record.
TEST_F(ServerTest, APrioritySetByAProgramIsTheOneInItsProcessRecord) {
  ASSERT_EQ(start(dir, 1), 0);
  EXPECT_EQ(submit(dir.path, "PGMT idle").screen.text, "TSTPGM idle rc 0");
  EXPECT_EQ(submit(dir.path, "NULL after").outcome, wire::kEndedNormally);
  std::map<pid_t, uint64_t> workers = workersOf(status(dir));
  ASSERT_EQ(workers.size(), 1u);
  pid_t worker = workers.begin()->first;
  EXPECT_EQ(withArea([&](const area::Area& a) {
              uint8_t key[area::kKeyLen];
              area::makeProcessKey(key, dos::processIdOf(worker));
              auto* p = a.as<area::ProcessRecord>(area::find(a, area::kProcessList, key));
              return p != nullptr && p->usPriority == 0x0100 ? 0 : 1;
            }),
            0);
}

// A terminal's task goes from the terminal to a worker and back, never through the supervisor:
// with the supervisor stopped, a terminal attached before goes on being served, and the global
// process counts its tasks once it runs again.
TEST_F(ServerTest, TerminalsAreServedWhileTheSupervisorIsStopped) {
  ASSERT_EQ(start(dir, 2), 0);
  client::Connection c;
  client::Reply r;
  std::string error;
  ASSERT_TRUE(c.open(dir.path, &error)) << error;
  ASSERT_TRUE(c.input("NULL attached", &r, &error)) << error;
  pid_t supervisor = lockPid(dir.path);
  ASSERT_EQ(kill(supervisor, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] {
    std::string st = readFile("/proc/" + std::to_string(supervisor) + "/stat");
    return st.find(") T ") != std::string::npos;
  }));
  constexpr int kTasks = 200;
  int good = 0;
  for (int i = 0; i < kTasks; ++i) {
    std::string line = "NULL stopped " + std::to_string(i);
    good += c.input(line, &r, &error) && r.outcome == wire::kEndedNormally && r.screen.text == line;
  }
  kill(supervisor, SIGCONT);
  EXPECT_EQ(good, kTasks);
  ASSERT_TRUE(eventually([&] {
    uint64_t all = 0;
    for (auto& [pid, runs] : workersOf(status(dir))) all += runs;
    return all == kTasks + 2;  // and the start-up list's task
  })) << status(dir);
  EXPECT_EQ(withArea([&](const area::Area& a) {
              return a.header()->cTermAttach == 1 && a.header()->cTermDetach == 0 ? 0 : 1;
            }),
            0);
}

// The server serves a bounded number of terminals; one past it is refused with a reason, and
// the others go on.
TEST_F(ServerTest, TerminalsPastTheLimitAreRefused) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 2 * server::kMaxTerminals) GTEST_SKIP() << "too few descriptors allowed";
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_EQ(start(dir, 2), 0);
  std::vector<std::unique_ptr<client::Connection>> terminals;
  std::string error;
  client::Reply r;
  for (size_t i = 0; i < server::kMaxTerminals; ++i) {
    terminals.push_back(std::make_unique<client::Connection>());
    ASSERT_TRUE(terminals.back()->open(dir.path, &error)) << error;
    ASSERT_TRUE(terminals.back()->input("NULL " + std::to_string(i), &r, &error)) << i << error;
  }
  client::Connection extra;
  ASSERT_TRUE(extra.open(dir.path, &error));
  EXPECT_FALSE(extra.input("NULL one too many", &r, &error));
  EXPECT_NE(error.find("at most 512 terminals"), std::string::npos) << error;
  // Each of them still works, and a place that frees is taken again.
  ASSERT_TRUE(terminals.front()->input("NULL still", &r, &error)) << error;
  EXPECT_EQ(r.screen.text, "NULL still");
  terminals.front().reset();
  EXPECT_TRUE(
      eventually([&] { return submit(dir.path, "NULL again").outcome == wire::kEndedNormally; }));
}

// A terminal that sends input after input and never reads the answers is dropped by the worker
// that cannot answer it, with a console line; the other terminals are answered as before.
TEST_F(ServerTest, ATerminalThatNeverReadsIsDropped) {
  ASSERT_EQ(start(dir, 2), 0);
  int fd = connectToServer(dir.path);
  ASSERT_GE(fd, 0);
  msg::Input in;
  in.terminal.data = "NULL " + std::string(3000, 'x');
  std::string one = msg::encode(in);
  std::atomic<bool> dropped{false};
  std::thread flood([&] {
    for (int i = 0; i < 20000 && !dropped; ++i)
      if (::send(fd, one.data(), one.size(), MSG_NOSIGNAL) < 0) dropped = true;
  });
  EXPECT_TRUE(eventually([&] {
    return readFile(dir.path + "/console.log").find("dropped: it does not read its replies") !=
           std::string::npos;
  })) << readFile(dir.path + "/console.log");
  EXPECT_EQ(submit(dir.path, "NULL meanwhile").screen.text, "NULL meanwhile");
  flood.join();
  EXPECT_TRUE(dropped.load());
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return status(dir).find("terminals 0\n") != std::string::npos; }));
}

TEST_F(ServerTest, UsageAndRelativeProgramDirectories) {
  int rc;
  for (const char* args : {"--help", "-h", "define --help", "exec --help", "start --help",
                           "submit --help", "status --help", "stop --help"}) {
    std::string out = orvo(args, &rc);
    EXPECT_EQ(rc, 0) << args;
    EXPECT_NE(out.find("Usage"), std::string::npos) << args << ": " << out;
  }
  orvo("", &rc);
  EXPECT_EQ(rc, 2);
  orvo("start", &rc);
  EXPECT_EQ(rc, 2);
  orvo("frobnicate", &rc);
  EXPECT_EQ(rc, 2);
  // ORVO_PROGRAMS entries relative to the directory the command runs in.
  std::string parent =
      std::string(KELVOR_TESTPROG_DIR).substr(0, std::string(KELVOR_TESTPROG_DIR).rfind('/'));
  std::string out = orvo("exec " + dir.path + " NULL relative", &rc,
                         "cd " + parent + " && ORVO_PROGRAMS=testprogs");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "relative\n");
  out = orvo("exec " + dir.path + " TSTX", &rc);
  EXPECT_EQ(rc, 3);
  EXPECT_NE(out.find("ORVO task TSTX ended its process with exit code 7"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace host
