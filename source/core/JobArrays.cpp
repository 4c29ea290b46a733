/*
 * Creates and releases job arrays against one process-wide count of their bytes, which creation
 * checks against physical memory. Creation adds to the count only once the storage is filled, and
 * release subtracts the same amount, so a refused request leaves the count as it was. The refusal
 * hook stands apart: create does not ask it, so allocation routines call allocationRefused
 * themselves.
 */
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

std::atomic<std::uint64_t>& bytesInUse() {
  static std::atomic<std::uint64_t> bytes{0};
  return bytes;
}

// Creations of job arrays of any type so far.
std::uint64_t nextGeneration() {
  static std::atomic<std::uint64_t> creations{0};
  return ++creations;
}

}  // namespace

std::uint64_t jobArrayBytesInUse() { return bytesInUse().load(); }

std::uint64_t jobArrayByteBudget() {
  static const std::uint64_t budget = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    // When the system cannot tell its memory size, the budget is in effect unlimited.
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }();
  return budget;
}

template <typename T>
bool JobArray<T>::create(std::int64_t rows, std::int64_t cols) {
  if (exists_) return false;
  const std::size_t r = clampSize(rows), c = clampSize(cols);
  // Dividing avoids overflow in r * c * sizeof(T): with a 64-bit size_t, 2^60 rows by 4 columns of
  // doubles fail, as 2^60 > 2^59 - 1.
  if (c != 0 && r > std::numeric_limits<std::size_t>::max() / sizeof(T) / c) return false;
  const std::uint64_t bytes = static_cast<std::uint64_t>(r) * c * sizeof(T);
  const std::uint64_t inUse = bytesInUse().load(), budget = jobArrayByteBudget();
  // The first test keeps budget - inUse from wrapping below zero.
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
  generation_ = nextGeneration();
  return true;
}

template <typename T>
void JobArray<T>::release() {
  // Runs before the swap, while size() still gives the bytes counted at creation; an empty array
  // subtracts 0.
  bytesInUse() -= static_cast<std::uint64_t>(data_.size()) * sizeof(T);
  // Swapping frees the capacity, which clear() would keep.
  std::vector<T>().swap(data_);
  rows_ = cols_ = 0;
  exists_ = false;
}

// Another element type needs its own line here to link.
template class JobArray<double>;
template class JobArray<std::int32_t>;

void setAllocationRefusal(AllocationRefusal refusal) { refusalSlot() = std::move(refusal); }

bool allocationRefused(std::string_view routine) { return refusalSlot() && refusalSlot()(routine); }

bool jobArrayBudgetAllows(long double bytes) {
  const std::uint64_t inUse = jobArrayBytesInUse(), budget = jobArrayByteBudget();
  return inUse <= budget && bytes <= static_cast<long double>(budget - inUse);
}

bool JobArrays::anyExists() const {
  bool any = false;
  const_cast<JobArrays&>(*this).forEachArray([&](auto& array) { any = any || array.exists(); });
  return any;
}

}  // namespace tx4
