// Weight sets: samples grouped by their tolerance columns, for the device.
//
// The solver weights each row of a sample by 1 / tolerance. Many samples
// share the same tolerance column, so the weights are kept once per distinct
// column. The sets are the CPU's partition of the samples (the evaluation's
// passes, groupSamplesBySolve): two samples share a set only when their
// tolerances read as the same numbers, bit for bit, on every row with a
// tolerance in the model, so a sample gets the same weights on the device as
// on the CPU. A sample is eligible when every row tolerance is finite and at
// least 1e-11; an ineligible sample belongs to no set (0). Sets are numbered
// in the order of the CPU's groups (the model's tolerances first, then the
// samples that count in the metric, then the others), skipping groups
// without an eligible sample; a set's weights are those the CPU's solver
// uses for its group: 1 / the tolerance as read, or 1 where that is 0.
// Counting and filling share one grouping, so the filling can never find
// more sets than were counted.
#pragma once

#include <cstdint>
#include <span>

#include "core/JobArrays.h"

namespace tx4 {

// GROUPSAMPLESBYTOLERANCES: the number of weight sets among the NNCSAMPLES
// samples of DDCSAMPTOLS over model rows 1..rows, for a model with these
// tolerances (rows entries) and seismic modelling on or off (on, every
// sample is evaluated). Changes nothing.
std::int32_t GROUPSAMPLESBYTOLERANCES(const JobArrays& arrays, std::int32_t rows,
                                      std::span<const double> modelTolerances, bool seismic);

// BUILDWEIGHTSETS: fills IICSAMPWTSET (set of each sample from 1, 0 for an
// ineligible sample) and DDCWTSETS (rows x NNCWTSETS weights), which
// ALLOCATEWEIGHTSETS created for the count above. Nothing is written beyond
// either array.
void BUILDWEIGHTSETS(JobArrays& arrays, std::int32_t rows, std::span<const double> modelTolerances, bool seismic);

}  // namespace tx4
