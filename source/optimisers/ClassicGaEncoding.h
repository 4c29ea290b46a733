// Bit-string encoding of the classic genetic algorithm.
//
// Parameter i takes one of s(i) + 1 values on an even grid between its two
// limits a(i) (step index 0) and b(i) (step index s(i)):
//     value = x * delta(i) + a(i),   delta(i) = (b(i) - a(i)) / s(i)  (0 when s(i) = 0),
// so delta is negative when the first limit lies above the second. The step
// index x is held in NNPARMBITS(i) bits, least significant first; the bits of
// parameters 1..n follow each other without gaps and form one individual.
// A parameter with b bits can hold indices up to 2^b - 1; indices above s(i)
// are spare codes, which the operators repair after every change.
//
// Bits are 8-bit integers holding 0 or 1; any value above 0 reads as 1.
// Step counts up to 2^31 - 1 are valid; every conversion between reals and
// indices is done in doubles or 64 bits, so no input can overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "optimisers/RandomGenerators.h"

namespace tx4 {

// Bit strings of a population: rows = individuals, cols = bits; one
// individual is one contiguous row. (row, bit) are 1-based.
class GaBitTable {
 public:
  GaBitTable() = default;
  GaBitTable(std::int32_t rows, std::int32_t cols) { resize(rows, cols); }

  // Reallocates to rows x cols (negative extents count as 0), all bits 0.
  void resize(std::int32_t rows, std::int32_t cols);
  std::int32_t rows() const { return rows_; }
  std::int32_t cols() const { return cols_; }
  std::int8_t& operator()(std::int32_t row, std::int32_t bit) { return bits_[index(row, bit)]; }
  std::int8_t operator()(std::int32_t row, std::int32_t bit) const { return bits_[index(row, bit)]; }
  std::span<std::int8_t> row(std::int32_t r) { return {bits_.data() + index(r, 1), static_cast<std::size_t>(cols_)}; }
  std::span<const std::int8_t> row(std::int32_t r) const {
    return {bits_.data() + index(r, 1), static_cast<std::size_t>(cols_)};
  }

 private:
  std::size_t index(std::int32_t row, std::int32_t bit) const {
    return static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(cols_) + static_cast<std::size_t>(bit - 1);
  }
  std::vector<std::int8_t> bits_;
  std::int32_t rows_ = 0;
  std::int32_t cols_ = 0;
};

// The parameter limits as the job keeps DDCPARMLIMS: `count` first limits
// (step 0) followed by `count` second limits (last step), that is an
// n x 2 array with the parameter index running fastest. (i, col) are 1-based.
struct GaLimitsView {
  double* data = nullptr;
  std::int32_t count = 0;

  double& operator()(std::int32_t i, std::int32_t col) const {
    return data[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(col - 1) * static_cast<std::size_t>(count)];
  }
};

// How the parameters of one run sit in a bit string.
struct GaLayout {
  std::int32_t parameterCount = 0;     // n
  std::vector<std::int8_t> NNPARMBITS;  // n: bits per parameter, 0..31
  std::vector<std::int32_t> bitOffset;  // n: o(i), bits of parameters before i
  std::vector<double> DDPARMDELTS;      // n: step widths
  std::int32_t NNCGABITS = 0;           // bits per individual
  bool BBCGAFIXCODES = false;           // some parameter has spare codes
  GaLimitsView limits;                  // n x 2
  std::span<const std::int32_t> steps;  // n: step counts after the check
};

// COMPUTEPARAMETERBITS: for each parameter with step count s, the smallest
// bit count b whose codes cover 0..s (b = ceil(log2(s + 1)), except that a
// log within 1e-5 above a whole number keeps that number, so 262144 steps
// get 18 bits and lose their top step). Writes NNPARMBITS (n entries),
// lowers each step count to 2^b - 1 where it is larger, and returns the total
// bit count and whether any parameter has spare codes. A parameter count
// below 1 gives 0 bits and no spare codes. Negative step counts get 0 bits.
struct GaParameterBits {
  std::int32_t NNCGABITS = 0;
  bool BBCGAFIXCODES = false;
};
GaParameterBits COMPUTEPARAMETERBITS(std::int32_t parameterCount, std::span<std::int32_t> steps,
                                     std::span<std::int8_t> NNPARMBITS);

// Sizes bitOffset and DDPARMDELTS for layout.parameterCount parameters and
// fills bitOffset from NNPARMBITS (which must hold n entries).
void computeBitOffsets(GaLayout& layout);

// Step widths DDPARMDELTS(i) = (limit(i, 2) - limit(i, 1)) / s(i), and 0
// where s(i) is 0 or less.
void computeStepWidths(GaLayout& layout);

// DECODEINDIVIDUAL: values[i] = x(i) * delta(i) + limit(i, 1), with x(i) the
// index held in the parameter's bits of `bits` (NNCGABITS entries); spare
// codes decode beyond the second limit. values has n entries.
void DECODEINDIVIDUAL(const GaLayout& layout, std::span<const std::int8_t> bits, std::span<double> values);

// ENCODEINDIVIDUAL: clears `bits` and writes, for each parameter with bits,
// the index t = integer part of x + 0.5 with x = (value - limit 1) / delta;
// a negative, infinite or not-a-number x counts as 0, and bits of t above
// the parameter's bits are dropped.
void ENCODEINDIVIDUAL(const GaLayout& layout, std::span<const double> values, std::span<std::int8_t> bits);

// ENCODEPREFERREDINDIVIDUAL: ENCODEINDIVIDUAL for a single bit string,
// the preferred individual.
//   layout      [in]  the run's layout (n parameters, NNCGABITS bits)
//   preferred   [in]  DDPREFPARMS, n values
//   IIPREFINDVD [out] 1 x NNCGABITS: row 1 receives the bits
void ENCODEPREFERREDINDIVIDUAL(const GaLayout& layout, std::span<const double> preferred, GaBitTable& IIPREFINDVD);

// DECODEBESTINDIVIDUAL: DECODEINDIVIDUAL for a single bit string, the best
// individual, into the run's result vector.
//   layout      [in]  the run's layout (n parameters, NNCGABITS bits)
//   IIBESTINDVD [in]  1 x NNCGABITS: row 1 is decoded
//   best        [out] n values
void DECODEBESTINDIVIDUAL(const GaLayout& layout, const GaBitTable& IIBESTINDVD, std::span<double> best);

// REPAIRINDIVIDUAL: `values` must be the decoded values of `bits`. For each
// parameter with at least one step, in order: an index nint(x) outside 0..s
// (or a non-finite x) is replaced by nint(s r), r one draw; an index more
// than 0.01 off the grid is snapped onto it. Re-encodes `bits` when anything
// changed and returns whether it did. One draw per spare code.
bool REPAIRINDIVIDUAL(const GaLayout& layout, std::span<double> values, std::span<std::int8_t> bits,
                      UniformSource& draws);

// Index 0..2^31-1 of parameter i (1-based) in `bits`.
std::int32_t parameterStepIndex(const GaLayout& layout, std::span<const std::int8_t> bits, std::int32_t i);

// COUNTPARAMETERSTEPS: the index of every parameter of individuals 1..P of
// `population` into stepIndices, P x n row by row (individual k's n indices
// start at (k - 1) n). stepIndices has at least P n entries.
void COUNTPARAMETERSTEPS(const GaLayout& layout, const GaBitTable& population, std::int32_t P,
                         std::span<std::int32_t> stepIndices);

// ISSAMEINDIVIDUAL: true when the first bitCount bits of a and b agree
// (both read as 0/1); true for bitCount 0. bitCount <= both sizes.
bool ISSAMEINDIVIDUAL(std::span<const std::int8_t> a, std::span<const std::int8_t> b, std::int32_t bitCount);

}  // namespace tx4
