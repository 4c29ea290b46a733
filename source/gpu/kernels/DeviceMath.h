// Small numeric and search helpers of the solve kernels, the same for both
// compilers: conversions to unsigned integers, a scaled hypotenuse, the sign
// rule of the decomposition and the one binary search that serves the
// request queue, the decomposition cache and each sample's candidate order.
#pragma once

#include <cmath>
#include <cstdint>

#include "gpu/kernels/Portability.h"

namespace tx4::gpu {

inline constexpr double kTwoTo63 = 9223372036854775808.0;
// The largest best error, penalty or error x penalty the device takes into
// the means the evaluation reads, 2^32 - 1: a candidate with one above it is
// evaluated on the CPU.
inline constexpr double kLargestErrorCap = 4294967295.0;

// A real as an unsigned 64-bit integer: not-a-number and values at or below
// 0 give 0, values at or above 2^64 give the largest integer, others are
// truncated. Both compilers convert alike (the plain conversion is undefined
// outside the range in C++ and saturates on the device).
TX4_HOST_DEVICE inline std::uint64_t toUnsigned64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return ~std::uint64_t(0);
  return static_cast<std::uint64_t>(x);
}

// The same for 32 bits (limit 2^32).
TX4_HOST_DEVICE inline std::uint32_t toUnsigned32(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967296.0) return ~std::uint32_t(0);
  return static_cast<std::uint32_t>(x);
}

// The scale of a mean's fixed-point sum: the smallest power of two at or
// above the largest value, kept as a code that orders as the scale does (so
// that an atomic maximum of codes is the code of the largest scale):
// 2^(code - kScaleBias), 0 while no value is above 0. A scale that follows
// the values keeps a mean of small values (a penalty of 1e-14 on every
// sample, errors of near-exact fits) to the same relative precision as one
// of large values; an integer scale of at least 1 held such a mean to a few
// thousand units of 2^-63 per sample.
inline constexpr int kScaleBias = 1100;
TX4_HOST_DEVICE inline std::uint32_t scaleCode(double x) {
  if (!(x > 0.0)) return 0;
  if (!(x <= 8.98846567431158e307)) return std::uint32_t(kScaleBias + 1023);  // 2^1023 and beyond
  int e = 0;
  const double m = ::frexp(x, &e);  // x = m 2^e, m in [0.5, 1)
  return std::uint32_t(kScaleBias + (m == 0.5 ? e - 1 : e));
}
TX4_HOST_DEVICE inline double scaleOfCode(std::uint32_t code) {
  return code == 0 ? 0.0 : ::ldexp(1.0, int(code) - kScaleBias);
}

// e clamped to [0, cap]; not-a-number gives 0.
TX4_HOST_DEVICE inline double clampToCap(double e, double cap) {
  if (!(e > 0.0)) return 0.0;
  return e < cap ? e : cap;
}

TX4_HOST_DEVICE inline double absolute(double x) { return x < 0.0 ? -x : (x == 0.0 ? 0.0 : x); }

// sqrt(a^2 + b^2) without overflow or underflow in the squares.
TX4_HOST_DEVICE inline double scaledHypot(double a, double b) {
  a = ::fabs(a);
  b = ::fabs(b);
  if (a < b) {
    const double t = a;
    a = b;
    b = t;
  }
  if (a == 0.0) return b;
  const double r = b / a;
  return a * ::sqrt(1.0 + r * r);
}

// -1 for a value below zero by more than 1e-15, +1 otherwise.
TX4_HOST_DEVICE inline double signOf(double b) { return (b < 0.0 && ::fabs(b) > 1e-15) ? -1.0 : 1.0; }

// Request order: weight set (signed) first, then the row set (unsigned).
TX4_HOST_DEVICE inline int compareRequests(std::int16_t tagA, std::uint64_t keyA, std::int16_t tagB,
                                           std::uint64_t keyB) {
  if (tagA != tagB) return tagA < tagB ? -1 : 1;
  if (keyA != keyB) return keyA < keyB ? -1 : 1;
  return 0;
}

struct SearchResult {
  bool found;
  int position;  // of the equal element, or where it would be inserted
};

// Binary search over n sorted positions; compare(k) tells whether the
// element at position k comes before (< 0), equals (0) or comes after (> 0)
// the element searched for.
template <class Compare>
TX4_HOST_DEVICE inline SearchResult binarySearch(int n, Compare compare) {
  if (n < 1) return {false, 0};
  int c = compare(0);
  if (c == 0) return {true, 0};
  if (c > 0) return {false, 0};
  c = compare(n - 1);
  if (c == 0) return {true, n - 1};
  if (c < 0) return {false, n};
  int lo = 0, hi = n - 1;
  while (lo < hi - 1) {
    const int mid = (lo + hi) / 2;
    c = compare(mid);
    if (c == 0) return {true, mid};
    if (c > 0)
      hi = mid;
    else
      lo = mid;
  }
  return {false, hi};
}

// The fixed work-vector sizes of the decomposition and fraction-solve
// kernels; 0 stands for the variants that take their vectors from the
// device heap.
TX4_HOST_DEVICE inline int solveVariantFor(int rows, int columns) {
  const int n = rows > columns ? rows : columns;
  if (n <= 8) return 8;
  if (n <= 10) return 10;
  if (n <= 12) return 12;
  if (n <= 15) return 15;
  if (n <= 20) return 20;
  if (n <= 30) return 30;
  if (n <= 40) return 40;
  if (n <= 50) return 50;
  if (n <= 64) return 64;
  return 0;
}

}  // namespace tx4::gpu
