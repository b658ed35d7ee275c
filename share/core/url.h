// URLs of our own, read as the platform's URL objects read URL strings, and
// the query of URL components.
//
// A URL string splits into components the old way (RFC 1808): the fragment
// after the first '#'; a scheme of letters, digits, '+', '-' and '.' that
// begins with a letter and ends at the first ':'; when the scheme is absent
// or followed by '/', the network location after "//" up to the first '/'
// or '?' (user and password before the first '@', split at its first ':';
// host; port after the host's first ':', or after the first ':' that follows
// the closing ']' of a host opening with '[', so that an IP literal keeps its
// ':'), the query after the first '?' and the path in between. A string with
// a scheme not followed by '/' ("mailto:...") is one opaque part after the
// scheme, up to its fragment.
//
// The absolute string is the URL string with every character that may not
// stand in a URL percent-encoded, component by component, as UTF-8 bytes in
// upper-case hexadecimal: all but letters, digits and !$&'()*+,-./:;=?@_~,
// keeping escapes of a '%' and two hexadecimal digits, the '[' and ']' of a
// host that is one bracketed IP literal (its first and last character, with
// no '@' between them), and the delimiters between components ('#' before
// the fragment); a user or password also has '/', '?' and '@' encoded. So an
// absolute string has square brackets only around a host, and it is its own
// absolute string.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "share/core/platform.h"

namespace parlune::share {

class StringUrl final : public Url {
 public:
  // The URL of a URL's data representation: the bytes read as UTF-8, or as
  // ISO Latin 1 when they are not UTF-8. Null when no URL can be formed:
  // empty data, or data holding a NUL byte.
  static std::shared_ptr<const StringUrl> fromDataRepresentation(std::string_view bytes);
  // The URL of a legal URL string (see isLegalUrlString), or null.
  static std::shared_ptr<const StringUrl> fromLegalString(std::string string);

  std::string absoluteString() const override { return absolute_; }
  const std::string &absolute() const { return absolute_; }
  // Whether the scheme is "file" in any letter case.
  bool isFileURL() const override { return fileScheme_; }

 private:
  explicit StringUrl(std::string absolute);
  std::string absolute_;
  bool fileScheme_ = false;
};

// Whether `s` can be taken as a URL string as it stands: only characters
// allowed in URLs, '[' and ']', at most one '#', and every '%' followed by
// two hexadecimal digits.
bool isLegalUrlString(std::string_view s);

// A query item's name or value (UTF-8) percent-encoded as URL components
// encode query items: letters, digits and -._~!$'()*+,;:@/? stay, every other
// byte becomes %XX (upper-case hexadecimal).
std::string percentEncodeQueryItem(std::string_view text);
// Appends the encoded form of `text` to `out`.
void appendPercentEncodedQueryItem(std::string &out, std::string_view text);

// The URL formed by scheme, host and query items, or null when that string
// is no legal URL.
std::shared_ptr<const StringUrl> urlFromComponents(const UrlComponents &components);

}  // namespace parlune::share
