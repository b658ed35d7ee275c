// Python binding of bullet detection, list-item splitting and block repair.
//
// Blocks and lines are the caller's own records: they are read and changed
// through the ordinary mapping protocol (with a fast path for plain dicts),
// so any mapping works as the module's Python callers expect. Constants and
// the functions called along the way are looked up in the module namespace
// at every use; while a name still holds the module's own function, that
// function's C++ body is called directly.
#include "common/pynumpy.h"
#include "common/pytext.h"
#include "bindings.h"
#include "bullets.h"

#include <vector>

namespace glyphmend {
namespace {

using parlune::Name;
using parlune::call_method0;
using parlune::check;
using parlune::truth;
using parlune::steal_or_throw;
namespace core = bullets;

// Module names read at use.
const Name kBulletChars("BULLET_CHARS");
const Name kBulletMisreads("BULLET_MISREADS");
const Name kSearchLines("BULLET_SEARCH_LINES");
const Name kMinSize("BULLET_MIN_SIZE");
const Name kMaxSize("BULLET_MAX_SIZE");
const Name kMinFill("BULLET_MIN_FILL");
const Name kMaxAspect("BULLET_MAX_ASPECT");
const Name kMinGap("BULLET_MIN_GAP");
const Name kInkLevel("BULLET_INK_LEVEL");
const Name kNp("np");
const Name kImage("Image");
const Name kHasBullet("_has_bullet");
const Name kStripBullet("_strip_bullet");
const Name kCleanText("clean_text");
const Name kSplitListItems("split_list_items");
const Name kFixOcrCase("fix_ocr_case");
const Name kFixFromTextLayer("fix_from_text_layer");

// Record keys, attribute names and literals.
const Name kText("text");
const Name kLines("lines");
const Name kGeometry("geometry");
const Name kListItem("list_item");
const Name kX1("x1"), kY1("y1"), kX2("x2"), kY2("y2");
const Name kGet("get");
const Name kShape("shape");
const Name kOpen("open");
const Name kConvert("convert");
const Name kModeL("L");
const Name kAsarray("asarray");
const Name kLstrip("lstrip");
const Name kPartition("partition");
const Name kSpace(" ");

// The module's own functions as defined at import.
PyObject *own_has_bullet = nullptr;
PyObject *own_strip_bullet = nullptr;
PyObject *own_split_list_items = nullptr;

nb::object lookup(const Name &name) { return ns().lookup(name); }

nb::object call1(PyObject *fn, PyObject *a) {
  return steal_or_throw(PyObject_CallOneArg(fn, a));
}
nb::object call2(PyObject *fn, PyObject *a, PyObject *b) {
  return steal_or_throw(PyObject_CallFunctionObjArgs(fn, a, b, nullptr));
}

// obj[key]
nb::object item(PyObject *obj, const Name &key) {
  return steal_or_throw(PyObject_GetItem(obj, key.get()));
}

// obj.get(key): None when the key is missing; a value without a `get`
// operation fails with the runtime's attribute error.
nb::object get(PyObject *obj, const Name &key) {
  if (PyDict_CheckExact(obj)) {
    PyObject *v = PyDict_GetItemWithError(obj, key.get());
    if (!v) {
      check(!PyErr_Occurred());
      return nb::none();
    }
    return nb::borrow(v);
  }
  nb::object method = steal_or_throw(PyObject_GetAttr(obj, kGet.get()));
  return call1(method.ptr(), key.get());
}

void set_item(PyObject *obj, const Name &key, PyObject *value) {
  check(PyObject_SetItem(obj, key.get(), value) == 0);
}

// Code points of a str, read in place.
struct StrView {
  explicit StrView(PyObject *s) {
    // A str made through the legacy API may not have its code units yet.
    parlune::ensure_ready(s);
    kind = PyUnicode_KIND(s);
    data = PyUnicode_DATA(s);
    n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  }
  std::size_t size() const { return n; }
  char32_t operator[](std::size_t i) const {
    return static_cast<char32_t>(
        PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i)));
  }
  int kind = 0;
  const void *data = nullptr;
  std::size_t n = 0;
};

// ---------------------------------------------------------------------------
// _strip_bullet

nb::object strip_bullet(PyObject *text) {
  if (!PyUnicode_Check(text)) {
    // Whatever the value's own lstrip and partition make of it.
    nb::object stripped = call_method0(text, kLstrip);
    nb::object parts = steal_or_throw(PyObject_CallMethodObjArgs(
        stripped.ptr(), kPartition.get(), kSpace.get(), nullptr));
    nb::object head = steal_or_throw(PySequence_GetItem(parts.ptr(), 0));
    nb::object rest = steal_or_throw(PySequence_GetItem(parts.ptr(), 2));
    const int member = PySequence_Contains(lookup(kBulletMisreads).ptr(), head.ptr());
    check(member >= 0);
    if (member && truth(rest.ptr())) return rest;
    return nb::borrow(text);
  }
  const StrView view(text);
  const core::TokenCut cut =
      core::cut_first_token<parlune::PyUnicodeDb>(view);
  nb::object head = steal_or_throw(PyUnicode_Substring(
      text, static_cast<Py_ssize_t>(cut.head_begin),
      static_cast<Py_ssize_t>(cut.head_end)));
  const int member = PySequence_Contains(lookup(kBulletMisreads).ptr(), head.ptr());
  check(member >= 0);
  if (member && cut.rest_begin < view.size())
    return steal_or_throw(PyUnicode_Substring(
        text, static_cast<Py_ssize_t>(cut.rest_begin),
        static_cast<Py_ssize_t>(view.size())));
  return nb::borrow(text);
}

// ---------------------------------------------------------------------------
// _has_bullet

[[noreturn]] void raise_unpack(Py_ssize_t got) {
  if (got < 2)
    PyErr_Format(PyExc_ValueError,
                 "not enough values to unpack (expected 2, got %zd)", got);
#if PY_VERSION_HEX >= 0x030E0000
  else
    PyErr_Format(PyExc_ValueError,
                 "too many values to unpack (expected 2, got %zd)", got);
#else
  else
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
#endif
  throw nb::python_error();
}

// `img_h, img_w = gray.shape` for anything that has a shape.
void unpack_shape(PyObject *gray, nb::object &h, nb::object &w) {
  nb::object shape = steal_or_throw(PyObject_GetAttr(gray, kShape.get()));
  nb::object it = steal_or_throw(PyObject_GetIter(shape.ptr()));
  nb::object got[2];
  Py_ssize_t n = 0;
  for (; n < 2; ++n) {
    PyObject *v = PyIter_Next(it.ptr());
    if (!v) {
      check(!PyErr_Occurred());
      raise_unpack(n);
    }
    got[n] = nb::steal(v);
  }
  PyObject *extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    raise_unpack(3);
  }
  check(!PyErr_Occurred());
  h = got[0];
  w = got[1];
}

std::int64_t as_size(PyObject *v) {
  nb::object index = steal_or_throw(PyNumber_Index(v));
  const long long n = PyLong_AsLongLong(index.ptr());
  if (n == -1) check(!PyErr_Occurred());
  return static_cast<std::int64_t>(n);
}

// A module constant as a float.
double constant(const Name &name) {
  const nb::object v_held = lookup(name);
  PyObject *v = v_held.ptr();
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  const double d = PyFloat_AsDouble(v);
  if (d == -1.0) check(!PyErr_Occurred());
  return d;
}

// The geometry and the tuning values, read at the step that needs them.
class PyBulletInputs final : public core::BulletInputs {
 public:
  PyBulletInputs(PyObject *geo, std::int64_t img_h, std::int64_t img_w,
                 PyObject *h_obj, PyObject *w_obj)
      : geo_(geo), img_h_(img_h), img_w_(img_w), h_obj_(h_obj),
        w_obj_(w_obj) {}

  double top() override { return scaled(kY1, img_h_, h_obj_); }
  double bottom() override { return scaled(kY2, img_h_, h_obj_); }
  double left_edge() override { return scaled(kX1, img_w_, w_obj_); }
  double search_lines() override { return constant(kSearchLines); }
  double min_gap() override {
    if (!have_gap_) {
      gap_ = constant(kMinGap);
      have_gap_ = true;
    }
    return gap_;
  }
  double min_size() override { return constant(kMinSize); }
  double max_size() override { return constant(kMaxSize); }
  double inverse_max_aspect() override {
    const nb::object v_held = lookup(kMaxAspect);
    PyObject *v = v_held.ptr();
    if (PyFloat_CheckExact(v) && PyFloat_AS_DOUBLE(v) != 0.0)
      return 1.0 / PyFloat_AS_DOUBLE(v);
    // Python's own true division, with its ZeroDivisionError.
    nb::object one = steal_or_throw(PyLong_FromLong(1));
    nb::object q = steal_or_throw(PyNumber_TrueDivide(one.ptr(), v));
    const double d = PyFloat_AsDouble(q.ptr());
    if (d == -1.0) check(!PyErr_Occurred());
    return d;
  }
  double max_aspect() override { return constant(kMaxAspect); }
  double min_fill() override { return constant(kMinFill); }

 private:
  // geo[key] * size, as the host multiplies them.
  double scaled(const Name &key, std::int64_t size, PyObject *size_obj) {
    nb::object v = item(geo_, key);
    if (PyFloat_CheckExact(v.ptr()))
      return PyFloat_AS_DOUBLE(v.ptr()) * static_cast<double>(size);
    if (PyLong_CheckExact(v.ptr())) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
      if (!overflow && n > -(1LL << 31) && n < (1LL << 31) &&
          size < (1LL << 21))
        return static_cast<double>(n * size);  // exact
    }
    nb::object factor = size_obj ? nb::borrow(size_obj)
                                 : steal_or_throw(PyLong_FromLongLong(size));
    nb::object product =
        steal_or_throw(PyNumber_Multiply(v.ptr(), factor.ptr()));
    const double d = PyFloat_AsDouble(product.ptr());
    if (d == -1.0) check(!PyErr_Occurred());
    return d;
  }

  PyObject *geo_;
  std::int64_t img_h_, img_w_;
  PyObject *h_obj_, *w_obj_;
  double gap_ = 0.0;
  bool have_gap_ = false;
};

bool has_bullet(PyObject *gray, PyObject *geo) {
  // Step 1: the image size, from the array itself or from any `shape`.
  PyArrayObject *arr = nullptr;
  nb::object h_obj, w_obj;
  std::int64_t img_h = 0, img_w = 0;
  if (PyArray_CheckExact(gray)) {
    arr = reinterpret_cast<PyArrayObject *>(gray);
    const int nd = PyArray_NDIM(arr);
    if (nd != 2) raise_unpack(nd);
    img_h = PyArray_DIM(arr, 0);
    img_w = PyArray_DIM(arr, 1);
  } else {
    unpack_shape(gray, h_obj, w_obj);
    img_h = as_size(h_obj.ptr());
    img_w = as_size(w_obj.ptr());
  }

  PyBulletInputs in(geo, img_h, img_w, h_obj.ptr(), w_obj.ptr());
  core::SearchWindow win;
  try {
    win = core::bullet_window(img_h, img_w, in);
  } catch (const core::NonFinitePosition &e) {
    PyErr_SetString(e.nan ? PyExc_ValueError : PyExc_OverflowError, e.what());
    throw nb::python_error();
  }
  if (win.rejected) return false;

  // Held: taking the window of an image of another type may run Python code.
  const nb::object level_obj = lookup(kInkLevel);
  PyObject *level = level_obj.ptr();
  core::InkView view;
  nb::object mask;  // keeps a converted window alive
  const bool plain_level = PyLong_Check(level) || PyFloat_Check(level);
  if (arr && plain_level && PyArray_TYPE(arr) == NPY_UBYTE) {
    if (PyLong_Check(level)) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(level, &overflow);
      if (n == -1 && !overflow) check(!PyErr_Occurred());
      view.threshold = overflow > 0   ? 256
                       : overflow < 0 ? 0
                                      : core::ink_threshold(
                                            static_cast<std::int64_t>(n));
    } else {
      view.threshold = core::ink_threshold(PyFloat_AS_DOUBLE(level));
    }
    if (!win.empty()) {
      const npy_intp *strides = PyArray_STRIDES(arr);
      view.row_stride = strides[0];
      view.col_stride = strides[1];
      view.base = static_cast<const std::uint8_t *>(PyArray_DATA(arr)) +
                  win.row_begin * view.row_stride +
                  win.col_begin * view.col_stride;
      view.rows = win.row_end - win.row_begin;
      view.cols = win.col_end - win.col_begin;
    }
  } else {
    // Any other image or ink level: the window is compared by the array
    // library itself, and its truth values are read back.
    nb::object rows = steal_or_throw(PySlice_New(
        nb::int_(win.row_begin).ptr(),
        nb::int_(std::max(win.row_begin, win.row_end)).ptr(), nullptr));
    nb::object cols = steal_or_throw(PySlice_New(
        nb::int_(win.col_begin).ptr(),
        nb::int_(std::max(win.col_begin, win.col_end)).ptr(), nullptr));
    nb::object key = steal_or_throw(PyTuple_Pack(2, rows.ptr(), cols.ptr()));
    nb::object window = steal_or_throw(PyObject_GetItem(gray, key.ptr()));
    nb::object ink =
        steal_or_throw(PyObject_RichCompare(window.ptr(), level, Py_LT));
    mask = steal_or_throw(PyArray_FROM_OTF(ink.ptr(), NPY_BOOL,
                                           NPY_ARRAY_ALIGNED));
    auto *m = reinterpret_cast<PyArrayObject *>(mask.ptr());
    if (PyArray_NDIM(m) != 2) {
      PyErr_SetString(PyExc_ValueError,
                      "the image window is not two-dimensional");
      throw nb::python_error();
    }
    view.base = static_cast<const std::uint8_t *>(PyArray_DATA(m));
    view.row_stride = PyArray_STRIDE(m, 0);
    view.col_stride = PyArray_STRIDE(m, 1);
    view.rows = PyArray_DIM(m, 0);
    view.cols = PyArray_DIM(m, 1);
    view.threshold = 1;
    view.invert = true;
  }
  return core::bullet_blob(view, win, in);
}

// ---------------------------------------------------------------------------
// split_list_items

// `text.lstrip()[:1] in BULLET_CHARS`
bool starts_with_bullet(PyObject *text) {
  if (PyUnicode_Check(text)) {
    const StrView view(text);
    const std::size_t i = core::skip_leading_space<parlune::PyUnicodeDb>(view);
    const nb::object chars_held = lookup(kBulletChars);
    PyObject *chars = chars_held.ptr();
    if (PyUnicode_CheckExact(chars)) {
      if (i == view.size()) return true;  // "" is in every str
      const Py_ssize_t at = PyUnicode_FindChar(
          chars, static_cast<Py_UCS4>(view[i]), 0, PyUnicode_GET_LENGTH(chars),
          1);
      if (at == -2) throw nb::python_error();
      return at >= 0;
    }
    nb::object first = steal_or_throw(PyUnicode_Substring(
        text, static_cast<Py_ssize_t>(i),
        static_cast<Py_ssize_t>(std::min(i + 1, view.size()))));
    const int in = PySequence_Contains(chars, first.ptr());
    check(in >= 0);
    return in != 0;
  }
  nb::object stripped = call_method0(text, kLstrip);
  nb::object one = steal_or_throw(PyLong_FromLong(1));
  nb::object cut = steal_or_throw(PySlice_New(nullptr, one.ptr(), nullptr));
  nb::object first = steal_or_throw(PyObject_GetItem(stripped.ptr(), cut.ptr()));
  const int in = PySequence_Contains(lookup(kBulletChars).ptr(), first.ptr());
  check(in >= 0);
  return in != 0;
}

// np.asarray(Image.open(image_path).convert("L"))
nb::object load_gray(PyObject *image_path) {
  nb::object asarray =
      steal_or_throw(PyObject_GetAttr(lookup(kNp).ptr(), kAsarray.get()));
  nb::object open =
      steal_or_throw(PyObject_GetAttr(lookup(kImage).ptr(), kOpen.get()));
  nb::object image = call1(open.ptr(), image_path);
  nb::object grey = steal_or_throw(PyObject_CallMethodObjArgs(
      image.ptr(), kConvert.get(), kModeL.get(), nullptr));
  // Pillow closes a file it opened itself once the pixels are loaded, and
  // an image object handed out by the host is the host's to close.
  return call1(asarray.ptr(), grey.ptr());
}

bool line_has_bullet(PyObject *gray, PyObject *geo) {
  const nb::object fn_held = lookup(kHasBullet);
  PyObject *fn = fn_held.ptr();
  if (fn == own_has_bullet) return has_bullet(gray, geo);
  nb::object r = call2(fn, gray, geo);
  return truth(r.ptr());
}

nb::object strip_line_text(PyObject *text) {
  const nb::object fn_held = lookup(kStripBullet);
  PyObject *fn = fn_held.ptr();
  if (fn == own_strip_bullet) return strip_bullet(text);
  return call1(fn, text);
}

nb::object slice_of(PyObject *seq, Py_ssize_t s, Py_ssize_t e) {
  if (PyList_CheckExact(seq)) return steal_or_throw(PyList_GetSlice(seq, s, e));
  nb::object key = steal_or_throw(
      PySlice_New(nb::int_(s).ptr(), nb::int_(e).ptr(), nullptr));
  return steal_or_throw(PyObject_GetItem(seq, key.ptr()));
}

// The items of an iterable, as a list that owns them.
std::vector<nb::object> items_of(PyObject *iterable) {
  std::vector<nb::object> out;
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(iterable);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(nb::borrow(PySequence_Fast_GET_ITEM(iterable, i)));
    return out;
  }
  nb::object it = steal_or_throw(PyObject_GetIter(iterable));
  while (PyObject *v = PyIter_Next(it.ptr())) out.push_back(nb::steal(v));
  check(!PyErr_Occurred());
  return out;
}

// min (less) or max (greater) of g[key] over the geometries, keeping the
// first of equal values, as the builtins do.
nb::object extreme(const std::vector<nb::object> &geos, const Name &key,
                   int op) {
  nb::object best;
  for (const nb::object &g : geos) {
    nb::object v = item(g.ptr(), key);
    if (!best.is_valid()) {
      best = v;
      continue;
    }
    const int better = PyObject_RichCompareBool(v.ptr(), best.ptr(), op);
    check(better >= 0);
    if (better) best = v;
  }
  return best;
}

// A new dict with the block's keys and values, as dict(block) makes it.
nb::object copy_block(PyObject *block) {
  if (PyDict_CheckExact(block)) return steal_or_throw(PyDict_Copy(block));
  return call1(reinterpret_cast<PyObject *>(&PyDict_Type), block);
}

void split_block(PyObject *block, PyObject *lines,
                 const std::vector<bool> &marks, PyObject *out) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(marks.size());
  std::vector<Py_ssize_t> starts{0};
  for (Py_ssize_t i = 1; i < n; ++i)
    if (marks[static_cast<std::size_t>(i)]) starts.push_back(i);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const Py_ssize_t s = starts[k];
    const Py_ssize_t e = k + 1 < starts.size() ? starts[k + 1] : n;
    nb::object part = slice_of(lines, s, e);
    const std::vector<nb::object> part_lines = items_of(part.ptr());

    std::vector<nb::object> geos;
    for (const nb::object &line : part_lines) {
      nb::object g = get(line.ptr(), kGeometry);
      if (truth(g.ptr())) geos.push_back(std::move(g));
    }
    if (geos.empty()) geos.push_back(item(block, kGeometry));

    nb::object copy = copy_block(block);
    PyObject *d = copy.ptr();

    const nb::object clean = lookup(kCleanText);
    nb::object texts = steal_or_throw(
        PyList_New(static_cast<Py_ssize_t>(part_lines.size())));
    for (std::size_t i = 0; i < part_lines.size(); ++i) {
      nb::object t = item(part_lines[i].ptr(), kText);
      PyList_SET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i),
                      t.release().ptr());
    }
    nb::object joined =
        steal_or_throw(PyUnicode_Join(kSpace.get(), texts.ptr()));
    nb::object text = call1(clean.ptr(), joined.ptr());
    check(PyDict_SetItem(d, kText.get(), text.ptr()) == 0);

    nb::object box = steal_or_throw(PyDict_New());
    const nb::object x1 = extreme(geos, kX1, Py_LT);
    check(PyDict_SetItem(box.ptr(), kX1.get(), x1.ptr()) == 0);
    const nb::object y1 = extreme(geos, kY1, Py_LT);
    check(PyDict_SetItem(box.ptr(), kY1.get(), y1.ptr()) == 0);
    const nb::object x2 = extreme(geos, kX2, Py_GT);
    check(PyDict_SetItem(box.ptr(), kX2.get(), x2.ptr()) == 0);
    const nb::object y2 = extreme(geos, kY2, Py_GT);
    check(PyDict_SetItem(box.ptr(), kY2.get(), y2.ptr()) == 0);
    check(PyDict_SetItem(d, kGeometry.get(), box.ptr()) == 0);

    check(PyDict_SetItem(d, kLines.get(), part.ptr()) == 0);
    if (marks[static_cast<std::size_t>(s)])
      check(PyDict_SetItem(d, kListItem.get(), Py_True) == 0);
    check(PyList_Append(out, d) == 0);
  }
}

nb::object split_list_items(PyObject *blocks, PyObject *image_path) {
  nb::object gray;  // the page image, made when a line first needs it
  nb::object out = steal_or_throw(PyList_New(0));
  nb::object it = steal_or_throw(PyObject_GetIter(blocks));
  std::vector<bool> marks;
  while (PyObject *next = PyIter_Next(it.ptr())) {
    nb::object block = nb::steal(next);
    nb::object lines = get(block.ptr(), kLines);
    if (!truth(lines.ptr())) lines = steal_or_throw(PyList_New(0));

    marks.clear();
    bool any = false;
    nb::object line_it = steal_or_throw(PyObject_GetIter(lines.ptr()));
    while (PyObject *l = PyIter_Next(line_it.ptr())) {
      nb::object line = nb::steal(l);
      bool mark;
      {
        nb::object text = item(line.ptr(), kText);
        mark = starts_with_bullet(text.ptr());
      }
      if (!mark) {
        nb::object geo = get(line.ptr(), kGeometry);
        if (truth(geo.ptr())) {
          if (!gray.is_valid()) gray = load_gray(image_path);
          mark = line_has_bullet(gray.ptr(), geo.ptr());
        }
      }
      marks.push_back(mark);
      if (mark) {
        any = true;
        nb::object text = item(line.ptr(), kText);
        nb::object stripped = strip_line_text(text.ptr());
        set_item(line.ptr(), kText, stripped.ptr());
      }
    }
    check(!PyErr_Occurred());

    if (!any) {
      check(PyList_Append(out.ptr(), block.ptr()) == 0);
      continue;
    }
    split_block(block.ptr(), lines.ptr(), marks, out.ptr());
  }
  check(!PyErr_Occurred());
  return out;
}

// ---------------------------------------------------------------------------
// fix_ocr_blocks

// record["text"] = fix_from_text_layer(fix_ocr_case(record["text"]), layer)
void repair_text(PyObject *record, PyObject *layer) {
  // Held for the call: the case repair may rebind either name.
  const nb::object from_layer = lookup(kFixFromTextLayer);
  const nb::object fix_case = lookup(kFixOcrCase);
  nb::object text = item(record, kText);
  nb::object cased = call1(fix_case.ptr(), text.ptr());
  nb::object fixed = call2(from_layer.ptr(), cased.ptr(), layer);
  set_item(record, kText, fixed.ptr());
}

nb::object fix_ocr_blocks(PyObject *blocks, PyObject *image_path,
                          PyObject *layer) {
  const nb::object split_held = lookup(kSplitListItems);
  PyObject *split = split_held.ptr();
  nb::object result = split == own_split_list_items
                          ? split_list_items(blocks, image_path)
                          : call2(split, blocks, image_path);
  nb::object it = steal_or_throw(PyObject_GetIter(result.ptr()));
  while (PyObject *next = PyIter_Next(it.ptr())) {
    nb::object block = nb::steal(next);
    repair_text(block.ptr(), layer);
    nb::object lines = get(block.ptr(), kLines);
    if (!truth(lines.ptr())) continue;
    nb::object line_it = steal_or_throw(PyObject_GetIter(lines.ptr()));
    while (PyObject *l = PyIter_Next(line_it.ptr())) {
      nb::object line = nb::steal(l);
      repair_text(line.ptr(), layer);
    }
    check(!PyErr_Occurred());
  }
  check(!PyErr_Occurred());
  return result;
}

// Keeps a strong reference to the function now bound under `name`.
void remember(nb::module_ &m, const char *name, PyObject *&slot) {
  PyObject *fn = m.attr(name).ptr();
  Py_XINCREF(fn);
  Py_XDECREF(slot);
  slot = fn;
}

}  // namespace

void def_bullets(nb::module_ &m) {
  m.def(
      "_has_bullet",
      [](nb::handle gray, nb::handle geo) -> nb::object {
        return nb::bool_(has_bullet(gray.ptr(), geo.ptr()));
      },
      nb::arg("gray").none(), nb::arg("geo").none(),
      "Whether the page image shows a bullet mark just left of the line.");
  remember(m, "_has_bullet", own_has_bullet);

  m.def(
      "_strip_bullet",
      [](nb::handle text) { return strip_bullet(text.ptr()); },
      nb::arg("text").none(), "The line's text without a leading bullet token.");
  remember(m, "_strip_bullet", own_strip_bullet);

  m.def(
      "split_list_items",
      [](nb::handle blocks, nb::handle image_path) {
        return split_list_items(blocks.ptr(), image_path.ptr());
      },
      nb::arg("blocks").none(), nb::arg("image_path").none(),
      "Splits OCR blocks into one block per list item.");
  remember(m, "split_list_items", own_split_list_items);
}

void def_fix_ocr_blocks(nb::module_ &m) {
  m.def(
      "fix_ocr_blocks",
      [](nb::handle blocks, nb::handle image_path, nb::handle layer) {
        return fix_ocr_blocks(blocks.ptr(), image_path.ptr(), layer.ptr());
      },
      nb::arg("blocks").none(), nb::arg("image_path").none(), nb::arg("layer").none() = nb::none(),
      "Splits a page's OCR blocks into list items and repairs their text.");
}

}  // namespace glyphmend
