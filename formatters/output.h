// A buffered text sink for the listings: appends to a string and hands full buffers to a file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace formatters {

class Output {
 public:
  // file may be null: the text then stays in text() (tests, fuzzing).
  explicit Output(FILE* file) : file_(file), buf_(file != nullptr ? kFlushAt : 4096) {}
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(const char* s, size_t n) {
    char* at = room(n);
    std::memcpy(at, s, n);
    n_ += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put(char c) { repeat(c, 1); }
  void blanks(size_t n) { repeat(' ', n); }
  void repeat(char c, size_t n) {
    std::memset(room(n), c, n);
    n_ += n;
  }
  // The text of a printf-style format; for the rare lines only.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Right-aligned decimal in `width` (as "%*u").
  void number(uint32_t v, int width);
  // v hundredths as "%9.2f" of v × 0.01 would print it, right-aligned in `width`.
  void hundredths(uint32_t v, int width);

  // Writes out what is buffered; false when the file refused it.
  bool flush();
  bool failed() const { return failed_; }
  std::string text() const { return std::string(buf_.data(), n_); }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  // Room for n more bytes: flushes a full buffer, or grows it when there is no file.
  char* room(size_t n) {
    if (n_ + n > buf_.size()) {
      if (file_ != nullptr) flush();
      if (n_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, n_ + n));
    }
    return buf_.data() + n_;
  }

  FILE* file_;
  std::vector<char> buf_;
  size_t n_ = 0;
  bool failed_ = false;
};

}  // namespace formatters
