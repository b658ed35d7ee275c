#include "share/core/url.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace parlune::share {
namespace {

enum : std::uint8_t {
  kLegal = 1,      // may stand in a URL as it is
  kScheme = 2,     // may stand in a scheme
  kHex = 4,        // hexadecimal digit
  kQueryItem = 8,  // stays literal in a query item's name or value
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> t{};
  auto mark = [&t](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kLegal | kScheme | kQueryItem;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kLegal | kScheme | kQueryItem;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kLegal | kScheme | kQueryItem | kHex;
  mark("abcdefABCDEF", kHex);
  mark("!$&'()*+,-./:;=?@_~", kLegal);
  mark("+-.", kScheme);
  mark("-._~!$'()*+,;:@/?", kQueryItem);
  return t;
}
constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

bool has(char c, std::uint8_t bits) { return (kClasses[static_cast<unsigned char>(c)] & bits) != 0; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr char kHexDigits[] = "0123456789ABCDEF";

template <class ForEachEscape>
std::size_t countEscapes(const ForEachEscape &forEachEscape) {
  std::size_t count = 0;
  forEachEscape([&count](std::size_t) { ++count; });
  return count;
}

// Appends `s` to `out` with the `count` bytes at the positions that
// `forEachEscape` visits (in increasing order) written as %XX, in place at
// the final size.
template <class ForEachEscape>
void appendWithEscapes(std::string &out, std::string_view s, std::size_t count,
                       const ForEachEscape &forEachEscape) {
  if (count == 0) {
    out.append(s);
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + s.size() + 2 * count);
  char *p = out.data() + start;
  auto copy = [&p, &s](std::size_t from, std::size_t to) {
    if (to > from) std::memcpy(p, s.data() + from, to - from);
    p += to - from;
  };
  std::size_t mark = 0;
  forEachEscape([&](std::size_t i) {
    copy(mark, i);
    const auto byte = static_cast<unsigned char>(s[i]);
    *p++ = '%';
    *p++ = kHexDigits[byte >> 4];
    *p++ = kHexDigits[byte & 0x0f];
    mark = i + 1;
  });
  copy(mark, s.size());
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const auto *end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if ((p[k] & 0xc0) != 0x80) return false;
    p += length;
  }
  return true;
}

std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// The components of a URL string whose characters are examined on their own
// when the absolute string is made; the text between them is copied as it is.
// A host in square brackets (an IP literal) is a part of its own.
enum class Part { opaque, user, password, host, bracketedHost, port, path, query, fragment };

struct Span {
  Part part;
  std::size_t begin, end;
};

struct Parsed {
  bool hasScheme = false;
  std::size_t schemeEnd = 0;  // the scheme is [0, schemeEnd)
  std::array<Span, 7> spans{};
  std::size_t count = 0;

  void add(Part part, std::size_t begin, std::size_t end) { spans[count++] = {part, begin, end}; }
};

std::size_t findIn(std::string_view s, char c, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (s[i] == c) return i;
  return to;
}

Parsed parse(std::string_view s) {
  Parsed p;
  const std::size_t n = s.size();
  std::size_t end = n;  // end of what precedes the fragment
  const std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) end = hash;

  std::size_t rest = 0;  // first character after the scheme's ':'
  if (end > 0 && (isAlpha(s[0]) || s[0] == ':')) {
    for (std::size_t i = 0; i < end; ++i) {
      if (s[i] == ':') {
        p.hasScheme = true;
        p.schemeEnd = i;
        rest = i + 1;
        break;
      }
      if (!has(s[i], kScheme)) break;
    }
  }
  if (p.hasScheme && (rest == end || s[rest] != '/')) {
    p.add(Part::opaque, rest, end);
    if (hash != std::string_view::npos) p.add(Part::fragment, hash + 1, n);
    return p;
  }

  bool netLocation = false;
  if (end - rest >= 2 && s[rest] == '/' && s[rest + 1] == '/') {
    std::size_t base = rest + 2, extent = base;
    while (extent < end && s[extent] != '/' && s[extent] != '?') ++extent;
    if (extent != base) {
      netLocation = true;
      const std::size_t at = findIn(s, '@', base, extent);
      if (at != extent) {
        const std::size_t colon = findIn(s, ':', base, at);
        p.add(Part::user, base, colon);
        if (colon != at) p.add(Part::password, colon + 1, at);
        base = at + 1;
      }
      // The port follows the host's first ':', or the first one after the
      // closing ']' of a host that opens with '[' (an IP literal keeps its ':').
      std::size_t portFrom = base;
      if (base < extent && s[base] == '[') {
        const std::size_t close = findIn(s, ']', base, extent);
        if (close != extent) portFrom = close;
      }
      const std::size_t hostEnd = findIn(s, ':', portFrom, extent);
      // Its brackets stay only around the whole host, and only without an
      // '@' inside, which would leave the user part in doubt.
      const bool bracketed = hostEnd - base >= 2 && s[base] == '[' && s[hostEnd - 1] == ']' &&
                             findIn(s, '@', base, hostEnd) == hostEnd;
      p.add(bracketed ? Part::bracketedHost : Part::host, base, hostEnd);
      if (hostEnd != extent) p.add(Part::port, hostEnd + 1, extent);
    }
    rest = extent;
  }

  const std::size_t question = findIn(s, '?', rest, end);
  if (question > rest || netLocation) p.add(Part::path, rest, question);
  if (question != end) p.add(Part::query, question + 1, end);
  if (hash != std::string_view::npos) p.add(Part::fragment, hash + 1, n);
  return p;
}

bool keepsAsItIs(std::string_view s, const Span &span, std::size_t i) {
  const char c = s[i];
  if (has(c, kLegal))
    return !((span.part == Part::user || span.part == Part::password) &&
             (c == '/' || c == '?' || c == '@'));
  if (c == '%') return i + 2 < span.end && has(s[i + 1], kHex) && has(s[i + 2], kHex);
  if (span.part == Part::bracketedHost && (c == '[' || c == ']')) return i == span.begin || i + 1 == span.end;
  return false;
}

// The absolute string of `utf8`; `owned`, when given, holds that text and is
// taken over when nothing in it is to be encoded.
std::string absoluteStringOf(std::string_view utf8, std::string *owned) {
  const Parsed p = parse(utf8);
  const auto escapes = [&](auto &&visit) {
    for (std::size_t k = 0; k < p.count; ++k) {
      const Span &span = p.spans[k];
      for (std::size_t i = span.begin; i < span.end; ++i)
        if (!keepsAsItIs(utf8, span, i)) visit(i);
    }
  };
  const std::size_t count = countEscapes(escapes);
  if (count == 0 && owned) return std::move(*owned);
  std::string absolute;
  appendWithEscapes(absolute, utf8, count, escapes);
  return absolute;
}

// Whether the scheme is "file" in any letter case. An absolute string begins
// with the scheme of its URL string, which nothing encodes.
bool hasFileScheme(std::string_view s) {
  if (s.size() < 5 || s[4] != ':') return false;
  for (std::size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != "file"[i]) return false;
  return true;
}

// isLegalUrlString, also telling whether `s` holds a square bracket.
bool isLegalUrlString(std::string_view s, bool &brackets) {
  bool sawHash = false;
  brackets = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (has(c, kLegal)) continue;
    if (c == '%') {
      if (!(i + 2 < s.size() && has(s[i + 1], kHex) && has(s[i + 2], kHex))) return false;
      i += 2;
    } else if (c == '#') {
      if (sawHash) return false;
      sawHash = true;
    } else if (c == '[' || c == ']') {
      brackets = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

StringUrl::StringUrl(std::string absolute) : absolute_(std::move(absolute)), fileScheme_(hasFileScheme(absolute_)) {}

std::shared_ptr<const StringUrl> StringUrl::fromDataRepresentation(std::string_view bytes) {
  if (bytes.empty() || bytes.find('\0') != std::string_view::npos) return nullptr;
  if (isUtf8(bytes)) return std::shared_ptr<const StringUrl>(new StringUrl(absoluteStringOf(bytes, nullptr)));
  std::string utf8 = latin1ToUtf8(bytes);
  return std::shared_ptr<const StringUrl>(new StringUrl(absoluteStringOf(utf8, &utf8)));
}

std::shared_ptr<const StringUrl> StringUrl::fromLegalString(std::string string) {
  bool brackets;
  if (!isLegalUrlString(string, brackets)) return nullptr;
  // Without square brackets a legal string is its own absolute string: each
  // of its characters may stand anywhere in a URL (a user part has no '/',
  // '?' or '@', which end it), and each '%' begins an escape whose digits no
  // delimiter splits.
  if (!brackets)
    return std::shared_ptr<const StringUrl>(new StringUrl(std::move(string)));
  return std::shared_ptr<const StringUrl>(new StringUrl(absoluteStringOf(string, &string)));
}

bool isLegalUrlString(std::string_view s) {
  bool brackets;
  return isLegalUrlString(s, brackets);
}

namespace {

// Visits the bytes of a query item's name or value that are encoded.
struct QueryItemEscapes {
  std::string_view text;
  template <class Visit>
  void operator()(Visit &&visit) const {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (!has(text[i], kQueryItem)) visit(i);
  }
};

}  // namespace

void appendPercentEncodedQueryItem(std::string &out, std::string_view text) {
  const QueryItemEscapes escapes{text};
  appendWithEscapes(out, text, countEscapes(escapes), escapes);
}

std::string percentEncodeQueryItem(std::string_view text) {
  std::string out;
  appendPercentEncodedQueryItem(out, text);
  return out;
}

std::shared_ptr<const StringUrl> urlFromComponents(const UrlComponents &components) {
  // The escapes are counted first, so that even a long value is written once,
  // in place.
  std::vector<std::size_t> escapes;  // of each name and value in turn
  escapes.reserve(2 * components.queryItems.size());
  std::size_t size = components.scheme.size() + components.host.size() + 3;
  for (const QueryItem &item : components.queryItems) {
    for (std::string_view text : {std::string_view(item.name), std::string_view(item.value)}) {
      escapes.push_back(countEscapes(QueryItemEscapes{text}));
      size += text.size() + 2 * escapes.back() + 1;
    }
  }
  std::string s;
  s.reserve(size);
  if (!components.scheme.empty()) {
    s += components.scheme;
    s += ':';
  }
  if (!components.host.empty()) {
    s += "//";
    s += components.host;
  }
  for (std::size_t k = 0; k < components.queryItems.size(); ++k) {
    const QueryItem &item = components.queryItems[k];
    s += k == 0 ? '?' : '&';
    appendWithEscapes(s, item.name, escapes[2 * k], QueryItemEscapes{item.name});
    s += '=';
    appendWithEscapes(s, item.value, escapes[2 * k + 1], QueryItemEscapes{item.value});
  }
  return StringUrl::fromLegalString(std::move(s));
}

}  // namespace parlune::share
