// The function codes with a listing text, and the condition names of response codes, looked up
// by number in the server's tables (frame/protocol.h).
#pragma once

#include <cstdint>

#include "frame/protocol.h"

namespace formatters {

// The highest function code and response code with a name.
inline constexpr uint16_t kHighestCode = frame::fn::kLastGlobal;
inline constexpr uint32_t kHighestCondition = frame::response::kTaskiderr;

// The row of a function code with a listing text: every code of the EXEC group (CodeGroup
// kExec) and of the component group (every other group but kOwn). Null for task start and
// end, trap and every unknown code.
const frame::FunctionInfo* codeInfo(uint16_t code);

// True when the listings print a code's Exit as one of the EXEC group: with a condition name.
constexpr bool isExecGroup(const frame::FunctionInfo& info) {
  return info.group == frame::CodeGroup::kExec;
}

// The condition name of a response code, or null when the code has none.
const char* conditionName(uint32_t response);

}  // namespace formatters
