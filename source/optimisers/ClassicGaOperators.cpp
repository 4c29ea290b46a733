#include "optimisers/ClassicGaOperators.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "optimisers/G2Operators.h"

namespace tx4 {

namespace {

std::size_t toSize(std::int32_t i) { return static_cast<std::size_t>(i); }

void copyRow(const GaBitTable& from, std::int32_t fromRow, GaBitTable& to, std::int32_t toRow) {
  const auto source = from.row(fromRow);
  std::copy(source.begin(), source.end(), to.row(toRow).begin());
}

// Largest table of squared step fractions kept for niching (entries).
constexpr std::size_t kNicheTableLimit = std::size_t{1} << 20;

}  // namespace

ClassicGaRun::ClassicGaRun(RunGaArguments& args, UniformSource& draws) : args_(args), draws_(draws) {
  state = gaRunStateFromArguments(args);
  const std::int32_t n = args.parameterCount > 0 ? args.parameterCount : 0;
  const std::size_t size = toSize(n);
  if (args.limits.size() < 2 * size || args.steps.size() < size || args.preferred.size() < size)
    throw std::invalid_argument("RUNGA: a parameter array is shorter than the parameter count");
  layout.parameterCount = n;
  layout.limits = {args.limits.data(), n};
  layout.steps = args.steps.first(size);
  layout.NNPARMBITS.assign(size, 0);
  BBNICHEPARM.assign(size, 0);
  DDPARMVALS.assign(size, 0.0);

  CHECKGASETTINGS(state, args.parameterCount, layout.limits, args.preferred, args.steps, BBNICHEPARM);
  const GaParameterBits bits = COMPUTEPARAMETERBITS(args.parameterCount, args.steps, layout.NNPARMBITS);
  state.NNCGABITS = bits.NNCGABITS;
  state.BBCGAFIXCODES = bits.BBCGAFIXCODES;
  layout.NNCGABITS = bits.NNCGABITS;
  layout.BBCGAFIXCODES = bits.BBCGAFIXCODES;
  computeBitOffsets(layout);
  // The limits and step counts are final here; INITIALIZEPOPULATION
  // computes the same widths again as its first step.
  computeStepWidths(layout);

  const std::int32_t P = state.NNCGAPOPUL;
  const std::int32_t B = state.NNCGABITS;
  // The two generations first: with a large population they are by far the
  // largest arrays, and a run too large for memory fails before the others
  // have been allocated and filled.
  IICURRGENER.resize(P, B);
  IINEXTGENER.resize(P, B);
  DDCURRFITNESS.assign(toSize(P), 0.0);
  IIBESTINDVD.resize(1, B);
  IIPREFINDVD.resize(1, B);
  swapRow_.assign(toSize(B), 0);
  if (state.BBCGANICHING) {
    IIPARMVALSTEPS.assign(toSize(P) * size, 0);
    nicheCounts_.assign(toSize(P), 0.0);
    std::size_t tableSize = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      if (BBNICHEPARM[toSize(i)] == 0 || layout.steps[toSize(i)] <= 2) continue;
      nicheParameters_.push_back(i);
      nicheSquareOffsets_.push_back(tableSize);
      tableSize += toSize(layout.steps[toSize(i)]) + 1;
    }
    nicheIndices_.assign(toSize(P) * nicheParameters_.size(), 0);
    // ((i - j) / s)^2 depends only on |i - j| (the division is symmetric in
    // sign), so for moderate step counts it is looked up, the same double.
    if (tableSize <= kNicheTableLimit) {
      nicheSquares_.resize(tableSize);
      for (std::size_t q = 0; q < nicheParameters_.size(); ++q) {
        const std::int32_t s = layout.steps[toSize(nicheParameters_[q])];
        for (std::int32_t d = 0; d <= s; ++d) {
          const double fraction = static_cast<double>(d) / s;
          nicheSquares_[nicheSquareOffsets_[q] + toSize(d)] = fraction * fraction;
        }
      }
    }
  }
}

void ClassicGaRun::decodeInto(const GaBitTable& population, std::int32_t k) {
  DECODEINDIVIDUAL(layout, population.row(k), DDPARMVALS);
}

void ClassicGaRun::repairChild(GaBitTable& population, std::int32_t k) {
  decodeInto(population, k);
  REPAIRINDIVIDUAL(layout, DDPARMVALS, population.row(k), draws_);
}

void ClassicGaRun::randomizeIndividual(GaBitTable& population, std::int32_t k) {
  for (std::int8_t& bit : population.row(k)) bit = draws_.next() >= 0.5 ? 1 : 0;
  if (state.BBCGAFIXCODES) repairChild(population, k);
}

void ClassicGaRun::INITIALIZEPOPULATION(G2RandomState& random) {
  computeStepWidths(layout);
  selectRandomAlgorithm(random, state.IICGARANDALGO);
  drawUniform(random, state.IICGASEED);  // leaves 1 in the seed word when it reseeds
  RANDOMIZEPOPULATION(IICURRGENER);
  if (state.BBCGAREINTRO) {
    ENCODEPREFERREDINDIVIDUAL(layout, args_.preferred, IIPREFINDVD);
    copyRow(IIPREFINDVD, 1, IICURRGENER, 1);
  }
}

void ClassicGaRun::RANDOMIZEPOPULATION(GaBitTable& population) {
  population.resize(state.NNCGAPOPUL, state.NNCGABITS);
  for (std::int32_t k = 1; k <= state.NNCGAPOPUL; ++k) randomizeIndividual(population, k);
}

void ClassicGaRun::EVALUATEPOPULATION(const GaFitnessFunction& fitness) {
  for (std::int32_t k = 1; k <= state.NNCGAPOPUL; ++k) {
    decodeInto(IICURRGENER, k);
    DDCURRFITNESS[toSize(k - 1)] = fitness(layout.parameterCount, DDPARMVALS, k, 1);
  }
}

std::int32_t ClassicGaRun::bestIndividual() const {
  std::int32_t best = 1;
  for (std::int32_t k = 2; k <= state.NNCGAPOPUL; ++k)
    if (fitnessIsBetter(DDCURRFITNESS[toSize(k - 1)], DDCURRFITNESS[toSize(best - 1)])) best = k;
  return best;
}

std::int32_t ClassicGaRun::keepBestIndividual() {
  const std::int32_t best = bestIndividual();
  copyRow(IICURRGENER, best, IIBESTINDVD, 1);
  decodeInto(IIBESTINDVD, 1);
  return best;
}

void ClassicGaRun::breedChildren() {
  // 64-bit positions: j + 4 and k + C must not overflow for any P.
  const std::int64_t P = state.NNCGAPOPUL;
  const std::int64_t C = state.NNCGACHILDREN;
  std::int64_t child = 1;
  std::int64_t j = 1;
  for (std::int64_t mating = 1; mating <= (P + C - 1) / C; ++mating) {
    if (j + 3 > P) {
      SHUFFLEPOPULATION();
      j = 1;
    }
    const auto [mate1, mate2] = TOURNAMENTSELECT(static_cast<std::int32_t>(j));
    j += 4;
    CROSSOVERGENERATION(static_cast<std::int32_t>(child), mate1, mate2);
    child += C;
  }
}

void ClassicGaRun::breedNextGeneration(std::int32_t generation) {
  if (state.BBCGANICHING) APPLYNICHING();
  SHUFFLEPOPULATION();
  breedChildren();
  if ((state.BBCGAJUMP || state.BBCGACREEP) && !state.BBCGAMICRO) MUTATEGENERATION();
  if (state.BBCGAMICRO) CHECKMICROGACONVERGENCE();
  ADVANCEGENERATION(generation + 1);
}

template <bool kTable>
void ClassicGaRun::accumulateNicheCounts(std::int32_t nn) {
  const std::int32_t P = state.NNCGAPOPUL;
  const std::size_t width = nicheParameters_.size();
  const double population = static_cast<double>(P);
  const std::int32_t* indices = nicheIndices_.data();
  // The squared step fraction of niche parameter q for indices a and b, as
  // ((a - b) / s)^2 in doubles.
  const auto term = [&](std::size_t q, std::int32_t a, std::int32_t b) {
    const std::int32_t d = a - b;
    if constexpr (kTable) {
      return nicheSquares_[nicheSquareOffsets_[q] + toSize(d < 0 ? -d : d)];
    } else {
      const double fraction = static_cast<double>(d) / layout.steps[toSize(nicheParameters_[q])];
      return fraction * fraction;
    }
  };
  const auto share = [&](std::int32_t k, std::int32_t l, double sumOfSquares) {
    const double d = std::sqrt(sumOfSquares) / nn;
    if (!(d < 0.1)) return;
    const double m = (1.0 - d / 0.1) / population;
    nicheCounts_[toSize(k - 1)] += m;
    nicheCounts_[toSize(l - 1)] += m;
  };
  // The distance is symmetric, so each pair is measured once and its share
  // added to both counts; row k's count still receives its terms in the
  // order l = 1..P. Each sum runs over the parameters in order; four pairs
  // are summed side by side, which changes no sum but lets them overlap.
  for (std::int32_t k = 1; k <= P; ++k) {
    const std::int32_t* a = indices + toSize(k - 1) * width;
    nicheCounts_[toSize(k - 1)] += 1.0 / population;  // d = 0 with itself
    std::int32_t l = k + 1;
    for (; l + 3 <= P; l += 4) {
      const std::int32_t* b0 = indices + toSize(l - 1) * width;
      const std::int32_t* b1 = b0 + width;
      const std::int32_t* b2 = b1 + width;
      const std::int32_t* b3 = b2 + width;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (std::size_t q = 0; q < width; ++q) {
        s0 += term(q, a[q], b0[q]);
        s1 += term(q, a[q], b1[q]);
        s2 += term(q, a[q], b2[q]);
        s3 += term(q, a[q], b3[q]);
      }
      share(k, l, s0);
      share(k, l + 1, s1);
      share(k, l + 2, s2);
      share(k, l + 3, s3);
    }
    for (; l <= P; ++l) {
      const std::int32_t* b = indices + toSize(l - 1) * width;
      double sumOfSquares = 0.0;
      for (std::size_t q = 0; q < width; ++q) sumOfSquares += term(q, a[q], b[q]);
      share(k, l, sumOfSquares);
    }
  }
}

void ClassicGaRun::APPLYNICHING() {
  const std::int32_t P = state.NNCGAPOPUL;
  const std::size_t n = toSize(layout.parameterCount);
  const auto nn = static_cast<std::int32_t>(std::count_if(BBNICHEPARM.begin(), BBNICHEPARM.end(),
                                                          [](std::int8_t flag) { return flag != 0; }));
  if (nn < 1) return;
  COUNTPARAMETERSTEPS(layout, IICURRGENER, P, IIPARMVALSTEPS);
  const std::size_t width = nicheParameters_.size();
  for (std::size_t k = 0; k < toSize(P); ++k)
    for (std::size_t q = 0; q < width; ++q)
      nicheIndices_[k * width + q] = IIPARMVALSTEPS[k * n + toSize(nicheParameters_[q])];
  std::fill(nicheCounts_.begin(), nicheCounts_.end(), 0.0);
  if (nicheSquares_.empty()) {
    accumulateNicheCounts<false>(nn);
  } else {
    accumulateNicheCounts<true>(nn);
  }
  for (std::int32_t k = 1; k <= P; ++k) {
    const double m = nicheCounts_[toSize(k - 1)];
    if (m > 1e-7) DDCURRFITNESS[toSize(k - 1)] /= m;
  }
}

void ClassicGaRun::swapIndividuals(std::int32_t a, std::int32_t b) {
  // Whole rows through a scratch row: block copies instead of a byte loop.
  const auto rowA = IICURRGENER.row(a);
  const auto rowB = IICURRGENER.row(b);
  std::copy(rowA.begin(), rowA.end(), swapRow_.begin());
  std::copy(rowB.begin(), rowB.end(), rowA.begin());
  std::copy(swapRow_.begin(), swapRow_.end(), rowB.begin());
  std::swap(DDCURRFITNESS[toSize(a - 1)], DDCURRFITNESS[toSize(b - 1)]);
}

void ClassicGaRun::SHUFFLEPOPULATION() {
  const std::int32_t P = state.NNCGAPOPUL;
  for (std::int32_t i = 1; i <= P - 1; ++i) {
    const double r = draws_.next();
    // nint with halves up, in doubles, then kept within i+1..P.
    const double offset = std::floor(static_cast<double>(P - i - 1) * r + 0.5);
    std::int32_t p = i + 1;
    if (offset >= static_cast<double>(P - i - 1)) {
      p = P;
    } else if (offset > 0.0) {
      p = i + 1 + static_cast<std::int32_t>(offset);
    }
    swapIndividuals(i, p);
  }
}

std::int32_t ClassicGaRun::SELECTFITTEROFPAIR(std::int32_t j) const {
  const std::int32_t P = state.NNCGAPOPUL;
  if (P < 2) return 1;  // a lone individual wins its own tournament
  std::int32_t first = j;
  if (j < 1) first = 1;
  if (j >= P) first = P - 1;
  const std::int32_t second = first + 1;
  return fitnessIsBetter(DDCURRFITNESS[toSize(first - 1)], DDCURRFITNESS[toSize(second - 1)]) ? first : second;
}

std::pair<std::int32_t, std::int32_t> ClassicGaRun::TOURNAMENTSELECT(std::int32_t j) const {
  return {SELECTFITTEROFPAIR(j), SELECTFITTEROFPAIR(j + 2)};
}

void ClassicGaRun::CROSSOVERGENERATION(std::int32_t k, std::int32_t m1, std::int32_t m2) {
  const std::int32_t B = state.NNCGABITS;
  const bool two = state.NNCGACHILDREN > 1 && k < state.NNCGAPOPUL;
  copyRow(IICURRGENER, m1, IINEXTGENER, k);
  if (two) copyRow(IICURRGENER, m2, IINEXTGENER, k + 1);
  const auto takeMate2 = [&](std::int32_t b) {
    IINEXTGENER(k, b) = IICURRGENER(m2, b);
    if (two) IINEXTGENER(k + 1, b) = IICURRGENER(m1, b);
  };
  bool changed = false;
  if (state.IICGAXOVERTYPE == 1) {
    for (std::int32_t b = 1; b <= B; ++b) {
      if (draws_.next() <= state.DDCGAXOVERPROB) {
        takeMate2(b);
        changed = true;
      }
    }
  } else if (draws_.next() <= state.DDCGAXOVERPROB) {
    // Without bits the cut has no place: the draws are made, nothing moves.
    // The cut 1 + int((B - 1) r2), limited to 1..B in doubles before it
    // becomes an integer, so no draw can overflow it.
    const double position = 1.0 + std::trunc(static_cast<double>(B - 1) * draws_.next());
    std::int32_t cut = 1;
    if (position >= static_cast<double>(B)) {
      cut = B > 1 ? B : 1;  // without bits nothing moves
    } else if (position > 1.0) {
      cut = static_cast<std::int32_t>(position);
    }
    for (std::int32_t b = cut; b <= B; ++b) takeMate2(b);
    changed = true;
  }
  if (state.BBCGAFIXCODES && changed) {
    repairChild(IINEXTGENER, k);
    if (two) repairChild(IINEXTGENER, k + 1);
  }
}

bool ClassicGaRun::creepChild(std::int32_t k) {
  bool decoded = false;
  for (std::int32_t i = 1; i <= layout.parameterCount; ++i) {
    if (layout.steps[toSize(i - 1)] < 1) continue;
    if (!(draws_.next() <= state.DDCGACREEPPROB)) continue;
    if (!decoded) {
      decodeInto(IINEXTGENER, k);
      decoded = true;
    }
    const double a = layout.limits(i, 1);
    const double b = layout.limits(i, 2);
    const double lo = a < b ? a : b;
    const double hi = a < b ? b : a;
    const double delta = layout.DDPARMDELTS[toSize(i - 1)];
    const double move = draws_.next() >= 0.5 ? delta : -delta;
    double v = DDPARMVALS[toSize(i - 1)] + move;
    // A move past an end lands one step inside it.
    if (v < lo) {
      v = lo + std::fabs(move);
    } else if (v > hi) {
      v = hi - std::fabs(move);
    }
    DDPARMVALS[toSize(i - 1)] = v;
  }
  if (decoded) ENCODEINDIVIDUAL(layout, DDPARMVALS, IINEXTGENER.row(k));
  return decoded;
}

void ClassicGaRun::MUTATEGENERATION() {
  for (std::int32_t k = 1; k <= state.NNCGAPOPUL; ++k) {
    bool changed = false;
    if (state.BBCGAJUMP) {
      for (std::int8_t& bit : IINEXTGENER.row(k)) {
        if (draws_.next() <= state.DDCGAJUMPPROB) {
          bit = bit == 0 ? 1 : 0;
          changed = true;
        }
      }
    }
    if (state.BBCGACREEP && creepChild(k)) changed = true;
    if (state.BBCGAFIXCODES && changed) repairChild(IINEXTGENER, k);
  }
}

bool ClassicGaRun::CHECKMICROGACONVERGENCE() {
  const std::int32_t P = state.NNCGAPOPUL;
  const std::int32_t B = state.NNCGABITS;
  const auto best = IIBESTINDVD.row(1);
  std::int64_t differing = 0;
  for (std::int32_t k = 1; k <= P; ++k) {
    const auto child = IINEXTGENER.row(k);
    std::int32_t inRow = 0;  // at most 31 n bits
    for (std::size_t b = 0; b < child.size(); ++b) inRow += (child[b] > 0) != (best[b] > 0) ? 1 : 0;
    differing += inRow;
  }
  // (P - 1) B, although all P children are counted.
  const double comparedBits = static_cast<double>(P - 1) * static_cast<double>(B);
  if (comparedBits == 0.0 || !(static_cast<double>(differing) / comparedBits < 0.05)) return false;
  copyRow(IIBESTINDVD, 1, IINEXTGENER, 1);
  std::int32_t firstRandom = 2;
  if (state.BBCGAREINTRO && P >= 2) {
    copyRow(IIPREFINDVD, 1, IINEXTGENER, 2);
    firstRandom = 3;
  }
  for (std::int32_t k = firstRandom; k <= P; ++k) randomizeIndividual(IINEXTGENER, k);
  return true;
}

void ClassicGaRun::ADVANCEGENERATION(std::int32_t nextGeneration) {
  const std::int32_t P = state.NNCGAPOPUL;
  const std::int32_t B = state.NNCGABITS;
  // The last generation always keeps the best, so the run's result is never
  // worse than the best individual of the generation before.
  const bool elite = state.BBCGAELITISM || nextGeneration >= state.NNCGAGENERS;
  bool bestFound = false;
  std::int32_t preferredRow = 0;
  for (std::int32_t k = 1; k <= P; ++k) {
    copyRow(IINEXTGENER, k, IICURRGENER, k);
    if (elite && !bestFound) bestFound = ISSAMEINDIVIDUAL(IICURRGENER.row(k), IIBESTINDVD.row(1), B);
    if (state.BBCGAREINTRO && preferredRow == 0 && ISSAMEINDIVIDUAL(IICURRGENER.row(k), IIPREFINDVD.row(1), B))
      preferredRow = k;
  }
  // A population of one has no row 2: a placement there is skipped.
  const auto place = [&](const GaBitTable& individual, std::int32_t row) {
    if (row <= P) copyRow(individual, 1, IICURRGENER, row);
  };
  std::int32_t bestRow = 0;
  if (elite && !bestFound) {
    bestRow = preferredRow == 1 ? 2 : 1;
    place(IIBESTINDVD, bestRow);
  }
  if (state.BBCGAREINTRO && preferredRow == 0) {
    if (draws_.next() <= 0.1) place(IIPREFINDVD, bestRow == 2 ? 1 : 2);
  }
}

}  // namespace tx4
