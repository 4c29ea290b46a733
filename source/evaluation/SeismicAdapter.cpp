/*
 * Builds the views through which the seismic unit reads and writes the job's arrays, then hands
 * them to MODELSEISMIC and CORRELATESEISMIC. Modelling has to come before correlation, since the
 * correlation reads the DDCSEISOUTPUT that the modelling fills. makeSeismicServices wraps both
 * steps as callables for the evaluation.
 */
#include "evaluation/SeismicAdapter.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "seismic/SeismicArrays.h"

namespace tx4 {
namespace {

// The first `count` elements of a one-column array, at most as many as exist.
template <typename T>
std::span<T> leading(std::span<T> values, std::int32_t count) {
  // The count is clamped on both sides: for an array of 5 elements, a count of 8 gives 5 and a
  // count of -1 gives 0.
  return values.first(std::min(values.size(), static_cast<std::size_t>(std::max(count, 0))));
}

template <typename T>
std::span<T> whole(JobArray<T>& array) {
  return {array.data(), array.size()};
}

template <typename T>
std::span<const T> whole(const JobArray<T>& array) {
  return {array.data(), array.size()};
}

}  // namespace

SeismicWellTable seismicWellTable(const OptimisationSettings& settings, const JobArrays& arrays) {
  return {columnMajorOf(arrays.IICWELLINFO), settings.kept.INPUT_WELL_COUNT};
}

SeismicTraceArrays seismicTraceArrays(JobArrays& arrays) {
  const std::int32_t n = arrays.NNCSAMPLES;
  // The inputs pass through as_const and become read-only spans; DDCSEISOUTPUT and DDCSEISRPP
  // remain writable. The values are matched to the members by position, so their order must follow
  // the struct.
  return {leading(whole(std::as_const(arrays.DDCSEISDEPTH)), n),
          leading(whole(std::as_const(arrays.DDCSEISTIME)), n),
          leading(whole(std::as_const(arrays.DDCSEISINPUT)), n),
          columnMajorOf(std::as_const(arrays.DDCSEISMODELD)),
          leading(whole(arrays.DDCSEISOUTPUT), n),
          leading(whole(arrays.DDCSEISRPP), n)};
}

SeismicModelSettings seismicModelSettings(const OptimisationSettings& settings) {
  SeismicModelSettings s;
  s.SEISMIC_WAVELET_SIZE = settings.kept.SEISMIC_WAVELET_SIZE;
  s.SEISMIC_SAMPLE_INTERVAL = settings.kept.SEISMIC_SAMPLE_INTERVAL;
  s.DDCWAVELETVALS = settings.seismic.DDCWAVELETVALS;
  s.SEISMIC_LOG_SMOOTHING_WINDOW = settings.kept.SEISMIC_LOG_SMOOTHING_WINDOW;
  s.SEISMIC_TRACE_OFFSET = settings.kept.SEISMIC_TRACE_OFFSET;
  return s;
}

SeismicWorkArrays seismicWorkArrays(JobArrays& arrays) {
  // These are scratch arrays, passed writable and at full size instead of being cut to the sample
  // count.
  return {columnMajorOf(arrays.DDCWELLIND), columnMajorOf(arrays.DDCWELLINT), whole(arrays.DDCTIMEIND),
          whole(arrays.DDCDATAIND),         whole(arrays.DDCBUFFIND),         whole(arrays.DDCTIMEINT),
          whole(arrays.DDCDATAINT),         whole(arrays.DDCSPLNACCEL),       whole(arrays.DDCSPLNBUFF)};
}

void modelJobSeismic(const OptimisationSettings& settings, JobArrays& arrays) {
  MODELSEISMIC(seismicWellTable(settings, arrays), seismicTraceArrays(arrays), seismicModelSettings(settings),
               seismicWorkArrays(arrays));
}

SeismicCorrelation correlateJobSeismic(const OptimisationSettings& settings, const JobArrays& arrays) {
  const std::int32_t n = arrays.NNCSAMPLES;
  return CORRELATESEISMIC(seismicWellTable(settings, arrays), leading(whole(arrays.DDCSEISINPUT), n),
                          leading(whole(arrays.DDCSEISOUTPUT), n), settings.kept.SEISMIC_WAVELET_SIZE);
}

SeismicServices makeSeismicServices(OptimisationSettings& settings, JobArrays& arrays) {
  SeismicServices services;
  // The lambdas hold references and build their views when called, so reallocated arrays are
  // picked up on the next call.
  services.modelSeismic = [&settings, &arrays] { modelJobSeismic(settings, arrays); };
  // Only r is passed on; the rest of the correlation result is dropped.
  services.correlateSeismic = [&settings, &arrays] { return correlateJobSeismic(settings, arrays).r; };
  return services;
}

}  // namespace tx4
