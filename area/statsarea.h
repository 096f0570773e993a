// The statistics area: layout of STATSAREA and STATSAREA2, the keyed lists and their records.
//
// Both segments are 65,536 bytes of plain little-endian bytes at fixed offsets, shared by every
// deliverable exactly like a file format. Each layout is a packed structure with an assertion on
// every documented offset. A reference (Ref) is 32 bits: offset in the low word, the segment's
// selector in the high word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "area/trace_record.h"

namespace area {

using Ref = uint32_t;
using Sem = uint32_t;

// The two segment names differ only in S000 and S001. The doubled backslashes are C++ escapes for
// single ones.
inline constexpr const char kStatsAreaName[] = "\\SHAREMEM\\V1R2\\S000\\KLVSTATS.DAT";
inline constexpr const char kStatsArea2Name[] = "\\SHAREMEM\\V1R2\\S001\\KLVSTATS.DAT";

// The limit is one below the mapped size so that it fits the 16-bit offset of a Ref; 65536 would
// wrap to 0 there.
inline constexpr uint16_t kAreaSize = 65535;      // allocation limit of each segment
// Needs 32 bits, as 65536 does not fit in 16. Bounds on where a record may end are taken against
// this size.
inline constexpr uint32_t kSegmentBytes = 65536;  // what each segment maps
// Must equal the end of the last list's tail record, 4152 + 216 = 4368; listsAreContiguous checks
// this at build time.
inline constexpr uint16_t kFirstRecord = 4368;    // allocator start in STATSAREA (0x1110)
// Many keys are an 8-byte name followed by a 4-byte transaction id. Unused bytes are blanks, not
// NULs, so keys compare as whole byte blocks.
inline constexpr size_t kKeyLen = 12;
// Part of the layout: two halves of 32 slots fill the 1024 bytes from 258 to 1282, which holds
// only while a TraceRecord is 16 bytes.
inline constexpr int kTraceSlots = 32;  // slots per trace buffer half

// For the reference 0x12340064 the offset is 0x0064 = 100 and the selector 0x1234.
constexpr uint16_t refOffset(Ref r) { return static_cast<uint16_t>(r & 0xFFFF); }
constexpr uint16_t refSelector(Ref r) { return static_cast<uint16_t>(r >> 16); }
// The selector is widened before the shift; as a promoted signed int, a selector of 0x8000 or more
// would be shifted into the sign bit. makeRef(0x1234, 100) gives 0x12340064.
constexpr Ref makeRef(uint16_t selector, uint16_t offset) {
  return (static_cast<Ref>(selector) << 16) | offset;
}

#pragma pack(push, 1)
// clang-format off

// STATSAREA header, offsets 0 to 2427.
struct StatsHeader {
  Sem semInsert;                // 0
  // The run length is timeNow - timeStarted, subtracted unsigned and then read as a signed 32-bit
  // value, so both must count in the same unit, seconds.
  uint32_t timeStarted;         // 4
  uint32_t timeNow;             // 8
  // A full reference and not just an offset, because the free space may lie in either segment.
  // With the second segment's selector and offset kAreaSize there is no room left.
  Ref pFree;                    // 12
  Ref pidpCurrent;              // 16
  Sem semTimingTrace;           // 20
  Sem semErrorLog;              // 24
  Sem semTranTrace;             // 28
  uint32_t msLastCall;          // 32
  uint32_t cTimingRecords;      // 36
  uint32_t cTranRecords;        // 40
  uint32_t cExtraTd;            // 44
  uint32_t cEti;                // 48
  uint32_t cTermAttach;         // 52
  uint32_t cTermDetach;         // 56
  uint32_t cNetbios;            // 60
  uint32_t cFileMgr;            // 64
  int16_t codeTerminate;        // 68
  int16_t codeResult;           // 70
  uint16_t usAreaSize;          // 72
  int16_t sLastMinute;          // 74
  int16_t sLastHour;            // 76
  uint8_t reserved78[2];        // 78
  int16_t sTimingSlot;          // 80
  int16_t sTranSlot;            // 82
  int16_t pidLast;              // 84
  // 60 minutes of 2 bytes end at 206 and 24 hours at 254. Changing either length moves everything
  // behind it.
  int16_t asMinute[60];         // 86
  int16_t asHour[24];           // 206
  int16_t sTimingHalf;          // 254
  int16_t sTranHalf;            // 256
  // The first index picks the half, the second the slot within it. Each half takes 32 x 16 = 512
  // bytes, so the second half starts at 770.
  TraceRecord timingBuffers[2][kTraceSlots];  // 258: two halves
  TraceRecord tranBuffers[2][kTraceSlots];    // 1282
  int16_t sProcessPriority;     // 2306
  int16_t asClassLimit[10];     // 2308
  int16_t sSystemPriority;      // 2328
  int16_t sMaxTask;             // 2330
  int16_t sMinFree;             // 2332
  int16_t sFmVersionMajor;      // 2334
  int16_t sFmVersionMinor;      // 2336
  // This single byte puts the fields after it on odd offsets, such as sActive at 2399 and semAlloc
  // at 2403. Without the packing the compiler would insert padding here and break the layout.
  uint8_t fmVersionFifth;       // 2338
  char achApplid[8];            // 2339
  // The id that decides what is local: isRemoteSysid compares a definition's system id with these
  // four bytes. They are not terminated, so compare or copy exactly 4.
  char achSysid[4];             // 2347
  char achDefaultSysid[4];      // 2351
  char achFileManager[40];      // 2355
  uint8_t fbFlags;              // 2395
  uint8_t fbOptions;            // 2396
  char chDecimal;               // 2397
  char chTimeSep;               // 2398
  int16_t sActive;              // 2399
  int16_t sMaxActive;           // 2401
  Sem semAlloc;                 // 2403
  // Fills the header to 2428, where the head record of the first list begins. A new field has to
  // come out of these bytes, not be added after them.
  uint8_t reserved2407[21];     // 2407
};

// The two fields every list record begins with.
struct ListLink {
  // Fixed-length bytes without a terminator; compare with memcmp over the length wanted, not as a
  // C string.
  uint8_t key[kKeyLen];         // 0
  // A reference instead of a pointer, so the chain does not depend on the address at which a
  // process maps the segments. Check it before following: the selector must be known and the whole
  // record must fit.
  Ref next;                     // 12
};

// The prefix the start-up program gives a file location that names no drive, share or root:
// ".\" alone, followed by NULs, is a file without a location.
inline constexpr char kRelativeLocationPrefix[] = ".\\";

// File definition record (128 bytes).
struct FileDefRecord {
  // The key is the file name in 8 bytes and 4 blanks, as fileDefinitionFor builds it from a
  // file-use key.
  ListLink link;                // 0
  uint32_t cRecordsStart;       // 16
  uint32_t cRecordsEnd;         // 20
  int16_t sFileFlags;           // 24
  int16_t sUnusedPagesStart;    // 26
  int16_t sRecordLength;        // 28
  int16_t sPageSize;            // 30
  uint8_t reserved32[2];        // 32
  // The end value stands apart from its start value at 26, with other fields between them; the two
  // cannot be treated as an array.
  int16_t sUnusedPagesEnd;      // 34
  char achLocation[64];         // 36
  char achGroup[8];             // 100
  char chDef108;                // 108
  char chDef109;                // 109
  char chDef110;                // 110
  // Stays four zero bytes in a record that fileDefinitionFor had to make, and isRemoteSysid counts
  // that as remote. Four blanks count as local.
  char achSysid[4];             // 111
  uint8_t reserved115[13];      // 115
};

// Program definition record (49 bytes).
struct ProgramDefRecord {
  // One program name may have several records whose keys differ in the last 4 bytes, so a lookup
  // by name compares only the first 8 and has to walk on past a match.
  ListLink link;                // 0
  char achGroup[8];             // 16
  char achSysid[4];             // 24
  char achDef28[4];             // 28
  char achDef32[8];             // 32
  char chDef40;                 // 40
  char chLoadClass;             // 41
  // Brings the record to 49 bytes. The odd size means that records laid back to back do not keep
  // 4-byte alignment, so the structure has to stay packed.
  uint8_t reserved42[7];        // 42
};

// Process record (216 bytes): the collector's state of one process.
struct ProcessRecord {
  ListLink link;                // 0: key = process id int16 + 10 blanks
  Ref pTran;                    // 16
  Ref pFmCount;                 // 20
  Ref pFmTotal;                 // 24
  // Levels count from 1 but the array from 0: level 9 is msEntry[8], the last entry, and level 0
  // has none. minorcode is indexed the same way and must keep the same length.
  uint32_t msEntry[9];          // 28: levels 1..9 (msEntry[k - 1])
  uint32_t msClock[4];          // 64: clocks 1..4 (msClock[c - 1])
  uint32_t cTrans;              // 80
  uint32_t msTrans;             // 84
  uint32_t msTranStart;         // 88
  uint32_t msBusy;              // 92
  uint32_t msBecameCurrent;     // 96
  uint16_t minorcode[9];        // 100: levels 1..9 (minorcode[k - 1])
  int16_t sLevel;               // 118
  uint16_t usPriority;          // 120
  int16_t sProgDepth;           // 122
  // Nine names of 8 characters, 72 bytes from 124 to 196. A name that fills its 8 bytes has no
  // terminator.
  char achProg[9][8];           // 124
  char achTranid[4];            // 196
  uint8_t fbProcess;            // 200
  uint8_t reserved201;          // 201
  uint8_t achTaskHigh[4];       // 202
  uint8_t reserved206[10];      // 206
};

// Transaction record (144 bytes).
struct TranRecord {
  ListLink link;                // 0: key = transaction id + 8 blanks
  uint32_t cRuns;               // 16
  uint32_t cAbends;             // 20
  Ref pComm;                    // 24
  uint32_t cSyncpoints;         // 28
  uint32_t msTotal;             // 32
  uint32_t msMin;               // 36
  uint32_t msMax;               // 40
  // A double because squares soon outgrow 32 bits: a single value of 65,536 already squares to 2
  // to the 32nd. Offset 44 is not a multiple of 8, so it relies on the packing.
  double dSumSquares;           // 44
  uint32_t cSyncFmOps;          // 52
  uint32_t msSyncpoint;         // 56
  uint8_t reserved60[4];        // 60
  // Clock c has its place at index c - 1 here, as in msClock of the process record; starts, stops
  // and totals of one clock share that index.
  uint32_t cClockStarts[4];     // 64
  uint32_t cClockStops[4];      // 80
  uint32_t msClockTotal[4];     // 96
  int16_t sTranPriority;        // 112
  int16_t sTaskClass;           // 114
  char achProgram[8];           // 116
  char achGroup[8];             // 124
  char achTranSysid[4];         // 132
  uint8_t reserved136[8];       // 136
};

// Communications block (64 bytes): counts and elapsed times of terminal and conversation
// commands.
enum CommSlot : int {
  // The values index both arrays of CommBlock and so are part of the layout. Reordering them would
  // swap counts between commands while every size assertion still held.
  kCommReceive, kCommConverse, kCommIssue, kCommSend,          // terminal
  kCommAllocate, kCommConnect, kCommExtract, kCommFree,        // conversation
  kCommSlots
};
// Has no ListLink and so belongs to no keyed list; it is reached by a reference. Count and time of
// one command share an index: slot 3 is at offsets 12 and 44.
struct CommBlock {
  uint32_t count[kCommSlots];   // 0
  uint32_t ms[kCommSlots];      // 32
};

// File-use record (144 bytes): per file and transaction, the counts of the ten file commands
// and their file-manager operations.
enum FileSlot : int {
  // This is the storage order, with values 0 to 9, and differs from the order shown to the user.
  // Use the two tables below for display and these values only as indexes.
  kFileRead, kFileWrite, kFileRewrite, kFileDelete, kFileUnlock, kFileStartbr, kFileResetbr,
  kFileEndbr, kFileReadnext, kFileReadprev,
  kFileSlots
};
// The file commands in the order the report and the displays show them: the requests, and the
// browse commands.
inline constexpr FileSlot kFileRequestSlots[5] = {kFileRead, kFileWrite, kFileRewrite,
                                                  kFileDelete, kFileUnlock};
// As stored indexes this reads 5, 8, 9, 6, 7: the two reads are moved up between start and reset.
inline constexpr FileSlot kFileBrowseSlots[5] = {kFileStartbr, kFileReadnext, kFileReadprev,
                                                 kFileResetbr, kFileEndbr};
// The key is the file name in 8 bytes and the transaction in 4, so a file's total is the sum over
// several records.
struct FileUseRecord {
  ListLink link;                // 0
  uint32_t count[kFileSlots];   // 16
  uint32_t fmOps[kFileSlots];   // 56: the same order
  uint8_t reserved96[48];       // 96
};

// Queue record (48 bytes), temporary storage and transient data alike.
enum QueueSlot : int { kQueueReadq, kQueueWriteq, kQueueDeleteq, kQueueSlots };
// Slot i of fmOps holds the operations of the command counted in slot i of count. With three slots
// of 4 bytes the arrays start at 16 and 28 and end at 40.
struct QueueRecord {
  ListLink link;                // 0
  uint32_t count[kQueueSlots];  // 16
  uint32_t fmOps[kQueueSlots];  // 28: the same order
  uint8_t reserved40[8];        // 40
};

// Interval record (32 bytes).
struct IntervalRecord {
  ListLink link;                // 0: started transaction ch[8] + issuing transaction ch[4]
  uint32_t cRetrieve;           // 16
  uint32_t cCancel;             // 20
  uint32_t cStart;              // 24
  uint8_t reserved28[4];        // 28
};

// Program-use record (49 bytes).
struct ProgramUseRecord {
  ListLink link;                // 0
  uint32_t cLink;               // 16
  uint32_t cXctl;               // 20
  uint32_t cLoad;               // 24
  uint32_t cLoads;              // 28
  uint8_t reserved32[4];        // 32
  uint32_t msLoad;              // 36
  uint8_t reserved40[4];        // 40
  // Holds the kLoadCount bits defined below. A record with nothing but its key has 0 here and so
  // begins undecided.
  uint8_t fbLoad;               // 44
  uint8_t reserved45[4];        // 45
};

// Abend record (32 bytes): one per program, transaction and abend code. Records of one key
// follow each other in the list, one per code, in first-seen order.
struct AbendRecord {
  ListLink link;                // 0: program ch[8] + transaction ch[4]
  // A search by key alone reaches only the first record of that key. To find one code, walk on
  // while the key matches and compare these four bytes too.
  char achCode[4];              // 16: abend code; first byte 0 while new
  uint32_t cAbends;             // 20
  uint8_t reserved24[8];        // 24
};

// clang-format on
#pragma pack(pop)

static_assert(sizeof(StatsHeader) == 2428);
// These checks turn a shifted field into a build error; without them a program would compile and
// then read other fields' bytes from the shared segment.
static_assert(offsetof(StatsHeader, timeStarted) == 4);
static_assert(offsetof(StatsHeader, timeNow) == 8);
static_assert(offsetof(StatsHeader, pFree) == 12);
static_assert(offsetof(StatsHeader, pidpCurrent) == 16);
static_assert(offsetof(StatsHeader, semTimingTrace) == 20);
static_assert(offsetof(StatsHeader, semErrorLog) == 24);
static_assert(offsetof(StatsHeader, semTranTrace) == 28);
static_assert(offsetof(StatsHeader, msLastCall) == 32);
static_assert(offsetof(StatsHeader, cTimingRecords) == 36);
static_assert(offsetof(StatsHeader, cTranRecords) == 40);
static_assert(offsetof(StatsHeader, cExtraTd) == 44);
static_assert(offsetof(StatsHeader, cEti) == 48);
static_assert(offsetof(StatsHeader, cTermAttach) == 52);
static_assert(offsetof(StatsHeader, cTermDetach) == 56);
static_assert(offsetof(StatsHeader, cNetbios) == 60);
static_assert(offsetof(StatsHeader, cFileMgr) == 64);
static_assert(offsetof(StatsHeader, codeTerminate) == 68);
static_assert(offsetof(StatsHeader, codeResult) == 70);
static_assert(offsetof(StatsHeader, usAreaSize) == 72);
static_assert(offsetof(StatsHeader, sLastMinute) == 74);
static_assert(offsetof(StatsHeader, sLastHour) == 76);
// The step from 76 to 80 also checks the reserved bytes between, which have no assertion of their
// own.
static_assert(offsetof(StatsHeader, sTimingSlot) == 80);
static_assert(offsetof(StatsHeader, sTranSlot) == 82);
static_assert(offsetof(StatsHeader, pidLast) == 84);
static_assert(offsetof(StatsHeader, asMinute) == 86);
static_assert(offsetof(StatsHeader, asHour) == 206);
static_assert(offsetof(StatsHeader, sTimingHalf) == 254);
static_assert(offsetof(StatsHeader, sTranHalf) == 256);
static_assert(offsetof(StatsHeader, timingBuffers) == 258);
static_assert(offsetof(StatsHeader, tranBuffers) == 1282);
static_assert(offsetof(StatsHeader, sProcessPriority) == 2306);
static_assert(offsetof(StatsHeader, asClassLimit) == 2308);
static_assert(offsetof(StatsHeader, sSystemPriority) == 2328);
static_assert(offsetof(StatsHeader, sMaxTask) == 2330);
static_assert(offsetof(StatsHeader, sMinFree) == 2332);
static_assert(offsetof(StatsHeader, sFmVersionMajor) == 2334);
static_assert(offsetof(StatsHeader, sFmVersionMinor) == 2336);
static_assert(offsetof(StatsHeader, fmVersionFifth) == 2338);
static_assert(offsetof(StatsHeader, achApplid) == 2339);
static_assert(offsetof(StatsHeader, achSysid) == 2347);
static_assert(offsetof(StatsHeader, achDefaultSysid) == 2351);
static_assert(offsetof(StatsHeader, achFileManager) == 2355);
static_assert(offsetof(StatsHeader, fbFlags) == 2395);
static_assert(offsetof(StatsHeader, fbOptions) == 2396);
static_assert(offsetof(StatsHeader, chDecimal) == 2397);
static_assert(offsetof(StatsHeader, chTimeSep) == 2398);
static_assert(offsetof(StatsHeader, sActive) == 2399);
static_assert(offsetof(StatsHeader, sMaxActive) == 2401);
static_assert(offsetof(StatsHeader, semAlloc) == 2403);

// The link is 16 bytes in all, which is why the first field of every list record below is asserted
// at 16.
static_assert(offsetof(ListLink, next) == 12);

static_assert(sizeof(FileDefRecord) == 128);
static_assert(offsetof(FileDefRecord, cRecordsStart) == 16);
static_assert(offsetof(FileDefRecord, cRecordsEnd) == 20);
static_assert(offsetof(FileDefRecord, sFileFlags) == 24);
static_assert(offsetof(FileDefRecord, sUnusedPagesStart) == 26);
static_assert(offsetof(FileDefRecord, sRecordLength) == 28);
static_assert(offsetof(FileDefRecord, sPageSize) == 30);
static_assert(offsetof(FileDefRecord, sUnusedPagesEnd) == 34);
static_assert(offsetof(FileDefRecord, achLocation) == 36);
static_assert(offsetof(FileDefRecord, achGroup) == 100);
static_assert(offsetof(FileDefRecord, chDef108) == 108);
static_assert(offsetof(FileDefRecord, chDef109) == 109);
static_assert(offsetof(FileDefRecord, chDef110) == 110);
static_assert(offsetof(FileDefRecord, achSysid) == 111);

// The list offsets build on this size: head 3774 + 49 gives tail 3823, and another 49 gives the
// next head, 3872.
static_assert(sizeof(ProgramDefRecord) == 49);
static_assert(offsetof(ProgramDefRecord, achGroup) == 16);
static_assert(offsetof(ProgramDefRecord, achSysid) == 24);
static_assert(offsetof(ProgramDefRecord, achDef28) == 28);
static_assert(offsetof(ProgramDefRecord, achDef32) == 32);
static_assert(offsetof(ProgramDefRecord, chDef40) == 40);
static_assert(offsetof(ProgramDefRecord, chLoadClass) == 41);

static_assert(sizeof(ProcessRecord) == 216);
static_assert(offsetof(ProcessRecord, pTran) == 16);
static_assert(offsetof(ProcessRecord, pFmCount) == 20);
static_assert(offsetof(ProcessRecord, pFmTotal) == 24);
static_assert(offsetof(ProcessRecord, msEntry) == 28);
static_assert(offsetof(ProcessRecord, msClock) == 64);
static_assert(offsetof(ProcessRecord, cTrans) == 80);
static_assert(offsetof(ProcessRecord, msTrans) == 84);
static_assert(offsetof(ProcessRecord, msTranStart) == 88);
static_assert(offsetof(ProcessRecord, msBusy) == 92);
static_assert(offsetof(ProcessRecord, msBecameCurrent) == 96);
static_assert(offsetof(ProcessRecord, minorcode) == 100);
static_assert(offsetof(ProcessRecord, sLevel) == 118);
static_assert(offsetof(ProcessRecord, usPriority) == 120);
static_assert(offsetof(ProcessRecord, sProgDepth) == 122);
static_assert(offsetof(ProcessRecord, achProg) == 124);
static_assert(offsetof(ProcessRecord, achTranid) == 196);
static_assert(offsetof(ProcessRecord, fbProcess) == 200);
static_assert(offsetof(ProcessRecord, achTaskHigh) == 202);

static_assert(sizeof(TranRecord) == 144);
static_assert(offsetof(TranRecord, cRuns) == 16);
static_assert(offsetof(TranRecord, cAbends) == 20);
static_assert(offsetof(TranRecord, pComm) == 24);
static_assert(offsetof(TranRecord, cSyncpoints) == 28);
static_assert(offsetof(TranRecord, msTotal) == 32);
static_assert(offsetof(TranRecord, msMin) == 36);
static_assert(offsetof(TranRecord, msMax) == 40);
// Natural alignment would move this double to 48, so this assertion fails if the packing is lost.
static_assert(offsetof(TranRecord, dSumSquares) == 44);
static_assert(offsetof(TranRecord, cSyncFmOps) == 52);
static_assert(offsetof(TranRecord, msSyncpoint) == 56);
static_assert(offsetof(TranRecord, cClockStarts) == 64);
static_assert(offsetof(TranRecord, cClockStops) == 80);
static_assert(offsetof(TranRecord, msClockTotal) == 96);
static_assert(offsetof(TranRecord, sTranPriority) == 112);
static_assert(offsetof(TranRecord, sTaskClass) == 114);
static_assert(offsetof(TranRecord, achProgram) == 116);
static_assert(offsetof(TranRecord, achGroup) == 124);
static_assert(offsetof(TranRecord, achTranSysid) == 132);

static_assert(sizeof(CommBlock) == 64);
static_assert(offsetof(CommBlock, ms) == 32);

static_assert(sizeof(FileUseRecord) == 144);
static_assert(offsetof(FileUseRecord, count) == 16);
// Ten 4-byte counts from 16 end at 56. A further FileSlot before kFileSlots would move fmOps and
// fail here.
static_assert(offsetof(FileUseRecord, fmOps) == 56);

static_assert(sizeof(QueueRecord) == 48);
static_assert(offsetof(QueueRecord, count) == 16);
static_assert(offsetof(QueueRecord, fmOps) == 28);

static_assert(sizeof(IntervalRecord) == 32);
static_assert(offsetof(IntervalRecord, cRetrieve) == 16);
static_assert(offsetof(IntervalRecord, cCancel) == 20);
static_assert(offsetof(IntervalRecord, cStart) == 24);

static_assert(sizeof(ProgramUseRecord) == 49);
static_assert(offsetof(ProgramUseRecord, cLink) == 16);
static_assert(offsetof(ProgramUseRecord, cXctl) == 20);
static_assert(offsetof(ProgramUseRecord, cLoad) == 24);
static_assert(offsetof(ProgramUseRecord, cLoads) == 28);
static_assert(offsetof(ProgramUseRecord, msLoad) == 36);
static_assert(offsetof(ProgramUseRecord, fbLoad) == 44);

static_assert(sizeof(AbendRecord) == 32);
static_assert(offsetof(AbendRecord, achCode) == 16);
static_assert(offsetof(AbendRecord, cAbends) == 20);

// fbFlags bits (offset 2395).
inline constexpr uint8_t kFlagClockUsed = 0x01;
inline constexpr uint8_t kFlagErrorLogged = 0x02;
inline constexpr uint8_t kFlagTerminalSeen = 0x04;
inline constexpr uint8_t kFlagConversationSeen = 0x08;
// Set means off, here and in kFlagTranTraceOff, so a zeroed flags byte leaves both traces on.
inline constexpr uint8_t kFlagTimingTraceOff = 0x10;
inline constexpr uint8_t kFlagTimingFileCreated = 0x20;
inline constexpr uint8_t kFlagTranTraceOff = 0x40;
// With this bit the byte is full; another flag needs a different byte.
inline constexpr uint8_t kFlagTranFileCreated = 0x80;

// fbOptions bits (offset 2396).
inline constexpr uint8_t kOptionFirstCallDone = 0x02;
// The named option bits leave gaps, so set or clear single bits and do not write the whole byte.
inline constexpr uint8_t kOptionDump = 0x04;
inline constexpr uint8_t kOptionDe = 0x20;

// fbProcess bits (process record offset 200).
inline constexpr uint8_t kProcessTimingOpen = 0x01;
inline constexpr uint8_t kProcessTranOpen = 0x02;
inline constexpr uint8_t kProcessGlobal = 0x04;
inline constexpr uint8_t kProcessExitRegistered = 0x08;
inline constexpr uint8_t kProcessTrapped = 0x10;

// fbLoad bits (program-use record offset 44); neither set: not yet decided.
inline constexpr uint8_t kLoadCountEvery = 0x01;  // every load of the program counts
inline constexpr uint8_t kLoadCountFirst = 0x02;  // only the first load counted
// A mask, not a third state: fbLoad & kLoadDecided is 0 exactly while neither way of counting has
// been chosen.
inline constexpr uint8_t kLoadDecided = kLoadCountEvery | kLoadCountFirst;

// The twelve keyed lists: offsets of head and tail in STATSAREA, and the record size.
struct ListDef {
  // Plain offsets and not references, since every head and tail lies in the first segment.
  uint16_t head;
  uint16_t tail;
  // Besides sizing new records, it bounds a walk: a reference is followed only if this many bytes
  // fit in the segment.
  uint16_t recordSize;
};

// Takes the size from the record type, so a list cannot disagree with its structure. The offsets
// are still given by hand and checked by listsAreContiguous.
template <class Record>
constexpr ListDef listOf(uint16_t head, uint16_t tail) {
  return ListDef{head, tail, static_cast<uint16_t>(sizeof(Record))};
}

// Starts at 2428, the size of StatsHeader. The head record ends at 2428 + 144 = 2572, where the
// tail begins, and the tail ends at 2716, the next head.
inline constexpr ListDef kFileUseList = listOf<FileUseRecord>(2428, 2572);
// The tail is a whole record in the fixed area, so fileDefinitionFor can hand it out when there is
// no room for a new one.
inline constexpr ListDef kFileDefList = listOf<FileDefRecord>(2716, 2844);
inline constexpr ListDef kTranList = listOf<TranRecord>(2972, 3116);
inline constexpr ListDef kIntervalList = listOf<IntervalRecord>(3260, 3292);
inline constexpr ListDef kTsQueueList = listOf<QueueRecord>(3324, 3372);
// The size is written out because there is no type to take it from. The entry keeps its 64 bytes
// occupied, so the lists after it stay at their offsets.
inline constexpr ListDef kReservedList1{3420, 3452, 32};  // no record type of its own
inline constexpr ListDef kTdQueueList = listOf<QueueRecord>(3484, 3532);
inline constexpr ListDef kReservedList2{3580, 3628, 48};  // no record type of its own
inline constexpr ListDef kProgramUseList = listOf<ProgramUseRecord>(3676, 3725);
inline constexpr ListDef kProgramDefList = listOf<ProgramDefRecord>(3774, 3823);
inline constexpr ListDef kAbendList = listOf<AbendRecord>(3872, 3904);
inline constexpr ListDef kProcessList = listOf<ProcessRecord>(3936, 4152);

// Kept in order of address, which listsAreContiguous depends on; an entry out of place fails the
// build even when its offsets are right.
inline constexpr ListDef kAllLists[] = {
    kFileUseList, kFileDefList,   kTranList,       kIntervalList,   kTsQueueList, kReservedList1,
    kTdQueueList, kReservedList2, kProgramUseList, kProgramDefList, kAbendList,   kProcessList,
};

// Head and tail sit back to back, and the lists fill the fixed area up to the records.
constexpr bool listsAreContiguous() {
  uint16_t at = sizeof(StatsHeader);
  for (const ListDef& l : kAllLists) {
    // Each head must begin where the tail before it ended, so a gap fails just as an overlap does.
    if (l.head != at || l.tail != l.head + l.recordSize) return false;
    at = static_cast<uint16_t>(l.tail + l.recordSize);
  }
  // The last tail must end exactly at the first allocated record; otherwise new records would
  // overwrite it or leave a hole.
  return at == kFirstRecord;
}
static_assert(listsAreContiguous());

}  // namespace area
