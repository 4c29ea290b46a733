#include "optimisers/ClassicGaSettings.h"

#include <cmath>

namespace tx4 {

namespace {

// p limited to [0, 1]; a not-a-number probability counts as 0.
double unitProbability(double p) {
  if (!(p >= 0.0)) return 0.0;
  return p > 1.0 ? 1.0 : p;
}

// max(x, floor) that keeps a not-a-number x, so that a not-a-number limit
// never reads as a negligible range.
double atLeast(double x, double floor) { return x < floor ? floor : x; }

// |a - b| is negligible next to |a| + |b| (8 decades) or below 1e-8.
bool negligibleRange(double a, double b) {
  const double d = std::log10(atLeast(std::fabs(a - b), 1e-11));
  const double m = std::log10(atLeast(std::fabs(a) + std::fabs(b), 1e-9));
  return d < m - 8.0 || d < -8.0;
}

void clampRunSettings(GaRunState& run) {
  if (run.NNCGAGENERS < 1) run.NNCGAGENERS = 1;
  if (run.NNCGAPOPUL < 1) run.NNCGAPOPUL = 1;
  if (run.NNCGACHILDREN < 1) run.NNCGACHILDREN = 1;
  if (run.NNCGACHILDREN > 2) run.NNCGACHILDREN = 2;
  run.IICGAXOVERTYPE = run.IICGAXOVERTYPE > 0 ? 1 : 0;
  run.DDCGAXOVERPROB = unitProbability(run.DDCGAXOVERPROB);
  run.DDCGAJUMPPROB = unitProbability(run.DDCGAJUMPPROB);
  run.DDCGACREEPPROB = unitProbability(run.DDCGACREEPPROB);
}

// The micro-GA breeds one child per mating by crossover alone and keeps the
// best; its restarts replace mutation and niching.
void forceMicroGa(GaRunState& run) {
  run.BBCGAELITISM = true;
  run.BBCGANICHING = false;
  run.NNCGACHILDREN = 1;
  run.BBCGAJUMP = false;
  run.BBCGACREEP = false;
  run.DDCGAXOVERPROB = run.IICGAXOVERTYPE == 0 ? 1.0 : 0.5;
}

}  // namespace

GaRunState gaRunStateFromArguments(const RunGaArguments& args) {
  GaRunState run;
  run.NNCGAGENERS = args.generations;
  run.NNCGAPOPUL = args.populationSize;
  run.NNCGACHILDREN = args.childrenPerMating;
  run.BBCGAMICRO = args.microGa;
  run.BBCGAELITISM = args.elitism;
  run.BBCGANICHING = args.niching;
  run.IICGAXOVERTYPE = args.crossoverType;
  run.DDCGAXOVERPROB = args.crossoverProbability;
  run.BBCGAJUMP = args.jumpMutation;
  run.DDCGAJUMPPROB = args.jumpProbability;
  run.BBCGACREEP = args.creepMutation;
  run.DDCGACREEPPROB = args.creepProbability;
  run.BBCGAREINTRO = args.reintroduce;
  run.IICGARANDALGO = args.randomAlgorithm;
  // -|seed| in 64 bits: |-2^31| does not fit 32 bits, but -|-2^31| does.
  const std::int64_t seed = args.seed;
  run.IICGASEED = static_cast<std::int32_t>(seed < 0 ? seed : -seed);
  return run;
}

void CHECKGASETTINGS(GaRunState& run, std::int32_t parameterCount, GaLimitsView limits,
                     std::span<const double> preferred, std::span<std::int32_t> steps,
                     std::span<std::int8_t> BBNICHEPARM) {
  clampRunSettings(run);
  if (run.BBCGAMICRO) forceMicroGa(run);
  if (parameterCount < 1) {
    run.BBCGANICHING = false;
    return;
  }
  bool anyNicheParameter = false;
  for (std::int32_t i = 1; i <= parameterCount; ++i) {
    std::int32_t& s = steps[static_cast<std::size_t>(i - 1)];
    if (s < 0) s = 0;
    const double a = limits(i, 1);
    const double b = limits(i, 2);
    if (negligibleRange(a, b)) {
      s = 0;
      limits(i, 1) = (a + b) / 2.0;
      limits(i, 2) = (a + b) / 2.0;
    }
    const bool niche = run.BBCGANICHING && s >= 3;
    BBNICHEPARM[static_cast<std::size_t>(i - 1)] = niche ? 1 : 0;
    anyNicheParameter = anyNicheParameter || niche;
  }
  if (!anyNicheParameter) run.BBCGANICHING = false;
  if (!run.BBCGAREINTRO) return;
  for (std::int32_t i = 1; i <= parameterCount; ++i) {
    const double a = limits(i, 1);
    const double b = limits(i, 2);
    const double lo = a < b ? a : b;
    const double hi = a < b ? b : a;
    const double p = preferred[static_cast<std::size_t>(i - 1)];
    if (p < lo || p > hi) {
      run.BBCGAREINTRO = false;
      return;
    }
  }
}

}  // namespace tx4
