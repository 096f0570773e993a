// The report's output stream: the buffer and the conversions not done on the fast path.
#include "report/stream.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace report {

using format::Conversion;

void Stream::flush() {
  if (used_ > 0) std::fwrite(buffer_, 1, used_, file_);
  used_ = 0;
}

void Stream::writeLong(const char* bytes, size_t n) {
  flush();
  if (n > kBufferSize / 2) {
    std::fwrite(bytes, 1, n, file_);
    return;
  }
  std::memcpy(buffer_, bytes, n);
  used_ = n;
}

void Stream::field(const char* text, size_t n, const Conversion& c, bool number) {
  size_t pad = c.width > 0 && n < static_cast<size_t>(c.width) ? c.width - n : 0;
  auto blanks = [&](char fill, size_t count) {
    char run[format::kMaxWidth];
    std::memset(run, fill, count);
    write(run, count);
  };
  if (pad > 0 && !c.left) {
    // Zeros go after a sign; "0" pads numbers only, and not integers with a precision.
    bool zeros = c.zero && number && !(c.precision >= 0 && (c.type == 'd' || c.type == 'i'));
    if (zeros && n > 0 && text[0] == '-') {
      write(text, 1);
      ++text;
      --n;
    }
    blanks(zeros ? '0' : ' ', pad);
    pad = 0;
  }
  write(text, n);
  if (pad > 0) blanks(' ', pad);
}

void Stream::slowInteger(const Conversion& c, long v) {
  char digits[32];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  bool negative = v < 0;
  const char* first = digits + (negative ? 1 : 0);
  size_t have = static_cast<size_t>(r.ptr - first);
  if (c.precision == 0 && v == 0) have = 0;  // no digits at all
  // A precision gives the least number of digits.
  char text[format::kMaxPrecision + 32];
  size_t at = 0;
  if (negative) text[at++] = '-';
  for (size_t i = have; c.precision >= 0 && i < static_cast<size_t>(c.precision); ++i)
    text[at++] = '0';
  std::memcpy(text + at, first, have);
  field(text, at + have, c, true);
}

void Stream::slowFixed(const Conversion& c, double v) {
  int precision = c.precision >= 0 ? c.precision : 6;
  // The longest fixed text of a double: 309 digits, sign, point and the precision.
  char text[320 + format::kMaxPrecision];
  auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, precision);
  // Infinities and NaN are padded with blanks, whatever the flags.
  field(text, static_cast<size_t>(r.ptr - text), c, std::isfinite(v));
}

void Stream::slowString(const Conversion& c, const char* s) {
  if (s == nullptr) s = "(null)";
  size_t n = c.precision >= 0 ? strnlen(s, static_cast<size_t>(c.precision)) : std::strlen(s);
  field(s, n, c, false);
}

}  // namespace report
