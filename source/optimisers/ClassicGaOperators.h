// The operators of the classic genetic algorithm over one run's state: the
// first generation, evaluation, niching (fitness sharing), shuffling and
// tournaments between neighbours, single-point and uniform crossover, jump
// and creep mutation, the micro-GA restart and the replacement of one
// generation by the next with elitism and reintroduction.
//
// Every random number comes from one stream, in the order stated at each
// operator, so a run is reproducible from its seed. Individuals and bits are
// 1-based. Fitness is larger-is-better and not-a-number ranks below every
// number. A population of one individual breeds with itself: its tournament
// returns individual 1 and placements into a second row are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "optimisers/ClassicGaEncoding.h"
#include "optimisers/ClassicGaSettings.h"
#include "optimisers/RandomGenerators.h"

namespace tx4 {

class ClassicGaRun {
 public:
  // RUNGA's set-up steps 1-5: copies the settings, runs CHECKGASETTINGS
  // (which updates the limits and step counts of `args`) and
  // COMPUTEPARAMETERBITS (which may lower step counts), computes the step
  // widths and sizes the work arrays. Draws nothing. Throws std::invalid_argument when a span of `args`
  // is shorter than the parameter count needs. `args` and `draws` must
  // outlive the run.
  ClassicGaRun(RunGaArguments& args, UniformSource& draws);
  ClassicGaRun(const ClassicGaRun&) = delete;
  ClassicGaRun& operator=(const ClassicGaRun&) = delete;

  // INITIALIZEPOPULATION: step widths; one seeding draw on `random` with
  // the algorithm IICGARANDALGO and seed word IICGASEED (value discarded);
  // then for each individual its bits in order (1 when r >= 0.5), repaired
  // before the next individual when there are spare codes; with
  // reintroduction, the preferred individual over row 1.
  void INITIALIZEPOPULATION(G2RandomState& random);

  // RANDOMIZEPOPULATION: a random population, steps 3 and 4 of
  // INITIALIZEPOPULATION. Resizes `population` to NNCGAPOPUL x NNCGABITS
  // with every bit clear, then for each individual k = 1..P draws its bits
  // in order (1 when r >= 0.5) and, when there are spare codes, decodes it
  // into DDPARMVALS and repairs it before the next individual's bits.
  //   population [out] P x NNCGABITS bit strings, whatever it held before
  // Draws P x NNCGABITS numbers plus one per repaired spare code.
  void RANDOMIZEPOPULATION(GaBitTable& population);

  // EVALUATEPOPULATION: for k = 1..P, decodes individual k into DDPARMVALS
  // and stores fitness(n, DDPARMVALS, k, 1) in DDCURRFITNESS(k).
  void EVALUATEPOPULATION(const GaFitnessFunction& fitness);

  // The generation's best individual: the first with the greatest fitness
  // (not-a-number below every number).
  std::int32_t bestIndividual() const;

  // Steps 2-3 of a generation: copies the best individual into IIBESTINDVD,
  // decodes it into DDPARMVALS and returns its index.
  std::int32_t keepBestIndividual();

  // Steps 6-11 of generation `generation`, which has been evaluated: niching,
  // shuffle, (P + C - 1) div C matings over neighbours j..j+3 of the shuffled
  // order (reshuffled when fewer than four remain), mutation or the micro-GA
  // check, and the advance to generation `generation` + 1.
  void breedNextGeneration(std::int32_t generation);

  // APPLYNICHING: divides each fitness by its niche count m(k), the mean over
  // all l of the share 1 - d/0.1 (d < 0.1), d = sqrt(sum over the niche
  // parameters of ((index(k) - index(l)) / s)^2) / nn; only when m > 1e-7.
  void APPLYNICHING();

  // SHUFFLEPOPULATION: for i = 1..P-1 swaps individual i (bits and fitness)
  // with p = i + 1 + nint((P - i - 1) r), halves up, within i+1..P.
  void SHUFFLEPOPULATION();

  // SELECTFITTEROFPAIR: the winner of the pair (j, j+1), taken as (1, 2)
  // when j < 1 and (P-1, P) when j >= P: the first when it ranks strictly
  // above the second, otherwise the second. 1 when P = 1.
  std::int32_t SELECTFITTEROFPAIR(std::int32_t j) const;

  // TOURNAMENTSELECT: the winners of the pairs at j and j + 2.
  std::pair<std::int32_t, std::int32_t> TOURNAMENTSELECT(std::int32_t j) const;

  // CROSSOVERGENERATION: child k (and k + 1 with two children per mating,
  // when k < P) of IINEXTGENER from mates m1 and m2 of IICURRGENER. Uniform:
  // one draw per bit, r <= probability exchanges the bit. Single-point: one
  // draw, and when r <= probability a second for the cut c = 1 +
  // int((B - 1) r2) from which the tails are exchanged. Changed children are
  // repaired when there are spare codes.
  void CROSSOVERGENERATION(std::int32_t k, std::int32_t m1, std::int32_t m2);

  // MUTATEGENERATION: for each child, jumps (one draw per bit, r <= jump
  // probability flips it), then creeps (for each parameter with a step, one
  // draw, and when r <= creep probability a second for the direction: one
  // step up when r2 >= 0.5, down otherwise; a move past an end lands one
  // step inside it); repaired when changed and there are spare codes.
  void MUTATEGENERATION();

  // CHECKMICROGACONVERGENCE: when fewer than 5% of (P - 1) B bits of the
  // children differ from the best individual (all P children counted),
  // restarts them: child 1 the best, child 2 the preferred individual with
  // reintroduction, the rest random bits (repaired). Returns whether it
  // restarted. P = 1 or B = 0 never restarts.
  bool CHECKMICROGACONVERGENCE();

  // ADVANCEGENERATION: IINEXTGENER becomes IICURRGENER; with elitism (always
  // when building the last generation) a missing best individual goes into
  // row 1 (row 2 when row 1 holds the preferred one); with reintroduction a
  // missing preferred individual goes into row 2 (row 1 when the best took
  // row 2) when a draw is <= 0.1.
  void ADVANCEGENERATION(std::int32_t nextGeneration);

  // Decodes individual k of `population` into DDPARMVALS.
  void decodeInto(const GaBitTable& population, std::int32_t k);

  GaRunState state;
  GaLayout layout;  // NNPARMBITS, DDPARMDELTS, offsets, limits, steps
  std::vector<std::int8_t> BBNICHEPARM;    // n
  std::vector<double> DDPARMVALS;          // n: decoded values (scratch)
  std::vector<double> DDCURRFITNESS;       // P
  std::vector<std::int32_t> IIPARMVALSTEPS;  // P x n, row by row
  GaBitTable IICURRGENER;                  // P x B
  GaBitTable IINEXTGENER;                  // P x B
  GaBitTable IIBESTINDVD;                  // 1 x B
  GaBitTable IIPREFINDVD;                  // 1 x B

 private:
  void breedChildren();
  template <bool kTable>
  void accumulateNicheCounts(std::int32_t nn);
  void repairChild(GaBitTable& population, std::int32_t k);
  void randomizeIndividual(GaBitTable& population, std::int32_t k);
  bool creepChild(std::int32_t k);
  void swapIndividuals(std::int32_t a, std::int32_t b);

  RunGaArguments& args_;
  UniformSource& draws_;
  std::vector<std::int32_t> nicheParameters_;     // 0-based parameters with niche flag
  std::vector<std::int32_t> nicheIndices_;        // P x niche parameters: their step indices
  std::vector<std::size_t> nicheSquareOffsets_;   // per niche parameter, into nicheSquares_
  std::vector<double> nicheSquares_;              // (d / s)^2 for d = 0..s; empty for huge step counts
  std::vector<double> nicheCounts_;               // P: m(k)
  std::vector<std::int8_t> swapRow_;              // B: scratch of the shuffle
};

}  // namespace tx4
