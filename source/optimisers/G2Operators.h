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

}  // namespace tx4
