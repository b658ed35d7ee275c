// Bullet marks: the leading bullet token of a line's text, and the test for a
// bullet mark left of a line on the page image.
//
// Nothing here knows about Python. Text is a sequence of code points read
// through a traits type (is_space); the page image is a strided view of 8-bit
// grey values. The tuning values and the line geometry are read through an
// interface at the moment the test needs them, so a caller can fetch them
// lazily and in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace glyphmend::bullets {

// ---------------------------------------------------------------------------
// Text

// Index of the first code point of `text` that is not whitespace (the text's
// size when all of it is whitespace). `Text` offers size() and operator[].
template <class Traits, class Text>
std::size_t skip_leading_space(const Text &text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && Traits::is_space(static_cast<char32_t>(text[i]))) ++i;
  return i;
}

// The first token of a line after its leading whitespace: `head` runs from
// head_begin up to the first U+0020 (or the end), `rest` from just after that
// space to the end. Without a space, rest is empty (rest_begin == size).
struct TokenCut {
  std::size_t head_begin;
  std::size_t head_end;
  std::size_t rest_begin;
};

template <class Traits, class Text>
TokenCut cut_first_token(const Text &text) {
  const std::size_t n = text.size();
  const std::size_t begin = skip_leading_space<Traits>(text);
  std::size_t space = begin;
  while (space < n && static_cast<char32_t>(text[space]) != U' ') ++space;
  if (space == n) return {begin, n, n};
  return {begin, space, space + 1};
}

// ---------------------------------------------------------------------------
// Page image

// Raised when a non-finite pixel position has to become an integer; `nan`
// tells NaN from infinity, which a caller may report differently.
struct NonFinitePosition : std::domain_error {
  explicit NonFinitePosition(bool is_nan)
      : std::domain_error(is_nan ? "pixel position is NaN" : "pixel position is infinite"),
        nan(is_nan) {}
  bool nan;
};

// What the test reads besides the pixels. Every value is asked for only when
// a step needs it, in the order of the steps; an implementation may throw.
class BulletInputs {
 public:
  virtual ~BulletInputs() = default;
  // The line geometry scaled to pixels: "y1" and "y2" times the image
  // height, "x1" times the image width.
  virtual double top() = 0;
  virtual double bottom() = 0;
  virtual double left_edge() = 0;
  // The tuning values.
  virtual double search_lines() = 0;
  virtual double min_gap() = 0;
  virtual double min_size() = 0;
  virtual double max_size() = 0;
  // 1 / max aspect, then the max aspect itself (the caller may reject a
  // zero divisor in its own way).
  virtual double inverse_max_aspect() = 0;
  virtual double max_aspect() = 0;
  virtual double min_fill() = 0;
};

// The part of the page the test looks at. Rows and columns are clipped to the
// image on every side; `row_origin` is the line's own first row (the integer
// part of its top edge, held as a float since it may lie far beyond any
// index), which may lie above the page, and row positions of the mark are
// measured from it.
struct SearchWindow {
  bool rejected = true;  // the line is too low to hold a mark
  double line_h = 0.0;
  std::int64_t left = 0;  // the window's unclipped left column, never below 0
  double row_origin = 0.0;
  std::int64_t row_begin = 0, row_end = 0;  // clipped rows [begin, end)
  std::int64_t col_begin = 0, col_end = 0;  // clipped columns [begin, end)
  bool empty() const { return row_end <= row_begin || col_end <= col_begin; }
};

// Steps up to the choice of the window: the line height test, then the
// columns from three line heights left of the line's edge to two line heights
// into it, and the rows of the line.
SearchWindow bullet_window(std::int64_t img_h, std::int64_t img_w,
                           BulletInputs &in);

// A strided window of 8-bit values. A pixel is ink when (value < threshold)
// differs from `invert`: grey values use the ink threshold with invert false;
// a ready-made mask (1 ink, 0 blank) uses threshold 1 with invert true.
struct InkView {
  const std::uint8_t *base = nullptr;  // first pixel of the window
  std::ptrdiff_t row_stride = 0;       // in bytes
  std::ptrdiff_t col_stride = 0;
  std::int64_t rows = 0, cols = 0;
  int threshold = 0;  // 0 to 256
  bool invert = false;
};

// The smallest integer threshold t with (v < level) == (v < t) for every
// grey value v of 0 to 255 (NaN gives 0: nothing is ink).
int ink_threshold(double level);
int ink_threshold(std::int64_t level);

// What the window's pixels show, all a verdict needs of them: the first run
// of inked columns [first, end], the next inked column after it, and the
// rows and the amount of ink within the run's columns. Columns and rows
// count from the window's first column and row.
struct InkBlob {
  bool found = false;               // any ink in the window at all
  std::int64_t cols = 0;            // the window's width
  std::int64_t first = 0, end = 0;  // the run's first and last column
  std::int64_t following = 0;       // the next inked column, or cols
  std::int64_t y_first = -1, y_last = -1;  // the run's first and last inked row
  std::int64_t count = 0;           // inked pixels within the run's columns
};

// Reads the window's pixels once; reads nothing else.
InkBlob scan_ink(const InkView &ink);

// The blob tests: the first run of inked columns must stand clear of the
// text after it and of the window's left edge, be of the right size, roughly
// square, solid, and centred in the line's height. Reads no pixel, so a
// caller may fetch the tuning values however it likes.
bool judge_blob(const InkBlob &blob, const SearchWindow &win, BulletInputs &in);

// Both in one.
inline bool bullet_blob(const InkView &ink, const SearchWindow &win, BulletInputs &in) {
  return judge_blob(scan_ink(ink), win, in);
}

}  // namespace glyphmend::bullets
