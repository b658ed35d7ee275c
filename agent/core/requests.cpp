#include "agent/core/requests.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace parlune::agent {

namespace {

constexpr std::array<bool, 256> kHexDigit = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("0123456789abcdefABCDEF")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

bool isUuid(std::string_view name) {
  if (name.size() != 36 || name[8] != '-' || name[13] != '-' || name[18] != '-' || name[23] != '-') return false;
  auto hex = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (!kHexDigit[static_cast<unsigned char>(name[i])]) return false;
    return true;
  };
  return hex(0, 8) && hex(9, 13) && hex(14, 18) && hex(19, 23) && hex(24, 36);
}

namespace {

using Json = nlohmann::json;

// Follows the parse and keeps only what the status needs: whether the top
// level is an object, and the last value of its member "status" (a string
// or, for any other kind of value, none).
class StatusReader final : public nlohmann::json_sax<Json> {
 public:
  bool topIsObject = false;
  std::optional<std::string> status;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t &) override { return other(); }
  bool binary(binary_t &) override { return other(); }
  bool string(string_t &value) override {
    if (!atStatus_) return true;
    status = value;
    atStatus_ = false;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject = true;
    other();
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    other();
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t &name) override {
    atStatus_ = depth_ == 1 && name == "status";
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
    return false;
  }

 private:
  // Any value but a string where "status" was expected replaces an earlier
  // string value of that member.
  bool other() {
    if (atStatus_) status.reset();
    atStatus_ = false;
    return true;
  }
  bool close() {
    --depth_;
    atStatus_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool atStatus_ = false;
};

// The common shape of a request file, read directly: one object whose
// members are strings of printable ASCII without escapes, integers of at
// most 15 digits or decimals without an exponent (so no number can
// overflow), true, false or null, with JSON's whitespace around them. For
// such a file the answer is certain; anything else (escapes, other
// characters, nesting, exponents, a byte-order mark, malformed text) is
// left to the full parse.
class QuickReader {
 public:
  explicit QuickReader(std::string_view json) : p_(json.data()), end_(p_ + json.size()) {}

  // Whether the request is pending, or none when the file is not of the
  // common shape.
  std::optional<bool> pending() {
    std::optional<std::string_view> status;
    space();
    if (!take('{')) return std::nullopt;
    space();
    if (!take('}')) {
      for (;;) {
        std::string_view key, text;
        if (!string(key)) return std::nullopt;
        space();
        if (!take(':')) return std::nullopt;
        space();
        bool isString = false;
        if (p_ < end_ && *p_ == '"') {
          if (!string(text)) return std::nullopt;
          isString = true;
        } else if (!word("true") && !word("false") && !word("null") && !number()) {
          return std::nullopt;
        }
        if (key == "status") status = isString ? std::optional<std::string_view>(text) : std::nullopt;
        space();
        if (take(',')) {
          space();
          continue;
        }
        if (take('}')) break;
        return std::nullopt;
      }
    }
    space();
    if (p_ != end_) return std::nullopt;
    return !status || *status == "pending";
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool string(std::string_view &out) {
    if (!take('"')) return false;
    const char *begin = p_;
    for (; p_ < end_ && *p_ != '"'; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    if (p_ == end_) return false;
    out = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
    ++p_;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }
  bool digits(std::size_t &count) {
    const char *begin = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    count = static_cast<std::size_t>(p_ - begin);
    return count > 0;
  }
  bool number() {
    take('-');
    std::size_t count = 0;
    if (take('0')) {
      count = 1;
    } else if (!digits(count) || count > 15) {
      return false;
    }
    if (take('.') && !digits(count)) return false;
    return p_ == end_ || (*p_ != 'e' && *p_ != 'E' && !(*p_ >= '0' && *p_ <= '9'));
  }

  const char *p_;
  const char *end_;
};

// The encodings a request file may come in: UTF-8, or UTF-16 or UTF-32 in
// either byte order.
enum class Encoding { utf8, utf16be, utf16le, utf32be, utf32le };

struct Detected {
  Encoding encoding;
  std::size_t markLength;  // bytes of a byte-order mark to skip (UTF-8 keeps its own)
};

// The encoding of a JSON text: its byte-order mark, else the pattern of zero
// bytes among the first four (a JSON text begins with two ASCII
// characters, so their zero bytes show the width and the byte order).
Detected detectEncoding(std::string_view bytes) {
  const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  if (starts("\xef\xbb\xbf"sv)) return {Encoding::utf8, 0};
  if (starts("\x00\x00\xfe\xff"sv)) return {Encoding::utf32be, 4};
  if (starts("\xff\xfe\x00\x00"sv)) return {Encoding::utf32le, 4};
  if (starts("\xfe\xff"sv)) return {Encoding::utf16be, 2};
  if (starts("\xff\xfe"sv)) return {Encoding::utf16le, 2};
  const auto zero = [&](std::size_t i) { return bytes[i] == '\0'; };
  if (bytes.size() >= 4) {
    if (zero(0) && zero(1) && zero(2)) return {Encoding::utf32be, 0};
    if (zero(1) && zero(2) && zero(3)) return {Encoding::utf32le, 0};
    if (zero(0) && zero(2)) return {Encoding::utf16be, 0};
    if (zero(1) && zero(3)) return {Encoding::utf16le, 0};
  } else if (bytes.size() >= 2) {
    if (zero(0)) return {Encoding::utf16be, 0};
    if (zero(1)) return {Encoding::utf16le, 0};
  }
  return {Encoding::utf8, 0};
}

void appendUtf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// UTF-16 or UTF-32 `bytes` as UTF-8 in `out`; false when they are no whole
// number of code units or hold a lone surrogate or a value beyond U+10FFFF.
bool toUtf8(std::string_view bytes, Encoding encoding, std::string &out) {
  const bool wide = encoding == Encoding::utf32be || encoding == Encoding::utf32le;
  const bool big = encoding == Encoding::utf16be || encoding == Encoding::utf32be;
  const std::size_t width = wide ? 4 : 2;
  if (bytes.size() % width != 0) return false;
  const auto unit = [&](std::size_t at) {
    char32_t value = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[at + (big ? k : width - 1 - k)]);
      value = (value << 8) | byte;
    }
    return value;
  };
  out.clear();
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += width) {
    char32_t c = unit(at);
    if (!wide && c >= 0xd800 && c < 0xdc00) {
      at += width;
      if (at == bytes.size()) return false;
      const char32_t low = unit(at);
      if (low < 0xdc00 || low >= 0xe000) return false;
      c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
    } else if ((c >= 0xd800 && c < 0xe000) || c > 0x10ffff) {
      return false;
    }
    appendUtf8(out, c);
  }
  return true;
}

}  // namespace

bool parsedStatusIsPending(std::string_view json) {
  const Detected detected = detectEncoding(json);
  std::string converted;
  if (detected.encoding != Encoding::utf8) {
    if (!toUtf8(json.substr(detected.markLength), detected.encoding, converted)) return true;
    // A second mark after the first is a character the text may not begin with.
    if (converted.starts_with("\xef\xbb\xbf")) return true;
    json = converted;
  }
  // The parser would take a NUL for the end of the text; the text goes on,
  // and a NUL belongs nowhere in JSON.
  if (json.find('\0') != std::string_view::npos) return true;
  StatusReader reader;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json.begin(), json.end(), &reader);
  } catch (const std::exception &) {
    parsed = false;
  }
  if (!parsed || !reader.topIsObject) return true;
  return !reader.status || *reader.status == "pending";
}

bool statusIsPending(std::string_view json) {
  if (const std::optional<bool> quick = QuickReader(json).pending()) return *quick;
  return parsedStatusIsPending(json);
}

}  // namespace parlune::agent
