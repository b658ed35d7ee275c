// NumPy C API for the binding files of one extension module.
//
// Exactly one binding file per module defines PARLUNE_NUMPY_IMPORT before
// including this header and calls parlune::import_numpy() from the module's
// execution step; every other file of the module just includes it.
#pragma once

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL parlune_ARRAY_API
#ifndef PARLUNE_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <nanobind/nanobind.h>

namespace parlune {

#ifdef PARLUNE_NUMPY_IMPORT
inline void import_numpy() {
  if (_import_array() < 0) throw nanobind::python_error();
}
#endif

}  // namespace parlune
