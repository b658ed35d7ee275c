// Audio measures of the engine: the 20 ms frame analysis (which frames hold
// speech and how loud it is), peak and gain, linear resampling and unit
// vectors.
//
// The sums follow the array library's own reduction order (pairwise
// summation with eight accumulators in blocks of at most 128 elements), and
// every value is computed in the clip's element type, so that a frame whose
// level lies exactly at the threshold is judged the same way as by the
// equivalent array expression.
#pragma once

#include <cstdint>
#include <vector>

namespace tonelet::audio {

// Sum of the squares of x[0..n), squares and sums in the element type,
// added in the pairwise order.
float sum_squares(const float *x, int64_t n);
double sum_squares(const double *x, int64_t n);

// Square root of the mean square of one frame, in the element type (the
// division by the length is correctly rounded to that type).
float frame_rms(const float *x, int64_t len);
double frame_rms(const double *x, int64_t len);

// Indices, ascending, of the frames among the first `frames` frames of
// `frame` samples each whose RMS is at least `threshold` (the frame RMS is
// widened to double for the comparison; pass a threshold already rounded to
// the element type to compare in that type). When `means` is given, the mean
// square of each voiced frame is appended to it, in the same order.
std::vector<int64_t> voiced_frames(const float *x, int64_t frame, int64_t frames, double threshold,
                                   std::vector<float> *means = nullptr);
std::vector<int64_t> voiced_frames(const double *x, int64_t frame, int64_t frames, double threshold,
                                   std::vector<double> *means = nullptr);

// Square root of the mean of the voiced frames' mean squares, which (all
// frames having one length) is the RMS of all their samples. `means` must
// not be empty.
float rms_of_means(const std::vector<float> &means);
double rms_of_means(const std::vector<double> &means);

// Span and longest inner pause of the voiced frames, in frames.
struct SpanFrames {
  int64_t span = 0;   // frames from the first voiced to the last, both included
  int64_t pause = 0;  // most silent frames between two consecutive voiced ones
};
SpanFrames span_frames(const std::vector<int64_t> &voiced);

// Cut of a clip of `size` samples around its voiced frames `first`..`last`
// with `keep` samples of margin on each side (clamped to the clip).
struct TrimBounds {
  int64_t start = 0;  // first sample kept
  int64_t end = 0;    // one past the last sample kept
  int64_t voiced_from = 0;  // start of the first voiced frame, relative to start
  int64_t voiced_to = 0;    // end of the last voiced frame, relative to start
};
TrimBounds trim_bounds(int64_t frame, int64_t size, int64_t first, int64_t last, int64_t keep);

// Largest absolute sample value; NaN when any sample is NaN; 0 when empty.
double abs_peak(const float *x, int64_t n);
double abs_peak(const double *x, int64_t n);

// out[i] = x[i] * gain in the element type, stored as float32.
void scale(const float *x, int64_t n, float gain, float *out);
void scale(const double *x, int64_t n, double gain, float *out);

// Linear interpolation of x[0..size) at `n` evenly spaced positions from 0
// to size - 1, both ends included (position k is k * (size - 1) / (n - 1),
// the last exactly size - 1), computed in double and stored as float32.
// size must be at least 1.
void resample_linear(const float *x, int64_t size, int64_t n, float *out);
void resample_linear(const double *x, int64_t size, int64_t n, float *out);

// x / |x| as float32, the length taken in double. Returns false (and leaves
// out untouched) when the length is not positive: zero, empty or NaN.
bool unit_vector(const float *x, int64_t n, float *out);

}  // namespace tonelet::audio
