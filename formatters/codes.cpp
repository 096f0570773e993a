// The host's function codes and the condition names, as the trace listings print them.
#include "formatters/codes.h"

#include <array>
#include <utility>

namespace formatters {
namespace {

namespace fn = frame::fn;
namespace response = frame::response;

struct CodeEntry {
  uint16_t code;
  CodeInfo info;
};

// A code of the EXEC or the component group; the Exit text is the name unless given.
constexpr CodeInfo exec(const char* name, const char* exitText = nullptr) {
  return {CodeGroup::kExec, name, exitText != nullptr ? exitText : name};
}
constexpr CodeInfo component(const char* name, const char* exitText = nullptr) {
  return {CodeGroup::kComponent, name, exitText != nullptr ? exitText : name};
}

constexpr CodeEntry kCodes[] = {
    {fn::kSetTransaction, exec("EXEC ORVO SET TRANSACTION")},
    {fn::kInquireTransaction, exec("EXEC ORVO INQUIRE TRANSACTION")},
    {fn::kSetConnection, exec("EXEC ORVO SET CONNECTION")},
    {fn::kInquireConnection, exec("EXEC ORVO INQUIRE CONNECTION")},
    {fn::kSetFile, exec("EXEC ORVO SET FILE")},
    {fn::kInquireFile, exec("EXEC ORVO INQUIRE FILE")},
    {fn::kRead, exec("EXEC ORVO READ")},
    {fn::kWrite, exec("EXEC ORVO WRITE")},
    {fn::kRewrite, exec("EXEC ORVO REWRITE")},
    {fn::kDelete, exec("EXEC ORVO DELETE")},
    {fn::kUnlock, exec("EXEC ORVO UNLOCK")},
    {fn::kStartbr, exec("EXEC ORVO STARTBR")},
    {fn::kReadnext, exec("EXEC ORVO READNEXT")},
    {fn::kReadprev, exec("EXEC ORVO READPREV")},
    {fn::kResetbr, exec("EXEC ORVO RESETBR")},
    {fn::kEndbr, exec("EXEC ORVO ENDBR")},
    {fn::kConverse, exec("EXEC ORVO CONVERSE")},
    {fn::kIssue, exec("EXEC ORVO ISSUE")},
    {fn::kSend, exec("EXEC ORVO SEND")},
    {fn::kReceive, exec("EXEC ORVO RECEIVE")},
    {fn::kSetTask, exec("EXEC ORVO SET TASK")},
    {fn::kInquireTask, exec("EXEC ORVO INQUIRE TASK")},
    {fn::kChangeTask, exec("EXEC ORVO CHANGE TASK")},
    {fn::kSetProgram, exec("EXEC ORVO SET PROGRAM")},
    {fn::kInquireProgram, exec("EXEC ORVO INQUIRE PROGRAM")},
    {fn::kGetmain, exec("EXEC ORVO GETMAIN")},
    {fn::kSetTracedest, exec("EXEC ORVO SET TRACEDEST")},
    {fn::kEnter, exec("EXEC ORVO ENTER")},
    {fn::kInquireTracedest, exec("EXEC ORVO INQUIRE TRACEDEST")},
    {fn::kFreemain, exec("EXEC ORVO FREEMAIN")},
    {fn::kDump, exec("EXEC ORVO DUMP")},
    {fn::kSetTerminal, exec("EXEC ORVO SET TERMINAL")},
    {fn::kInquireTerminal, exec("EXEC ORVO INQUIRE TERMINAL")},
    {fn::kWriteOperator, exec("EXEC ORVO WRITE OPERATOR")},
    {fn::kInquireSystem, exec("EXEC ORVO INQUIRE SYSTEM")},
    {fn::kAsktime, exec("EXEC ORVO ASKTIME")},
    {fn::kAbend, exec("EXEC ORVO ABEND")},
    {fn::kSyncpoint, exec("EXEC ORVO SYNCPOINT")},
    {fn::kLink, exec("EXEC ORVO LINK")},
    {fn::kXctl, exec("EXEC ORVO XCTL")},
    {fn::kAssign, exec("EXEC ORVO ASSIGN")},
    {fn::kHandle, exec("EXEC ORVO HANDLE")},
    {fn::kAddress, exec("EXEC ORVO ADDRESS")},
    {fn::kReturn, exec("EXEC ORVO RETURN")},
    {fn::kPush, exec("EXEC ORVO PUSH")},
    {fn::kPop, exec("EXEC ORVO POP")},
    {fn::kLoad, exec("EXEC ORVO LOAD")},
    {fn::kWriteqTsTd, exec("EXEC ORVO WRITEQ TS/TD")},
    {fn::kReadqTsTd, exec("EXEC ORVO READQ TS/TD")},
    {fn::kDeleteqTsTd, exec("EXEC ORVO DELETEQ TS/TD")},
    {fn::kStart, exec("EXEC ORVO START")},
    {fn::kRetrieve, exec("EXEC ORVO RETRIEVE")},
    {fn::kCancel, exec("EXEC ORVO CANCEL")},
    {fn::kSetTdqueue, exec("EXEC ORVO SET TDQUEUE")},
    {fn::kInquireTdqueue, exec("EXEC ORVO INQUIRE TDQUEUE")},
    {fn::kSignon, exec("EXEC ORVO SIGNON")},
    {fn::kSignoff, exec("EXEC ORVO SIGNOFF")},
    {fn::kPost, exec("EXEC ORVO POST")},
    {fn::kWait, exec("EXEC ORVO WAIT")},
    {fn::kDelay, exec("EXEC ORVO DELAY")},
    {fn::kFormattime, exec("EXEC ORVO FORMATTIME")},
    {fn::kEnq, exec("EXEC ORVO ENQ")},
    {fn::kDeq, exec("EXEC ORVO DEQ")},
    {fn::kSuspend, exec("EXEC ORVO SUSPEND")},
    {fn::kAllocate, exec("EXEC ORVO ALLOCATE")},
    {fn::kExtract, exec("EXEC ORVO EXTRACT")},
    {fn::kConnect, exec("EXEC ORVO CONNECT")},
    {fn::kFree, exec("EXEC ORVO FREE")},
    {fn::kPerformShutdown, exec("EXEC ORVO PERFORM SHUTDOWN")},
    {fn::kTransactionRouting, component("Transaction routing")},
    {fn::kLu2LogonRequest, component("LU2_LOGON_REQUEST")},
    {fn::kDeleteShippedTerminal, component("Delete shipped terminal")},
    {fn::kTaskControlWrite, component("Task control WRITE")},
    {fn::kTaskControlRead, component("Task control READ")},
    {fn::kTaskControlErase, component("Task control ERASE")},
    {fn::kTerminalWsuInitialise, component("Terminal WSU initialise")},
    {fn::kEnqInternal, component("ENQ internal")},
    {fn::kDeqInternal, component("DEQ internal")},
    {fn::kPopAll, component("POP ALL")},
    {fn::kStartTransaction, component("start transaction", "START transaction")},
    {fn::kEndTransaction, component("end transaction", "END transaction")},
    {fn::kGetMessage, component("GET message", "GET MESSAGE")},
    {fn::kInitCobolProgCall, component("Init COBOL prog call")},
    {fn::kInitialise, component("Initialise")},
    {fn::kPopPTab, component("POP P tab")},
    {fn::kLoadProgram, component("Load program", "Load Program")},
    {fn::kDeleteProgram, component("Delete program")},
    {fn::kClearPost, component("clear POST", "Clear POST")},
    {fn::kInitCProgCall, component("Init C prog call", "Init prog C call")},
    {fn::kEdfClosing, component("EDF closing")},
    {fn::kInitEbcdicProgCall, component("Init EBCDIC prog call", "Init prog EBCDIC call")},
    {fn::kInitPlIProgCall, component("INIT PL/I prog call", "Init prog PL/I call")},
    {fn::kFmOpen, component("FM OPEN")},
    {fn::kFmClose, component("FM CLOSE")},
    {fn::kFmInsert, component("FM INSERT")},
    {fn::kFmUpdate, component("FM UPDATE")},
    {fn::kFmDelete, component("FM DELETE")},
    {fn::kFmGetEqual, component("FM GET EQUAL")},
    {fn::kFmGetNext, component("FM GET NEXT")},
    {fn::kFmGetPrev, component("FM GET PREV")},
    {fn::kFmGetGt, component("FM GET GT")},
    {fn::kFmGetGteq, component("FM GET GTEQ")},
    {fn::kFmGetGl, component("FM GET GL")},
    {fn::kFmGetGleq, component("FM GET GLEQ")},
    {fn::kFmGetFirst, component("FM GET FIRST")},
    {fn::kFmGetLast, component("FM GET LAST")},
    {fn::kFmCreate, component("FM CREATE")},
    {fn::kFmBeginTransaction, component("FM BEGIN transaction")},
    {fn::kFmEndTransaction, component("FM END transaction")},
    {fn::kFmAbortTransaction, component("FM ABORT transaction")},
    {fn::kFmGetPosition, component("FM GET POSITION")},
    {fn::kFmGetDirect, component("FM GET DIRECT")},
    {fn::kFmStepNext, component("FM STEP NEXT")},
    {fn::kFmUnlock, component("FM UNLOCK")},
    {fn::kFmGetEqualKey, component("FM GET EQUAL KEY")},
    {fn::kFmGetNextKey, component("FM GET NEXT KEY")},
    {fn::kFmGetPrevKey, component("FM GET PREV KEY")},
    {fn::kFmGetGtKey, component("FM GET GT KEY")},
    {fn::kFmGetGteqKey, component("FM GET GTEQ KEY")},
    {fn::kFmGetGlKey, component("FM GET GL KEY")},
    {fn::kFmGetGleqKey, component("FM GET GLEQ KEY")},
    {fn::kFmGetEqualLock, component("FM GET EQUAL LOCK")},
    {fn::kFmGetNextLock, component("FM GET NEXT LOCK")},
    {fn::kFmGetPrevLock, component("FM GET PREV LOCK")},
    {fn::kFmGetGtLock, component("FM GET GT LOCK")},
    {fn::kFmGetGteqLock, component("FM GET GTEQ LOCK")},
    {fn::kFmGetGlLock, component("FM GET GL LOCK")},
    {fn::kFmGetGleqLock, component("FM GET GLEQ LOCK")},
    {fn::kFmGetEqualMlock, component("FM GET EQUAL MLOCK")},
    {fn::kFmGetNextMlock, component("FM GET NEXT MLOCK")},
    {fn::kFmGetPrevMlock, component("FM GET PREV MLOCK")},
    {fn::kFmGetGtMlock, component("FM GET GT MLOCK")},
    {fn::kFmGetGteqMlock, component("FM GET GTEQ MLOCK")},
    {fn::kFmGetGlMlock, component("FM GET GL MLOCK")},
    {fn::kFmGetGleqMlock, component("FM GET GLEQ MLOCK")},
    {fn::kFmMbeginTransaction, component("FM MBEGIN transaction")},
    {fn::kGlblLogMessage, component("GLBL LOG message")},
    {fn::kGlblFileManagerRequest, component("GLBL File Manager request")},
    {fn::kGlblExtraTdRequest, component("GLBL EXTRA TD request")},
    {fn::kGlblExtraEnqRequest, component("GLBL EXTRA ENQ request")},
    {fn::kGlblTaskPurgeRequest, component("GLBL TASK PURGE request")},
    {fn::kGlblTaskInitialisation, component("GLBL TASK initialisation")},
    {fn::kGlblTaskTermination, component("GLBL TASK termination")},
    {fn::kGlblTerminalAttach, component("GLBL TERMINAL attach")},
    {fn::kGlblTerminalDetach, component("GLBL TERMINAL detach")},
    {fn::kGlblLogThreadError, component("GLBL LOG thread error")},
    {fn::kGlblEtiRequest, component("GLBL ETI request")},
    {fn::kGlblEtiResult, component("GLBL ETI result")},
    {fn::kGlblGetmainRequest, component("GLBL GETMAIN request")},
    {fn::kGlblFreemainRequest, component("GLBL FREEMAIN request")},
    {fn::kGlblProgramLoad, component("GLBL PROGRAM LOAD")},
    {fn::kGlblStartTask, component("GLBL START TASK")},
    {fn::kGlblNetbiosQdlRequest, component("GLBL NetBios/QDL request")},
    {fn::kGlblGivemainRequest, component("GLBL GIVEMAIN request")},
    {fn::kGlblQuerymainRequest, component("GLBL QUERYMAIN request")},
    {fn::kGlblPerformanceRequest, component("GLBL PERFORMANCE request")},
    {fn::kOpenGlblQueueSemaphore, component("Open GLBL queue semaphore")},
    {fn::kInternalRequest, component("Internal request")},
};

struct ConditionEntry {
  uint32_t response;
  const char* name;
};

constexpr ConditionEntry kConditions[] = {
    {response::kOk, "OK"},
    {response::kError, "ERROR"},
    {response::kRdatt, "RDATT"},
    {response::kWrbrk, "WRBRK"},
    {response::kEof, "EOF"},
    {response::kEods, "EODS"},
    {response::kEoc, "EOC"},
    {response::kInbfmh, "INBFMH"},
    {response::kEndinpt, "ENDINPT"},
    {response::kNonval, "NONVAL"},
    {response::kNostart, "NOSTART"},
    {response::kTermiderr, "TERMIDERR"},
    {response::kFilenotfound, "FILENOTFOUND"},
    {response::kNotfnd, "NOTFND"},
    {response::kDuprec, "DUPREC"},
    {response::kDupkey, "DUPKEY"},
    {response::kInvreq, "INVREQ"},
    {response::kIoerr, "IOERR"},
    {response::kNospace, "NOSPACE"},
    {response::kNotopen, "NOTOPEN"},
    {response::kEndfile, "ENDFILE"},
    {response::kIllogic, "ILLOGIC"},
    {response::kLengerr, "LENGERR"},
    {response::kQzero, "QZERO"},
    {response::kSignal, "SIGNAL"},
    {response::kQbusy, "QBUSY"},
    {response::kItemerr, "ITEMERR"},
    {response::kPgmiderr, "PGMIDERR"},
    {response::kTransiderr, "TRANSIDERR"},
    {response::kEnddata, "ENDDATA"},
    {response::kInvtsreq, "INVTSREQ"},
    {response::kExpired, "EXPIRED"},
    {response::kRetpage, "RETPAGE"},
    {response::kRtefail, "RTEFAIL"},
    {response::kRtesome, "RTESOME"},
    {response::kTsioerr, "TSIOERR"},
    {response::kMapfail, "MAPFAIL"},
    {response::kInverrterm, "INVERRTERM"},
    {response::kInvmpsz, "INVMPSZ"},
    {response::kIgreqid, "IGREQID"},
    {response::kOverflow, "OVERFLOW"},
    {response::kInvldc, "INVLDC"},
    {response::kNostg, "NOSTG"},
    {response::kJiderr, "JIDERR"},
    {response::kQiderr, "QIDERR"},
    {response::kNojbufsp, "NOJBUFSP"},
    {response::kDsstat, "DSSTAT"},
    {response::kSelnerr, "SELNERR"},
    {response::kFuncerr, "FUNCERR"},
    {response::kUnexpin, "UNEXPIN"},
    {response::kNopassbkrd, "NOPASSBKRD"},
    {response::kNopassbkwr, "NOPASSBKWR"},
    {response::kSysiderr, "SYSIDERR"},
    {response::kIscinvreq, "ISCINVREQ"},
    {response::kEnqbusy, "ENQBUSY"},
    {response::kEnvdeferr, "ENVDEFERR"},
    {response::kIgreqcd, "IGREQCD"},
    {response::kSessionerr, "SESSIONERR"},
    {response::kSysbusy, "SYSBUSY"},
    {response::kSessbusy, "SESSBUSY"},
    {response::kNotalloc, "NOTALLOC"},
    {response::kCbiderr, "CBIDERR"},
    {response::kInvpartnset, "INVPARTNSET"},
    {response::kInvpartn, "INVPARTN"},
    {response::kPartnfail, "PARTNFAIL"},
    {response::kUseriderr, "USERIDERR"},
    {response::kNotauth, "NOTAUTH"},
    {response::kTermerr, "TERMERR"},
    {response::kRolledback, "ROLLEDBACK"},
    {response::kEnd, "END"},
    {response::kDisabled, "DISABLED"},
    {response::kTaskiderr, "TASKIDERR"},
};

// Direct lookup tables built once from the lists above.
struct Tables {
  std::array<const CodeInfo*, kHighestCode + 1> codes{};
  std::array<const char*, kHighestCondition + 1> conditions{};
  constexpr Tables() {
    for (const CodeEntry& e : kCodes) codes[e.code] = &e.info;
    for (const ConditionEntry& c : kConditions) conditions[c.response] = c.name;
  }
};
constexpr Tables kTables;

}  // namespace

const CodeInfo* codeInfo(uint16_t code) {
  return code <= kHighestCode ? kTables.codes[code] : nullptr;
}

const char* conditionName(uint32_t response) {
  return response <= kHighestCondition ? kTables.conditions[response] : nullptr;
}

}  // namespace formatters
