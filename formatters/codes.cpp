// The listings' lookup of function codes and condition names, made from the server's tables.
#include "formatters/codes.h"

#include <array>

namespace formatters {
namespace {

// Direct lookup tables built once from frame/protocol.h's rows.
struct Tables {
  std::array<const frame::FunctionInfo*, kHighestCode + 1> codes{};
  std::array<const char*, kHighestCondition + 1> conditions{};
  constexpr Tables() {
    for (const frame::FunctionInfo& f : frame::kFunctions)
      if (f.text != nullptr && f.code <= kHighestCode) codes[f.code] = &f;
    for (const frame::ConditionInfo& c : frame::kConditions)
      if (c.response <= kHighestCondition) conditions[c.response] = c.text;
  }
};
constexpr Tables kTables;

}  // namespace

const frame::FunctionInfo* codeInfo(uint16_t code) {
  return code <= kHighestCode ? kTables.codes[code] : nullptr;
}

const char* conditionName(uint32_t response) {
  return response <= kHighestCondition ? kTables.conditions[response] : nullptr;
}

}  // namespace formatters
