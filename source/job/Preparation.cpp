#include "job/Optimisation.h"

namespace tx4 {

void PREPAREOPTIMIZATION(BatchContext&, Optimisation&) {}

}  // namespace tx4
