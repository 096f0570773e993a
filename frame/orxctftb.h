// ORXCTFTB, the server's resource-definition file: 592-byte records keyed by their first 21
// bytes (type letter, 12-character name field, 8-character group), one record layout per type.
//
// Written by the server's define and read by the server and the start-up program (KLVPLTPI).
// The offsets the start-up program reads are fixed; the server keeps its own fields (file
// layouts, program libraries, the start-up and shutdown lists, the runaway limit, transient-data
// queues) in bytes no reader of the system uses. Character fields are blank padded; numbers
// are 16-bit, little-endian as this platform's. Bytes of no field are 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace frame::orxctftb {

inline constexpr char kFileName[] = "ORXCTFTB";

inline constexpr char kTypeFile = 'F';
inline constexpr char kTypeSystem = 'Z';
inline constexpr char kTypeProgram = 'O';
inline constexpr char kTypeTransaction = 'P';
inline constexpr char kTypeTdQueue = 'D';  // the server's own: transient-data queues

// A program record of this kind is not a program the statistics list (a map set).
inline constexpr char kProgramKindMap = 'M';

#pragma pack(push, 1)
// clang-format off

// The key, the first 21 bytes of every record.
struct RecordKey {
  char type;                    // 0: one of the type letters above
  char name[12];                // 1: 8 characters (4 for transactions and queues), blank padded
  char group[8];                // 13
};

// "F": a file.
struct FileRecord {
  RecordKey key;                // 0
  uint8_t reserved21[1];        // 21
  char attribute1;              // 22
  char attribute2;              // 23
  char location[60];            // 24
  uint8_t reserved84[14];       // 84
  char sysid[4];                // 98
  uint8_t reserved102[8];       // 102
  uint16_t recordLength;        // 110: server
  uint16_t keyOffset;           // 112: server
  uint16_t keyLength;           // 114: server
  uint8_t reserved116[428];     // 116
  char attribute3;              // 544
  uint8_t reserved545[47];      // 545
};

// "Z": the system values.
struct SystemRecord {
  RecordKey key;                // 0
  uint8_t reserved21[50];       // 21
  char localSysid[4];           // 71
  uint8_t reserved75[15];       // 75
  int16_t maxTasks;             // 90
  uint8_t reserved92[1];        // 92
  int16_t minFree;              // 93
  uint8_t reserved95[85];       // 95
  int16_t processPriority;      // 180
  int16_t systemPriority;       // 182
  int16_t classLimits[10];      // 184: task classes 1 to 10
  char defaultSysid[4];         // 204
  char applid[8];               // 208
  uint8_t reserved216[3];       // 216
  char fileManager[40];         // 219: the record manager's name
  uint8_t reserved259[41];      // 259
  char startup[16][8];          // 300: server: the start-up programs, 0 after the last
  char shutdown[16][8];         // 428: server: the shutdown programs, likewise
  int16_t runaway;              // 556: server: seconds; 0 (written before it) the default, -1 none
  uint8_t reserved558[34];      // 558
};

// "O": a program.
struct ProgramRecord {
  RecordKey key;                // 0
  char kind;                    // 21: kProgramKindMap or blank
  char loadClass;               // 22
  uint8_t reserved23[30];       // 23
  char sysid[4];                // 53
  char value8[8];               // 57
  uint8_t reserved65[158];      // 65
  char value4[4];               // 223
  uint8_t reserved227[73];      // 227
  char library[64];             // 300: server: the file the program is loaded from
  uint8_t reserved364[228];     // 364
};

// "P": a transaction.
struct TransactionRecord {
  RecordKey key;                // 0
  char program[8];              // 21
  uint8_t reserved29[34];       // 29
  char sysid[4];                // 63
  uint8_t reserved67[9];        // 67
  int16_t priority;             // 76
  int16_t taskClass;            // 78
  uint8_t reserved80[512];      // 80
};

// "D": a transient-data queue (the server's own).
struct TdQueueRecord {
  RecordKey key;                // 0
  uint8_t reserved21[55];       // 21
  int16_t triggerLevel;         // 76
  uint8_t reserved78[2];        // 78
  char transaction[4];          // 80
  uint8_t reserved84[508];      // 84
};

// clang-format on
#pragma pack(pop)

inline constexpr uint16_t kRecordLength = 592;
inline constexpr uint16_t kKeyLength = sizeof(RecordKey);
inline constexpr size_t kFileLocationLength = sizeof(FileRecord::location);
// The names that stand in the key's name field: of files, programs and the system, and of
// transactions and queues; and the group.
inline constexpr size_t kNameLength = 8;
inline constexpr size_t kIdLength = 4;
inline constexpr size_t kGroupLength = sizeof(RecordKey::group);

// The record of one type out of the bytes of any record (which hold kRecordLength bytes).
template <class Record>
Record recordAs(const void* bytes) {
  Record r;
  std::memcpy(&r, bytes, sizeof r);
  return r;
}

static_assert(sizeof(RecordKey) == 21);
static_assert(offsetof(RecordKey, name) == 1);
static_assert(offsetof(RecordKey, group) == 13);

static_assert(sizeof(FileRecord) == kRecordLength);
static_assert(offsetof(FileRecord, attribute1) == 22);
static_assert(offsetof(FileRecord, attribute2) == 23);
static_assert(offsetof(FileRecord, location) == 24);
static_assert(offsetof(FileRecord, sysid) == 98);
static_assert(offsetof(FileRecord, recordLength) == 110);
static_assert(offsetof(FileRecord, keyOffset) == 112);
static_assert(offsetof(FileRecord, keyLength) == 114);
static_assert(offsetof(FileRecord, attribute3) == 544);

static_assert(sizeof(SystemRecord) == kRecordLength);
static_assert(offsetof(SystemRecord, localSysid) == 71);
static_assert(offsetof(SystemRecord, maxTasks) == 90);
static_assert(offsetof(SystemRecord, minFree) == 93);
static_assert(offsetof(SystemRecord, processPriority) == 180);
static_assert(offsetof(SystemRecord, systemPriority) == 182);
static_assert(offsetof(SystemRecord, classLimits) == 184);
static_assert(offsetof(SystemRecord, defaultSysid) == 204);
static_assert(offsetof(SystemRecord, applid) == 208);
static_assert(offsetof(SystemRecord, fileManager) == 219);
static_assert(offsetof(SystemRecord, startup) == 300);
static_assert(offsetof(SystemRecord, shutdown) == 428);
static_assert(offsetof(SystemRecord, runaway) == 556);

static_assert(sizeof(ProgramRecord) == kRecordLength);
static_assert(offsetof(ProgramRecord, kind) == 21);
static_assert(offsetof(ProgramRecord, loadClass) == 22);
static_assert(offsetof(ProgramRecord, sysid) == 53);
static_assert(offsetof(ProgramRecord, value8) == 57);
static_assert(offsetof(ProgramRecord, value4) == 223);
static_assert(offsetof(ProgramRecord, library) == 300);

static_assert(sizeof(TransactionRecord) == kRecordLength);
static_assert(offsetof(TransactionRecord, program) == 21);
static_assert(offsetof(TransactionRecord, sysid) == 63);
static_assert(offsetof(TransactionRecord, priority) == 76);
static_assert(offsetof(TransactionRecord, taskClass) == 78);

static_assert(sizeof(TdQueueRecord) == kRecordLength);
static_assert(offsetof(TdQueueRecord, triggerLevel) == 76);
static_assert(offsetof(TdQueueRecord, transaction) == 80);

}  // namespace frame::orxctftb
