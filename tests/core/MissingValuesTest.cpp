/*
 * Checks the conversion between the file format's decimal codes and IEEE special values in both
 * directions, and the predicates that tell finite values from others. The table tests copy a
 * case's input, convert the copy in place and compare the outcome. Results that may be NaN are
 * compared as bit patterns, since a NaN equals nothing, itself included. The code constants are
 * built from bit patterns, and the first test ties them to the decimal values that the output
 * tests rely on.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/MissingValues.h"

namespace tx4 {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
// Sign clear, exponent all ones and only the top fraction bit set: the one NaN pattern that a
// missing input value may become.
constexpr std::uint64_t kQuietNaNBits = 0x7FF8000000000000ULL;

// Comparing bits also tells -0.0 from 0.0, which == does not.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
double fromBits(std::uint64_t b) { return std::bit_cast<double>(b); }

// The codes as the bit patterns of the file format.
const double kNullCode = fromBits(0xC08F3A0000000000ULL);      // -999.25
const double kPlusInfCode = fromBits(0x4202A05F1FFA0000ULL);   // 9999999999.25
const double kMinusInfCode = fromBits(0xC202A05F1FFA0000ULL);  // -9999999999.25

TEST(MissingValues, CodeBitPatternsAreTheDecimalCodes) {
  EXPECT_EQ(kNullCode, -999.25);
  EXPECT_EQ(kPlusInfCode, 9999999999.25);
  EXPECT_EQ(kMinusInfCode, -9999999999.25);
  EXPECT_EQ(bits(missingValue()), kQuietNaNBits);
}

// Two centres lead to NaN, -999.25 and -999.0: -998.9999995 lies 5e-7 from -999.0 and is
// converted, while -999.00000101 lies 1.01e-6 from it and stays.
TEST(MissingValues, InputCodesBecomeSpecialValues) {
  enum Result { kNaN, kPlusInf, kMinusInf, kUnchanged };
  struct Case {
    double input;
    Result result;
  } cases[] = {
      {-999.25, kNaN},
      {-999.0, kNaN},
      {-999.2500009, kNaN},    // 9e-7 away
      {-998.9999995, kNaN},    // 5e-7 away
      {-999.24999901, kNaN},   // 9.9e-7 away
      {-999.24999899, kUnchanged},  // 1.01e-6 away: the band is strict and narrow
      {-999.00000101, kUnchanged},
      {-999.251, kUnchanged},
      {-999.001, kUnchanged},
      {-998.999, kUnchanged},
      {999.25, kUnchanged},
      {9999999999.25, kPlusInf},
      {-9999999999.25, kMinusInf},
      {9999999999.0, kUnchanged},
      // One step away near 1e10 is already more than 1e-6: only the exact codes match.
      {std::nextafter(9999999999.25, 0.0), kUnchanged},
      {std::nextafter(9999999999.25, kInf), kUnchanged},
      {std::nextafter(-9999999999.25, 0.0), kUnchanged},
      {0.0, kUnchanged},
      {-1.0, kUnchanged},
      {1e300, kUnchanged},
  };
  for (const Case& c : cases) {
    double value = c.input;
    NULLTOIEEE(value);
    switch (c.result) {
      case kNaN: EXPECT_EQ(bits(value), kQuietNaNBits) << c.input; break;
      case kPlusInf: EXPECT_EQ(value, kInf) << c.input; break;
      case kMinusInf: EXPECT_EQ(value, -kInf) << c.input; break;
      case kUnchanged: EXPECT_EQ(bits(value), bits(c.input)) << c.input; break;
    }
  }
}

// A NaN already in the input keeps its sign, payload and signalling state; it is not normalised to
// kQuietNaNBits.
TEST(MissingValues, SpecialInputPassesUnchanged) {
  for (std::uint64_t pattern : {0x7FF8000000000000ULL, 0xFFF8000000000001ULL, 0x7FF0000000000001ULL,
                                0x7FF0000000000000ULL, 0xFFF0000000000000ULL}) {
    double value = fromBits(pattern);
    NULLTOIEEE(value);
    EXPECT_EQ(bits(value), pattern) << std::hex << pattern;
  }
}

// NaNs of either sign and with different payloads collapse into one code, so a payload does not
// survive writing. -999.0 is a code on input only and leaves here as it came.
TEST(MissingValues, SpecialValuesBecomeOutputCodes) {
  struct Case {
    double input;
    std::uint64_t output;
  } cases[] = {
      {fromBits(0x7FF8000000000000ULL), bits(kNullCode)},
      {fromBits(0xFFF8000000000123ULL), bits(kNullCode)},  // negative, with a payload
      {fromBits(0x7FF0000000000001ULL), bits(kNullCode)},  // signalling
      {kInf, bits(kPlusInfCode)},
      {-kInf, bits(kMinusInfCode)},
      {0.0, bits(0.0)},
      {-0.0, bits(-0.0)},
      {1e300, bits(1e300)},
      {-999.0, bits(-999.0)},
      {std::numeric_limits<double>::denorm_min(), bits(std::numeric_limits<double>::denorm_min())},
  };
  for (const Case& c : cases) {
    double value = c.input;
    IEEETONULL(value);
    EXPECT_EQ(bits(value), c.output) << std::hex << bits(c.input);
  }
}

// Not a round trip: reading turns -999.0 into NaN, which no longer tells which of the two codes it
// came from.
TEST(MissingValues, InputMinus999IsWrittenBackAsTheNullCode) {
  double value = -999.0;
  NULLTOIEEE(value);
  IEEETONULL(value);
  EXPECT_EQ(value, -999.25);
}

// NaN is not finite and yet not infinite, so ISNOTFINITE cannot stand in for ISINFINITE. The code
// -999.25 counts as finite until NULLTOIEEE has converted it.
TEST(MissingValues, Classification) {
  struct Case {
    double value;
    bool infinite, notFinite, finite;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), false, true, false},
      {kInf, true, true, false},
      {-kInf, true, true, false},
      {0.0, false, false, true},
      {-999.25, false, false, true},
      {std::numeric_limits<double>::max(), false, false, true},
      {std::numeric_limits<double>::denorm_min(), false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ISINFINITE(c.value), c.infinite) << c.value;
    EXPECT_EQ(ISNOTFINITE(c.value), c.notFinite) << c.value;
    EXPECT_EQ(ISFINITE(c.value), c.finite) << c.value;
  }
}

}  // namespace
}  // namespace tx4
