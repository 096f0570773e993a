// Information segments, 16-bit process ids, environment, priority and configuration queries.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vexa/dos_clock.h"
#include "vexa/doscalls.h"
#include "vexa/namespace.h"

namespace dos {
namespace {

// Fixed values of the kernel layer: version, time slices, maximum wait.
constexpr uint8_t kMajorVersion = 10;
constexpr uint8_t kMinorVersion = 30;
constexpr char kRevisionLetter = 'A';
constexpr uint16_t kMaxWaitSeconds = 3;
constexpr uint16_t kMinSliceMs = 32;
constexpr uint16_t kMaxSliceMs = 248;

// Test clock: when VEXA_TIME_FILE names a file, the clocks are read from it instead (a test
// moves time by rewriting it). Layout: int64 local time in ms since 1970, uint32 ms counter.
struct TestClock {
  int64_t localMs;
  uint32_t msCount;
};

const TestClock* openTestClock() {
  const char* path = std::getenv("VEXA_TIME_FILE");
  if (path == nullptr || *path == '\0') return nullptr;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, sizeof(TestClock), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  return p != MAP_FAILED ? static_cast<const TestClock*>(p) : nullptr;
}

const TestClock* testClock() {
  static const TestClock* const clock = openTestClock();
  return clock;
}

// UTC offset of local time, cached per quarter hour of real time (offsets change on quarter
// hours at the finest): packed as slot << 32 | (offset seconds + 2^31).
std::atomic<uint64_t> gOffsetCache{0};

int32_t utcOffsetSeconds(time_t now) {
  uint64_t slot = static_cast<uint64_t>(now) / 900;
  uint64_t cached = gOffsetCache.load(std::memory_order_relaxed);
  if (cached != 0 && (cached >> 32) == slot)
    return static_cast<int32_t>(static_cast<int64_t>(cached & 0xFFFFFFFFu) - INT32_MAX - 1);
  tm local;
  localtime_r(&now, &local);
  int32_t offset = static_cast<int32_t>(local.tm_gmtoff);
  gOffsetCache.store(
      (slot << 32) | static_cast<uint32_t>(static_cast<int64_t>(offset) + INT32_MAX + 1),
      std::memory_order_relaxed);
  return offset;
}

// Civil date of a day count since 1970-01-01.
void civilFromDays(int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

// The clock fields: calendar time, millisecond counter, time of day and timezone.
void convertClock(GlobalInfoSeg* g, int64_t localMs, uint32_t calendar, int32_t offset) {
  int64_t rem = localMs % 86400000;
  auto msOfDay = static_cast<uint32_t>(rem < 0 ? rem + 86400000 : rem);
  uint32_t seconds = msOfDay / 1000;
  g->timeSeconds = calendar;
  g->hour = static_cast<uint8_t>(seconds / 3600);
  g->minutes = static_cast<uint8_t>(seconds / 60 % 60);
  g->seconds = static_cast<uint8_t>(seconds % 60);
  g->hundredths = static_cast<uint8_t>(msOfDay % 1000 / 10);
  g->timezone = static_cast<int16_t>(-offset / 60);
}

// The calendar time and time of day of the latest millisecond converted, keyed by its local
// time: most calls fall in the same millisecond as one before and copy them. The key is
// invalid while the fields change (one writer at a time), so that threads never read a mix.
struct ConvertedMs {
  std::atomic<int64_t> localMs{INT64_MIN};
  std::atomic<uint64_t> fields{0};  // calendar << 32 | hour << 24 | minutes << 16 | seconds << 8
                                    // | hundredths
  std::atomic<bool> writing{false};
};
ConvertedMs gConverted;
void forgetConversion() { gConverted.writing.store(false, std::memory_order_relaxed); }
[[maybe_unused]] const int kConversionForkHook = pthread_atfork(nullptr, nullptr, forgetConversion);

void fillClock(GlobalInfoSeg* g, int64_t localMs, uint32_t calendar, uint32_t ms, int32_t offset) {
  g->msCount = ms;
  ConvertedMs& c = gConverted;
  if (c.localMs.load(std::memory_order_acquire) == localMs) {
    uint64_t f = c.fields.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (c.localMs.load(std::memory_order_relaxed) == localMs) {
      g->timeSeconds = static_cast<uint32_t>(f >> 32);
      g->hour = static_cast<uint8_t>(f >> 24);
      g->minutes = static_cast<uint8_t>(f >> 16);
      g->seconds = static_cast<uint8_t>(f >> 8);
      g->hundredths = static_cast<uint8_t>(f);
      g->timezone = static_cast<int16_t>(-offset / 60);
      return;
    }
  }
  convertClock(g, localMs, calendar, offset);
  bool idle = false;
  if (!c.writing.compare_exchange_strong(idle, true, std::memory_order_acquire)) return;
  c.localMs.store(INT64_MIN, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  c.fields.store(uint64_t{calendar} << 32 | uint64_t{g->hour} << 24 | uint64_t{g->minutes} << 16 |
                     uint64_t{g->seconds} << 8 | g->hundredths,
                 std::memory_order_relaxed);
  c.localMs.store(localMs, std::memory_order_release);
  c.writing.store(false, std::memory_order_release);
}

// The date and the fixed values.
void fillDate(GlobalInfoSeg* g, int64_t localMs) {
  int64_t days = localMs >= 0 ? localMs / 86400000 : (localMs - 86399999) / 86400000;
  int y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  g->day = static_cast<uint8_t>(d);
  g->month = static_cast<uint8_t>(m);
  g->year = static_cast<uint16_t>(y);
  g->weekday = static_cast<uint8_t>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday (4)
  g->majorVersion = kMajorVersion;
  g->minorVersion = kMinorVersion;
  g->revisionLetter = kRevisionLetter;
  g->maxWait = kMaxWaitSeconds;
  g->minSlice = kMinSliceMs;
  g->maxSlice = kMaxSliceMs;
}

// Local time is the monotonic clock plus an offset (real time and UTC offset less monotonic
// time) that is refreshed once a second, so that reading the time costs one clock read.
std::atomic<int64_t> gLocalMinusMonotonic{0};
std::atomic<int64_t> gNextRefresh{INT64_MIN};
std::atomic<int32_t> gLastUtcOffset{0};

// Local time of a monotonic clock value, in ms since 1970, with the calendar time and the UTC
// offset of that time.
int64_t localTimeOf(int64_t mono, uint32_t* calendar, int32_t* offset) {
  if (mono >= gNextRefresh.load(std::memory_order_relaxed)) {
    timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    int32_t off = utcOffsetSeconds(rt.tv_sec);
    int64_t realMs = static_cast<int64_t>(rt.tv_sec) * 1000 + rt.tv_nsec / 1000000;
    gLocalMinusMonotonic.store(realMs + off * 1000LL - mono, std::memory_order_relaxed);
    gLastUtcOffset.store(off, std::memory_order_relaxed);
    gNextRefresh.store(mono + 1000, std::memory_order_relaxed);
  }
  int32_t off = gLastUtcOffset.load(std::memory_order_relaxed);
  int64_t localMs = mono + gLocalMinusMonotonic.load(std::memory_order_relaxed);
  *calendar = static_cast<uint32_t>((localMs - off * 1000LL) / 1000);
  *offset = off;
  return localMs;
}

// Reads the clocks; returns local time in ms since 1970 and fills the rest.
int64_t readClocks(uint32_t* ms, uint32_t* calendar, int32_t* offset) {
  if (const TestClock* c = testClock()) {
    int64_t localMs = __atomic_load_n(&c->localMs, __ATOMIC_RELAXED);
    *ms = __atomic_load_n(&c->msCount, __ATOMIC_RELAXED);
    *calendar = static_cast<uint32_t>(localMs / 1000);
    *offset = 0;
    return localMs;
  }
  int64_t mono = monotonicMs();
  *ms = static_cast<uint32_t>(mono);
  return localTimeOf(mono, calendar, offset);
}

// The process's local information, reset in a forked child.
struct LocalState {
  bool ready = false;
  LocalInfoSeg seg{};
};
LocalState gLocal;
void forgetLocal() { gLocal.ready = false; }
[[maybe_unused]] const int kForkHook = pthread_atfork(nullptr, nullptr, forgetLocal);

constexpr uint16_t kDefaultPriority = 0x0200;  // regular class, level 0

// Ids 32768..65535 are handed out through a table shared by the namespace to processes whose
// Linux pid does not fit below 32768; lower pids are their own ids, so the two never meet.
constexpr int kMappedBase = 32768;
constexpr int kMappedIds = 32768;

uint32_t* pidTable() {
  static uint32_t* table = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    char name[256];
    std::snprintf(name, sizeof name, "/%s.PIDMAP", vexaNamespace());
    int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t bytes = kMappedIds * sizeof(uint32_t);
    struct stat st;
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < bytes) {
      if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        ::close(fd);
        return;
      }
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) table = static_cast<uint32_t*>(p);
  });
  return table;
}

bool alive(uint32_t pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

// The nice value of a class and level: idle 19..10, regular 0..-10, time critical -11..-20,
// foreground server -1..-10, each spread over levels 0..31.
int niceOf(int cls, int level) {
  switch (cls) {
    case 1: return 19 - level * 9 / 31;
    case 3: return -11 - level * 9 / 31;
    case 4: return -1 - level * 9 / 31;
    default: return 0 - level * 10 / 31;
  }
}

}  // namespace

uint32_t msCount() {
  if (const TestClock* c = testClock()) return __atomic_load_n(&c->msCount, __ATOMIC_RELAXED);
  return static_cast<uint32_t>(monotonicMs());
}

namespace {

// The fields of the monotonic millisecond `mono`. Most reads fall in the millisecond of the one
// before: its fields stand.
void storeMonotonic(GlobalInfoSeg* global, int64_t mono) {
  uint32_t ms = static_cast<uint32_t>(mono);
  if (ms == global->msCount && global->timeSeconds != 0) return;
  uint32_t calendar;
  int32_t offset;
  int64_t localMs = localTimeOf(mono, &calendar, &offset);
  fillClock(global, localMs, calendar, ms, offset);
}

}  // namespace

void readClock(GlobalInfoSeg* global) {
  if (testClock() == nullptr) return storeMonotonic(global, monotonicMs());
  // A test clock may move the time of day alone: its fields are filled on every read.
  uint32_t ms, calendar;
  int32_t offset;
  int64_t localMs = readClocks(&ms, &calendar, &offset);
  fillClock(global, localMs, calendar, ms, offset);
}

void readClockUs(GlobalInfoSeg* global, int64_t* us) {
  if (testClock() != nullptr) {
    readClock(global);
    *us = int64_t{global->msCount} * 1000;
    return;
  }
  *us = monotonicUs();
  storeMonotonic(global, *us / 1000);
}

void getInfoSegs(GlobalInfoSeg* global, LocalInfoSeg* local) {
  if (global != nullptr) {
    uint32_t ms, calendar;
    int32_t offset;
    int64_t localMs = readClocks(&ms, &calendar, &offset);
    fillClock(global, localMs, calendar, ms, offset);
    fillDate(global, localMs);
  }
  if (local != nullptr) *local = *localInfoSeg();
}

const LocalInfoSeg* localInfoSeg() {
  if (!gLocal.ready) {
    gLocal.seg.pid = processIdOf(getpid());
    gLocal.seg.ppid = processIdOf(getppid());
    gLocal.seg.priority = kDefaultPriority;
    gLocal.seg.tid = 1;
    gLocal.ready = true;
  }
  return &gLocal.seg;
}

uint16_t processId() {
  LocalInfoSeg local;
  getInfoSegs(nullptr, &local);
  return local.pid;
}

uint16_t processIdOf(int linuxPid) {
  if (linuxPid > 0 && linuxPid < kMappedBase) return static_cast<uint16_t>(linuxPid);
  uint32_t* table = pidTable();
  if (table == nullptr || linuxPid <= 0) return 0;
  const auto pid = static_cast<uint32_t>(linuxPid);
  for (int i = 0; i < kMappedIds; ++i)
    if (__atomic_load_n(&table[i], __ATOMIC_ACQUIRE) == pid)
      return static_cast<uint16_t>(kMappedBase + i);
  for (int i = 0; i < kMappedIds; ++i) {
    uint32_t held = __atomic_load_n(&table[i], __ATOMIC_ACQUIRE);
    if (held != 0 && alive(held)) continue;
    if (__atomic_compare_exchange_n(&table[i], &held, pid, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED))
      return static_cast<uint16_t>(kMappedBase + i);
  }
  return 0;
}

int linuxPidOf(uint16_t id) {
  if (id == 0) return 0;
  if (id < kMappedBase) return id;
  uint32_t* table = pidTable();
  if (table == nullptr) return 0;
  return static_cast<int>(__atomic_load_n(&table[id - kMappedBase], __ATOMIC_ACQUIRE));
}

int scanEnv(const char* name, const char** value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return kErrorEnvvarNotFound;
  *value = v;
  return kNoError;
}

int setPrty(int scope, int priorityClass, int delta, uint16_t id) {
  if (scope < 0 || scope > 2 || priorityClass < 0 || priorityClass > 4 || delta < -31 || delta > 31)
    return kErrorInvalidParameter;
  LocalInfoSeg self;
  getInfoSegs(nullptr, &self);
  // Scope 2 is the calling thread, 0 and 1 the process (its threads share one nice value in
  // the system's single-threaded programs).
  int pid =
      id == 0 ? (scope == 2 ? static_cast<int>(syscall(SYS_gettid)) : getpid()) : linuxPidOf(id);
  if (pid == 0) return kErrorInvalidParameter;
  int cls = self.priority >> 8;
  int level = self.priority & 0xFF;
  if (priorityClass != 0 && priorityClass != cls) {
    cls = priorityClass;
    level = 0;
  }
  level += delta;
  if (level < 0) level = 0;
  if (level > 31) level = 31;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), niceOf(cls, level)) != 0)
    return fromErrno(errno);
  if (id == 0 || id == self.pid) gLocal.seg.priority = static_cast<uint16_t>((cls << 8) | level);
  return kNoError;
}

int devConfig(uint8_t* out, int item) {
  if (item == 3) {
    *out = 1;
    return kNoError;
  }
  if (item != 4 && item != 5) return kErrorInvalidParameter;
  unsigned model = 0, submodel = 0;
  if (const char* env = std::getenv("VEXA_MODEL");
      env != nullptr && std::sscanf(env, "%i:%i", &model, &submodel) == 2) {
  } else if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    // The model byte is the processor family, the submodel byte its model number.
    char line[256];
    bool haveFamily = false, haveModel = false;
    while ((!haveFamily || !haveModel) && std::fgets(line, sizeof line, f)) {
      if (!haveFamily && std::sscanf(line, "cpu family : %u", &model) == 1) haveFamily = true;
      if (!haveModel && std::strncmp(line, "model\t", 6) == 0 &&
          std::sscanf(line, "model : %u", &submodel) == 1)
        haveModel = true;
    }
    std::fclose(f);
  }
  *out = static_cast<uint8_t>(item == 5 ? model : submodel);
  return kNoError;
}

int qSysInfo(int item, uint32_t* out) {
  if (item != 0) return kErrorInvalidParameter;
  *out = PATH_MAX;
  return kNoError;
}

int searchPath(int control, const char* path, const char* file, char* out, size_t cap) {
  auto tryDir = [&](const char* dir, size_t len) {
    char candidate[PATH_MAX];
    int n = std::snprintf(candidate, sizeof candidate, "%.*s%s%s", static_cast<int>(len), dir,
                          (len > 0 && dir[len - 1] != '/') ? "/" : "", file);
    if (n < 0 || static_cast<size_t>(n) >= sizeof candidate) return false;
    if (access(candidate, F_OK) != 0) return false;
    std::snprintf(out, cap, "%s", candidate);
    return static_cast<size_t>(n) < cap;
  };
  if ((control & 0x01) && tryDir(".", 1)) return kNoError;
  const char* dirs = path;
  if (control & 0x02) {
    dirs = std::getenv(path);
    if (dirs == nullptr) return kErrorEnvvarNotFound;
  }
  for (const char* p = dirs; *p;) {
    const char* end = p;
    while (*end && *end != ';' && *end != ':') ++end;
    if (end > p && tryDir(p, static_cast<size_t>(end - p))) return kNoError;
    p = *end ? end + 1 : end;
  }
  return kErrorFileNotFound;
}

int qCurDir(char* out, size_t cap) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return fromErrno(errno);
  const char* rel = cwd[0] == '/' ? cwd + 1 : cwd;
  if (std::strlen(rel) + 1 > cap) return kErrorBufferOverflow;
  std::snprintf(out, cap, "%s", rel);
  return kNoError;
}

int qCurDisk(uint16_t* disk) {
  *disk = 3;
  return kNoError;
}

}  // namespace dos
