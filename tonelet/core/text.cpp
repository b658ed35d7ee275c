// Word weights and word times of the speech engine.
#include "tonelet/core/text.h"

namespace tonelet::text {

std::int64_t word_weight(std::size_t length, char32_t last) {
  const std::int64_t extra = detail::is_sentence_mark(last) ? 3 : (last == U',' ? 1 : 0);
  return static_cast<std::int64_t>(length) + extra;
}

std::vector<WordTime> spread_times(std::span<const std::int64_t> lengths,
                                   std::span<const std::int64_t> weights,
                                   double voiced_start, double voiced_end) {
  std::int64_t total = 0;
  for (std::int64_t w : weights) total += w;
  if (total == 0) total = 1;  // only when there is no word
  // A span that is not positive (or not a number) spreads nothing.
  const double diff = voiced_end - voiced_start;
  const double span = diff > 0.0 ? diff : 0.0;
  const double t = static_cast<double>(total);
  std::vector<WordTime> out(weights.size());
  double at = voiced_start;
  // Each share is formed as span times the units, then divided by the
  // total, so the times are exactly those of that order of operations.
  for (std::size_t k = 0; k < weights.size(); ++k) {
    out[k].start = at;
    out[k].end = at + span * static_cast<double>(lengths[k]) / t;
    at = at + span * static_cast<double>(weights[k]) / t;
  }
  return out;
}

}  // namespace tonelet::text
