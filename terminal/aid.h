// Attention identifiers: the byte a program finds at command block +0x8E for each key.
#pragma once

#include <string>
#include <string_view>

namespace host::terminal::aid {

inline constexpr char kEnter = '\x7D';
inline constexpr char kClear = '_';
// PF1 to PF9 are '1' to '9'; PF10, PF11, PF12 are ':', '#', '@'.
char pf(int n);
// The key's name ("ENTER", "CLEAR", "PF1" ... "PF12") to its byte; 0 for no such key.
char fromName(std::string_view name);
// The byte's key name, or "" for a byte no key sends.
std::string name(char aid);

}  // namespace host::terminal::aid
