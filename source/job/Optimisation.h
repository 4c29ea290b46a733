// One optimisation of a batch: everything the preparation creates and the
// run uses, released before the next optimisation is searched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/JobArrays.h"
#include "gpu/GpuBridge.h"
#include "job/JobReader.h"
#include "core/Settings.h"
#include "optimisers/G2Settings.h"

namespace tx4 {

// The job file as it was opened and read, taken from its descriptor.
struct JobFileIdentity {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modifiedSeconds = 0, modifiedNanoseconds = 0;
  bool operator==(const JobFileIdentity&) const = default;
};

// What the batch loop holds for the whole run. The settings live for the
// batch because a few values survive from one optimisation to the next; the
// GPU bridge, with the state of the one GPU context, lives for the batch.
struct BatchContext {
  std::vector<std::string> args;  // command line after the program name
  std::string path;               // SCLAPATH, trimmed
  JobReader reader;
  OptimisationSettings settings;
  GpuBridge gpu{};
  JobFileIdentity opened{};
};

// Deletes the job file, but only while its path still names the file that
// was opened and read, unchanged: a job file put under the same name (or
// rewritten) during the run, or results written under its name, stay. One
// that cannot be deleted is said by the record "*** TX4 Warning: Unable to
// delete job file: " and the path, and on standard error by the same text,
// ": " and the reason. True when it was deleted.
bool removeJobFile(const BatchContext& batch);

// The job arrays of the optimisation being run, and G2's settings and state
// as the preparation leaves them (checked by CHECKG2SETTINGS when G2 runs).
struct Optimisation {
  JobArrays arrays;
  G2Options g2Options;
  G2State g2;
};

// The GA_ and G2_ values that steer G2, taken from the settings.
G2Options g2OptionsOf(const OptimisationSettings& settings);

// Turns the next optimisation block into everything the optimiser needs;
// stops the process on failure.
void PREPAREOPTIMIZATION(BatchContext& batch, Optimisation& opt);
// Runs the optimiser of the prepared optimisation and writes "*AnalyzeOk".
void RUNOPTIMIZATION(BatchContext& batch, Optimisation& opt);

}  // namespace tx4
