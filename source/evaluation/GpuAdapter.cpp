#include "evaluation/GpuAdapter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "solver/SolveSample.h"

namespace tx4 {

namespace {

constexpr std::int32_t kTrue = -1;  // all bits set

// (synthetic slot, penalty entry) in the order they are applied.
constexpr std::array<std::array<int, 2>, 12> kEnforceabilityPairs = {{{1, 5},
                                                                      {2, 24},
                                                                      {3, 22},
                                                                      {4, 6},
                                                                      {5, 25},
                                                                      {6, 23},
                                                                      {7, 20},
                                                                      {8, 18},
                                                                      {9, 16},
                                                                      {10, 21},
                                                                      {11, 19},
                                                                      {12, 17}}};

// Synthetic slots handed to the rock-physics upload, in its argument order.
constexpr std::array<int, 10> kRockPhysicsSlots = {1, 4, 2, 5, 3, 6, 8, 11, 9, 12};

std::size_t rowsOf(const ModelDefinition& model) {
  return std::size_t(std::clamp(model.NNCMDLROWS, 0, std::int32_t(MAXMODELROWS)));
}

}  // namespace

void CHECKROWENFORCEABLE(int n, int e, const ModelDefinition& model, const PenaltyTable& penalties,
                         std::span<std::int32_t> flags) {
  const std::int32_t r = model.SYCO[std::size_t(n - 1)];
  if (r < 1 || r > model.NNCMDLROWS || std::size_t(r) > flags.size()) return;
  const auto i = std::size_t(e - 1);
  if (penalties.IICMTPNLTYUSE[i] != 0 && std::isfinite(penalties.DDCMTPNLTYTHRSH[i]) &&
      std::isfinite(penalties.DDCMTPNLTYVAL[i]))
    return;
  flags[std::size_t(r - 1)] = 0;
}

std::vector<std::int32_t> rowEnforceability(const ModelDefinition& model, const PenaltyTable& penalties) {
  std::vector<std::int32_t> flags(rowsOf(model), kTrue);
  for (const auto& [slot, entry] : kEnforceabilityPairs) CHECKROWENFORCEABLE(slot, entry, model, penalties, flags);
  return flags;
}

void PREPAREMODELFORCUDA(GpuBridge& gpu, const OptimisationSettings& s) {
  const ModelDefinition& model = s.model;
  const std::size_t R = rowsOf(model);
  const std::int32_t levelLimit = searchLevelLimit(s.solver.SOLVER_CONSTRAINT_LOOPS, model.NNCMDLROWS);
  const std::vector<std::int32_t> enforceable = rowEnforceability(model, s.penalties);
  std::vector<std::int32_t> inError(R);
  for (std::size_t r = 0; r < R; ++r) inError[r] = model.BBCISINERROR[r] ? kTrue : 0;
  std::array<std::vector<double>, 4> planes;
  const std::array<std::array<int, 2>, 4> planeOf = {{{1, 1}, {2, 1}, {1, 2}, {2, 2}}};  // (q, t)
  for (std::size_t k = 0; k < 4; ++k) {
    planes[k].resize(R);
    for (std::size_t r = 0; r < R; ++r)
      planes[k][r] = s.penalties.rowViolation(int(r + 1), planeOf[k][0], planeOf[k][1]);
  }
  gpu.setModelAndPenaltyInfoCuda(model.NNCMDLROWS, s.metric.METRIC_COMPUTE_VERSION, levelLimit,
                                 s.solver.SOLVER_ACCEPT_FIRST_VALID ? 1 : 0,
                                 s.metric.METRIC_INTERPOLATE_PENALTIES ? 1 : 0, s.metric.METRIC_BONUS_WITHIN_1_TOL,
                                 std::span(model.IICROWRELN).first(R), enforceable, inError, inError, planes[0],
                                 planes[1], planes[2], planes[3], s.penalties.DDCACTPNLTYPAIRS);
}

void uploadJobToGpu(GpuBridge& gpu, const OptimisationSettings& s, const JobArrays& a) {
  const ModelDefinition& model = s.model;
  const std::int32_t R = model.NNCMDLROWS, S = a.NNCSAMPLES;
  gpu.UPLOADSAMPLEDATATOGPU(R, S, a.DDCSAMPDATA.vector(), a.IICSAMPWTSET.vector(), a.IICSAMPMTRC.vector());
  gpu.UPLOADWEIGHTSETSTOGPU(R, a.NNCWTSETS, a.DDCWTSETS.vector());
  std::vector<std::int32_t> solid(MAXMODELCOLS, 0);
  for (std::int32_t i = 1; i <= std::min(model.NNCMNRLS, std::int32_t(MAXMODELCOLS)); ++i)
    solid[std::size_t(i - 1)] = model.IICSOLIDS[std::size_t(i - 1)] >= 1 ? kTrue : 0;
  std::array<std::int32_t, 10> syntheticRows;
  for (std::size_t k = 0; k < syntheticRows.size(); ++k)
    syntheticRows[k] = model.SYCO[std::size_t(kRockPhysicsSlots[k] - 1)];
  gpu.UPLOADROCKPHYSICSROWSTOGPU(model.NNCMNRLS, solid, syntheticRows);
  PREPAREMODELFORCUDA(gpu, s);
}

}  // namespace tx4
