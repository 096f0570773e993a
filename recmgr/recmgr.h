// The record manager: keyed files of fixed-length records, kept in LMDB.
//
// A file lives at a location (a path) as one LMDB environment (the file itself and its
// "-lock" companion). It is created with its record length and its key (offset and length
// within the record); records are kept in ascending key order, one per key. Every request goes
// through one entry, btrcall, with an operation code, a position block that the caller keeps
// from the open to the close of a file, a data buffer and its length, and a key buffer.
//
// The file-manager function codes the server reports for these requests are 512 + the
// operation code (512 OPEN, 517 GET EQUAL, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace recmgr {

// Operation codes. The get operations take +50 to return only the key (no data), and +100,
// +200 or +300 for the locking forms: within a transaction a locking get reads the latest
// data and holds the file (LMDB's writer lock) until the transaction ends, so a read followed
// by a delete or an insert is one step for every other process; outside a transaction it is
// a plain get.
enum Operation : uint16_t {
  kOpen = 0,  // key buffer: location; data buffer: ignored
  kClose = 1,
  kInsert = 2,    // data: the record (data length = record length)
  kUpdate = 3,    // data: the record; a record with its key must exist
  kDelete = 4,    // deletes the record at the current position
  kGetEqual = 5,  // key buffer: the key; returns the record and sets the position
  kGetNext = 6,
  kGetPrevious = 7,
  kGetGreater = 8,
  kGetGreaterOrEqual = 9,
  kGetLess = 10,
  kGetLessOrEqual = 11,
  kGetFirst = 12,
  kGetLast = 13,
  kCreate = 14,  // key buffer: location; data: CreateSpec
  kStat = 15,    // data: StatResult
  kBeginTransaction = 19,
  kEndTransaction = 20,
  kAbortTransaction = 21,
  kStepNext = 24,  // next record in stored order (key order here)
  kVersion = 26,   // data: 5 bytes, major (16-bit), minor (16-bit), revision
  kUnlock = 27,
};

// The forms of a get: + kKeyOnly returns the key alone; + kLock, 2 × kLock or kLockForms ×
// kLock lock; every operation code is below kOperationEnd.
inline constexpr uint16_t kKeyOnly = 50;
inline constexpr uint16_t kLock = 100;
inline constexpr uint16_t kLockForms = 3;
inline constexpr uint16_t kOperationEnd = (kLockForms + 1) * kLock;

constexpr bool isLocking(uint16_t operation) {
  return operation >= kLock && operation < kOperationEnd;
}

// Status codes (16-bit; 0 = success).
enum Status : int16_t {
  kOk = 0,
  kInvalidOperation = 1,
  kIoError = 2,
  kFileNotOpen = 3,
  kKeyNotFound = 4,
  kDuplicateKey = 5,
  kInvalidPositioning = 8,  // no current record for next, previous or delete
  kEndOfFile = 9,
  kFileNotFound = 12,
  kDataBufferLength = 22,      // buffer shorter than a record, or a record of the wrong length
  kCreateError = 25,           // a record length or key that does not fit
  kNotRecordManagerFile = 30,  // the location holds something else, or a damaged file
  kTransactionActive = 37,
  kNoTransaction = 38,
  kFileExists = 59,
  kFileInUse = 85,
};

inline constexpr size_t kPositionBlockSize = 132;
inline constexpr size_t kMaxLocation = 64;  // a location field: blank-padded, not terminated
inline constexpr uint16_t kMaxKeyLength = 112;
inline constexpr uint16_t kMaxRecordLength = 4096;

#pragma pack(push, 1)
// clang-format off
// Create: the file's layout.
struct CreateSpec {
  uint16_t recordLength;
  uint16_t keyOffset;
  uint16_t keyLength;
  uint16_t fileFlags;
};

// Statistics: the store's own figures.
struct StatResult {
  uint16_t recordLength;     // 0
  uint16_t pageSize;         // 2: LMDB's page size
  uint16_t keyCount;         // 4: keys per record (1)
  uint32_t records;          // 6: records in the file
  uint16_t fileFlags;        // 10
  uint16_t reserved12;       // 12
  uint16_t unusedPages;      // 14: pages of the map not yet used (at most 32767)
  uint16_t keyPosition;      // 16: key offset + 1
  uint16_t keyLength;        // 18
  uint32_t mapPages;         // 20: pages in the map
  uint32_t usedPages;        // 24: pages in use
};
// clang-format on
#pragma pack(pop)
static_assert(sizeof(CreateSpec) == 8);
static_assert(sizeof(StatResult) == 28);

// The request entry. `position` is kPositionBlockSize bytes owned by the record manager between
// open and close; `dataLength` gives the data buffer's size on the way in and the bytes
// returned on the way out; a key length of 0 means the file's own key length (for open,
// create and close: a location field of kMaxLocation bytes, ended early by a NUL). The key
// number is accepted as 0 or -1 (one key per file). Returns a Status; never throws, never
// crashes on a damaged file.
int16_t btrcall(uint16_t operation, void* position, void* data, uint16_t* dataLength, void* key,
                uint16_t keyLength, int16_t keyNumber);

// Text of a status, for messages.
const char* statusText(int16_t status);

// The location whose commit failed at the last end of a transaction in this process, with the
// failure's status; empty (and kOk) when the last end of a transaction committed every file.
// A unit of work over several files whose journal copies were written stands even so: the end
// of the transaction then returns kOk, `stands` is set, and the file takes the unit when its
// copy is replayed (at its next open or write). Otherwise nothing of the transaction was
// committed.
struct CommitFailure {
  std::string location;
  int16_t status = 0;
  bool stands = false;
};
const CommitFailure& lastCommitFailure();

}  // namespace recmgr
