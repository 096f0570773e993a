// The host's function codes with their names, and the condition names of response codes.
#pragma once

#include <cstdint>

#include "frame/protocol.h"

namespace formatters {

enum class CodeGroup { kExec, kComponent };

struct CodeInfo {
  CodeGroup group;
  const char* name;      // the Entry text after "Entry "
  const char* exitText;  // the Exit text after "Exit " (the name unless it differs)
};

// The highest function code and response code with a name.
inline constexpr uint16_t kHighestCode = frame::fn::kLastGlobal;
inline constexpr uint32_t kHighestCondition = frame::response::kTaskiderr;

// The name of a function code of the EXEC or component group; null for task start and end,
// trap and every unknown code.
const CodeInfo* codeInfo(uint16_t code);

// The condition name of a response code, or null when the code has none.
const char* conditionName(uint32_t response);

}  // namespace formatters
