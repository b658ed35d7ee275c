#include "audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// Squares and sums must be rounded one by one, as separate array operations
// would round them; a fused multiply-add would give other sums.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace tonelet::audio {

namespace {

constexpr int64_t kBlock = 128;  // longest block summed by one leaf

// Sixteen-byte vectors of the element type: the eight running sums of a
// leaf are two (float) or four (double) of them.
template <class T>
struct Lanes {
  typedef T vec __attribute__((vector_size(16)));
  static constexpr int count = 16 / sizeof(T);
  static constexpr int vectors = 8 / count;
  static vec load(const T *p) {
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
};

// Leaf of the pairwise sum of squares, for R blocks of the same length n at
// once (independent sums, computed side by side for speed): fewer than eight
// values are added in order; otherwise eight running sums over interleaved
// values, combined as a tree, then the rest in order. Each square is
// rounded before it is added.
template <class T, int R>
void leaf_sum_squares(const T *const *p, int64_t n, T *res) {
  if (n < 8) {
    for (int r = 0; r < R; ++r) {
      T sum = 0;
      for (int64_t i = 0; i < n; ++i) {
        const T s = p[r][i] * p[r][i];
        sum += s;
      }
      res[r] = sum;
    }
    return;
  }
  using L = Lanes<T>;
  typename L::vec acc[R][L::vectors];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < L::vectors; ++v) {
      const typename L::vec a = L::load(p[r] + v * L::count);
      acc[r][v] = a * a;
    }
  const int64_t whole = n - n % 8;
  int64_t i = 8;
  for (; i < whole; i += 8)
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < L::vectors; ++v) {
        const typename L::vec a = L::load(p[r] + i + v * L::count);
        const typename L::vec s = a * a;
        acc[r][v] += s;
      }
  for (int r = 0; r < R; ++r) {
    T t[8];
    std::memcpy(t, acc[r], sizeof t);
    T sum = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
    for (int64_t k = i; k < n; ++k) {
      const T s = p[r][k] * p[r][k];
      sum += s;
    }
    res[r] = sum;
  }
}

template <class T>
T leaf_sum_squares(const T *p, int64_t n) {
  T res;
  leaf_sum_squares<T, 1>(&p, n, &res);
  return res;
}

// Pairwise sum of squares over the positions [start, start + n) of a run of
// samples; leaf(start, n) sums one block of at most kBlock. A run longer
// than that splits at half its length rounded down to a multiple of eight.
template <class T, class Leaf>
T pairwise(const Leaf &leaf, int64_t start, int64_t n) {
  if (n <= kBlock) return leaf(start, n);
  int64_t n2 = n / 2;
  n2 -= n2 % 8;
  const T left = pairwise<T>(leaf, start, n2);
  const T right = pairwise<T>(leaf, start + n2, n - n2);
  return left + right;
}

// The same for R runs of equal length side by side.
template <class T, int R>
void pairwise_rows(const T *const *base, int64_t start, int64_t n, T *res) {
  if (n <= kBlock) {
    const T *p[R];
    for (int r = 0; r < R; ++r) p[r] = base[r] + start;
    leaf_sum_squares<T, R>(p, n, res);
    return;
  }
  int64_t n2 = n / 2;
  n2 -= n2 % 8;
  T left[R], right[R];
  pairwise_rows<T, R>(base, start, n2, left);
  pairwise_rows<T, R>(base, start + n2, n - n2, right);
  for (int r = 0; r < R; ++r) res[r] = left[r] + right[r];
}

template <class T>
T sum_squares_impl(const T *x, int64_t n) {
  T res;
  pairwise_rows<T, 1>(&x, 0, n, &res);
  return res;
}

// Mean of a sum over `count` values: the quotient is formed in double and
// rounded once to T, which for float is the correctly rounded float
// quotient.
template <class T>
T mean_of(T sum, int64_t count) {
  return static_cast<T>(static_cast<double>(sum) / static_cast<double>(count));
}

template <class T>
T frame_rms_impl(const T *x, int64_t len) {
  return std::sqrt(mean_of(sum_squares_impl(x, len), len));
}

template <class T>
std::vector<int64_t> voiced_frames_impl(const T *x, int64_t frame, int64_t frames, double threshold) {
  constexpr int kRows = 4;  // frames summed side by side
  std::vector<int64_t> voiced;
  T sums[kRows];
  for (int64_t k = 0; k < frames; k += kRows) {
    const int rows = static_cast<int>(std::min<int64_t>(kRows, frames - k));
    const T *base[kRows];
    for (int r = 0; r < rows; ++r) base[r] = x + (k + r) * frame;
    if (rows == kRows)
      pairwise_rows<T, kRows>(base, 0, frame, sums);
    else
      for (int r = 0; r < rows; ++r) pairwise_rows<T, 1>(base + r, 0, frame, sums + r);
    for (int r = 0; r < rows; ++r) {
      const T rms = std::sqrt(mean_of(sums[r], frame));
      if (static_cast<double>(rms) >= threshold) voiced.push_back(k + r);
    }
  }
  return voiced;
}

// The run of samples is the listed frames one after another. The leaves
// come strictly in order, so a cursor follows them through the frames; a
// block that crosses from one frame into the next is copied out first.
template <class T>
T voiced_rms_impl(const T *x, int64_t frame, const std::vector<int64_t> &voiced) {
  const int64_t count = static_cast<int64_t>(voiced.size()) * frame;
  const int64_t *f = voiced.data();
  int64_t offset = 0;  // within frame *f
  auto leaf = [&](int64_t, int64_t len) {
    if (offset + len <= frame) {
      const T sum = leaf_sum_squares(x + *f * frame + offset, len);
      offset += len;
      if (offset == frame) {
        offset = 0;
        ++f;
      }
      return sum;
    }
    T buf[kBlock];
    for (int64_t done = 0; done < len;) {
      const int64_t take = std::min(len - done, frame - offset);
      std::copy_n(x + *f * frame + offset, take, buf + done);
      done += take;
      offset += take;
      if (offset == frame) {
        offset = 0;
        ++f;
      }
    }
    return leaf_sum_squares(buf, len);
  };
  return std::sqrt(mean_of(pairwise<T>(leaf, 0, count), count));
}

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

float sum_squares(const float *x, int64_t n) { return sum_squares_impl(x, n); }
double sum_squares(const double *x, int64_t n) { return sum_squares_impl(x, n); }

float frame_rms(const float *x, int64_t len) { return frame_rms_impl(x, len); }
double frame_rms(const double *x, int64_t len) { return frame_rms_impl(x, len); }

std::vector<int64_t> voiced_frames(const float *x, int64_t frame, int64_t frames, double threshold) {
  return voiced_frames_impl(x, frame, frames, threshold);
}
std::vector<int64_t> voiced_frames(const double *x, int64_t frame, int64_t frames, double threshold) {
  return voiced_frames_impl(x, frame, frames, threshold);
}

float voiced_rms(const float *x, int64_t frame, const std::vector<int64_t> &voiced) {
  return voiced_rms_impl(x, frame, voiced);
}
double voiced_rms(const double *x, int64_t frame, const std::vector<int64_t> &voiced) {
  return voiced_rms_impl(x, frame, voiced);
}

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
