// Python binding of the text functions.
#include "common/pynumpy.h"
#include "bindings.h"

namespace tonelet {
void def_pause_limit(nb::module_ &) {}
void def_letter_count(nb::module_ &) {}
void def_voice(nb::module_ &) {}
void def_chunking(nb::module_ &) {}
void def_estimate_tokens(nb::module_ &) {}
}  // namespace tonelet
