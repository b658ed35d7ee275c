#include "denoise/core/denoiser.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

// Products and sums are rounded one by one, as written, on every target (a
// fused multiply-add would change the last bit of the estimates).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace denoise {

namespace {

// Room for the pending samples. Longer chunks go in slice by slice, so
// memory does not depend on the chunk size either.
constexpr std::size_t kBufferSize = 8192;

const float kZeros[kFrameSize] = {};

// Windowed samples up to this size transform without overflow: the
// spectrum stays below 512 * 2^50 and its power below 2^119. Louder frames
// are transformed scaled down by a power of two.
constexpr float kLoudSample = 0x1p50f;

// A power or estimate beyond the float range counts as the largest float
// (NaN stays NaN, as NumPy would keep it).
inline float saturate(float x) { return std::min(x, FLT_MAX); }

// Element-wise minimum and maximum that, like NumPy's, give NaN when either
// operand is NaN. (Bitwise | keeps the loops free of branches.)
inline float nan_min(float a, float b) { return ((a != a) | (a < b)) ? a : b; }
inline float nan_max(float a, float b) { return ((a != a) | (a > b)) ? a : b; }

kiss_fftr_cfg alloc_fft(bool inverse) {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(kFrameSize), inverse ? 1 : 0,
                                      nullptr, nullptr);
  if (!cfg) throw std::bad_alloc();
  return cfg;
}

}  // namespace

struct Denoiser::Scratch {
  float windowed[kFrameSize];
  kiss_fft_cpx spec[kBins];
  float power[kBins];
  float time[kFrameSize];
  float frame_out[kFrameSize];
  float samples[kFrameSize];
};

std::array<float, kFrameSize> sqrt_hann_window() {
  std::array<float, kFrameSize> w{};
  const double pi = std::acos(-1.0);
  for (std::size_t n = 0; n < kFrameSize; ++n) {
    double hann = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(n) /
                                       static_cast<double>(kFrameSize));
    w[n] = static_cast<float>(std::sqrt(hann));
  }
  return w;
}

Denoiser::Denoiser() : buf_(kBufferSize, 0.0f) {
  forward_ = alloc_fft(false);
  try {
    inverse_ = alloc_fft(true);
    scratch_ = new Scratch();
  } catch (...) {
    kiss_fftr_free(forward_);
    if (inverse_) kiss_fftr_free(inverse_);
    throw;
  }
  reset();
}

Denoiser::~Denoiser() {
  kiss_fftr_free(forward_);
  kiss_fftr_free(inverse_);
  delete scratch_;
}

std::size_t Denoiser::output_size(std::size_t held, std::size_t incoming) {
  std::size_t total = held + incoming;
  if (total < kFrameSize) return 0;
  return kHop * ((total - kFrameSize) / kHop + 1);
}

void Denoiser::reset() {
  std::fill(buf_.begin(), buf_.begin() + kHop, 0.0f);
  start_ = 0;
  end_ = kHop;
  tail_.fill(0.0f);
  changes_ |= kPendingChanged | kTailChanged;
}

std::size_t Denoiser::process(const float *chunk, std::size_t n, const float *window,
                              const Tuning &tuning, float *out, std::size_t out_cap) {
  std::size_t written = 0;
  bool framed = false;
  const bool grew = n > 0;
  for (;;) {
    while (end_ - start_ >= kFrameSize) {
      float *frame_out = scratch_->frame_out;
      run_frame(buf_.data() + start_, window, tuning, frame_out);
      if (written < out_cap) {
        std::size_t keep = std::min(kHop, out_cap - written);
        for (std::size_t i = 0; i < keep; ++i) out[written + i] = tail_[i] + frame_out[i];
        written += keep;
      }
      std::memcpy(tail_.data(), frame_out + kHop, kHop * sizeof(float));
      start_ += kHop;
      framed = true;
    }
    if (n == 0) break;
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, (end_ - start_) * sizeof(float));
      end_ -= start_;
      start_ = 0;
    }
    std::size_t take = std::min(n, buf_.size() - end_);
    float *dst = buf_.data() + end_;
    for (std::size_t i = 0; i < take; ++i) dst[i] = finite_or_zero(chunk[i]);
    end_ += take;
    chunk += take;
    n -= take;
  }
  if (framed || grew) changes_ |= kPendingChanged;
  if (framed) changes_ |= kTailChanged;
  return written;
}

std::size_t Denoiser::flush(const float *window, const Tuning &tuning, float *out) {
  const std::size_t held = pending_size();
  const Estimate noise = noise_, smoothed = smoothed_, slow = slow_;
  const unsigned before = changes_;
  std::size_t written = process(kZeros, kFrameSize, window, tuning, out, held);
  // The three estimates go back to what they were, unchanged.
  noise_ = noise;
  smoothed_ = smoothed;
  slow_ = slow;
  constexpr unsigned restored = kNoiseChanged | kSmoothedChanged | kSlowChanged;
  changes_ = (changes_ & ~restored) | (before & restored);
  reset();
  return written;
}

void Denoiser::frame(const float *samples, const float *window, const Tuning &tuning,
                     float *out) {
  float *clean = scratch_->samples;
  for (std::size_t i = 0; i < kFrameSize; ++i) clean[i] = finite_or_zero(samples[i]);
  run_frame(clean, window, tuning, out);
}

void Denoiser::run_frame(const float *samples, const float *window, const Tuning &tuning,
                         float *out) {
  Scratch &s = *scratch_;
  // An integer "any" test vectorizes where a float maximum would not; the
  // peak itself is only needed for the rare loud frame.
  int loud = 0;
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    s.windowed[i] = samples[i] * window[i];
    loud |= std::fabs(s.windowed[i]) > kLoudSample;
  }
  int shift = 0;  // the frame is transformed scaled by 2^-shift
  if (loud) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < kFrameSize; ++i) peak = std::max(peak, std::fabs(s.windowed[i]));
    shift = std::ilogb(peak) - std::ilogb(kLoudSample);
    for (std::size_t i = 0; i < kFrameSize; ++i) s.windowed[i] = std::ldexp(s.windowed[i], -shift);
  }
  kiss_fftr(forward_, s.windowed, s.spec);

  float *power = s.power;
  if (shift == 0) {
    for (std::size_t k = 0; k < kBins; ++k)
      power[k] = s.spec[k].r * s.spec[k].r + s.spec[k].i * s.spec[k].i;
  } else {
    for (std::size_t k = 0; k < kBins; ++k) {
      const double r = s.spec[k].r, i = s.spec[k].i;
      const double p = std::ldexp(r * r + i * i, 2 * shift);
      power[k] = p > FLT_MAX ? FLT_MAX : static_cast<float>(p);
    }
  }

  // Total power for the silence test, in double; four running sums in a
  // fixed order keep it quick and the same on every run.
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t k = 0;
  for (; k + 4 <= kBins; k += 4)
    for (std::size_t j = 0; j < 4; ++j) part[j] += power[k + j];
  for (; k < kBins; ++k) part[0] += power[k];
  const double total = (part[0] + part[1]) + (part[2] + part[3]);

  float *fast = smoothed_.values.data();
  if (smoothed_.present) {
    for (k = 0; k < kBins; ++k) fast[k] = saturate(kFastPower.keep * fast[k] + kFastPower.add * power[k]);
  } else {
    std::memcpy(fast, power, sizeof(float) * kBins);
    smoothed_.present = true;
  }

  float *slow = slow_.values.data();
  if (slow_.present) {
    for (k = 0; k < kBins; ++k) slow[k] = saturate(kSlowPower.keep * slow[k] + kSlowPower.add * power[k]);
  } else {
    std::memcpy(slow, power, sizeof(float) * kBins);
    slow_.present = true;
  }
  changes_ |= kSmoothedChanged | kSlowChanged;

  float *noise = noise_.values.data();
  if (total > kSilentPower) {
    const float bias = tuning.min_bias;
    if (noise_.present) {
      const float rise = tuning.rise;
      for (k = 0; k < kBins; ++k) noise[k] = saturate(nan_min(noise[k] * rise, slow[k] * bias));
    } else {
      for (k = 0; k < kBins; ++k) noise[k] = saturate(slow[k] * bias);
      noise_.present = true;
    }
    changes_ |= kNoiseChanged;
  }

  if (noise_.present) {
    const float over = tuning.oversubtract;
    const float least = tuning.floor_gain;
    float *gain = gain_.values.data();
    if (gain_.present) {
      for (k = 0; k < kBins; ++k) {
        float g = nan_max(1.0f - (over * noise[k]) / (fast[k] + kPowerGuard), least);
        gain[k] = kGainSmoothing.keep * gain[k] + kGainSmoothing.add * g;
      }
    } else {
      for (k = 0; k < kBins; ++k)
        gain[k] = nan_max(1.0f - (over * noise[k]) / (fast[k] + kPowerGuard), least);
      gain_.present = true;
    }
    changes_ |= kGainChanged;
    for (k = 0; k < kBins; ++k) {
      s.spec[k].r *= gain[k];
      s.spec[k].i *= gain[k];
    }
  }

  kiss_fftri(inverse_, s.spec, s.time);
  const float scale = 1.0f / static_cast<float>(kFrameSize);
  for (std::size_t i = 0; i < kFrameSize; ++i) out[i] = (s.time[i] * scale) * window[i];
  if (shift != 0)
    for (std::size_t i = 0; i < kFrameSize; ++i) out[i] = std::ldexp(out[i], shift);
}

void Denoiser::set_pending(const float *samples, std::size_t n) {
  if (n > buf_.size()) buf_.resize(n);
  for (std::size_t i = 0; i < n; ++i) buf_[i] = finite_or_zero(samples[i]);
  start_ = 0;
  end_ = n;
}

void Denoiser::set_tail(const float *samples) {
  std::memcpy(tail_.data(), samples, sizeof(float) * kHop);
}

Estimate &Denoiser::mutable_estimate(Which which) {
  switch (which) {
    case Which::noise: return noise_;
    case Which::smoothed: return smoothed_;
    case Which::slow: return slow_;
    case Which::gain: break;
  }
  return gain_;
}

const Estimate &Denoiser::estimate(Which which) const {
  return const_cast<Denoiser *>(this)->mutable_estimate(which);
}

void Denoiser::set_estimate(Which which, const float *values) {
  Estimate &e = mutable_estimate(which);
  if (values) {
    std::memcpy(e.values.data(), values, sizeof(float) * kBins);
    e.present = true;
  } else {
    e.present = false;
  }
}

}  // namespace denoise
