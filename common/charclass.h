// Character classes of code points, with the first 256 looked up in a
// table made once from a traits type.
//
// A traits type has static members is_space, is_alpha, is_digit, is_word,
// is_lower, is_upper and is_title, or those of them its user asks for (the
// host runtime's Unicode database in the modules, a small fixed set in the
// unit tests). The table saves the hot loops a database call for Latin-1
// text.
#pragma once

#include <array>
#include <cstdint>

#include "common/inline.h"

namespace parlune {

enum CharClass : std::uint8_t {
  kSpaceChar = 1,
  kAlphaChar = 2,
  kDigitChar = 4,
  kWordChar = 8,
  kLowerChar = 16,
  kUpperChar = 32,
  kTitleChar = 64,
  kBracketChar = 128,  // the brackets [ ] { }, whatever the traits say
};

using Latin1Table = std::array<std::uint8_t, 256>;

// The class bits of one code point (classes the traits type lacks are 0).
template <class Traits>
std::uint8_t char_class(char32_t c) {
  std::uint8_t bits = 0;
  if constexpr (requires { Traits::is_space(c); }) bits |= Traits::is_space(c) ? kSpaceChar : 0;
  if constexpr (requires { Traits::is_alpha(c); }) bits |= Traits::is_alpha(c) ? kAlphaChar : 0;
  if constexpr (requires { Traits::is_digit(c); }) bits |= Traits::is_digit(c) ? kDigitChar : 0;
  if constexpr (requires { Traits::is_word(c); }) bits |= Traits::is_word(c) ? kWordChar : 0;
  if constexpr (requires { Traits::is_lower(c); }) bits |= Traits::is_lower(c) ? kLowerChar : 0;
  if constexpr (requires { Traits::is_upper(c); }) bits |= Traits::is_upper(c) ? kUpperChar : 0;
  if constexpr (requires { Traits::is_title(c); }) bits |= Traits::is_title(c) ? kTitleChar : 0;
  if (c == U'[' || c == U']' || c == U'{' || c == U'}') bits |= kBracketChar;
  return bits;
}

// The classes of the first 256 code points, made on first use.
template <class Traits>
const Latin1Table &latin1_table() {
  static const Latin1Table table = [] {
    Latin1Table t{};
    for (char32_t c = 0; c < 256; ++c) t[c] = char_class<Traits>(c);
    return t;
  }();
  return table;
}

// The classes of one traits type, the table fetched once per object: make
// one at the top of a routine and ask it in the loop.
template <class Traits>
class CharClasses {
 public:
  CharClasses() : table_(latin1_table<Traits>()) {}
  PARLUNE_INLINE std::uint8_t of(char32_t c) const { return c < 256 ? table_[c] : char_class<Traits>(c); }
  PARLUNE_INLINE bool space(char32_t c) const { return c < 256 ? table_[c] & kSpaceChar : Traits::is_space(c); }
  PARLUNE_INLINE bool alpha(char32_t c) const { return c < 256 ? table_[c] & kAlphaChar : Traits::is_alpha(c); }
  PARLUNE_INLINE bool digit(char32_t c) const { return c < 256 ? table_[c] & kDigitChar : Traits::is_digit(c); }
  PARLUNE_INLINE bool word(char32_t c) const { return c < 256 ? table_[c] & kWordChar : Traits::is_word(c); }
  PARLUNE_INLINE bool lower(char32_t c) const { return c < 256 ? table_[c] & kLowerChar : Traits::is_lower(c); }
  PARLUNE_INLINE bool upper(char32_t c) const { return c < 256 ? table_[c] & kUpperChar : Traits::is_upper(c); }
  PARLUNE_INLINE bool title(char32_t c) const { return c < 256 ? table_[c] & kTitleChar : Traits::is_title(c); }

 private:
  const Latin1Table &table_;
};

// The same classes as a traits type of static functions (for cores written
// against a traits type).
template <class Traits>
struct TableTraits {
  static bool is_space(char32_t c) { return c < 256 ? latin1_table<Traits>()[c] & kSpaceChar : Traits::is_space(c); }
  static bool is_alpha(char32_t c) { return c < 256 ? latin1_table<Traits>()[c] & kAlphaChar : Traits::is_alpha(c); }
  static bool is_digit(char32_t c) { return c < 256 ? latin1_table<Traits>()[c] & kDigitChar : Traits::is_digit(c); }
  static bool is_word(char32_t c) { return c < 256 ? latin1_table<Traits>()[c] & kWordChar : Traits::is_word(c); }
  static bool is_lower(char32_t c) { return c < 256 ? latin1_table<Traits>()[c] & kLowerChar : Traits::is_lower(c); }
  static bool is_upper(char32_t c) { return c < 256 ? latin1_table<Traits>()[c] & kUpperChar : Traits::is_upper(c); }
  static bool is_title(char32_t c) { return c < 256 ? latin1_table<Traits>()[c] & kTitleChar : Traits::is_title(c); }
};

}  // namespace parlune
