// The report's output stream and its in-line formatting.
#include "report/stream.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace report {
namespace {

// Parses the conversion after a "%"; returns the character after it, or null for one the
// stream does not do in line.
const char* parseConversion(const char* p, Conversion* c) {
  for (;; ++p) {
    if (*p == '0')
      c->zero = true;
    else if (*p == '-')
      c->left = true;
    else
      break;
  }
  while (*p >= '0' && *p <= '9') c->width = c->width * 10 + (*p++ - '0');
  if (*p == '.') {
    c->precision = 0;
    for (++p; *p >= '0' && *p <= '9';) c->precision = c->precision * 10 + (*p++ - '0');
  }
  if (*p == 'l') c->isLong = true, ++p;
  c->type = *p;
  switch (c->type) {
    case 'd':
    case 'i': return p + 1;
    case 's':
    case 'f': return c->isLong ? nullptr : p + 1;
    default: return nullptr;
  }
}

// Takes a format apart; inLine is false for conversions the stream does not do, too many of
// them, or a format too long to describe.
void compile(const char* format, CompiledFormat* out) {
  *out = CompiledFormat{};
  out->format = format;
  size_t length = std::strlen(format);
  if (length > UINT16_MAX) return;
  const char* literal = format;
  for (const char* p = format; (p = std::strchr(p, '%')) != nullptr;) {
    if (p[1] == '%') return;  // rare in the report: left to the library
    if (out->pieces == kMaxPieces) return;
    Piece& piece = out->piece[out->pieces++];
    piece.literalAt = static_cast<uint16_t>(literal - format);
    piece.literalLength = static_cast<uint16_t>(p - literal);
    p = parseConversion(p + 1, &piece.conversion);
    if (p == nullptr || piece.conversion.width > 256 || piece.conversion.precision > 64) return;
    literal = p;
  }
  out->tailAt = static_cast<uint16_t>(literal - format);
  out->tailLength = static_cast<uint16_t>(format + length - literal);
  out->inLine = true;
}

// The decimal digits of n, written backwards ending at `end`; returns where they begin.
char* digitsBefore(char* end, unsigned long long n) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (n >= 100) {
    unsigned pair = static_cast<unsigned>(n % 100) * 2;
    n /= 100;
    *--end = kPairs[pair + 1];
    *--end = kPairs[pair];
  }
  if (n >= 10) {
    unsigned pair = static_cast<unsigned>(n) * 2;
    *--end = kPairs[pair + 1];
    *--end = kPairs[pair];
  } else {
    *--end = static_cast<char>('0' + n);
  }
  return end;
}

// "%.<precision>f" of v for precisions 0 to 3 where the value scaled by 10^precision fits 63
// bits, as printf gives it: the exact product (a 53-bit mantissa times at most 1000 fits the
// 64 bits of the x87 extended mantissa) rounded to nearest, ties to even. Writes backwards
// ending at `end`; returns where the text begins, or null when the fast way does not apply.
char* fixedBefore(char* end, double v, int precision) {
  static_assert(LDBL_MANT_DIG >= 64, "the scaled value must be exact");
  static constexpr long double kScale[] = {1, 10, 100, 1000};
  if (precision < 0 || precision > 3 || !(std::fabs(v) < 9.0e15)) return nullptr;
  long double x = std::fabs(static_cast<long double>(v)) * kScale[precision];
  auto k = static_cast<unsigned long long>(x);  // floor of a non-negative value
  long double rest = x - static_cast<long double>(k);
  if (rest > 0.5L || (rest == 0.5L && (k & 1) != 0)) ++k;
  char* p = end;
  for (int i = 0; i < precision; ++i) {
    *--p = static_cast<char>('0' + k % 10);
    k /= 10;
  }
  if (precision > 0) *--p = '.';
  p = digitsBefore(p, k);
  if (std::signbit(v)) *--p = '-';
  return p;
}

}  // namespace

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

void Stream::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The report's formats are literals, so their addresses name them: the stream keeps the
  // latest ones taken apart.
  CompiledFormat& f = formats_[(reinterpret_cast<uintptr_t>(format) >> 3) % kFormatSlots];
  if (f.format != format) compile(format, &f);
  if (f.inLine) {
    formatInLine(f, args);
  } else {
    flush();
    std::vfprintf(file_, format, args);
  }
  va_end(args);
}

namespace {

// Copies n bytes; short runs, which most literal pieces and fields are, by two overlapping
// fixed-size moves instead of a call.
inline void copyShort(char* to, const char* from, size_t n) {
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(to, from, n);
      return;
    }
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace

__attribute__((always_inline)) inline void Stream::field(const char* text, size_t n,
                                                         const Conversion& c, bool number) {
  size_t pad = c.width > 0 && n < static_cast<size_t>(c.width) ? c.width - n : 0;
  if (n > kReserve) {  // a long string: the stream's own path
    if (!c.left)
      for (; pad > 0; --pad) write(" ", 1);
    write(text, n);
    for (; pad > 0; --pad) write(" ", 1);
    return;
  }
  // Room for a blank run of 16 written whole, whatever part of it the field needs.
  room(n + pad + 16);
  char* out = buffer_ + used_;
  if (pad > 0 && !c.left) {
    // Zeros go after a sign; "0" pads numbers only, and not integers with a precision.
    bool zeros = c.zero && number && !(c.precision >= 0 && (c.type == 'd' || c.type == 'i'));
    if (zeros && n > 0 && text[0] == '-') {
      *out++ = '-';
      ++text;
      --n;
    }
    if (pad <= 16 && !zeros)
      std::memset(out, ' ', 16);
    else
      std::memset(out, zeros ? '0' : ' ', pad);
    out += pad;
    pad = 0;
  }
  copyShort(out, text, n);
  out += n;
  if (pad > 0) {
    std::memset(out, ' ', pad);
    out += pad;
  }
  used_ = static_cast<size_t>(out - buffer_);
}

void Stream::formatInLine(const CompiledFormat& f, va_list args) {
  for (int i = 0; i < f.pieces; ++i) {
    const Piece& piece = f.piece[i];
    if (piece.literalLength > 0) {
      room(piece.literalLength);
      if (piece.literalLength <= kBufferSize - used_) {
        copyShort(buffer_ + used_, f.format + piece.literalAt, piece.literalLength);
        used_ += piece.literalLength;
      } else {
        write(f.format + piece.literalAt, piece.literalLength);
      }
    }
    const Conversion& c = piece.conversion;
    char text[kReserve];
    char* const end = text + sizeof text;
    switch (c.type) {
      case 'd':
      case 'i': {
        long v = c.isLong ? va_arg(args, long) : va_arg(args, int);
        if (c.precision < 0) {
          unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                               : static_cast<unsigned long long>(v);
          char* p = digitsBefore(end, magnitude);
          if (v < 0) *--p = '-';
          field(p, static_cast<size_t>(end - p), c, true);
          break;
        }
        // A precision gives the least number of digits, and "0" pads no more.
        char digits[32];
        auto r = std::to_chars(digits, digits + sizeof digits, v);
        size_t n = static_cast<size_t>(r.ptr - digits);
        bool negative = v < 0;
        size_t have = n - (negative ? 1 : 0);
        size_t want = static_cast<size_t>(c.precision);
        if (c.precision == 0 && v == 0) have = 0, n = 0;
        size_t at = 0;
        if (negative) text[at++] = '-';
        for (; have < want; ++have) text[at++] = '0';
        std::memcpy(text + at, digits + (negative ? 1 : 0), n - (negative ? 1 : 0));
        field(text, at + n - (negative ? 1 : 0), c, true);
        break;
      }
      case 'f': {
        double v = va_arg(args, double);
        int precision = c.precision >= 0 ? c.precision : 6;
        if (char* p = fixedBefore(end, v, precision)) {
          field(p, static_cast<size_t>(end - p), c, true);
          break;
        }
        auto r = std::to_chars(text, end, v, std::chars_format::fixed, precision);
        if (r.ec != std::errc()) {
          // Too long for the field buffer: the library does it.
          flush();
          std::fprintf(file_, "%*.*f", c.width, precision, v);
          break;
        }
        field(text, static_cast<size_t>(r.ptr - text), c, true);
        break;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) s = "(null)";
        size_t n = 0;
        if (c.precision >= 0) {
          // The report's fixed-width names: a few characters, often without a terminator.
          size_t most = static_cast<size_t>(c.precision);
          if (most > 16) {
            const void* nul = std::memchr(s, '\0', most);
            n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - s) : most;
          } else {
            while (n < most && s[n] != '\0') ++n;
          }
        } else {
          n = std::strlen(s);
        }
        field(s, n, c, false);
        break;
      }
    }
  }
  write(f.format + f.tailAt, f.tailLength);
}

}  // namespace report
