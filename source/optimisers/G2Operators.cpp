/*
 * Breeds, ranks, mutates and compares individuals stored as table rows of real-valued genes, with
 * rows, genes and ranks counted from 1. A G2Mating names two parent rows, one or two child rows
 * and the tables they lie in; the crossover and combination operators fill the children from it
 * and return false when they refuse their arguments. BREEDNEXTGENERATION picks among those
 * operators by weight and writes into a second table, using a ranking such as
 * SORTINDIVIDUALSBYFITNESS makes, while BREEDPAIRLEGACY overwrites the last rows of one table.
 * Random choices come from the caller's UniformSource, so the number and order of draws are part
 * of the result.
 */
#include "optimisers/G2Operators.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace tx4 {

namespace {

// A not-a-number fails both comparisons, so the operators that use this test refuse it too.
bool inUnitInterval(double x) { return x >= 0.0 && x <= 1.0; }

bool rowInPopulation(std::int32_t row, std::int32_t P) { return row >= 1 && row <= P; }

// The arrays of a mating fit P x N and hold at least three rows.
bool matingArraysFit(const G2Mating& m) {
  // The three-row minimum applies to the table, not to P: a population of 2 passes when its table
  // has a third row.
  const auto fits = [&](std::int32_t rows, std::int32_t cols) {
    return rows >= 3 && rows >= m.P && cols >= 1 && cols >= m.N;
  };
  return fits(m.parents.rows, m.parents.cols) && fits(m.children.rows, m.children.cols);
}

// The refusal test shared by the child-making methods, before their own.
bool matingAccepted(const G2Mating& m) {
  if (!matingArraysFit(m)) return false;
  // Both parents must exist, but one valid child row is enough, which lets callers pass -1 as the
  // second child for a single-child mating.
  if (!rowInPopulation(m.parent1, m.P) || !rowInPopulation(m.parent2, m.P)) return false;
  return rowInPopulation(m.child1, m.P) || rowInPopulation(m.child2, m.P);
}

// Writes gene i of both children (a child outside 1..P is skipped).
void setChildGenes(const G2Mating& m, std::int32_t i, double c1, double c2) {
  if (rowInPopulation(m.child1, m.P)) m.children(m.child1, i) = c1;
  if (rowInPopulation(m.child2, m.P)) m.children(m.child2, i) = c2;
}

// Gene i of both children as the blends w p1 + (1 - w) p2 and its mirror.
void blendChildGenes(const G2Mating& m, std::int32_t i, double w) {
  const double p1 = m.parents(m.parent1, i);
  const double p2 = m.parents(m.parent2, i);
  // With p1 = 8, p2 = 4 and w = 0.25 the children get 5 and 7; the two always share out the
  // parents' sum. Both parent genes are read before either child is written, so a child row may
  // coincide with a parent row in the same table.
  setChildGenes(m, i, w * p1 + (1.0 - w) * p2, w * p2 + (1.0 - w) * p1);
}

// A population array and its limits fit P x N (RANDOMIZEINDIVIDUALS and
// MUTATECHILDREN).
bool populationFits(RealTableView individuals, std::int32_t P, std::int32_t N, ConstRealTableView limits) {
  // Limits hold one row per gene with its two bounds in columns 1 and 2, and must cover every
  // column of the table, not just the first N.
  return individuals.rows >= 1 && individuals.cols >= 1 && limits.rows >= individuals.cols && limits.cols >= 2 &&
         P >= 1 && individuals.rows >= P && N >= 1 && individuals.cols >= N;
}

// floor(x) as a 32-bit integer within [low, high]; not-a-number gives low.
std::int32_t floorWithin(double x, std::int32_t low, std::int32_t high) {
  const double f = std::floor(x);
  // The bounds are compared as doubles before the cast, because casting a double outside the
  // 32-bit range is undefined. The negated form also catches not-a-number.
  if (!(f >= low)) return low;
  if (f >= high) return high;
  return static_cast<std::int32_t>(f);
}

}  // namespace

// Rounds 2.5 to 3 and -2.5 to -3, saturates at the 32-bit limits and turns not-a-number into 0, so
// the cast is defined for every input.
std::int32_t nearestInteger(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Larger is better and any number beats not-a-number. The comparison is strict: equal values, or
// two not-a-numbers, are not better than each other, so searches keep the first candidate they
// met.
bool fitnessIsBetter(double a, double b) { return a > b || (std::isnan(b) && !std::isnan(a)); }

// Draws a value centred on the middle one of the three arguments, from the widest window symmetric
// about it that stays between the outer two. For 0, 0.3, 1 the window is 0 to 0.6; for 0, 0.8, 1
// it is 0.6 to 1. A centrality above 1 averages several draws and so pulls results towards the
// centre.
double RANDOMAROUNDAVERAGE(double a, double b, double c, std::int32_t centrality, UniformSource& rng) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return b;
  // Sort the three into lo <= m <= hi.
  double lo = a, m = b, hi = c;
  if (lo > m) std::swap(lo, m);
  if (m > hi) std::swap(m, hi);
  if (lo > m) std::swap(lo, m);
  // When the middle value equals an end, the window has no width, so the value is returned without
  // using a draw. An average of exactly 0 or 1 is therefore reproduced exactly.
  if (lo >= hi || m <= lo || m >= hi) return m;

  // One draw, or the mean of `centrality` draws (the mean of one draw is
  // that draw).
  const double v = averageOfUniforms(centrality > 1 ? centrality : 1, rng);
  if (m <= (lo + hi) / 2.0) {
    hi = lo + 2.0 * (m - lo);
  } else {
    lo = hi - 2.0 * (hi - m);
  }
  return lo + v * (hi - lo);
}

// Ranks individuals without moving them: order[0] becomes the number of the best one. Fitness 2,
// 5, not-a-number, 3 gives the order 2, 4, 1, 3. A refused call leaves order untouched.
bool SORTINDIVIDUALSBYFITNESS(std::span<const double> fitness, std::span<std::int32_t> order,
                              std::int32_t population) {
  const auto P = static_cast<std::size_t>(population > 0 ? population : 0);
  if (population <= 1 || fitness.size() <= 1 || fitness.size() < P || order.size() <= 1 || order.size() < P)
    return false;
  // A span longer than the population keeps 0 in its spare entries, which is no valid individual
  // number.
  for (auto& entry : order) entry = 0;
  for (std::size_t j = 0; j < P; ++j) order[j] = static_cast<std::int32_t>(j + 1);
  const auto fitnessOf = [&](std::int32_t individual) { return fitness[static_cast<std::size_t>(individual - 1)]; };
  for (std::size_t j = 0; j + 1 < P; ++j) {
    std::size_t best = j;
    double bestValue = fitnessOf(order[j]);
    for (std::size_t k = j + 1; k < P; ++k) {
      if (fitnessIsBetter(fitnessOf(order[k]), bestValue)) {
        best = k;
        bestValue = fitnessOf(order[k]);
      }
    }
    // Swapping makes the sort unstable: individuals of equal fitness may end up in a different
    // order from their row numbers.
    if (best != j) std::swap(order[j], order[best]);
  }
  return true;
}

// Cuts both parents at one random point: before it each child follows its own parent, after it the
// other one, and the gene at the cut is blended. With N = 4 and v = 0.5, x is 2.5, so gene 1 is
// kept, gene 2 is an even blend and genes 3 and 4 are exchanged.
bool CROSSOVERSINGLEPOINT(double avgFirst, const G2Mating& m, std::int32_t centrality, UniformSource& rng) {
  if (!matingAccepted(m) || !inUnitInterval(avgFirst)) return false;
  const double v = RANDOMAROUNDAVERAGE(0.0, avgFirst, 1.0, centrality, rng);
  // Scaling by N + 1 makes both extremes reachable: cut 0 exchanges all genes, and cut N + 1
  // exchanges none.
  const double x = v * static_cast<double>(m.N + 1);
  const std::int32_t cut = floorWithin(x, 0, m.N + 1);
  // The part of x beyond the cut is the first parent's weight in the blended gene; limiting it to
  // 0..1 keeps that gene between the parents' values.
  double w = x - static_cast<double>(cut);
  if (!(w >= 0.0)) w = 0.0;
  if (w > 1.0) w = 1.0;
  for (std::int32_t i = 1; i <= m.N; ++i) {
    const double p1 = m.parents(m.parent1, i);
    const double p2 = m.parents(m.parent2, i);
    if (i < cut) {
      setChildGenes(m, i, p1, p2);
    } else if (i == cut) {
      blendChildGenes(m, i, w);
    } else {
      setChildGenes(m, i, p2, p1);
    }
  }
  return true;
}

// Walks along the genes and exchanges the two source parents at random, so a run of neighbouring
// genes comes from the same parent. It uses one draw per gene.
bool CROSSOVERMULTIPLEPOINT(double avgPoints, const G2Mating& m, UniformSource& rng) {
  if (!matingAccepted(m) || !(static_cast<double>(m.P) * avgPoints > 1.0)) return false;
  // The expected number of exchanges over N genes is avgPoints + 1: for N = 10 and avgPoints = 2
  // each gene has a chance of 0.3. An exchange can fall on gene 1, so child 1 may start with
  // parent 2.
  const double q = (avgPoints + 1.0) / static_cast<double>(m.N);
  std::int32_t source1 = m.parent1;
  std::int32_t source2 = m.parent2;
  for (std::int32_t i = 1; i <= m.N; ++i) {
    if (q > rng.next()) std::swap(source1, source2);
    setChildGenes(m, i, m.parents(source1, i), m.parents(source2, i));
  }
  return true;
}

// Decides gene by gene: with probability mixProb the gene is blended, otherwise each child copies
// one parent's gene. A mixProb of 1.0 blends throughout, which is how the callers obtain the
// mixing method.
bool CROSSOVERUNIFORM(double avgFirst, double mixProb, const G2Mating& m, std::int32_t centrality,
                      UniformSource& rng) {
  if (!matingAccepted(m) || !inUnitInterval(avgFirst)) return false;
  for (std::int32_t i = 1; i <= m.N; ++i) {
    const double u1 = rng.next();
    if (mixProb > u1) {
      // Each blended gene draws its own weight, unlike COMBINEAVERAGE, where one weight serves the
      // whole individual.
      blendChildGenes(m, i, RANDOMAROUNDAVERAGE(0.0, avgFirst, 1.0, centrality, rng));
    } else {
      const double p1 = m.parents(m.parent1, i);
      const double p2 = m.parents(m.parent2, i);
      // avgFirst is the chance that child 1 copies parent 1; child 2 receives the gene that child
      // 1 did not take.
      if (avgFirst > rng.next()) {
        setChildGenes(m, i, p1, p2);
      } else {
        setChildGenes(m, i, p2, p1);
      }
    }
  }
  return true;
}

bool COMBINEAVERAGE(double avgFirst, const G2Mating& m, std::int32_t centrality, UniformSource& rng) {
  if (!matingAccepted(m) || !inUnitInterval(avgFirst)) return false;
  // One weight for all genes puts both children on the straight line between the parents, mirrored
  // about its midpoint.
  const double w = RANDOMAROUNDAVERAGE(0.0, avgFirst, 1.0, centrality, rng);
  for (std::int32_t i = 1; i <= m.N; ++i) blendChildGenes(m, i, w);
  return true;
}

bool COPYPARENT(const G2Mating& m) {
  if (!matingAccepted(m)) return false;
  for (std::int32_t i = 1; i <= m.N; ++i) setChildGenes(m, i, m.parents(m.parent1, i), m.parents(m.parent2, i));
  return true;
}

// Keeps the genes on which the parents nearly agree and redraws the others within their range.
// With limits 0 and 10 and a relDiffLimit of 0.1, values 4.0 and 4.8 differ by 0.08 of the range
// and are inherited, while 4 and 6 are replaced.
bool COMBINECOMMONVALUE(double relDiffLimit, ConstRealTableView limits, const G2Mating& m, UniformSource& rng) {
  if (!matingArraysFit(m)) return false;
  if (limits.rows < 3 || limits.rows < m.N || limits.cols < 2) return false;
  if (!matingAccepted(m) || !inUnitInterval(relDiffLimit)) return false;
  const bool writeChild1 = rowInPopulation(m.child1, m.P);
  const bool writeChild2 = rowInPopulation(m.child2, m.P);
  for (std::int32_t i = 1; i <= m.N; ++i) {
    const double p1 = m.parents(m.parent1, i);
    const double p2 = m.parents(m.parent2, i);
    const double lo = limits(i, 1);
    const double range = std::fabs(limits(i, 2) - lo);
    // The floor avoids a division by zero when a gene's two limits coincide.
    const double scale = range > 1e-7 ? range : 1e-7;
    if (std::fabs(p1 - p2) / scale <= relDiffLimit) {
      setChildGenes(m, i, p1, p2);
      continue;
    }
    // Each child gets its own value, and a draw is used only for a child that exists, so a
    // single-child mating consumes half as many.
    if (writeChild1) m.children(m.child1, i) = lo + rng.next() * range;
    if (writeChild2) m.children(m.child2, i) = lo + rng.next() * range;
  }
  return true;
}

// Fills rows first..last with values drawn between the limits. A bound outside 1..P is replaced by
// 1 or P, so passing 0 for both randomizes the whole population; a first above last changes
// nothing and still returns true.
bool RANDOMIZEINDIVIDUALS(RealTableView individuals, std::int32_t P, std::int32_t N, ConstRealTableView limits,
                          std::int32_t first, std::int32_t last, UniformSource& rng) {
  if (!populationFits(individuals, P, N, limits)) return false;
  if (!rowInPopulation(first, P)) first = 1;
  if (!rowInPopulation(last, P)) last = P;
  for (std::int32_t row = first; row <= last; ++row) {
    for (std::int32_t i = 1; i <= N; ++i) {
      const double lo = limits(i, 1);
      individuals(row, i) = lo + rng.next() * (limits(i, 2) - lo);
    }
  }
  return true;
}

// Replaces randomly chosen genes below the first `keep` rows. The same gene can be picked more
// than once, so fewer distinct genes may change than the computed count.
bool MUTATECHILDREN(std::int32_t keep, double creep, double jump, RealTableView individuals, std::int32_t P,
                    std::int32_t N, ConstRealTableView limits, UniformSource& rng) {
  if (!populationFits(individuals, P, N, limits)) return false;
  if (keep < 0) keep = 0;
  const std::int32_t open = P - keep;  // rows keep+1..P may change
  if (open < 1) return true;
  // Rounding up gives at least one mutation for any positive creep: 8 open rows, 5 genes and a
  // creep of 0.03 give 1.2, hence 2 mutations. A zero or not-a-number creep leaves the population
  // unchanged and counts as success.
  const double wanted = std::ceil(static_cast<double>(open) * creep * static_cast<double>(N));
  if (!(wanted >= 1.0)) return true;
  // creep is at most 1 after the settings check, so this bounds nothing then.
  const double cap = static_cast<double>(open) * static_cast<double>(N);
  // Rows times genes can exceed 32 bits, so the count is kept in 64.
  const auto mutations = static_cast<std::int64_t>(wanted < cap ? wanted : cap);
  for (std::int64_t n = 0; n < mutations; ++n) {
    const std::int32_t row = keep + ceilIndexFromUniform(rng.next(), open);
    const std::int32_t gene = ceilIndexFromUniform(rng.next(), N);
    const double lo = limits(gene, 1);
    const double hi = limits(gene, 2);
    // The new value is drawn from the gene's whole range and does not depend on the old one.
    double value = lo + (hi - lo) * rng.next();
    // The extra draw is made only for a jump strictly between 0 and 1, so changing jump to or from
    // an extreme shifts all later random numbers.
    const bool jumps = jump >= 1.0 || (jump > 0.0 && rng.next() < jump);
    // Mirrors the value about the middle of the range: 3 within 0 to 10 becomes 7, which still
    // respects the limits.
    if (jumps) value = lo + hi - value;
    individuals(row, gene) = value;
  }
  return true;
}

namespace {

// The eight methods in roulette order.
enum class BreedingMethod { CommonValue, SinglePoint, Uniform, Mixing, Randomize, Average, CopyParent, MultiplePoint };

// The method weights in roulette order.
std::array<double, 8> rouletteWeights(const G2Options& s) {
  // This order must match BreedingMethod, because chooseMethod casts the index of a weight
  // straight to the enumerator.
  return {s.G2_COMMON_VALUE_COMBO_LIKELY, s.G2_SINGLE_XOVER_LIKELY,   s.G2_UNIFORM_XOVER_LIKELY,
          s.G2_MIXING_COMBO_LIKELY,       s.G2_RANDOMIZE_INDIV_LIKELY, s.G2_AVERAGE_COMBO_LIKELY,
          s.G2_COPY_PARENT_LIKELY,        s.G2_MULTIPLE_XOVER_LIKELY};
}

// The first method whose cumulative weight exceeds x; the last one otherwise.
BreedingMethod chooseMethod(const G2Options& s, double x) {
  const std::array<double, 8> w = rouletteWeights(s);
  double cumulative = w[0];
  for (int k = 0; k < 7; ++k) {
    if (k > 0) cumulative += w[static_cast<std::size_t>(k)];
    // The strict comparison passes over a method of weight 0 even when x is 0. Weights 0, 2, 1
    // with x = 2.5 pass 0 and 2 and stop at 3, the uniform crossover.
    if (cumulative > x) return static_cast<BreedingMethod>(k);
  }
  return BreedingMethod::MultiplePoint;
}

double rouletteTotal(const G2Options& s) {
  const std::array<double, 8> w = rouletteWeights(s);
  double total = w[0];
  for (std::size_t k = 1; k < w.size(); ++k) total += w[k];
  return total;
}

bool weightsAccepted(const G2Options& s) {
  for (double w : rouletteWeights(s)) {
    // Written as a negation so that a not-a-number weight is refused along with negative ones.
    if (!(w >= 0.0)) return false;
  }
  return true;
}

bool performMethod(BreedingMethod method, const G2Options& s, const G2Mating& m,
                   ConstRealTableView limits, std::int32_t centrality, UniformSource& rng) {
  switch (method) {
    case BreedingMethod::CommonValue: return COMBINECOMMONVALUE(s.G2_COMMON_VALUE_REL_DIFF_LIM, limits, m, rng);
    case BreedingMethod::SinglePoint: return CROSSOVERSINGLEPOINT(s.G2_SINGLE_XOVER_AVG_FIRST, m, centrality, rng);
    case BreedingMethod::Uniform:
      return CROSSOVERUNIFORM(s.G2_UNIFORM_XOVER_AVG_FIRST, s.G2_UNIFORM_XOVER_MIX_PROB, m, centrality, rng);
    case BreedingMethod::Mixing: return CROSSOVERUNIFORM(s.G2_MIXING_COMBO_AVG_FIRST, 1.0, m, centrality, rng);
    case BreedingMethod::Randomize: {
      // Only existing child rows: an out-of-range row would mean "all rows".
      bool ok = RANDOMIZEINDIVIDUALS(m.children, m.P, m.N, limits, m.child1, m.child1, rng);
      if (rowInPopulation(m.child2, m.P))
        ok = RANDOMIZEINDIVIDUALS(m.children, m.P, m.N, limits, m.child2, m.child2, rng) && ok;
      return ok;
    }
    case BreedingMethod::Average: return COMBINEAVERAGE(s.G2_AVERAGE_COMBO_AVG_FIRST, m, centrality, rng);
    case BreedingMethod::CopyParent: return COPYPARENT(m);
    case BreedingMethod::MultiplePoint: return CROSSOVERMULTIPLEPOINT(s.G2_MULTIPLE_XOVER_AVG_PTS, m, rng);
  }
  return false;
}

// Row of the individual of rank k: the ranking's entry, or k itself when the
// entry lies outside 1..P.
std::int32_t rowOfRank(std::span<const std::int32_t> sorted, std::int32_t k, std::int32_t P) {
  // The rank k must lie within 1..sorted.size(); BREEDNEXTGENERATION ensures this by checking the
  // ranking's size against P first.
  const std::int32_t row = sorted[static_cast<std::size_t>(k - 1)];
  return rowInPopulation(row, P) ? row : k;
}

}  // namespace

// Copies the best `keep` individuals to the top of next, then fills the remaining rows with
// children of parents drawn from the best `use` ranks. The tables must not share storage, since
// next is cleared before prev is read. Per mating the draws run in a fixed order: parents, second
// child, method, then the method's own.
bool BREEDNEXTGENERATION(const G2Options& s, ConstRealTableView prev, std::int32_t P, std::int32_t N,
                         RealTableView next, ConstRealTableView limits, std::span<const std::int32_t> sorted,
                         std::int32_t centrality, UniformSource& rng) {
  const auto fits = [&](std::int32_t rows, std::int32_t cols) {
    return rows >= 3 && rows >= P && cols >= 1 && cols >= N;
  };
  if (!fits(prev.rows, prev.cols) || !fits(next.rows, next.cols)) return false;
  if (limits.rows < 3 || limits.rows < N || limits.cols < 2) return false;
  const auto rankingSize = static_cast<std::int64_t>(sorted.size());
  if (rankingSize < 3 || rankingSize < P) return false;
  if (!weightsAccepted(s)) return false;

  const double total = rouletteTotal(s);
  for (std::int32_t r = 1; r <= next.rows; ++r)
    for (double& gene : next.row(r)) gene = 0.0;

  const double keepFraction = RANDOMAROUNDAVERAGE(0.0, s.G2_AVG_KEEP_INDIVS, 1.0, centrality, rng);
  std::int32_t keep = nearestInteger(keepFraction * static_cast<double>(P));
  if (keep < s.G2_MIN_KEEP_INDIVS) keep = s.G2_MIN_KEEP_INDIVS;
  if (keep < 0) keep = 0;
  // At least one row is left for a new child even if the options ask to keep everybody.
  if (keep > P - 1) keep = P - 1;

  const double useFraction = RANDOMAROUNDAVERAGE(0.0, s.G2_AVG_USE_INDIVS, 1.0, centrality, rng);
  std::int32_t use = nearestInteger(useFraction * static_cast<double>(P));
  const std::int32_t minUse = s.G2_MIN_USE_INDIVS > 2 ? s.G2_MIN_USE_INDIVS : 2;
  if (use < minUse) use = minUse;
  if (use > P) use = P;

  for (std::int32_t k = 1; k <= keep; ++k) {
    const std::int32_t source = rowOfRank(sorted, k, P);
    for (std::int32_t i = 1; i <= N; ++i) next(k, i) = prev(source, i);
  }

  bool success = true;
  std::int32_t row = keep + 1;
  while (row <= P) {
    G2Mating m{prev, P, N, next, 1, 2, row, -1};
    if (use >= 3) {
      const std::int32_t a = rankFromUniform(rng.next(), use);
      const std::int32_t b = rankFromUniform(rng.next(), use);
      // The two ranks may coincide, which mates an individual with itself. The lower rank becomes
      // parent 1, so the average-first options favour the fitter parent when they exceed 0.5.
      m.parent1 = rowOfRank(sorted, a < b ? a : b, P);
      m.parent2 = rowOfRank(sorted, a < b ? b : a, P);
    }
    bool twoChildren = false;
    const double twoChildProb = s.G2_TWO_CHILD_PROB;
    // A second child needs a free row after this one. Probabilities of 0 or 1 are settled without
    // a draw.
    if (row < P && twoChildProb > 0.0) twoChildren = twoChildProb >= 1.0 || rng.next() < twoChildProb;
    if (twoChildren) m.child2 = row + 1;

    const BreedingMethod method = chooseMethod(s, rng.next() * total);
    // A refused method does not stop the breeding: its child rows keep the zeros written earlier,
    // the loop moves on, and the final result is false.
    if (!performMethod(method, s, m, limits, centrality, rng)) success = false;
    row += twoChildren ? 2 : 1;
  }
  return success;
}

// Brings the fittest individuals to the first rows, in descending order, and moves their fitness
// with them. A fraction below 1 is a share of the population and from 1 upwards a count: of 25
// individuals, 0.1 selects 3, 1.0 selects one and 4.2 selects 5.
bool MOVEBESTINDIVIDUALSTOFRONT(double fraction, RealTableView individuals, std::int32_t population,
                                std::int32_t N, std::span<double> fitness) {
  if (individuals.rows < 3 || individuals.rows < population || individuals.cols < N) return false;
  const auto fitnessCount = static_cast<std::int64_t>(fitness.size());
  if (fitnessCount < 3 || fitnessCount < population) return false;
  if (!(fraction > 0.0 && fraction <= static_cast<double>(population))) return false;

  // 1. The number to bring forward; at most the population, so it fits.
  const double wanted = fraction < 1.0 ? std::ceil(fraction * static_cast<double>(population)) : std::ceil(fraction);
  const std::int32_t n =
      wanted < static_cast<double>(population) ? static_cast<std::int32_t>(wanted) : population;

  // 2. Partial selection sort over whole individuals.
  const auto fitnessOf = [&](std::int32_t row) -> double& { return fitness[static_cast<std::size_t>(row - 1)]; };
  for (std::int32_t j = 1; j <= n && j < population; ++j) {
    std::int32_t best = j;
    for (std::int32_t k = j + 1; k <= population; ++k) {
      if (fitnessIsBetter(fitnessOf(k), fitnessOf(best))) best = k;
    }
    if (best == j) continue;
    // Rows and fitness must be exchanged together, or later comparisons would judge an individual
    // by another one's value.
    for (std::int32_t i = 1; i <= N; ++i) std::swap(individuals(j, i), individuals(best, i));
    std::swap(fitnessOf(j), fitnessOf(best));
  }
  return true;
}

// Measures how far apart two individuals are in units of each gene's tolerance. Two counted genes
// that differ by 3 and 4 tolerances give the root of 25 divided by 2, that is 2.5.
bool INDIVIDUALTOLERANCEDISTANCE(ConstRealTableView individuals, std::int32_t a, std::int32_t b, std::int32_t N,
                                 ConstRealTableView limits, std::span<const double> tolerances, double& distance) {
  // A refused call also leaves 0 here, so the return value is needed to tell it from two equal
  // individuals.
  distance = 0.0;
  if (a < 1 || a > individuals.rows || b < 1 || b > individuals.rows || N < 0) return false;
  if (individuals.cols < N || limits.rows < N || (N > 0 && limits.cols < 2)) return false;
  if (static_cast<std::int64_t>(tolerances.size()) < N) return false;

  double sum = 0.0;
  std::int32_t counted = 0;
  for (std::int32_t i = 1; i <= N; ++i) {
    const double tolerance = tolerances[static_cast<std::size_t>(i - 1)];
    // Genes with a negligible tolerance or range are left out of both the sum and the count; if
    // none remains, the distance is 0.
    if (!(tolerance > 1e-7) || !(std::fabs(limits(i, 2) - limits(i, 1)) > 1e-7)) continue;
    const double scaled = (individuals(a, i) - individuals(b, i)) / tolerance;
    sum += scaled * scaled;
    ++counted;
  }
  distance = std::sqrt(sum) / static_cast<double>(counted > 1 ? counted : 1);
  return true;
}

// Breeds in place, from row P upwards, with parents taken from the first U rows;
// MOVEBESTINDIVIDUALSTOFRONT can put the best individuals there beforehand.
bool BREEDPAIRLEGACY(const LegacyBreedingSettings& s, RealTableView individuals, std::int32_t P, std::int32_t N,
                     std::int32_t U, std::int32_t children, std::int32_t centrality, UniformSource& rng) {
  if (individuals.rows < 3 || individuals.rows < P || individuals.cols < 1 || individuals.cols < N) return false;
  if (!(s.singleWeight >= 0.0) || !(s.uniformWeight >= 0.0) || !(s.mixingWeight >= 0.0)) return false;
  if (children < 0 || children > P) return false;

  const double single = s.singleWeight;
  const double uniform = single + s.uniformWeight;
  const double total = uniform + s.mixingWeight;
  std::int32_t pool = U < P ? U : P;
  std::int32_t row = P;  // the current child row
  std::int32_t remaining = children;
  while (remaining > 0) {
    // 1. Two distinct parents among the first `pool` rows.
    G2Mating m{individuals, P, N, individuals, 1, 2, row, -1};
    if (pool > 2) {
      const std::int32_t a = rankFromUniform(rng.next(), pool);
      std::int32_t b = rankFromUniform(rng.next(), pool - 1);
      // Makes the parents distinct without a second attempt: with pool = 5 and a = 2, b is drawn
      // from 1..4, and a 2 is turned into 5, the one rank that draw cannot give.
      if (b == a) b = pool;
      m.parent1 = a < b ? a : b;
      m.parent2 = a < b ? b : a;
    }
    // 2. One or two children.
    bool two = pool >= 3 && remaining >= 2 && m.parent2 < row - 1;
    // A pair is still possible here only if the lower parent lies above row - 1, so the second
    // child overwrites neither parent.
    if (two && !(s.twoChildProb > 0.0)) two = false;
    if (two && s.twoChildProb < 1.0) two = rng.next() < s.twoChildProb;
    if (two) m.child2 = row - 1;

    // 3. The method: the first whose cumulative weight reaches x.
    const double x = rng.next() * total;
    bool made;
    // Weights 1, 2 and 1 give the bounds 1, 3 and 4, so x = 2.5 selects the uniform crossover.
    if (single >= x) {
      made = CROSSOVERSINGLEPOINT(s.singleAvgFirst, m, centrality, rng);
    } else if (uniform >= x) {
      made = CROSSOVERUNIFORM(s.uniformAvgFirst, s.uniformMixProb, m, centrality, rng);
    } else {
      made = CROSSOVERUNIFORM(s.mixingAvgFirst, 1.0, m, centrality, rng);
    }
    // Unlike BREEDNEXTGENERATION, this stops at the first refusal; children already written stay
    // in the table.
    if (!made) return false;

    // 4. The next child row; the parents stay above it.
    const std::int32_t step = two ? 2 : 1;
    row -= step;
    remaining -= step;
    // The shrinking pool keeps freshly made children from being chosen as parents.
    if (pool > row - 1) pool = row - 1;
  }
  return true;
}

// Reports whether enough genes lie close to those of the reference individual. With 10 individuals
// and 2 counted genes, 18 close values give a share of 0.9. The reference is compared with itself
// as well, so its own genes raise the share.
bool MEASUREPOPULATIONCONVERGENCE(double maxRelDiff, double minShare, ConstRealTableView individuals,
                                  std::int32_t P, std::int32_t N, ConstRealTableView limits,
                                  std::int32_t reference) {
  if (individuals.rows < 3 || individuals.rows < P || individuals.cols < 1 || individuals.cols < N) return false;
  if (limits.rows < 3 || limits.rows < N || limits.cols < 2) return false;
  if (reference < 1 || reference > P || !inUnitInterval(maxRelDiff) || !inUnitInterval(minShare)) return false;

  std::int64_t counted = 0;
  std::int64_t close = 0;
  for (std::int32_t k = 1; k <= N; ++k) {
    const double range = std::fabs(limits(k, 2) - limits(k, 1));
    // Genes with almost no range are skipped, as they would agree trivially and make the division
    // below meaningless.
    if (!(range > 0.000001)) continue;
    ++counted;
    const double x0 = individuals(reference, k);
    for (std::int32_t i = 1; i <= P; ++i) {
      if (std::fabs(x0 - individuals(i, k)) / range <= maxRelDiff) ++close;
    }
  }
  // If no gene counts, the share is 0 and the population passes only with a minShare of 0.
  const double share =
      static_cast<double>(close) / (static_cast<double>(P) * static_cast<double>(counted > 1 ? counted : 1));
  return share >= minShare;
}

}  // namespace tx4
