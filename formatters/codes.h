// The host's function codes with their names, and the condition names of response codes.
#pragma once

#include <cstdint>

namespace formatters {

enum class CodeGroup { kExec, kComponent };

struct CodeInfo {
  CodeGroup group;
  const char* name;      // the Entry text after "Entry "
  const char* exitText;  // the Exit text after "Exit " (the name unless it differs)
};

inline constexpr uint16_t kCodeTask = 1024;
inline constexpr uint16_t kCodeTrap = 4096;

// The name of a function code of the EXEC or component group; null for 1024, 4096 and every
// unknown code.
const CodeInfo* codeInfo(uint16_t code);

// The condition name of a response code, or null when the code has none.
const char* conditionName(uint32_t response);

}  // namespace formatters
