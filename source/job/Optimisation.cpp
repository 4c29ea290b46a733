#include "job/Optimisation.h"

#include "job/Output.h"

namespace tx4 {

void RUNOPTIMIZATION(BatchContext& batch, Optimisation&) {
  if (batch.settings.control.CONTROL_WRITE_TO_STDOUT) writeRecord("*AnalyzeOk");
}

}  // namespace tx4
