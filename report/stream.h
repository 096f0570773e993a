// The report's output stream: a buffer in front of the report file, and printf-style
// formatting of the report's formats, taken apart at compile time.
//
// The report prints some 18,000 numbers per run. A format is a template argument
// (out.print<"%.8s %9ld\n">(name, n)), parsed by the compiler into its literal pieces and
// conversions, so each line is written by code made for it: room for the whole line is made
// once, literals are copied at their known lengths, numbers are converted by digit pairs and
// padded at their known widths, and a "%9.2f" of milliseconds times 0.001 is rounded in integer
// arithmetic from the double's exact binary value, as printf rounds it. The text is exactly
// printf's for every conversion the stream accepts: %d %i %ld with flags "0" and "-", width
// and precision; %s with flag "-", width and precision; %f with flags, width and precision.
// Any other conversion, and arguments of the wrong type, do not compile.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

namespace report {

namespace format {

// A format string as a template argument.
template <size_t N>
struct Text {
  char chars[N];
  consteval Text(const char (&s)[N]) {  // NOLINT: converts from the literal on purpose
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  static constexpr size_t kLength = N - 1;
};

// One conversion: %[flags][width][.precision][l]type.
struct Conversion {
  bool zero = false, left = false;
  int width = 0;
  int precision = -1;
  bool isLong = false;
  char type = 0;
};

// A conversion with the literal text before it.
struct Piece {
  size_t literalAt = 0, literalLength = 0;
  Conversion conversion;
};

inline constexpr int kMaxWidth = 256;
inline constexpr int kMaxPrecision = 64;

template <size_t N>
consteval size_t countConversions(const Text<N>& f) {
  size_t n = 0;
  for (size_t i = 0; i < Text<N>::kLength; ++i) n += f.chars[i] == '%';
  return n;
}

// The format taken apart: pieces[i] is the literal before conversion i and the conversion;
// the tail is the literal after the last.
template <size_t N, size_t K>
struct Parsed {
  Piece pieces[K + 1];  // one more, so that K may be 0
  size_t tailAt = 0, tailLength = 0;
};

consteval int digitsOf(const char*& p) {
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 100000) throw "a width or precision out of range";
  }
  return v;
}

template <size_t N, size_t K>
consteval Parsed<N, K> parse(const Text<N>& f) {
  Parsed<N, K> out{};
  size_t literal = 0, k = 0;
  for (size_t i = 0; i < Text<N>::kLength; ++i) {
    if (f.chars[i] != '%') continue;
    if (f.chars[i + 1] == '%') throw "\"%%\" is not done (no format of the report has it)";
    Piece& piece = out.pieces[k++];
    piece.literalAt = literal;
    piece.literalLength = i - literal;
    const char* p = f.chars + i + 1;
    Conversion& c = piece.conversion;
    for (;; ++p) {
      if (*p == '0')
        c.zero = true;
      else if (*p == '-')
        c.left = true;
      else
        break;
    }
    c.width = digitsOf(p);
    if (*p == '.') {
      ++p;
      c.precision = digitsOf(p);
    }
    if (*p == 'l') c.isLong = true, ++p;
    c.type = *p;
    if (c.type != 'd' && c.type != 'i' && c.type != 's' && c.type != 'f')
      throw "a conversion the stream does not do";
    if (c.isLong && c.type != 'd' && c.type != 'i') throw "\"l\" on a conversion other than d, i";
    if (c.width > kMaxWidth || c.precision > kMaxPrecision) throw "a field too wide";
    literal = static_cast<size_t>(p + 1 - f.chars);
    i = literal - 1;
  }
  out.tailAt = literal;
  out.tailLength = Text<N>::kLength - literal;
  return out;
}

// Whether the conversion is done on the fast path, with its room made before the line.
consteval bool isFast(const Conversion& c) {
  switch (c.type) {
    case 'd':
    case 'i': return c.precision < 0 && !c.left && c.width <= 32;
    case 'f': return c.precision >= 0 && c.precision <= 3 && !c.left && c.width <= 32;
    case 's': return c.precision >= 0 && c.precision <= 64 && c.width <= 64;
    default: return false;
  }
}

// The most a fast conversion writes.
consteval size_t mostOf(const Conversion& c) {
  size_t text = 0;
  switch (c.type) {
    case 'd':
    case 'i': text = 20; break;                                             // sign and 19 digits
    case 'f': text = 1 + 16 + 1 + static_cast<size_t>(c.precision); break;  // below 2^53
    case 's': text = static_cast<size_t>(c.precision); break;
  }
  return text > static_cast<size_t>(c.width) ? text : static_cast<size_t>(c.width);
}

// The room the fast pieces from conversion `from` on need, with the literals and the tail:
// a slow conversion makes room again for what follows it.
template <size_t N, size_t K>
consteval size_t roomFrom(const Parsed<N, K>& p, size_t from) {
  size_t n = p.tailLength;
  for (size_t i = from; i < K; ++i) {
    n += p.pieces[i].literalLength;
    if (isFast(p.pieces[i].conversion)) n += mostOf(p.pieces[i].conversion);
  }
  return n;
}

template <Text F>
struct Of {
  static constexpr size_t kCount = countConversions(F);
  static constexpr Parsed<sizeof F.chars, kCount> kParsed = parse<sizeof F.chars, kCount>(F);
};

// What a conversion accepts: %d and %i an integer of int's size at most (as printf's
// promotion makes it), %ld one of long's; %s a character pointer; %f a floating value.
template <Conversion C, class A>
consteval bool accepts() {
  using T = std::remove_cvref_t<A>;
  if constexpr (C.type == 's') {
    return std::is_pointer_v<std::decay_t<T>> &&
           std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>, char>;
  } else if constexpr (C.type == 'f') {
    return std::is_floating_point_v<T>;
  } else {
    if constexpr (!std::is_integral_v<T> || std::is_same_v<T, bool>)
      return false;
    else
      return sizeof(T) <= (C.isLong ? sizeof(long) : sizeof(int));
  }
}

// ---- conversions ----

// Digit pairs "00" to "99".
inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr uint64_t kPowers[20] = {1ULL,
                                         10ULL,
                                         100ULL,
                                         1000ULL,
                                         10000ULL,
                                         100000ULL,
                                         1000000ULL,
                                         10000000ULL,
                                         100000000ULL,
                                         1000000000ULL,
                                         10000000000ULL,
                                         100000000000ULL,
                                         1000000000000ULL,
                                         10000000000000ULL,
                                         100000000000000ULL,
                                         1000000000000000ULL,
                                         10000000000000000ULL,
                                         100000000000000000ULL,
                                         1000000000000000000ULL,
                                         10000000000000000000ULL};

// The number of decimal digits of n (1 for 0).
inline int digitCount(uint64_t n) {
  uint64_t x = n | 1;
  int t = (std::bit_width(x) * 1233) >> 12;  // log10 from log2, one too many at most
  return t + 1 - (x < kPowers[t]);
}

// The digits of n written backwards ending at `end`; the report's counters take the 32-bit
// loop, whose divisions by 100 are cheaper.
template <class Unsigned>
inline void digitsBeforeOf(char* end, Unsigned n) {
  while (n >= 100) {
    unsigned pair = static_cast<unsigned>(n % 100) * 2;
    n = static_cast<Unsigned>(n / 100);
    end -= 2;
    std::memcpy(end, kPairs + pair, 2);
  }
  if (n >= 10) {
    std::memcpy(end - 2, kPairs + n * 2, 2);
  } else {
    end[-1] = static_cast<char>('0' + n);
  }
}
inline void digitsBefore(char* end, uint64_t n) {
  if (n <= UINT32_MAX)
    digitsBeforeOf(end, static_cast<uint32_t>(n));
  else
    digitsBeforeOf(end, n);
}

// |v| times 10^precision rounded to the nearest integer, ties to even, from v's exact binary
// value (as printf rounds); false for infinities, NaN and values of 2^53 and more.
template <int Precision>
inline bool scaledRound(double v, uint64_t* k) {
  static_assert(Precision >= 0 && Precision <= 3, "2^53 times 10^precision must fit 63 bits");
  uint64_t bits = std::bit_cast<uint64_t>(v);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mantissa = bits & ((1ULL << 52) - 1);
  if (exponent == 0x7FF) return false;
  int shift;  // |v| = mantissa / 2^shift
  if (exponent == 0) {
    shift = 1074;
  } else {
    mantissa |= 1ULL << 52;
    shift = 1075 - exponent;
  }
  if (shift < 0) return false;
  uint64_t x = mantissa * kPowers[Precision];
  if (shift == 0) {
    *k = x;
  } else if (shift >= 64) {
    *k = 0;  // x < 2^63, so the value is below one half
  } else {
    uint64_t q = x >> shift, rest = x & ((1ULL << shift) - 1), half = 1ULL << (shift - 1);
    *k = q + (rest > half || (rest == half && (q & 1) != 0));
  }
  return true;
}

}  // namespace format

class Stream {
 public:
  // Writes to `file`, which stays the caller's to close (after flush or destruction).
  explicit Stream(FILE* file) : file_(file) {}
  ~Stream() { flush(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Appends text as it stands.
  void puts(const char* text) { write(text, std::strlen(text)); }
  void write(const char* bytes, size_t n) {
    if (n > kBufferSize - used_) return writeLong(bytes, n);
    std::memcpy(buffer_ + used_, bytes, n);
    used_ += n;
  }

  // Appends the text printf would give for format F and these arguments.
  template <format::Text F, class... Args>
  void print(const Args&... args);

  // Hands everything buffered to the file. Write errors show in the file's error state.
  void flush();

 private:
  static constexpr size_t kBufferSize = 32 * 1024;

  void room(size_t n) {
    if (used_ + n > kBufferSize) flush();
  }
  void writeLong(const char* bytes, size_t n);

  // The conversions not done on the fast path: at used_, making room themselves.
  void slowInteger(const format::Conversion& c, long v);
  void slowFixed(const format::Conversion& c, double v);
  void slowString(const format::Conversion& c, const char* s);
  // A converted field padded to its width; number: "0" pads it (a finite number).
  void field(const char* text, size_t n, const format::Conversion& c, bool number);

  // The conversions are made in line, so that a line's code is straight.
#define KELVOR_STREAM_INLINE __attribute__((always_inline)) inline
  template <format::Text F, class... Args, size_t... I>
  KELVOR_STREAM_INLINE char* pieces(char* out, std::index_sequence<I...>, const Args&... args);
  template <format::Text F, size_t J, class A>
  KELVOR_STREAM_INLINE char* piece(char* out, const A& value);
  template <format::Conversion C, class A>
  KELVOR_STREAM_INLINE char* convert(char* out, const A& value);
  template <format::Conversion C>
  KELVOR_STREAM_INLINE static char* fastInteger(char* out, long v);
  template <format::Conversion C>
  KELVOR_STREAM_INLINE char* fastFixed(char* out, double v);
  template <format::Conversion C, size_t Extent>
  KELVOR_STREAM_INLINE static char* fastString(char* out, const char* s);
#undef KELVOR_STREAM_INLINE

  FILE* file_;
  size_t used_ = 0;
  char buffer_[kBufferSize];
};

// ---- the fast conversions, written at `out` into room already made ----

template <format::Conversion C>
inline char* Stream::fastInteger(char* out, long v) {
  constexpr size_t kWidth = static_cast<size_t>(C.width);
  if constexpr (kWidth > 0) std::memset(out, C.zero ? '0' : ' ', kWidth);
  // The common case, a number that fits its width: its digits end at the field's end.
  if constexpr (kWidth > 0 && kWidth < 20) {
    if (v >= 0 && static_cast<uint64_t>(v) < format::kPowers[kWidth]) {
      format::digitsBefore(out + kWidth, static_cast<uint64_t>(v));
      return out + kWidth;
    }
  }
  uint64_t magnitude = v < 0 ? 0ULL - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  size_t n = static_cast<size_t>(format::digitCount(magnitude)) + (v < 0);
  size_t length = n > kWidth ? n : kWidth;
  format::digitsBefore(out + length, magnitude);
  if (v < 0) {
    // The sign goes before the zeros, or before the digits.
    if constexpr (C.zero)
      out[0] = '-';
    else
      out[length - n] = '-';
  }
  return out + length;
}

template <format::Conversion C>
inline char* Stream::fastFixed(char* out, double v) {
  constexpr int kPrecision = C.precision;
  uint64_t k;
  if (!format::scaledRound<kPrecision>(v, &k)) {
    used_ = static_cast<size_t>(out - buffer_);
    slowFixed(C, v);
    return nullptr;
  }
  constexpr uint64_t kScale = format::kPowers[kPrecision];
  constexpr size_t kFraction = kPrecision > 0 ? 1 + kPrecision : 0;  // point and digits
  constexpr size_t kWidth = static_cast<size_t>(C.width);
  uint64_t whole = k / kScale, fraction = k % kScale;
  bool negative = std::signbit(v);
  size_t length, n = 0;
  if (!negative && kWidth > kFraction && whole < format::kPowers[kWidth - kFraction]) {
    length = kWidth;  // fits its width, the common case
  } else {
    n = static_cast<size_t>(format::digitCount(whole)) + negative + kFraction;
    length = n > kWidth ? n : kWidth;
  }
  if constexpr (kWidth > 0) std::memset(out, C.zero ? '0' : ' ', kWidth);
  char* end = out + length;
  if constexpr (kPrecision == 1) {
    end[-1] = static_cast<char>('0' + fraction);
  } else if constexpr (kPrecision == 2) {
    std::memcpy(end - 2, format::kPairs + fraction * 2, 2);
  } else if constexpr (kPrecision == 3) {
    std::memcpy(end - 2, format::kPairs + (fraction % 100) * 2, 2);
    end[-3] = static_cast<char>('0' + fraction / 100);
  }
  if constexpr (kPrecision > 0) end[-kPrecision - 1] = '.';
  format::digitsBefore(end - kFraction, whole);
  if (negative) {
    if constexpr (C.zero)
      out[0] = '-';
    else
      out[length - n] = '-';
  }
  return end;
}

// The length of s up to its first NUL, at most N (1 to 16) characters, of which all may be
// read (a character array at least that long).
template <size_t N>
inline size_t boundedLength(const char* s) {
  if constexpr (N == 8 || N == 4) {
    using Word = std::conditional_t<N == 8, uint64_t, uint32_t>;
    Word w;
    std::memcpy(&w, s, N);
    constexpr Word kLow = static_cast<Word>(0x0101010101010101ULL);
    constexpr Word kHigh = static_cast<Word>(0x8080808080808080ULL);
    Word zero = (w - kLow) & ~w & kHigh;  // the lowest set bit marks the first NUL
    return zero == 0 ? N : static_cast<size_t>(std::countr_zero(zero)) / 8;
  } else {
    size_t n = 0;
    while (n < N && s[n] != '\0') ++n;
    return n;
  }
}

template <format::Conversion C, size_t Extent>
inline char* Stream::fastString(char* out, const char* s) {
  if (s == nullptr) s = "(null)";
  constexpr size_t kMost = static_cast<size_t>(C.precision);
  constexpr size_t kWidth = static_cast<size_t>(C.width);
  // A character array as long as the precision (the report's fixed-width names and keys)
  // is read and copied whole; the room covers the copy.
  constexpr bool kWhole = Extent >= kMost && kMost <= 16 && (kWidth <= kMost || C.left);
  size_t n;
  if constexpr (kWhole) {
    n = boundedLength<kMost>(s);
    std::memcpy(out, s, kMost);
  } else {
    n = 0;
    if constexpr (kMost <= 16) {
      while (n < kMost && s[n] != '\0') ++n;
    } else {
      n = strnlen(s, kMost);
    }
  }
  size_t pad = n < kWidth ? kWidth - n : 0;
  if constexpr (kWidth > 0 && !C.left) {
    std::memset(out, ' ', kWidth);
    out += pad;
    pad = 0;
  }
  if constexpr (!kWhole) std::memcpy(out, s, n);
  out += n;
  if constexpr (C.left && kWidth > 0) {
    std::memset(out, ' ', pad);
    out += pad;
  }
  return out;
}

template <format::Conversion C, class A>
inline char* Stream::convert(char* out, const A& value) {
  if constexpr (C.type == 's') {
    const char* s = value;
    constexpr size_t kExtent = std::is_array_v<A> ? std::extent_v<A> : 0;
    if constexpr (format::isFast(C)) return fastString<C, kExtent>(out, s);
    used_ = static_cast<size_t>(out - buffer_);
    slowString(C, s);
  } else if constexpr (C.type == 'f') {
    double v = static_cast<double>(value);
    if constexpr (format::isFast(C)) return fastFixed<C>(out, v);
    used_ = static_cast<size_t>(out - buffer_);
    slowFixed(C, v);
  } else {
    long v = C.isLong ? static_cast<long>(value) : static_cast<int>(value);
    if constexpr (format::isFast(C)) return fastInteger<C>(out, v);
    used_ = static_cast<size_t>(out - buffer_);
    slowInteger(C, v);
  }
  return nullptr;  // written at used_
}

// Piece J of format F: its literal, then its conversion of `value`.
template <format::Text F, size_t J, class A>
inline char* Stream::piece(char* out, const A& value) {
  using Of = format::Of<F>;
  constexpr format::Piece kPiece = Of::kParsed.pieces[J];
  static_assert(format::accepts<kPiece.conversion, A>(),
                "an argument of the wrong type for its conversion");
  if constexpr (kPiece.literalLength > 0) {
    std::memcpy(out, F.chars + kPiece.literalAt, kPiece.literalLength);
    out += kPiece.literalLength;
  }
  out = convert<kPiece.conversion>(out, value);
  if (out == nullptr) {  // a slow conversion wrote at used_: room for the rest
    room(format::roomFrom(Of::kParsed, J + 1));
    out = buffer_ + used_;
  }
  return out;
}

template <format::Text F, class... Args, size_t... I>
inline char* Stream::pieces(char* out, std::index_sequence<I...>, const Args&... args) {
  ((out = piece<F, I>(out, args)), ...);
  return out;
}

template <format::Text F, class... Args>
void Stream::print(const Args&... args) {
  using Of = format::Of<F>;
  static_assert(sizeof...(Args) == Of::kCount, "one argument per conversion");
  static_assert(format::roomFrom(Of::kParsed, 0) <= kBufferSize / 2,
                "a format too long for the stream");
  room(format::roomFrom(Of::kParsed, 0));
  char* out = pieces<F>(buffer_ + used_, std::index_sequence_for<Args...>{}, args...);
  if constexpr (Of::kParsed.tailLength > 0) {
    std::memcpy(out, F.chars + Of::kParsed.tailAt, Of::kParsed.tailLength);
    out += Of::kParsed.tailLength;
  }
  used_ = static_cast<size_t>(out - buffer_);
}

}  // namespace report
