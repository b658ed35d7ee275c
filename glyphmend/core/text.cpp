/*
 * Gives the plain-data OCR tables their ASCII case changes and edge-character sets, and finds the
 * largest code point among repairs.
 */
#include "glyphmend/core/text.h"

namespace glyphmend::text {

char32_t max_char(const Repairs &repairs) {
  char32_t top = 0;
  for (const Repair &r : repairs)
    for (char32_t c : r.text)
      if (c > top) top = c;
  return top;
}

bool ascii_lower(Text &w) {
  for (char32_t &c : w) {
    if (c >= 0x80) return false;
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
  }
  return true;
}

FixedOcrTables::FixedOcrTables(std::vector<Text> case_words,
                               std::vector<std::pair<Text, Text>> digit_words, View strip_chars)
    : case_words_(std::move(case_words)), digit_words_(std::move(digit_words)) {
  for (char32_t c : strip_chars) {
    // is_strip splits at the same 128, so both must change together.
    if (c < 128)
      strip_ascii_[c] = true;
    else
      strip_other_.push_back(c);
  }
}

Text FixedOcrTables::capitalize(View w) const {
  Text out(w);
  ascii_lower(out);
  // By now "SO" is "so" and becomes "So"; an empty word stays empty.
  if (!out.empty() && out[0] >= U'a' && out[0] <= U'z') out[0] -= U'a' - U'A';
  return out;
}

}  // namespace glyphmend::text
