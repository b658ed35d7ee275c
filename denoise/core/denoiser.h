// Streaming spectral-subtraction denoiser: the stream bookkeeping (pending
// samples, overlap-add tail, 256-sample latency, end-of-stream drain) and the
// per-frame noise tracking and gain, in single precision.
//
// Everything here is plain C++: the Python binding converts arrays, reads the
// module constants and hands them in (window and tuning) at every call.
// Finite input of any size keeps every estimate finite: powers beyond the
// float range count as the largest float.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct kiss_fftr_state;

namespace denoise {

inline constexpr std::size_t kFrameSize = 512;
inline constexpr std::size_t kHop = kFrameSize / 2;
inline constexpr std::size_t kBins = kFrameSize / 2 + 1;

// Square root of the periodic Hann window of kFrameSize points, computed in
// double precision and rounded to float. Element 0 is 0, element 256 is 1.
std::array<float, kFrameSize> sqrt_hann_window();

// The tuning constants of the frame algorithm, as the module exports them
// (RISE, OVERSUBTRACT, FLOOR_GAIN, MIN_BIAS) and as the defaults of Tuning.
inline constexpr double kRise = 1.01;          // noise-tracking rise factor per frame
inline constexpr double kOversubtract = 2.0;   // over-subtraction factor
inline constexpr double kFloorGain = 0.1;      // least spectral gain
inline constexpr double kMinBias = 1.25;       // slow average to noise-floor candidate

struct Tuning {
  float rise = static_cast<float>(kRise);
  float oversubtract = static_cast<float>(kOversubtract);
  float floor_gain = static_cast<float>(kFloorGain);
  float min_bias = static_cast<float>(kMinBias);
};

// Fixed weights of the running averages: each update keeps `keep` of the
// old value and adds `add` of the new one.
struct Averaging {
  float keep, add;
};
inline constexpr Averaging kFastPower{0.7f, 0.3f};  // `smoothed`
inline constexpr Averaging kSlowPower{0.9f, 0.1f};  // `slow`
inline constexpr Averaging kGainSmoothing{0.5f, 0.5f};  // `gain`

// Guard added to the smoothed power before dividing by it, and the total
// frame power at or below which the noise floor is not tracked.
inline constexpr float kPowerGuard = 1e-12f;
inline constexpr double kSilentPower = 1e-12;

// A per-bin estimate that may be absent.
struct Estimate {
  std::array<float, kBins> values{};
  bool present = false;
};

enum class Which { noise, smoothed, slow, gain };

// The pieces of state a call may change, as bits of Denoiser::take_changes().
enum Change : unsigned {
  kPendingChanged = 1u << 0,
  kTailChanged = 1u << 1,
  kNoiseChanged = 1u << 2,
  kSmoothedChanged = 1u << 3,
  kSlowChanged = 1u << 4,
  kGainChanged = 1u << 5,
};

// Reads a non-finite sample (NaN or infinity) as silence.
inline float finite_or_zero(float x) { return x - x == 0.0f ? x : 0.0f; }

class Denoiser {
 public:
  Denoiser();
  ~Denoiser();
  Denoiser(const Denoiser &) = delete;
  Denoiser &operator=(const Denoiser &) = delete;

  // Number of samples a process() call returns when `held` samples are
  // pending and `incoming` arrive.
  static std::size_t output_size(std::size_t held, std::size_t incoming);

  // Starts a new stream: kHop zeros pending, a zero tail. Keeps the
  // estimates.
  void reset();

  // Appends `n` samples to the stream and runs every frame that becomes
  // complete. Writes the overlap-added output, kHop samples per frame, to
  // `out`, keeping at most `out_cap` of them; returns how many it wrote.
  // `window` holds kFrameSize values.
  std::size_t process(const float *chunk, std::size_t n, const float *window,
                      const Tuning &tuning, float *out, std::size_t out_cap);

  // Ends the stream: pushes kFrameSize zeros through, writes the first
  // pending_size() samples of that output to `out`, puts noise, smoothed and
  // slow back as they were (gain keeps what the zeros did to it) and starts a
  // new stream. Returns the number of samples written.
  std::size_t flush(const float *window, const Tuning &tuning, float *out);

  // One frame of kFrameSize samples through the spectral subtraction,
  // advancing the estimates; writes kFrameSize windowed output samples.
  void frame(const float *samples, const float *window, const Tuning &tuning,
             float *out);

  // Stream state, readable and replaceable by the host.
  std::size_t pending_size() const { return end_ - start_; }
  const float *pending_data() const { return buf_.data() + start_; }
  void set_pending(const float *samples, std::size_t n);

  const std::array<float, kHop> &tail() const { return tail_; }
  void set_tail(const float *samples);  // kHop values

  const Estimate &estimate(Which which) const;
  // Replaces an estimate with kBins values, or makes it absent (nullptr).
  void set_estimate(Which which, const float *values);

  // The Change bits of the state that reset(), process(), flush() and
  // frame() changed since the last call; clears them. (The set_* calls
  // are the caller's own changes and are not reported.)
  unsigned take_changes() {
    const unsigned c = changes_;
    changes_ = 0;
    return c;
  }

 private:
  Estimate &mutable_estimate(Which which);
  void run_frame(const float *samples, const float *window,
                 const Tuning &tuning, float *out);

  kiss_fftr_state *forward_ = nullptr;
  kiss_fftr_state *inverse_ = nullptr;

  // Pending samples are buf_[start_, end_). Frames read straight from the
  // buffer; the held rest moves to the front before new samples go in, so
  // the buffer never grows with the stream.
  std::vector<float> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::array<float, kHop> tail_{};

  Estimate noise_, smoothed_, slow_, gain_;
  unsigned changes_ = 0;

  // Scratch of one frame.
  struct Scratch;
  Scratch *scratch_ = nullptr;
};

}  // namespace denoise
