// Python binding of the bullet marks: _strip_bullet and _has_bullet.
//
// The tuning values and the line geometry are read at the step of the test
// that needs them, as Python code of the module would read them. The page
// image's shape, strides and data pointer are read after the last Python
// code the test runs before it reads pixels, and the pixels are read in one
// go before any further Python code runs (in a large window, without the
// interpreter lock).
#include "common/py/function.h"
#include "common/py/gil.h"
#include "common/py/numpy.h"
#include "common/py/text.h"
#include "glyphmend/core/bullets.h"
#include "glyphmend/glyphmend.h"

#include <algorithm>
#include <optional>

namespace glyphmend {
namespace {

using parlune::check;
using parlune::steal_or_throw;
namespace core = bullets;

// ---------------------------------------------------------------------------
// _strip_bullet

// `head in BULLET_MISREADS`
bool is_misread(const Glyphmend &m, nb::handle head) {
  const int member = PySequence_Contains(m.get("BULLET_MISREADS"_n).ptr(), head.ptr());
  check(member >= 0);
  return member != 0;
}

}  // namespace

nb::object strip_bullet(Glyphmend &m, nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    // Whatever the value's own lstrip and partition make of it.
    nb::object parts = parlune::call_method(parlune::call_method(text, "lstrip"_n), "partition"_n, " "_n.get());
    nb::object head = steal_or_throw(PySequence_GetItem(parts.ptr(), 0));
    nb::object rest = steal_or_throw(PySequence_GetItem(parts.ptr(), 2));
    if (is_misread(m, head) && parlune::truth(rest)) return rest;
    return nb::borrow(text);
  }
  const core::TokenCut cut =
      parlune::visit_str(text.ptr(), [](auto t) { return core::cut_first_token<parlune::PyUnicodeDb>(t); });
  const Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
  nb::object head = steal_or_throw(PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(cut.head_begin),
                                                       static_cast<Py_ssize_t>(cut.head_end)));
  if (is_misread(m, head) && static_cast<Py_ssize_t>(cut.rest_begin) < size)
    return steal_or_throw(PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(cut.rest_begin), size));
  return nb::borrow(text);
}

// ---------------------------------------------------------------------------
// _has_bullet

namespace {

// Windows of at least this many pixels (some tens of microseconds of
// scanning; a line about 320 pixels high) are read while other threads run;
// smaller ones, which is every line of ordinary type, keep the interpreter
// lock.
constexpr std::int64_t kReleasePixels = 1 << 19;

// The pixels of `view`, scanned by the core; `owner` holds the memory they
// lie in.
core::InkBlob scan(const core::InkView &view, nb::handle owner) {
  const nb::object hold = nb::borrow(owner);
  return parlune::without_gil(view.rows * view.cols >= kReleasePixels, [&] { return core::scan_ink(view); });
}

// float(value)
double as_double(nb::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0) check(!PyErr_Occurred());
  return d;
}

// The geometry and the tuning values, read at the step that needs them.
class PyBulletInputs final : public core::BulletInputs {
 public:
  PyBulletInputs(const Glyphmend &m, nb::handle geo, std::int64_t img_h, std::int64_t img_w, nb::handle h_obj,
                 nb::handle w_obj)
      : m_(m), geo_(geo), img_h_(img_h), img_w_(img_w), h_obj_(h_obj), w_obj_(w_obj) {}

  double top() override { return scaled("y1"_n, img_h_, h_obj_); }
  double bottom() override { return scaled("y2"_n, img_h_, h_obj_); }
  double left_edge() override { return scaled("x1"_n, img_w_, w_obj_); }
  double search_lines() override { return m_.get_float("BULLET_SEARCH_LINES"_n); }
  double min_gap() override {
    if (!gap_) gap_ = m_.get_float("BULLET_MIN_GAP"_n);
    return *gap_;
  }
  double min_size() override { return m_.get_float("BULLET_MIN_SIZE"_n); }
  double max_size() override { return m_.get_float("BULLET_MAX_SIZE"_n); }
  double inverse_max_aspect() override {
    const nb::object v = m_.get("BULLET_MAX_ASPECT"_n);
    if (PyFloat_CheckExact(v.ptr()) && PyFloat_AS_DOUBLE(v.ptr()) != 0.0) return 1.0 / PyFloat_AS_DOUBLE(v.ptr());
    // Python's own true division, with its ZeroDivisionError.
    return as_double(steal_or_throw(PyNumber_TrueDivide(parlune::py_int(1).ptr(), v.ptr())));
  }
  double max_aspect() override { return m_.get_float("BULLET_MAX_ASPECT"_n); }
  double min_fill() override { return m_.get_float("BULLET_MIN_FILL"_n); }

 private:
  // geo[key] * size, as the host multiplies them.
  double scaled(parlune::Name key, std::int64_t size, nb::handle size_obj) {
    const nb::object v = get_item(geo_, key);
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr()) * static_cast<double>(size);
    if (PyLong_CheckExact(v.ptr())) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
      if (!overflow && n > -(1LL << 31) && n < (1LL << 31) && size < (1LL << 21))
        return static_cast<double>(n * size);  // exact
    }
    const nb::object factor = size_obj.is_valid() ? nb::borrow(size_obj) : parlune::py_int(size);
    return as_double(steal_or_throw(PyNumber_Multiply(v.ptr(), factor.ptr())));
  }

  const Glyphmend &m_;
  nb::handle geo_;
  std::int64_t img_h_, img_w_;
  nb::handle h_obj_, w_obj_;
  std::optional<double> gap_;
};

// The ink threshold of a level of Python's own number types, read without
// running Python code; nothing for any other level.
std::optional<int> plain_threshold(nb::handle level) {
  if (PyFloat_Check(level.ptr())) return core::ink_threshold(PyFloat_AS_DOUBLE(level.ptr()));
  if (!PyLong_Check(level.ptr())) return std::nullopt;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(level.ptr(), &overflow);
  if (n == -1 && !overflow) check(!PyErr_Occurred());
  if (overflow) return overflow > 0 ? 256 : 0;
  return core::ink_threshold(static_cast<std::int64_t>(n));
}

// The ink of the window of a 2-D uint8 array of the given size, read in
// place; nothing when the array is no longer of that kind and size.
std::optional<core::InkBlob> scan_grey(nb::handle gray, std::int64_t img_h, std::int64_t img_w,
                                       const core::SearchWindow &win, int threshold) {
  auto *arr = reinterpret_cast<PyArrayObject *>(gray.ptr());
  if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 0) != img_h || PyArray_DIM(arr, 1) != img_w ||
      PyArray_TYPE(arr) != NPY_UBYTE)
    return std::nullopt;
  core::InkView view;
  view.threshold = threshold;
  if (!win.empty()) {
    view.row_stride = PyArray_STRIDE(arr, 0);
    view.col_stride = PyArray_STRIDE(arr, 1);
    view.base = static_cast<const std::uint8_t *>(PyArray_DATA(arr)) + win.row_begin * view.row_stride +
                win.col_begin * view.col_stride;
    view.rows = win.row_end - win.row_begin;
    view.cols = win.col_end - win.col_begin;
  }
  return scan(view, gray);
}

// The ink of the window of any other image or level: the array library
// slices and compares the window itself, and its truth values are read
// back.
core::InkBlob scan_mask(nb::handle gray, const core::SearchWindow &win, nb::handle level) {
  nb::object rows = steal_or_throw(PySlice_New(parlune::py_int(win.row_begin).ptr(),
                                               parlune::py_int(std::max(win.row_begin, win.row_end)).ptr(), nullptr));
  nb::object cols = steal_or_throw(PySlice_New(parlune::py_int(win.col_begin).ptr(),
                                               parlune::py_int(std::max(win.col_begin, win.col_end)).ptr(), nullptr));
  nb::object key = steal_or_throw(PyTuple_Pack(2, rows.ptr(), cols.ptr()));
  nb::object window = steal_or_throw(PyObject_GetItem(gray.ptr(), key.ptr()));
  nb::object ink = steal_or_throw(PyObject_RichCompare(window.ptr(), level.ptr(), Py_LT));
  const nb::object mask = steal_or_throw(PyArray_FROM_OTF(ink.ptr(), NPY_BOOL, NPY_ARRAY_ALIGNED));
  // No Python code runs from here until the mask has been read.
  auto *a = reinterpret_cast<PyArrayObject *>(mask.ptr());
  if (PyArray_NDIM(a) != 2) parlune::raise(PyExc_ValueError, "the image window is not two-dimensional");
  core::InkView view;
  view.base = static_cast<const std::uint8_t *>(PyArray_DATA(a));
  view.row_stride = PyArray_STRIDE(a, 0);
  view.col_stride = PyArray_STRIDE(a, 1);
  view.rows = PyArray_DIM(a, 0);
  view.cols = PyArray_DIM(a, 1);
  view.threshold = 1;
  view.invert = true;
  return scan(view, mask);
}

}  // namespace

nb::object has_bullet(Glyphmend &m, nb::handle gray, nb::handle geo) {
  // Step 1: the image size, from the array itself or from any `shape`.
  const bool is_array = PyArray_CheckExact(gray.ptr());
  nb::object h_obj, w_obj;
  std::int64_t img_h = 0, img_w = 0;
  if (is_array) {
    auto *arr = reinterpret_cast<PyArrayObject *>(gray.ptr());
    if (PyArray_NDIM(arr) != 2) parlune::raise_unpack(2, PyArray_NDIM(arr), true);
    img_h = PyArray_DIM(arr, 0);
    img_w = PyArray_DIM(arr, 1);
  } else {
    // `img_h, img_w = gray.shape` for anything that has a shape.
    auto [h, w] = parlune::unpack<2>(parlune::getattr(gray, "shape"_n));
    h_obj = std::move(h);
    w_obj = std::move(w);
    img_h = parlune::to_index(h_obj);
    img_w = parlune::to_index(w_obj);
  }

  // The window, from the geometry and the tuning values (Python code).
  PyBulletInputs in(m, geo, img_h, img_w, h_obj, w_obj);
  core::SearchWindow win;
  try {
    win = core::bullet_window(img_h, img_w, in);
  } catch (const core::NonFinitePosition &e) {
    // As int() of such a float reports it.
    if (e.nan) parlune::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    parlune::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  }
  if (win.rejected) return nb::borrow(Py_False);

  // The pixels: read in place from an array that still has the size the
  // window was made for (Python code may have changed it since), else
  // through the array library, which slices by the image's size now.
  const nb::object level = m.get("BULLET_INK_LEVEL"_n);
  std::optional<core::InkBlob> blob;
  if (is_array) {
    if (const std::optional<int> threshold = plain_threshold(level))
      blob = scan_grey(gray, img_h, img_w, win, *threshold);
  }
  if (!blob) blob = scan_mask(gray, win, level);

  // The verdict, which reads tuning values but no pixel.
  return nb::borrow(core::judge_blob(*blob, win, in) ? Py_True : Py_False);
}

void def_bullets(Glyphmend &m) {
  parlune::def<has_bullet>(m, "_has_bullet", {"gray", "geo"},
                           "Whether the grey page image shows a bullet mark just left of the line\n"
                           "whose box `geo` gives as fractions of the page (\"x1\", \"y1\", \"y2\").");
  parlune::def<strip_bullet>(m, "_strip_bullet", {"text"},
                             "The line's text without a leading bullet token (one of BULLET_MISREADS\n"
                             "followed by a space and more text).");
  m.keep_own("_has_bullet"_n);
  m.keep_own("_strip_bullet"_n);
}

}  // namespace glyphmend
