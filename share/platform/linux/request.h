// A share request as the Linux host reads it from standard input, in JSON:
//
//   {"context": true,
//    "inputItems": [{"class": "NSExtensionItem",
//                    "attachments": [{"types": ["public.url"],
//                                     "item": {"url": "https://example.com/"},
//                                     "error": null}]}]}
//
// "context" (required) false means the controller has no extension context;
// "inputItems" is required with a context. An input item of a class other
// than "NSExtensionItem" stands for an object of that class; an extension
// item without "attachments" (or with null) has none. An attachment lists
// the type identifiers it offers; its "item" is what its load gives: {"url":
// "..."} a URL object, {"data": "<base64>"} data, {"string": "..."} an object
// of another kind, or null (or absent) no item; "error" is an optional text
// of the load's error.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "share/core/platform.h"

namespace parlune::share::host {

struct RequestedAttachment {
  std::vector<std::string> types;
  LoadedItem item;
  std::optional<std::string> error;
};

struct RequestedInputItem {
  std::string className;
  std::optional<std::vector<RequestedAttachment>> attachments;  // extension items only
};

struct Request {
  bool context = false;
  std::vector<RequestedInputItem> inputItems;
};

inline constexpr const char *kExtensionItemClass = "NSExtensionItem";

// Thrown for a request that is not valid JSON or not of the shape above;
// what() says what is wrong and where.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Request parseRequest(std::string_view json);

// Standard base64 (RFC 4648 alphabet, '=' padding) to bytes; none when `text`
// is not of that form.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace parlune::share::host
