// Weight sets: samples grouped by equal tolerance columns.
//
// The solver weights each row of a sample by 1 / tolerance. Many samples
// share the same tolerance column, so the weights are kept once per distinct
// column. A sample is eligible when every row tolerance is finite and at
// least 1e-11; two columns match when they agree row by row to rounding
// (sameWithinRounding, the rule by which the CPU's solver shares its
// tolerances, with the factor 1).
// Sets are numbered in the order of their first sample, each sample is
// compared with the first sample of each set, and a set's weights are the
// reciprocals of its first sample's tolerances. Counting and filling share
// one grouping, so the filling can never find more sets than were counted.
#pragma once

#include <cstdint>

#include "core/JobArrays.h"

namespace tx4 {

// GROUPSAMPLESBYTOLERANCES: the number of weight sets among the NNCSAMPLES
// samples of DDCSAMPTOLS over model rows 1..rows. Changes nothing.
std::int32_t GROUPSAMPLESBYTOLERANCES(const JobArrays& arrays, std::int32_t rows);

// BUILDWEIGHTSETS: fills IICSAMPWTSET (set of each sample from 1, 0 for an
// ineligible sample) and DDCWTSETS (rows x NNCWTSETS weights), which
// ALLOCATEWEIGHTSETS created for the count above. Nothing is written beyond
// either array.
void BUILDWEIGHTSETS(JobArrays& arrays, std::int32_t rows);

}  // namespace tx4
