// The fitness of a candidate coefficient vector and its "*Individual "
// record.
//
// The candidate's mean metric, from the sample loop, is multiplied by a
// penalty multiplier that starts at 1: coefficients close to their limits
// (entries 10 and 11) and an ill-conditioned model (entries 12 and 13)
// multiply it by their penalty values. With seismic modelling on, a poor
// correlation of the synthetic with the recorded seismic trace adds to the
// metric sum (entries 14 and 15). Of the penalised mean metric a, the
// fitness is 2e9 - a (larger is better) and the score a rating from about
// 3e-3 to nearly 10: 0.66741 (log10 2.02e9 - log10 a), a clamped to
// [2.1e-6, 2e9].
#pragma once

#include <cstdint>
#include <span>

#include "evaluation/EvaluationContext.h"

namespace tx4 {

// APPLYCOEFFICIENTLIMITPENALTY: for each coefficient k = 1..NNCCOEFFS whose
// limits lie more than 0.001 apart, the distance b to the nearer limit in
// percent of the range; entry 10 multiplies by its value when b is below its
// threshold (along a ramp from 1.02 T when interpolating), entry 11 likewise
// from 1.1 T. Coefficients beyond nparm count as missing.
void APPLYCOEFFICIENTLIMITPENALTY(std::int32_t nparm, std::span<const double> DDPARMS, double& multiplier,
                                  const OptimisationSettings& settings);

// APPLYMODELMATRIXPENALTY: entries 12 and 13 on L = log10(max(x, 0.1)) of
// the condition number x (not-a-number counts as 0.1), ramped from 0.98 T
// and 0.9 T when interpolating.
void APPLYMODELMATRIXPENALTY(double x, double& multiplier, const OptimisationSettings& settings);

// The score of a penalised mean metric a; not-a-number stays not-a-number.
double scoreOfMeanMetric(double a);

// COMPUTEFITNESS: with seismic modelling on (and its services present) the
// synthetic traces are modelled and correlated, entries 14 and 15 whose
// thresholds exceed the correlation add NNCSAMPLES x their value to sum and
// their quality value to psum, and DDCBESTSEISCORR keeps the best
// correlation. Returns 2e9 - a with a = sum x multiplier / NNCMTRCSAMPLES;
// score receives the score of a.
double COMPUTEFITNESS(EvaluationContext& context, double& sum, double& psum, double multiplier, double& score);

// EVALUATEMODEL: the fitness of the first nparm coefficients of DDPARMS,
// built and evaluated in `slot` (1..4). While CONTROL_WRITE_TO_STDOUT is on
// writes one "*Individual " record tagged with IICGENERATION and
// `individual`. Not-a-number when no sample counts.
double EVALUATEMODEL(EvaluationContext& context, std::int32_t nparm, std::span<const double> DDPARMS,
                     std::int32_t individual, std::int32_t slot);

// The "*Individual " line: generation and individual in 8 columns, then
// AdaptiveReal values of the five progress values, the nC mean fractions
// and the coefficients of the log rows (row by row), then one blank.
std::string individualRecordLine(std::int32_t generation, std::int32_t individual,
                                 std::span<const double> DDPROGERRORS, std::span<const double> DDAVGFRACS,
                                 const OptimisationSettings& settings, std::int32_t slot);

}  // namespace tx4
