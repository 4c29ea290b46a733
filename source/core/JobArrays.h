// Job arrays: the arrays whose sizes depend on one optimisation (samples,
// rows, wells, coefficients). G2's populations are the optimiser's own
// (G2State). The job's preparation creates
// them (job/JobArrayAllocation.h) and releases them after the run, so every
// optimisation starts with none. Arrays are 1-based with the first index
// running fastest; a size below 0 counts as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace tx4 {

// Bytes held by all job arrays of the process together.
std::uint64_t jobArrayBytesInUse();
// What the job arrays may hold together: the machine's physical memory. A
// job that asks for more is refused like a failed allocation instead of
// being ended by the operating system when its pages are first touched.
std::uint64_t jobArrayByteBudget();
// True when `bytes` more fit in that budget beside the arrays in use.
bool jobArrayBudgetAllows(long double bytes);

// A job array of up to two dimensions. Creation fails when the array exists
// already, when the size does not fit in memory (or in the budget above, with
// the arrays that exist), or when the allocation seam refuses it. Contents
// are zero after creation.
template <typename T>
class JobArray {
 public:
  JobArray() = default;
  JobArray(const JobArray&) = delete;
  JobArray& operator=(const JobArray&) = delete;
  // A move hands the storage over; the bytes in use stay the same.
  JobArray(JobArray&& other) noexcept
      : data_(std::move(other.data_)),
        rows_(other.rows_),
        cols_(other.cols_),
        exists_(other.exists_),
        generation_(other.generation_) {
    other.data_.clear();
    other.rows_ = other.cols_ = 0;
    other.exists_ = false;
  }
  JobArray& operator=(JobArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::move(other.data_);
      rows_ = other.rows_;
      cols_ = other.cols_;
      exists_ = other.exists_;
      generation_ = other.generation_;
      other.data_.clear();
      other.rows_ = other.cols_ = 0;
      other.exists_ = false;
    }
    return *this;
  }
  ~JobArray() { release(); }
  bool create(std::int64_t rows, std::int64_t cols = 1);
  void release();
  bool exists() const { return exists_; }
  // Different for every creation of any job array in the process (0 before
  // the first): what is derived from the contents may be kept under it.
  std::uint64_t generation() const { return generation_; }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return data_.size(); }
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  std::vector<T>& vector() { return data_; }
  const std::vector<T>& vector() const { return data_; }
  // 1-based element access.
  T& operator()(std::size_t i) { return data_[i - 1]; }
  const T& operator()(std::size_t i) const { return data_[i - 1]; }
  T& operator()(std::size_t i, std::size_t j) { return data_[(i - 1) + (j - 1) * rows_]; }
  const T& operator()(std::size_t i, std::size_t j) const { return data_[(i - 1) + (j - 1) * rows_]; }

 private:
  std::vector<T> data_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  bool exists_ = false;
  std::uint64_t generation_ = 0;
};

// Allocation seam for tests: when set, it is asked before each allocation
// routine runs and makes it fail by returning true. The argument is the
// routine's name: "ALLOCATESAMPLEARRAYS" and the other job-array routines,
// "ALLOCATECONTINUOUSGAARRAYS" (G2's populations), "SOLVEMODELCPU" (the
// sample loop's work arrays).
using AllocationRefusal = std::function<bool(std::string_view routine)>;
void setAllocationRefusal(AllocationRefusal refusal);
bool allocationRefused(std::string_view routine);

struct JobArrays {
  // Sample data.
  JobArray<double> DDCSAMPMIN, DDCSAMPMAX, DDCSAMPAVG;  // R
  JobArray<double> DDCSAMPWELL, DDCSAMPMDL, DDCSAMPDEP;  // n
  JobArray<double> DDCSAMPDATA, DDCSAMPTOLS;             // R x n
  JobArray<std::int32_t> IICSAMPMTRC;                    // n
  JobArray<std::int32_t> IICWELLINFO;                    // W x 5
  JobArray<double> DDCSTCDATA;                           // S x n, only when S >= 1
  // Seismic samples.
  JobArray<double> DDCSEISINPUT, DDCSEISDEPTH, DDCSEISTIME, DDCSEISOUTPUT, DDCSEISRPP;  // n
  JobArray<double> DDCSEISMODELD;                                                       // n x 3
  // Weight sets.
  JobArray<std::int32_t> IICSAMPWTSET;  // NS
  JobArray<double> DDCWTSETS;           // R x NW
  // Seismic time-depth work arrays.
  JobArray<double> DDCWELLIND;                                     // D x 8
  JobArray<double> DDCTIMEIND, DDCDPTHIND, DDCDATAIND, DDCBUFFIND;  // D
  JobArray<double> DDCWELLINT;                                     // T x 8
  JobArray<double> DDCTIMEINT, DDCDPTHINT, DDCDATAINT;             // T
  JobArray<double> DDCSPLNACCEL, DDCSPLNBUFF;                      // NNCSPLNEXTENT
  // Coefficients.
  JobArray<double> DDCPARMLIMS;                              // K x 2 (lower, upper)
  JobArray<double> DDCPARMTOLS, DDCPREFPARMS, DDCOPTPARMS;   // K
  JobArray<std::int32_t> NNCPARMSTEPS;                       // K

  // Counts filled by the sample reader and the grouping of samples.
  std::int32_t NNCSAMPLES = 0;
  std::int32_t NNCMTRCSAMPLES = 0;
  std::int32_t NNCWTSETS = 0;
  std::int32_t NNCMAXDPTHSAMPS = 0;
  std::int32_t NNCMAXTRACELEN = 0;
  std::int32_t NNCSPLNEXTENT = 0;

  // True when any job array exists.
  bool anyExists() const;

  // Calls f(array) for every job array of the struct.
  template <typename F>
  void forEachArray(F&& f) {
    for (auto* x : {&DDCSAMPMIN, &DDCSAMPMAX, &DDCSAMPAVG, &DDCSAMPWELL, &DDCSAMPMDL, &DDCSAMPDEP, &DDCSAMPDATA,
                    &DDCSAMPTOLS, &DDCSTCDATA, &DDCSEISINPUT, &DDCSEISDEPTH, &DDCSEISTIME, &DDCSEISOUTPUT,
                    &DDCSEISRPP, &DDCSEISMODELD, &DDCWTSETS, &DDCWELLIND, &DDCTIMEIND, &DDCDPTHIND, &DDCDATAIND,
                    &DDCBUFFIND, &DDCWELLINT, &DDCTIMEINT, &DDCDPTHINT, &DDCDATAINT, &DDCSPLNACCEL, &DDCSPLNBUFF,
                    &DDCPARMLIMS, &DDCPARMTOLS, &DDCPREFPARMS, &DDCOPTPARMS})
      f(*x);
    for (auto* x : {&IICSAMPMTRC, &IICWELLINFO, &IICSAMPWTSET, &NNCPARMSTEPS}) f(*x);
  }
};

}  // namespace tx4
