/*
 * Creates the job's arrays in groups and releases them together. A routine that creates arrays
 * first asks allocationRefused under its own name; the two sized by a sample count then ask the
 * budget for their total. The create calls are chained with &&, so the first failure stops the
 * rest of the group.
 */
#include "job/JobArrayAllocation.h"

#include <algorithm>
#include <cstdint>

namespace tx4 {

namespace {

// The routines that size arrays by the sample count ask the budget first, so
// a job that cannot fit is refused before any of its arrays is filled.
bool budgetAllows(long double bytes) { return jobArrayBudgetAllows(bytes); }

// A negative count adds nothing instead of lowering the total, and the floating type keeps
// products such as 2 * R * N from overflowing an integer.
long double count(std::int64_t n) { return n > 0 ? static_cast<long double>(n) : 0.0L; }

}  // namespace

bool ALLOCATESAMPLEARRAYS(JobArrays& a, std::int64_t n, const JobArraySizes& s) {
  if (allocationRefused("ALLOCATESAMPLEARRAYS")) return false;
  const long double N = count(n), R = count(s.rows), S = count(s.staticColumns);
  // The terms mirror the create calls below and must change with them. With R = 2, N = 1000, S = 0
  // and 3 wells that is 7006 doubles and 1015 32-bit integers.
  if (!budgetAllows(sizeof(double) * (3 * R + 3 * N + 2 * R * N + S * N) +
                    sizeof(std::int32_t) * (N + 5 * count(s.wells))))
    return false;
  // Without static columns DDCSTCDATA is not created and the routine still succeeds.
  return a.DDCSAMPMIN.create(s.rows) && a.DDCSAMPMAX.create(s.rows) && a.DDCSAMPAVG.create(s.rows) &&
         a.DDCSAMPWELL.create(n) && a.DDCSAMPMDL.create(n) && a.DDCSAMPDEP.create(n) &&
         a.DDCSAMPDATA.create(s.rows, n) && a.DDCSAMPTOLS.create(s.rows, n) && a.IICSAMPMTRC.create(n) &&
         a.IICWELLINFO.create(s.wells, 5) && (s.staticColumns < 1 || a.DDCSTCDATA.create(s.staticColumns, n));
}

bool ALLOCATESEISMICSAMPLES(JobArrays& a, std::int64_t n) {
  if (allocationRefused("ALLOCATESEISMICSAMPLES")) return false;
  // Eight doubles a sample: five single arrays and one of three columns.
  if (!budgetAllows(sizeof(double) * 8 * count(n))) return false;
  return a.DDCSEISINPUT.create(n) && a.DDCSEISDEPTH.create(n) && a.DDCSEISTIME.create(n) && a.DDCSEISOUTPUT.create(n) &&
         a.DDCSEISRPP.create(n) && a.DDCSEISMODELD.create(n, 3);
}

bool ALLOCATEWEIGHTSETS(JobArrays& a, const JobArraySizes& s) {
  if (allocationRefused("ALLOCATEWEIGHTSETS")) return false;
  // Sized by counts held in the job arrays themselves, so NNCSAMPLES and NNCWTSETS must be set
  // before this call.
  return a.IICSAMPWTSET.create(a.NNCSAMPLES) && a.DDCWTSETS.create(s.rows, a.NNCWTSETS);
}

bool ALLOCATETIMEDEPTHARRAYS(JobArrays& a) {
  // The spline arrays take the longer of the two lengths: 500 and 800 give 800. The extent is
  // stored even when the routine is then refused.
  a.NNCSPLNEXTENT = std::max(a.NNCMAXDPTHSAMPS, a.NNCMAXTRACELEN);
  if (allocationRefused("ALLOCATETIMEDEPTHARRAYS")) return false;
  const std::int64_t d = a.NNCMAXDPTHSAMPS, t = a.NNCMAXTRACELEN;
  return a.DDCWELLIND.create(d, 8) && a.DDCTIMEIND.create(d) && a.DDCDPTHIND.create(d) && a.DDCDATAIND.create(d) &&
         a.DDCBUFFIND.create(d) && a.DDCWELLINT.create(t, 8) && a.DDCTIMEINT.create(t) && a.DDCDPTHINT.create(t) &&
         a.DDCDATAINT.create(t) && a.DDCSPLNACCEL.create(a.NNCSPLNEXTENT) && a.DDCSPLNBUFF.create(a.NNCSPLNEXTENT);
}

bool ALLOCATECOEFFICIENTARRAYS(JobArrays& a, const JobArraySizes& s) {
  if (allocationRefused("ALLOCATECOEFFICIENTARRAYS")) return false;
  return a.DDCPARMLIMS.create(s.coefficients, 2) && a.DDCPARMTOLS.create(s.coefficients) &&
         a.DDCPREFPARMS.create(s.coefficients) && a.DDCOPTPARMS.create(s.coefficients);
}

bool ALLOCATEDISCRETEGAARRAYS(JobArrays& a, const JobArraySizes& s) {
  if (allocationRefused("ALLOCATEDISCRETEGAARRAYS")) return false;
  return a.NNCPARMSTEPS.create(s.coefficients);
}

bool ALLOCATEMINERALHISTO(JobArrays&, std::int64_t) { return true; }

void RELEASEJOBARRAYS(JobArrays& a) {
  a.forEachArray([](auto& array) { array.release(); });
  // These counts size later allocations, so they must be set again before the arrays are created
  // anew.
  a.NNCSAMPLES = a.NNCMTRCSAMPLES = a.NNCWTSETS = a.NNCMAXDPTHSAMPS = a.NNCMAXTRACELEN = a.NNCSPLNEXTENT = 0;
}

}  // namespace tx4
