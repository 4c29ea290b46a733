// Tx4Matrix: singular value decomposition and least-squares back-substitution.
//
// SVDCMP factors an M x N matrix A = U diag(W) V^T by Householder
// bidiagonalisation and implicit-shift QR (Golub-Reinsch, the classic
// textbook loop order). Zero tests are absolute (1e-9), the singular values
// come out unsorted, and the order is part of the solver's contract: the pivot
// choice of a column elimination reads them by column number.
//
// All arrays are column-major with a caller-given leading dimension; the
// routines keep no state and allocate nothing, so they run concurrently on
// separate arrays. A decomposition that does not converge stops the process
// with status 50001.
#pragma once

namespace tx4 {

// Decomposes A in place. A: leading dimension MP, at least N columns; holds
// the M x N matrix on entry and U on return. With M < N the caller supplies
// MP >= N with rows M+1..N zero (they receive scratch values). W: N singular
// values (>= 0, unsorted). V: leading dimension NP, N x N right factor.
// RV1: N entries of work space. N < 1 returns at once. Stops with 50001
// after 30 iterations without convergence of one singular value.
void SVDCMP(double* A, int M, int N, int MP, int NP, double* W, double* V, double* RV1);

// Minimum-norm solution X = V diag(1/W) U^T B, dropping every W(j) with
// |W(j)| <= 1e-8. U: leading dimension MP, M rows used; V: leading dimension
// NP; B: M entries; X and TMP: N entries each (TMP is overwritten). Both sums
// run in ascending index order.
void SVDBACKSUBSTITUTE(const double* U, const double* W, const double* V, int M, int N, int MP, int NP,
                       const double* B, double* X, double* TMP);

// Weighted decomposition of the M x N matrix A (63 x 63 storage): row j is
// scaled by |WEIGHT(j)| when that lies in (1e-6, 1e6) (else by 1), the M
// weights normalised to sum 1 when their sum exceeds 1e-7, and the scaled
// matrix decomposed. SOLNWGT: out, the diagonal weight matrix. U, V: out,
// 63 x 63. W: out, 63 entries, values below 1e-7 * max(W) set to 0. RV1: 63
// entries of work. COND: out, max|W| / max(1e-18, min|W|), 0 when N < 1.
void DECOMPOSESYSTEM(const double* A, const double* WEIGHT, int M, int N, double* SOLNWGT, double* U, double* W,
                     double* V, double* RV1, double& COND);

// Solves with a DECOMPOSESYSTEM result: B (63 entries) is scaled by the
// diagonal of SOLNWGT and handed to SVDBACKSUBSTITUTE. TMP and X: N entries.
void BACKSUBSTITUTEWEIGHTED(const double* U, const double* W, const double* V, int M, int N, int MP, int NP,
                            const double* SOLNWGT, const double* B, double* TMP, double* X);

}  // namespace tx4
