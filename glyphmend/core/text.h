// Text repair of the clean-up module: line-break and hyphenation repair,
// OCR letter-case repair and corrections against a page's text layer.
//
// Text is a sequence of code points. The character classes come from a
// traits type (is_space, is_alpha, is_lower, is_upper, is_title), so the
// same code runs against the host runtime's Unicode database and, in unit
// tests, against a small ASCII table. Everything the functions read from
// outside the text (the word tables, the text layer, full lower-casing) is
// reached through a policy object the caller passes in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glyphmend::text {

using Text = std::u32string;
using View = std::u32string_view;

// A half-open range [begin, end) of code-point positions.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
  bool empty() const { return end == begin; }
};

// The pieces of `text` between single spaces (U+0020): n spaces give n + 1
// pieces, empty ones included.
std::vector<Span> split_spaces(View text);

// `piece` with the characters for which `drop(c)` holds removed from both
// ends.
template <class Pred>
Span strip(View text, Span piece, Pred drop) {
  while (piece.begin < piece.end && drop(text[piece.begin])) ++piece.begin;
  while (piece.end > piece.begin && drop(text[piece.end - 1])) --piece.end;
  return piece;
}

inline View slice(View text, Span s) { return text.substr(s.begin, s.size()); }

// True for ".", "!" and "?", the marks that end a sentence.
inline bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// At least one upper-case character and none that is lower case or title
// case (str.isupper).
template <class Traits>
bool is_upper_word(View w) {
  bool cased = false;
  for (char32_t c : w) {
    if (Traits::is_lower(c) || Traits::is_title(c)) return false;
    if (!cased && Traits::is_upper(c)) cased = true;
  }
  return cased;
}

// Non-empty and alphabetic throughout (str.isalpha).
template <class Traits>
bool is_alpha_word(View w) {
  if (w.empty()) return false;
  for (char32_t c : w)
    if (!Traits::is_alpha(c)) return false;
  return true;
}

// `token` with the first occurrence of `old` replaced by `repl`; an empty
// `old` occurs at the start.
Text replace_first(View token, View old, View repl);

// Replacement tokens, as (token index, new text), in token order.
using Repairs = std::vector<std::pair<size_t, Text>>;

// The tokens of `text` joined again by single spaces, with the repaired
// ones put in: the text itself where nothing was repaired.
Text join_tokens(View text, const std::vector<Span> &tokens, const Repairs &repairs);

// Lower-cases ASCII text in place; false (and `w` partly changed) when a
// character outside ASCII is met, which needs the full Unicode mapping.
bool ascii_lower(Text &w);

// ---------------------------------------------------------------------------
// Line-break and hyphenation repair.
//
// Equal to these steps, each over the result of the one before:
//   1. drop every "-\s*\n\s*"  (a hyphen, whitespace holding a line feed),
//   2. drop every "-\s+"       (a hyphen followed by whitespace),
//   3. turn every "\s+" into one space,
//   4. strip whitespace from both ends.
// Step 1 always removes a hyphen together with the whole whitespace run
// after it (the first \s* backtracks to the run's last line feed and the
// second takes the rest), which is exactly what step 2 removes as well; and
// removing such a piece never brings a hyphen next to whitespace, since the
// run it ends is maximal. So one pass does it: a hyphen followed by
// whitespace vanishes with the whole run, every other whitespace run becomes
// one space, except at the ends.
//
// The output holds a subset of the input's code points, so it is written in
// the input's own code-unit type.
template <class Traits, class CharT>
std::basic_string<CharT> clean_text(const CharT *p, size_t n) {
  std::basic_string<CharT> out;
  out.reserve(n);
  bool pending_space = false;
  size_t i = 0;
  while (i < n) {
    const char32_t c = static_cast<char32_t>(p[i]);
    if (Traits::is_space(c)) {
      pending_space = true;
      ++i;
      continue;
    }
    if (c == U'-' && i + 1 < n && Traits::is_space(static_cast<char32_t>(p[i + 1]))) {
      i += 2;
      while (i < n && Traits::is_space(static_cast<char32_t>(p[i]))) ++i;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(static_cast<CharT>(U' '));
    pending_space = false;
    out.push_back(p[i]);
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// OCR letter-case repair.
//
// `Tables` gives the word tables and the operations on strings that need
// the full Unicode mapping:
//   void load();                                  called once the text
//                                                 qualifies, before any
//                                                 other member
//   bool is_strip(char32_t c);                    c belongs to the edge set
//   bool is_case_word(View w);                    w is a repairable capital
//   std::optional<Text> digit_word(View w);       repair of a misread word
//   Text lower(View w);                           full lower-casing
//   Text capitalize(View w);                      first upper, rest lower
//
// Returns nothing when the text is left as it is because it has no letters
// or fewer than half of them are lower case; otherwise the text rebuilt
// from its tokens.
template <class Traits, class Tables>
std::optional<Text> fix_ocr_case(View text, Tables &tables) {
  size_t letters = 0, lower = 0;
  for (char32_t c : text) {
    if (Traits::is_alpha(c)) {
      ++letters;
      if (Traits::is_lower(c)) ++lower;
    }
  }
  // lower / letters < 0.5, without the division.
  if (letters == 0 || 2 * lower < letters) return std::nullopt;
  tables.load();

  const std::vector<Span> tokens = split_spaces(text);
  std::vector<Span> cores;
  cores.reserve(tokens.size());
  for (const Span &t : tokens)
    cores.push_back(strip(text, t, [&](char32_t c) { return tables.is_strip(c); }));

  // A neighbour written in capitals (two letters or more, letters only,
  // not itself a repairable word) marks a heading or an acronym.
  auto blocks = [&](View w) {
    return w.size() > 1 && is_alpha_word<Traits>(w) && is_upper_word<Traits>(w) &&
           !tables.is_case_word(w);
  };

  Repairs repairs;
  auto current = [&](size_t i) -> View {
    if (!repairs.empty() && repairs.back().first == i) return repairs.back().second;
    return slice(text, tokens[i]);
  };

  for (size_t i = 0; i < tokens.size(); ++i) {
    const View core = slice(text, cores[i]);
    const bool case_word = tables.is_case_word(core);
    std::optional<Text> digit;
    if (!case_word) {
      digit = tables.digit_word(core);
      if (!digit) continue;
    }
    const View prev = i > 0 ? slice(text, cores[i - 1]) : View();
    const View next = i + 1 < tokens.size() ? slice(text, cores[i + 1]) : View();
    if (blocks(prev) || blocks(next)) continue;
    if (case_word) digit = tables.digit_word(core);
    Text fixed = digit ? std::move(*digit) : tables.lower(core);
    bool sentence_start = i == 0;
    if (!sentence_start) {
      const View before = current(i - 1);
      sentence_start = !before.empty() && ends_sentence(before.back());
    }
    if (sentence_start) fixed = tables.capitalize(fixed);
    repairs.emplace_back(i, replace_first(slice(text, tokens[i]), core, fixed));
  }

  return join_tokens(text, tokens, repairs);
}

// ---------------------------------------------------------------------------
// Corrections against a page's text layer.
//
// `Layer` gives the strip set and the layer's lookups:
//   bool is_strip(char32_t c);
//   using Key = ...;            what the lookups of one core need
//   using Set = ...;            a set of words of the page
//   Key key(View core);
//   std::optional<Set> variants(Key &k);      casings[lower(core)]
//   std::optional<Text> pair(Key &k);         joined[lower(core)]
//   std::optional<Set> lookalikes(Key &k);    shapes[shape(core)]
//   bool empty(const Set &s);
//   size_t size(const Set &s);
//   bool contains(const Set &s, Key &k);      the core is a member
//   Text first(const Set &s);                 a member (of a one-member set)
//   template <class F> void for_each(const Set &s, F f);   f(View member)
template <class Traits, class Layer>
Text fix_from_text_layer(View text, Layer &layer) {
  const std::vector<Span> tokens = split_spaces(text);
  Repairs repairs;
  auto current = [&](size_t i) -> View {
    if (!repairs.empty() && repairs.back().first == i) return repairs.back().second;
    return slice(text, tokens[i]);
  };
  auto drop = [&](char32_t c) { return layer.is_strip(c); };

  for (size_t i = 0; i < tokens.size(); ++i) {
    const View tok = slice(text, tokens[i]);
    const View core = slice(text, strip(text, tokens[i], drop));
    if (core.size() < 2) continue;
    auto key = layer.key(core);
    auto variants = layer.variants(key);
    if (!variants || layer.empty(*variants)) {
      // Not a word of the page: perhaps two of its words run together, or
      // a word with capital I and small l confused.
      std::optional<Text> pair = layer.pair(key);
      auto looks = layer.lookalikes(key);
      if (pair && !pair->empty()) {
        Text glued;
        glued.reserve(pair->size());
        for (char32_t c : *pair)
          if (c != U' ') glued.push_back(c);
        if (glued == core) {
          repairs.emplace_back(i, replace_first(tok, core, *pair));
          continue;
        }
      }
      if (looks && layer.size(*looks) == 1)
        repairs.emplace_back(i, replace_first(tok, core, layer.first(*looks)));
      continue;
    }
    // Only capitals are re-cased, and a form the page holds stays.
    if (!is_upper_word<Traits>(core) || layer.contains(*variants, key)) continue;
    Text choice;
    if (layer.size(*variants) > 1) {
      bool sentence_start = i == 0;
      if (!sentence_start) {
        const View before = current(i - 1);
        sentence_start = !before.empty() && ends_sentence(before.back());
      }
      size_t kept = 0;
      layer.for_each(*variants, [&](View v) {
        const bool capital = !v.empty() && Traits::is_upper(v.front());
        if (capital == sentence_start) {
          if (kept == 0) choice.assign(v);
          ++kept;
        }
      });
      if (kept != 1) continue;
    } else {
      choice = layer.first(*variants);
    }
    repairs.emplace_back(i, replace_first(tok, core, choice));
  }

  return join_tokens(text, tokens, repairs);
}

}  // namespace glyphmend::text
