// The self-test's diagnostics: the built-in problem through the bridge on
// every usable device, compared with its expected results.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gpu/DeviceChecks.h"
#include "gpu/DiagnosticModes.h"
#include "gpu/SelfTestFixture.h"
#include "core/Output.h"

namespace tx4 {

namespace {

namespace fx = gpu::fixture;


// Runs the pipeline on one device; returns the failing step's name, or an
// empty text when the device passed.
std::string diagnoseDevice(GpuBridge& gpu, std::int32_t ordinal) {
  gpu.SETGPULAUNCHSIZES(128, 64);
  // This step reports through its return value; the later ones are followed by a readiness check,
  // so the first failing step names the failure.
  if (!gpu.PREPAREGPUONDEVICE(ordinal, fx::kSamples, fx::kWeightSets, fx::kRows, fx::kColumns))
    return "prepareOnCuda";
  const auto samples = fx::sampleTable();
  gpu.UPLOADSAMPLEDATATOGPU(fx::kRows, fx::kSamples, samples, fx::kWeightSet, fx::kInMetric);
  if (!gpu.ISGPUREADY()) return "loadSampleDataCuda";
  const auto weights = fx::weightTable();
  gpu.UPLOADWEIGHTSETSTOGPU(fx::kRows, fx::kWeightSets, weights);
  if (!gpu.ISGPUREADY()) return "loadWeightSetsCuda";
  const double zeros[fx::kRows] = {};
  gpu.setModelAndPenaltyInfoCuda(fx::kRows, -1, -1, 1, 1, 1, fx::kRelation, fx::kInError,
                                 fx::kInFitNorm, fx::kThreshold1, fx::kCoefficient1, zeros, zeros, fx::kPairs);
  if (!gpu.ISGPUREADY()) return "setModelAndPenaltyInfoCuda";
  const std::int32_t noSyntheticRows[10] = {};
  gpu.UPLOADROCKPHYSICSROWSTOGPU(fx::kColumns, fx::kSolid, noSyntheticRows);
  if (!gpu.ISGPUREADY()) return "setRockPhysicsRowsCuda";

  // Six values because the solve fills six statistics, though only the first five are compared.
  double statistics[6] = {};
  double meanFractions[fx::kColumns] = {};
  const auto model = fx::modelColumns();
  gpu.SOLVEMATRIXONGPU(0, fx::kRows, fx::kColumns, model, 0.0, 0.0, 0.0, 0.0, 0, statistics, meanFractions);
  if (!gpu.ISGPUREADY()) return "solveMatrixCuda";
  // Five statistics followed by four column means, so one comparison reports the largest deviation
  // among all nine.
  double got[5 + fx::kColumns], expected[5 + fx::kColumns];
  std::copy_n(statistics, 5, got);
  std::copy_n(meanFractions, fx::kColumns, got + 5);
  std::copy_n(fx::kExpectedStatistics, 5, expected);
  std::copy_n(fx::kExpectedMeanFractions, fx::kColumns, expected + 5);
  // A mismatch ends the test here; the fractions are fetched only once the averages agree.
  if (std::string averages = selfTestComparison("Averages incorrect by ", got, expected); !averages.empty())
    return averages;

  // Room for 4 columns by 13 samples, 52 values. The leading 0 is the slot solved above.
  std::vector<double> fractions(fx::kColumns * fx::kSamples, 0.0);
  gpu.DOWNLOADFRACTIONSFROMGPU(0, fx::kColumns, fx::kSamples, fractions);
  if (!gpu.ISGPUREADY()) return "retrieveFractionsCuda";
  std::vector<double> expectedFractions;
  // The fixture stores three fractions per sample; 0.0 is appended for the fourth column, which
  // gives the same 52 values in the download's order.
  for (int s = 0; s < fx::kSamples; ++s)
    expectedFractions.insert(expectedFractions.end(),
                             {fx::kExpectedFractions[s][0], fx::kExpectedFractions[s][1], fx::kExpectedFractions[s][2], 0.0});
  return selfTestComparison("Fractions incorrect by ", fractions, expectedFractions);
}

}  // namespace

// Finds the largest absolute difference over the shorter of the two lengths. The text is empty on
// a match, otherwise what followed by that difference.
std::string selfTestComparison(const char* what, std::span<const double> got, std::span<const double> expected) {
  double d = 0.0;
  for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i) {
    const double difference = std::fabs(got[i] - expected[i]);
    // Caught explicitly because std::max(d, NaN) keeps d, which would let a NaN result pass as a
    // match.
    if (std::isnan(difference)) {
      d = std::numeric_limits<double>::quiet_NaN();
      break;
    }
    d = std::max(d, difference);
  }
  // The tolerance is absolute, whatever the size of the values: a difference of 0.000004 passes
  // and 0.00002 fails.
  if (!std::isnan(d) && d <= 0.00001) return "";
  // Formatted to a width of 32, so the leading blanks are removed before the number is joined to
  // the text.
  std::string number = formatF(d, 32, 8);
  number.erase(0, number.find_first_not_of(' '));
  return std::string(what) + number;
}

// Tests the devices one after another. DEVINFO needs kDeviceInfoFields entries per device and
// DEVOK one flag per device.
void RUNCUDADIAGNOSTICS(GpuBridge& gpu, std::int32_t count, std::span<std::int32_t> DEVINFO, std::span<bool> DEVOK) {
  writeStdoutLine(" ");
  writeStdoutLine("====");
  writeStdoutLine("Running Cuda Diagnostics");
  // Defaults are set before the device query, so with no device the flags stay false.
  std::fill(DEVOK.begin(), DEVOK.end(), false);
  std::fill(DEVINFO.begin(), DEVINFO.end(), -1);
  gpu.GETGPUDEVICEINFO(count, DEVINFO);
  if (count < 1) return;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t* info = &DEVINFO[std::size_t(i) * gpu::kDeviceInfoFields];
    const std::int32_t ordinal = info[0], code = info[3], multiprocessors = info[6], threadsPerSm = info[7],
                       cores = info[9], totalMB = info[10], freeMB = info[11];
    const std::string failure = diagnoseDevice(gpu, ordinal);
    // Released after a failure too, so the next device starts without this one's state.
    gpu.RELEASEGPU();
    // Indexed by the position in the device list, not by the ordinal, which may differ.
    DEVOK[std::size_t(i)] = failure.empty();
    if (failure.empty()) {
      // The integer division rounds down: 8191 MB is shown as 7 GB.
      Line()
          .a("Device ").i(ordinal, 2).a(" OK: ").i(code, 7).a(", ").i(multiprocessors, 2).a(" SMs, ")
          .i(threadsPerSm, 6).a(" Threads/SM, ").i(cores, 6).a(" Cores; Memory:").i(freeMB / 1024, 4)
          .a(" GB free of ").i(totalMB / 1024, 4).a(" GB total")
          .emit();
    } else {
      Line().a("Device ").i(ordinal, 2).a(" failed: ").a(failure).emit();
    }
  }
}

}  // namespace tx4
