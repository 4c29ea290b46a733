// Test support for whole jobs run by the program and by the program on the
// simulated device: the device request in a job's text, and the comparison
// of the candidates' figures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tx4::test {

// `text` with `from` replaced once by `to`; a failure when it is not there.
inline std::string replaceFirst(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A job's text that asks for device 0, in the batch header and in the
// optimisation's settings.
inline std::string deviceRequested(std::string job) {
  job = replaceFirst(job, "BATCH_SETTINGS_END", "USE_CUDA 1\nBATCH_SETTINGS_END");
  return replaceFirst(job, "CONTROL_USE_CUDA_DEVICE -1", "CONTROL_USE_CUDA_DEVICE 0");
}

// The fields of an "*Individual " record after its generation and individual
// number: score, mean error, mean penalty, condition number, multiplier,
// mean fractions, coefficients.
inline std::vector<double> individualFigures(const std::string& line) {
  const std::vector<std::string> f = fields(line);
  std::vector<double> v;
  for (std::size_t i = 3; i < f.size(); ++i) v.push_back(std::stod(f[i]));
  return v;
}

// Every figure of the device's record within `relative` of the CPU's (of 1
// below magnitude 1), but the condition number, which the device reports to
// 0.001 (a fixed-point sum); not-a-number or an infinity where the CPU has it.
inline void expectSameFigures(const std::string& device, const std::string& cpu, double relative) {
  const std::vector<double> d = individualFigures(device), c = individualFigures(cpu);
  ASSERT_EQ(d.size(), c.size()) << device;
  for (std::size_t k = 0; k < c.size(); ++k) {
    if (!std::isfinite(c[k])) {
      EXPECT_TRUE(std::isnan(c[k]) ? std::isnan(d[k]) : d[k] == c[k]) << "field " << k << " of\n"
                                                                         << device << "\n" << cpu;
      continue;
    }
    const double bound = k == 3 ? 1e-3 : relative * std::max(1.0, std::fabs(c[k]));
    EXPECT_NEAR(d[k], c[k], bound) << "field " << k << " of\n" << device << "\n" << cpu;
  }
}

}  // namespace tx4::test
