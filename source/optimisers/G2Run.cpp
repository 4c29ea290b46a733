/*
 * Runs the genetic search generation by generation, from seeding the generator to handing over the
 * final vector. RUNG2 fixes only the order of calls, and G2Optimiser supplies the steps, which
 * pass data through the shared G2State. DDCPARMSNEW holds the population in work; breeding first
 * saves it in DDCPARMSOLD and ranks it by the DDCINDVFITS of the last evaluation. Mutation,
 * clamping and a possible restart then change DDCPARMSNEW before evaluation scores it and
 * refreshes DDCOPTPARMS. The procedures draw from one stream, so moving, adding or dropping a draw
 * changes the rest of a seeded run.
 */
#include "optimisers/G2Run.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <omp.h>

#include "core/Output.h"
#include "optimisers/LatinHypercube.h"

namespace tx4 {

namespace {

constexpr std::int32_t kDefaultGenerationLimit = 10000;
// Bounds both the evaluation team and the rows DDCEVALPARMS must have, because each thread works
// in a row of its own.
constexpr std::int32_t kEvaluationSlots = 4;

double smallerOf(double a, double b) { return b < a ? b : a; }

// Copies only the rows and columns both tables have, so differing extents are cut off, not
// refused.
void copyTable(const RealTable& from, RealTable& to) {
  auto target = to.view();
  auto source = from.view();
  for (std::int32_t r = 1; r <= source.rows && r <= target.rows; ++r) {
    auto in = source.row(r);
    auto out = target.row(r);
    for (std::size_t k = 0; k < in.size() && k < out.size(); ++k) out[k] = in[k];
  }
}

void copyVectorIntoRow(const std::vector<double>& vector, RealTableView table, std::int32_t row,
                       std::int32_t count) {
  for (std::int32_t k = 1; k <= count; ++k) table(row, k) = vector[static_cast<std::size_t>(k - 1)];
}

// Blocks are filled in list order from the one stream, so reordering a plan changes the numbers
// each block receives.
void fillBlocks(const std::vector<LatinHypercubeBlock>& blocks, G2State& state, UniformSource& rng) {
  for (const auto& b : blocks)
    FILLLATINHYPERCUBE(state.DDCPARMSNEW.view(), state.DDCPARMLIMS.view(), b.first, b.last, b.placement, rng);
}

void requireShape(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(std::string("G2 arrays do not fit: ") + what);
}

}  // namespace

void RUNG2(std::int32_t generationLimit, std::int32_t algorithm, std::int32_t seed, std::int32_t centrality,
           const G2Procedures& procedures, G2RunState& run, G2RandomState& random) {
  const std::int32_t limit = generationLimit < 1 ? kDefaultGenerationLimit : generationLimit;
  // Stored in the run state because the breeding and mutation procedures read it from there; `run`
  // must therefore be the same object they use.
  run.NNCG2CENTRALITY = centrality < 1 ? 1 : (centrality > 100 ? 100 : centrality);
  run.IICG2CURRGEN = 0;
  run.stopped = false;
  seedRandomGenerator(random, algorithm, seed);

  // The limit is at least 1 and the stop flag was just cleared, so one generation is certain to
  // run. A stop takes effect only after that generation has been reported.
  while (run.IICG2CURRGEN < limit && !run.stopped) {
    ++run.IICG2CURRGEN;
    if (run.IICG2CURRGEN == 1) {
      procedures.INITIALIZEFIRSTGENERATION();
    } else {
      procedures.PREPARENEXTGENERATION();
    }
    procedures.MUTATENEWGENERATION();
    procedures.CHECKCONVERGENCEANDRESTART();
    procedures.EVALUATENEWGENR();
    run.stopped = procedures.ISG2FINISHED();
    // The report procedure takes a modifiable reference; passing a copy keeps it from altering the
    // loop counter.
    std::int32_t generation = run.IICG2CURRGEN;
    procedures.REPORTG2GENERATION(generation);
  }
  procedures.FINISHG2();
}

// Checks the extents once, so that the procedures can index without testing. The two population
// tables and the limits must match their column count exactly, while DDCEVALPARMS may be wider
// because evaluation cuts its rows to N. `draws_` points at the member `stream_`, another reason
// the object cannot be copied.
G2Optimiser::G2Optimiser(const G2Options& options, G2State& state, G2Callbacks callbacks, G2RandomState& random)
    : options_(options), state_(state), callbacks_(std::move(callbacks)), random_(random), stream_(random) {
  const std::int32_t P = state.NNCG2POPUL;
  const std::int32_t N = state.NNCG2PARMS;
  const auto atLeast = [](std::size_t size, std::int32_t count) { return size >= static_cast<std::size_t>(count); };
  requireShape(P >= 1 && N >= 1, "population and coefficient count must be at least 1");
  requireShape(state.DDCPARMSNEW.rows() >= P && state.DDCPARMSNEW.cols() == N, "DDCPARMSNEW");
  requireShape(state.DDCPARMSOLD.rows() >= P && state.DDCPARMSOLD.cols() == N, "DDCPARMSOLD");
  requireShape(atLeast(state.DDCINDVFITS.size(), P) && atLeast(state.IICSORTEDINDV.size(), P), "fitness and order");
  requireShape(state.DDCEVALPARMS.rows() >= kEvaluationSlots && state.DDCEVALPARMS.cols() >= N, "DDCEVALPARMS");
  requireShape(state.DDCPARMLIMS.rows() >= N && state.DDCPARMLIMS.cols() == 2, "DDCPARMLIMS");
  requireShape(atLeast(state.DDCPREFPARMS.size(), N) && atLeast(state.DDCOPTPARMS.size(), N), "coefficient vectors");
}

void G2Optimiser::run() {
  RUNG2(state_.NNCG2GENERS, options_.G2_RANDOM_NUMBER_ALGORITHM, options_.G2_RANDOM_NUMBER_SEED,
        options_.G2_AVG_CENTRALITY, procedures(), run_, random_);
}

G2Procedures G2Optimiser::procedures() {
  return {
      [this] { INITIALIZEFIRSTGENERATION(); },
      [this] { PREPARENEXTGENERATION(); },
      [this] { MUTATENEWGENERATION(); },
      [this] { CHECKCONVERGENCEANDRESTART(); },
      [this] { EVALUATENEWGENR(); },
      [this] { return ISG2FINISHED(); },
      [this](std::int32_t& generation) { REPORTG2GENERATION(generation); },
      [this] { FINISHG2(); },
  };
}

// Works by overwriting: uniform values go into every row first, then the preferred vector, its
// moves and the hypercube blocks replace some of them. Row 1 must be set before the moves, which
// read it.
void G2Optimiser::INITIALIZEFIRSTGENERATION() {
  const std::int32_t P = state_.NNCG2POPUL;
  const std::int32_t N = state_.NNCG2PARMS;
  RealTableView population = state_.DDCPARMSNEW.view();
  const RealTable& limits = state_.DDCPARMLIMS;

  RANDOMIZEINDIVIDUALS(population, P, N, limits.view(), 1, P, *draws_);
  copyVectorIntoRow(state_.DDCPREFPARMS, population, 1, N);

  // Moves of the preferred vector by 5% of its distance to each limit, at
  // most 5% of half the range.
  if (P >= 20) {
    for (std::int32_t k = 1; k <= N; ++k) {
      const double p = population(1, k);
      const double lo = limits(k, 1);
      const double hi = limits(k, 2);
      // Example with limits 0 and 10 and p = 2: down = -min(2, 5) x 0.05 = -0.1 and up = min(8, 5)
      // x 0.05 = 0.25. With 40 or more individuals, rows 2 and 3 get 1.9 and 2.25.
      const double half = (hi - lo) * 0.5;
      const double down = smallerOf(p - lo, half) * 5.0 / (-100.0);
      const double up = smallerOf(hi - p, half) * 5.0 / 100.0;
      if (P >= 40) {
        population(2, k) = p + down;
        population(3, k) = p + up;
      } else {
        // With room for one move only, each coefficient takes the larger step, upwards on a tie;
        // the example above gives 2.25. A coefficient lying on a limit thus still moves inwards.
        population(2, k) = std::fabs(down) > up ? p + down : p + up;
      }
    }
  }

  fillFirstGenerationBlocks();
  copyTable(state_.DDCPARMSNEW, state_.DDCPARMSOLD);
  state_.IICG2BESTINDV = 0;
  state_.DDCG2BESTFIT = 0.0;
  // Nothing has been evaluated yet; a restart in this generation copies the
  // best vector, which must then be a vector within the limits.
  for (std::int32_t k = 0; k < N; ++k)
    state_.DDCOPTPARMS[static_cast<std::size_t>(k)] = state_.DDCPREFPARMS[static_cast<std::size_t>(k)];
}

void G2Optimiser::fillFirstGenerationBlocks() {
  const std::int32_t P = state_.NNCG2POPUL;
  // Blocks of type 1 start behind these rows. For P = 30, F is 2: rows 3..10 form one block, rows
  // 11..20 the next, and rows 21..30 keep their uniform values. A type or population size matching
  // no branch leaves the plan empty.
  const std::int32_t T = options_.G2_INITIALIZATION_TYPE;
  // Individuals 1..F have fixed roles: the preferred vector and its moves.
  const std::int32_t F = P < 20 ? 1 : (P < 40 ? 2 : 3);
  std::vector<LatinHypercubeBlock> blocks;
  if (T >= 4 && T <= 20) {
    blocks = fixedSizeBlockPlan(P, T);
  } else if (T == 1 && P >= 15 && P < 30) {
    blocks = {{P / 2 + 1, P, 1}};
  } else if (T == 1 && P >= 30) {
    blocks = {{F + 1, P / 3, 1}, {P / 3 + 1, 2 * P / 3, 3}};
  }
  fillBlocks(blocks, state_, *draws_);
}

void G2Optimiser::PREPARENEXTGENERATION() {
  const std::int32_t P = state_.NNCG2POPUL;
  const std::int32_t N = state_.NNCG2PARMS;
  // Held in 64 bits so that 20 * g and (g - 1) * size below cannot overflow.
  const std::int64_t g = run_.IICG2CURRGEN;
  // The copy must come first, because breeding zeroes DDCPARMSNEW before filling it. The fitness
  // values still belong to these rows, as nothing has been scored since.
  copyTable(state_.DDCPARMSNEW, state_.DDCPARMSOLD);
  SORTINDIVIDUALSBYFITNESS(state_.DDCINDVFITS, state_.IICSORTEDINDV, P);

  // A copy, so the overrides below last for this generation only.
  G2Options settings = options_;
  // In the first generations of a long run with a population of 9 or more,
  // every child is a fresh random individual and the elite grows with g.
  const bool randomFirst = g <= options_.G2_RANDOM_FIRST_GENERS && 20 * g <= options_.GA_NUM_GENERATIONS &&
                           options_.GA_POPULATION_SIZE >= 9;
  if (randomFirst) {
    const std::int64_t size = options_.GA_POPULATION_SIZE;
    std::int64_t keep = options_.G2_MIN_KEEP_INDIVS > 4 ? options_.G2_MIN_KEEP_INDIVS : 4;
    // With size 20 and a configured minimum of at most 4, generation 2 keeps 1 x 20 / 3 = 6 and
    // generation 4 keeps 3 x 20 / 5 = 12. The cap of three quarters, here 15, is applied last and
    // so overrides even a larger configured minimum.
    const std::int64_t grown = (g - 1) * size / (g + 1);
    if (grown > keep) keep = grown;
    if (3 * size / 4 < keep) keep = 3 * size / 4;
    settings.G2_MIN_KEEP_INDIVS = static_cast<std::int32_t>(keep);
    // With the other seven weights at zero, the roulette can only pick re-randomisation.
    settings.G2_SINGLE_XOVER_LIKELY = settings.G2_MULTIPLE_XOVER_LIKELY = settings.G2_UNIFORM_XOVER_LIKELY = 0.0;
    settings.G2_MIXING_COMBO_LIKELY = settings.G2_AVERAGE_COMBO_LIKELY = settings.G2_COMMON_VALUE_COMBO_LIKELY = 0.0;
    settings.G2_COPY_PARENT_LIKELY = 0.0;
    settings.G2_RANDOMIZE_INDIV_LIKELY = 1.0;
  }
  BREEDNEXTGENERATION(settings, state_.DDCPARMSOLD.view(), P, N, state_.DDCPARMSNEW.view(),
                      state_.DDCPARMLIMS.view(), state_.IICSORTEDINDV, run_.NNCG2CENTRALITY, *draws_);

  if (options_.GA_REINTRODUCE_INITIAL_MATRIX != 0) {
    // The draw is made whenever the switch is on, whether or not the vector is placed, so stream
    // use does not depend on the outcome. The row is written before mutation and may still be
    // changed by it.
    if (draws_->next() <= 0.1) copyVectorIntoRow(state_.DDCPREFPARMS, state_.DDCPARMSNEW.view(), P, N);
  }
}

void G2Optimiser::MUTATENEWGENERATION() {
  const std::int32_t P = state_.NNCG2POPUL;
  // Draws a protected share of the population. An average of 0.1 gives a share between 0 and 0.2,
  // hence 0 to 10 protected rows for P = 50. The count is drawn separately from the elite size
  // used in breeding.
  const double f = RANDOMAROUNDAVERAGE(0.0, options_.G2_AVG_KEEP_INDIVS, 1.0, run_.NNCG2CENTRALITY, *draws_);
  std::int32_t keep = nearestInteger(f * static_cast<double>(P));
  const std::int32_t minKeep = options_.G2_MIN_KEEP_INDIVS > 0 ? options_.G2_MIN_KEEP_INDIVS : 0;
  if (keep < minKeep) keep = minKeep;
  // Leaves at least the last row open to mutation, however large the configured minimum is.
  if (P > 1 && keep > P - 1) keep = P - 1;
  if (keep >= P) return;
  MUTATECHILDREN(keep, state_.DDCG2CREEPPROB, state_.DDCG2JUMPPROB, state_.DDCPARMSNEW.view(), P,
                 state_.NNCG2PARMS, state_.DDCPARMLIMS.view(), *draws_);
}

void G2Optimiser::CHECKCONVERGENCEANDRESTART() {
  const std::int32_t P = state_.NNCG2POPUL;
  const std::int32_t N = state_.NNCG2PARMS;
  RealTableView population = state_.DDCPARMSNEW.view();
  for (std::int32_t k = 1; k <= N; ++k) {
    const double lo = state_.DDCPARMLIMS(k, 1);
    const double hi = state_.DDCPARMLIMS(k, 2);
    for (std::int32_t i = 1; i <= P; ++i) {
      double& v = population(i, k);
      // Tested separately because not-a-number fails both comparisons below and would pass through
      // unclamped.
      if (std::isnan(v)) {
        v = hi;
        continue;
      }
      if (v < lo) v = lo;
      if (v > hi) v = hi;
    }
  }
  // A restart writes rows 2 and 3 and redraws from row 4 on, so very small populations are left
  // alone.
  if (options_.GA_USE_MICROGA <= 0 || P <= 4) return;
  if (!MEASUREPOPULATIONCONVERGENCE(options_.G2_SAME_PARM_MAX_REL_DIFF, options_.G2_CONV_POP_MIN_SAME_PARM,
                                    population, P, N, state_.DDCPARMLIMS.view(), 1))
    return;
  if (callbacks_.writeToStdout) FreeRecord("*Converged ").integer(run_.IICG2CURRGEN).emit();
  restartPopulation();
}

// Row 1, around which the population converged, is kept. DDCOPTPARMS still holds the best vector
// of the previous generation, since the current one has not been scored. The blocks come last and
// replace part of the uniform rows; those of type 1 start at row 7 or later, clear of rows 1 to 3.
void G2Optimiser::restartPopulation() {
  const std::int32_t P = state_.NNCG2POPUL;
  const std::int32_t N = state_.NNCG2PARMS;
  RealTableView population = state_.DDCPARMSNEW.view();
  copyVectorIntoRow(state_.DDCOPTPARMS, population, 2, N);
  copyVectorIntoRow(state_.DDCPREFPARMS, population, 3, N);
  RANDOMIZEINDIVIDUALS(population, P, N, state_.DDCPARMLIMS.view(), 4, P, *draws_);

  const std::int32_t T = options_.G2_REINITIALIZATION_TYPE;
  std::vector<LatinHypercubeBlock> blocks;
  if (T >= 4 && T <= 20) {
    blocks = fixedSizeBlockPlan(P, T);
  } else if (T == 1 && P >= 15 && P < 30) {
    blocks = {{P / 2, P, 3}};
  } else if (T == 1 && P >= 30) {
    const std::int32_t first = P / 3;
    // The first block spans at most 13 rows: P = 60 gives rows 20..32 and then 33..60. For P = 30
    // the two-thirds bound applies instead, giving 10..20 and 21..30.
    const std::int32_t last = first + 12 < 2 * P / 3 ? first + 12 : 2 * P / 3;
    blocks = {{first, last, 1}, {last + 1, P, 3}};
  }
  fillBlocks(blocks, state_, *draws_);
}

// The coefficients are copied into the slot's own row, so the fitness callable never receives a
// view of the population. The fitness is stored without a lock because each individual is scored
// by one thread.
void G2Optimiser::evaluateIndividual(std::int32_t individual, std::int32_t slot, std::int32_t& bestRow,
                                     double& bestFitness) {
  const std::int32_t N = state_.NNCG2PARMS;
  auto vector = state_.DDCEVALPARMS.row(slot).first(static_cast<std::size_t>(N));
  auto source = state_.DDCPARMSNEW.row(individual);
  for (std::int32_t k = 0; k < N; ++k) vector[static_cast<std::size_t>(k)] = source[static_cast<std::size_t>(k)];
  const double fitness = callbacks_.fitness(vector, individual, slot);
  state_.DDCINDVFITS[static_cast<std::size_t>(individual - 1)] = fitness;
#pragma omp critical(tx4_g2_best_individual)
  {
    // The test for row 0 lets the first individual in whatever its fitness; otherwise negative or
    // not-a-number values would lose against the initial 0.0.
    if (bestRow == 0 || fitnessIsBetter(fitness, bestFitness)) {
      bestRow = individual;
      bestFitness = fitness;
    }
  }
}

void G2Optimiser::EVALUATEINDIVIDUALSPARALLEL(std::int32_t& bestRow, double& bestFitness) {
  const std::int32_t P = state_.NNCG2POPUL;
  const std::int32_t team = omp_get_num_threads();
  const std::int32_t thread = omp_get_thread_num();
  // The static schedule without chunk size: P div T individuals each, the
  // first P mod T threads one more, in contiguous blocks.
  const std::int32_t share = P / team;
  // For P = 10 and four threads, share and extra are both 2, giving rows 1..3, 4..6, 7..8 and
  // 9..10. With more threads than individuals, a surplus thread gets last = first - 1 and scores
  // nothing.
  const std::int32_t extra = P % team;
  const std::int32_t first = thread * share + (thread < extra ? thread : extra) + 1;
  const std::int32_t last = first + share + (thread < extra ? 1 : 0) - 1;
  const std::int32_t slot = thread + 1;
  for (std::int32_t i = first; i <= last; ++i) evaluateIndividual(i, slot, bestRow, bestFitness);
}

void G2Optimiser::EVALUATENEWGENR() {
  const std::int32_t P = state_.NNCG2POPUL;
  const std::int32_t N = state_.NNCG2PARMS;
  // Discards the previous generation's scores, which breeding has already used for its ranking.
  for (double& fitness : state_.DDCINDVFITS) fitness = -1e100;
  // Starting from no best makes the result that of this generation alone; an earlier, fitter
  // vector is not carried over here. Both variables live outside the parallel region, so the team
  // shares them.
  std::int32_t bestRow = 0;
  double bestFitness = 0.0;

  // More threads than slots would leave some without a row in DDCEVALPARMS.
  const std::int32_t threads = state_.NNCG2EVALTHRDS < kEvaluationSlots ? state_.NNCG2EVALTHRDS : kEvaluationSlots;
  if (threads <= 1) {
    // A team of one on the calling thread. No region is opened, so the
    // sample loop inside each evaluation is the outermost parallel level and
    // a stop raised there unwinds normally.
    EVALUATEINDIVIDUALSPARALLEL(bestRow, bestFitness);
  } else {
#pragma omp parallel num_threads(threads)
    EVALUATEINDIVIDUALSPARALLEL(bestRow, bestFitness);
  }

  // Reached only after the whole team has finished, so the best values can be read without the
  // critical section.
  state_.IICG2BESTINDV = bestRow;
  state_.DDCG2BESTFIT = bestFitness;
  for (double& value : state_.DDCOPTPARMS) value = 0.0;
  if (bestRow >= 1 && bestRow <= P) {
    auto best = state_.DDCPARMSNEW.row(bestRow);
    for (std::int32_t k = 0; k < N; ++k)
      state_.DDCOPTPARMS[static_cast<std::size_t>(k)] = best[static_cast<std::size_t>(k)];
  }
}

void G2Optimiser::REPORTG2GENERATION(std::int32_t& generation) {
  // The report runs before the increment, so a callable reading IICGENERATION sees the number of
  // the generation just scored.
  if (callbacks_.report) callbacks_.report(generation);
  if (callbacks_.IICGENERATION != nullptr) ++*callbacks_.IICGENERATION;
}

void G2Optimiser::FINISHG2() {
  if (callbacks_.finish)
    callbacks_.finish(std::span<const double>(state_.DDCOPTPARMS).first(static_cast<std::size_t>(state_.NNCG2PARMS)),
                      1);
}

}  // namespace tx4
