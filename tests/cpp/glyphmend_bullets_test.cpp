#include "glyphmend/core/bullets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace {

using namespace glyphmend::bullets;

struct Ascii {
  static bool is_space(char32_t c) { return c == U' ' || (c >= 9 && c <= 13); }
};

TEST(BulletText, CutsFirstTokenAfterLeadingWhitespace) {
  struct Case {
    std::u32string_view text;
    std::size_t head_begin, head_end, rest_begin;
  } cases[] = {
      {U"\u2022 First item", 0, 1, 2},
      {U"  o  two", 2, 3, 4},  // one space consumed, the second stays
      {U"\t\u2022", 1, 2, 2},  // no space: empty rest
      {U"", 0, 0, 0},
      {U"   ", 3, 3, 3},
  };
  for (const Case &c : cases) {
    const TokenCut cut = cut_first_token<Ascii>(c.text);
    EXPECT_EQ(cut.head_begin, c.head_begin);
    EXPECT_EQ(cut.head_end, c.head_end);
    EXPECT_EQ(cut.rest_begin, c.rest_begin);
  }
}

// Fixed geometry and the module's default tuning values.
struct Inputs : BulletInputs {
  double y1 = 0.2, y2 = 0.4, x1 = 0.5;
  double h = 100, w = 200;
  double min_fill_value = 0.65;
  int asked_min_fill = 0;
  double top() override { return y1 * h; }
  double bottom() override { return y2 * h; }
  double left_edge() override { return x1 * w; }
  double search_lines() override { return 3.0; }
  double min_gap() override { return 0.5; }
  double min_size() override { return 0.2; }
  double max_size() override { return 0.7; }
  double inverse_max_aspect() override { return 1 / 1.25; }
  double max_aspect() override { return 1.25; }
  double min_fill() override {
    ++asked_min_fill;
    return min_fill_value;
  }
};

struct Page {
  int rows = 100, cols = 200;
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(100 * 200, 255);
  // Rows r0..r1 and columns c0..c1, both included.
  void fill(int r0, int r1, int c0, int c1, std::uint8_t v = 0) {
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c) px[r * cols + c] = v;
  }
  bool test(Inputs &in) const {
    const SearchWindow win = bullet_window(rows, cols, in);
    if (win.rejected) return false;
    InkView v;
    v.threshold = ink_threshold(std::int64_t{128});
    if (!win.empty()) {
      v.base = px.data() + win.row_begin * cols + win.col_begin;
      v.row_stride = cols;
      v.col_stride = 1;
      v.rows = win.row_end - win.row_begin;
      v.cols = win.col_end - win.col_begin;
    }
    return bullet_blob(v, win, in);
  }
};

TEST(BulletImage, WindowFollowsTheLine) {
  Inputs in;
  const SearchWindow win = bullet_window(100, 200, in);
  EXPECT_FALSE(win.rejected);
  EXPECT_EQ(win.left, 40);
  EXPECT_EQ(win.row_begin, 20);
  EXPECT_EQ(win.row_end, 41);
  EXPECT_EQ(win.col_begin, 40);
  EXPECT_EQ(win.col_end, 140);
}

TEST(BulletImage, SquareBesideTextIsABulletButOutlineIsNot) {
  Page page;
  page.fill(26, 33, 70, 77);
  page.fill(25, 35, 100, 199);
  Inputs in;
  EXPECT_TRUE(page.test(in));

  Page outline;
  outline.fill(26, 33, 70, 77);
  outline.fill(27, 32, 71, 76, 255);
  EXPECT_FALSE(outline.test(in));
  in.min_fill_value = 0.4;
  EXPECT_TRUE(outline.test(in));
}

// The same pages read as a 0/1 ink mask with every other byte skipped, as
// a strided view of a converted window is read.
TEST(BulletImage, MaskAndStridedViewsAgreeWithGreyView) {
  Page bullet, outline, text_only;
  bullet.fill(26, 33, 70, 77);
  bullet.fill(25, 35, 100, 199);
  outline.fill(26, 33, 70, 77);
  outline.fill(27, 32, 71, 76, 255);
  text_only.fill(25, 35, 60, 199);
  for (const Page *page : {&bullet, &outline, &text_only}) {
    Inputs in;
    const SearchWindow win = bullet_window(page->rows, page->cols, in);
    std::vector<std::uint8_t> mask;
    for (std::int64_t r = win.row_begin; r < win.row_end; ++r)
      for (std::int64_t c = win.col_begin; c < win.col_end; ++c) {
        mask.push_back(page->px[r * page->cols + c] < 128);
        mask.push_back(7);  // skipped
      }
    InkView v;
    v.base = mask.data();
    v.cols = win.col_end - win.col_begin;
    v.rows = win.row_end - win.row_begin;
    v.col_stride = 2;
    v.row_stride = 2 * v.cols;
    v.threshold = 1;
    v.invert = true;
    EXPECT_EQ(bullet_blob(v, win, in), page->test(in));
  }
  Inputs in;
  EXPECT_TRUE(bullet.test(in));
}

TEST(BulletImage, ShortLineReadsNothingMore) {
  Page page;
  Inputs in;
  in.y2 = 0.235;
  EXPECT_FALSE(page.test(in));
  EXPECT_EQ(in.asked_min_fill, 0);
}

TEST(BulletImage, WindowIsClippedAtThePageOnEverySide) {
  // A mark at the page's bottom must not be seen from a line above the page.
  Page page;
  page.fill(76, 83, 70, 77);
  Inputs above;
  above.y1 = -0.3;
  above.y2 = -0.1;
  EXPECT_FALSE(page.test(above));

  // Nor from a line far left of the page.
  Page left_page;
  left_page.fill(26, 33, 70, 77);
  Inputs far_left;
  far_left.x1 = -0.6;
  EXPECT_FALSE(left_page.test(far_left));

  // A line reaching above the page reads the rows on it, measured from the
  // line's own top.
  Page top_page;
  top_page.fill(0, 7, 70, 77);
  Inputs straddle;
  straddle.y1 = -0.05;
  straddle.y2 = 0.15;
  const SearchWindow win = bullet_window(100, 200, straddle);
  EXPECT_EQ(win.row_begin, 0);
  EXPECT_EQ(win.row_origin, -5);
  EXPECT_TRUE(top_page.test(straddle));
}

// A line whose top lies further above the page than any index reaches: with
// the size limits opened, the centre test decides, measured from that top.
TEST(BulletImage, LineTopFarAboveThePage) {
  struct Open : Inputs {
    double min_size() override { return 0.0; }
    double max_size() override { return 1.0; }
  } in;
  in.y1 = -1e17;  // row -1e19
  Page page;
  page.fill(10, 17, 70, 77);
  EXPECT_FALSE(page.test(in));  // about one line height below the top
  in.y1 = -0.05;
  EXPECT_TRUE(page.test(in));
}

TEST(BulletImage, NonFinitePositionsAreReported) {
  Inputs nan_line;
  nan_line.y2 = std::numeric_limits<double>::quiet_NaN();
  try {
    bullet_window(100, 200, nan_line);
    FAIL();
  } catch (const NonFinitePosition &e) {
    EXPECT_TRUE(e.nan);
  }
  Inputs inf_line;
  inf_line.y2 = std::numeric_limits<double>::infinity();
  try {
    bullet_window(100, 200, inf_line);
    FAIL();
  } catch (const NonFinitePosition &e) {
    EXPECT_FALSE(e.nan);
  }
  // Huge but finite positions clip like any other.
  Page page;
  Inputs huge;
  huge.x1 = 1e300;
  EXPECT_FALSE(page.test(huge));
}

TEST(BulletImage, InkThresholdMatchesStrictComparison) {
  EXPECT_EQ(ink_threshold(std::int64_t{128}), 128);
  EXPECT_EQ(ink_threshold(std::int64_t{-5}), 0);
  EXPECT_EQ(ink_threshold(std::int64_t{1000}), 256);
  EXPECT_EQ(ink_threshold(127.5), 128);
  EXPECT_EQ(ink_threshold(128.0), 128);
  EXPECT_EQ(ink_threshold(std::nan("")), 0);
  EXPECT_EQ(ink_threshold(1e9), 256);
}

}  // namespace
