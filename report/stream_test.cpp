// The stream gives exactly the text of the C library's printf for every format the report
// uses, over edge and random values, and hands other formats to the library.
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
  template <class... Args>
  void expectLikePrintf(const char* format, Args... args) {
    std::string want(std::snprintf(nullptr, 0, format, args...), '\0');
    std::snprintf(want.data(), want.size() + 1, format, args...);
    size_t before = size_;
    {
      Stream s(file_);
      s.printf(format, args...);
    }
    std::fflush(file_);
    EXPECT_EQ(std::string(buffer_ + before, size_ - before), want) << format;
  }

 private:
  FILE* file_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

TEST_F(StreamTest, IntegersAsPrintfGivesThem) {
  for (long v : {0L, 1L, -1L, 9L, 10L, 99L, 123456789L, 999999999L, 1000000000L, 4294967295L,
                 -2147483648L, LONG_MIN, LONG_MAX}) {
    expectLikePrintf("%9ld|%ld|%8ld", v, v, v);
  }
  for (int v : {0, 5, 16, 59, 60, -7, 32767, -32768, INT_MIN, INT_MAX}) {
    expectLikePrintf("%5d %8d %9d %d %02i %1d %03d %.3d %-5d|", v, v, v, v, v, v, v, v, v);
  }
  expectLikePrintf("%.0d|%5.0d|", 0, 0);
}

TEST_F(StreamTest, FixedPointAsPrintfGivesIt) {
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<uint32_t> ms;
  for (int i = 0; i < 20000; ++i) {
    uint32_t a = ms(random), b = ms(random) | 1;
    double v = a * 0.001, q = static_cast<double>(a) / b, f = static_cast<float>(a) * 0.001;
    expectLikePrintf("%9.2f %9.3f %9.2f %9.3f %9.2f", v, v, q * 100, q, f);
  }
  // Ties and near-ties round as printf rounds them (to even on the exact binary value).
  for (double v :
       {0.0,    -0.0,    0.5,   1.5,   2.5,    3.5,     -2.5,    0.005,    0.015,     0.125,
        0.375,  0.0625,  2.675, 1.005, 0.045,  -0.001,  -0.005,  1e-9,     25.0,      99.995,
        9.0e15, 8.99e15, 1e15,  1e300, -1e300, DBL_MAX, DBL_MIN, HUGE_VAL, -HUGE_VAL, std::nan("")})
    expectLikePrintf("%9.2f|%9.3f|%f|%.0f|%5.1f", v, v, v, v, v);
  // Any double: random bit patterns over the whole range.
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    uint64_t b = bits(random);
    double v;
    std::memcpy(&v, &b, sizeof v);
    double small = std::ldexp(static_cast<double>(b >> 11), -static_cast<int>(b % 70));
    expectLikePrintf("%9.2f %9.3f %.1f %.0f", v, small, small, small);
  }
}

TEST_F(StreamTest, StringsWithWidthAndPrecision) {
  const char* s = "CUSTOMERTR01";
  expectLikePrintf("%.8s %.4s %.1s|%7s|%5s|%s|%8s|%.64s|%-6s|", s, s + 8, "R", "Zen 2", "var.", s,
                   "1.1.....", s, "ab");
  expectLikePrintf("%s and %s", "", "x");
  expectLikePrintf("100%% %s", "done");
}

TEST_F(StreamTest, OtherConversionsGoToTheLibrary) {
  expectLikePrintf("%x %c %08.3e %u", 255u, 'k', 1.5, 7u);
  expectLikePrintf("%9d then %x", 3, 16u);
}

TEST_F(StreamTest, LongTextsPassThrough) {
  std::string big(100000, 'z');
  expectLikePrintf("<%s>", big.c_str());
}

}  // namespace
}  // namespace report
