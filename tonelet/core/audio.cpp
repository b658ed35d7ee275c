#include "tonelet/core/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// Squares and sums must be rounded one by one, as separate array operations
// would round them; a fused multiply-add would give other sums.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

// The frame sums, once for the baseline instruction set and, on x86-64,
// once more for AVX2, chosen at run time. Both give the same sums: the
// vectors only hold the same eight running sums in fewer registers.
namespace tonelet::audio {
namespace {
namespace base_isa {
#define TONELET_KERNEL_BYTES 16
#include "tonelet/core/audio_kernels.inc"
#undef TONELET_KERNEL_BYTES
}  // namespace base_isa
}  // namespace
}  // namespace tonelet::audio

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TONELET_HAVE_AVX2_KERNEL 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace tonelet::audio {
namespace {
namespace avx2_isa {
#define TONELET_KERNEL_BYTES 32
#include "tonelet/core/audio_kernels.inc"
#undef TONELET_KERNEL_BYTES
}  // namespace avx2_isa
}  // namespace
}  // namespace tonelet::audio
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace tonelet::audio {

namespace {

#if defined(TONELET_HAVE_AVX2_KERNEL)
bool use_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#define TONELET_KERNEL(call) (use_avx2() ? avx2_isa::call : base_isa::call)
#else
#define TONELET_KERNEL(call) (base_isa::call)
#endif

template <class T>
double abs_peak_impl(const T *x, int64_t n) {
  T peak = 0;
  for (int64_t i = 0; i < n; ++i) {
    const T a = std::fabs(x[i]);
    if (a != a) return std::numeric_limits<double>::quiet_NaN();
    if (a > peak) peak = a;
  }
  return static_cast<double>(peak);
}

template <class T>
void scale_impl(const T *x, int64_t n, T gain, float *out) {
  for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(x[i] * gain);
}

// Linear interpolation over the index ramp 0..size-1 at position p: the
// sample itself at whole positions and at or past the last index, otherwise
// the line through the two neighbours (taken from the right neighbour when
// the left one gives NaN, as with infinite samples).
template <class T>
double interp_at(const T *x, int64_t size, double p) {
  const int64_t j = static_cast<int64_t>(p);
  if (j >= size - 1) return static_cast<double>(x[size - 1]);
  const double y0 = static_cast<double>(x[j]);
  const double xj = static_cast<double>(j);
  if (xj == p) return y0;
  const double y1 = static_cast<double>(x[j + 1]);
  const double slope = y1 - y0;
  double v = slope * (p - xj) + y0;
  if (std::isnan(v)) {
    v = slope * (p - (xj + 1.0)) + y1;
    if (std::isnan(v) && y0 == y1) v = y0;
  }
  return v;
}

// The positions are k * step for k = 0 .. n-2 (k counted exactly as a
// double), and the last output is the last sample.
template <class T>
void resample_linear_impl(const T *x, int64_t size, int64_t n, float *out) {
  if (n <= 0) return;
  const T last_value = x[size - 1];
  if (n == 1 || size == 1) {
    std::fill_n(out, n - 1, static_cast<float>(x[0]));
    out[n - 1] = static_cast<float>(n == 1 ? x[0] : last_value);
    return;
  }
  const double step = static_cast<double>(size - 1) / static_cast<double>(n - 1);
  const double last = static_cast<double>(size - 1);
  double kd = 0.0;
  int64_t k = 0;
  if (step < 1.0) {
    // Upsampling: the positions grow by less than one sample, so the left
    // neighbour is followed along instead of being found anew each time.
    // Whole positions and NaN results take the general route.
    double xj = 0.0;
    int64_t j = 0;
    double y0 = static_cast<double>(x[0]);
    double y1 = static_cast<double>(x[1]);
    double slope = y1 - y0;
    for (; k < n - 1; ++k, kd += 1.0) {
      const double p = kd * step;
      if (p >= xj + 1.0) {
        if (p >= last) break;
        do {
          ++j;
          xj += 1.0;
        } while (p >= xj + 1.0);
        y0 = static_cast<double>(x[j]);
        y1 = static_cast<double>(x[j + 1]);
        slope = y1 - y0;
      }
      double v = slope * (p - xj) + y0;
      if (p == xj || std::isnan(v)) v = interp_at(x, size, p);
      out[k] = static_cast<float>(v);
    }
  }
  for (; k < n - 1; ++k, kd += 1.0) out[k] = static_cast<float>(interp_at(x, size, kd * step));
  out[n - 1] = static_cast<float>(last_value);
}

}  // namespace

float sum_squares(const float *x, int64_t n) { return TONELET_KERNEL(squares(x, n)); }
double sum_squares(const double *x, int64_t n) { return TONELET_KERNEL(squares(x, n)); }

float frame_rms(const float *x, int64_t len) {
  return std::sqrt(static_cast<float>(static_cast<double>(sum_squares(x, len)) / static_cast<double>(len)));
}
double frame_rms(const double *x, int64_t len) {
  return std::sqrt(sum_squares(x, len) / static_cast<double>(len));
}

std::vector<int64_t> voiced_frames(const float *x, int64_t frame, int64_t frames, double threshold,
                                   std::vector<float> *means) {
  return TONELET_KERNEL(voiced(x, frame, frames, threshold, means));
}
std::vector<int64_t> voiced_frames(const double *x, int64_t frame, int64_t frames, double threshold,
                                   std::vector<double> *means) {
  return TONELET_KERNEL(voiced(x, frame, frames, threshold, means));
}

float rms_of_means(const std::vector<float> &means) { return base_isa::rms_of_means_impl(means); }
double rms_of_means(const std::vector<double> &means) { return base_isa::rms_of_means_impl(means); }

SpanFrames span_frames(const std::vector<int64_t> &voiced) {
  SpanFrames s;
  if (voiced.empty()) return s;
  s.span = voiced.back() - voiced.front() + 1;
  for (size_t i = 1; i < voiced.size(); ++i) s.pause = std::max(s.pause, voiced[i] - voiced[i - 1] - 1);
  return s;
}

TrimBounds trim_bounds(int64_t frame, int64_t size, int64_t first, int64_t last, int64_t keep) {
  // Margins beyond any clip length act alike; bounding them keeps the sums
  // below from overflowing.
  constexpr int64_t kMaxKeep = int64_t{1} << 61;
  keep = std::clamp(keep, -kMaxKeep, kMaxKeep);
  TrimBounds b;
  const int64_t from = first * frame;
  const int64_t to = (last + 1) * frame;
  b.start = std::max(from - keep, int64_t{0});
  b.end = std::min(to + keep, size);
  b.voiced_from = from - b.start;
  b.voiced_to = to - b.start;
  return b;
}

double abs_peak(const float *x, int64_t n) { return abs_peak_impl(x, n); }
double abs_peak(const double *x, int64_t n) { return abs_peak_impl(x, n); }

void scale(const float *x, int64_t n, float gain, float *out) { scale_impl(x, n, gain, out); }
void scale(const double *x, int64_t n, double gain, float *out) { scale_impl(x, n, gain, out); }

void resample_linear(const float *x, int64_t size, int64_t n, float *out) {
  resample_linear_impl(x, size, n, out);
}
void resample_linear(const double *x, int64_t size, int64_t n, float *out) {
  resample_linear_impl(x, size, n, out);
}

bool unit_vector(const float *x, int64_t n, float *out) {
  double ss = 0.0;
  for (int64_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  const double norm = std::sqrt(ss);
  if (!(norm > 0.0)) return false;
  for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(x[i]) / norm);
  return true;
}

}  // namespace tonelet::audio
