/*
 * Checks how text is cut into size-limited chunks, measured, cleaned for speaking and spread over
 * a time range. The templates under test take their character classes from AsciiTraits, so the
 * expected values rest on that small set of rules. Strings go in through view, which passes code
 * points without copying them. A chunk plan comes back as positions, and chunks_of turns it into
 * text that the tables can compare.
 */
#include "tonelet/core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace tonelet::text;

// ASCII classes plus two code points beyond Latin-1, so both the table and
// the traits calls are exercised: U+3000 is a space, U+4E2D a letter.
struct AsciiTraits {
  static bool is_space(char32_t c) {
    // U+0009 to U+000D covers tab, line feed, vertical tab, form feed and carriage return; U+00A0
    // adds a space that lies above ASCII but still fits in one byte.
    return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0xA0 || c == 0x3000;
  }
  static bool is_alpha(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == 0x4E2D;
  }
  static bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
  static bool is_word(char32_t c) { return is_alpha(c) || is_digit(c) || c == U'_'; }
};

// The span borrows the string's storage, so the string must outlive it; a temporary made in the
// call lasts until the full expression ends.
std::span<const char32_t> view(const std::u32string &s) { return {s.data(), s.size()}; }

// Rebuilds each chunk from the plan's offsets into s, because the plan holds positions and no
// text.
std::vector<std::u32string> chunks_of(const std::u32string &s, std::size_t max_chars) {
  const ChunkPlan plan = plan_chunks<AsciiTraits>(view(s), max_chars);
  std::vector<std::u32string> out;
  for (std::size_t k = 0; k < plan.chunk_count(); ++k) {
    std::u32string chunk;
    // chunk_ends[k] is an index into pieces, one past the chunk's last piece.
    for (std::size_t p = plan.first_piece(k); p < plan.chunk_ends[k]; ++p) {
      // Whitespace between sentences belongs to no piece, so one space stands in for it: "One.
      // Two!\nThree" comes back as "One. Two! Three".
      if (!chunk.empty()) chunk += U' ';
      chunk += s.substr(plan.pieces[p].begin, plan.pieces[p].size());
    }
    out.push_back(chunk);
  }
  return out;
}

// The same text stored one byte a code point, as a Latin-1 str is.
std::vector<std::uint8_t> narrow(const std::u32string &s) { return {s.begin(), s.end()}; }

struct ChunkCase {
  std::u32string text;
  std::size_t max_chars;
  std::vector<std::u32string> expected;
};

TEST(ToneletTextChunks, SplitsCutsAndPacks) {
  // A mark ends a piece only before whitespace, so "a.b c" stays whole. A piece over the limit is
  // cut at a plain space where there is one: "abc  defghijkl" at 10 is cut at the second space,
  // index 4, which leaves "abc " with its first space. A tab is no such place, so "abc\tdefghijkl"
  // is cut after exactly 10 characters. Packing counts the joining space: "ab." and "cd." would
  // need 7 characters, over the limit of 5.
  const std::vector<ChunkCase> cases = {
      {U"", 300, {}},
      {U" \t\n", 300, {}},
      {U"One.  Two!\nThree", 300, {U"One. Two! Three"}},
      {U"a.b c", 300, {U"a.b c"}},
      {U"a. .  b", 300, {U"a. . b"}},
      {U"  x.\u3000y  ", 300, {U"x. y"}},
      {U"abcdef", 6, {U"abcdef"}},
      {U"abcdefg", 6, {U"abcdef", U"g"}},
      {U"ab cde fgh", 6, {U"ab cde", U"fgh"}},
      {U"abc  defghijkl", 10, {U"abc ", U"defghijkl"}},
      {U"abc\tdefghijkl", 10, {U"abc\tdefghi", U"jkl"}},
      {U"ab. cd. ef", 5, {U"ab.", U"cd.", U"ef"}},
      {U"a b c", 1, {U"a", U"b", U"c"}},
  };
  for (const ChunkCase &c : cases) {
    EXPECT_EQ(chunks_of(c.text, c.max_chars), c.expected) << "max_chars " << c.max_chars;
    bool latin1 = true;
    for (char32_t ch : c.text) latin1 = latin1 && ch < 256;
    // Narrowing U+3000 to a byte would change the character, so such text is checked in its wide
    // form only.
    if (!latin1) continue;
    const auto bytes = narrow(c.text);
    const ChunkPlan wide = plan_chunks<AsciiTraits>(view(c.text), c.max_chars);
    const ChunkPlan thin = plan_chunks<AsciiTraits>(std::span<const std::uint8_t>(bytes), c.max_chars);
    // Equal ends mean that both storage widths put the same number of pieces into each chunk.
    EXPECT_EQ(wide.chunk_ends, thin.chunk_ends);
  }
}

TEST(ToneletTextChunks, ZeroLimitMakesNoChunks) {
  // With a limit of zero not even one character fits, and the result is empty even for text that
  // has words.
  EXPECT_TRUE(chunks_of(U"some text", 0).empty());
}

TEST(ToneletTextMeasures, LetterCountAndBoundary) {
  EXPECT_EQ(letter_count<AsciiTraits>(view(U"")), 0);
  // A letter counts 1 and a digit 4, while spaces and the colon count nothing: 7 + 6 * 4 = 31.
  EXPECT_EQ(letter_count<AsciiTraits>(view(U"Chapter 12: 1999")), 31);
  EXPECT_EQ(letter_count<AsciiTraits>(view(U"\u4e2d\u3000_")), 1);

  // A boundary needs a mark, then whitespace, then more text. Whitespace that only trails the last
  // mark does not count, nor does a mark inside a number such as 3.50.
  const std::vector<std::pair<std::u32string, bool>> cases = {
      {U"", false},          {U"Hello there.", false}, {U"Hello there. \n", false},
      {U"3.50", false},      {U"a;b", false},          {U"a; b", true},
      {U"Yes!\nNo", true},   {U"a.\u3000b", true},     {U"a.\u00a0b", true},
      // 64 above a mark: not a mark.
      {U"n b", false},       {U"\u00aen b", false},
  };
  for (const auto &[text, boundary] : cases)
    EXPECT_EQ(has_inner_boundary<AsciiTraits>(view(text)), boundary);
}

TEST(ToneletTextSpoken, BracketsAndWhitespace) {
  const std::vector<std::tuple<std::u32string, std::u32string, bool>> cases = {
      {U"[Chapter 1]", U"Chapter 1", true},
      {U"  a\n\tb ", U"a b", true},
      {U"a[b]{c}d", U"a b c d", true},
      {U"x\u3000\u00a0y", U"x y", true},
      {U"( ) * *", U"( ) * *", false},
      {U"[ ]", U"", false},
      {U"_", U"_", true},
      {U"\u4e2d", U"\u4e2d", true},
      // 64 below and above a bracket: not brackets.
      {U"\u001b\u009b\u00bb", U"\u001b\u009b\u00bb", false},
  };
  for (const auto &[text, expected, word] : cases) {
    // The output is never longer than the input in these cases, so a buffer of the input's size is
    // enough; the returned length then trims it.
    std::u32string out(text.size(), U'\0');
    // Starts as the opposite of the expected answer, so the check fails if the call leaves the
    // flag unwritten.
    bool has_word = !word;
    out.resize(spoken_text<AsciiTraits>(view(text), out.data(), has_word));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(has_word, word);
  }
}

TEST(ToneletTextTiming, WordsWeightsAndTimes) {
  const std::u32string text = U"  Hi,\t you.\n\"ok\" ";
  const std::vector<WordSpan> spans = words<AsciiTraits>(view(text));
  // Stops the test here on a wrong count, since the lines below index up to spans[2].
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), U"Hi,");
  EXPECT_EQ(text.substr(spans[0].end, spans[0].space_end - spans[0].end), U"\t ");
  // The last word's space runs to the end of the text, so no trailing character is lost; the two
  // leading spaces belong to no word.
  EXPECT_EQ(spans[2].space_end, text.size());
  EXPECT_TRUE(words<AsciiTraits>(view(U" \n ")).empty());

  EXPECT_EQ(word_weight(3, U','), 4);
  // The closing mark adds to the length: 1 for a comma, 3 for a full stop or colon, and nothing
  // for a quotation mark.
  EXPECT_EQ(word_weight(4, U'.'), 7);
  EXPECT_EQ(word_weight(3, U':'), 6);
  EXPECT_EQ(word_weight(4, U'"'), 4);

  const std::vector<std::int64_t> lengths = {3, 4}, weights = {4, 7};
  // The weights sum to 11. Each word starts after the weights before it and sounds for its length
  // only, so the first ends at 3/11, the second starts at 4/11, and the rest of each weight is a
  // pause.
  const auto times = spread_times(lengths, weights, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(times[0].end, 3.0 / 11);
  EXPECT_DOUBLE_EQ(times[1].start, 4.0 / 11);
  EXPECT_DOUBLE_EQ(times[1].end, 8.0 / 11);

  // An end before the start, equal to it or not a number leaves no range to share, so every word
  // collapses onto the start. NaN needs its own case because a test such as end <= start is false
  // for it.
  for (double end : {0.5, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
    for (const WordTime &t : spread_times(lengths, weights, 1.0, end)) {
      EXPECT_EQ(t.start, 1.0);
      EXPECT_EQ(t.end, 1.0);
    }
  }
  EXPECT_TRUE(spread_times({}, {}, 0.0, 1.0).empty());
}

}  // namespace
