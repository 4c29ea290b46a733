// Compiled by nvcc when it is installed: the limits header must build as
// device code, static_asserts included.
#include "core/Limits.h"

__global__ void markLastRow(tx4::RowCode* code) { *code = tx4::RowCode{1} << (tx4::MAXMODELROWS - 1); }
