/*
 * Pins the exact text of records built by chained FreeRecord calls: the integer 1 becomes eleven
 * blanks and its digit.
 */
#include <gtest/gtest.h>

#include "job/Output.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

TEST(FreeRecord, LeadingBlankIntegersInTwelveColumnsLogicalsInTwo) {
  EXPECT_EQ(FreeRecord("*Optimization ").integer(1).str(), " *Optimization            1");
  EXPECT_EQ(FreeRecord("*** Cuda ").logical(false).text(" code ").integer(-1).str(),
            " *** Cuda  F code           -1");
}

}  // namespace
}  // namespace tx4
