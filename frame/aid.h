// Attention identifiers: the byte a program finds at command block +0x8E for each key, and the
// keys' names. The one definition, for the programs, the displays and the server's terminals.
#pragma once

#include <string>
#include <string_view>

namespace frame::aid {

inline constexpr char kEnter = '\x7D';
inline constexpr char kClear = '_';
inline constexpr char kPf1 = '1';
inline constexpr char kPf2 = '2';
inline constexpr char kPf3 = '3';
inline constexpr char kPf4 = '4';
inline constexpr char kPf5 = '5';
inline constexpr char kPf6 = '6';
inline constexpr char kPf7 = '7';
inline constexpr char kPf8 = '8';
inline constexpr char kPf9 = '9';
inline constexpr char kPf10 = ':';
inline constexpr char kPf11 = '#';
inline constexpr char kPf12 = '@';

inline constexpr char kPfKeys[12] = {kPf1, kPf2, kPf3, kPf4,  kPf5,  kPf6,
                                     kPf7, kPf8, kPf9, kPf10, kPf11, kPf12};

// The byte of PFn, n from 1 to 12; 0 for any other n.
constexpr char pf(int n) { return n >= 1 && n <= 12 ? kPfKeys[n - 1] : '\0'; }

// The key's name ("ENTER", "CLEAR", "PF1" ... "PF12") to its byte; 0 for no such key.
constexpr char fromName(std::string_view name) {
  if (name == "ENTER") return kEnter;
  if (name == "CLEAR") return kClear;
  if (name.size() < 3 || name.size() > 4 || name.substr(0, 2) != "PF" || name[2] == '0')
    return '\0';
  int n = 0;
  for (char c : name.substr(2)) {
    if (c < '0' || c > '9') return '\0';
    n = n * 10 + (c - '0');
  }
  return pf(n);
}

// The byte's key name, or "" for a byte no key sends.
inline std::string name(char aid) {
  if (aid == kEnter) return "ENTER";
  if (aid == kClear) return "CLEAR";
  for (int n = 1; n <= 12; ++n)
    if (pf(n) == aid) return "PF" + std::to_string(n);
  return "";
}

}  // namespace frame::aid
