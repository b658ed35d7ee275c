// Text repair of the clean-up module: line-break and hyphenation repair,
// OCR letter-case repair and corrections against a page's text layer.
//
// Text is a sequence of code points, read in whatever code-unit width it is
// stored in (CharT: one, two or four bytes, each unit one code point). The
// character classes come from a traits type (is_space, is_alpha, is_lower,
// is_upper, is_title), so the same code runs against the host runtime's
// Unicode database and, in unit tests, against a small ASCII table; the
// first 256 code points are looked up in the shared Latin-1 table.
// Everything else the functions consult (word tables, the text layer, full
// lower-casing) is reached through a policy object the caller passes in.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/charclass.h"

namespace glyphmend::text {

using Text = std::u32string;
using View = std::u32string_view;

template <class CharT>
using Chars = std::span<const CharT>;

// A half-open range [begin, end) of code-point positions.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
  bool empty() const { return end == begin; }
};

// A token replaced by new text.
struct Repair {
  Span token;
  Text text;
};
// In token order.
using Repairs = std::vector<Repair>;

template <class CharT>
Chars<CharT> slice(Chars<CharT> text, Span s) {
  return text.subspan(s.begin, s.size());
}

// The position of the first space (U+0020) at or after `from`, or the end.
template <class CharT>
size_t find_space(Chars<CharT> text, size_t from) {
  const CharT *p = text.data();
  const size_t n = text.size();
  while (from < n && p[from] != CharT(' ')) ++from;
  return from;
}

// `piece` with the characters for which `drop(c)` holds removed from both
// ends.
template <class CharT, class Pred>
Span strip(Chars<CharT> text, Span piece, Pred &&drop) {
  while (piece.begin < piece.end && drop(char32_t(text[piece.begin]))) ++piece.begin;
  while (piece.end > piece.begin && drop(char32_t(text[piece.end - 1]))) --piece.end;
  return piece;
}

// True for ".", "!" and "?", the marks that end a sentence.
inline bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// The token before the current one as it now stands (after any repair made
// to it): enough of it to tell whether it ends a sentence.
struct PreviousToken {
  bool empty = true;
  char32_t last = 0;

  bool ends_sentence() const { return !empty && glyphmend::text::ends_sentence(last); }
  void set(const Text &repaired) {
    empty = repaired.empty();
    last = empty ? 0 : repaired.back();
  }
  template <class CharT>
  void set(Chars<CharT> text, Span tok) {
    empty = tok.empty();
    last = empty ? 0 : char32_t(text[tok.end - 1]);
  }
};

// At least one upper-case character and none that is lower case or title
// case (str.isupper).
template <class Traits, class CharT>
bool is_upper_word(Chars<CharT> w) {
  const parlune::CharClasses<Traits> classes;
  bool cased = false;
  for (CharT u : w) {
    const char32_t c = u;
    if (classes.lower(c) || classes.title(c)) return false;
    if (!cased && classes.upper(c)) cased = true;
  }
  return cased;
}

// Non-empty and alphabetic throughout (str.isalpha).
template <class Traits, class CharT>
bool is_alpha_word(Chars<CharT> w) {
  if (w.empty()) return false;
  const parlune::CharClasses<Traits> classes;
  for (CharT u : w)
    if (!classes.alpha(char32_t(u))) return false;
  return true;
}

// The token `tok` of `text` with its core `core` replaced by `repl`. The
// core is the token with edge characters stripped, so the core's first
// occurrence in the token is where the stripping left it; an empty core
// occurs first at the token's start.
template <class CharT>
Text replace_core(Chars<CharT> text, Span tok, Span core, View repl) {
  const size_t at = core.empty() ? tok.begin : core.begin;
  Text out;
  out.reserve(tok.size() - core.size() + repl.size());
  out.append(text.begin() + tok.begin, text.begin() + at);
  out.append(repl);
  out.append(text.begin() + at + core.size(), text.begin() + tok.end);
  return out;
}

// Length of the text once the repairs are put in.
template <class CharT>
size_t repaired_size(Chars<CharT> text, const Repairs &repairs) {
  size_t size = text.size();
  for (const Repair &r : repairs) size = size - r.token.size() + r.text.size();
  return size;
}

// The largest code point the repairs bring in (0 for none).
char32_t max_char(const Repairs &repairs);

// Writes the text with the repaired tokens put in (the tokens joined by
// single spaces again) to `out`, which has room for repaired_size().
template <class CharT, class OutT>
void write_repaired(Chars<CharT> text, const Repairs &repairs, OutT *out) {
  size_t pos = 0;
  auto copy = [&](size_t from, size_t to) {
    out = std::copy(text.data() + from, text.data() + to, out);
  };
  for (const Repair &r : repairs) {
    copy(pos, r.token.begin);
    for (char32_t c : r.text) *out++ = OutT(c);
    pos = r.token.end;
  }
  copy(pos, text.size());
}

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
// Writes to `out` (room for n units) and returns the length written; the
// output holds a subset of the input's code points. The loop has no
// branches on the text, as word boundaries come too often to predict.
template <class Traits, class CharT>
size_t clean_text(const CharT *p, size_t n, CharT *out) {
  if (n == 0) return 0;
  const parlune::CharClasses<Traits> classes;
  auto space = [&classes](CharT c) -> unsigned { return classes.space(char32_t(c)); };
  size_t o = 0;
  unsigned pending = 0;   // whitespace seen since the last character kept
  unsigned dropping = 0;  // inside the whitespace run after a dropped hyphen
  unsigned here = space(p[0]);
  for (size_t i = 0; i < n; ++i) {
    const CharT c = p[i];
    const unsigned next = i + 1 < n ? space(p[i + 1]) : 0;
    const unsigned dropped = unsigned(c == CharT('-')) & next;
    const unsigned keep = !(here | dropped);
    // One space before a kept character that follows whitespace, unless it
    // is the first character kept; writing first and advancing by the flag
    // keeps the loop free of branches.
    out[o] = CharT(' ');
    o += keep & pending & unsigned(o != 0);
    out[o] = c;
    o += keep;
    pending = (pending | (here & !dropping)) & !keep;
    dropping = dropped | (dropping & here);
    here = next;
  }
  return o;
}

// ---------------------------------------------------------------------------
// OCR letter-case repair.
//
// `Tables` gives the word tables and the operations on strings that need
// the full Unicode mapping (w is a Chars<CharT>):
//   void load();                        called once the text qualifies,
//                                       before any other member
//   bool is_strip(char32_t c);          c belongs to the edge set
//   bool is_case_word(w);               w is a repairable capital
//   bool digit_word(w, Text *repair);   w is a misread word; its repair
//                                       goes to *repair unless null
//   Text lower(w);                      full lower-casing
//   Text capitalize(View w);            first upper, the rest lower
//
// Returns nothing when the text is to be left as it is, because it has no
// letters or fewer than half of them are lower case; otherwise the repairs
// of its tokens (possibly none).
template <class Traits, class CharT, class Tables>
std::optional<Repairs> fix_ocr_case(Chars<CharT> text, Tables &tables) {
  const parlune::CharClasses<Traits> classes;
  size_t letters = 0, lower = 0;
  for (CharT u : text) {
    const char32_t c = u;
    if (classes.alpha(c)) {
      ++letters;
      lower += classes.lower(c);
    }
  }
  // lower / letters < 0.5, without the division.
  if (letters == 0 || 2 * lower < letters) return std::nullopt;
  tables.load();

  auto drop = [&](char32_t c) { return tables.is_strip(c); };
  // A neighbour written in capitals (two letters or more, letters only,
  // not itself a repairable word) marks a heading or an acronym.
  auto blocks = [&](Chars<CharT> w) {
    return w.size() > 1 && is_alpha_word<Traits>(w) && is_upper_word<Traits>(w) &&
           !tables.is_case_word(w);
  };

  Repairs repairs;
  const size_t n = text.size();
  // The tokens are taken one ahead, as the neighbour test needs the next
  // token's core.
  Span tok{0, find_space(text, 0)};
  Span core = strip(text, tok, drop);
  Span prev_core;
  bool first = true;
  // The previous token as it now stands: whether it is empty, its last
  // character.
  PreviousToken prev;
  while (true) {
    const bool last = tok.end == n;
    Span next_tok, next_core;
    if (!last) {
      next_tok = {tok.end + 1, find_space(text, tok.end + 1)};
      next_core = strip(text, next_tok, drop);
    }

    bool repaired = false;
    const Chars<CharT> c = slice(text, core);
    const bool case_word = tables.is_case_word(c);
    if (case_word || tables.digit_word(c, nullptr)) {
      const bool blocked = (!first && blocks(slice(text, prev_core))) ||
                           (!last && blocks(slice(text, next_core)));
      if (!blocked) {
        Text fixed;
        if (!tables.digit_word(c, &fixed)) fixed = tables.lower(c);
        if (first || prev.ends_sentence()) fixed = tables.capitalize(fixed);
        repairs.push_back({tok, replace_core(text, tok, core, fixed)});
        repaired = true;
      }
    }
    if (repaired)
      prev.set(repairs.back().text);
    else
      prev.set(text, tok);
    if (last) break;
    prev_core = core;
    tok = next_tok;
    core = next_core;
    first = false;
  }
  return repairs;
}

// OCR case tables held as plain data, for fix_ocr_case. Every word must be
// ASCII, so lower-casing and capitalising need no Unicode tables.
class FixedOcrTables {
 public:
  FixedOcrTables(std::vector<Text> case_words, std::vector<std::pair<Text, Text>> digit_words,
                 View strip_chars);

  void load() const {}
  bool is_strip(char32_t c) const {
    return c < 128 ? strip_ascii_[c] : strip_other_.find(c) != Text::npos;
  }
  template <class CharT>
  bool is_case_word(Chars<CharT> w) const {
    for (const Text &k : case_words_)
      if (same(w, k)) return true;
    return false;
  }
  template <class CharT>
  bool digit_word(Chars<CharT> w, Text *repair) const {
    for (const auto &[k, v] : digit_words_) {
      if (!same(w, k)) continue;
      if (repair) *repair = v;
      return true;
    }
    return false;
  }
  template <class CharT>
  Text lower(Chars<CharT> w) const {
    Text out(w.begin(), w.end());
    ascii_lower(out);
    return out;
  }
  Text capitalize(View w) const;

 private:
  template <class CharT>
  static bool same(Chars<CharT> w, const Text &k) {
    if (w.size() != k.size()) return false;
    for (size_t i = 0; i < k.size(); ++i)
      if (char32_t(w[i]) != k[i]) return false;
    return true;
  }

  std::vector<Text> case_words_;
  std::vector<std::pair<Text, Text>> digit_words_;
  std::array<bool, 128> strip_ascii_{};
  Text strip_other_;
};

// ---------------------------------------------------------------------------
// Corrections against a page's text layer.
//
// `Layer` gives the strip set and the layer's lookups (w is a Chars<CharT>):
//   bool is_strip(char32_t c);
//   using Key = ...;            what the lookups of one core need
//   using Set = ...;            a set of words of the page
//   Key key(w);
//   std::optional<Set> variants(Key &k);      casings[lower(core)]
//   std::optional<Text> pair(Key &k);         joined[lower(core)]
//   std::optional<Set> lookalikes(Key &k);    shapes[shape(core)]
//   bool empty(const Set &s);
//   size_t size(const Set &s);
//   bool contains(const Set &s, Key &k);      the core is a member
//   Text first(const Set &s);                 a member (of a one-member set)
//   template <class F> void for_each(const Set &s, F f);   f(View member)
//
// Returns the repairs of the text's tokens.
template <class Traits, class CharT, class Layer>
Repairs fix_from_text_layer(Chars<CharT> text, Layer &layer) {
  const parlune::CharClasses<Traits> classes;
  Repairs repairs;
  auto drop = [&](char32_t c) { return layer.is_strip(c); };
  const size_t n = text.size();
  PreviousToken prev;
  bool first = true;
  Span tok{0, find_space(text, 0)};
  while (true) {
    const Span core = strip(text, tok, drop);
    std::optional<Text> fixed;
    const Chars<CharT> c = slice(text, core);
    if (core.size() >= 2) {
      auto key = layer.key(c);
      auto variants = layer.variants(key);
      if (!variants || layer.empty(*variants)) {
        // Not a word of the page: perhaps two of its words run together, or
        // a word with capital I and small l confused.
        std::optional<Text> pair = layer.pair(key);
        auto looks = layer.lookalikes(key);
        bool glued = false;
        if (pair && !pair->empty()) {
          size_t k = 0;
          glued = true;
          for (char32_t p : *pair) {
            if (p == U' ') continue;
            if (k == c.size() || char32_t(c[k]) != p) {
              glued = false;
              break;
            }
            ++k;
          }
          glued = glued && k == c.size();
        }
        if (glued)
          fixed = std::move(pair);
        else if (looks && layer.size(*looks) == 1)
          fixed = layer.first(*looks);
      } else if (is_upper_word<Traits>(c) && !layer.contains(*variants, key)) {
        // Only capitals are re-cased, and a form the page holds stays.
        if (layer.size(*variants) > 1) {
          const bool sentence_start = first || prev.ends_sentence();
          Text choice;
          size_t kept = 0;
          layer.for_each(*variants, [&](View v) {
            const bool capital = !v.empty() && classes.upper(v.front());
            if (capital == sentence_start) {
              if (kept == 0) choice.assign(v);
              ++kept;
            }
          });
          if (kept == 1) fixed = std::move(choice);
        } else {
          fixed = layer.first(*variants);
        }
      }
    }
    if (fixed) {
      repairs.push_back({tok, replace_core(text, tok, core, *fixed)});
      prev.set(repairs.back().text);
    } else {
      prev.set(text, tok);
    }
    if (tok.end == n) break;
    tok = {tok.end + 1, find_space(text, tok.end + 1)};
    first = false;
  }
  return repairs;
}

}  // namespace glyphmend::text
