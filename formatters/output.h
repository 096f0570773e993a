// A buffered text sink for the listings: appends to a string and hands full buffers to a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace formatters {

class Output {
 public:
  // file may be null: the text then stays in text() (tests, fuzzing).
  explicit Output(FILE* file) : file_(file) { buf_.reserve(kFlushAt + 256); }
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(const char* s, size_t n) {
    buf_.append(s, n);
    if (buf_.size() >= kFlushAt) flush();
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put(char c) {
    buf_.push_back(c);
    if (buf_.size() >= kFlushAt) flush();
  }
  void blanks(size_t n) { buf_.append(n, ' '); }
  void repeat(char c, size_t n) { buf_.append(n, c); }
  // The text of a printf-style format; for the rare lines only.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Right-aligned decimal in `width` (as "%*u").
  void number(uint32_t v, int width);
  // v hundredths as "%9.2f" of v × 0.01 would print it, right-aligned in `width`.
  void hundredths(uint32_t v, int width);

  // Writes out what is buffered; false when the file refused it.
  bool flush();
  bool failed() const { return failed_; }
  const std::string& text() const { return buf_; }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  FILE* file_;
  std::string buf_;
  bool failed_ = false;
};

}  // namespace formatters
