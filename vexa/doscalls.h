// The kernel-service layer: the VEXA services the system relies on, provided on POSIX.
//
// Every service returns an integer return code (0 = success) and never throws. The codes are
// the kernel's own numbers below; the system only prints them ("rc=%d").
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos {

// Return codes.
inline constexpr int kNoError = 0;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorGenFailure = 31;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorOpenFailed = 110;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorInvalidFunction = 1;
inline constexpr int kErrorNoChildProcess = 128;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorEnvvarNotFound = 203;
inline constexpr int kErrorBufferOverflow = 111;

// Maps an errno value to the nearest return code above.
int fromErrno(int err);

// ---------------------------------------------------------------------------------------------
// Named shared segments. A segment is 65,536 bytes of POSIX shared memory under the namespace of
// the environment (VEXA_NAMESPACE, default "kelvor-<uid>"). It is alive while any process holds
// it: a segment that no live process holds, also after crashes, counts as absent.

inline constexpr uint32_t kSegmentSize = 65536;

// The POSIX object name of a system segment name: "/" + namespace + name with every backslash
// turned into a dot. Writes at most `cap` bytes including the terminator; returns false when it
// does not fit.
bool posixName(const char* name, char* out, size_t cap);
// The same under the namespace `space` instead of the environment's.
bool posixName(const char* space, const char* name, char* out, size_t cap);

// The selector of a named segment: non-zero, derived from the name alone, so the same in every
// process.
uint16_t selectorOf(const char* name);

// Creates the segment `name` (size 0 means 65,536; any other size is refused) and attaches it.
// Succeeds only for the first creator of a run: kErrorAlreadyExists while another live process
// holds it. On success *selector is the segment's selector.
int allocShrSeg(const char* name, uint32_t size, uint16_t* selector);

// Attaches an existing segment. kErrorFileNotFound when nobody holds it. Both calls give
// kErrorAccessDenied when this process holds another segment under the same selector (one of
// another namespace, inherited through fork).
int getShrSeg(const char* name, uint16_t* selector);

// Ends this process's hold of the segment; the last holder's free removes it.
// kErrorInvalidHandle for a selector this process does not hold.
int freeSeg(uint16_t selector);

// Address of a selector this process holds, or null.
uint8_t* segmentAddress(uint16_t selector);

// ---------------------------------------------------------------------------------------------
// Semaphores: 32-bit words in a shared segment, zero when free, the owner's id when taken (with
// the top bit set while others wait). Waiters sleep; a waiter that finds the owner dead takes the
// semaphore over. The word may sit at any address (the statistics area has one at an odd
// offset).

// Request the semaphore; timeout -1 waits without limit, 0 does not wait, >0 is milliseconds.
// Returns 0 owning it, kErrorSemTimeout when it could not be had in time.
inline constexpr int kErrorSemTimeout = 121;
int semRequest(void* sem, int32_t timeoutMs);

// Release a semaphore held by this thread. Cannot fail.
int semClear(void* sem);

// Wait until the semaphore is clear (or its owner has died). timeout as for semRequest.
int semWait(void* sem, int32_t timeoutMs);

// ---------------------------------------------------------------------------------------------
// Information segments.

#pragma pack(push, 1)
// clang-format off
struct GlobalInfoSeg {
  uint32_t timeSeconds;   // 0: calendar time, seconds since 1 January 1970
  uint32_t msCount;       // 4: millisecond counter, wraps at 2^32
  uint8_t hour;           // 8: local time of day
  uint8_t minutes;        // 9
  uint8_t seconds;        // 10
  uint8_t hundredths;     // 11
  int16_t timezone;       // 12: minutes west of UTC
  uint8_t day;            // 14
  uint8_t month;          // 15
  uint16_t year;          // 16
  uint8_t weekday;        // 18
  uint8_t majorVersion;   // 19
  uint8_t minorVersion;   // 20
  char revisionLetter;    // 21
  uint16_t maxWait;       // 22: seconds
  uint16_t minSlice;      // 24: milliseconds
  uint16_t maxSlice;      // 26: milliseconds
};
struct LocalInfoSeg {
  uint16_t pid;           // 0
  uint16_t ppid;          // 2
  uint16_t priority;      // 4: class in the high byte, level in the low byte
  uint16_t tid;           // 6
};
// clang-format on
#pragma pack(pop)
static_assert(offsetof(GlobalInfoSeg, msCount) == 4);
static_assert(offsetof(GlobalInfoSeg, hour) == 8);
static_assert(offsetof(GlobalInfoSeg, hundredths) == 11);
static_assert(offsetof(LocalInfoSeg, priority) == 4);

// Fills both segments as of now. Reads the clocks only: no system call beyond them, no
// localtime per call (the local offset is cached and refreshed every quarter hour).
// Either pointer may be null.
void getInfoSegs(GlobalInfoSeg* global, LocalInfoSeg* local);

// The process's own local information segment, which the kernel layer keeps up to date (a
// priority set for the process shows in it): the way a hot path reads it.
const LocalInfoSeg* localInfoSeg();

// Refreshes only the clock fields of `global` (calendar time, millisecond counter, time of day,
// timezone) with one clock read: the way a hot path reads the time. Fields read into `global`
// earlier in the same millisecond stand.
void readClock(GlobalInfoSeg* global);

// readClock with the same read in microseconds of the monotonic clock (dos_clock.h,
// monotonicUs), for a caller that times spans finer than a millisecond.
void readClockUs(GlobalInfoSeg* global, int64_t* us);

// The millisecond counter alone (monotonic, 32-bit, wrapping).
uint32_t msCount();

// The 16-bit process id of this process (the Linux pid where it fits), and of another live
// process by its Linux pid. Ids are distinct among live processes of a namespace.
uint16_t processId();
uint16_t processIdOf(int linuxPid);
// Linux pid of a 16-bit id, or 0 when no such process is known.
int linuxPidOf(uint16_t id);

// ---------------------------------------------------------------------------------------------
// Exit list: routines run once at process end with the termination code.

inline constexpr uint16_t kTcExit = 0;
inline constexpr uint16_t kTcHardError = 1;
inline constexpr uint16_t kTcTrap = 2;
inline constexpr uint16_t kTcKillProcess = 3;

using ExitRoutine = void (*)(uint16_t terminationCode);
inline constexpr uint16_t kExitListAdd = 1;  // low byte; the high byte is the order
inline constexpr uint16_t kExitListRemove = 2;
inline constexpr uint16_t kExitListDone = 3;

// fnCode 0xNN01 adds `routine` with order NN (lower runs first), 2 removes it, 3 says the
// running routine is done. At a trap (SIGSEGV, SIGBUS, SIGILL, SIGFPE) routines get 2, at a hard
// error (SIGABRT, SIGSYS) 1, at SIGTERM, SIGINT, SIGHUP or SIGQUIT 3, at a normal end 0; then the
// process ends as the signal would have ended it. A forked child starts with an empty list.
int exitList(uint16_t fnCode, ExitRoutine routine);

// ---------------------------------------------------------------------------------------------
// Programs.

inline constexpr int kExecSync = 0;
inline constexpr int kExecAsync = 1;
inline constexpr int kExecAsyncResult = 2;

struct ResultCodes {
  int16_t codeTerminate;  // synchronous: termination code; asynchronous: the child's id
  int16_t codeResult;     // synchronous: the program's exit code
};

// Starts a program. `args` is the argument block: program name, NUL, arguments, NUL, NUL (null
// for none). The name is resolved as the system uses it ("klvbtren.exe"): a bare name is looked
// for without its ".exe" in VEXA_PATH and then PATH; a name holding "/" is used as it stands.
// failName receives the unresolved name on failure (when non-null, up to failLen bytes).
int execPgm(char* failName, size_t failLen, int mode, const char* args, const char* env,
            ResultCodes* result, const char* name);

// Waits for the child `id` (16-bit id) to end; fills its termination and result codes.
// kErrorNoChildProcess when it is not a child of this process.
int cwait(ResultCodes* result, uint16_t* endedId, uint16_t id);

// ---------------------------------------------------------------------------------------------
// Environment, priority, configuration.

// *value points at the variable's value; kErrorEnvvarNotFound when unset.
int scanEnv(const char* name, const char** value);

// scope 0 process, 1 process tree, 2 thread; priorityClass 0 unchanged, 1 idle, 2 regular,
// 3 time critical, 4 foreground server; delta moves the level (0..31) within the class. id 0
// is the caller. Non-zero (access denied) when the system refuses, as it does any raise above
// normal without CAP_SYS_NICE.
int setPrty(int scope, int priorityClass, int delta, uint16_t id);

// item 4 submodel byte, item 5 model byte, both derived from the running machine (VEXA_MODEL
// "model:submodel" overrides); item 3 math coprocessor present (1). kErrorInvalidParameter
// for other items.
int devConfig(uint8_t* out, int item);

// Maximum path length (item 0). kErrorInvalidParameter for other items.
int qSysInfo(int item, uint32_t* out);

// Searches the directories of an environment variable (control bit 0x02: `path` names the
// variable; bit 0x04: errors on a directory are skipped; bit 0x01: search the current directory
// first) for `file`; writes the full path. kErrorFileNotFound when not found.
int searchPath(int control, const char* path, const char* file, char* out, size_t cap);

// Current directory (without leading "/") and the current disk (always 3, "C:").
int qCurDir(char* out, size_t cap);
int qCurDisk(uint16_t* disk);

// ---------------------------------------------------------------------------------------------
// Files. Handles are small integers.

using FileHandle = int;
// Open actions: low nibble for an existing file (0 fail, 1 open, 2 replace), high nibble for a
// missing one (0 fail, 1 create).
inline constexpr uint16_t kOpenIfExists = 0x01;
inline constexpr uint16_t kReplaceIfExists = 0x02;
inline constexpr uint16_t kCreateIfNew = 0x10;
// Open modes: access in bits 0-2 (0 read, 1 write, 2 read/write), sharing in bits 4-6 (all
// sharing is "deny none" here), hint bits 0x0100 and 0x1000 (accepted, no effect).
inline constexpr uint16_t kAccessRead = 0x0000;
inline constexpr uint16_t kAccessWrite = 0x0001;
inline constexpr uint16_t kAccessReadWrite = 0x0002;

// *action receives 1 opened, 2 created, 3 replaced.
int open(const char* path, FileHandle* handle, uint16_t* action, uint32_t size, uint16_t attrs,
         uint16_t openFlag, uint16_t openMode);
int read(FileHandle h, void* buf, uint32_t len, uint32_t* got);
int write(FileHandle h, const void* buf, uint32_t len, uint32_t* written);
// Writes at a position from the start of the file, leaving the file pointer alone (one call,
// so processes sharing a file never move each other's pointer).
int writeAt(FileHandle h, uint64_t position, const void* buf, uint32_t len, uint32_t* written);
// method 0 from start, 1 from current, 2 from end.
int chgFilePtr(FileHandle h, int64_t distance, int method, uint64_t* newPos);
int close(FileHandle h);
int deleteFile(const char* path);

}  // namespace dos
