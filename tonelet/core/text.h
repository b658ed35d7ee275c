// Text measures, chunking and word spans of the speech engine.
//
// Every routine works on a run of code points of any width (the 1-, 2- and
// 4-byte storage of a str, or a u32string in the unit tests) and takes the
// character classes from a traits type with static members is_space,
// is_alpha, is_digit and is_word, so the core never needs the interpreter.
// Positions and lengths count code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/charclass.h"
#include "common/inline.h"

namespace tonelet::text {

// Half-open range [begin, end) of code point positions.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

namespace detail {

// The sentence and clause marks . ! ? ; : all lie below 64: one bit of a
// 64-bit mask each. The test takes no branch of its own.
constexpr std::uint64_t kMarkBits =
    (1ull << U'.') | (1ull << U'!') | (1ull << U'?') | (1ull << U';') | (1ull << U':');

// One of the sentence and clause marks . ! ? ; :
PARLUNE_INLINE bool is_sentence_mark(char32_t c) { return ((kMarkBits >> (c & 63)) & (c < 64)) != 0; }

// Position of the first mark at or after `i` that whitespace follows
// (before `end`), or `end` when there is none. A loop of its own, so that
// the scan keeps its state in registers. A mark is in no class, so most
// characters are passed over after one look at the class table.
template <class Traits, class Ch>
std::size_t next_boundary(const Ch *p, std::size_t i, std::size_t end, const parlune::CharClasses<Traits> &cls) {
  const parlune::Latin1Table &table = parlune::latin1_table<Traits>();
  for (; i + 1 < end; ++i) {
    const char32_t c = static_cast<char32_t>(p[i]);
    if (c < 256 && table[c] == 0 && is_sentence_mark(c) && cls.space(p[i + 1])) return i;
  }
  return end;
}

}  // namespace detail

// Weighted letter count: letters weigh 1, digits 4, everything else 0.
template <class Traits, class Ch>
std::int64_t letter_count(std::span<const Ch> s) {
  const parlune::Latin1Table &table = parlune::latin1_table<Traits>();
  std::int64_t letters = 0, digits = 0;
  for (Ch ch : s) {
    const char32_t c = static_cast<char32_t>(ch);
    if (c < 256) {
      const std::uint8_t bits = table[c];
      letters += (bits & parlune::kAlphaChar) != 0;
      digits += (bits & parlune::kDigitChar) != 0;
    } else {
      letters += Traits::is_alpha(c);
      digits += Traits::is_digit(c);
    }
  }
  return letters + 4 * digits;
}

// The text without its leading and trailing whitespace, as a range.
template <class Traits, class Ch>
Range stripped(std::span<const Ch> s) {
  const parlune::CharClasses<Traits> cls;
  std::size_t b = 0, e = s.size();
  while (b < e && cls.space(s[b])) ++b;
  while (e > b && cls.space(s[e - 1])) --e;
  return {b, e};
}

// Whether the stripped text holds a sentence or clause mark followed by
// whitespace and then more text (a boundary inside the text).
template <class Traits, class Ch>
bool has_inner_boundary(std::span<const Ch> s) {
  const parlune::CharClasses<Traits> cls;
  const Range r = stripped<Traits>(s);
  // The stripped text ends in non-whitespace, so any whitespace after a mark
  // inside it is followed by more text.
  return detail::next_boundary(s.data(), r.begin, r.end, cls) < r.end;
}

// The chunks of a text: a list of pieces (ranges of the text) and, per
// chunk, the index one past its last piece. A chunk is its pieces joined by
// single spaces.
struct ChunkPlan {
  std::vector<Range> pieces;
  std::vector<std::size_t> chunk_ends;

  std::size_t chunk_count() const { return chunk_ends.size(); }
  std::size_t first_piece(std::size_t chunk) const { return chunk ? chunk_ends[chunk - 1] : 0; }
};

// Cuts a text into chunks of at most max_chars code points (max_chars >= 1):
// the stripped text is split into sentences at whitespace that follows a
// sentence or clause mark, an over-long sentence is cut at its last space
// inside the limit (or hard at the limit when there is none past its first
// character), and the pieces are packed greedily, joined by single spaces.
template <class Traits, class Ch>
ChunkPlan plan_chunks(std::span<const Ch> s, std::size_t max_chars) {
  ChunkPlan plan;
  if (max_chars == 0) return plan;  // refused by the caller; never loops
  const parlune::CharClasses<Traits> cls;
  const Range text = stripped<Traits>(s);

  auto add_sentence = [&](std::size_t b, std::size_t e) {
    while (e - b > max_chars) {
      std::size_t cut = max_chars;
      for (std::size_t p = max_chars - 1; p > 0; --p) {
        if (s[b + p] == Ch(' ')) {
          cut = p;
          break;
        }
      }
      plan.pieces.push_back({b, b + cut});
      b += cut;
      while (b < e && cls.space(s[b])) ++b;
    }
    if (e > b) plan.pieces.push_back({b, e});
  };

  // A sentence ends at a mark that whitespace follows; the whitespace run
  // between two sentences is dropped. The stripped text ends in
  // non-whitespace, so every such run is followed by a further sentence.
  std::size_t start = text.begin;
  for (std::size_t i = text.begin;
       (i = detail::next_boundary(s.data(), i, text.end, cls)) < text.end;) {
    add_sentence(start, i + 1);
    std::size_t next = i + 2;
    while (cls.space(s[next])) ++next;
    start = i = next;  // the next sentence may begin with a mark itself
  }
  if (text.end > start) add_sentence(start, text.end);

  std::size_t current = 0;  // length of the open chunk; 0 when none is open
  for (std::size_t p = 0; p < plan.pieces.size(); ++p) {
    const std::size_t len = plan.pieces[p].size();
    if (current && current + 1 + len > max_chars) {
      plan.chunk_ends.push_back(p);
      current = len;
    } else {
      current = current ? current + 1 + len : len;
    }
  }
  if (current) plan.chunk_ends.push_back(plan.pieces.size());
  return plan;
}

// The text to speak: brackets [ ] { } become spaces, whitespace runs are
// collapsed to one space and the ends are trimmed. Writes the result to
// `out` (room for s.size() code points) and returns its length; `has_word`
// tells whether it holds a word character.
template <class Traits, class Ch>
std::size_t spoken_text(std::span<const Ch> s, Ch *out, bool &has_word) {
  const parlune::Latin1Table &table = parlune::latin1_table<Traits>();
  std::size_t n = 0;
  bool pending_space = false;
  bool word = false;
  for (Ch ch : s) {
    const char32_t c = static_cast<char32_t>(ch);
    const std::uint8_t bits = c < 256 ? table[c] : (Traits::is_space(c) ? parlune::kSpaceChar : 0);
    if (bits & (parlune::kSpaceChar | parlune::kBracketChar)) {
      pending_space = n != 0;
      continue;
    }
    if (pending_space) {
      out[n++] = Ch(' ');
      pending_space = false;
    }
    out[n++] = ch;
    if (!word) word = c < 256 ? (bits & parlune::kWordChar) != 0 : Traits::is_word(c);
  }
  has_word = word;
  return n;
}

// One word of a text and the whitespace that follows it.
struct WordSpan {
  std::size_t begin = 0;      // first code point of the word
  std::size_t end = 0;        // one past the word, start of its whitespace
  std::size_t space_end = 0;  // one past the whitespace
};

// Every maximal run of non-whitespace with the whitespace run after it.
template <class Traits, class Ch>
std::vector<WordSpan> words(std::span<const Ch> s) {
  const parlune::CharClasses<Traits> cls;
  std::vector<WordSpan> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n && cls.space(s[i])) ++i;
  while (i < n) {
    WordSpan w;
    w.begin = i;
    while (i < n && !cls.space(s[i])) ++i;
    w.end = i;
    while (i < n && cls.space(s[i])) ++i;
    w.space_end = i;
    out.push_back(w);
  }
  return out;
}

// Timing weight of a word from its length and last character: sentence and
// clause marks add 3, a comma adds 1.
std::int64_t word_weight(std::size_t length, char32_t last);

// Start and end times of words with the given lengths and weights, spread
// over [voiced_start, voiced_end] in proportion to the weights; a word ends
// after its own length's share, leaving its punctuation share as a pause.
struct WordTime {
  double start = 0.0;
  double end = 0.0;
};

std::vector<WordTime> spread_times(std::span<const std::int64_t> lengths,
                                   std::span<const std::int64_t> weights,
                                   double voiced_start, double voiced_end);

}  // namespace tonelet::text
