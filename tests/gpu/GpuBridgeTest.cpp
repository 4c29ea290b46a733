// The bridge on the simulated device: its state and records, the guarded
// routines after a failure, the conversions of the pipeline's arguments, and
// the sizes it refuses.
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "gpu/GpuBridge.h"
#include "gpu/SimulatedGpu.h"

namespace tx4 {
namespace {

using gpusim::Call;
using test::RecordCapture;

class Bridge : public test::SimulatedGpu {
 protected:
  // The gpu member is constructed before this runs, so building a bridge must not depend on a
  // configured device.
  void SetUp() override { gpusim::configure(gpusim::oneGoodDevice()); }
  // Reads the device's own record through its pointer, which works only because simulated device
  // memory is addressable from the test. Both accessors need a prepared context.
  const gpu::Analysis& device() { return *gpu.host().context().deviceAnalysis; }
  const gpu::Analysis& host() { return *gpu.host().context().hostAnalysis; }
  // Model information, row flags and penalties for a model of `rows` rows.
  void handOver(int rows, std::int32_t acceptFirstValid = 1, std::int32_t interpolate = 1, std::int32_t square = 1,
                std::vector<std::int32_t> inError = {}) {
    const std::vector<std::int32_t> zeros(std::size_t(rows), 0);
    // An empty list stands for no row in error; a list that is given needs one entry per row.
    if (inError.empty()) inError = zeros;
    const std::vector<double> planes(std::size_t(rows), 0.0), pairs(26, 0.0);
    gpu.setModelAndPenaltyInfoCuda(rows, 0, 3, acceptFirstValid, interpolate, square, zeros, inError, zeros, planes, planes, planes, planes, pairs);
  }
  GpuBridge gpu;
};

// Builds the expected guard record: a leading blank, the ready flag as T or F, and the code
// right-aligned in 12 columns.
std::string cudaRecord(bool ready, int code) {
  return FreeRecord("*** Cuda ").logical(ready).text(" code ").integer(code).str();
}

TEST_F(Bridge, StateBeforeAnyPreparation) {
  RecordCapture capture;
  EXPECT_FALSE(gpu.ISGPUREADY());
  // The 7.0 filling shows that the download really overwrites the buffer with -1, even with
  // nothing prepared. Its size is 2 columns x 4 samples.
  std::vector<double> fractions(8, 7.0);
  gpu.DOWNLOADFRACTIONSFROMGPU(0, 2, 4, fractions);
  EXPECT_EQ(fractions, std::vector<double>(8, -1.0));
  EXPECT_EQ(capture.lines(), std::vector<std::string>(2, " *** Cuda  F code           -1"));
  EXPECT_EQ((std::vector<int>{gpu.IICCUDAHANDLE, gpu.IICCUDABLOCKS, gpu.IICCUDATHREADS}),
            (std::vector<int>{-1, 256, 48}));
}

TEST_F(Bridge, CodesOfTheQueries) {
  EXPECT_EQ(gpu.CHECKGPUDEVICES(), 0);
  EXPECT_EQ(gpu.IICCUDACODE, 0);
  EXPECT_EQ(gpu.COUNTUSABLEGPUS(), 1);
  EXPECT_EQ(gpu.IICCUDACODE, 0) << "a positive count records 0";
  std::vector<std::int32_t> info(24);
  EXPECT_EQ(gpu.GETGPUDEVICEINFO(2, info), -212002);
  EXPECT_EQ(gpu.IICCUDACODE, -212002);
  EXPECT_EQ(gpu.ESTIMATEGPUMEMORY(test::cudiagSizes()), 17);
  // A query that succeeds also clears what an earlier one left: the -212002 above gives way to 0.
  EXPECT_EQ(gpu.IICCUDACODE, 0);
  gpusim::configure(gpusim::noDriver());
  {
    // Keeps the check's printed report out of the test output.
    RecordCapture quiet;
    EXPECT_EQ(gpu.CHECKGPUDEVICES(), 9900);
  }
  EXPECT_EQ(gpu.IICCUDACODE, 0) << "a positive sum records 0";
  EXPECT_EQ(gpu.COUNTUSABLEGPUS(), -211001);
  EXPECT_EQ(gpu.IICCUDACODE, -211001);
}

TEST_F(Bridge, AfterAFailedUploadEveryGuardedCallWritesTheRecordAndIsSkipped) {
  ASSERT_TRUE(gpu.PREPAREGPUANYDEVICE(13, 2, 10, 4));
  EXPECT_TRUE(gpu.BBCCUDAREADY);
  EXPECT_EQ(gpu.IICCUDAHANDLE, 0);
  EXPECT_EQ(gpu.IICCUDACODE, 0);
  RecordCapture capture;
  // Set after the preparation, whose own copies would otherwise use up the injected failure.
  gpusim::failCall(Call::copyHostToDevice, 1);
  const std::vector<double> values(130, 1.0), weights(20, 1.0);
  const std::vector<std::int32_t> sets(13, 1), metric(13, 1);
  gpu.UPLOADSAMPLEDATATOGPU(10, 13, values, sets, metric);
  EXPECT_EQ(gpu.IICCUDACODE, -209002);
  EXPECT_TRUE(capture.lines().empty()) << "the failing call itself writes nothing";
  // Taken after the failed upload, so its attempted copy is already in the baseline and any
  // further launch or copy shows up as a difference.
  const int launchesBefore = gpusim::calls(Call::launch), copiesBefore = gpusim::calls(Call::copyHostToDevice);
  gpu.UPLOADWEIGHTSETSTOGPU(10, 2, weights);
  handOver(10);
  const std::array<std::int32_t, 10> rows{};
  gpu.UPLOADROCKPHYSICSROWSTOGPU(4, std::vector<std::int32_t>(4, 1), rows);
  std::vector<double> fractions(52);
  gpu.DOWNLOADFRACTIONSFROMGPU(0, 4, 13, fractions);
  // Four calls leave six records, so some write more than one. The flag stays T because the failed
  // upload changes the code but not the ready state.
  EXPECT_EQ(capture.lines(), std::vector<std::string>(6, cudaRecord(true, -209002)));
  // Spelled out once, since cudaRecord uses the same record formatter and could share a mistake
  // with it.
  EXPECT_EQ(capture.lines()[0], " *** Cuda  T code      -209002");
  EXPECT_EQ(gpusim::calls(Call::launch), launchesBefore);
  EXPECT_EQ(gpusim::calls(Call::copyHostToDevice), copiesBefore);
  // A skipped download still fills the whole result with -1, so old contents cannot be taken for
  // fractions.
  EXPECT_EQ(fractions, std::vector<double>(52, -1.0));

  gpu.RELEASEGPU();
  EXPECT_FALSE(gpu.BBCCUDAREADY);
  EXPECT_EQ(gpu.IICCUDAHANDLE, -1);
  EXPECT_EQ(gpu.IICCUDACODE, -1);
  expectNothingLive();
}

TEST_F(Bridge, SampleConversionAndSamplesWithoutAWeightSet) {
  ASSERT_TRUE(gpu.PREPAREGPUANYDEVICE(5, 2, 2, 2));
  // Weight sets 1, 2, none (0), beyond the table (3) and negative; metric
  // counts 1, 0, 1, 2, 1.
  const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  gpu.UPLOADSAMPLEDATATOGPU(2, 5, values, std::vector<std::int32_t>{1, 2, 0, 3, -4},
                            std::vector<std::int32_t>{1, 0, 1, 2, 1});
  gpu.UPLOADWEIGHTSETSTOGPU(2, 2, std::vector<double>{1, 1, 2, 2});
  ASSERT_EQ(gpu.IICCUDACODE, 0);
  // Set numbers change from one-based to zero-based: 1 becomes 0 and 2 becomes 1. With two sets,
  // 0, 3 and -4 all name no set and become -1.
  EXPECT_EQ(std::vector<int>(host().sampleWeightSet, host().sampleWeightSet + 5), (std::vector<int>{0, 1, -1, -1, -1}));
  // Any nonzero metric count is stored as 255, so 2 gives the same byte as 1. This is the state
  // before the sample preparation, which handOver sets off and which rewrites the bytes to 1 or 0.
  EXPECT_EQ(std::vector<int>(host().sampleInUse, host().sampleInUse + 5), (std::vector<int>{255, 0, 255, 255, 255}));
  handOver(2);
  ASSERT_EQ(gpu.IICCUDACODE, 0);
  // After the sample preparation: a sample in no weight set has no row and
  // is not in use.
  EXPECT_EQ(std::vector<int>(host().sampleInUse, host().sampleInUse + 5), (std::vector<int>{1, 0, 0, 0, 0}));
  // The mask has one bit per row, so 3 means rows 0 and 1. It follows the weight set and not the
  // use flag: sample 1 has no metrics and is out of use, yet keeps its mask.
  EXPECT_EQ(std::vector<std::uint64_t>(host().sampleRowMask, host().sampleRowMask + 5),
            (std::vector<std::uint64_t>{3, 3, 0, 0, 0}));
  gpu.RELEASEGPU();
}

TEST_F(Bridge, FlagsMeanOnTheDeviceWhatTheyMeanOnTheCpu) {
  struct Case {
    std::int32_t setting;
    std::uint8_t byte;
  };
  // A setting counts as on only when it is above zero, so -1 is off. The 256 catches a plain
  // narrowing to a byte, which would turn it into 0.
  for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{1, 1}, Case{256, 1}}) {
    ASSERT_TRUE(gpu.PREPAREGPUANYDEVICE(1, 1, 3, 1));
    handOver(3, c.setting, c.setting, c.setting, {-1, 0, 256});
    ASSERT_EQ(gpu.IICCUDACODE, 0) << c.setting;
    EXPECT_EQ(device().acceptFirstValid, c.byte) << c.setting;
    EXPECT_EQ(device().interpolatePenalties, c.byte) << c.setting;
    EXPECT_EQ(device().squareWithinTolerance, c.byte) << c.setting;
    // Row flags follow another rule than the settings: any nonzero value is on, including -1, and
    // is stored as 255.
    EXPECT_EQ(std::vector<int>(host().rowInError, host().rowInError + 3), (std::vector<int>{255, 0, 255}));
    gpu.RELEASEGPU();
  }
  ASSERT_TRUE(gpu.PREPAREGPUANYDEVICE(1, 1, 3, 1));
  handOver(3);
  // Compared by bit pattern, so even a neighbouring double fails.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(device().svdZeroTolerance), 0x3EE4F8B588E368F0u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(device().conditionLimit), 0x40F86A0000000001u);
  EXPECT_EQ(device().rhsZeroTolerance, 0.0);
  EXPECT_EQ(device().violationThreshold, 1e-7);
  EXPECT_EQ(device().penaltyThreshold, 0.0);
  EXPECT_EQ(device().enforceLevelLimit, 3);
  gpu.RELEASEGPU();
}

TEST_F(Bridge, RockPhysicsTables) {
  ASSERT_TRUE(gpu.PREPAREGPUANYDEVICE(1, 1, 12, 3));
  // The rows of synthetic slots 1, 4, 2, 5, 3, 6, 8, 11, 9, 12, each slot n on
  // row n, except slot 5 (none).
  const std::array<std::int32_t, 10> rows = {1, 4, 2, 0, 3, 6, 8, 11, 9, 12};
  gpu.UPLOADROCKPHYSICSROWSTOGPU(3, std::vector<std::int32_t>{-1, 0, 2}, rows);
  ASSERT_EQ(gpu.IICCUDACODE, 0);
  const auto& t = host().rockPhysicsRows->rows;
  // Slot n lands in table (n - 1) / 3 at position (n - 1) % 3, holding its row less one: slot 11
  // goes to table 3, position 1, as 10. Slot 5 has row 0 and slots 7 and 10 are not handed over,
  // so they stay -1, as does the fourth position.
  const std::vector<std::vector<int>> expected = {{0, 1, 2, -1}, {3, -1, 5, -1}, {-1, 7, 8, -1}, {-1, 10, 11, -1}};
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ((std::vector<int>{t[k][0], t[k][1], t[k][2], t[k][3]}), expected[std::size_t(k)]) << k;
  EXPECT_EQ(std::vector<int>(host().columnIsSolid, host().columnIsSolid + 3), (std::vector<int>{1, 0, 1}));
  gpu.RELEASEGPU();
}

TEST_F(Bridge, SizesTheDevicePathCannotTakeAreRefusedSilently) {
  // Brings the code from its initial -1 to 0, so that a refusal which wrote -1 would be noticed.
  gpu.COUNTUSABLEGPUS();
  RecordCapture capture;
  // Each case breaks a single limit. Besides the zeros, 32768 sets is one more than a signed
  // 16-bit number holds, and 64 rows is refused although the row mask has 64 bits.
  for (auto [samples, sets, rows, columns] : std::vector<std::array<int, 4>>{
           {0, 1, 10, 4}, {13, 0, 10, 4}, {13, 32768, 10, 4}, {13, 2, 0, 4}, {13, 2, 64, 4}, {13, 2, 10, 0}}) {
    EXPECT_FALSE(gpu.PREPAREGPUANYDEVICE(samples, sets, rows, columns));
    EXPECT_FALSE(gpu.BBCCUDAREADY);
    EXPECT_EQ(gpu.IICCUDACODE, 0) << "code unchanged";
  }
  EXPECT_TRUE(capture.lines().empty());
  expectNothingLive();
}

TEST_F(Bridge, PreparationOnAGivenDeviceWithTheLaunchSizes) {
  gpusim::configure(test::platformWith({gpusim::Device{}, gpusim::Device{}}));
  // Has to come before the preparation, which puts the sizes into the analysis record in place of
  // the default 256 and 48.
  gpu.SETGPULAUNCHSIZES(128, 64);
  ASSERT_TRUE(gpu.PREPAREGPUONDEVICE(1, 13, 2, 10, 4));
  EXPECT_EQ(gpu.host().context().device, 1);
  EXPECT_EQ(host().blocks, 128);
  EXPECT_EQ(host().threadsPerBlock, 64);
  EXPECT_EQ(host().svdCacheCapacity, 256);
  EXPECT_EQ(host().maxCandidates, 24);
  std::vector<double> errors(52, 7.0);
  EXPECT_EQ(gpu.DOWNLOADSAMPLEERRORSFROMGPU(0, 13, errors), 0);
  EXPECT_EQ(errors, std::vector<double>(52, 0.0)) << "the zero-filled block";
  gpu.RELEASEGPU();
  // Index 2 is one past the two devices. The code then reads -1, the same as after a release, so
  // the return value is what tells the caller of the refusal.
  EXPECT_FALSE(gpu.PREPAREGPUONDEVICE(2, 13, 2, 10, 4));
  EXPECT_EQ(gpu.IICCUDACODE, -1);
  expectNothingLive();
}

}  // namespace
}  // namespace tx4
