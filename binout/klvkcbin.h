// The commarea of KLVKCBIN, Kelvor's binary statistics output, for the programs that LINK to
// it. Self-contained: a user program includes this header alone.
//
// The caller LINKs to KLVKCBIN with a commarea of kHeaderSize + kRecordSize * n bytes and the
// request character at byte 30 ('X' processes, 'P' transactions, 'E' application clocks).
// KLVKCBIN clears the commarea, keeps the request, fills the header and then as many records
// as fit, one after another from byte 48 on. The status at byte 31 says whether every record
// fitted ('Y') or some were left out ('N'). All numbers are little-endian; counters are
// unsigned 32-bit; bytes no field names are zero.
//
// A commarea of 48 bytes or less abends the task with code KLVL, another request with KLVQ,
// and a server without Kelvor's statistics area with KLVS.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace klvkcbin {

static_assert(std::endian::native == std::endian::little, "the commarea is little-endian");

inline constexpr uint16_t kHeaderSize = 48;
inline constexpr uint16_t kRecordSize = 136;

// Requests (byte 30).
inline constexpr char kRequestProcesses = 'X';     // one ProcessStats per server process
inline constexpr char kRequestTransactions = 'P';  // one TransactionStats per transaction run
inline constexpr char kRequestClocks = 'E';        // one ClockStats per transaction that used
                                                   // its application clocks
// Status (byte 31).
inline constexpr char kAllFitted = 'Y';
inline constexpr char kSomeLeftOut = 'N';

// The commarea length that takes n records.
constexpr uint16_t commareaLength(uint16_t records) {
  return static_cast<uint16_t>(kHeaderSize + kRecordSize * records);
}

#pragma pack(push, 1)
// clang-format off

struct Header {
  char achApplid[8];            // 0: the server's application id
  uint32_t cRuns;               // 8: transactions run in all
  uint32_t secondsRunning;      // 12: seconds since the statistics started
  uint8_t hostValue7A[4];       // 16: the server's task value at command block offset 7A
  uint8_t hostValue76[4];       // 20: the server's task value at command block offset 76
  uint16_t usBytesUsed;         // 24: 48 + 136 x usRecords
  uint16_t usRecords;           // 26: records that follow
  int16_t sMaxActive;           // 28: most transactions active at once
  char chRequest;               // 30: the request, as the caller set it
  char chStatus;                // 31: kAllFitted or kSomeLeftOut
  uint8_t reserved32[16];       // 32
};

// Request 'X': one server process, in the order of the process ids.
struct ProcessStats {
  uint8_t key[12];              // 0: the process id (16-bit) and 10 blanks
  uint32_t cTrans;              // 12: transactions started in the process
  uint32_t msTrans;             // 16: their elapsed time, ms
  uint32_t msBusy;              // 20: time the process was the latest caller of the server, ms
  uint32_t taskHigh;            // 24: the highest task number seen in the process
  uint16_t usPriority;          // 28: priority (class in the high byte, level in the low)
  int16_t sProgDepth;           // 30: programs on the process's program stack
  char achProg[9][8];           // 32: the program stack, entries 0 to sProgDepth - 1
  char achTranid[4];            // 104: the transaction running in the process (blanks: none)
  uint8_t reserved108[28];      // 108
};

// Request 'P': one transaction id that has run, in the order of the ids.
struct TransactionStats {
  char achTranid[4];            // 0: control characters shown as "."
  uint8_t reserved4[8];         // 4
  uint32_t cRuns;               // 12
  uint32_t msTotal;             // 16: elapsed time of all runs, ms
  uint32_t msMin;               // 20
  uint32_t msMax;               // 24
  uint32_t cAbends;             // 28
  uint32_t cSyncpoints;         // 32
  uint32_t msSyncpoint;         // 36: time in syncpoints, ms
  uint32_t cSyncFmOps;          // 40: record-manager operations of the syncpoints
  uint32_t reserved44;          // 44
  double dSumSquares;           // 48: sum of the squared elapsed times, for the deviation
  uint8_t reserved56[80];       // 56
};

// Request 'E': one transaction id that has run and started its application clocks.
struct ClockStats {
  char achTranid[4];            // 0: control characters shown as "."
  uint8_t reserved4[8];         // 4
  uint32_t cRuns;               // 12
  uint32_t cClockStarts[4];     // 16: clocks 1 to 4
  uint32_t cClockStops[4];      // 32
  uint32_t msClockTotal[4];     // 48: time the clocks ran, ms
  uint8_t reserved64[72];       // 64
};

// clang-format on
#pragma pack(pop)

static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, cRuns) == 8);
static_assert(offsetof(Header, secondsRunning) == 12);
static_assert(offsetof(Header, hostValue7A) == 16);
static_assert(offsetof(Header, hostValue76) == 20);
static_assert(offsetof(Header, usBytesUsed) == 24);
static_assert(offsetof(Header, usRecords) == 26);
static_assert(offsetof(Header, sMaxActive) == 28);
static_assert(offsetof(Header, chRequest) == 30);
static_assert(offsetof(Header, chStatus) == 31);

static_assert(sizeof(ProcessStats) == kRecordSize);
static_assert(offsetof(ProcessStats, cTrans) == 12);
static_assert(offsetof(ProcessStats, msTrans) == 16);
static_assert(offsetof(ProcessStats, msBusy) == 20);
static_assert(offsetof(ProcessStats, taskHigh) == 24);
static_assert(offsetof(ProcessStats, usPriority) == 28);
static_assert(offsetof(ProcessStats, sProgDepth) == 30);
static_assert(offsetof(ProcessStats, achProg) == 32);
static_assert(offsetof(ProcessStats, achTranid) == 104);

static_assert(sizeof(TransactionStats) == kRecordSize);
static_assert(offsetof(TransactionStats, cRuns) == 12);
static_assert(offsetof(TransactionStats, msTotal) == 16);
static_assert(offsetof(TransactionStats, msMin) == 20);
static_assert(offsetof(TransactionStats, msMax) == 24);
static_assert(offsetof(TransactionStats, cAbends) == 28);
static_assert(offsetof(TransactionStats, cSyncpoints) == 32);
static_assert(offsetof(TransactionStats, msSyncpoint) == 36);
static_assert(offsetof(TransactionStats, cSyncFmOps) == 40);
static_assert(offsetof(TransactionStats, reserved44) == 44);
static_assert(offsetof(TransactionStats, dSumSquares) == 48);

static_assert(sizeof(ClockStats) == kRecordSize);
static_assert(offsetof(ClockStats, cRuns) == 12);
static_assert(offsetof(ClockStats, cClockStarts) == 16);
static_assert(offsetof(ClockStats, cClockStops) == 32);
static_assert(offsetof(ClockStats, msClockTotal) == 48);

}  // namespace klvkcbin
