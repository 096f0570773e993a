// Fixed-width character fields: the blank-padded copy into one and the text read out of one.
// Header-only, so that every side (programs, host, record manager, statistics programs) uses
// the same rule.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace frame {

// Copies characters until width are copied or a NUL is met, then blanks the rest of the
// field; no terminator.
inline void padCopy(void* dest, const void* src, size_t width) {
  size_t n = strnlen(static_cast<const char*>(src), width);
  std::memcpy(dest, src, n);
  std::memset(static_cast<char*>(dest) + n, ' ', width - n);
}

// The same for a text into a field of its own width.
template <size_t N>
void padCopy(char (&field)[N], const std::string& text) {
  padCopy(field, text.c_str(), N);
}

// Text of a fixed-width field: up to its width or a NUL, trailing blanks dropped.
inline std::string fieldText(const void* field, size_t width) {
  const auto* s = static_cast<const char*>(field);
  size_t n = strnlen(s, width);
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s, n);
}

}  // namespace frame
