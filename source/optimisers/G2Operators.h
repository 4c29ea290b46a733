// Operators of G2: draws around an average, ranking, breeding of the next
// generation by weighted roulette over eight child-making methods, the
// methods themselves, uniform re-randomisation, mutation and the convergence
// measure.
//
// Every operator takes its arrays with their extents and tests extents, row
// numbers and its own parameters on entry; a refusal returns false, changes
// nothing and draws nothing. Rows and genes are 1-based. Every random
// decision is one draw from the given stream, in a fixed order, so a run is
// reproducible from its seed. Parent 1 is the better-ranked parent; child 1
// leans towards parent 1 and child 2 is its mirror image.
#pragma once

#include <cstdint>
#include <span>

#include "optimisers/G2Settings.h"
#include "optimisers/RandomGenerators.h"
#include "optimisers/RealTable.h"

namespace tx4 {

// Nearest integer, halves away from zero; not-a-number gives 0 and values
// beyond the 32-bit range take its ends.
std::int32_t nearestInteger(double x);

// True when fitness a ranks above b: larger is better and not-a-number ranks
// below every number (two not-a-numbers rank equal).
bool fitnessIsBetter(double a, double b);

// RANDOMAROUNDAVERAGE(a, b, c): a number within [lo, hi] (the smallest and
// largest of the three) whose expected value is the middle one, m. When
// lo >= hi or m lies on an end, returns m without drawing. Otherwise draws
// one number (centrality <= 1) or the mean of `centrality` numbers, narrows
// [lo, hi] to the widest interval centred on m, and maps the draw into it.
// A not-a-number argument returns b without drawing.
double RANDOMAROUNDAVERAGE(double a, double b, double c, std::int32_t centrality, UniformSource& rng);

// SORTINDIVIDUALSBYFITNESS: order[0..population-1] := individual numbers,
// best fitness first, by the exchanging selection sort (not stable: fitness
// 2, 2, 5 gives 3, 2, 1). Acts only when population > 1 and both arrays have
// more than one and at least `population` entries; then it zeroes all of
// `order` first and returns true. fitness[i-1] belongs to individual i.
bool SORTINDIVIDUALSBYFITNESS(std::span<const double> fitness, std::span<std::int32_t> order,
                              std::int32_t population);

// The parents and children of one breeding step: two rows of the parent
// array, two rows of the child array. A child row outside 1..P (-1 for a
// missing second child) is not written.
struct G2Mating {
  ConstRealTableView parents;
  std::int32_t P = 0;  // population size
  std::int32_t N = 0;  // coefficient count
  RealTableView children;
  std::int32_t parent1 = 0;
  std::int32_t parent2 = 0;
  std::int32_t child1 = 0;
  std::int32_t child2 = -1;
};

// CROSSOVERSINGLEPOINT: v drawn around avgFirst, x = v (N + 1), cut gene
// t = floor(x) blended with weight x - t; genes before t copy the parents,
// genes after t swap them. Refuses avgFirst outside [0, 1].
bool CROSSOVERSINGLEPOINT(double avgFirst, const G2Mating& m, std::int32_t centrality, UniformSource& rng);

// CROSSOVERMULTIPLEPOINT: each gene exchanges the children's sources with
// probability (avgPoints + 1) / N; N draws. Refuses P * avgPoints <= 1.
bool CROSSOVERMULTIPLEPOINT(double avgPoints, const G2Mating& m, UniformSource& rng);

// CROSSOVERUNIFORM (and mixing with mixProb 1.0): per gene, blend with a
// weight drawn around avgFirst when mixProb > u1, else take child 1's gene
// from parent 1 when avgFirst > u2. Refuses avgFirst outside [0, 1].
bool CROSSOVERUNIFORM(double avgFirst, double mixProb, const G2Mating& m, std::int32_t centrality,
                      UniformSource& rng);

// COMBINEAVERAGE: one weight w drawn around avgFirst blends every gene.
// Refuses avgFirst outside [0, 1].
bool COMBINEAVERAGE(double avgFirst, const G2Mating& m, std::int32_t centrality, UniformSource& rng);

// COPYPARENT: child 1 := parent 1, child 2 := parent 2; no draws.
bool COPYPARENT(const G2Mating& m);

// COMBINECOMMONVALUE: a gene whose parents differ by at most relDiffLimit
// of the limit range (at least 1e-7) is inherited; otherwise each written
// child draws a fresh value within the limits (N x 2). Refuses relDiffLimit
// outside [0, 1] and limits with fewer than max(3, N) rows or 2 columns.
bool COMBINECOMMONVALUE(double relDiffLimit, ConstRealTableView limits, const G2Mating& m, UniformSource& rng);

// RANDOMIZEINDIVIDUALS: rows first..last of `individuals` (P rows used, N
// genes) get uniform values lo + u (hi - lo), row by row. A first row outside
// 1..P becomes 1, a last row outside 1..P becomes P; last < first does
// nothing and still succeeds. Refuses arrays or limits too small for P x N.
bool RANDOMIZEINDIVIDUALS(RealTableView individuals, std::int32_t P, std::int32_t N, ConstRealTableView limits,
                          std::int32_t first, std::int32_t last, UniformSource& rng);

// MUTATECHILDREN: ceil((P - keep) c N) point mutations on rows keep+1..P;
// each draws a row, a gene and a fresh value within the limits, which jumps
// to its mirror lo + hi - value when jump >= 1 or (0 < jump < 1 and a fourth
// draw falls below jump). A negative keep protects nothing. Refuses as
// RANDOMIZEINDIVIDUALS does.
bool MUTATECHILDREN(std::int32_t keep, double creep, double jump, RealTableView individuals, std::int32_t P,
                    std::int32_t N, ConstRealTableView limits, UniformSource& rng);

// BREEDNEXTGENERATION: fills rows 1..P of `next` from `prev` (both at least
// max(3, P) x N): first an elite of K rows copied in the order of `sorted`
// (best first, entry k is a row of prev; an entry outside 1..P stands for k
// itself), then children, one or two per step, from two parents drawn among
// the U best by a method chosen by roulette. Zeroes the whole of `next`
// first. Returns false when it refused (arrays too small, a negative weight;
// nothing written) or when a method refused a child (its rows stay 0).
// Of `s` it reads the elite and parent-pool sizes (G2_MIN/AVG_KEEP/USE_INDIVS),
// the eight method weights, G2_TWO_CHILD_PROB and the method parameters.
bool BREEDNEXTGENERATION(const G2Options& s, ConstRealTableView prev, std::int32_t P, std::int32_t N,
                         RealTableView next, ConstRealTableView limits, std::span<const std::int32_t> sorted,
                         std::int32_t centrality, UniformSource& rng);

// MEASUREPOPULATIONCONVERGENCE: true when the share of (individual,
// coefficient) pairs lying within maxRelDiff of the reference individual,
// relative to the coefficient's limit range, is at least minShare.
// Coefficients with a range of 1e-6 or less are left out. Answers false
// unless the population array has at least max(3, P) rows and N columns, the
// limits at least max(3, N) rows and 2 columns, 1 <= reference <= P, and
// both fractions lie in [0, 1].
bool MEASUREPOPULATIONCONVERGENCE(double maxRelDiff, double minShare, ConstRealTableView individuals,
                                  std::int32_t P, std::int32_t N, ConstRealTableView limits,
                                  std::int32_t reference);

// Routines of the G2 family that a run does not use (the breeding and the
// ranking above serve it); kept with their contracts for other drivers.

// MOVEBESTINDIVIDUALSTOFRONT: brings the n fittest individuals, with their
// fitness values, to rows 1..n by a partial selection sort: for j = 1..n
// the fittest of rows j..population (the first of equals, as
// SORTINDIVIDUALSBYFITNESS ranks) is exchanged with row j, genes 1..N and
// fitness together. Not stable: equal fitness values can change order.
// n = ceil(fraction x population) for a fraction below 1, else
// ceil(fraction), at most the population.
//   fraction    [in]     share (below 1) or number (1 or more) to bring forward
//   individuals [in,out] rows x cols, rows >= max(3, population), cols >= N
//   population  [in]     individuals to consider, rows 1..population
//   N           [in]     genes per individual, columns 1..N are exchanged
//   fitness     [in,out] fitness[k-1] of individual k; size >= max(3, population)
//   returns done: false when the sizes or the fraction (it must satisfy
//           0 < fraction <= population) refuse it; nothing is changed then
bool MOVEBESTINDIVIDUALSTOFRONT(double fraction, RealTableView individuals, std::int32_t population,
                                std::int32_t N, std::span<double> fitness);

// INDIVIDUALTOLERANCEDISTANCE: the distance of individuals a and b in units
// of the coefficient tolerances. Over the coefficients i = 1..N whose
// tolerance and limit range |hi - lo| both exceed 1e-7, sums
// ((x(a, i) - x(b, i)) / tolerance(i))^2; the distance is the square root of
// the sum divided by max(number of such coefficients, 1).
//   individuals [in]  rows x cols, cols >= N; a and b are rows 1..rows
//   a, b        [in]  the two rows
//   N           [in]  coefficient count, >= 0
//   limits      [in]  N x 2 or larger: lower limit in column 1, upper in 2
//   tolerances  [in]  size >= N: the coefficient tolerances (DDCPARMTOLS)
//   distance    [out] the distance; 0 when refused
//   returns false, with distance 0, when a row lies outside 1..rows or an
//           array is smaller than N needs
bool INDIVIDUALTOLERANCEDISTANCE(ConstRealTableView individuals, std::int32_t a, std::int32_t b, std::int32_t N,
                                 ConstRealTableView limits, std::span<const double> tolerances, double& distance);

// The settings of BREEDPAIRLEGACY: three method weights, the two-child
// probability and the parameters of the three methods.
struct LegacyBreedingSettings {
  double singleWeight = 0.0;        // single-point crossover
  double uniformWeight = 0.0;       // uniform crossover
  double mixingWeight = 0.0;        // mixing (uniform crossover, every gene blended)
  double twoChildProb = 0.0;
  double singleAvgFirst = 0.5;      // CROSSOVERSINGLEPOINT's average first share
  double uniformAvgFirst = 0.5;     // CROSSOVERUNIFORM's average first share
  double uniformMixProb = 0.5;      // CROSSOVERUNIFORM's mix probability
  double mixingAvgFirst = 0.5;      // mixing's average first share (mix probability 1.0)
};

// BREEDPAIRLEGACY: the older breeding, in place in one population array that
// holds both the parents and the children. Makes `children` children in
// rows P, P - 1, ... (child 1 of a step in the current row, child 2 in the
// row above it). Each step, in draw order:
//   1. parents: rows 1 and 2 when U <= 2 (no draw); otherwise draws u1, u2,
//      a = min(floor(u1 U) + 1, U), b = min(floor(u2 (U - 1)) + 1, U - 1),
//      b = U when b equals a; parent 1 is the smaller row, parent 2 the larger;
//   2. two children only when U >= 3, at least two children remain, the
//      larger parent row lies above the second child's row, and the
//      two-child test passes (no draw when twoChildProb <= 0 or >= 1, else
//      a draw u3 < twoChildProb);
//   3. method: draws u4, x = u4 T (T the sum of the weights); the first of
//      single-point, uniform, mixing whose cumulative weight is at least x
//      (ties go to the earlier method), performed by CROSSOVERSINGLEPOINT or
//      CROSSOVERUNIFORM on the array as both parents and children;
//   4. the next child row follows; U is lowered to the rows above it.
// Stops at the first method that refuses (its rows are unchanged).
//   s           [in]     weights, two-child probability, method parameters
//   individuals [in,out] rows x cols, rows >= max(3, P), cols >= max(1, N)
//   P, N        [in]     population size and genes per individual
//   U           [in]     parents are drawn among rows 1..min(U, P)
//   children    [in]     children to make, 0..P
//   centrality  [in]     uniform draws averaged by the methods' draws around an average
//   rng         [in,out] the G2 stream
//   returns false when it refused at entry (arrays too small, a negative
//           weight, children outside 0..P: nothing written or drawn) or a
//           method refused; true when every child was made
bool BREEDPAIRLEGACY(const LegacyBreedingSettings& s, RealTableView individuals, std::int32_t P, std::int32_t N,
                     std::int32_t U, std::int32_t children, std::int32_t centrality, UniformSource& rng);

}  // namespace tx4
