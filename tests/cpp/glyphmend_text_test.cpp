// Text repair cores against ASCII character classes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "glyphmend/core/text.h"

namespace {

using namespace glyphmend::text;

// ASCII classes; whitespace as std::regex's \s sees it.
struct Ascii {
  static bool is_space(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  static bool is_alpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
  static bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
  static bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
  static bool is_title(char32_t) { return false; }
};

Text u32(const std::string &s) { return Text(s.begin(), s.end()); }
std::string narrow(const Text &s) { return std::string(s.begin(), s.end()); }

template <class CharT>
std::string clean(const std::string &s) {
  std::vector<CharT> in(s.begin(), s.end()), out(in.size());
  out.resize(clean_text<Ascii>(in.data(), in.size(), out.data()));
  return std::string(out.begin(), out.end());
}

std::string clean_reference(std::string s) {
  static const std::regex broken(R"(-\s*\n\s*)"), hyphen(R"(-\s+)"), space(R"(\s+)");
  s = std::regex_replace(s, broken, "");
  s = std::regex_replace(s, hyphen, "");
  s = std::regex_replace(s, space, " ");
  const size_t a = s.find_first_not_of(" ");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" ") - a + 1);
}

TEST(GlyphTextClean, MatchesTheThreeReplacements) {
  std::mt19937 rng(11);
  const std::string alphabet = "ab--- \n\n\t\r";
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 14, ' ');
    for (char &c : s) c = alphabet[rng() % alphabet.size()];
    const std::string want = clean_reference(s);
    ASSERT_EQ(clean<std::uint8_t>(s), want) << s;
    ASSERT_EQ(clean<std::uint16_t>(s), want) << s;
    ASSERT_EQ(clean<std::uint32_t>(s), want) << s;
  }
}

TEST(GlyphTextClean, EdgeCases) {
  EXPECT_EQ(clean<std::uint8_t>(""), "");
  EXPECT_EQ(clean<std::uint8_t>("-"), "-");
  EXPECT_EQ(clean<std::uint8_t>("- "), "");
  EXPECT_EQ(clean<std::uint8_t>(" -x"), "-x");
  EXPECT_EQ(clean<std::uint8_t>("a -\n -\n b"), "a b");
}

// The module's own tables.
FixedOcrTables ocr_tables() {
  std::vector<Text> words;
  for (const char *w : {"SO", "IS", "OF", "TO", "IN", "ON", "AT", "AS", "OR"}) words.push_back(u32(w));
  return FixedOcrTables(std::move(words), {{U"1S", U"is"}}, U"\"'()[]{}.,;:!?~*");
}

class GlyphTextOcrCase : public ::testing::Test {
 protected:
  // nullopt: the text is left as it is.
  std::optional<std::string> fix(const std::string &s) {
    std::vector<std::uint8_t> in(s.begin(), s.end());
    Chars<std::uint8_t> t(in.data(), in.size());
    FixedOcrTables tables = ocr_tables();
    std::optional<Repairs> r = fix_ocr_case<Ascii>(t, tables);
    if (!r) return std::nullopt;
    std::vector<char32_t> out(repaired_size(t, *r));
    write_repaired(t, *r, out.data());
    return std::string(out.begin(), out.end());
  }
};

TEST_F(GlyphTextOcrCase, Repairs) {
  const std::pair<const char *, const char *> cases[] = {
      {"This IS a test.", "This is a test."},
      {"IS it", "Is it"},
      {"Done. IS it?", "Done. Is it?"},
      {"This 1S fine", "This is fine"},
      {"(SO) we go", "(So) we go"},
      {"the PDF IS here", "the PDF IS here"},
      {"it SO IS fine", "it so is fine"},
      {"it  IS", "it  is"},
      {" IS it", " is it"},
      {"one.IS two", "one.IS two"},
  };
  for (const auto &[in, want] : cases) EXPECT_EQ(fix(in), std::optional<std::string>(want)) << in;
}

TEST_F(GlyphTextOcrCase, LeavesMostlyCapitalText) {
  for (const char *in : {"THIS IS A HEADING", "IS", "12 34", ""}) EXPECT_EQ(fix(in), std::nullopt) << in;
}

// A text layer held in std containers.
struct MapLayer {
  using Key = Text;
  using Set = const std::set<Text> *;
  std::map<Text, std::set<Text>> casings, shapes;
  std::map<Text, Text> joined;

  static Text lower(Text w) {
    ascii_lower(w);
    return w;
  }
  static Text shape(Text w) {
    for (char32_t &c : w)
      if (c == U'I') c = U'l';
    return w;
  }
  void add(const std::vector<Text> &words) {
    for (const Text &w : words) {
      casings[lower(w)].insert(w);
      shapes[shape(w)].insert(w);
    }
    for (size_t i = 0; i + 1 < words.size(); ++i)
      joined.emplace(lower(words[i] + words[i + 1]), words[i] + U' ' + words[i + 1]);
  }

  bool is_strip(char32_t c) const { return c == '.' || c == ',' || c == '(' || c == ')'; }
  Key key(Chars<char32_t> w) { return Text(w.begin(), w.end()); }
  std::optional<Set> variants(Key &k) { return find(casings, lower(k)); }
  std::optional<Text> pair(Key &k) {
    auto it = joined.find(lower(k));
    if (it == joined.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Set> lookalikes(Key &k) { return find(shapes, shape(k)); }
  bool empty(Set s) { return s->empty(); }
  size_t size(Set s) { return s->size(); }
  bool contains(Set s, Key &k) { return s->count(k) > 0; }
  Text first(Set s) { return *s->begin(); }
  template <class F>
  void for_each(Set s, F f) {
    for (const Text &w : *s) f(View(w));
  }

 private:
  static std::optional<Set> find(const std::map<Text, std::set<Text>> &m, const Text &k) {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return &it->second;
  }
};

class GlyphTextLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    layer.add({U"The", U"PDF", U"report", U"Paris", U"the", U"end", U"little", U"Ideal"});
  }
  std::string fix(const std::string &s) {
    const Text in = u32(s);
    Chars<char32_t> t(in.data(), in.size());
    const Repairs r = fix_from_text_layer<Ascii>(t, layer);
    std::vector<char32_t> out(repaired_size(t, r));
    write_repaired(t, r, out.data());
    return std::string(out.begin(), out.end());
  }
  MapLayer layer;
};

TEST_F(GlyphTextLayer, Corrections) {
  const std::pair<const char *, const char *> cases[] = {
      {"THE PDF REPORT PARIS", "The PDF report Paris"},
      {"END. THE X THE", "end. The X the"},
      {"theend.", "the end."},
      {"THEEND", "THEEND"},
      {"IittIe ldeal IDEAL", "little Ideal Ideal"},
      {"(REPORT),", "(report),"},
      {"Report", "Report"},
      {"a  THE", "a  the"},
  };
  for (const auto &[in, want] : cases) EXPECT_EQ(fix(in), want) << in;
}

TEST(GlyphTextRepair, EmptyCoreInsertsAtTokenStart) {
  const Text t = U"x (.) y";
  Chars<char32_t> c(t.data(), t.size());
  EXPECT_EQ(narrow(replace_core(c, Span{2, 5}, Span{5, 5}, U"ab")), "ab(.)");
  EXPECT_EQ(narrow(replace_core(c, Span{2, 5}, Span{3, 4}, U"ab")), "(ab)");
}

}  // namespace
