/*
 * Turns the JSON text of a share request into a Request, or throws a RequestError that says where
 * the input has the wrong shape. parseRequest descends through input items, attachments and loaded
 * items, and each level extends the path that its messages begin with. The helpers return pointers
 * and references into the parsed document, so these hold only while it lives, and the Request gets
 * copies. Base64 data is decoded on the way, so a malformed item is found before the controller
 * runs.
 */
#include "share/platform/linux/request.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "share/core/url.h"

namespace parlune::share::host {
namespace {

using nlohmann::json;

// A message reads like "inputItems[0].attachments[1].types: expected an array of type
// identifiers"; an empty `where` drops the prefix. As this never returns, callers use the checked
// value right after it.
[[noreturn]] void fail(const std::string &where, const std::string &what) {
  throw RequestError(where.empty() ? what : where + ": " + what);
}

// `s` with every byte outside printable ASCII written as \xNN, so that a
// message quoting the input stays readable text.
std::string printable(std::string_view s) {
  // For example, byte 0xc3 becomes the four characters \xc3. A backslash in the input stays
  // single.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Null means the key is absent; a key holding JSON null gives a pointer to that null value, so
// callers that accept both test for both.
const json *member(const json &object, const char *key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string &stringAt(const json &value, const std::string &where) {
  if (!value.is_string()) fail(where, "expected a string");
  return value.get_ref<const std::string &>();
}

LoadedItem parseItem(const json *value, const std::string &where) {
  LoadedItem item;
  if (!value || value->is_null()) return item;
  // Exactly one key, so that the kind is never ambiguous: an object with both "url" and "data" is
  // refused.
  if (!value->is_object() || value->size() != 1)
    fail(where, "expected null or an object with one key, \"url\", \"data\" or \"string\"");
  const auto only = value->begin();
  const std::string &key = only.key();
  const json &content = only.value();
  const std::string inner = where + "." + key;
  if (key == "url") {
    const std::string &text = stringAt(content, inner);
    auto url = StringUrl::fromDataRepresentation(text);
    if (!url) fail(inner, "not a URL (empty, or holding a NUL character)");
    item.kind = LoadedItem::Kind::url;
    item.url = std::move(url);
  } else if (key == "data") {
    // An empty string decodes to empty data, which is accepted; only nullopt is an error.
    auto bytes = decodeBase64(stringAt(content, inner));
    if (!bytes) fail(inner, "not base64");
    item.kind = LoadedItem::Kind::data;
    item.data = std::move(*bytes);
  } else if (key == "string") {
    // Called for its type check alone; the text is dropped, as the item records only that it is of
    // another kind.
    stringAt(content, inner);
    item.kind = LoadedItem::Kind::other;
  } else {
    fail(where, "unknown item kind \"" + printable(key) + "\" (expected \"url\", \"data\" or \"string\")");
  }
  return item;
}

RequestedAttachment parseAttachment(const json &value, const std::string &where) {
  if (!value.is_object()) fail(where, "expected an object");
  RequestedAttachment requested;
  const json *types = member(value, "types");
  // The list is required but may be empty; the attachment then conforms to no type.
  if (!types || !types->is_array()) fail(where + ".types", "expected an array of type identifiers");
  requested.types.reserve(types->size());
  for (std::size_t k = 0; k < types->size(); ++k)
    requested.types.push_back(stringAt((*types)[k], where + ".types[" + std::to_string(k) + "]"));
  requested.item = parseItem(member(value, "item"), where + ".item");
  if (const json *error = member(value, "error"); error && !error->is_null())
    requested.error = stringAt(*error, where + ".error");
  return requested;
}

RequestedInputItem parseInputItem(const json &value, const std::string &where) {
  if (!value.is_object()) fail(where, "expected an object");
  RequestedInputItem requested;
  const json *cls = member(value, "class");
  if (!cls) fail(where + ".class", "missing");
  requested.className = stringAt(*cls, where + ".class");
  // For another class the attachments are not examined, so even malformed ones pass.
  if (requested.className != kExtensionItemClass) return requested;
  const json *attachments = member(value, "attachments");
  // Missing or null leaves the optional unset, while [] gives an empty list.
  if (!attachments || attachments->is_null()) return requested;
  if (!attachments->is_array()) fail(where + ".attachments", "expected an array or null");
  requested.attachments.emplace();
  requested.attachments->reserve(attachments->size());
  for (std::size_t k = 0; k < attachments->size(); ++k)
    requested.attachments->push_back(
        parseAttachment((*attachments)[k], where + ".attachments[" + std::to_string(k) + "]"));
  return requested;
}

}  // namespace

Request parseRequest(std::string_view text) {
  // The parser takes a NUL byte for the end of its input and would ignore
  // what follows; JSON has no place for one outside an escape.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    throw RequestError("not valid JSON: a NUL byte at offset " + std::to_string(nul));
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception &e) {
    // A syntax error, or a number too large for a double (out_of_range).
    std::string what = e.what();
    // Cuts the library's tag, such as "[json.exception.parse_error.101] ", up to and including the
    // bracket and space. A message without that form is kept whole.
    if (auto bracket = what.find("] "); what.rfind("[json.exception", 0) == 0 && bracket != std::string::npos)
      what.erase(0, bracket + 2);
    throw RequestError("not valid JSON: " + printable(what));
  }
  if (!document.is_object()) fail("", "the request must be a JSON object");

  Request request;
  const json *context = member(document, "context");
  if (!context || !context->is_boolean()) fail("context", "expected true or false");
  request.context = context->get<bool>();

  const json *items = member(document, "inputItems");
  if (!items) {
    // The items may be left out only when there is no context. When present they are checked
    // either way, though runRequest uses them only with a context.
    if (request.context) fail("inputItems", "missing (required with a context)");
    return request;
  }
  if (!items->is_array()) fail("inputItems", "expected an array");
  request.inputItems.reserve(items->size());
  for (std::size_t k = 0; k < items->size(); ++k)
    request.inputItems.push_back(parseInputItem((*items)[k], "inputItems[" + std::to_string(k) + "]"));
  return request;
}

// Strict decoding: line breaks, spaces and missing padding give nullopt. The result may hold any
// bytes, NUL included.
std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> v{};
    // The -1 also covers '=', so padding anywhere but in the last two places fails as a bad digit:
    // "====" has two counted as padding and is refused at the first.
    v.fill(-1);
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(kAlphabet[k])] = static_cast<std::int8_t>(k);
    return v;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // As the length is a multiple of 4 and the padding at most 2, the last group has 4, 3 or 2
  // digits, never 1.
  const std::size_t digits = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      // Four digits make 24 bits, and each cast keeps the low 8: "TWFu" gives 19, 22, 5, 46, so
      // 0x4d616e, the bytes "Man".
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 3) {  // one '='
    // Three digits make 18 bits, of which the low 2 are dropped unchecked: "TWE=" gives "Ma".
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  } else if (count == 2) {  // two '='
    // Two digits make 12 bits, of which the low 4 are dropped: "TQ==" gives 19 and 16, so 1232,
    // and 1232 >> 4 is 77, "M".
    out.push_back(static_cast<char>(bits >> 4));
  }
  return out;
}

}  // namespace parlune::share::host
