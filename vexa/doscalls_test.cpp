// The kernel-service layer with real processes: segment lifetime, namespaces, semaphores,
// exit list, program start.
#include "vexa/doscalls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "vexa/testing.h"

namespace dos {
namespace {

using testing_support::ScopedNamespace;

constexpr char kSeg[] = "\\SHAREMEM\\V1R2\\S000\\KLVSTATS.DAT";

TEST(DosNames, PosixNameAndSelectors) {
  setenv("VEXA_NAMESPACE", "kelvor-0", 1);
  char name[256];
  ASSERT_TRUE(posixName(kSeg, name, sizeof name));
  EXPECT_STREQ(name, "/kelvor-0.SHAREMEM.V1R2.S000.KLVSTATS.DAT");
  unsetenv("VEXA_NAMESPACE");
  EXPECT_NE(selectorOf(kSeg), 0);
  EXPECT_NE(selectorOf(kSeg), selectorOf("\\SHAREMEM\\V1R2\\S001\\KLVSTATS.DAT"));
  EXPECT_FALSE(posixName(kSeg, name, 10));
}

// A child creates the segment, writes a marker and waits to be killed.
pid_t startHolder(int readyFd) {
  return testing_support::startChild([=] {
    uint16_t sel;
    if (allocShrSeg(kSeg, 0, &sel) != 0) return 1;
    std::memcpy(segmentAddress(sel) + 100, "HELD", 4);
    char c = 1;
    if (::write(readyFd, &c, 1) != 1) return 2;
    pause();
    return 0;
  });
}

TEST(DosSegments, AliveWhileHeldFreshAfterLastHolderEnds) {
  ScopedNamespace ns("seg");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = startHolder(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // While the holder lives, creation fails and get shows its data.
  uint16_t sel;
  EXPECT_EQ(allocShrSeg(kSeg, 0, &sel), kErrorAlreadyExists);
  ASSERT_EQ(getShrSeg(kSeg, &sel), 0);
  EXPECT_EQ(std::memcmp(segmentAddress(sel) + 100, "HELD", 4), 0);
  EXPECT_EQ(freeSeg(sel), 0);

  // Killed with SIGKILL: nobody holds it any more, so it is absent and the next creator starts
  // with a zeroed segment.
  kill(holder, SIGKILL);
  testing_support::waitChild(holder);
  EXPECT_EQ(getShrSeg(kSeg, &sel), kErrorFileNotFound);
  ASSERT_EQ(allocShrSeg(kSeg, 0, &sel), 0);
  uint8_t* p = segmentAddress(sel);
  for (uint32_t i = 0; i < kSegmentSize; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(freeSeg(sel), 0);

  // A holder that ends normally removes the segment itself.
  pid_t quiet = fork();
  if (quiet == 0) {
    uint16_t s;
    std::exit(allocShrSeg(kSeg, 0, &s) == 0 ? 0 : 1);
  }
  EXPECT_EQ(testing_support::waitChild(quiet), 0);
  char posix[256];
  ASSERT_TRUE(posixName(kSeg, posix, sizeof posix));
  EXPECT_NE(access(("/dev/shm" + std::string(posix)).c_str(), F_OK), 0);
  // The namespace's lock object goes with the last segment.
  EXPECT_NE(access(("/dev/shm/" + ns.name() + ".SEGLOCK").c_str(), F_OK), 0);
  EXPECT_EQ(getShrSeg(kSeg, &sel), kErrorFileNotFound);
  EXPECT_EQ(freeSeg(sel), kErrorInvalidHandle);
}

TEST(DosSegments, NamespacesAreApart) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t first = testing_support::startChild([&] {
    ScopedNamespace ns("ns1");
    uint16_t sel;
    if (allocShrSeg(kSeg, 0, &sel) != 0) return 1;
    segmentAddress(sel)[0] = 0x5A;
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 2;
    if (::read(done[0], &c, 1) != 1) return 3;  // wait for the other namespace's check
    return segmentAddress(sel)[0] == 0x5A ? 0 : 4;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  int second = testing_support::runChild([] {
    ScopedNamespace ns("ns2");
    uint16_t s;
    if (getShrSeg(kSeg, &s) != kErrorFileNotFound) return 1;
    if (allocShrSeg(kSeg, 0, &s) != 0) return 2;
    return segmentAddress(s)[0] == 0 ? 0 : 3;
  });
  EXPECT_EQ(second, 0);
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  EXPECT_EQ(testing_support::waitChild(first), 0);
}

TEST(DosSegments, RefusesOtherSizes) {
  ScopedNamespace ns("size");
  uint16_t sel;
  EXPECT_EQ(allocShrSeg(kSeg, 4096, &sel), kErrorInvalidParameter);
}

TEST(DosSemaphores, ExcludeAcrossProcessesAndTakeOverFromTheDead) {
  ScopedNamespace ns("sem");
  uint16_t sel;
  ASSERT_EQ(allocShrSeg(kSeg, 0, &sel), 0);
  uint8_t* seg = segmentAddress(sel);
  // One semaphore at an odd offset, as the statistics area has one, guarding a counter that
  // four processes increment without atomics.
  void* sem = seg + 2403;
  auto* counter = reinterpret_cast<volatile uint32_t*>(seg + 4096);
  constexpr int kProcs = 4, kRounds = 20000;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p)
    kids.push_back(testing_support::startChild([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (semRequest(sem, -1) != 0) return 1;
        *counter = *counter + 1;
        semClear(sem);
      }
      return 0;
    }));
  for (pid_t k : kids) EXPECT_EQ(testing_support::waitChild(k), 0);
  EXPECT_EQ(*counter, static_cast<uint32_t>(kProcs * kRounds));

  // A holder killed while owning it: a request and a wait both get through.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = testing_support::startChild([&] {
    semRequest(sem, -1);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 1;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(semRequest(sem, 0), kErrorSemTimeout);
  EXPECT_EQ(semRequest(sem, 20), kErrorSemTimeout);
  kill(holder, SIGKILL);
  testing_support::waitChild(holder);
  EXPECT_EQ(semWait(sem, -1), 0);
  EXPECT_EQ(semRequest(sem, -1), 0);
  semClear(sem);
  EXPECT_EQ(*static_cast<uint32_t*>(sem), 0u);
  freeSeg(sel);
}

TEST(DosSemaphores, WaiterSleepsUntilCleared) {
  ScopedNamespace ns("semwait");
  uint16_t sel;
  ASSERT_EQ(allocShrSeg(kSeg, 0, &sel), 0);
  void* sem = segmentAddress(sel) + 20;
  ASSERT_EQ(semRequest(sem, -1), 0);
  pid_t waiter = testing_support::startChild([&] {
    if (semRequest(sem, -1) != 0) return 1;
    semClear(sem);
    return 0;
  });
  usleep(100 * 1000);
  semClear(sem);
  EXPECT_EQ(testing_support::waitChild(waiter), 0);
  freeSeg(sel);
}

// The exit list runs at a trap with code 2, and the process still dies of the signal.
uint16_t gSeenCode = 0xFFFF;
void recordCode(uint16_t code) {
  gSeenCode = code;
  std::ofstream("exitcode.txt") << code;
}

TEST(DosExitList, RoutineRunsOnceAtTrapAndAtNormalEnd) {
  testing_support::ScratchDir dir;
  testing_support::ScopedChdir cd(dir.path());
  int rc = testing_support::runChild([] {
    exitList(0x9D01, recordCode);
    raise(SIGSEGV);
    return 0;
  });
  EXPECT_EQ(rc, 128 + SIGSEGV);
  std::string text;
  std::ifstream(dir.file("exitcode.txt")) >> text;
  EXPECT_EQ(text, "2");

  pid_t kid = fork();
  if (kid == 0) {
    exitList(0x9D01, recordCode);
    exitList(0x9D01, recordCode);  // once only
    std::exit(0);
  }
  EXPECT_EQ(testing_support::waitChild(kid), 0);
  std::ifstream(dir.file("exitcode.txt")) >> text;
  EXPECT_EQ(text, "0");

  // Removed routines do not run.
  unlink(dir.file("exitcode.txt").c_str());
  kid = fork();
  if (kid == 0) {
    exitList(0x9D01, recordCode);
    exitList(kExitListRemove, recordCode);
    std::exit(0);
  }
  testing_support::waitChild(kid);
  EXPECT_NE(access(dir.file("exitcode.txt").c_str(), F_OK), 0);
}

TEST(DosPrograms, StartsByTheSystemNameSyncAndAsync) {
  testing_support::ScratchDir dir;
  std::string script = dir.file("klvprobe");
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args.txt\"\nexit 7\n";
  chmod(script.c_str(), 0755);
  setenv("VEXA_PATH", dir.path().c_str(), 1);

  const char args[] =
      "klvprobe.exe\0"
      "16 17\0";
  ResultCodes rc{};
  char fail[64] = {};
  ASSERT_EQ(execPgm(fail, sizeof fail, kExecSync, args, nullptr, &rc, "klvprobe.exe"), 0);
  EXPECT_EQ(rc.codeTerminate, 0);
  EXPECT_EQ(rc.codeResult, 7);
  std::string line;
  std::getline(std::ifstream(dir.file("args.txt")), line);
  EXPECT_EQ(line, "16 17");

  ASSERT_EQ(execPgm(fail, sizeof fail, kExecAsyncResult, args, nullptr, &rc, "KLVPROBE.EXE"), 0);
  uint16_t child = static_cast<uint16_t>(rc.codeTerminate);
  EXPECT_NE(child, 0);
  ResultCodes ended{};
  uint16_t endedId = 0;
  ASSERT_EQ(cwait(&ended, &endedId, child), 0);
  EXPECT_EQ(endedId, child);
  EXPECT_EQ(ended.codeResult, 7);

  // A program started without a result runs on its own: it is seen to run (its arguments
  // written again) before the scratch directory goes.
  unlink(dir.file("args.txt").c_str());
  EXPECT_EQ(execPgm(fail, sizeof fail, kExecAsync, args, nullptr, &rc, "klvprobe.exe"), 0);
  line.clear();
  for (int i = 0; i < 500 && line != "16 17"; ++i) {
    usleep(10000);
    std::ifstream written(dir.file("args.txt"));
    std::getline(written, line);
  }
  EXPECT_EQ(line, "16 17");
  EXPECT_EQ(execPgm(fail, sizeof fail, kExecSync, nullptr, nullptr, &rc, "nosuchprog.exe"),
            kErrorFileNotFound);
  EXPECT_STREQ(fail, "nosuchprog.exe");
  unsetenv("VEXA_PATH");
}

TEST(DosInfo, ClockAndIds) {
  GlobalInfoSeg g;
  LocalInfoSeg l;
  getInfoSegs(&g, &l);
  EXPECT_EQ(l.pid, processIdOf(getpid()));
  EXPECT_EQ(linuxPidOf(l.pid), getpid());
  EXPECT_LT(g.hour, 24);
  EXPECT_LT(g.minutes, 60);
  EXPECT_LT(g.hundredths, 100);
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  if (local.tm_sec < 58) {
    EXPECT_EQ(g.minutes, local.tm_min);
  }
  EXPECT_EQ(g.year, local.tm_year + 1900);
  EXPECT_EQ(g.weekday, local.tm_wday);
  uint32_t a = msCount();
  usleep(20 * 1000);
  EXPECT_GE(msCount() - a, 20u);
  // A process whose Linux pid does not fit gets a mapped id that leads back to it.
  ScopedNamespace ns("pid");
  uint16_t mapped = processIdOf(4000000);
  EXPECT_GE(mapped, 32768);
  EXPECT_EQ(linuxPidOf(mapped), 4000000);
  EXPECT_EQ(processIdOf(4000000), mapped);
}

// Runs in a process of its own (the clock file is read at the first use in a process).
TEST(DosInfo, TestClockChild) {
  if (std::getenv("VEXA_TIME_FILE") == nullptr)
    GTEST_SKIP() << "run by TestClockFileDrivesTimeOfDay";
  GlobalInfoSeg g;
  getInfoSegs(&g, nullptr);
  EXPECT_EQ(g.hour, 10);
  EXPECT_EQ(g.minutes, 15);
  EXPECT_EQ(g.seconds, 30);
  EXPECT_EQ(g.hundredths, 45);
  EXPECT_EQ(g.msCount, 123456u);
}

TEST(DosInfo, TestClockFileDrivesTimeOfDay) {
  testing_support::ScratchDir dir;
  std::string path = dir.file("clock");
  struct {
    int64_t localMs;
    uint32_t ms;
    uint32_t pad;
  } clock{((10 * 60 + 15) * 60 + 30) * 1000LL + 450, 123456, 0};
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(&clock), sizeof clock);
  int rc;
  std::string out = testing_support::runCommand(
      "VEXA_TIME_FILE='" + path + "' /proc/" + std::to_string(getpid()) +
          "/exe --gtest_filter=DosInfo.TestClockChild 2>&1",
      &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DosFiles, OpenActionsAndPositions) {
  testing_support::ScratchDir dir;
  std::string f = dir.file("data.trc");
  FileHandle h;
  uint16_t action;
  EXPECT_EQ(open(f.c_str(), &h, &action, 0, 0, kOpenIfExists, 0x0141), kErrorOpenFailed);
  ASSERT_EQ(open(f.c_str(), &h, &action, 0, 0, kCreateIfNew | kReplaceIfExists, 0x0141), 0);
  EXPECT_EQ(action, 2);
  uint32_t n;
  ASSERT_EQ(chgFilePtr(h, 512, 0, nullptr), 0);
  ASSERT_EQ(write(h, "abcd", 4, &n), 0);
  EXPECT_EQ(n, 4u);
  // A positioned write leaves the file pointer where it was.
  ASSERT_EQ(writeAt(h, 16, "wxyz", 4, &n), 0);
  EXPECT_EQ(n, 4u);
  uint64_t pos;
  ASSERT_EQ(chgFilePtr(h, 0, 1, &pos), 0);
  EXPECT_EQ(pos, 516u);
  close(h);
  struct stat st;
  stat(f.c_str(), &st);
  EXPECT_EQ(st.st_size, 516);
  ASSERT_EQ(open(f.c_str(), &h, &action, 0, 0, kOpenIfExists, kAccessRead), 0);
  EXPECT_EQ(action, 1);
  char buf[8];
  ASSERT_EQ(chgFilePtr(h, 512, 0, nullptr), 0);
  ASSERT_EQ(read(h, buf, 8, &n), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  ASSERT_EQ(chgFilePtr(h, 16, 0, nullptr), 0);
  ASSERT_EQ(read(h, buf, 4, &n), 0);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
  close(h);
  EXPECT_EQ(deleteFile(f.c_str()), 0);
  EXPECT_EQ(deleteFile(f.c_str()), kErrorFileNotFound);
}

}  // namespace
}  // namespace dos
