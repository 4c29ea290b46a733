// The per-sample steps around the solve: the candidate's row facts, the
// loaded log vector and the seismic model inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "EvaluationFixture.h"
#include "evaluation/CandidateView.h"
#include "evaluation/SampleLogs.h"

namespace tx4 {
namespace {

using test::EvaluationJob;
using test::kInf;
using test::kNaN;
using test::RowSpec;

// Density (kind 2) is needed for each modulus. M also needs P velocity or slowness (3 or 1), MU
// needs S velocity or slowness (4 or 8), and K needs both. A static column counts like a model
// row: density as a row with kind 4 as a static column still gives MU.
TEST(CandidateView, ModuliAvailabilityFromRowsAndStaticColumns) {
  struct Case { std::vector<int> rowKinds, staticKinds; bool M, MU, K; };
  const std::vector<Case> cases = {
      {{2, 3, 4}, {}, true, true, true},   {{2, 1, 8}, {}, true, true, true}, {{2, 3}, {}, true, false, false},
      {{2}, {4}, false, true, false},      {{3, 4}, {}, false, false, false}, {{}, {2, 1, 4}, true, true, true},
      {{}, {}, false, false, false},
  };
  for (const Case& c : cases) {
    ModelDefinition model;
    StaticData statics;
    // Kinds are numbered from 1 and stored from index 0. Each kind points at row 1, so these cases
    // depend only on whether an entry is set.
    for (int k : c.rowKinds) model.IICSPCLCRVS[k - 1] = 1;
    for (int k : c.staticKinds) statics.IICSTCDATACOLS[k - 1] = 1;
    const ModuliAvailability a = moduliAvailability(model, statics);
    EXPECT_EQ(a.M, c.M);
    EXPECT_EQ(a.MU, c.MU);
    EXPECT_EQ(a.K, c.K);
  }
}

// A row is explained when a coefficient is large enough in magnitude: 2e-7 and -3.0 pass, while
// 1e-7 with -1e-7 does not. A row is scored as an inequality only when it has a non-zero relation
// and is also explained, so row 1 with relation 1 is not.
TEST(CandidateView, RowsAMineralCanExplainAndInequalityRows) {
  EvaluationJob job({{{0.0, 0.0}, 1, 1.0, true},
                     {{2e-7, 0.0}, -1, 1.0, true},
                     {{1e-7, -1e-7}, 1, 1.0, true},
                     {{1.0, kNaN}, 1, 1.0, true},  // the build zeroes this row
                     {{1.0, 2.0}, 0, 1.0, true},
                     {{-3.0, 0.0}, -1, 1.0, true}});
  const CandidateView view = describeCandidate(job.settings, job.arrays, 1);
  EXPECT_EQ(view.R, 6);
  EXPECT_EQ(view.nC, 2);
  const std::vector<bool> explained = {false, true, false, false, true, true};
  const std::vector<bool> inequality = {false, true, false, false, false, true};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(view.rowExplained[i], explained[i]) << i + 1;
    EXPECT_EQ(view.rowScoredAsInequality[i], inequality[i]) << i + 1;
  }
}

// Rows 1, 2, 3, 5 and 6 have only zero coefficients. There a finite reading of noticeable size is
// replaced by 0, whatever its sign, while tiny, NaN and infinite readings pass through unchanged.
TEST(LoadSampleLogs, RowValuesAndUnexplainedObservations) {
  std::vector<RowSpec> rows = {{{0.0, 0.0}, 0, 1.0, true},   {{0.0, 0.0}, 0, 1.0, true}, {{0.0, 0.0}, 0, 1.0, true},
                               {{2e-7, 0.0}, 0, 1.0, true},  {{0.0, 0.0}, 0, 1.0, true}, {{0.0, 0.0}, 0, 1.0, true}};
  for (int i = 0; i < 4; ++i) rows.push_back({{1.0, 2.0}, 0, 1.0, true});
  EvaluationJob job(rows);
  job.setSamples({{2.5, 1e-8, kNaN, 3.0, kInf, -2.5, 1.0, 2.0, 3.0, 4.0}});
  const CandidateView view = describeCandidate(job.settings, job.arrays, 1);
  double logs[MAXMODELROWS];
  double rpq[NUMROCKQUANTITIES];
  // The filler 7.0 is neither an expected value nor NaN, so an entry the call fails to write shows
  // up below.
  for (double& v : logs) v = 7.0;
  LOADSAMPLELOGS(view, 1, logs, rpq);
  EXPECT_EQ(logs[0], 0.0);      // 2.5 in a row no mineral explains
  EXPECT_EQ(logs[1], 1e-8);     // too small to clear
  EXPECT_TRUE(std::isnan(logs[2]));
  EXPECT_EQ(logs[3], 3.0);      // one coefficient of 2e-7 explains it
  EXPECT_EQ(logs[4], kInf);     // not finite: kept
  EXPECT_EQ(logs[5], 0.0);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(logs[i], i - 5.0);
  for (int i = 10; i < MAXMODELROWS; ++i) EXPECT_TRUE(std::isnan(logs[i])) << i + 1;
  for (double v : rpq) EXPECT_TRUE(std::isnan(v));  // no synthetic rows
}

// Velocity sources are tried before slowness, static columns included: with modelled slowness 100
// and static velocity 5.5 the result is 5.5. Slowness converts as 1e6 / value, so 200 gives 5000.
// Zero or negative slowness is raised to 1e-7 first, giving 1e13. A NaN from the chosen source is
// kept and does not fall through to the next source.
TEST(StoreSeismicModelInputs, SourcesInOrder) {
  // Rows: 1 density, 2 P velocity or slowness, 3 S velocity (as the case
  // names them); static columns 1..3 likewise.
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> rowKinds, staticKinds;  // (kind, row or column)
    // Indexed by model row, as statics is by static column. The 9s are decoys that would appear in
    // the result if a column were read without being assigned.
    double modelled[3];
    double statics[3];
    double density, vp, vs;
  };
  const double nan = kNaN;
  const std::vector<Case> cases = {
      {"modelled rows", {{2, 1}, {3, 2}, {4, 3}}, {}, {2.3, 4.5, 2.1}, {9, 9, 9}, 2.3, 4.5, 2.1},
      {"slowness 100", {{1, 2}}, {}, {0, 100.0, 0}, {9, 9, 9}, 0.0, 10000.0, 0.0},
      {"slowness 0", {{1, 2}}, {}, {0, 0.0, 0}, {9, 9, 9}, 0.0, 1e13, 0.0},
      {"negative slowness", {{1, 2}}, {}, {0, -5.0, 0}, {9, 9, 9}, 0.0, 1e13, 0.0},
      {"NaN slowness", {{1, 2}}, {}, {0, nan, 0}, {9, 9, 9}, 0.0, nan, 0.0},
      {"static P beats slowness", {{1, 2}}, {{3, 2}}, {0, 100.0, 0}, {9, 5.5, 9}, 0.0, 5.5, 0.0},
      {"static sources", {}, {{2, 1}, {1, 2}, {4, 3}}, {0, 0, 0}, {2.2, 200.0, 1.9}, 2.2, 5000.0, 1.9},
      {"modelled NaN is taken", {{2, 1}}, {{2, 1}}, {nan, 0, 0}, {2.2, 9, 9}, nan, 0.0, 0.0},
      {"no sources", {}, {}, {1, 2, 3}, {4, 5, 6}, 0.0, 0.0, 0.0},
      {"shear slowness not used", {{8, 3}}, {}, {0, 0, 150.0}, {9, 9, 9}, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EvaluationJob job({{{1.0}, 0, 1.0, true}, {{1.0}, 0, 1.0, true}, {{1.0}, 0, 1.0, true}});
    // Two samples, so that writing sample 2 can be shown to leave sample 1 alone.
    job.setSamples({{0, 0, 0}, {0, 0, 0}});
    job.settings.statics.STATIC_NUM_COLS = 3;
    job.arrays.DDCSTCDATA.create(3, 2);
    // Only sample 2 gets static values, because it is the sample stored below.
    for (int k = 1; k <= 3; ++k) job.arrays.DDCSTCDATA(k, 2) = c.statics[k - 1];
    for (auto [kind, row] : c.rowKinds) job.settings.model.IICSPCLCRVS[kind - 1] = row;
    for (auto [kind, column] : c.staticKinds) job.settings.statics.IICSTCDATACOLS[kind - 1] = column;
    job.enableSeismic();
    const CandidateView view = describeCandidate(job.settings, job.arrays, 1);
    STORESEISMICMODELINPUTS(job.settings, view.samples, 3, c.modelled, 2, job.arrays.DDCSEISMODELD);
    const double got[3] = {job.arrays.DDCSEISMODELD(2, 1), job.arrays.DDCSEISMODELD(2, 2),
                           job.arrays.DDCSEISMODELD(2, 3)};
    const double want[3] = {c.density, c.vp, c.vs};
    for (int k = 0; k < 3; ++k) {
      // NaN never compares equal, even to itself, so an expected NaN needs its own check.
      if (std::isnan(want[k])) EXPECT_TRUE(std::isnan(got[k])) << c.name << " " << k + 1;
      else EXPECT_DOUBLE_EQ(got[k], want[k]) << c.name << " " << k + 1;
    }
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(job.arrays.DDCSEISMODELD(1, k), 0.0);

    // With seismic modelling off the row is only cleared.
    job.settings.seismic.SEISMIC_MODEL_AMPLITUDE = false;
    // The row still holds the values of the first call, so the zeros prove that this call cleared
    // it.
    STORESEISMICMODELINPUTS(job.settings, view.samples, 3, c.modelled, 2, job.arrays.DDCSEISMODELD);
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(job.arrays.DDCSEISMODELD(2, k), 0.0) << c.name;
  }
}

// A kind may name a row past the count passed in. It then counts as no source and gives 0, and
// modelled[4] is not read.
TEST(StoreSeismicModelInputs, RowsOutsideTheModelledValuesAreIgnored) {
  EvaluationJob job({{{1.0}, 0, 1.0, true}});
  job.setSamples({{0}});
  job.enableSeismic();
  job.settings.model.IICSPCLCRVS[KIND_DENSITY - 1] = 5;  // beyond the single modelled row
  const double modelled[1] = {2.0};
  const CandidateView view = describeCandidate(job.settings, job.arrays, 1);
  STORESEISMICMODELINPUTS(job.settings, view.samples, 1, modelled, 1, job.arrays.DDCSEISMODELD);
  EXPECT_EQ(job.arrays.DDCSEISMODELD(1, 1), 0.0);
  // A sample the array does not hold is left alone.
  STORESEISMICMODELINPUTS(job.settings, view.samples, 1, modelled, 2, job.arrays.DDCSEISMODELD);
}

}  // namespace
}  // namespace tx4
