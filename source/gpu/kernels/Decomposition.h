// The decomposition of one cache entry, written once for both compilers.
//
// An entry holds, for a system of nR rows and nC columns, U with
// uRows = max(nR, nC) rows (column-major, leading dimension uRows; rows from
// nR on are zero), then the nC singular values w, then V (nC x nC,
// column-major). The design matrix is built in the U area and decomposed in
// place by Householder bidiagonalisation and implicit-shift QR
// (Golub-Reinsch); the extra zero rows give the accumulation of the
// left-hand transformations the room it needs when nR < nC, and leave every
// least-squares solution unchanged.
#pragma once

#include <cstdint>

#include "gpu/kernels/DeviceMath.h"

namespace tx4::gpu {

inline constexpr double kDecompositionZero = 1e-15;
// The decomposition's absolute zero, as on the CPU's: a column or row scale,
// a singular value to normalise by, and (in the split and cancellation
// tests) a superdiagonal or diagonal value at or below it counts as zero,
// whatever the matrix's norm.
inline constexpr double kAbsoluteZero = 1e-9;
inline constexpr int kDecompositionIterations = 30;

struct EntryShape {
  int rows;     // nR, the model's rows
  int columns;  // nC
  int uRows;    // max(nR, nC)
};

TX4_HOST_DEVICE inline EntryShape entryShape(int rows, int columns) {
  return {rows, columns, rows > columns ? rows : columns};
}

// Zeroes the entry and writes the weighted design matrix of (weights, key)
// into its U area: weight(r) x model(r, c) for every row r that is finite in
// the model and in the key, zero rows elsewhere. False when an element is
// not finite (the request is then given up).
TX4_HOST_DEVICE inline bool prepareSVD(EntryShape z, const double* model, const double* weights,
                                       const std::uint8_t* rowFinite, std::uint64_t key, double* entry) {
  const std::int64_t size = std::int64_t(z.columns) * (z.uRows + z.columns + 1);
  for (std::int64_t i = 0; i < size; ++i) entry[i] = 0.0;
  bool finite = true;
  for (int r = 0; r < z.rows; ++r) {
    if (rowFinite[r] == 0 || r > 63 || (key & (std::uint64_t(1) << r)) == 0) continue;
    for (int c = 0; c < z.columns; ++c) {
      const double v = weights[r] * model[r + std::int64_t(c) * z.rows];
      entry[r + std::int64_t(c) * z.uRows] = v;
      finite = finite && gx::isFiniteBits(v);
    }
  }
  return finite;
}

// Decomposes the U area of an entry in place: U, w and V of the entry hold
// the factors on return. `work`: nC doubles. False when a singular value did
// not converge in 30 iterations, or the matrix norm is not finite; the entry
// then holds no usable decomposition.
TX4_HOST_DEVICE inline bool decomposeEntry(EntryShape z, double* entry, double* work) {
  const int m = z.uRows, n = z.columns;
  double* a = entry;
  double* w = entry + std::int64_t(m) * n;
  double* v = w + n;
  auto A = [a, m](int i, int j) -> double& { return a[i + std::int64_t(j) * m]; };
  auto V = [v, n](int i, int j) -> double& { return v[i + std::int64_t(j) * n]; };
  for (int i = 0; i < n; ++i) work[i] = 0.0;

  double g = 0.0, scale = 0.0, anorm = 0.0, s = 0.0, f = 0.0, h = 0.0;
  int l = 0;
  // Householder reduction to bidiagonal form.
  for (int i = 0; i < n; ++i) {
    l = i + 1;
    work[i] = scale * g;
    g = s = scale = 0.0;
    if (i < m) {
      for (int k = i; k < m; ++k) scale += ::fabs(A(k, i));
      if (::fabs(scale) > kAbsoluteZero) {
        for (int k = i; k < m; ++k) {
          A(k, i) /= scale;
          s += A(k, i) * A(k, i);
        }
        f = A(i, i);
        g = -signOf(f) * ::sqrt(s);
        h = f * g - s;
        A(i, i) = f - g;
        for (int j = l; j < n; ++j) {
          double sum = 0.0;
          for (int k = i; k < m; ++k) sum += A(k, i) * A(k, j);
          const double factor = sum / h;
          for (int k = i; k < m; ++k) A(k, j) += factor * A(k, i);
        }
        for (int k = i; k < m; ++k) A(k, i) *= scale;
      }
    }
    w[i] = scale * g;
    g = s = scale = 0.0;
    if (i < m && i != n - 1) {
      for (int k = l; k < n; ++k) scale += ::fabs(A(i, k));
      if (::fabs(scale) > kAbsoluteZero) {
        for (int k = l; k < n; ++k) {
          A(i, k) /= scale;
          s += A(i, k) * A(i, k);
        }
        f = A(i, l);
        g = -signOf(f) * ::sqrt(s);
        h = f * g - s;
        A(i, l) = f - g;
        for (int k = l; k < n; ++k) work[k] = A(i, k) / h;
        for (int j = l; j < m; ++j) {
          double sum = 0.0;
          for (int k = l; k < n; ++k) sum += A(j, k) * A(i, k);
          for (int k = l; k < n; ++k) A(j, k) += sum * work[k];
        }
        for (int k = l; k < n; ++k) A(i, k) *= scale;
      }
    }
    const double t = ::fabs(w[i]) + ::fabs(work[i]);
    anorm = anorm > t ? anorm : t;
  }
  if (!gx::isFiniteBits(anorm)) return false;

  // Right-hand transformations. A row step was applied exactly when its g is
  // non-zero, and every applied step is accumulated, however small.
  for (int i = n - 1; i >= 0; --i) {
    if (i < n - 1) {
      if (g != 0.0) {
        for (int j = l; j < n; ++j) V(j, i) = (A(i, j) / A(i, l)) / g;
        for (int j = l; j < n; ++j) {
          double sum = 0.0;
          for (int k = l; k < n; ++k) sum += A(i, k) * V(k, j);
          for (int k = l; k < n; ++k) V(k, j) += sum * V(k, i);
        }
      }
      for (int j = l; j < n; ++j) V(i, j) = V(j, i) = 0.0;
    }
    V(i, i) = 1.0;
    g = work[i];
    l = i;
  }

  // Left-hand transformations; w[i] is non-zero exactly when the column step
  // was applied.
  for (int i = n - 1; i >= 0; --i) {
    l = i + 1;
    g = w[i];
    for (int j = l; j < n; ++j) A(i, j) = 0.0;
    if (g != 0.0) {
      g = 1.0 / g;
      if (i != n - 1) {
        for (int j = l; j < n; ++j) {
          double sum = 0.0;
          for (int k = l; k < m; ++k) sum += A(k, i) * A(k, j);
          const double factor = (sum / A(i, i)) * g;
          for (int k = i; k < m; ++k) A(k, j) += factor * A(k, i);
        }
      }
      for (int j = i; j < m; ++j) A(j, i) *= g;
    } else {
      for (int j = i; j < m; ++j) A(j, i) = 0.0;
    }
    A(i, i) += 1.0;
  }

  // Diagonalisation of the bidiagonal form.
  for (int k = n - 1; k >= 0; --k) {
    for (int its = 1;; ++its) {
      bool cancel = true;
      int nm = 0;
      for (l = k; l >= 0; --l) {
        nm = l - 1;
        if (l == 0 || ::fabs(work[l]) < kAbsoluteZero) {  // work[0] is always 0: w[-1] is never read
          cancel = false;
          break;
        }
        if (::fabs(w[nm]) < kAbsoluteZero) break;
      }
      if (cancel) {
        // w[nm] is negligible: rotate work[l] away. The superdiagonal entry is
        // updated before the test, and a negligible f ends the chain.
        double c = 0.0;
        s = 1.0;
        for (int i = l; i <= k; ++i) {
          f = s * work[i];
          work[i] = c * work[i];
          if (::fabs(f) <= kAbsoluteZero) break;
          g = w[i];
          h = scaledHypot(f, g);
          w[i] = h;
          h = 1.0 / h;
          c = g * h;
          s = -f * h;
          for (int r = 0; r < m; ++r) {
            const double y = A(r, nm), zz = A(r, i);
            A(r, nm) = y * c + zz * s;
            A(r, i) = zz * c - y * s;
          }
        }
      }
      double zk = w[k];
      if (l == k) {
        if (zk < 0.0) {
          w[k] = -zk;
          for (int j = 0; j < n; ++j) V(j, k) = -V(j, k);
        }
        break;
      }
      if (its >= kDecompositionIterations) return false;
      double x = w[l];
      nm = k - 1;
      double y = w[nm];
      g = work[nm];
      h = work[k];
      f = ((y - zk) * (y + zk) + (g - h) * (g + h)) / (2.0 * h * y);
      g = scaledHypot(f, 1.0);
      f = ((x - zk) * (x + zk) + h * ((y / (f + signOf(f) * ::fabs(g))) - h)) / x;
      double c = 1.0;
      s = 1.0;
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        g = work[i];
        y = w[i];
        h = s * g;
        g = c * g;
        double zz = scaledHypot(f, h);
        work[j] = zz;
        c = f / zz;
        s = h / zz;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y = y * c;
        for (int r = 0; r < n; ++r) {
          const double xv = V(r, j), zv = V(r, i);
          V(r, j) = xv * c + zv * s;
          V(r, i) = zv * c - xv * s;
        }
        zz = scaledHypot(f, h);
        w[j] = zz;
        if (::fabs(zz) > kAbsoluteZero) {
          zz = 1.0 / zz;
          c = f * zz;
          s = h * zz;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        for (int r = 0; r < m; ++r) {
          const double yu = A(r, j), zu = A(r, i);
          A(r, j) = yu * c + zu * s;
          A(r, i) = zu * c - yu * s;
        }
      }
      work[l] = 0.0;
      work[k] = f;
      w[k] = x;
    }
  }
  return true;
}

namespace detail {

TX4_HOST_DEVICE inline bool nonPositive(const double* x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (x[i] > 0.0) return false;
  return true;
}

TX4_HOST_DEVICE inline void absoluteValues(double* x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) x[i] = ::fabs(x[i]);
}

}  // namespace detail

// What the clean-up's cut did: zeroed a singular value above the absolute
// cut (for the condition alone: the combination's condition is above the
// limit), or met one within rounding of either cut.
struct CutOutcome {
  bool forCondition;
  bool byRounding;
};

// The CPU's singular values differ from the device's by rounding of the
// largest: a value within this of the largest from a cut may be cut on one
// side and kept on the other.
inline constexpr double kSingularValueRounding = 1e-12;

// After a decomposition: zeros stored as +0.0, the sign rule (two factors
// negated together where that leaves fewer non-positive factors; the
// product is unchanged), then, as the CPU cuts them, singular values at or
// below `cut` or at or below `cut` times the largest set to 0 (not-a-number
// is kept).
TX4_HOST_DEVICE inline CutOutcome cleanUpEntry(EntryShape z, double* entry, double cut) {
  const std::int64_t uSize = std::int64_t(z.uRows) * z.columns, vSize = std::int64_t(z.columns) * z.columns;
  double* u = entry;
  double* w = entry + uSize;
  double* v = w + z.columns;
  const std::int64_t size = uSize + z.columns + vSize;
  for (std::int64_t i = 0; i < size; ++i)
    if (entry[i] == 0.0) entry[i] = 0.0;
  const bool uN = detail::nonPositive(u, uSize), wN = detail::nonPositive(w, z.columns),
             vN = detail::nonPositive(v, vSize);
  if (wN && vN) {
    detail::absoluteValues(w, z.columns);
    detail::absoluteValues(v, vSize);
  } else if (uN && !wN && vN) {
    detail::absoluteValues(u, uSize);
    detail::absoluteValues(v, vSize);
  } else if (uN && wN && !vN) {
    detail::absoluteValues(u, uSize);
    detail::absoluteValues(w, z.columns);
  } else if (!uN && wN && !vN) {
    detail::absoluteValues(w, z.columns);
    for (std::int64_t i = 0; i < vSize; ++i) v[i] = -v[i];
  }
  double wmax = 0.0;
  for (int j = 0; j < z.columns; ++j) wmax = ::fabs(w[j]) > wmax ? ::fabs(w[j]) : wmax;
  const double relative = cut * wmax, margin = kSingularValueRounding * wmax;
  CutOutcome outcome{false, false};
  for (int j = 0; j < z.columns; ++j) {
    const double magnitude = ::fabs(w[j]);
    const bool absolute = magnitude <= cut;
    outcome.byRounding =
        outcome.byRounding || ::fabs(magnitude - cut) <= margin || ::fabs(magnitude - relative) <= margin;
    if (absolute || magnitude <= relative) {
      outcome.forCondition = outcome.forCondition || !absolute;
      w[j] = 0.0;
    }
  }
  return outcome;
}

// The condition number of a cleaned-up entry: the largest singular value over
// the smallest above 1e-15, or conditionLimit + 1 when none is.
TX4_HOST_DEVICE inline double entryCondition(EntryShape z, const double* entry, double conditionLimit) {
  const double* w = entry + std::int64_t(z.uRows) * z.columns;
  double wmax = 0.0, wmin = 0.0;
  bool any = false;
  for (int j = 0; j < z.columns; ++j) {
    const double magnitude = ::fabs(w[j]);
    wmax = magnitude > wmax ? magnitude : wmax;
    if (magnitude > kDecompositionZero && (!any || magnitude < wmin)) {
      wmin = magnitude;
      any = true;
    }
  }
  return any ? wmax / wmin : conditionLimit + 1.0;
}

}  // namespace tx4::gpu
