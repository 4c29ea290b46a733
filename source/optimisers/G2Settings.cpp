/*
 * Prepares one G2 run: copies a problem into G2State, sizes the population arrays and forces the
 * settings into usable ranges. loadG2Problem has to come first, since the allocation takes its
 * dimensions from the counts it stores and CHECKG2SETTINGS reorders the limits it copies. The
 * check changes both the options and the state in place. Failures surface in three ways:
 * mismatched input lengths throw, a refused or failed allocation returns false, and an unusable
 * setup ends the job through failJob.
 */
#include "optimisers/G2Settings.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/JobArrays.h"
#include "core/Output.h"
#include "core/Stop.h"

namespace tx4 {

namespace {

// max(value, low) where a not-a-number value takes the bound.
double atLeast(double value, double low) { return (std::isnan(value) || value < low) ? low : value; }

// min(max(value, low), high), the lower bound applied first; a
// not-a-number value takes the lower bound.
double clampSetting(double value, double low, double high) {
  // The not-a-number case has to be settled here, because the comparison below is false for such a
  // value and would let it through.
  const double raised = atLeast(value, low);
  return raised > high ? high : raised;
}

// Crossed bounds (high < low) are permitted and give high, whereas std::clamp requires low <=
// high. For example, value 5 with bounds 1 and 0 gives 0.
std::int32_t clampCount(std::int32_t value, std::int32_t low, std::int32_t high) {
  const std::int32_t raised = value < low ? low : value;
  return raised > high ? high : raised;
}

[[noreturn]] void stopWithError(std::string_view message, int status, bool writeToStdout) {
  failJob(writeToStdout, status, FreeRecord(message));
}

}  // namespace

void loadG2Problem(G2State& state, const G2Options& options, std::span<const double> lower,
                   std::span<const double> upper, std::span<const double> preferred) {
  // Tested before anything is stored, so a mismatch leaves the state untouched, and the loop below
  // can index both limit spans by the preferred vector's length.
  if (lower.size() != preferred.size() || upper.size() != preferred.size())
    throw std::invalid_argument("G2 limits and preferred vector differ in length");
  const auto count = static_cast<std::int32_t>(preferred.size());
  state.NNCG2GENERS = options.GA_NUM_GENERATIONS;
  state.NNCG2POPUL = options.GA_POPULATION_SIZE;
  state.NNCG2PARMS = count;
  state.DDCG2CREEPPROB = options.GA_CREEP_PROBABILITY;
  state.DDCG2JUMPPROB = options.GA_JUMP_PROBABILITY;
  state.DDCPARMLIMS.resize(count, 2);
  state.DDCPREFPARMS.assign(preferred.begin(), preferred.end());
  for (std::int32_t i = 1; i <= count; ++i) {
    // The table counts from 1 and the spans from 0, hence the i - 1.
    state.DDCPARMLIMS(i, 1) = lower[static_cast<std::size_t>(i - 1)];
    state.DDCPARMLIMS(i, 2) = upper[static_cast<std::size_t>(i - 1)];
  }
}

bool ALLOCATECONTINUOUSGAARRAYS(G2State& state) {
  const std::int32_t rows = state.NNCG2POPUL > 1 ? state.NNCG2POPUL : 1;
  const std::int32_t cols = state.NNCG2PARMS > 0 ? state.NNCG2PARMS : 0;
  if (allocationRefused("ALLOCATECONTINUOUSGAARRAYS")) return false;
  // Two populations, four evaluation rows, the fitness, the order and the best.
  const long double R = rows, C = cols;
  // The long double operands keep the products from overflowing 32-bit integers. With 8-byte
  // doubles, P = 100 and N = 20 give 4200 doubles and 100 integers, 34000 bytes.
  if (!jobArrayBudgetAllows(sizeof(double) * (2 * R * C + 4 * C + R + C) + sizeof(std::int32_t) * R)) return false;
  try {
    state.DDCPARMSNEW.resize(rows, cols);
    state.DDCPARMSOLD.resize(rows, cols);
    state.DDCEVALPARMS.resize(4, cols);
    state.DDCINDVFITS.assign(static_cast<std::size_t>(rows), 0.0);
    state.IICSORTEDINDV.assign(static_cast<std::size_t>(rows), 0);
    state.DDCOPTPARMS.assign(static_cast<std::size_t>(cols), 0.0);
  } catch (const std::bad_alloc&) {
    // Nothing is rolled back: arrays sized before the failure keep their new size, so after false
    // the dimensions need not agree with each other.
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

void CHECKG2SETTINGS(G2Options& o, G2State& state, bool writeToStdout) {
  // Must precede the clamp of G2_RANDOM_FIRST_GENERS, whose upper bound is a quarter of this
  // count.
  if (state.NNCG2GENERS < 1) state.NNCG2GENERS = 1;
  if (state.NNCG2POPUL < 1) state.NNCG2POPUL = 1;
  if (state.NNCG2PARMS < 1) stopWithError("*** TX4 Error: No parameters to optimize.", 60001, writeToStdout);

  if (o.G2_MIN_KEEP_INDIVS < 0) o.G2_MIN_KEEP_INDIVS = 0;
  o.G2_CONV_POP_MIN_SAME_PARM = clampSetting(o.G2_CONV_POP_MIN_SAME_PARM, 0.5, 0.9999);
  o.G2_AVG_KEEP_INDIVS = clampSetting(o.G2_AVG_KEEP_INDIVS, 0.0, 1.0);
  o.G2_SINGLE_XOVER_LIKELY = atLeast(o.G2_SINGLE_XOVER_LIKELY, 0.0);
  o.G2_AVG_USE_INDIVS = clampSetting(o.G2_AVG_USE_INDIVS, 0.0, 1.0);
  o.G2_TWO_CHILD_PROB = clampSetting(o.G2_TWO_CHILD_PROB, 0.0, 1.0);
  // These two clamps act on the state's copies; the GA_ values in the options stay as the caller
  // gave them.
  state.DDCG2CREEPPROB = clampSetting(state.DDCG2CREEPPROB, 0.0, 1.0);
  state.DDCG2JUMPPROB = clampSetting(state.DDCG2JUMPPROB, 0.0, 1.0);
  o.G2_SAME_PARM_MAX_REL_DIFF = clampSetting(o.G2_SAME_PARM_MAX_REL_DIFF, 0.0001, 0.5);
  if (o.G2_MIN_USE_INDIVS < 1) o.G2_MIN_USE_INDIVS = 1;
  o.G2_AVG_CENTRALITY = clampCount(o.G2_AVG_CENTRALITY, 1, 10);
  // Lower bound first: with fewer than 4 generations the upper bound 0 wins.
  o.G2_RANDOM_FIRST_GENERS = clampCount(o.G2_RANDOM_FIRST_GENERS, 1, state.NNCG2GENERS / 4);
  o.G2_MULTIPLE_XOVER_LIKELY = atLeast(o.G2_MULTIPLE_XOVER_LIKELY, 0.0);
  o.G2_UNIFORM_XOVER_LIKELY = atLeast(o.G2_UNIFORM_XOVER_LIKELY, 0.0);
  o.G2_MIXING_COMBO_LIKELY = atLeast(o.G2_MIXING_COMBO_LIKELY, 0.0);
  o.G2_AVERAGE_COMBO_LIKELY = atLeast(o.G2_AVERAGE_COMBO_LIKELY, 0.0);
  o.G2_COMMON_VALUE_COMBO_LIKELY = atLeast(o.G2_COMMON_VALUE_COMBO_LIKELY, 0.0);
  o.G2_COPY_PARENT_LIKELY = atLeast(o.G2_COPY_PARENT_LIKELY, 0.0);
  o.G2_RANDOMIZE_INDIV_LIKELY = atLeast(o.G2_RANDOMIZE_INDIV_LIKELY, 0.0);

  // Every weight has been raised to at least 0 by now, so a negative one cannot cancel another,
  // and a not-a-number one cannot slip past the comparison below.
  state.DDCG2LIKESUM = o.G2_SINGLE_XOVER_LIKELY + o.G2_MULTIPLE_XOVER_LIKELY + o.G2_UNIFORM_XOVER_LIKELY +
                       o.G2_MIXING_COMBO_LIKELY + o.G2_AVERAGE_COMBO_LIKELY + o.G2_COMMON_VALUE_COMBO_LIKELY +
                       o.G2_COPY_PARENT_LIKELY + o.G2_RANDOMIZE_INDIV_LIKELY;
  if (state.DDCG2LIKESUM < 0.0001) stopWithError("*** TX4 Error: No combinations allowed.", 60002, writeToStdout);

  o.G2_SINGLE_XOVER_AVG_FIRST = clampSetting(o.G2_SINGLE_XOVER_AVG_FIRST, 0.0, 1.0);
  // The upper bound is applied last and wins: below 3 coefficients the value
  // ends below 1.
  o.G2_MULTIPLE_XOVER_AVG_PTS = clampSetting(o.G2_MULTIPLE_XOVER_AVG_PTS, 1.0, state.NNCG2PARMS / 3.0);
  o.G2_UNIFORM_XOVER_AVG_FIRST = clampSetting(o.G2_UNIFORM_XOVER_AVG_FIRST, 0.0, 1.0);
  o.G2_UNIFORM_XOVER_MIX_PROB = clampSetting(o.G2_UNIFORM_XOVER_MIX_PROB, 0.0, 1.0);
  o.G2_MIXING_COMBO_AVG_FIRST = clampSetting(o.G2_MIXING_COMBO_AVG_FIRST, 0.0, 1.0);
  o.G2_AVERAGE_COMBO_AVG_FIRST = clampSetting(o.G2_AVERAGE_COMBO_AVG_FIRST, 0.0, 1.0);
  o.G2_COMMON_VALUE_REL_DIFF_LIM = clampSetting(o.G2_COMMON_VALUE_REL_DIFF_LIM, 0.0, 1.0);

  // Order each coefficient's limits and move the preferred value inside them.
  // Comparisons leave a not-a-number limit where it is, and a preferred value
  // is only moved against limits that are numbers.
  for (std::int32_t i = 1; i <= state.NNCG2PARMS; ++i) {
    double& lower = state.DDCPARMLIMS(i, 1);
    double& upper = state.DDCPARMLIMS(i, 2);
    // The swap works through references, so the table itself is reordered, and it must come before
    // the two moves. Limits 5 and 2 with preferred value 7 become 2 and 5, and the preferred value
    // becomes 5.
    if (upper < lower) std::swap(lower, upper);
    double& preferred = state.DDCPREFPARMS[static_cast<std::size_t>(i - 1)];
    if (preferred < lower) preferred = lower;
    if (preferred > upper) preferred = upper;
  }
}

}  // namespace tx4
