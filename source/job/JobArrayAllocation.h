// Allocation and release of one optimisation's job arrays.
//
// Each ALLOCATE routine creates its group of arrays in `arrays` and returns
// true when all were created, false at the first failure (the allocation
// seam refused the routine, the sizes do not fit in memory or in the job
// arrays' budget, or an array exists already); arrays created before a
// failure stay until RELEASEJOBARRAYS.
#pragma once

#include <cstdint>

#include "core/JobArrays.h"

namespace tx4 {

// Sizes of the allocation routines, taken from the job-level counts.
struct JobArraySizes {
  std::int32_t rows = 0;            // R = NNCMDLROWS (log, automatic and synthetic rows)
  std::int32_t staticColumns = 0;   // S = STATIC_NUM_COLS
  std::int32_t wells = 0;           // W = INPUT_WELL_COUNT
  std::int32_t coefficients = 0;    // K = NNCCOEFFS
};

bool ALLOCATESAMPLEARRAYS(JobArrays& arrays, std::int64_t n, const JobArraySizes& sizes);
bool ALLOCATESEISMICSAMPLES(JobArrays& arrays, std::int64_t n);
bool ALLOCATEWEIGHTSETS(JobArrays& arrays, const JobArraySizes& sizes);
bool ALLOCATETIMEDEPTHARRAYS(JobArrays& arrays);
bool ALLOCATECOEFFICIENTARRAYS(JobArrays& arrays, const JobArraySizes& sizes);
bool ALLOCATEDISCRETEGAARRAYS(JobArrays& arrays, const JobArraySizes& sizes);
// The mineral histogram is never kept: creates nothing and succeeds.
bool ALLOCATEMINERALHISTO(JobArrays& arrays, std::int64_t n);
// Releases every array that exists and clears the counts.
void RELEASEJOBARRAYS(JobArrays& arrays);

}  // namespace tx4
