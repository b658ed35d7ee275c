#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tonelet/core/audio.h"

using namespace tonelet::audio;

namespace {

// Small values around zero on a 101-step pattern, with a tiny offset.
std::vector<float> pattern(int64_t n) {
  std::vector<float> x(n);
  for (int64_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(((i * 37) % 101) / 64.0 - 0.75) * 0.01f + 0x1p-12f;
  return x;
}

}  // namespace

// Expected sums are those of the array library's float32 reduction of the
// squares; adding one after another, or in double, gives other values.
TEST(ToneletAudio, SumOfSquaresFollowsPairwiseOrder) {
  struct Case {
    int64_t n;
    float sum;
  };
  for (const Case c : {Case{5, 0x1.bbb86cp-14f}, Case{100, 0x1.15d5b8p-9f}, Case{480, 0x1.4b6p-7f},
                       Case{1000, 0x1.59aef6p-6f}, Case{4097, 0x1.616e48p-4f}}) {
    const std::vector<float> x = pattern(c.n);
    EXPECT_EQ(sum_squares(x.data(), c.n), c.sum) << c.n;
  }
  const std::vector<float> x = pattern(1000);
  std::vector<double> d(x.begin(), x.end());
  EXPECT_EQ(sum_squares(d.data(), 1000), 0x1.59aef6602423ap-6);
  EXPECT_EQ(sum_squares(x.data(), 0), 0.0f);
}

TEST(ToneletAudio, FrameAtThresholdIsVoiced) {
  // One loud sample among tiny ones: the tiny squares survive only in the
  // accumulators that do not hold the loud one.
  std::vector<float> x(3 * 480, 0x1p-12f);
  x[480] = 1.0f;
  const float rms = frame_rms(x.data() + 480, 480);
  EXPECT_EQ(rms, std::sqrt(1.0000278f / 480.0f));
  EXPECT_EQ(voiced_frames(x.data(), 480, 3, rms), (std::vector<int64_t>{1}));
  EXPECT_TRUE(voiced_frames(x.data(), 480, 3, std::nextafter(rms, 1.0f)).empty());
  // Only whole frames are looked at.
  EXPECT_EQ(voiced_frames(x.data(), 480, 1, 0.0), (std::vector<int64_t>{0}));
}

TEST(ToneletAudio, RmsOfVoicedFrameMeans) {
  // Frames of 441 samples with a few loud samples; the mean squares come
  // from the frame analysis, voiced or not (threshold 0).
  std::vector<float> x(441 * 12);
  for (int64_t i = 0; i < static_cast<int64_t>(x.size()); ++i) {
    x[i] = static_cast<float>((((i * 17) % 1009) - 504) / 256.0);
    if (i % 97 == 0) x[i] *= 37.0f;
  }
  std::vector<float> means;
  EXPECT_EQ(voiced_frames(x.data(), 441, 12, 0.0, &means).size(), 12u);
  ASSERT_EQ(means.size(), 12u);
  EXPECT_EQ(rms_of_means(std::vector<float>{means[1], means[3], means[4], means[9], means[10]}),
            0x1.2d768ap+2f);
  // Over 128 values the sum splits pairwise, as the array library's does.
  const std::vector<float> p = pattern(1000);
  EXPECT_EQ(rms_of_means(p), 0x1.8317fcp-6f);
  EXPECT_EQ(rms_of_means(std::vector<double>(p.begin(), p.end())), 0x1.8317fae479b78p-6);
}

TEST(ToneletAudio, SpanAndTrimBounds) {
  const SpanFrames s = span_frames({30, 31, 40, 60, 80});
  EXPECT_EQ(s.span, 51);
  EXPECT_EQ(s.pause, 19);
  EXPECT_EQ(span_frames({7}).pause, 0);
  EXPECT_EQ(span_frames({}).span, 0);

  TrimBounds b = trim_bounds(480, 48000, 30, 80, 6000);
  EXPECT_EQ(b.start, 8400);
  EXPECT_EQ(b.end, 44880);
  EXPECT_EQ(b.voiced_from, 6000);
  EXPECT_EQ(b.voiced_to, 30480);
  b = trim_bounds(480, 48300, 99, 99, 6000);  // the margin stops at the end
  EXPECT_EQ(b.start, 41520);
  EXPECT_EQ(b.end, 48300);
  b = trim_bounds(480, 48000, 0, 0, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(b.start, 0);
  EXPECT_EQ(b.end, 48000);
}

TEST(ToneletAudio, PeakAndScale) {
  const float x[] = {0.25f, -0.75f, 0.5f};
  EXPECT_EQ(abs_peak(x, 3), 0.75);
  const float with_nan[] = {0.25f, std::nanf(""), 2.0f};
  EXPECT_TRUE(std::isnan(abs_peak(with_nan, 3)));
  float out[3];
  scale(x, 3, 2.0f, out);
  EXPECT_EQ(out[1], -1.5f);
  const double d[] = {0.1, 0.2, 0.3};
  scale(d, 3, 3.0, out);
  EXPECT_EQ(out[2], static_cast<float>(0.3 * 3.0));
}

TEST(ToneletAudio, ResampleLinearPinsBothEnds) {
  const float x[] = {1.0f, 2.0f, 4.0f};
  float out[8];
  resample_linear(x, 3, 4, out);  // positions 0, 2/3, 4/3, 2
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], static_cast<float>(1.0 * (2.0 / 3.0) + 1.0));
  EXPECT_EQ(out[2], static_cast<float>(2.0 * (4.0 / 3.0 - 1.0) + 2.0));
  EXPECT_EQ(out[3], 4.0f);
  resample_linear(x, 3, 1, out);
  EXPECT_EQ(out[0], 1.0f);
  resample_linear(x, 1, 3, out);
  EXPECT_EQ(out[2], 1.0f);
  resample_linear(x, 3, 5, out);  // whole positions give the samples
  EXPECT_EQ(out[2], 2.0f);
  EXPECT_EQ(out[4], 4.0f);
}

TEST(ToneletAudio, ResampleNextToInfiniteSamples) {
  const float inf = std::numeric_limits<float>::infinity();
  const float x[] = {1.0f, inf, inf, 2.0f};
  float out[7];
  resample_linear(x, 4, 7, out);  // positions 0, .5, 1, 1.5, 2, 2.5, 3
  EXPECT_EQ(out[1], inf);
  EXPECT_EQ(out[2], inf);
  EXPECT_EQ(out[3], inf);  // both neighbours infinite: the sample itself
  EXPECT_EQ(out[5], inf);  // from the left NaN, from the right infinite
  EXPECT_EQ(out[6], 2.0f);
  const float y[] = {-inf, inf};
  resample_linear(y, 2, 3, out);  // no side gives a number
  EXPECT_TRUE(std::isnan(out[1]));
}

TEST(ToneletAudio, UnitVector) {
  const float v[] = {3.0f, 0.0f, -4.0f};
  float out[3] = {9, 9, 9};
  ASSERT_TRUE(unit_vector(v, 3, out));
  EXPECT_EQ(out[0], 0.6f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], -0.8f);
  const float zero[] = {0.0f, 0.0f};
  const float nan[] = {1.0f, std::nanf("")};
  float keep[2] = {9, 9};
  EXPECT_FALSE(unit_vector(zero, 2, keep));
  EXPECT_FALSE(unit_vector(nan, 2, keep));
  EXPECT_FALSE(unit_vector(zero, 0, keep));
  EXPECT_EQ(keep[0], 9.0f);
}
