// The errors of one solve slot, computed on host copies of the records: the
// standard metric (fit norm over the fit-norm rows as a sum of squares,
// error with squares within the tolerance, row-violation penalties, violated
// inequality rows) and metric 343 (fraction ramps on the least-squares
// fractions, the liquid measure, inequality ramps).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "evaluation/EvaluationFixture.h"
#include "evaluation/ModelAnalysis.h"
#include "evaluation/RockBounds.h"
#include "evaluation/SampleMetric.h"
#include "gpu/kernels/SampleErrors.h"

namespace tx4 {
namespace {

// One sample, three rows (a log "f1 + 3 f2", the unit sum, "f1 at least 0"),
// two columns (column 1 solid, column 2 liquid), weights 1, 1, 100.
struct Records {
  std::vector<double> values = {2.5, 1.0, 0.0};
  std::int16_t weightSet = 0;
  std::uint8_t inUse = 1;
  std::uint64_t rowMask = 7;
  std::vector<double> weights = {1.0, 1.0, 100.0};
  std::vector<std::int8_t> relation = {0, 0, 1};
  std::vector<std::uint8_t> inError = {1, 0, 0}, inFitNorm = {1, 0, 0};
  std::vector<double> planes = std::vector<double>(12, 0.0);
  gpu::RockPhysicsRowTable rock{};
  std::vector<std::uint8_t> solid = {1, 0};
  gpu::SamplePenaltyTable pairs{};
  std::vector<double> model = {1.0, 1.0, 1.0, 3.0, 1.0, 0.0};
  std::vector<std::uint8_t> rowFinite = {1, 1, 1};
  gpu::Analysis a{};
  gpu::Matrix m{};
  std::array<double, 4> errors{};
  std::uint64_t violations = 0;

  Records() {
    for (auto& record : rock.rows)
      for (auto& row : record) row = -1;
    a.rowCount = 3;
    a.columnCount = 2;
    a.sampleStride = 3;
    a.enforceLevelLimit = -1;
    a.squareWithinTolerance = 1;
    a.penaltyThreshold = 0.0;
    a.violationThreshold = 0.0;
    a.interpolatePenalties = 1;
    m.explainedRowMask = 7;
  }
  gpu::SlotView view(const std::vector<double>& raw, const std::vector<double>& fractions, std::uint64_t key = 3) {
    a.sampleValues = values.data();
    a.sampleWeightSet = &weightSet;
    a.sampleInUse = &inUse;
    a.sampleRowMask = &rowMask;
    a.weightSets = weights.data();
    a.rowRelation = relation.data();
    a.rowInError = inError.data();
    a.rowInFitNorm = inFitNorm.data();
    a.rowPenalty = planes.data();
    a.rockPhysicsRows = &rock;
    a.columnIsSolid = solid.data();
    a.penaltyPairs = &pairs;
    m.modelMatrix = model.data();
    m.rowFinite = rowFinite.data();
    return gpu::SlotView{&a, &m, 0, 0, 1, key, raw.data(), fractions.data(), errors.data(), &violations, nullptr};
  }
};

// Least-squares (-0.25, 1.25) violates "f1 at least 0"; the final (0, 1)
// misses the log by 0.5 (inside the tolerance: squared) and the row-3
// penalty (threshold 0.1, coefficient 10) applies to the least-squares
// solution in full. A violation is tested as the CPU's search tests it:
// unweighted, by the margin.
TEST(SolveErrors, StandardMetric) {
  Records r;
  r.planes[0 * 3 + 2] = 0.1;
  r.planes[1 * 3 + 2] = 10.0;
  const std::vector<double> raw = {-0.25, 1.25}, fractions = {0.0, 1.0};
  gpu::computeSolveErrors(r.view(raw, fractions));
  EXPECT_DOUBLE_EQ(r.errors[0], 0.25) << "fit norm: the sum of squares";
  EXPECT_DOUBLE_EQ(r.errors[1], 0.25);
  EXPECT_DOUBLE_EQ(r.errors[2], 10.0);
  EXPECT_DOUBLE_EQ(r.errors[3], 2.5);
  EXPECT_EQ(r.violations, 4u) << "row 3";

  // A row in the key is never marked; neither is a row beyond the level
  // limit, nor a row the sample lacks.
  Records held;
  gpu::computeSolveErrors(held.view(raw, fractions, 7));
  EXPECT_EQ(held.violations, 0u);
  Records limited;
  limited.a.enforceLevelLimit = 1;
  gpu::computeSolveErrors(limited.view(raw, fractions));
  EXPECT_EQ(limited.violations, 0u);
  Records lacking;
  lacking.rowMask = 3;
  gpu::computeSolveErrors(lacking.view(raw, fractions));
  EXPECT_EQ(lacking.violations, 0u);

  // f1 at -5e-8 is within the margin of 1e-7 (weighted by 100 it would be
  // 5e-6); at -2e-7 it is past it.
  for (const double f1 : {-5e-8, -2e-7}) {
    Records margin;
    margin.a.violationThreshold = 1e-7;
    const std::vector<double> near = {f1, 1.0 - f1};
    gpu::computeSolveErrors(margin.view(near, fractions));
    EXPECT_EQ(margin.violations, f1 < -1e-7 ? 4u : 0u) << f1;
  }

  // A row the candidate does not explain (no coefficient above 1e-7, as the
  // rows of an unused rock-physics bound) observes 0, as on the CPU: its
  // value 5 adds no penalty, and it is never enforced.
  Records empty;
  empty.values[2] = 5.0;
  empty.model[2] = 0.0;
  empty.model[5] = 0.0;
  empty.m.explainedRowMask = 3;
  empty.planes = r.planes;
  empty.planes[2 * 3 + 2] = 0.1;
  empty.planes[3 * 3 + 2] = 10.0;
  gpu::computeSolveErrors(empty.view(raw, fractions));
  EXPECT_DOUBLE_EQ(empty.errors[2], 0.0);
  EXPECT_EQ(empty.violations, 0u);

  // Outside the tolerance the misfit counts as itself.
  Records far;
  far.values[0] = 6.0;
  gpu::computeSolveErrors(far.view(raw, fractions));
  EXPECT_DOUBLE_EQ(far.errors[1], 3.0);
  EXPECT_DOUBLE_EQ(far.errors[0], 9.0);
}

// Whether a sample counts as penalised (flag coefficients that differ)
// hangs on rounding only where the CPU's fractions could put a penalised row
// the other side of its relation: the unit sum met by (0.4, 0.6), which the
// CPU's fractions may miss by a rounding. Not "f1 at least 0" at f1 = 0
// truncated from a least-squares -0.25 (0 on the CPU too: every term of the
// row exactly 0, 0 <= 0), nor from a least-squares f1 within rounding of 0
// (the CPU's f1 is 0 or above: the row holds either way), though "f1 at most
// 0" there is the rounding's. A certain penalty of another row settles it,
// and so does a clear miss; with equal flag coefficients it does not matter.
TEST(SolveErrors, APenalisedRowMetByRoundingIsReported) {
  struct Case {
    const char* name;
    std::vector<double> raw, fractions;
    int row;                 // with a penalty on the final fractions
    std::int8_t relation;    // of row 3
    bool otherPenalty;       // the log row missed by 0.5 with a penalty on it
    std::uint8_t counts;     // countsPenalisedSamples
    bool reported;
  };
  const double tiny = 1e-13;
  for (const Case& c : {Case{"unit sum met by rounding", {0.4, 0.6}, {0.4, 0.6}, 1, 1, false, 1, true},
                        Case{"the same, flag coefficients equal", {0.4, 0.6}, {0.4, 0.6}, 1, 1, false, 0, false},
                        Case{"the same with a certain penalty", {0.4, 0.6}, {0.4, 0.6}, 1, 1, true, 1, false},
                        Case{"a bound row met by an exact zero", {-0.25, 1.25}, {0.0, 1.0}, 2, 1, false, 1, false},
                        Case{"a bound row met by a zero within rounding", {-tiny, 1.0 + tiny}, {0.0, 1.0}, 2, 1,
                             false, 1, false},
                        Case{"an upper bound there", {-tiny, 1.0 + tiny}, {0.0, 1.0}, 2, -1, false, 1, true},
                        Case{"an upper bound at an exact zero", {-0.25, 1.25}, {0.0, 1.0}, 2, -1, false, 1,
                             false}}) {
    SCOPED_TRACE(c.name);
    Records r;
    r.a.countsPenalisedSamples = c.counts;
    r.relation[2] = c.relation;
    r.planes[2 * 3 + std::size_t(c.row)] = 0.1;
    r.planes[3 * 3 + std::size_t(c.row)] = 10.0;
    r.values[0] = c.fractions[0] + 3.0 * c.fractions[1] + (c.otherPenalty ? 0.5 : 0.0);
    if (c.otherPenalty) {
      r.planes[2 * 3 + 0] = 0.1;
      r.planes[3 * 3 + 0] = 1.0;
    }
    const std::uint8_t flags = gpu::computeSolveErrors(r.view(c.raw, c.fractions));
    EXPECT_EQ((flags & gpu::kPenaltyByRounding) != 0, c.reported);
    EXPECT_EQ(r.errors[2], c.otherPenalty ? 1.0 : 0.0);
  }
  // A clear miss: "f1 at most 0" at f1 = 0.4, penalised for certain.
  Records clear;
  clear.a.countsPenalisedSamples = 1;
  clear.relation[2] = -1;
  clear.planes[2 * 3 + 2] = 0.1;
  clear.planes[3 * 3 + 2] = 10.0;
  const std::vector<double> inside = {0.4, 0.6};
  clear.values[0] = 0.4 + 3.0 * 0.6;
  EXPECT_EQ(gpu::computeSolveErrors(clear.view(inside, inside)) & gpu::kPenaltyByRounding, 0);
  EXPECT_DOUBLE_EQ(clear.errors[2], 10.0);
}

// Metric 343: the fraction ramps read the least-squares fractions, the
// liquid measure is max(liquid fractions, 1 - solid fractions).
TEST(SolveErrors, Metric343Penalties) {
  struct Case {
    std::vector<double> raw, fractions;
    int pair;
    double threshold, value, penalty;
  };
  for (const Case& c : {Case{{-0.025, 1.025}, {0.0, 1.0}, 0, -0.05, 10.0, 5.0},   // fraction mild, half way
                        Case{{-0.06, 1.06}, {0.0, 1.0}, 1, -0.05, 10.0, 10.0},    // fraction severe, past the end
                        Case{{0.4, 0.6}, {0.4, 0.6}, 2, 0.5, 2.0, 2.0},           // liquid 0.6 past 0.5
                        Case{{0.6, 0.4}, {0.6, 0.4}, 2, 0.5, 2.0, 0.0},           // liquid 0.4
                        Case{{0.505, 0.495}, {0.505, 0.495}, 3, 0.5, 9.0, 8.1}}) {  // severe ramp from 0.45: 0.9 of it
    Records r;
    r.a.metricVersion = 343;
    r.pairs.pairs[c.pair][0] = c.threshold;
    r.pairs.pairs[c.pair][1] = c.value;
    r.values[0] = 1.0 * c.fractions[0] + 3.0 * c.fractions[1];
    gpu::computeSolveErrors343(r.view(c.raw, c.fractions));
    EXPECT_NEAR(r.errors[2], c.penalty, 1e-9) << c.pair << " " << c.raw[0];
  }
}

// The second truncation's tests as the CPU makes them, and reported where
// rounding could make them otherwise with another outcome: a least-squares
// fraction at 1.0000001 (the CPU's may be either side), where the clipped
// fractions fit better and differ from the first truncation's; not well
// above it, and not where both truncations give the same fractions (a
// single positive fraction is 1 in both).
TEST(SolveErrors, SecondTruncationAtItsLimit) {
  struct Case {
    const char* name;
    std::array<double, 2> raw;
    bool replaced, reported;
  };
  for (const Case& c : {Case{"at 1.0000001", {1.0000001, 0.2}, false, true},
                        Case{"a unit above it", {std::nextafter(1.0000001, 2.0), 0.2}, true, true},
                        Case{"well above it", {1.2, 0.2}, true, false},
                        Case{"one positive fraction", {1.0000001, -0.3}, false, false},
                        Case{"below 1", {0.9, 0.2}, false, false}}) {
    SCOPED_TRACE(c.name);
    Records r;
    // The log's value where the clipped fractions meet it: they fit better.
    const double sum2 = std::min(c.raw[0], 1.0) + std::max(c.raw[1], 0.0);
    r.values[0] = (std::min(c.raw[0], 1.0) + 3.0 * std::max(c.raw[1], 0.0)) / sum2;
    std::vector<double> fractions(2), clipped(2);
    r.view({c.raw[0], c.raw[1]}, fractions);  // the records in place
    gpu::truncscaleSingle(2, c.raw.data(), fractions.data());
    const std::vector<double> first = fractions;
    bool byRounding = false;
    EXPECT_EQ(gpu::secondTruncation(&r.a, &r.m, 0, c.raw.data(), fractions.data(), clipped.data(), byRounding),
              c.replaced);
    EXPECT_EQ(byRounding, c.reported);
    EXPECT_EQ(fractions != first, c.replaced);
  }
}

// The device's metric-343 penalty is the CPU's (COMPUTESAMPLEMETRICV343),
// bit for bit, for every sample penalty line: thresholds of 0, within 1e-5 of
// 0 either side, at 1e-5 and beyond, negative and positive; least-squares
// fractions and liquid fractions below, at and above them; the inequality row
// "f1 at least b" met exactly, broken and kept; with and without
// interpolation. (The device penalised every fraction at a threshold of 0,
// and fractions above a positive threshold instead of those at or below it.)
TEST(SolveErrors, Metric343PenaltiesAreTheCpus) {
  const std::vector<double> thresholds = {0.0,   1e-6,  -1e-6, 5e-6,     -5e-6,  9.99e-6, -9.99e-6, 1e-5,
                                          -1e-5, 2e-5,  -2e-5, -0.01,    0.05,   0.25,    0.35,     1.0};
  const std::vector<std::array<double, 2>> raws = {{-0.3, 1.3},   {-0.01, 1.01}, {-5e-6, 1.0 + 5e-6},
                                                  {0.0, 1.0},    {5e-6, 1.0},   {0.25, 0.75},
                                                  {0.35, 0.65},  {0.65, 0.35},  {0.6, 0.5}};
  int compared = 0;
  for (const int entry : {1, 2, 3, 4, 8, 9})
    for (const double T : thresholds)
      for (const bool interpolate : {false, true})
        for (const auto& raw : raws)
          for (const double bound : {0.0, raw[0], 0.3}) {
            // The CPU: log f1 + 3 f2, the unit sum, "f1 at least `bound`";
            // column 1 solid, column 2 liquid.
            test::EvaluationJob job({{{1.0, 3.0}, 0, 1.0, true}, {{1.0, 1.0}, 0, 1.0, false}, {{1.0, 0.0}, 1, 0.01, false}});
            job.settings.model.IICSOLIDS[0] = 1;
            job.settings.model.IICSOLIDS[1] = 0;
            job.settings.metric.METRIC_COMPUTE_VERSION = 343;
            job.settings.metric.METRIC_INTERPOLATE_PENALTIES = interpolate;
            PenaltyTable& p = job.settings.penalties;
            p.IICMTPNLTYUSE[std::size_t(entry - 1)] = 1;
            p.DDCMTPNLTYTHRSH[std::size_t(entry - 1)] = T;
            p.DDCMTPNLTYVAL[std::size_t(entry - 1)] = 1.5;
            COMPILEACTIVEPENALTYPAIRS(p);
            std::vector<double> fractions(2);
            gpu::truncscaleSingle(2, raw.data(), fractions.data());
            const std::vector<double> observed = {2.5, 1.0, bound}, tolerances = {1.0, 1.0, 0.01};
            std::vector<double> braw(3), bslv(3);
            std::vector<double> A(std::size_t(MAXMODELROWS) * 2, 0.0);
            for (int r = 0; r < 3; ++r)
              for (int c = 0; c < 2; ++c) A[std::size_t(r + MAXMODELROWS * c)] = job.settings.matrices.mdl(r + 1, c + 1, 1);
            modelSampleRows(A.data(), 3, 2, raw.data(), fractions.data(), braw.data(), bslv.data());
            const double rpq[6] = {test::kNaN, test::kNaN, test::kNaN, test::kNaN, test::kNaN, test::kNaN};
            double rock[NUMROCKPARMS] = {};
            const SolvedSample solved{1, raw.data(), fractions.data(), observed.data(), braw.data(), bslv.data(),
                                      tolerances.data(), rpq, 0.0};
            const CandidateView view = describeCandidate(job.settings, job.arrays, 1);
            const double cpu = COMPUTESAMPLEMETRICV343(view, solved, rock).penalty;

            // The device, on the same fractions and figures.
            Records r;
            r.a.metricVersion = 343;
            r.a.interpolatePenalties = interpolate ? 1 : 0;
            r.values = observed;
            r.relation = {0, 0, 1};
            for (int k = 0; k < gpu::kPenaltyPairs; ++k)
              for (int q = 0; q < 2; ++q) r.pairs.pairs[k][q] = p.DDCACTPNLTYPAIRS[std::size_t(2 * k + q)];
            const std::vector<double> rawVector(raw.begin(), raw.end());
            gpu::computeSolveErrors343(r.view(rawVector, fractions));
            EXPECT_EQ(r.errors[2], cpu) << "entry " << entry << " threshold " << T << " interpolate " << interpolate
                                        << " raw " << raw[0] << ", " << raw[1] << " bound " << bound;
            ++compared;
          }
  EXPECT_EQ(compared, 6 * 16 * 2 * 9 * 3);
}

}  // namespace
}  // namespace tx4
