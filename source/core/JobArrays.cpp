#include "core/JobArrays.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <stdexcept>

namespace tx4 {

namespace {

AllocationRefusal& refusalSlot() {
  static AllocationRefusal refusal;
  return refusal;
}

std::size_t clampSize(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Calls f(array) for every job array of the struct.
template <typename F>
void forEachArray(JobArrays& a, F&& f) {
  for (auto* x : {&a.DDCSAMPMIN, &a.DDCSAMPMAX, &a.DDCSAMPAVG, &a.DDCSAMPWELL, &a.DDCSAMPMDL, &a.DDCSAMPDEP,
                  &a.DDCSAMPDATA, &a.DDCSAMPTOLS, &a.DDCSTCDATA, &a.DDCSEISINPUT, &a.DDCSEISDEPTH,
                  &a.DDCSEISTIME, &a.DDCSEISOUTPUT, &a.DDCSEISRPP, &a.DDCSEISMODELD, &a.DDCWTSETS,
                  &a.DDCWELLIND, &a.DDCTIMEIND, &a.DDCDPTHIND, &a.DDCDATAIND, &a.DDCBUFFIND, &a.DDCWELLINT,
                  &a.DDCTIMEINT, &a.DDCDPTHINT, &a.DDCDATAINT, &a.DDCSPLNACCEL, &a.DDCSPLNBUFF,
                  &a.DDCPARMLIMS, &a.DDCPARMTOLS, &a.DDCPREFPARMS, &a.DDCOPTPARMS, &a.DDCPARMSOLD,
                  &a.DDCPARMSNEW, &a.DDCEVALPARMS, &a.DDCINDVFITS})
    f(*x);
  for (auto* x : {&a.IICSAMPMTRC, &a.IICWELLINFO, &a.IICSAMPWTSET, &a.NNCPARMSTEPS, &a.IICSORTEDINDV}) f(*x);
}

std::atomic<std::uint64_t>& bytesInUse() {
  static std::atomic<std::uint64_t> bytes{0};
  return bytes;
}

}  // namespace

std::uint64_t jobArrayBytesInUse() { return bytesInUse().load(); }

std::uint64_t jobArrayByteBudget() {
  static const std::uint64_t budget = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }();
  return budget;
}

template <typename T>
bool JobArray<T>::create(std::int64_t rows, std::int64_t cols) {
  if (exists_) return false;
  const std::size_t r = clampSize(rows), c = clampSize(cols);
  if (c != 0 && r > std::numeric_limits<std::size_t>::max() / sizeof(T) / c) return false;
  const std::uint64_t bytes = static_cast<std::uint64_t>(r) * c * sizeof(T);
  const std::uint64_t inUse = bytesInUse().load(), budget = jobArrayByteBudget();
  if (inUse > budget || bytes > budget - inUse) return false;
  try {
    data_.assign(r * c, T{});
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  bytesInUse() += bytes;
  rows_ = r;
  cols_ = c;
  exists_ = true;
  return true;
}

template <typename T>
void JobArray<T>::release() {
  bytesInUse() -= static_cast<std::uint64_t>(data_.size()) * sizeof(T);
  std::vector<T>().swap(data_);
  rows_ = cols_ = 0;
  exists_ = false;
}

template class JobArray<double>;
template class JobArray<std::int32_t>;

void setAllocationRefusal(AllocationRefusal refusal) { refusalSlot() = std::move(refusal); }

bool allocationRefused(std::string_view routine) { return refusalSlot() && refusalSlot()(routine); }

namespace {

// True when `bytes` more fit in the job arrays' budget. The routines that
// size arrays by the sample count ask first, so a job that cannot fit is
// refused before any of its arrays is filled.
bool budgetAllows(long double bytes) {
  const std::uint64_t inUse = jobArrayBytesInUse(), budget = jobArrayByteBudget();
  return inUse <= budget && bytes <= static_cast<long double>(budget - inUse);
}

long double count(std::int64_t n) { return n > 0 ? static_cast<long double>(n) : 0.0L; }

}  // namespace

bool JobArrays::ALLOCATESAMPLEARRAYS(std::int64_t n, const JobArraySizes& s) {
  if (allocationRefused("ALLOCATESAMPLEARRAYS")) return false;
  const long double N = count(n), R = count(s.rows), S = count(s.staticColumns);
  if (!budgetAllows(sizeof(double) * (3 * R + 3 * N + 2 * R * N + S * N) +
                    sizeof(std::int32_t) * (N + 5 * count(s.wells))))
    return false;
  return DDCSAMPMIN.create(s.rows) && DDCSAMPMAX.create(s.rows) && DDCSAMPAVG.create(s.rows) &&
         DDCSAMPWELL.create(n) && DDCSAMPMDL.create(n) && DDCSAMPDEP.create(n) &&
         DDCSAMPDATA.create(s.rows, n) && DDCSAMPTOLS.create(s.rows, n) && IICSAMPMTRC.create(n) &&
         IICWELLINFO.create(s.wells, 5) && (s.staticColumns < 1 || DDCSTCDATA.create(s.staticColumns, n));
}

bool JobArrays::ALLOCATESEISMICSAMPLES(std::int64_t n) {
  if (allocationRefused("ALLOCATESEISMICSAMPLES")) return false;
  if (!budgetAllows(sizeof(double) * 8 * count(n))) return false;
  return DDCSEISINPUT.create(n) && DDCSEISDEPTH.create(n) && DDCSEISTIME.create(n) && DDCSEISOUTPUT.create(n) &&
         DDCSEISRPP.create(n) && DDCSEISMODELD.create(n, 3);
}

bool JobArrays::ALLOCATEWEIGHTSETS(const JobArraySizes& s) {
  if (allocationRefused("ALLOCATEWEIGHTSETS")) return false;
  return IICSAMPWTSET.create(NNCSAMPLES) && DDCWTSETS.create(s.rows, NNCWTSETS);
}

bool JobArrays::ALLOCATETIMEDEPTHARRAYS() {
  NNCSPLNEXTENT = std::max(NNCMAXDPTHSAMPS, NNCMAXTRACELEN);
  if (allocationRefused("ALLOCATETIMEDEPTHARRAYS")) return false;
  const std::int64_t d = NNCMAXDPTHSAMPS, t = NNCMAXTRACELEN;
  return DDCWELLIND.create(d, 8) && DDCTIMEIND.create(d) && DDCDPTHIND.create(d) && DDCDATAIND.create(d) &&
         DDCBUFFIND.create(d) && DDCWELLINT.create(t, 8) && DDCTIMEINT.create(t) && DDCDPTHINT.create(t) &&
         DDCDATAINT.create(t) && DDCSPLNACCEL.create(NNCSPLNEXTENT) && DDCSPLNBUFF.create(NNCSPLNEXTENT);
}

bool JobArrays::ALLOCATECOEFFICIENTARRAYS(const JobArraySizes& s) {
  if (allocationRefused("ALLOCATECOEFFICIENTARRAYS")) return false;
  return DDCPARMLIMS.create(s.coefficients, 2) && DDCPARMTOLS.create(s.coefficients) &&
         DDCPREFPARMS.create(s.coefficients) && DDCOPTPARMS.create(s.coefficients);
}

bool JobArrays::ALLOCATEDISCRETEGAARRAYS(const JobArraySizes& s) {
  if (allocationRefused("ALLOCATEDISCRETEGAARRAYS")) return false;
  return NNCPARMSTEPS.create(s.coefficients);
}

bool JobArrays::ALLOCATECONTINUOUSGAARRAYS(const JobArraySizes& s) {
  if (allocationRefused("ALLOCATECONTINUOUSGAARRAYS")) return false;
  // The G2 settings check may raise a population of 0 to 1 afterwards: room
  // for one individual is always made.
  const std::int64_t p = std::max<std::int64_t>(s.g2Population, 1);
  return DDCPARMSOLD.create(p, s.g2Parameters) && DDCPARMSNEW.create(p, s.g2Parameters) &&
         DDCEVALPARMS.create(s.g2Parameters, 4) && DDCINDVFITS.create(p) && IICSORTEDINDV.create(p);
}

bool JobArrays::ALLOCATEMINERALHISTO(std::int64_t) { return true; }

void JobArrays::RELEASEJOBARRAYS() {
  forEachArray(*this, [](auto& array) { array.release(); });
  NNCSAMPLES = NNCMTRCSAMPLES = NNCWTSETS = NNCMAXDPTHSAMPS = NNCMAXTRACELEN = NNCSPLNEXTENT = 0;
}

bool JobArrays::anyExists() const {
  bool any = false;
  forEachArray(const_cast<JobArrays&>(*this), [&](auto& array) { any = any || array.exists(); });
  return any;
}

}  // namespace tx4
