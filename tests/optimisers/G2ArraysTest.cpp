// Proves that G2's population arrays, which have no other copy in the job,
// always hold one individual, and that their allocation fails cleanly (no
// array sized) when the seam refuses it or when they cannot fit in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/JobArrays.h"
#include "optimisers/G2Settings.h"

namespace tx4 {
namespace {

TEST(G2Arrays, AlwaysHoldOneIndividual) {
  G2State s;
  s.NNCG2POPUL = 0;
  s.NNCG2PARMS = 3;
  ASSERT_TRUE(ALLOCATECONTINUOUSGAARRAYS(s));
  EXPECT_EQ(s.DDCPARMSNEW.rows(), 1);
  EXPECT_EQ(s.DDCPARMSOLD.cols(), 3);
  EXPECT_EQ(s.DDCEVALPARMS.rows(), 4);
  EXPECT_EQ(s.DDCEVALPARMS.cols(), 3);
  EXPECT_EQ(s.DDCINDVFITS.size(), 1u);
  EXPECT_EQ(s.IICSORTEDINDV.size(), 1u);
  EXPECT_EQ(s.DDCOPTPARMS.size(), 3u);
}

TEST(G2Arrays, RefusedOrTooLargeAllocationsSizeNothing) {
  struct Case {
    const char* what;
    std::int32_t population, parameters;
    bool refuse;
  };
  const Case cases[] = {
      {"refused by the seam", 10, 3, true},
      {"beyond any memory", std::numeric_limits<std::int32_t>::max(), 1 << 20, false},
  };
  for (const Case& c : cases) {
    setAllocationRefusal([&c](std::string_view routine) { return c.refuse && routine == "ALLOCATECONTINUOUSGAARRAYS"; });
    G2State s;
    s.NNCG2POPUL = c.population;
    s.NNCG2PARMS = c.parameters;
    EXPECT_FALSE(ALLOCATECONTINUOUSGAARRAYS(s)) << c.what;
    EXPECT_EQ(s.DDCPARMSNEW.rows(), 0) << c.what;
    EXPECT_TRUE(s.DDCINDVFITS.empty()) << c.what;
    setAllocationRefusal(nullptr);
  }
}

}  // namespace
}  // namespace tx4
