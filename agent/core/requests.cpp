#include "requests.h"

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

}  // namespace

bool parsedStatusIsPending(std::string_view json) {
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
