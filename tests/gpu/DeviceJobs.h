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
  // On the header's first line, so that every line keeps its number for the
  // messages that name one.
  job = replaceFirst(job, "BATCH_SETTINGS_BEGIN", "BATCH_SETTINGS_BEGIN USE_CUDA 1");
  return replaceFirst(job, "CONTROL_USE_CUDA_DEVICE -1", "CONTROL_USE_CUDA_DEVICE 0");
}

// The fields of an "*Individual " record after its generation and individual
// number: score, mean error, mean penalty, condition number, multiplier,
// mean fractions, coefficients.
inline std::vector<std::string> individualFields(const std::string& line) {
  const std::vector<std::string> f = fields(line);
  return std::vector<std::string>(f.begin() + std::min<std::size_t>(3, f.size()), f.end());
}

// One unit in the last printed digit of a figure such as "0.01889405", with
// room for the rounding of the two figures' parsing.
inline double lastDigitUnit(const std::string& figure) {
  const auto point = figure.find('.');
  return 1.001 * (point == std::string::npos ? 1.0 : std::pow(10.0, -double(figure.size() - point - 1)));
}

// Every figure of the device's record within `relative` of the CPU's (below
// magnitude 1: within `relative` of 1, and within `relative` of the figure
// or one unit in the CPU's last printed digit, whichever is larger), but the
// condition number, which the device reports to 0.001 (a fixed-point sum);
// not-a-number or an infinity where the CPU has it; a field too wide for its
// columns (asterisks) the same text.
inline void expectSameFigures(const std::string& device, const std::string& cpu, double relative) {
  const std::vector<std::string> df = individualFields(device), cf = individualFields(cpu);
  ASSERT_EQ(df.size(), cf.size()) << device;
  const auto overflowed = [](const std::string& f) { return f.find_first_not_of('*') == std::string::npos; };
  std::vector<double> d, c;
  for (std::size_t k = 0; k < cf.size(); ++k) {
    const bool text = overflowed(cf[k]) || overflowed(df[k]);
    if (text) {
      EXPECT_EQ(df[k], cf[k]) << "field " << k << " of\n" << device << "\n" << cpu;
    }
    d.push_back(text ? 0.0 : std::stod(df[k]));
    c.push_back(text ? 0.0 : std::stod(cf[k]));
  }
  for (std::size_t k = 0; k < c.size(); ++k) {
    if (!std::isfinite(c[k])) {
      EXPECT_TRUE(std::isnan(c[k]) ? std::isnan(d[k]) : d[k] == c[k]) << "field " << k << " of\n"
                                                                         << device << "\n" << cpu;
      continue;
    }
    const double bound =
        k == 3 ? 1e-3
               : std::min(relative * std::max(1.0, std::fabs(c[k])),
                          std::max(relative * std::fabs(c[k]), lastDigitUnit(cf[k])));
    EXPECT_NEAR(d[k], c[k], bound) << "field " << k << " of\n" << device << "\n" << cpu;
  }
}

}  // namespace tx4::test
