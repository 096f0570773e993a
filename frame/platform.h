// The layouts of the host's platform commands beyond those the system's own programs issue:
// LOAD, interval control (DELAY, POST, WAIT EVENT, SUSPEND), the time (ASKTIME, FORMATTIME)
// and INQUIRE of the resources the definitions hold. The command codes are those of
// frame/protocol.h; each command's fields and options are given here, and the records INQUIRE
// fills are packed structures at fixed offsets.
//
//   LOAD (116)        1C program; S at 0: a1 gets the address of the program's image; L at 1:
//                     a2 (32-bit) gets its length in bytes; E at 2: a3 gets its entry; H at 7:
//                     HOLD. PGMIDERR when the program is not defined or cannot be loaded. The
//                     image stays loaded as long as the process serving the task (the server
//                     never unloads a program), so HOLD or not, the address stays valid.
//   DELAY (173)       I at 0: INTERVAL, BE = hhmmss to wait; T at 0: TIME, BE = hhmmss, the
//                     time of day to wait for (one already past today ends the wait at once);
//                     F at 0: FOR, BE = milliseconds. INVREQ when minutes or seconds exceed
//                     59, or a TIME's hours 23.
//   ASKTIME (90)      a1 gets ABSTIME: 8 bytes, milliseconds since 1 January 1970 (UTC).
//   FORMATTIME (174)  a1 holds ABSTIME; at 1: Y YYYYMMDD, D DDMMYYYY, M MMDDYYYY into a2 (8
//                     characters); T at 2: TIME hhmmss into a3 (6 characters); S at 3: with
//                     separators, the date 10 characters with '/', the time 8 with ':'. The
//                     local time of day. INVREQ without a1.
//   SUSPEND (182)     gives up the processor to the other work of the machine for a moment.
//   POST (171)        BE = hhmmss; a1 gets the address of a 4-byte event control block that is
//                     posted (kEventPosted in its first byte) once the interval has passed. The
//                     host posts it when the task next issues a command, or at a WAIT EVENT
//                     on it. A task has one POST at a time: a new one replaces the earlier.
//   WAIT EVENT (172)  a1 = the address of an event control block: returns when it is posted;
//                     INVREQ for a block that is not posted and that no POST of the task will
//                     post (it would wait for ever).
//   INQUIRE (11 TRANSACTION, 31 FILE, 61 TASK, 64 PROGRAM, 83 SYSTEM, 131 TDQUEUE): 1C the
//                     name (8 characters; 4 for a transaction or a queue; none for SYSTEM; TASK
//                     the running task), a1 the record below, 04 its room. The record is
//                     copied up to the room (LENGERR when it is shorter than the record).
//                     Unknown names: TRANSIDERR, FILENOTFOUND, PGMIDERR, QIDERR.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/protocol.h"

namespace frame {

namespace opt {
inline constexpr Option kLoadSet{0, 'S'};         // LOAD SET: the image's address in a1
inline constexpr Option kLoadLength{1, 'L'};      // LOAD LENGTH: its length in a2 (32-bit)
inline constexpr Option kLoadEntry{2, 'E'};       // LOAD ENTRY: its entry in a3
inline constexpr Option kLoadHold{7, 'H'};        // LOAD HOLD
inline constexpr Option kDelayInterval{0, 'I'};   // DELAY INTERVAL(hhmmss at 0xBE)
inline constexpr Option kDelayTime{0, 'T'};       // DELAY TIME(hhmmss at 0xBE)
inline constexpr Option kDelayFor{0, 'F'};        // DELAY FOR(milliseconds at 0xBE)
inline constexpr Option kFormatYyyymmdd{1, 'Y'};  // FORMATTIME: the date in a2
inline constexpr Option kFormatDdmmyyyy{1, 'D'};
inline constexpr Option kFormatMmddyyyy{1, 'M'};
inline constexpr Option kFormatTime{2, 'T'};        // FORMATTIME TIME in a3
inline constexpr Option kFormatSeparators{3, 'S'};  // FORMATTIME DATESEP('/') TIMESEP(':')
}  // namespace opt

// The bit of an event control block's first byte that marks it posted.
inline constexpr uint8_t kEventPosted = 0x40;

#pragma pack(push, 1)
// clang-format off
struct InquireFile {             // INQUIRE FILE, 96 bytes
  char achName[8];               // 0
  char achLocation[60];          // 8: as defined, blank padded
  char achSysid[4];              // 68: blanks for a local file
  char achGroup[8];              // 72
  uint16_t usRecordLength;       // 80
  uint16_t usKeyOffset;          // 82
  uint16_t usKeyLength;          // 84
  char chRemote;                 // 86: 'Y' another system's file, else 'N'
  char chReadOnly;               // 87: 'Y' programs may only read it
  char achAttributes[3];         // 88
  uint8_t reserved91[5];         // 91
};
struct InquireProgram {          // INQUIRE PROGRAM, 96 bytes
  char achName[8];               // 0
  char achLibrary[64];           // 8: the library's file name, blank padded
  char achGroup[8];              // 72
  char achSysid[4];              // 80
  char chLoadClass;              // 84
  char chKind;                   // 85: blank for a program, "M" a map set
  char chLoaded;                 // 86: 'Y' loaded in the process serving the task
  uint8_t reserved87[9];         // 87
};
struct InquireTransaction {      // INQUIRE TRANSACTION, 32 bytes
  char achTranid[4];             // 0
  char achProgram[8];            // 4
  char achGroup[8];              // 12
  char achSysid[4];              // 20
  int16_t sPriority;             // 24
  int16_t sTaskClass;            // 26
  uint8_t reserved28[4];         // 28
};
struct InquireTdqueue {          // INQUIRE TDQUEUE, 24 bytes
  char achName[4];               // 0
  char achGroup[8];              // 4
  char achTransaction[4];        // 12: the trigger's transaction, blanks for none
  int16_t sTriggerLevel;         // 16: 0 for none
  uint8_t reserved18[6];         // 18
};
struct InquireTask {             // INQUIRE TASK (the running task), 32 bytes
  char achTranid[4];             // 0
  uint8_t achTaskNumber[4];      // 4: packed decimal, as at command block 0x82
  char achProgram[8];            // 8: the program running now (the innermost LINK level)
  char achStartCode[2];          // 16: as ASSIGN item 36 gives it
  int16_t sPriority;             // 18: as CHANGE TASK left it
  uint16_t usLinkLevel;          // 20: 1 for the top level, one more for each LINK
  uint8_t reserved22[10];        // 22
};
struct InquireSystem {           // INQUIRE SYSTEM, 64 bytes
  char achApplid[8];             // 0
  char achSysid[4];              // 8
  char achDefaultSysid[4];       // 12
  char achFileManager[20];       // 16
  int16_t sMaxTasks;             // 36
  int16_t sRunawaySeconds;       // 38: 0 no limit
  uint8_t reserved40[24];        // 40
};
// clang-format on
#pragma pack(pop)

static_assert(sizeof(InquireFile) == 96 && offsetof(InquireFile, usRecordLength) == 80);
static_assert(offsetof(InquireFile, achAttributes) == 88);
static_assert(sizeof(InquireProgram) == 96 && offsetof(InquireProgram, chLoaded) == 86);
static_assert(sizeof(InquireTransaction) == 32 && offsetof(InquireTransaction, sPriority) == 24);
static_assert(sizeof(InquireTdqueue) == 24 && offsetof(InquireTdqueue, sTriggerLevel) == 16);
static_assert(sizeof(InquireTask) == 32 && offsetof(InquireTask, usLinkLevel) == 20);
static_assert(sizeof(InquireSystem) == 64 && offsetof(InquireSystem, sMaxTasks) == 36);

}  // namespace frame
