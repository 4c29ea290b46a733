// The GPU benchmark: for every device that passed the self-test it writes
// child job files of several sizes, runs up to three child runs of this
// program at once and writes one row of elapsed times per run into the
// statistics file "CudaStats.v01.<seconds since 1970>.txt".
//
// Everything happens in the working directory: the sample file
// "Samps100000.txt" is read there, the child job files J.job, K.job and L.job
// and the children's .diag, .prog and .rslt files are written there, and
// those twelve files are deleted at the end. Nothing else is deleted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tx4 {

// What the benchmark takes from the system; tests replace it. An empty member
// stands for the real one.
struct BenchmarkHooks {
  // The executable the children run. Default: this program's own file, as
  // the system reports it (/proc/self/exe).
  std::string executable;
  // Runs one command line through the command interpreter, waits for it and
  // returns its exit status (non-zero when it could not run or was killed).
  // Called from up to three threads at once.
  std::function<int(const std::string& commandLine)> runCommand;
  // Wall-clock seconds since 1970, for the statistics file's name.
  std::function<std::int64_t()> secondsSince1970;
};

// RUNCUDAPERFORMANCE: the benchmark on the devices of DEVINFO (12 integers
// per device, `count` devices) whose DEVOK entry is true. Writes its lines to
// standard output, the children's lines interleave with them.
void RUNCUDAPERFORMANCE(std::int32_t count, std::span<const std::int32_t> DEVINFO, std::span<const bool> DEVOK,
                        const BenchmarkHooks& hooks = {});

namespace gpu {

// The sample counts of the benchmark's jobs, largest first; 0: no job.
inline constexpr std::int32_t kPerfSampleCounts[8] = {100000, 50000, 10000, 5000, 1000, 500, 100, 0};
inline constexpr const char* kPerfSamplesFile = "Samps100000.txt";
// The line after a job's samples: four negative leading values end the data.
inline constexpr const char* kPerfClosingLine =
    "  -1,      -1, -1, -1, -1, -1, -1, -1, -1,        -1,        -1,        -1,        -1,        -1,"
    "        -1,        -1,        -1, -1,      -1,      -1,      -1,      -1,      -1,      -1,      -1,"
    " -1, -1, -1, -1, -1, -1, -1, -1,       -1 ";
// The statistics file's header line.
inline constexpr const char* kPerfStatsHeader =
    "     Run Dev Compute  Driver SMs Thrds Cores TotalMB  FreeMB Jobs  Samps1  Samps2  Samps3 Blks1 Blks2"
    " Blks3  Bsz1  Bsz2  Bsz3       Elap1       Elap2       Elap3     ElapTot";

// The first n lines of the sample file, each cut to 300 characters and
// without trailing blanks; fewer when the file ends first. Nothing when the
// file cannot be opened or read.
std::optional<std::vector<std::string>> readPerfTestSamples(std::int32_t n);

// WRITEPERFTESTJOB: the job file up to its data section: the batch header,
// one optimisation whose settings run the benchmark's model on the device
// `ordinal` with `sampleCount` samples and the output files <letter>.diag,
// .prog and .rslt, then the data keyword. False at the first failed write.
bool WRITEPERFTESTJOB(std::FILE* job, std::int32_t ordinal, char letter, std::int32_t sampleCount);

// COPYPERFTESTSAMPLES: the sample lines, then the closing line. False at the
// first failed write.
bool COPYPERFTESTSAMPLES(std::FILE* job, const std::vector<std::string>& samples);

}  // namespace gpu
}  // namespace tx4
