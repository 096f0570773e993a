// The report's output stream: a buffer in front of the report file, and printf-style
// formatting of the conversions the report's formats use, done in line.
//
// The report prints some thousands of numbers per run; the C library's printf spends most of
// a report's time parsing formats and converting numbers through its general machinery. The
// stream gives the same text for the report's conversions (%d %i %ld with flag 0, width and
// precision; %s with width and precision; %f with width and precision) and hands any other
// format to vfprintf unchanged.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace report {

// How the stream keeps a format taken apart (used by the stream alone).

// One conversion of a format: %[flags][width][.precision][l]type.
struct Conversion {
  bool zero = false, left = false;
  int width = 0;
  int precision = -1;
  bool isLong = false;
  char type = 0;
};

// A format taken apart once: each conversion with the literal text before it, and the text
// after the last one.
struct Piece {
  uint16_t literalAt, literalLength;
  Conversion conversion;
};
inline constexpr int kMaxPieces = 16;
struct CompiledFormat {
  const char* format = nullptr;  // the format this holds, or null
  bool inLine = false;           // false: the library formats it
  int pieces = 0;
  Piece piece[kMaxPieces];
  uint16_t tailAt = 0, tailLength = 0;
};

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

  // Appends the text printf would give for this format and these arguments.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Hands everything buffered to the file. Write errors show in the file's error state.
  void flush();

 private:
  static constexpr size_t kBufferSize = 32 * 1024;
  // Room for one converted number or padding run before the buffer must be emptied.
  static constexpr size_t kReserve = 512;

  void room(size_t n) {
    if (used_ + n > kBufferSize) flush();
  }
  void writeLong(const char* bytes, size_t n);
  void formatInLine(const CompiledFormat& format, va_list args);
  // One converted field, padded to its width.
  inline void field(const char* text, size_t n, const Conversion& c, bool number);

  static constexpr size_t kFormatSlots = 64;

  FILE* file_;
  size_t used_ = 0;
  char buffer_[kBufferSize];
  CompiledFormat formats_[kFormatSlots];
};

}  // namespace report
