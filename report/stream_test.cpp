// The stream gives exactly the text of the C library's printf for every format the report
// uses and every flag, width and precision it accepts, over edge and random values, on its
// fast path and off it, and across the end of its buffer.
#include "report/stream.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace report {
namespace {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = open_memstream(&buffer_, &size_); }
  void TearDown() override {
    std::fclose(file_);
    std::free(buffer_);
  }
  template <format::Text F, class... Args>
  void expectLikePrintf(Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::string want(std::snprintf(nullptr, 0, F.chars, args...), '\0');
    std::snprintf(want.data(), want.size() + 1, F.chars, args...);
#pragma GCC diagnostic pop
    size_t before = size_;
    {
      Stream s(file_);
      s.print<F>(args...);
    }
    std::fflush(file_);
    EXPECT_EQ(std::string(buffer_ + before, size_ - before), want) << F.chars;
  }

 private:
  FILE* file_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

TEST_F(StreamTest, IntegersAsPrintfGivesThem) {
  for (long v : {0L, 1L, -1L, 9L, 10L, 99L, 123456789L, 999999999L, 1000000000L, 4294967295L,
                 -2147483648L, LONG_MIN, LONG_MAX}) {
    expectLikePrintf<"%9ld|%ld|%8ld">(v, v, v);
  }
  for (int v : {0, 5, 16, 59, 60, -7, 32767, -32768, INT_MIN, INT_MAX}) {
    expectLikePrintf<"%5d %8d %9d %d %02i %1d %03d %.3d %-5d|">(v, v, v, v, v, v, v, v, v);
  }
  expectLikePrintf<"%.0d|%5.0d|">(0, 0);
}

TEST_F(StreamTest, FixedPointAsPrintfGivesIt) {
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<uint32_t> ms;
  for (int i = 0; i < 20000; ++i) {
    uint32_t a = ms(random), b = ms(random) | 1;
    double v = a * 0.001, q = static_cast<double>(a) / b, f = static_cast<float>(a) * 0.001;
    expectLikePrintf<"%9.2f %9.3f %9.2f %9.3f %9.2f">(v, v, q * 100, q, f);
  }
  // Ties and near-ties round as printf rounds them (to even on the exact binary value).
  for (double v :
       {0.0,    -0.0,    0.5,   1.5,   2.5,    3.5,     -2.5,    0.005,    0.015,     0.125,
        0.375,  0.0625,  2.675, 1.005, 0.045,  -0.001,  -0.005,  1e-9,     25.0,      99.995,
        9.0e15, 8.99e15, 1e15,  1e300, -1e300, DBL_MAX, DBL_MIN, HUGE_VAL, -HUGE_VAL, std::nan("")})
    expectLikePrintf<"%9.2f|%9.3f|%f|%.0f|%5.1f">(v, v, v, v, v);
  // Any double: random bit patterns over the whole range.
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    uint64_t b = bits(random);
    double v;
    std::memcpy(&v, &b, sizeof v);
    double small = std::ldexp(static_cast<double>(b >> 11), -static_cast<int>(b % 70));
    expectLikePrintf<"%9.2f %9.3f %.1f %.0f">(v, small, small, small);
  }
}

TEST_F(StreamTest, StringsWithWidthAndPrecision) {
  const char* s = "CUSTOMERTR01";
  expectLikePrintf<"%.8s %.4s %.1s|%7s|%5s|%s|%8s|%.64s|%-6s|">(s, s + 8, "R", "Zen 2", "var.", s,
                                                                "1.1.....", s, "ab");
  expectLikePrintf<"%s and %s">("", "x");
  // Left-aligned, wider than the text, and precisions past the fast path's.
  expectLikePrintf<"%-8.4s|%20.10s|%-3.1s|%70.64s|%.1s|%.4s|">(s, s, "", s, "", "ab\0cd");
}

// Flags, widths and precisions off the fast path, and signs before zeros.
TEST_F(StreamTest, EveryFlagWidthAndPrecision) {
  for (long v : {0L, 7L, -7L, 42L, -42L, 123456L, -123456L, LONG_MIN, LONG_MAX}) {
    expectLikePrintf<"%05ld|%-9ld|%40ld|%.5ld|%-8.3ld|%012.4ld|%01ld|%033ld|">(v, v, v, v, v, v, v,
                                                                               v);
    int i = static_cast<int>(v);
    expectLikePrintf<"%05d|%-9i|%40d|%.5d|%-8.3d|%012.4i|%.0d|">(i, i, i, i, i, i, i);
  }
  for (double v : {0.0,
                   -0.0,
                   0.004,
                   -0.004,
                   -0.005,
                   1.25,
                   -1.25,
                   -999.999,
                   12345.678,
                   -1e-300,
                   4.9e-324,
                   2.2250738585072014e-308,
                   9007199254740991.0,
                   9007199254740992.0,
                   -9007199254740993.0,
                   4503599627370495.5,
                   1e22,
                   HUGE_VAL,
                   -HUGE_VAL,
                   std::nan("")}) {
    expectLikePrintf<"%09.2f|%-9.2f|%012.3f|%40.2f|%.3f|%.1f|%.0f|%-12.3f|%5.6f|%.10f|">(
        v, v, v, v, v, v, v, v, v, v);
  }
}

// Lines of every kind, fast and slow conversions mixed, across many buffer ends: the text is
// the same as the library's, byte for byte.
TEST_F(StreamTest, ManyLinesAcrossTheBufferEnds) {
  std::string want;
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&buffer, &size);
  {
    Stream s(file);
    std::mt19937 random(7);
    std::string name(300, 'n');
    for (int i = 0; i < 20000; ++i) {
      long v = static_cast<long>(random()) - (1L << 31);
      double d = static_cast<uint32_t>(random()) * 0.001;
      const char* text = name.c_str() + random() % 300;
      char line[1024];
      int n = std::snprintf(line, sizeof line, "%.8s %.4s %9ld %9.2f %s %40ld %-5d|%02i\n",
                            "CUSTOMER", "TR01", v, d, text, v, static_cast<int>(v), i % 60);
      want.append(line, static_cast<size_t>(n));
      s.print<"%.8s %.4s %9ld %9.2f %s %40ld %-5d|%02i\n">("CUSTOMER", "TR01", v, d, text, v,
                                                           static_cast<int>(v), i % 60);
    }
  }
  std::fclose(file);
  EXPECT_EQ(std::string(buffer, size), want);
  std::free(buffer);
}

TEST_F(StreamTest, LongTextsPassThrough) {
  std::string big(100000, 'z');
  expectLikePrintf<"<%s>">(big.c_str());
}

}  // namespace
}  // namespace report
