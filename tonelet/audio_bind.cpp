// Python binding of the audio functions.
#include "common/pynumpy.h"
#include "bindings.h"

namespace tonelet {
void def_measures(nb::module_ &) {}
void def_unit_resample(nb::module_ &) {}
void def_resample(nb::module_ &) {}
}  // namespace tonelet
