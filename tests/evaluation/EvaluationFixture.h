// A small optimisation set up directly in the settings and job arrays, for
// the evaluation tests: log rows with their coefficients, relations and
// tolerances, and samples with their values, tolerances and metric flags.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "evaluation/EvaluationContext.h"
#include "evaluation/ModelMatrix.h"
#include "core/JobArrays.h"
#include "core/Settings.h"
#include "job/JobArrayAllocation.h"

namespace tx4::test {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

struct RowSpec {
  std::vector<double> coefficients;  // one per mineral column
  std::int32_t relation = 0;
  double tolerance = 0.0;            // 0: a hard row
  bool curve = true;                 // a data curve, counted in the error
};

struct EvaluationJob {
  OptimisationSettings settings;
  JobArrays arrays;
  std::vector<double> coefficients;  // row by row
  EvaluationContext context{settings, arrays};

  explicit EvaluationJob(const std::vector<RowSpec>& rows) {
    const int R = static_cast<int>(rows.size());
    const int nC = static_cast<int>(rows.front().coefficients.size());
    ModelDefinition& m = settings.model;
    m.NNCLOGROWS = m.NNCMDLROWS = R;
    m.MODEL_NUM_MINERALS_COLUMNS = m.NNCMNRLS = nC;
    m.NNCCOEFFS = R * nC;
    for (int i = 0; i < R; ++i) {
      m.IICROWRELN[i] = rows[i].relation;
      m.DDCMDLTOLS[i] = rows[i].tolerance;
      m.IICROWISCRV[i] = rows[i].curve ? 1 : 0;
      m.BBCISINERROR[i] = rows[i].curve;
      for (int j = 0; j < nC; ++j) coefficients.push_back(rows[i].coefficients[j]);
    }
    for (int k = 0; k < R * nC; ++k) m.DDCPARMIN[k] = m.DDCPARMAX[k] = coefficients[k];
    settings.control.CONTROL_WRITE_TO_STDOUT = true;
    // Progress records only where a test asks for them.
    settings.ga.GA_NUM_GENERATIONS = settings.ga.GA_POPULATION_SIZE = 10;
    build();
  }

  int R() const { return settings.model.NNCMDLROWS; }
  int nC() const { return settings.model.NNCMNRLS; }

  void build(int slot = 1) {
    BUILDMODELMATRIX(static_cast<std::int32_t>(coefficients.size()), coefficients, slot, settings);
  }

  // Samples: values[i] holds the R row values of sample i+1; tolerances the
  // model's unless given; every sample counts unless metricFlags says.
  void setSamples(const std::vector<std::vector<double>>& values,
                  const std::vector<std::vector<double>>& tolerances = {},
                  const std::vector<std::int32_t>& metricFlags = {}) {
    const int N = static_cast<int>(values.size());
    const int R = this->R();
    RELEASEJOBARRAYS(arrays);
    arrays.DDCSAMPDATA.create(R, N);
    arrays.DDCSAMPTOLS.create(R, N);
    arrays.IICSAMPMTRC.create(N);
    arrays.DDCSAMPWELL.create(N);
    arrays.DDCSAMPMDL.create(N);
    arrays.DDCSAMPDEP.create(N);
    arrays.NNCSAMPLES = N;
    arrays.NNCMTRCSAMPLES = 0;
    for (int i = 1; i <= N; ++i) {
      for (int r = 1; r <= R; ++r) {
        arrays.DDCSAMPDATA(r, i) = values[i - 1][r - 1];
        arrays.DDCSAMPTOLS(r, i) = tolerances.empty() ? settings.model.DDCMDLTOLS[r - 1] : tolerances[i - 1][r - 1];
      }
      arrays.IICSAMPMTRC(i) = metricFlags.empty() ? 1 : metricFlags[i - 1];
      arrays.NNCMTRCSAMPLES += arrays.IICSAMPMTRC(i) != 0 ? 1 : 0;
      arrays.DDCSAMPWELL(i) = 1.0;
      arrays.DDCSAMPMDL(i) = 3.0;
      arrays.DDCSAMPDEP(i) = 1000.0 + 0.5 * i;
    }
  }

  // DDCSEISMODELD for the stored samples (seismic modelling on).
  void enableSeismic() {
    settings.seismic.SEISMIC_MODEL_AMPLITUDE = true;
    arrays.DDCSEISMODELD.release();
    arrays.DDCSEISMODELD.create(arrays.NNCSAMPLES, 3);
    arrays.DDCSEISOUTPUT.release();
    arrays.DDCSEISOUTPUT.create(arrays.NNCSAMPLES);
  }
};

// Six minerals (quartz, calcite, dolomite, illite, water, oil) seen by five
// logs (density, neutron porosity, compressional slowness, gamma ray,
// photoelectric factor) and a hard unit-sum row.
inline std::vector<RowSpec> petrophysicalRows() {
  return {
      {{2.65, 2.71, 2.87, 2.52, 1.00, 0.80}, 0, 0.02, true},
      {{-0.02, 0.00, 0.02, 0.30, 1.00, 0.95}, 0, 0.02, true},
      {{55.5, 47.6, 43.5, 87.0, 189.0, 230.0}, 0, 2.0, true},
      {{20.0, 15.0, 15.0, 150.0, 0.0, 0.0}, 0, 5.0, true},
      {{1.81, 5.08, 3.14, 3.45, 0.36, 0.12}, 0, 0.1, true},
      {{1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 0, 0.0, false},
  };
}

// n samples of random mixtures of the six minerals, their logs modelled
// and disturbed by noise of `noise` times each row's tolerance (about a
// quarter by default).
inline std::vector<std::vector<double>> petrophysicalSamples(const std::vector<RowSpec>& rows, int n,
                                                              unsigned seed, double noiseScale = 0.25) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, noiseScale);
  std::vector<std::vector<double>> samples;
  const std::size_t nC = rows.front().coefficients.size();
  for (int i = 0; i < n; ++i) {
    std::vector<double> x(nC);
    double sum = 0.0;
    for (double& v : x) sum += (v = unit(engine) * unit(engine));
    for (double& v : x) v /= sum;
    std::vector<double> values;
    for (const RowSpec& row : rows) {
      double b = 0.0;
      for (std::size_t j = 0; j < nC; ++j) b += row.coefficients[j] * x[j];
      if (row.tolerance > 0.0) b += noise(engine) * row.tolerance;
      values.push_back(b);
    }
    samples.push_back(values);
  }
  return samples;
}

// petrophysicalRows() with a hard row x >= 0 for every mineral (rows 7 to
// 12): the solver enforces those a sample's fractions break, often several
// of them together.
inline std::vector<RowSpec> boundedPetrophysicalRows() {
  std::vector<RowSpec> rows = petrophysicalRows();
  const std::size_t nC = rows.front().coefficients.size();
  for (std::size_t j = 0; j < nC; ++j) {
    std::vector<double> unit(nC, 0.0);
    unit[j] = 1.0;
    rows.push_back({unit, +1, 0.0, false});
  }
  return rows;
}

// n samples for boundedPetrophysicalRows(): logs with noise of three
// tolerances, so that fractions come out negative, and every bound at 0.
inline std::vector<std::vector<double>> boundedPetrophysicalSamples(const std::vector<RowSpec>& rows, int n,
                                                                     unsigned seed) {
  std::vector<std::vector<double>> samples = petrophysicalSamples(rows, n, seed, 3.0);
  for (std::vector<double>& values : samples)
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (rows[r].relation != 0) values[r] = 0.0;
  return samples;
}

}  // namespace tx4::test
