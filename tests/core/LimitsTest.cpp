// Proves that the limits header stands alone (it is included first, with
// nothing before it) and that a row code holds every model row with its top
// bit free, as the solver and the device code assume.
#include "core/Limits.h"

#include <gtest/gtest.h>

namespace tx4 {
namespace {

TEST(Limits, RowCodeHoldsEveryRow) {
  RowCode all = 0;
  for (int i = 1; i <= MAXMODELROWS; ++i) all |= RowCode{1} << (i - 1);
  EXPECT_EQ(all, (RowCode{1} << 63) - 1);
  EXPECT_EQ(MAXCOEFFS, MAXMODELROWS * MAXMODELCOLS);
}

}  // namespace
}  // namespace tx4
