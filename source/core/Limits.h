// Size limits of a model, shared by every subsystem and by the device code.
//
// A model has at most MAXMODELROWS rows (log, automatic and synthetic rows
// together) and MAXMODELCOLS mineral columns. A set of rows travels as a
// 64-bit row code, bit i-1 for row i, so the row limit stays below 64. Every
// matrix of the model, the solver and the device is stored in a square plane
// of MAXMODELROWS x MAXMODELCOLS with the row index fastest.
//
// This header depends on nothing but <cstdint> and is compiled by the host
// compiler and by nvcc alike: keep it free of library types.
#pragma once

#include <cstdint>

namespace tx4 {

// A set of model rows: bit i-1 for row i.
using RowCode = std::uint64_t;

inline constexpr int MAXMODELROWS = 63;                      // rows of a model, synthetic rows included
inline constexpr int MAXMODELCOLS = 63;                      // mineral columns of a model
inline constexpr int MAXCOEFFS = MAXMODELROWS * MAXMODELCOLS;  // coefficients of a full plane, 3969
inline constexpr int NUMSYNTHSLOTS = 12;                     // synthetic rock-physics rows, at most
// Special-curve kinds are codes given per model row; their tables have one
// entry per possible code.
inline constexpr int NUMSPECIALKINDS = MAXMODELROWS;
inline constexpr int NUMMODELSLOTS = 4;                      // evaluation slots of the model matrices
inline constexpr int MAXWAVELETSIZE = 1000;                  // seismic wavelet values

static_assert(MAXMODELROWS < 64, "a row code needs one bit per row");
static_assert(MAXMODELROWS == MAXMODELCOLS, "the solver decomposes square 63 x 63 planes");
static_assert(MAXCOEFFS == 3969, "a plane holds 63 x 63 coefficients");
static_assert(NUMSYNTHSLOTS < MAXMODELROWS, "synthetic rows are model rows");

}  // namespace tx4
