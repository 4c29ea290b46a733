// The self-test's built-in problem: 13 samples, 10 model rows (five logs,
// the closure row, the four fraction rows), 4 mineral columns, 2 weight
// sets, and the results a correct device gives for it.
#pragma once

#include <array>
#include <cstdint>

namespace tx4::gpu::fixture {

// Supplies the self-test's fixed inputs and the results expected for them, with three functions
// that flatten the tables into the one-dimensional layouts the bridge takes. The dimensions here
// size the tables and the flattened arrays. The expected values belong to exactly these inputs, so
// a change to a log, weight, model entry or setting calls for new ones.
inline constexpr int kSamples = 13;
inline constexpr int kRows = 10;
inline constexpr int kColumns = 4;
inline constexpr int kWeightSets = 2;

// Rows 1 to 5 of each sample; rows 6 to 10 are 1, 0, 0, 0, 0.
inline constexpr double kLogs[kSamples][5] = {
    {0.034, 165.142, 0.069, 2.64, 11.058}, {0.036, 180.03, 0.139, 2.554, 10.02},
    {0.038, 184.822, 0.229, 2.478, 8.992}, {0.04, 185.025, 0.258, 2.4, 7.89},
    {0.041, 185.069, 0.269, 2.361, 7.6},   {0.041, 185.111, 0.263, 2.352, 7.412},
    {0.04, 185.154, 0.258, 2.351, 7.406},  {0.039, 185.197, 0.259, 2.355, 7.465},
    {0.03, 185.24, 0.261, 2.368, 7.571},   {0.026, 185.283, 0.253, 2.379, 7.692},
    {0.025, 185.325, 0.233, 2.388, 7.666}, {0.025, 185.369, 0.221, 2.383, 7.586},
    {0.032, 185.411, 0.229, 2.376, 7.558}};
// Numbered from 1: samples 5 to 8 take set 2, the others set 1.
inline constexpr std::int32_t kWeightSet[kSamples] = {1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1};
// Samples 5 and 12 are left out of the mean fractions; see kExpectedMeanFractions.
inline constexpr std::int32_t kInMetric[kSamples] = {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1};

// Written row by row for reading; modelColumns() reorders it. Row 6 adds up the four fractions, to
// be matched with the 1 in each sample, and rows 7 to 10 each pick out one fraction.
inline constexpr double kModel[kRows][kColumns] = {
    {0.0, 1.0, 0.0, 9.0},      {650.0, 150.0, 0.0, 0.0}, {0.4, 0.275, 0.875, 0.925}, {1.4, 3.8, 0.85, 0.975},
    {0.825, 9.25, 0.1, 0.55}, {1.0, 1.0, 1.0, 1.0},     {1.0, 0.0, 0.0, 0.0},       {0.0, 1.0, 0.0, 0.0},
    {0.0, 0.0, 1.0, 0.0},      {0.0, 0.0, 0.0, 1.0}};

// The two sets differ only in row 6, the closure row: 100 against 200.
inline constexpr double kWeights[kWeightSets][kRows] = {
    {200, 0.2, 100, 100, 3.333, 100, 100, 100, 100, 100}, {200, 0.2, 100, 100, 3.333, 200, 100, 100, 100, 100}};

inline constexpr std::int32_t kRelation[kRows] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
// Row 7 is marked here but not in kInFitNorm, so the two masks are not interchangeable.
inline constexpr std::int32_t kInError[kRows] = {1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
inline constexpr std::int32_t kInFitNorm[kRows] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
inline constexpr double kThreshold1[kRows] = {0, 0, 0, 0, 0, 0.1, 0.1, 0.1, 0.1, 0.1};
inline constexpr double kCoefficient1[kRows] = {0, 0, 0, 0, 0, 10, 10, 10, 10, 10};
inline constexpr double kPairs[26] = {-0.01, 1.0, -0.1, 9.0, 0.45, 1.0, 0.55, 9.0, 0.1, 10.0, 1.0, 90.0, 0.0,
                                      90.0,  0.0, 90.0, 0.0, 90.0, 0.0, 90.0, 0.0, 90.0, 0.0, 90.0, 0.0, 90.0};
inline constexpr std::int32_t kSolid[kColumns] = {1, 1, 1, 0};

inline constexpr double kExpectedStatistics[5] = {13352.59061, 169.22482, 20.0, 3384.49648, 19.716};
// Averages over the 11 samples whose kInMetric is 1, not over all 13: the first column of
// kExpectedFractions then sums to 2.151825, and divided by 11 that is 0.19562.
inline constexpr double kExpectedMeanFractions[kColumns] = {0.19562, 0.577945, 0.226434, 0.0};
// Only the first three columns are stored; the self-test adds 0.0 for the fourth.
inline constexpr double kExpectedFractions[kSamples][3] = {
    {0.159535, 0.746273, 0.094193}, {0.185487, 0.674468, 0.140045}, {0.188869, 0.605851, 0.20528},
    {0.195163, 0.569386, 0.235452}, {0.203603, 0.498126, 0.298271}, {0.206028, 0.496029, 0.297943},
    {0.207108, 0.496429, 0.296463}, {0.206428, 0.497506, 0.296065}, {0.199033, 0.55786, 0.243106},
    {0.198891, 0.564289, 0.23682},  {0.201326, 0.575313, 0.223361}, {0.204222, 0.579055, 0.216723},
    {0.203957, 0.573991, 0.222052}};

// The sample table as the sample upload takes it: 10 values per sample.
inline std::array<double, kSamples * kRows> sampleTable() {
  // Zero-initialised, which already gives rows 7 to 10 their value; only the logs and the closure
  // row's 1 are written.
  std::array<double, kSamples * kRows> t{};
  for (int s = 0; s < kSamples; ++s) {
    for (int r = 0; r < 5; ++r) t[s * kRows + r] = kLogs[s][r];
    t[s * kRows + 5] = 1.0;
  }
  return t;
}

// The model matrix column after column.
inline std::array<double, kRows * kColumns> modelColumns() {
  std::array<double, kRows * kColumns> m{};
  for (int c = 0; c < kColumns; ++c)
    for (int r = 0; r < kRows; ++r) m[c * kRows + r] = kModel[r][c];
  return m;
}

// Weight sets one after the other, rows within a set.
inline std::array<double, kWeightSets * kRows> weightTable() {
  std::array<double, kWeightSets * kRows> w{};
  // The second set starts at index 10, so its closure weight of 200 lands at index 15.
  for (int k = 0; k < kWeightSets; ++k)
    for (int r = 0; r < kRows; ++r) w[k * kRows + r] = kWeights[k][r];
  return w;
}

}  // namespace tx4::gpu::fixture
