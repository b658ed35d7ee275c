#include "url.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Appends `s` to `out` with the bytes at the positions that `forEachEscape`
// visits (in increasing order) written as %XX. The escapes are counted first,
// so the result is written in place at its final size.
template <class ForEachEscape>
void appendWithEscapes(std::string &out, std::string_view s, const ForEachEscape &forEachEscape) {
  std::size_t count = 0;
  forEachEscape([&count](std::size_t) { ++count; });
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
enum class Part { opaque, user, password, host, port, path, query, fragment };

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
    p.add(Part::opaque, rest, n);  // a '#' here belongs to the opaque part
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
      std::size_t hostEnd = extent;
      for (std::size_t i = base; i < extent; ++i) {
        if (s[i] == '[') {
          while (i < extent && s[i] != ']') ++i;  // an IPv6 address keeps its ':'
        } else if (s[i] == ':') {
          hostEnd = i;
          break;
        }
      }
      p.add(Part::host, base, hostEnd);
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
  if (span.part == Part::host)
    return (i == span.begin && c == '[') || (i + 1 == span.end && c == ']');
  return false;
}

}  // namespace

StringUrl::StringUrl(std::string_view utf8) {
  const Parsed p = parse(utf8);
  if (p.hasScheme && p.schemeEnd == 4) {
    fileScheme_ = true;
    for (std::size_t i = 0; i < 4; ++i)
      fileScheme_ = fileScheme_ && (utf8[i] | 0x20) == "file"[i];
  }
  appendWithEscapes(absolute_, utf8, [&](auto &&visit) {
    for (std::size_t k = 0; k < p.count; ++k) {
      const Span &span = p.spans[k];
      for (std::size_t i = span.begin; i < span.end; ++i)
        if (!keepsAsItIs(utf8, span, i)) visit(i);
    }
  });
}

std::shared_ptr<const StringUrl> StringUrl::fromDataRepresentation(std::string_view bytes) {
  if (bytes.empty() || bytes.find('\0') != std::string_view::npos) return nullptr;
  if (isUtf8(bytes)) return std::shared_ptr<const StringUrl>(new StringUrl(bytes));
  return std::shared_ptr<const StringUrl>(new StringUrl(latin1ToUtf8(bytes)));
}

std::shared_ptr<const StringUrl> StringUrl::fromLegalString(std::string_view string) {
  if (!isLegalUrlString(string)) return nullptr;
  return std::shared_ptr<const StringUrl>(new StringUrl(string));
}

bool isLegalUrlString(std::string_view s) {
  bool sawHash = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (!(i + 2 < s.size() && has(s[i + 1], kHex) && has(s[i + 2], kHex))) return false;
      i += 2;
    } else if (c == '#') {
      if (sawHash) return false;
      sawHash = true;
    } else if (!has(c, kLegal) && c != '[' && c != ']') {
      return false;
    }
  }
  return true;
}

void appendPercentEncodedQueryItem(std::string &out, std::string_view text) {
  appendWithEscapes(out, text, [&text](auto &&visit) {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (!has(text[i], kQueryItem)) visit(i);
  });
}

std::string percentEncodeQueryItem(std::string_view text) {
  std::string out;
  appendPercentEncodedQueryItem(out, text);
  return out;
}

std::shared_ptr<const StringUrl> urlFromComponents(const UrlComponents &components) {
  std::size_t size = components.scheme.size() + components.host.size() + 4;
  for (const QueryItem &item : components.queryItems)
    size += item.name.size() + item.value.size() + 2;
  std::string s;
  s.reserve(size + size / 4);
  if (!components.scheme.empty()) {
    s += components.scheme;
    s += ':';
  }
  if (!components.host.empty()) {
    s += "//";
    s += components.host;
  }
  for (std::size_t k = 0; k < components.queryItems.size(); ++k) {
    s += k == 0 ? '?' : '&';
    appendPercentEncodedQueryItem(s, components.queryItems[k].name);
    s += '=';
    appendPercentEncodedQueryItem(s, components.queryItems[k].value);
  }
  return StringUrl::fromLegalString(s);
}

}  // namespace parlune::share
