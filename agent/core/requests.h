// The request format of the requests folder: which entry names are requests
// and what a "request.json" says about whether its request is pending.
#pragma once

#include <string_view>

namespace parlune::agent {

// Whether `name` is a UUID in its 36-character text form: hexadecimal digits
// of either case in groups of 8, 4, 4, 4 and 12, joined by hyphens.
bool isUuid(std::string_view name);

// Whether the bytes of a "request.json" leave its request pending: they do
// unless they are a JSON document whose top level is an object with a string
// member "status" other than "pending" (of repeated members, the last
// counts). The text may be UTF-8, UTF-16 or UTF-32 (a byte-order mark, or
// else its zero bytes, tell which); anything after the document but
// whitespace, a NUL included, makes it invalid. Never builds the document,
// so input of any depth is safe.
bool statusIsPending(std::string_view json);

// The same answer from the full parse alone. statusIsPending reads the
// common shape of a request file (one object of plain members) itself and
// gives the rest to this parse, whose answer it always equals.
bool parsedStatusIsPending(std::string_view json);

}  // namespace parlune::agent
