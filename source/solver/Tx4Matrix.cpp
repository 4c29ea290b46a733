#include "solver/Tx4Matrix.h"

#include <cmath>

#include "core/Limits.h"
#include "core/Stop.h"

namespace tx4 {

namespace {

constexpr double kZero = 1e-9;        // absolute zero test of the decomposition
constexpr int kMaxIterations = 30;    // per singular value
constexpr int kNoConvergenceStop = 50001;
constexpr double kBackSubstituteCut = 1e-8;

// Fortran SIGN(a, b): |a| with the sign of b, where -0.0 counts as
// non-negative, so the Householder signs do not depend on a zero's sign bit.
inline double signOf(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

// Plain hypotenuse, no rescaling.
inline double hypotenuse(double a, double b) { return std::sqrt(a * a + b * b); }

}  // namespace

void SVDCMP(double* a, int M, int N, int MP, int NP, double* w, double* v, double* rv1) {
  if (N < 1) return;
  // 1-based accessors mirroring the textbook indices.
  auto A = [a, MP](int i, int j) -> double& { return a[(i - 1) + static_cast<long>(j - 1) * MP]; };
  auto V = [v, NP](int i, int j) -> double& { return v[(i - 1) + static_cast<long>(j - 1) * NP]; };
  auto W = [w](int i) -> double& { return w[i - 1]; };
  auto RV1 = [rv1](int i) -> double& { return rv1[i - 1]; };

  double g = 0.0, scale = 0.0, s = 0.0, f = 0.0, h = 0.0;
  int l = 1;

  // Householder reduction to upper bidiagonal form.
  for (int i = 1; i <= N; ++i) {
    l = i + 1;
    RV1(i) = scale * g;
    g = 0.0;
    s = 0.0;
    scale = 0.0;
    if (i <= M) {
      for (int k = i; k <= M; ++k) scale += std::fabs(A(k, i));
      if (scale > kZero) {
        for (int k = i; k <= M; ++k) {
          A(k, i) /= scale;
          s += A(k, i) * A(k, i);
        }
        f = A(i, i);
        g = -signOf(std::sqrt(s), f);
        h = f * g - s;
        A(i, i) = f - g;
        if (i != N) {
          for (int j = l; j <= N; ++j) {
            s = 0.0;
            for (int k = i; k <= M; ++k) s += A(k, i) * A(k, j);
            f = s / h;
            for (int k = i; k <= M; ++k) A(k, j) += f * A(k, i);
          }
        }
        for (int k = i; k <= M; ++k) A(k, i) = scale * A(k, i);
      }
    }
    W(i) = scale * g;
    g = 0.0;
    s = 0.0;
    scale = 0.0;
    if (i <= M && i != N) {
      for (int k = l; k <= N; ++k) scale += std::fabs(A(i, k));
      if (scale > kZero) {
        for (int k = l; k <= N; ++k) {
          A(i, k) /= scale;
          s += A(i, k) * A(i, k);
        }
        f = A(i, l);
        g = -signOf(std::sqrt(s), f);
        h = f * g - s;
        A(i, l) = f - g;
        for (int k = l; k <= N; ++k) RV1(k) = A(i, k) / h;
        if (i != M) {
          for (int j = l; j <= M; ++j) {
            s = 0.0;
            for (int k = l; k <= N; ++k) s += A(j, k) * A(i, k);
            for (int k = l; k <= N; ++k) A(j, k) += s * RV1(k);
          }
        }
        for (int k = l; k <= N; ++k) A(i, k) = scale * A(i, k);
      }
    }
  }

  // Accumulation of the right-hand transformations. A row step was applied
  // exactly when its g is non-zero; a step applied to A must be applied to V
  // too, however small g is.
  for (int i = N; i >= 1; --i) {
    if (i < N) {
      if (g != 0.0) {
        for (int j = l; j <= N; ++j) V(j, i) = (A(i, j) / A(i, l)) / g;
        for (int j = l; j <= N; ++j) {
          s = 0.0;
          for (int k = l; k <= N; ++k) s += A(i, k) * V(k, j);
          for (int k = l; k <= N; ++k) V(k, j) += s * V(k, i);
        }
      }
      for (int j = l; j <= N; ++j) {
        V(i, j) = 0.0;
        V(j, i) = 0.0;
      }
    }
    V(i, i) = 1.0;
    g = RV1(i);
    l = i;
  }

  // Accumulation of the left-hand transformations over all N columns. Same
  // rule: W(i) is non-zero exactly when the column step was applied.
  for (int i = N; i >= 1; --i) {
    l = i + 1;
    g = W(i);
    for (int j = l; j <= N; ++j) A(i, j) = 0.0;
    if (g != 0.0) {
      g = 1.0 / g;
      if (i != N) {
        for (int j = l; j <= N; ++j) {
          s = 0.0;
          for (int k = l; k <= M; ++k) s += A(k, i) * A(k, j);
          f = (s / A(i, i)) * g;
          for (int k = i; k <= M; ++k) A(k, j) += f * A(k, i);
        }
      }
      for (int j = i; j <= M; ++j) A(j, i) *= g;
    } else {
      for (int j = i; j <= M; ++j) A(j, i) = 0.0;
    }
    A(i, i) += 1.0;
  }

  // Diagonalisation of the bidiagonal form.
  for (int k = N; k >= 1; --k) {
    for (int its = 1; its <= kMaxIterations; ++its) {
      bool cancel = false;
      int nm = 0;
      for (l = k; l >= 1; --l) {
        nm = l - 1;
        if (std::fabs(RV1(l)) < kZero || l == 1) break;  // RV1(1) is always 0; never read W(0)
        if (std::fabs(W(nm)) < kZero) {
          cancel = true;
          break;
        }
      }
      if (cancel) {
        // W(nm) is zero: rotate RV1(l) away. The superdiagonal entry is
        // updated before the break test, so a chain that stops early leaves
        // a consistent bidiagonal form.
        double c = 0.0;
        s = 1.0;
        for (int i = l; i <= k; ++i) {
          f = s * RV1(i);
          RV1(i) = c * RV1(i);
          if (std::fabs(f) <= kZero) break;
          g = W(i);
          h = hypotenuse(f, g);
          W(i) = h;
          h = 1.0 / h;
          c = g * h;
          s = -(f * h);
          for (int j = 1; j <= M; ++j) {
            const double y = A(j, nm);
            const double z = A(j, i);
            A(j, nm) = (y * c) + (z * s);
            A(j, i) = -(y * s) + (z * c);
          }
        }
      }
      double z = W(k);
      if (l == k) {
        if (z < 0.0) {
          W(k) = -z;
          for (int j = 1; j <= N; ++j) V(j, k) = -V(j, k);
        }
        break;
      }
      if (its == kMaxIterations) stopProgram(kNoConvergenceStop);
      double x = W(l);
      nm = k - 1;
      double y = W(nm);
      g = RV1(nm);
      h = RV1(k);
      f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
      g = std::sqrt(f * f + 1.0);
      f = ((x - z) * (x + z) + h * ((y / (f + signOf(g, f))) - h)) / x;
      double c = 1.0;
      s = 1.0;
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        g = RV1(i);
        y = W(i);
        h = s * g;
        g = c * g;
        z = hypotenuse(f, h);
        RV1(j) = z;
        c = f / z;
        s = h / z;
        f = (x * c) + (g * s);
        g = -(x * s) + (g * c);
        h = y * s;
        y = y * c;
        for (int jj = 1; jj <= N; ++jj) {
          x = V(jj, j);
          z = V(jj, i);
          V(jj, j) = (x * c) + (z * s);
          V(jj, i) = -(x * s) + (z * c);
        }
        z = hypotenuse(f, h);
        W(j) = z;
        if (std::fabs(z) > kZero) {
          z = 1.0 / z;
          c = f * z;
          s = h * z;
        }
        f = (c * g) + (s * y);
        x = -(s * g) + (c * y);
        for (int jj = 1; jj <= M; ++jj) {
          y = A(jj, j);
          z = A(jj, i);
          A(jj, j) = (y * c) + (z * s);
          A(jj, i) = -(y * s) + (z * c);
        }
      }
      RV1(l) = 0.0;
      RV1(k) = f;
      W(k) = x;
    }
  }
}

void SVDBACKSUBSTITUTE(const double* U, const double* W, const double* V, int M, int N, int MP, int NP,
                       const double* B, double* X, double* TMP) {
  if (N < 1) return;
  for (int j = 0; j < N; ++j) {
    double t = 0.0;
    if (std::fabs(W[j]) > kBackSubstituteCut) {
      const double* column = U + static_cast<long>(j) * MP;
      double s = 0.0;
      for (int i = 0; i < M; ++i) s += column[i] * B[i];
      t = s / W[j];
    }
    TMP[j] = t;
  }
  // X(j) = sum_k V(j,k) TMP(k): each X(j) is its own ascending sum, so the
  // sums run side by side with k outermost.
  for (int j = 0; j < N; ++j) X[j] = 0.0;
  for (int k = 0; k < N; ++k) {
    const double* column = V + static_cast<long>(k) * NP;
    const double t = TMP[k];
    for (int j = 0; j < N; ++j) X[j] += column[j] * t;
  }
}

void DECOMPOSESYSTEM(const double* A, const double* WEIGHT, int M, int N, double* SOLNWGT, double* U, double* W,
                     double* V, double* RV1, double& COND) {
  constexpr int ld = MAXMODELROWS;
  for (int k = 0; k < ld * ld; ++k) SOLNWGT[k] = 0.0;
  for (int j = 0; j < ld; ++j) SOLNWGT[j + j * ld] = 1.0;
  double sum = 0.0;
  for (int j = 0; j < M; ++j) {
    const double weight = std::fabs(WEIGHT[j]);
    // 1/(1/w), not w: the reciprocal pair rounds like the weights elsewhere.
    if (weight > 1e-6 && weight < 1e6) SOLNWGT[j + j * ld] = 1.0 / (1.0 / weight);
    sum += SOLNWGT[j + j * ld];
  }
  if (std::fabs(sum) > 1e-7) {
    for (int j = 0; j < M; ++j) SOLNWGT[j + j * ld] /= sum;
  }
  // Each column of the weighted matrix belongs to one thread: the result does
  // not depend on the team size.
#pragma omp parallel for schedule(static)
  for (int col = 0; col < ld; ++col) {
    for (int row = 0; row < ld; ++row) U[row + col * ld] = SOLNWGT[row + row * ld] * A[row + col * ld];
  }
  SVDCMP(U, M, N, ld, ld, W, V, RV1);
  if (N < 1) {
    COND = 0.0;
    return;
  }
  double wmax = std::fabs(W[0]);
  double wmin = std::fabs(W[0]);
  for (int j = 1; j < N; ++j) {
    const double value = std::fabs(W[j]);
    if (value > wmax) wmax = value;
    if (value < wmin) wmin = value;
  }
  COND = wmax / (wmin > 1e-18 ? wmin : 1e-18);
  for (int j = 0; j < N; ++j) {
    if (W[j] < 1e-7 * wmax) W[j] = 0.0;
  }
}

void BACKSUBSTITUTEWEIGHTED(const double* U, const double* W, const double* V, int M, int N, int MP, int NP,
                            const double* SOLNWGT, const double* B, double* TMP, double* X) {
  constexpr int ld = MAXMODELROWS;
  double weighted[ld];
  for (int i = 0; i < ld; ++i) weighted[i] = SOLNWGT[i + i * ld] * B[i];
  SVDBACKSUBSTITUTE(U, W, V, M, N, MP, NP, weighted, X, TMP);
}

}  // namespace tx4
