// The server's protocol, named once: function codes, condition (response) codes and the
// call types of the collector hook.
//
// A function code is the server's number for a command or internal function. The same
// numbers are the command codes of the command block (offset 0x0E), the usMinor of every exit
// call and the keys of the trace listings' text table. Each name is the listing's text in
// code form ("EXEC ORVO READQ TS/TD" is kReadqTsTd, "FM GET EQUAL" is kFmGetEqual).
#pragma once

#include <cstdint>

namespace frame {

// clang-format off
namespace fn {
enum FunctionCode : uint16_t {
  kSetTransaction = 10,               // EXEC ORVO SET TRANSACTION
  kInquireTransaction = 11,           // EXEC ORVO INQUIRE TRANSACTION
  kTransactionRouting = 20,           // Transaction routing
  kLu2LogonRequest = 21,              // LU2_LOGON_REQUEST
  kDeleteShippedTerminal = 22,        // Delete shipped terminal
  kSetConnection = 28,                // EXEC ORVO SET CONNECTION
  kInquireConnection = 29,            // EXEC ORVO INQUIRE CONNECTION
  kSetFile = 30,                      // EXEC ORVO SET FILE
  kInquireFile = 31,                  // EXEC ORVO INQUIRE FILE
  kRead = 40,                         // EXEC ORVO READ
  kWrite = 41,                        // EXEC ORVO WRITE
  kRewrite = 42,                      // EXEC ORVO REWRITE
  kDelete = 43,                       // EXEC ORVO DELETE
  kUnlock = 44,                       // EXEC ORVO UNLOCK
  kStartbr = 45,                      // EXEC ORVO STARTBR
  kReadnext = 46,                     // EXEC ORVO READNEXT
  kReadprev = 47,                     // EXEC ORVO READPREV
  kResetbr = 48,                      // EXEC ORVO RESETBR
  kEndbr = 49,                        // EXEC ORVO ENDBR
  kConverse = 51,                     // EXEC ORVO CONVERSE
  kIssue = 52,                        // EXEC ORVO ISSUE
  kSend = 53,                         // EXEC ORVO SEND
  kReceive = 54,                      // EXEC ORVO RECEIVE
  kTaskControlWrite = 55,             // Task control WRITE
  kTaskControlRead = 56,              // Task control READ
  kTaskControlErase = 57,             // Task control ERASE
  kTerminalWsuInitialise = 58,        // Terminal WSU initialise
  kSetTask = 60,                      // EXEC ORVO SET TASK
  kInquireTask = 61,                  // EXEC ORVO INQUIRE TASK
  kChangeTask = 62,                   // EXEC ORVO CHANGE TASK
  kSetProgram = 63,                   // EXEC ORVO SET PROGRAM
  kInquireProgram = 64,               // EXEC ORVO INQUIRE PROGRAM
  kGetmain = 70,                      // EXEC ORVO GETMAIN
  kSetTracedest = 71,                 // EXEC ORVO SET TRACEDEST
  kEnter = 72,                        // EXEC ORVO ENTER
  kInquireTracedest = 73,             // EXEC ORVO INQUIRE TRACEDEST
  kFreemain = 74,                     // EXEC ORVO FREEMAIN
  kEnqInternal = 76,                  // ENQ internal
  kDeqInternal = 77,                  // DEQ internal
  kDump = 79,                         // EXEC ORVO DUMP
  kSetTerminal = 80,                  // EXEC ORVO SET TERMINAL
  kInquireTerminal = 81,              // EXEC ORVO INQUIRE TERMINAL
  kWriteOperator = 82,                // EXEC ORVO WRITE OPERATOR
  kInquireSystem = 83,                // EXEC ORVO INQUIRE SYSTEM
  kAsktime = 90,                      // EXEC ORVO ASKTIME
  kPopAll = 91,                       // POP ALL
  kStartTransaction = 92,             // start transaction
  kEndTransaction = 93,               // end transaction
  kAbend = 94,                        // EXEC ORVO ABEND
  kGetMessage = 96,                   // GET message
  kInitCobolProgCall = 97,            // Init COBOL prog call
  kSyncpoint = 98,                    // EXEC ORVO SYNCPOINT
  kInitialise = 99,                   // Initialise
  kLink = 100,                        // EXEC ORVO LINK
  kXctl = 101,                        // EXEC ORVO XCTL
  kAssign = 102,                      // EXEC ORVO ASSIGN
  kHandle = 103,                      // EXEC ORVO HANDLE
  kAddress = 105,                     // EXEC ORVO ADDRESS
  kReturn = 110,                      // EXEC ORVO RETURN
  kPush = 111,                        // EXEC ORVO PUSH
  kPop = 112,                         // EXEC ORVO POP
  kPopPTab = 113,                     // POP P tab
  kLoadProgram = 114,                 // Load program
  kDeleteProgram = 115,               // Delete program
  kLoad = 116,                        // EXEC ORVO LOAD
  kWriteqTsTd = 120,                  // EXEC ORVO WRITEQ TS/TD
  kReadqTsTd = 121,                   // EXEC ORVO READQ TS/TD
  kDeleteqTsTd = 122,                 // EXEC ORVO DELETEQ TS/TD
  kStart = 123,                       // EXEC ORVO START
  kRetrieve = 124,                    // EXEC ORVO RETRIEVE
  kCancel = 125,                      // EXEC ORVO CANCEL
  kSetTdqueue = 130,                  // EXEC ORVO SET TDQUEUE
  kInquireTdqueue = 131,              // EXEC ORVO INQUIRE TDQUEUE
  kSignon = 160,                      // EXEC ORVO SIGNON
  kSignoff = 161,                     // EXEC ORVO SIGNOFF
  kClearPost = 170,                   // clear POST
  kPost = 171,                        // EXEC ORVO POST
  kWait = 172,                        // EXEC ORVO WAIT
  kDelay = 173,                       // EXEC ORVO DELAY
  kFormattime = 174,                  // EXEC ORVO FORMATTIME
  kEnq = 180,                         // EXEC ORVO ENQ
  kDeq = 181,                         // EXEC ORVO DEQ
  kSuspend = 182,                     // EXEC ORVO SUSPEND
  kInitCProgCall = 197,               // Init C prog call
  kEdfClosing = 200,                  // EDF closing
  kAllocate = 201,                    // EXEC ORVO ALLOCATE
  kExtract = 202,                     // EXEC ORVO EXTRACT
  kConnect = 203,                     // EXEC ORVO CONNECT
  kFree = 204,                        // EXEC ORVO FREE
  kPerformShutdown = 206,             // EXEC ORVO PERFORM SHUTDOWN
  kInitEbcdicProgCall = 297,          // Init EBCDIC prog call
  kInitPlIProgCall = 397,             // INIT PL/I prog call
  kFmOpen = 512,                      // FM OPEN
  kFmClose = 513,                     // FM CLOSE
  kFmInsert = 514,                    // FM INSERT
  kFmUpdate = 515,                    // FM UPDATE
  kFmDelete = 516,                    // FM DELETE
  kFmGetEqual = 517,                  // FM GET EQUAL
  kFmGetNext = 518,                   // FM GET NEXT
  kFmGetPrev = 519,                   // FM GET PREV
  kFmGetGt = 520,                     // FM GET GT
  kFmGetGteq = 521,                   // FM GET GTEQ
  kFmGetGl = 522,                     // FM GET GL
  kFmGetGleq = 523,                   // FM GET GLEQ
  kFmGetFirst = 524,                  // FM GET FIRST
  kFmGetLast = 525,                   // FM GET LAST
  kFmCreate = 526,                    // FM CREATE
  kFmBeginTransaction = 531,          // FM BEGIN transaction
  kFmEndTransaction = 532,            // FM END transaction
  kFmAbortTransaction = 533,          // FM ABORT transaction
  kFmGetPosition = 534,               // FM GET POSITION
  kFmGetDirect = 535,                 // FM GET DIRECT
  kFmStepNext = 536,                  // FM STEP NEXT
  kFmUnlock = 539,                    // FM UNLOCK
  kFmGetEqualKey = 567,               // FM GET EQUAL KEY
  kFmGetNextKey = 568,                // FM GET NEXT KEY
  kFmGetPrevKey = 569,                // FM GET PREV KEY
  kFmGetGtKey = 570,                  // FM GET GT KEY
  kFmGetGteqKey = 571,                // FM GET GTEQ KEY
  kFmGetGlKey = 572,                  // FM GET GL KEY
  kFmGetGleqKey = 573,                // FM GET GLEQ KEY
  kFmGetEqualLock = 617,              // FM GET EQUAL LOCK
  kFmGetNextLock = 618,               // FM GET NEXT LOCK
  kFmGetPrevLock = 619,               // FM GET PREV LOCK
  kFmGetGtLock = 620,                 // FM GET GT LOCK
  kFmGetGteqLock = 621,               // FM GET GTEQ LOCK
  kFmGetGlLock = 622,                 // FM GET GL LOCK
  kFmGetGleqLock = 623,               // FM GET GLEQ LOCK
  kFmGetEqualMlock = 817,             // FM GET EQUAL MLOCK
  kFmGetNextMlock = 818,              // FM GET NEXT MLOCK
  kFmGetPrevMlock = 819,              // FM GET PREV MLOCK
  kFmGetGtMlock = 820,                // FM GET GT MLOCK
  kFmGetGteqMlock = 821,              // FM GET GTEQ MLOCK
  kFmGetGlMlock = 822,                // FM GET GL MLOCK
  kFmGetGleqMlock = 823,              // FM GET GLEQ MLOCK
  kFmMbeginTransaction = 825,         // FM MBEGIN transaction
  kGlblLogMessage = 1281,             // GLBL LOG message
  kGlblFileManagerRequest = 1282,     // GLBL File Manager request
  kGlblExtraTdRequest = 1284,         // GLBL EXTRA TD request
  kGlblExtraEnqRequest = 1285,        // GLBL EXTRA ENQ request
  kGlblTaskPurgeRequest = 1286,       // GLBL TASK PURGE request
  kGlblTaskInitialisation = 1290,     // GLBL TASK initialisation
  kGlblTaskTermination = 1291,        // GLBL TASK termination
  kGlblTerminalAttach = 1292,         // GLBL TERMINAL attach
  kGlblTerminalDetach = 1293,         // GLBL TERMINAL detach
  kGlblLogThreadError = 1294,         // GLBL LOG thread error
  kGlblEtiRequest = 1295,             // GLBL ETI request
  kGlblEtiResult = 1296,              // GLBL ETI result
  kGlblGetmainRequest = 1301,         // GLBL GETMAIN request
  kGlblFreemainRequest = 1302,        // GLBL FREEMAIN request
  kGlblProgramLoad = 1303,            // GLBL PROGRAM LOAD
  kGlblStartTask = 1304,              // GLBL START TASK
  kGlblNetbiosQdlRequest = 1305,      // GLBL NetBios/QDL request
  kGlblGivemainRequest = 1306,        // GLBL GIVEMAIN request
  kGlblQuerymainRequest = 1307,       // GLBL QUERYMAIN request
  kGlblPerformanceRequest = 1308,     // GLBL PERFORMANCE request
  kOpenGlblQueueSemaphore = 1309,     // Open GLBL queue semaphore
  kInternalRequest = 1310,            // Internal request
  kTaskStartEnd = 1024,               // task start (entry) and end (exit)
  kTrap = 4096,                       // written by the collector for a trap, never by the server
};

// The file-manager operations are 512 + the record manager's operation number.
inline constexpr uint16_t kFileManagerBase = 512;
inline constexpr uint16_t kFirstGlobal = kGlblLogMessage;
inline constexpr uint16_t kLastGlobal = kInternalRequest;
}  // namespace fn

// Response codes at command block offset 0xF7: the condition names of the listings.
namespace response {
enum Condition : uint32_t {
  kOk = 0,                            // OK
  kError = 1,                         // ERROR
  kRdatt = 2,                         // RDATT
  kWrbrk = 3,                         // WRBRK
  kEof = 4,                           // EOF
  kEods = 5,                          // EODS
  kEoc = 6,                           // EOC
  kInbfmh = 7,                        // INBFMH
  kEndinpt = 8,                       // ENDINPT
  kNonval = 9,                        // NONVAL
  kNostart = 10,                      // NOSTART
  kTermiderr = 11,                    // TERMIDERR
  kFilenotfound = 12,                 // FILENOTFOUND
  kNotfnd = 13,                       // NOTFND
  kDuprec = 14,                       // DUPREC
  kDupkey = 15,                       // DUPKEY
  kInvreq = 16,                       // INVREQ
  kIoerr = 17,                        // IOERR
  kNospace = 18,                      // NOSPACE
  kNotopen = 19,                      // NOTOPEN
  kEndfile = 20,                      // ENDFILE
  kIllogic = 21,                      // ILLOGIC
  kLengerr = 22,                      // LENGERR
  kQzero = 23,                        // QZERO
  kSignal = 24,                       // SIGNAL
  kQbusy = 25,                        // QBUSY
  kItemerr = 26,                      // ITEMERR
  kPgmiderr = 27,                     // PGMIDERR
  kTransiderr = 28,                   // TRANSIDERR
  kEnddata = 29,                      // ENDDATA
  kInvtsreq = 30,                     // INVTSREQ
  kExpired = 31,                      // EXPIRED
  kRetpage = 32,                      // RETPAGE
  kRtefail = 33,                      // RTEFAIL
  kRtesome = 34,                      // RTESOME
  kTsioerr = 35,                      // TSIOERR
  kMapfail = 36,                      // MAPFAIL
  kInverrterm = 37,                   // INVERRTERM
  kInvmpsz = 38,                      // INVMPSZ
  kIgreqid = 39,                      // IGREQID
  kOverflow = 40,                     // OVERFLOW
  kInvldc = 41,                       // INVLDC
  kNostg = 42,                        // NOSTG
  kJiderr = 43,                       // JIDERR
  kQiderr = 44,                       // QIDERR
  kNojbufsp = 45,                     // NOJBUFSP
  kDsstat = 46,                       // DSSTAT
  kSelnerr = 47,                      // SELNERR
  kFuncerr = 48,                      // FUNCERR
  kUnexpin = 49,                      // UNEXPIN
  kNopassbkrd = 50,                   // NOPASSBKRD
  kNopassbkwr = 51,                   // NOPASSBKWR
  kSysiderr = 53,                     // SYSIDERR
  kIscinvreq = 54,                    // ISCINVREQ
  kEnqbusy = 55,                      // ENQBUSY
  kEnvdeferr = 56,                    // ENVDEFERR
  kIgreqcd = 57,                      // IGREQCD
  kSessionerr = 58,                   // SESSIONERR
  kSysbusy = 59,                      // SYSBUSY
  kSessbusy = 60,                     // SESSBUSY
  kNotalloc = 61,                     // NOTALLOC
  kCbiderr = 62,                      // CBIDERR
  kInvpartnset = 64,                  // INVPARTNSET
  kInvpartn = 65,                     // INVPARTN
  kPartnfail = 66,                    // PARTNFAIL
  kUseriderr = 69,                    // USERIDERR
  kNotauth = 70,                      // NOTAUTH
  kTermerr = 81,                      // TERMERR
  kRolledback = 82,                   // ROLLEDBACK
  kEnd = 83,                          // END
  kDisabled = 84,                     // DISABLED
  kTaskiderr = 91,                    // TASKIDERR
};
}  // namespace response

// The options the host reads from the 16-character option string (command block offset 0x50):
// each is a letter at a position.
namespace opt {
inline constexpr int kLength = 16;

struct Option {
  int position;
  char letter;
};
inline constexpr Option kCommarea{0, 'C'};         // COMMAREA (RETURN, XCTL)
inline constexpr Option kSet{0, 'S'};              // SET (RECEIVE, READQ, RETRIEVE)
inline constexpr Option kInto{0, 'I'};             // INTO (RECEIVE)
inline constexpr Option kFrom{0, 'F'};             // FROM (START)
inline constexpr Option kSendFrom{1, 'F'};         // FROM (SEND)
inline constexpr Option kLengthVariable{2, 'L'};   // RECEIVE: a length variable in argument 3
inline constexpr Option kDataLengthVariable{1, 'L'};  // READ, READNEXT, READPREV, READQ, RETRIEVE:
                                                     // a length variable in argument 2
inline constexpr Option kMap{3, 'M'};              // SEND MAP
inline constexpr Option kAddressCommarea{4, 'C'};  // ADDRESS COMMAREA
inline constexpr Option kAddressEib{5, 'E'};       // ADDRESS EIB
inline constexpr Option kErase{5, 'E'};            // SEND ERASE
inline constexpr Option kTransientData{6, '1'};    // a transient-data queue, else temporary storage
inline constexpr Option kControl{9, 'C'};          // SEND CONTROL
inline constexpr Option kMapset{9, 'M'};           // SEND MAP, RECEIVE MAP: MAPSET (at 0xA8)
inline constexpr Option kInitimg{9, 'I'};          // GETMAIN INITIMG
inline constexpr Option kTransid{10, 'T'};         // RETURN TRANSID
inline constexpr Option kResponse{15, 'R'};        // RESP: the response in 0xF7, no condition
inline constexpr Option kRidfld{3, 'R'};           // file control: RIDFLD, the key in argument 4
inline constexpr Option kGteq{11, 'G'};            // READ and STARTBR GTEQ

constexpr bool has(const char* options, Option o) { return options[o.position] == o.letter; }
}  // namespace opt

// ASSIGN items (command block offset 0x14).
namespace assign {
inline constexpr uint16_t kApplid = 2;          // 8 characters: the application identifier
inline constexpr uint16_t kScreenWidth = 34;    // 16-bit
inline constexpr uint16_t kStartCode = 36;      // 2 characters
inline constexpr uint16_t kBlockGraphics = 45;  // text, empty without block graphics
inline constexpr uint16_t kQueueName = 51;      // 4 characters: the trigger's queue
}  // namespace assign

// Action requests the host leaves at command block offset 0xB8 (the frame's handleCondition).
namespace action {
inline constexpr uint16_t kAbend = 1;     // abend the task
inline constexpr uint16_t kTransfer = 2;  // transfer to the program the host named
}  // namespace action

// Call types of the collector hook.
inline constexpr int16_t kCallEntry = 1;
inline constexpr int16_t kCallExit = 2;
inline constexpr int16_t kCallResource = 3;

// clang-format on

}  // namespace frame
