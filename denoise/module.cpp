// Python binding of the streaming denoiser.
#define PARLUNE_NUMPY_IMPORT
#include "common/pymodule.h"
#include "common/pynumpy.h"

namespace nb = nanobind;

PARLUNE_MODULE(denoise, m) {
  m.attr("np") = nb::module_::import_("numpy");
  parlune::import_numpy();
  m.attr("N_FFT") = 512;
  m.attr("HOP") = 256;
}
