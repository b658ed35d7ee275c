#include "glyphmend/core/bullets.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Every product and difference below is rounded on its own, as the host's
// float arithmetic rounds it; no fused multiply-add.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace glyphmend::bullets {

namespace {

// Far beyond any image, yet safe to add to.
constexpr std::int64_t kFar = std::int64_t{1} << 62;

// int(x): truncation toward zero; NaN and infinity have no integer. Values
// beyond any image are pinned far outside it, which clips the same way.
std::int64_t to_index(double x) {
  if (std::isnan(x)) throw NonFinitePosition(true);
  if (std::isinf(x)) throw NonFinitePosition(false);
  const double t = std::trunc(x);
  if (t >= static_cast<double>(kFar)) return kFar;
  if (t <= -static_cast<double>(kFar)) return -kFar;
  return static_cast<std::int64_t>(t);
}

std::int64_t clip(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return std::min(std::max(v, lo), hi);
}

}  // namespace

int ink_threshold(double level) {
  if (std::isnan(level) || level <= 0.0) return 0;
  if (level > 255.0) return 256;
  return static_cast<int>(std::ceil(level));
}

int ink_threshold(std::int64_t level) {
  return static_cast<int>(clip(level, 0, 256));
}

SearchWindow bullet_window(std::int64_t img_h, std::int64_t img_w,
                           BulletInputs &in) {
  SearchWindow win;
  const double top = in.top();
  const double bottom = in.bottom();
  const double line_h = bottom - top;
  win.line_h = line_h;
  if (line_h < 4) return win;  // NaN goes on, as a comparison would let it
  win.rejected = false;

  const double edge = in.left_edge();
  const double reach_left = in.search_lines() * line_h;
  const double reach_right = 2 * line_h;
  std::int64_t left = to_index(edge - reach_left);
  if (left <= 0) left = 0;
  std::int64_t right = to_index(edge + reach_right);
  if (right >= img_w) right = img_w;
  win.left = left;

  // Rows of the line, both edges included. A bound outside the page is
  // clipped to it, never counted from the far side.
  const std::int64_t row_top = to_index(top);
  const std::int64_t row_last = to_index(bottom);
  win.row_origin = std::trunc(top);
  win.row_begin = clip(row_top, 0, img_h);
  win.row_end = clip(row_last + 1, 0, img_h);
  win.col_begin = std::min(left, img_w);
  win.col_end = clip(right, 0, img_w);
  return win;
}

InkBlob scan_ink(const InkView &ink) {
  InkBlob blob;
  const std::int64_t rows = ink.rows, cols = ink.cols;
  blob.cols = cols;
  if (rows <= 0 || cols <= 0) return blob;
  const int threshold = ink.threshold;
  const bool invert = ink.invert;
  auto row_ptr = [&](std::int64_t r) { return ink.base + r * ink.row_stride; };

  // Which columns hold ink anywhere in the window.
  std::vector<std::uint8_t> inked(static_cast<std::size_t>(cols), 0);
  std::uint8_t *flag = inked.data();
  const std::ptrdiff_t cs = ink.col_stride;
  if (cs == 1 && !invert) {
    // Grey values in rows of adjacent bytes: v < threshold, as v <= limit.
    if (threshold > 0) {
      const std::uint8_t limit = static_cast<std::uint8_t>(threshold - 1);
      for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint8_t *p = row_ptr(r);
        for (std::int64_t c = 0; c < cols; ++c)
          flag[c] |= static_cast<std::uint8_t>(p[c] <= limit);
      }
    }
  } else {
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::uint8_t *p = row_ptr(r);
      for (std::int64_t c = 0; c < cols; ++c)
        flag[c] |= static_cast<std::uint8_t>((p[c * cs] < threshold) != invert);
    }
  }

  std::int64_t first = 0;
  while (first < cols && !flag[first]) ++first;
  if (first == cols) return blob;
  std::int64_t end = first;
  while (end + 1 < cols && flag[end + 1]) ++end;
  std::int64_t following = end + 1;
  while (following < cols && !flag[following]) ++following;
  blob.found = true;
  blob.first = first;
  blob.end = end;
  blob.following = following;

  // The blob: the ink of the first run's columns.
  const bool dense = cs == 1 && !invert && threshold > 0;
  const std::uint8_t limit = static_cast<std::uint8_t>(dense ? threshold - 1 : 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::uint8_t *p = row_ptr(r);
    std::int64_t n = 0;
    if (dense) {
      // Byte-wide partial sums, at most 255 columns at a time.
      for (std::int64_t c0 = first; c0 <= end; c0 += 255) {
        const std::int64_t c1 = std::min(end + 1, c0 + 255);
        std::uint8_t part = 0;
        for (std::int64_t c = c0; c < c1; ++c)
          part = static_cast<std::uint8_t>(part + (p[c] <= limit));
        n += part;
      }
    } else {
      for (std::int64_t c = first; c <= end; ++c)
        n += ((p[c * cs] < threshold) != invert) ? 1 : 0;
    }
    if (n) {
      if (blob.y_first < 0) blob.y_first = r;
      blob.y_last = r;
      blob.count += n;
    }
  }
  return blob;
}

bool judge_blob(const InkBlob &blob, const SearchWindow &win, BulletInputs &in) {
  if (!blob.found) return false;
  const std::int64_t first = blob.first, end = blob.end;
  const double line_h = win.line_h;
  if (blob.following < blob.cols) {
    const double gap = in.min_gap() * line_h;
    if (static_cast<double>(blob.following - end - 1) < gap) return false;
  }
  if (win.left > 0) {
    const double gap = in.min_gap() * line_h;
    if (static_cast<double>(first) < gap) return false;
  }

  // Rows count from the line's own first row, which lies above the window
  // when the line reaches above the page.
  const double shift = static_cast<double>(win.row_begin) - win.row_origin;
  const double top_row = static_cast<double>(blob.y_first) + shift;
  const double bottom_row = static_cast<double>(blob.y_last) + shift;

  const std::int64_t blob_w = end - first + 1;
  const std::int64_t blob_h = blob.y_last - blob.y_first + 1;
  const double lo = in.min_size() * line_h;
  const double hi = in.max_size() * line_h;
  const double w = static_cast<double>(blob_w), h = static_cast<double>(blob_h);
  if (!(lo <= w && w <= hi && lo <= h && h <= hi)) return false;

  const double aspect = w / h;
  if (!(in.inverse_max_aspect() <= aspect && aspect <= in.max_aspect()))
    return false;

  const double area = static_cast<double>(blob_w * blob_h);
  const double fill = static_cast<double>(blob.count) / area;
  if (fill < in.min_fill()) return false;

  const double centre = (top_row + bottom_row) / 2.0;
  const double band_lo = 0.2 * line_h;
  const double band_hi = 0.8 * line_h;
  return band_lo <= centre && centre <= band_hi;
}

}  // namespace glyphmend::bullets
