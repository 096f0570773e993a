// The server's protocol, named once: function codes, condition (response) codes and the
// call types of the collector hook.
//
// A function code is the server's number for a command or internal function. The same
// numbers are the command codes of the command block (offset 0x0E), the usMinor of every exit
// call and the keys of the trace listings' text table. Each name is the listing's text in
// code form ("EXEC ORVO READQ TS/TD" is kReadqTsTd, "FM GET EQUAL" is kFmGetEqual). The codes
// and the conditions are rows of frame/function_codes.def and frame/conditions.def: the
// enumerations and the tables kFunctions and kConditions below are made from them, and the
// listings' texts, the trace's response codes and the collector's global requests are read
// from those tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace frame {

namespace fn {
enum FunctionCode : uint16_t {
#define KELVOR_FUNCTION(name, code, group, responseTraced, text, exitText) name = code,
#include "frame/function_codes.def"
#undef KELVOR_FUNCTION
};

// The file-manager operations are 512 + the record manager's operation number (the server
// asserts each against the record manager's own).
inline constexpr uint16_t kFileManagerBase = 512;
inline constexpr uint16_t kFirstGlobal = kGlblLogMessage;
inline constexpr uint16_t kLastGlobal = kInternalRequest;
}  // namespace fn

// The group of a function code (frame/function_codes.def says what each one holds).
enum class CodeGroup : uint8_t { kExec, kComponent, kFileManager, kGlobal, kOwn };

// A function code's row: its group, whether its exit traces the response, its listing texts.
struct FunctionInfo {
  uint16_t code;
  CodeGroup group;
  bool responseTraced;   // an exit with a command block carries the response code (0xF7)
  const char* text;      // the listings' text; null for the codes of group kOwn
  const char* exitText;  // the Exit line's text: `text` unless it differs
};

// Every function code, in order of the code.
inline constexpr FunctionInfo kFunctions[] = {
#define KELVOR_FUNCTION(name, code, group, responseTraced, text, exitText) \
  {fn::name, CodeGroup::group, responseTraced, text, exitText != nullptr ? exitText : text},
#include "frame/function_codes.def"
#undef KELVOR_FUNCTION
};

namespace detail {
constexpr bool functionsInOrder() {
  for (size_t i = 1; i < std::size(kFunctions); ++i)
    if (kFunctions[i - 1].code >= kFunctions[i].code) return false;
  return true;
}
constexpr bool execResponsesTraced() {
  for (const FunctionInfo& f : kFunctions)
    if (f.group == CodeGroup::kExec && !f.responseTraced) return false;
  return true;
}
}  // namespace detail
static_assert(detail::functionsInOrder(), "one row per code, in order of the code");
static_assert(detail::execResponsesTraced(), "an EXEC command's exit traces its response");

// Response codes at command block offset 0xF7: the condition names of the listings.
namespace response {
enum Condition : uint32_t {
#define KELVOR_CONDITION(name, value, text) name = value,
#include "frame/conditions.def"
#undef KELVOR_CONDITION
};
}  // namespace response

struct ConditionInfo {
  uint32_t response;
  const char* text;
};

// Every condition name, in order of the response code.
inline constexpr ConditionInfo kConditions[] = {
#define KELVOR_CONDITION(name, value, text) {response::name, text},
#include "frame/conditions.def"
#undef KELVOR_CONDITION
};

// clang-format off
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
