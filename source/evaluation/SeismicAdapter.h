// Seismic modelling on the job's arrays: the views of the optimisation's
// settings and job arrays that the seismic unit works on, and the services
// that the fitness and the result writer call while SEISMIC_MODEL_AMPLITUDE
// is on.
//
// The views are taken afresh on every call, so the services stay valid when
// the job arrays are created, released and created again for the next
// optimisation; they only need the settings and arrays themselves to outlive
// them. Arrays that do not exist are seen as empty: the modelling then
// writes nothing and the correlation finds no pairs.
#pragma once

#include "evaluation/EvaluationContext.h"
#include "core/JobArrays.h"
#include "core/Settings.h"
#include "seismic/Tx4Seismic.h"

namespace tx4 {

// IICWELLINFO with INPUT_WELL_COUNT rows in use.
SeismicWellTable seismicWellTable(const OptimisationSettings& settings, const JobArrays& arrays);

// The per-sample arrays over the NNCSAMPLES stored samples: rows of the well
// table that reach beyond them are skipped by the unit.
SeismicTraceArrays seismicTraceArrays(JobArrays& arrays);

// SEISMIC_WAVELET_SIZE, SEISMIC_SAMPLE_INTERVAL, DDCWAVELETVALS and the two
// settings that are kept without influence.
SeismicModelSettings seismicModelSettings(const OptimisationSettings& settings);

// The time-depth work arrays as created for the largest well
// (NNCMAXDPTHSAMPS, NNCMAXTRACELEN and NNCSPLNEXTENT rows).
SeismicWorkArrays seismicWorkArrays(JobArrays& arrays);

// MODELSEISMIC on the job's arrays: writes DDCSEISOUTPUT and DDCSEISRPP over
// every well's samples.
void modelJobSeismic(const OptimisationSettings& settings, JobArrays& arrays);

// CORRELATESEISMIC on the job's recorded and synthetic traces.
SeismicCorrelation correlateJobSeismic(const OptimisationSettings& settings, const JobArrays& arrays);

// The services of the evaluation: modelSeismic runs modelJobSeismic,
// correlateSeismic returns r of correlateJobSeismic (-999 with 10 pairs or
// fewer, not-a-number when a trace has no spread, as with a flat synthetic).
SeismicServices makeSeismicServices(OptimisationSettings& settings, JobArrays& arrays);
inline SeismicServices makeSeismicServices(EvaluationContext& ctx) {
  return makeSeismicServices(ctx.settings, ctx.arrays);
}

}  // namespace tx4
