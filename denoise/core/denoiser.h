// Streaming spectral-subtraction denoiser: the stream bookkeeping (pending
// samples, overlap-add tail, 256-sample latency, end-of-stream drain) and the
// per-frame noise tracking and gain, in single precision.
//
// Everything here is plain C++: the Python binding converts arrays, reads the
// module constants and hands them in (window and tuning) at every call.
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

// The tuning constants of the frame algorithm.
struct Tuning {
  float rise = 1.01f;          // noise-tracking rise factor per frame
  float oversubtract = 2.0f;   // over-subtraction factor
  float floor_gain = 0.1f;     // least spectral gain
  float min_bias = 1.25f;      // slow average to noise-floor candidate
};

// A per-bin estimate that may be absent. `version` changes whenever the
// value changes (a fresh number from the owning Denoiser), so a caller can
// tell whether a copy it made earlier is still current.
struct Estimate {
  std::array<float, kBins> values{};
  bool present = false;
  std::uint64_t version = 0;
};

enum class Which { noise, smoothed, slow, gain };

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
  std::uint64_t pending_version() const { return pending_version_; }

  const std::array<float, kHop> &tail() const { return tail_; }
  void set_tail(const float *samples);  // kHop values
  std::uint64_t tail_version() const { return tail_version_; }

  const Estimate &estimate(Which which) const;
  // Replaces an estimate with kBins values, or makes it absent (nullptr).
  void set_estimate(Which which, const float *values);

  // Overwrites state with what the host wrote into an array it was handed,
  // keeping the version (the host's array still stands for this state).
  void write_pending(const float *samples, std::size_t n);
  void write_tail(const float *samples);
  void write_estimate(Which which, const float *values);

 private:
  Estimate &mutable_estimate(Which which);
  std::uint64_t next_version() { return ++version_counter_; }
  void run_frame(const float *samples, const float *window,
                 const Tuning &tuning, float *out);
  void store_pending(const float *samples, std::size_t n);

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

  std::uint64_t version_counter_ = 0;
  std::uint64_t pending_version_ = 0;
  std::uint64_t tail_version_ = 0;

  // Scratch of one frame.
  struct Scratch;
  Scratch *scratch_ = nullptr;
};

}  // namespace denoise
