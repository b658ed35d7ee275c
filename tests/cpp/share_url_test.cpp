// Our own URL code: the absolute string of URLs formed from data
// representations, file URLs, the legal-string test, and the percent-encoding
// of query items.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "share/core/url.h"

namespace parlune::share {
namespace {

TEST(ShareUrl, AbsoluteStringOfDataRepresentations) {
  struct Case {
    std::string bytes;
    std::string absolute;
  };
  const std::vector<Case> cases = {
      // Legal URLs stay as they are.
      {"https://example.com/?a=1&b=2#c", "https://example.com/?a=1&b=2#c"},
      {"http://user:pw@h:8080/p;x?q=%2F+1#f!$'()*,", "http://user:pw@h:8080/p;x?q=%2F+1#f!$'()*,"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      {"http://a@b@c/", "http://a@b@c/"},
      {"relative/path?x", "relative/path?x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      // Characters that may not stand in a URL are encoded as UTF-8 bytes.
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"http://h/<\"x\">{|}\\^`", "http://h/%3C%22x%22%3E%7B%7C%7D%5C%5E%60"},
      {"http://h/\x01\x1f\x7f", "http://h/%01%1F%7F"},
      {"http://h/caf\xc3\xa9?\xf0\x9f\x93\x96", "http://h/caf%C3%A9?%F0%9F%93%96"},
      {"http://b\xc3\xbc\x63her.example/", "http://b%C3%BCcher.example/"},
      // Bytes that are not UTF-8 are read as ISO Latin 1.
      {"http://h/caf\xe9", "http://h/caf%C3%A9"},
      {"http://h/\xc0\xaf", "http://h/%C3%80%C2%AF"},        // overlong form
      {"http://h/\xed\xa0\x80", "http://h/%C3%AD%C2%A0%C2%80"},  // surrogate
      // A '%' stays only before two hexadecimal digits of its component.
      {"http://h/%41%e9%zz%4", "http://h/%41%e9%25zz%254"},
      {"http://h/%4?x", "http://h/%254?x"},
      // The first '#' starts the fragment; any later one is encoded.
      {"http://h/#a#b", "http://h/#a%23b"},
      // Square brackets stay only as the pair around a whole host; an IP
      // literal keeps its ':', and the port follows the first ':' after it.
      {"http://[v1.x]/[p]", "http://[v1.x]/%5Bp%5D"},
      {"http://u@[::1]:80/", "http://u@[::1]:80/"},
      {"http://[::1]x]/", "http://[::1%5Dx]/"},  // first and last character of the host
      {"http://[a[b]:1/", "http://[a%5Bb]:1/"},
      {"http://a[b:c]:0/", "http://a%5Bb:c%5D:0/"},  // the port follows the host's first ':'
      {"http://[::1]x:80/", "http://%5B::1%5Dx:80/"},
      {"http://[::1/", "http://%5B::1/"},
      {"http://[]/", "http://[]/"},
      {"http://[/", "http://%5B/"},
      {"http://]/", "http://%5D/"},
      {"http://u[x]@h/", "http://u%5Bx%5D@h/"},
      {"http://u@[@]/", "http://u@%5B@%5D/"},  // an '@' inside leaves the user part in doubt
      // A URL without hierarchy (a scheme not followed by '/') is one part
      // up to its fragment.
      {"mailto:a@b.c#frag", "mailto:a@b.c#frag"},
      {"about:blank#top", "about:blank#top"},
      {"mailto:a b#c d", "mailto:a%20b#c%20d"},
      {"x:#y", "x:#y"},
      {"x:a#b#c", "x:a#b%23c"},
      {"x:[a]#[b]", "x:%5Ba%5D#%5Bb%5D"},
      // No scheme: a string not starting with a letter or ':' has none.
      {"\xef\xbb\xbfhttp://h/", "%EF%BB%BFhttp://h/"},
      {"1http://h/ x", "1http://h/%20x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    auto url = StringUrl::fromDataRepresentation(c.bytes);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.absolute);
    EXPECT_TRUE(isLegalUrlString(url->absoluteString()));
  }
}

// Whether square brackets stand in `s` only as the pair around a whole
// host: "//", an optional user part, '[', no delimiter, ']', then a port,
// path, query or fragment free of brackets.
bool bracketsOnlyAroundAHost(const std::string &s) {
  const std::size_t open = s.find('['), close = s.find(']');
  if (open == std::string::npos && close == std::string::npos) return true;
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (s.find_first_of("[]", open + 1) != close || s.find_first_of("[]", close + 1) != std::string::npos)
    return false;
  if (s.find_first_of("/?#@", open + 1) < close) return false;
  const std::size_t slashes = s.rfind("//", open);
  if (slashes == std::string::npos || s.find_first_of("/?#", slashes + 2) < open) return false;
  const std::size_t at = s.find('@', slashes + 2);
  const std::size_t hostStart = at < open ? at + 1 : slashes + 2;
  const bool schemeOrNothing = slashes == 0 || (s[slashes - 1] == ':' && s.find_first_of("/?#") == slashes);
  return hostStart == open && schemeOrNothing &&
         (close + 1 == s.size() || std::string_view(":/?#").find(s[close + 1]) != std::string_view::npos);
}

// Strings thick with delimiters, brackets, stray '%' and characters that may
// not stand in a URL: the absolute string is legal, has brackets only around
// a host, and is its own absolute string, so a link shared again opens the
// same share URL. A legal string without brackets is its own absolute string
// (which makes the share URL without a second look at it).
TEST(ShareUrl, AbsoluteStringsAreWellFormedAndStable) {
  const std::vector<std::string> starts = {"http://", "http://u@", "//", "x:", "mailto:", "a:/", "?", "", "h"};
  const std::string alphabet = "[]:@/?#%aF4. \"<\xc3\xa9";
  std::mt19937 rng(16);
  int legal = 0;
  for (int k = 0; k < 200000; ++k) {
    std::string text = starts[rng() % starts.size()];
    for (std::size_t n = rng() % 15; n > 0; --n) text += alphabet[rng() % alphabet.size()];
    auto url = StringUrl::fromDataRepresentation(text);
    if (!url) continue;  // empty
    const std::string &absolute = url->absolute();
    SCOPED_TRACE(text);
    ASSERT_TRUE(isLegalUrlString(absolute)) << absolute;
    ASSERT_TRUE(bracketsOnlyAroundAHost(absolute)) << absolute;
    ASSERT_EQ(StringUrl::fromDataRepresentation(absolute)->absolute(), absolute);
    if (isLegalUrlString(text) && text.find_first_of("[]") == std::string::npos) {
      ++legal;
      ASSERT_EQ(absolute, text);
    }
  }
  EXPECT_GT(legal, 1000);
}

TEST(ShareUrl, DataThatFormsNoUrl) {
  EXPECT_FALSE(StringUrl::fromDataRepresentation(""));
  EXPECT_FALSE(StringUrl::fromDataRepresentation(std::string("http://h/\0", 10)));
  EXPECT_FALSE(StringUrl::fromDataRepresentation(std::string("\0", 1)));
}

TEST(ShareUrl, FileUrlsHaveTheSchemeFileInAnyCase) {
  struct Case {
    const char *text;
    bool file;
  };
  for (const Case &c : std::vector<Case>{{"file:///tmp/a", true},
                                         {"FILE:///tmp/a", true},
                                         {"File://localhost/x", true},
                                         {"file:notes.txt", true},
                                         {"file:", true},
                                         {"files:///tmp", false},
                                         {"fil:///tmp", false},
                                         {"/tmp/file:x", false},
                                         {"file", false},
                                         {"https://example.com/file:///", false},
                                         {"xfile:///", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringUrl::fromDataRepresentation(c.text)->isFileURL(), c.file);
  }
}

TEST(ShareUrl, LegalUrlStrings) {
  for (const char *legal : {"", "a", "http://h/p?q#f", "http://[::1]/", "%41%a0", "!$&'()*+,-./:;=?@_~"})
    EXPECT_TRUE(isLegalUrlString(legal)) << legal;
  for (const char *illegal : {"a b", "#a#b", "%4", "%", "%zz", "a%4g", "<", "\"", "caf\xc3\xa9", "a\x7f", "{}"})
    EXPECT_FALSE(isLegalUrlString(illegal)) << illegal;
}

TEST(ShareUrl, QueryItemEncoding) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"+/?:@!$'()*,;~", "+/?:@!$'()*,;~"},
      {"&=#% ", "%26%3D%23%25%20"},
      {"\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("\0\x01\t\n\r\x1f\x7f", 7), "%00%01%09%0A%0D%1F%7F"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x96", "%C3%A9%E2%82%AC%F0%9F%93%96"},
      {"https://example.com/?a=1&b=2#c", "https://example.com/?a%3D1%26b%3D2%23c"},
      {"%2F", "%252F"},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percentEncodeQueryItem(c.text), c.encoded);
  }
  // Every byte: literal exactly for the allowed set, else %XX in upper case.
  const std::string allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$'()*+,;:@/?";
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", b);
    EXPECT_EQ(percentEncodeQueryItem(one), allowed.find(one) != std::string::npos ? one : escape) << b;
  }
}

TEST(ShareUrl, UrlFromComponents) {
  UrlComponents components{"parluneac", "open", {{"url", "https://e.com/?a=1&b#c"}, {"via", "share"}}};
  auto url = urlFromComponents(components);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "parluneac://open?url=https://e.com/?a%3D1%26b%23c&via=share");
  // A host that may not stand in a URL forms none.
  EXPECT_FALSE(urlFromComponents({"parluneac", "op en", {}}));
  EXPECT_EQ(urlFromComponents({"parluneac", "open", {}})->absoluteString(), "parluneac://open");
}

}  // namespace
}  // namespace parlune::share
