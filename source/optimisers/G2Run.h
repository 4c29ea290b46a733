// G2, the real-coded genetic optimiser: the run loop and its eight
// generation procedures.
//
// G2 maximises a fitness over vectors of N coefficients, each within its
// limits. Generation 1 is built from the preferred vector, small moves of it,
// Latin hypercube blocks and uniform individuals; every later generation keeps
// an elite of the previous one and breeds the rest. Each generation is then
// mutated, clamped into the limits (and restarted when the micro-GA switch is
// on and it has converged), and every individual is scored. The result is the
// best individual of the last generation, DDCOPTPARMS.
//
// The optimiser knows nothing of jobs: it gets its settings (G2Options), the
// coefficient arrays (G2State), a random generator state and three callables
// for what touches the job: the fitness of one vector, the per-generation
// report and the finish that writes the results.
//
// How an optimisation drives G2:
//   preparation, when G2_USE_REAL_GENES is on:
//     G2Options options = the job's GA_ and G2_ values (same names);
//     loadG2Problem(state, options, lower, upper, initial)   // first NNCCOEFFS
//                                                            // of DDCPARMIN/MAX/INIT
//     if (!ALLOCATECONTINUOUSGAARRAYS(state))  -> 10012 records and stop
//     CHECKG2SETTINGS(options, state, CONTROL_WRITE_TO_STDOUT)  // may stop 60001/60002
//   run:
//     SHAREDRANDOMDRAW(44116677); IICGENERATION = 1;
//     G2Optimiser g2(options, state, {EVALUATEMODEL, mineral histogram,
//                    WRITEJOBRESULTS, &IICGENERATION, CONTROL_WRITE_TO_STDOUT},
//                    g2RandomState());
//     g2.run();   // max(GA_NUM_GENERATIONS, 1) generations, then the finish
// The options and the state must stay in place for the whole run; the
// generator state is process-wide, so seed 0 continues the stream of an
// earlier optimisation of the batch.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "optimisers/G2Operators.h"
#include "optimisers/G2Settings.h"
#include "optimisers/RandomGenerators.h"

namespace tx4 {

// Run state of the G2 unit, written by RUNG2.
struct G2RunState {
  std::int32_t IICG2CURRGEN = 0;     // number of the generation being built, from 1
  std::int32_t NNCG2CENTRALITY = 1;  // uniform draws averaged by the operators, 1..100
  bool stopped = false;              // result of the last stop test
};

// The eight procedures RUNG2 calls, in their call order.
struct G2Procedures {
  std::function<void()> INITIALIZEFIRSTGENERATION;
  std::function<void()> PREPARENEXTGENERATION;
  std::function<void()> MUTATENEWGENERATION;
  std::function<void()> CHECKCONVERGENCEANDRESTART;
  std::function<void()> EVALUATENEWGENR;
  std::function<bool()> ISG2FINISHED;
  std::function<void(std::int32_t& generation)> REPORTG2GENERATION;
  std::function<void()> FINISHG2;
};

// RUNG2: runs generations until generationLimit (10000 when below 1) or a
// true stop test, then calls the finish procedure once. Sets
// NNCG2CENTRALITY to centrality bounded to 1..100, selects the generator
// algorithm and seeds it with one discarded draw with -|seed|. Generation 1
// calls the first-generation procedure, later ones the next-generation one;
// each is followed by mutation, convergence check, evaluation, stop test and
// report.
void RUNG2(std::int32_t generationLimit, std::int32_t algorithm, std::int32_t seed, std::int32_t centrality,
           const G2Procedures& procedures, G2RunState& run, G2RandomState& random);

// What a G2 run needs of the job.
struct G2Callbacks {
  // EVALUATEMODEL: the fitness of `coefficients` (NNCG2PARMS values) for
  // individual `individual` (1..P), computed in evaluation slot `slot`
  // (1..4). Larger is better; not-a-number ranks below every number.
  std::function<double(std::span<const double> coefficients, std::int32_t individual, std::int32_t slot)> fitness;
  // Called by REPORTG2GENERATION after each generation, before the generation
  // counter is raised (the job writes its mineral histogram here). Optional.
  std::function<void(std::int32_t generation)> report;
  // WRITEJOBRESULTS: called once by FINISHG2 with DDCOPTPARMS and slot 1.
  std::function<void(std::span<const double> coefficients, std::int32_t slot)> finish;
  // IICGENERATION, the generation number of the "*Individual " records: the
  // job sets it to 1 before the run and REPORTG2GENERATION adds 1 after each
  // generation. Optional.
  std::int32_t* IICGENERATION = nullptr;
  // CONTROL_WRITE_TO_STDOUT: gates the "*Converged " record.
  bool writeToStdout = true;
};

// The G2 procedures over one optimisation's settings and arrays.
class G2Optimiser {
 public:
  // The options must have passed CHECKG2SETTINGS, and the state's arrays must
  // have been sized by ALLOCATECONTINUOUSGAARRAYS (at least NNCG2POPUL rows
  // and NNCG2PARMS columns; throws std::invalid_argument otherwise). The
  // references must outlive the optimiser.
  G2Optimiser(const G2Options& options, G2State& state, G2Callbacks callbacks, G2RandomState& random);
  // The procedures refer to the optimiser itself, so it stays where it is.
  G2Optimiser(const G2Optimiser&) = delete;
  G2Optimiser& operator=(const G2Optimiser&) = delete;

  // Runs G2: RUNG2 with NNCG2GENERS, G2_RANDOM_NUMBER_ALGORITHM,
  // G2_RANDOM_NUMBER_SEED, G2_AVG_CENTRALITY and the procedures below.
  void run();

  // The eight procedures bound to this optimiser, for RUNG2.
  G2Procedures procedures();

  // Generation 1: uniform population; row 1 := preferred vector; for P >= 20
  // moves of it toward its limits in rows 2 (and 3 for P >= 40); Latin
  // hypercube blocks by G2_INITIALIZATION_TYPE; DDCPARMSOLD := DDCPARMSNEW;
  // no best individual yet, and DDCOPTPARMS := preferred vector so that a
  // restart before the first evaluation has a vector within the limits.
  void INITIALIZEFIRSTGENERATION();
  // Generations 2..: DDCPARMSOLD := DDCPARMSNEW, rank it, breed the next
  // generation (only random children in the first G2_RANDOM_FIRST_GENERS
  // generations of a long run), and with reintroduction on put the preferred
  // vector in the last row one time in ten.
  void PREPARENEXTGENERATION();
  // Mutates the rows after an elite count drawn around G2_AVG_KEEP_INDIVS.
  void MUTATENEWGENERATION();
  // Clamps every coefficient into its limits (not-a-number becomes the upper
  // limit); with the micro-GA switch on and P > 4, restarts a population
  // converged around row 1 and writes "*Converged ".
  void CHECKCONVERGENCEANDRESTART();
  // Scores every individual through the fitness callable (slot = thread
  // number + 1) into DDCINDVFITS and copies the best row into DDCOPTPARMS
  // (ties go to the lowest row).
  void EVALUATENEWGENR();
  // EVALUATEINDIVIDUALSPARALLEL: the share of one thread of EVALUATENEWGENR's
  // team (or of the calling thread outside any parallel region, a team of
  // one). Thread t of T scores, in increasing order and evaluation slot
  // t + 1, its contiguous block of individuals 1..P as a static schedule
  // without chunk size deals them out: copies the row into row t + 1 of
  // DDCEVALPARMS, stores the fitness in DDCINDVFITS and, in a critical
  // section of its own, takes the individual as the best when bestRow is 0
  // or its fitness ranks strictly above bestFitness.
  //   bestRow     [in,out] shared by the team: best individual so far, 0 for none
  //   bestFitness [in,out] shared by the team: its fitness
  void EVALUATEINDIVIDUALSPARALLEL(std::int32_t& bestRow, double& bestFitness);
  // The stop test: always false, so a run has its full number of generations.
  bool ISG2FINISHED() const { return false; }
  // Calls the report callable, then raises IICGENERATION by 1.
  void REPORTG2GENERATION(std::int32_t& generation);
  // Hands DDCOPTPARMS and slot 1 to the finish callable.
  void FINISHG2();

  const G2RunState& runState() const { return run_; }
  G2RunState& runState() { return run_; }

  // Draws of the procedures come from `draws` instead of the generator state
  // (tests script or count them this way); RUNG2 still seeds the state.
  void useDrawSource(UniformSource& draws) { draws_ = &draws; }

 private:
  void fillFirstGenerationBlocks();
  void restartPopulation();
  void evaluateIndividual(std::int32_t individual, std::int32_t slot, std::int32_t& bestRow, double& bestFitness);

  const G2Options& options_;
  G2State& state_;
  G2Callbacks callbacks_;
  G2RandomState& random_;
  StateSource stream_;
  UniformSource* draws_ = &stream_;
  G2RunState run_;
};

}  // namespace tx4
