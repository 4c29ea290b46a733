/*
 * Converts parameter values to step indices packed in bit strings and back, and keeps those
 * indices within the permitted steps. A layout has to be built in order: bit counts first, which
 * may lower step counts, then offsets, which also size the width array, then step widths from the
 * final counts. Decoding, encoding and repair afterwards only read that layout. Repair works on
 * decoded values and goes back through the encoder when it has altered one.
 */
#include "optimisers/ClassicGaEncoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tx4 {

namespace {

std::size_t toSize(std::int32_t i) { return static_cast<std::size_t>(i); }

// 2^bits as a double, for 0 <= bits <= 31.
double codeCount(std::int32_t bits) { return std::ldexp(1.0, bits); }

}  // namespace

// The product is taken in size_t, so a table of more than 2^31 - 1 bits does not overflow the
// 32-bit extents.
void GaBitTable::resize(std::int32_t rows, std::int32_t cols) {
  rows_ = rows > 0 ? rows : 0;
  cols_ = cols > 0 ? cols : 0;
  bits_.assign(toSize(rows_) * toSize(cols_), 0);
}

// Example: s = 5 gives log2(6) = 2.58, hence 3 bits and a largest code of 7; codes 6 and 7 are
// spare, so the flag is set. With s = 7 the codes fit exactly.
GaParameterBits COMPUTEPARAMETERBITS(std::int32_t parameterCount, std::span<std::int32_t> steps,
                                     std::span<std::int8_t> NNPARMBITS) {
  GaParameterBits result;
  if (parameterCount < 1) return result;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < toSize(parameterCount); ++i) {
    const std::int32_t s = steps[i];
    // s + 1 in doubles: a step count of 2^31 - 1 must not overflow.
    const double q = std::log(static_cast<double>(s) + 1.0) / 0.6931471805599453;
    double b = std::floor(q);
    // The tolerance absorbs rounding in the logarithm: a quotient a hair above 3 for s = 7 must
    // stay 3 and not become 4. A quotient just below 3 floors to 2 and is raised to 3 here.
    if (std::fabs(q - b) >= 1e-5) b = std::ceil(q);
    if (!(b >= 1.0)) b = 0.0;  // also for the -inf or not-a-number of s <= 0
    // A 32-bit step count needs at most 31 bits.
    const auto bits = static_cast<std::int32_t>(b);
    NNPARMBITS[i] = static_cast<std::int8_t>(bits);
    total += bits;
    const std::int64_t largestCode = (std::int64_t{1} << bits) - 1;
    if (s > largestCode) steps[i] = static_cast<std::int32_t>(largestCode);
    if (largestCode > steps[i]) result.BBCGAFIXCODES = true;
  }
  // The sum is 64-bit so that it cannot wrap before this test. By now the step counts and bit
  // counts have already been written.
  if (total > std::numeric_limits<std::int32_t>::max()) throw std::length_error("COMPUTEPARAMETERBITS: too many bits");
  result.NNCGABITS = static_cast<std::int32_t>(total);
  return result;
}

// Bit counts 3, 1, 4 give offsets 0, 3, 4. Run this before computeStepWidths, which writes
// DDPARMDELTS without sizing it.
void computeBitOffsets(GaLayout& layout) {
  const std::size_t n = toSize(layout.parameterCount > 0 ? layout.parameterCount : 0);
  layout.bitOffset.assign(n, 0);
  layout.DDPARMDELTS.resize(n, 0.0);
  std::int32_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    layout.bitOffset[i] = offset;
    offset += layout.NNPARMBITS[i];
  }
}

void computeStepWidths(GaLayout& layout) {
  for (std::int32_t i = 1; i <= layout.parameterCount; ++i) {
    const std::int32_t s = layout.steps[toSize(i - 1)];
    // Limits 10 and 0 with s = 5 give -2. The divisor must be the lowered step count, or the last
    // index would miss the second limit.
    layout.DDPARMDELTS[toSize(i - 1)] =
        s > 0 ? (layout.limits(i, 2) - layout.limits(i, 1)) / static_cast<double>(s) : 0.0;
  }
}

std::int32_t parameterStepIndex(const GaLayout& layout, std::span<const std::int8_t> bits, std::int32_t i) {
  const std::size_t offset = toSize(layout.bitOffset[toSize(i - 1)]);
  const std::int32_t count = layout.NNPARMBITS[toSize(i - 1)];
  std::uint32_t index = 0;
  // Starts at the highest bit because the lowest is stored first: stored bits 1, 0, 0 read as 1,
  // and 0, 1, 1 as 6. A parameter without bits yields 0.
  for (std::int32_t j = count - 1; j >= 0; --j) index = (index << 1) | (bits[offset + toSize(j)] > 0 ? 1u : 0u);
  return static_cast<std::int32_t>(index);
}

void DECODEINDIVIDUAL(const GaLayout& layout, std::span<const std::int8_t> bits, std::span<double> values) {
  for (std::int32_t i = 1; i <= layout.parameterCount; ++i) {
    // Exact in a double: at most 31 bits.
    const double x = static_cast<double>(parameterStepIndex(layout, bits, i));
    values[toSize(i - 1)] = x * layout.DDPARMDELTS[toSize(i - 1)] + layout.limits(i, 1);
  }
}

void ENCODEINDIVIDUAL(const GaLayout& layout, std::span<const double> values, std::span<std::int8_t> bits) {
  std::fill(bits.begin(), bits.begin() + layout.NNCGABITS, std::int8_t{0});
  for (std::int32_t i = 1; i <= layout.parameterCount; ++i) {
    const std::int32_t count = layout.NNPARMBITS[toSize(i - 1)];
    // A step count of 0 has no bits and a zero width, so skipping it also avoids dividing by that
    // width.
    if (count <= 0) continue;
    double x = (values[toSize(i - 1)] - layout.limits(i, 1)) / layout.DDPARMDELTS[toSize(i - 1)];
    // Written as a negated test so that not-a-number, such as 0 / 0 from equal limits, also
    // becomes 0.
    if (!(x >= 0.0)) x = 0.0;
    // The integer part of x + 0.5 with its bits above `count` dropped. Below
    // 2^53 it converts exactly to an integer; beyond, it is reduced in
    // doubles (fmod is exact), so that no value can overflow an integer.
    const double t = std::trunc(x + 0.5);
    std::uint32_t index = 0;
    if (t < 9007199254740992.0) {
      // Indices too large wrap instead of stopping at the end: with 3 bits, x = 9.6 gives t = 10
      // and stores 2.
      index = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t) & ((std::uint64_t{1} << count) - 1));
    } else if (std::isfinite(t)) {
      index = static_cast<std::uint32_t>(std::fmod(t, codeCount(count)));
    }
    const std::size_t offset = toSize(layout.bitOffset[toSize(i - 1)]);
    for (std::int32_t j = 0; j < count; ++j) {
      bits[offset + toSize(j)] = static_cast<std::int8_t>(index & 1u);
      index >>= 1;
    }
  }
}

void ENCODEPREFERREDINDIVIDUAL(const GaLayout& layout, std::span<const double> preferred, GaBitTable& IIPREFINDVD) {
  ENCODEINDIVIDUAL(layout, preferred, IIPREFINDVD.row(1));
}

void DECODEBESTINDIVIDUAL(const GaLayout& layout, const GaBitTable& IIBESTINDVD, std::span<double> best) {
  DECODEINDIVIDUAL(layout, IIBESTINDVD.row(1), best);
}

bool REPAIRINDIVIDUAL(const GaLayout& layout, std::span<double> values, std::span<std::int8_t> bits,
                      UniformSource& draws) {
  bool changed = false;
  for (std::int32_t i = 1; i <= layout.parameterCount; ++i) {
    const std::int32_t s = layout.steps[toSize(i - 1)];
    if (s < 1) continue;
    const double first = layout.limits(i, 1);
    const double delta = layout.DDPARMDELTS[toSize(i - 1)];
    double& value = values[toSize(i - 1)];
    const double x = (value - first) / delta;
    // nint in doubles: halves away from zero; a non-finite x stays
    // non-finite and fails the range test, so it is redrawn.
    const double t = std::round(x);
    // Negated so that not-a-number enters this branch. For s = 5, a decoded index of 6 fails; a
    // draw of 0.5 then gives round(2.5) = 3.
    if (!(t >= 0.0 && t <= static_cast<double>(s))) {
      const double r = draws.next();
      value = first + std::round(static_cast<double>(s) * r) * delta;
      changed = true;
    } else if (std::fabs(x - t) > 0.01) {
      // Deviations up to 0.01 are left alone, so rounding noise from decoding does not trigger a
      // re-encode.
      value = first + t * delta;
      changed = true;
    }
  }
  // One pass after the loop rewrites the whole string; parameters left alone round back to the
  // index they had.
  if (changed) ENCODEINDIVIDUAL(layout, values, bits);
  return changed;
}

// Spare codes are passed on unclamped, so a caller that uses the indices to address a table of s +
// 1 entries needs repaired individuals.
void COUNTPARAMETERSTEPS(const GaLayout& layout, const GaBitTable& population, std::int32_t P,
                         std::span<std::int32_t> stepIndices) {
  const std::size_t n = toSize(layout.parameterCount > 0 ? layout.parameterCount : 0);
  std::fill(stepIndices.begin(), stepIndices.begin() + static_cast<std::ptrdiff_t>(toSize(P) * n), 0);
  for (std::int32_t k = 1; k <= P; ++k) {
    const auto bits = population.row(k);
    for (std::size_t i = 1; i <= n; ++i)
      stepIndices[toSize(k - 1) * n + i - 1] = parameterStepIndex(layout, bits, static_cast<std::int32_t>(i));
  }
}

bool ISSAMEINDIVIDUAL(std::span<const std::int8_t> a, std::span<const std::int8_t> b, std::int32_t bitCount) {
  for (std::size_t j = 0; j < toSize(bitCount > 0 ? bitCount : 0); ++j)
    if ((a[j] > 0) != (b[j] > 0)) return false;
  return true;
}

}  // namespace tx4
