// The listings' buffered output.
#include "formatters/output.h"

#include <cstdarg>

namespace formatters {

void Output::printf(const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs, so a 300-character result is cut to the 255
  // that fit before the NUL.
  if (n > 0)
    put(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void Output::number(uint32_t v, int width) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (width > n) blanks(static_cast<size_t>(width - n));
  // Taken after blanks(), since room() may flush or reallocate the buffer and leave an earlier
  // pointer stale.
  char* at = room(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) at[i] = digits[n - 1 - i];
  n_ += static_cast<size_t>(n);
}

void Output::hundredths(uint32_t v, int width) {
  // The exact decimal value; "%9.2f" of v * 0.01 rounds to the same two places.
  char text[16];
  int n = 0;
  // Digits are stored last first: 1205 gives whole 12 and frac 5, stored as "50.21" and copied out
  // reversed as "12.05".
  uint32_t whole = v / 100, frac = v % 100;
  text[n++] = static_cast<char>('0' + frac % 10);
  text[n++] = static_cast<char>('0' + frac / 10);
  text[n++] = '.';
  do {
    text[n++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (width > n) blanks(static_cast<size_t>(width - n));
  char* at = room(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) at[i] = text[n - 1 - i];
  n_ += static_cast<size_t>(n);
}

bool Output::flush() {
  if (file_ == nullptr || n_ == 0) return !failed_;
  if (std::fwrite(buf_.data(), 1, n_, file_) != n_) failed_ = true;
  // Emptied even after a short write; failed_ stays set from then on.
  n_ = 0;
  return !failed_;
}

}  // namespace formatters
