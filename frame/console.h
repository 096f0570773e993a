// WRITE OPERATOR of a text, in the shape every program issues it.
#pragma once

#include <cstring>

#include "frame/frame.h"
#include "frame/protocol.h"

namespace frame {

// Sends a NUL-terminated text to the operator's console (its length at offset BE) and returns
// the command's response code. The host only reads the text.
inline uint32_t writeOperator(const char* text) {
  commandBlock()->ulLength = static_cast<uint32_t>(std::strlen(text));
  return command(fn::kWriteOperator, "T     T  O      ", 1, const_cast<char*>(text));
}

}  // namespace frame
