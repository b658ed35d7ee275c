// Stream bookkeeping of the denoiser core: buffer handling for chunks of any
// size and for host-set pending buffers, output caps, and no allocation per
// frame. Run under the sanitizers as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "denoise/core/denoiser.h"

namespace {

std::atomic<long> g_news{0};

}  // namespace

// Counts the allocations made through operator new by the code under test.
void *operator new(std::size_t n) {
  ++g_news;
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace denoise {
namespace {

std::vector<float> noisy_signal(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * (i % 6000 < 3000) + noise(gen);
  return x;
}

// Feeds `x` in chunks of the given sizes (cycled), then flushes.
std::vector<float> run_stream(Denoiser &d, const std::vector<float> &x,
                              const std::vector<std::size_t> &sizes) {
  const auto window = sqrt_hann_window();
  const Tuning tuning;
  std::vector<float> out;
  std::size_t i = 0, k = 0;
  while (i < x.size()) {
    std::size_t n = std::min(sizes[k++ % sizes.size()], x.size() - i);
    std::size_t want = Denoiser::output_size(d.pending_size(), n);
    std::vector<float> block(want + 1, -7.0f);
    EXPECT_EQ(d.process(x.data() + i, n, window.data(), tuning, block.data(), want), want);
    EXPECT_EQ(block[want], -7.0f);  // nothing written past the output
    out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(want));
    i += n;
  }
  std::vector<float> tail(d.pending_size());
  EXPECT_EQ(d.flush(window.data(), tuning, tail.data()), tail.size());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(DenoiseStream, ChunkSizesAroundTheBufferGiveTheSameOutput) {
  const auto x = noisy_signal(60000, 1);
  Denoiser whole;
  const auto expected = run_stream(whole, x, {x.size()});
  ASSERT_EQ(expected.size(), x.size() + kHop);
  for (const auto &sizes : std::vector<std::vector<std::size_t>>{
           {1}, {255, 1, 256, 257}, {511, 513}, {8191, 8192, 8193}, {0, 20000, 3}}) {
    Denoiser d;
    EXPECT_EQ(run_stream(d, x, sizes), expected);
    for (Which w : {Which::noise, Which::smoothed, Which::slow, Which::gain})
      EXPECT_EQ(d.estimate(w).values, whole.estimate(w).values);
  }
}

TEST(DenoiseStream, HostSetPendingOfAnyLength) {
  const auto window = sqrt_hann_window();
  const Tuning tuning;
  const auto x = noisy_signal(30000, 2);
  for (std::size_t held : {0u, 1u, 255u, 511u, 512u, 1000u, 20000u}) {
    Denoiser d;
    d.set_pending(x.data(), held);
    std::size_t want = Denoiser::output_size(held, 0);
    std::vector<float> out(want + 1, -7.0f);
    EXPECT_EQ(d.process(nullptr, 0, window.data(), tuning, out.data(), want), want);
    EXPECT_EQ(out[want], -7.0f);
    EXPECT_LT(d.pending_size(), kFrameSize);

    d.set_pending(x.data(), held);
    std::vector<float> drained(held + 1, -7.0f);
    EXPECT_EQ(d.flush(window.data(), tuning, drained.data()), held);
    EXPECT_EQ(drained[held], -7.0f);
    EXPECT_EQ(d.pending_size(), kHop);
  }
}

TEST(DenoiseStream, OutputCapKeepsTheFramesRunning) {
  const auto window = sqrt_hann_window();
  const Tuning tuning;
  const auto x = noisy_signal(5000, 3);
  Denoiser capped, full;
  std::vector<float> a(100), b(Denoiser::output_size(kHop, x.size()));
  EXPECT_EQ(capped.process(x.data(), x.size(), window.data(), tuning, a.data(), a.size()), 100u);
  full.process(x.data(), x.size(), window.data(), tuning, b.data(), b.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  EXPECT_EQ(capped.estimate(Which::gain).values, full.estimate(Which::gain).values);
  EXPECT_EQ(capped.tail(), full.tail());
}

TEST(DenoiseStream, NonFiniteSamplesEnterAsSilence) {
  auto x = noisy_signal(6000, 4);
  auto dirty = x;
  dirty[10] = NAN;
  dirty[3000] = INFINITY;
  dirty[5999] = -INFINITY;
  x[10] = x[3000] = x[5999] = 0.0f;
  Denoiser a, b;
  EXPECT_EQ(run_stream(a, dirty, {700}), run_stream(b, x, {700}));
  for (float v : a.estimate(Which::noise).values) EXPECT_TRUE(std::isfinite(v));
}

TEST(DenoiseStream, NoAllocationOnceTheStreamRuns) {
  const auto window = sqrt_hann_window();
  const Tuning tuning;
  const auto x = noisy_signal(200000, 5);
  std::vector<float> out(x.size() + kFrameSize);
  long at_start = g_news.load();
  Denoiser d;
  EXPECT_GT(g_news.load(), at_start);  // the counter sees the core's allocations
  d.process(x.data(), 4096, window.data(), tuning, out.data(), out.size());
  long before = g_news.load();
  std::size_t o = 0;
  for (std::size_t i = 4096; i + 4096 <= x.size(); i += 4096)
    o += d.process(x.data() + i, 4096, window.data(), tuning, out.data() + o, out.size() - o);
  o += d.process(x.data(), 100000, window.data(), tuning, out.data(), out.size());
  d.flush(window.data(), tuning, out.data());
  EXPECT_EQ(g_news.load(), before);
}

}  // namespace
}  // namespace denoise
