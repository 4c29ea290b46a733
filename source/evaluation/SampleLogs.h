// The two per-sample steps around a solve in the sample loop: loading the
// log vector the solver sees, and keeping the solved density and velocities
// for the seismic modelling.
#pragma once

#include <cstdint>

#include "evaluation/CandidateView.h"

namespace tx4 {

// LOADSAMPLELOGS: VLOGS (63 values) gets the sample's rows 1..R and
// not-a-number above; rpq (6 values) the sample's rock vector. The sample
// values of the Hashin-Shtrikman rows become their reciprocal forms, and a
// finite observation above 1e-7 in magnitude in a row no mineral can explain
// (no coefficient above 1e-7) becomes 0. `sample` is 1-based. No allocation.
void LOADSAMPLELOGS(const CandidateView& view, std::int32_t sample, double* VLOGS, double* rpq);

// STORESEISMICMODELINPUTS: sets the sample's row of DDCSEISMODELD to 0 and,
// while seismic modelling is on, fills density, P velocity and S velocity
// from the modelled rows DDCOMPCRVS (n values), else the static columns, a
// P velocity else from a compressional slowness as 1e6 / max(1e-7, w) (a
// not-a-number slowness gives not-a-number). A column without a source stays
// 0. Nothing when DDCSEISMODELD does not hold the sample.
void STORESEISMICMODELINPUTS(const OptimisationSettings& settings, const SampleValues& samples, std::int32_t n,
                             const double* DDCOMPCRVS, std::int32_t sample, JobArray<double>& DDCSEISMODELD);

}  // namespace tx4
