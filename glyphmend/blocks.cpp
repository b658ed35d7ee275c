// The block pipeline of OCR clean-up: a page's blocks split into list items
// where a line starts with a bullet (in its text, or as a mark on the page
// image), and the text of every block and line repaired.
//
// Blocks and lines are the caller's own records, changed in place where the
// pipeline changes them. The functions called along the way are looked up
// in the module namespace at every use; while a name still holds the
// module's own function, its C++ body is called directly.
#include "common/py/function.h"
#include "common/py/text.h"
#include "glyphmend/core/bullets.h"
#include "glyphmend/glyphmend.h"

#include <algorithm>
#include <vector>

namespace glyphmend {
namespace {

using parlune::call;
using parlune::check;
using parlune::each;
using parlune::steal_or_throw;
using parlune::truth;

// np.asarray(Image.open(image_path).convert("L"))
nb::object load_page_image(const Glyphmend &m, nb::handle image_path) {
  const nb::object asarray = parlune::getattr(m.get("np"_n), "asarray"_n);
  const nb::object open = parlune::getattr(m.get("Image"_n), "open"_n);
  nb::object image = call(open, image_path);
  nb::object grey = parlune::call_method(image, "convert"_n, "L"_n.get());
  // Pillow closes a file it opened itself once the pixels are loaded, and
  // an image object handed out by the host is the host's to close.
  return call(asarray, grey);
}

// `text.lstrip()[:1] in BULLET_CHARS`
bool starts_with_bullet(const Glyphmend &m, nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    nb::object stripped = parlune::call_method(text, "lstrip"_n);
    nb::object cut = steal_or_throw(PySlice_New(nullptr, parlune::py_int(1).ptr(), nullptr));
    nb::object first = steal_or_throw(PyObject_GetItem(stripped.ptr(), cut.ptr()));
    const int in = PySequence_Contains(m.get("BULLET_CHARS"_n).ptr(), first.ptr());
    check(in >= 0);
    return in != 0;
  }
  const Py_ssize_t i = static_cast<Py_ssize_t>(parlune::visit_str(
      text.ptr(), [](auto t) { return bullets::skip_leading_space<parlune::PyUnicodeDb>(t); }));
  const Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
  const nb::object chars = m.get("BULLET_CHARS"_n);
  if (PyUnicode_CheckExact(chars.ptr())) {
    if (i == size) return true;  // "" is in every str
    const Py_ssize_t at =
        PyUnicode_FindChar(chars.ptr(), PyUnicode_READ_CHAR(text.ptr(), i), 0, PyUnicode_GET_LENGTH(chars.ptr()), 1);
    check(at != -2);
    return at >= 0;
  }
  nb::object first = steal_or_throw(PyUnicode_Substring(text.ptr(), i, std::min(i + 1, size)));
  const int in = PySequence_Contains(chars.ptr(), first.ptr());
  check(in >= 0);
  return in != 0;
}

bool line_has_bullet(Glyphmend &m, nb::handle gray, nb::handle geo) {
  const parlune::Module::Found fn = m.get_own("_has_bullet"_n);
  return truth(fn.own ? has_bullet(m, gray, geo) : call(fn.obj, gray, geo));
}

nb::object strip_line_text(Glyphmend &m, nb::handle text) {
  const parlune::Module::Found fn = m.get_own("_strip_bullet"_n);
  return fn.own ? strip_bullet(m, text) : call(fn.obj, text);
}

// seq[s:e]
nb::object slice_of(nb::handle seq, Py_ssize_t s, Py_ssize_t e) {
  if (PyList_CheckExact(seq.ptr())) return steal_or_throw(PyList_GetSlice(seq.ptr(), s, e));
  nb::object key = steal_or_throw(PySlice_New(parlune::py_int(s).ptr(), parlune::py_int(e).ptr(), nullptr));
  return steal_or_throw(PyObject_GetItem(seq.ptr(), key.ptr()));
}

// The items of an iterable, as a list that owns them.
std::vector<nb::object> items_of(nb::handle iterable) {
  std::vector<nb::object> out;
  PyObject *seq = iterable.ptr();
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(PySequence_Fast_GET_ITEM(seq, i)));
    return out;
  }
  for (const nb::object &item : each(iterable)) out.push_back(item);
  return out;
}

// min (Py_LT) or max (Py_GT) of g[key] over the geometries, keeping the
// first of equal values, as the builtins do.
nb::object extreme(const std::vector<nb::object> &geos, parlune::Name key, int op) {
  nb::object best;
  for (const nb::object &g : geos) {
    nb::object v = get_item(g, key);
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
nb::object copy_block(nb::handle block) {
  if (PyDict_CheckExact(block.ptr())) return steal_or_throw(PyDict_Copy(block.ptr()));
  return call(nb::handle(reinterpret_cast<PyObject *>(&PyDict_Type)), block);
}

// Appends to `out` one block for each run of lines that starts at a marked
// line (and one for the lines before the first mark).
void split_block(Glyphmend &m, nb::handle block, nb::handle lines, const std::vector<bool> &marks, nb::handle out) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(marks.size());
  std::vector<Py_ssize_t> starts{0};
  for (Py_ssize_t i = 1; i < n; ++i)
    if (marks[static_cast<std::size_t>(i)]) starts.push_back(i);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const Py_ssize_t s = starts[k];
    const Py_ssize_t e = k + 1 < starts.size() ? starts[k + 1] : n;
    nb::object part = slice_of(lines, s, e);
    const std::vector<nb::object> part_lines = items_of(part);

    std::vector<nb::object> geos;
    for (const nb::object &line : part_lines) {
      nb::object g = get_or_none(line, "geometry"_n);
      if (truth(g)) geos.push_back(std::move(g));
    }
    if (geos.empty()) geos.push_back(get_item(block, "geometry"_n));

    nb::object item = copy_block(block);

    const nb::object clean = m.get("clean_text"_n);
    nb::object texts = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(part_lines.size())));
    for (std::size_t i = 0; i < part_lines.size(); ++i)
      PyList_SET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i), get_item(part_lines[i], "text"_n).release().ptr());
    nb::object joined = steal_or_throw(PyUnicode_Join(" "_n.get(), texts.ptr()));
    set_item(item, "text"_n, call(clean, joined));

    nb::object box = steal_or_throw(PyDict_New());
    set_item(box, "x1"_n, extreme(geos, "x1"_n, Py_LT));
    set_item(box, "y1"_n, extreme(geos, "y1"_n, Py_LT));
    set_item(box, "x2"_n, extreme(geos, "x2"_n, Py_GT));
    set_item(box, "y2"_n, extreme(geos, "y2"_n, Py_GT));
    set_item(item, "geometry"_n, box);

    set_item(item, "lines"_n, part);
    if (marks[static_cast<std::size_t>(s)]) set_item(item, "list_item"_n, Py_True);
    check(PyList_Append(out.ptr(), item.ptr()) == 0);
  }
}

// record["text"] = fix_from_text_layer(fix_ocr_case(record["text"]), layer)
void repair_text(const Glyphmend &m, nb::handle record, nb::handle layer) {
  // Held for the call: the case repair may rebind either name.
  const nb::object from_layer = m.get("fix_from_text_layer"_n);
  const nb::object fix_case = m.get("fix_ocr_case"_n);
  nb::object cased = call(fix_case, get_item(record, "text"_n));
  set_item(record, "text"_n, call(from_layer, cased, layer));
}

}  // namespace

nb::object split_list_items(Glyphmend &m, nb::handle blocks, nb::handle image_path) {
  nb::object gray;  // the page image, loaded when a line first needs it
  nb::object out = steal_or_throw(PyList_New(0));
  std::vector<bool> marks;
  for (const nb::object &block : each(blocks)) {
    nb::object lines = get_or_none(block, "lines"_n);
    if (!truth(lines)) lines = steal_or_throw(PyList_New(0));

    marks.clear();
    bool any = false;
    for (const nb::object &line : each(lines)) {
      bool mark = starts_with_bullet(m, get_item(line, "text"_n));
      if (!mark) {
        nb::object geo = get_or_none(line, "geometry"_n);
        if (truth(geo)) {
          if (!gray.is_valid()) gray = load_page_image(m, image_path);
          mark = line_has_bullet(m, gray, geo);
        }
      }
      marks.push_back(mark);
      if (mark) {
        any = true;
        set_item(line, "text"_n, strip_line_text(m, get_item(line, "text"_n)));
      }
    }

    if (!any) {
      check(PyList_Append(out.ptr(), block.ptr()) == 0);
      continue;
    }
    split_block(m, block, lines, marks, out);
  }
  return out;
}

nb::object fix_ocr_blocks(Glyphmend &m, nb::handle blocks, nb::handle image_path, nb::handle layer) {
  const parlune::Module::Found split = m.get_own("split_list_items"_n);
  nb::object result = split.own ? split_list_items(m, blocks, image_path) : call(split.obj, blocks, image_path);
  for (const nb::object &block : each(result)) {
    repair_text(m, block, layer);
    nb::object lines = get_or_none(block, "lines"_n);
    if (!truth(lines)) continue;
    for (const nb::object &line : each(lines)) repair_text(m, line, layer);
  }
  return result;
}

void def_blocks(Glyphmend &m) {
  parlune::def<split_list_items>(m, "split_list_items", {"blocks", "image_path"},
                                 "Splits OCR blocks into one block per list item; a bullet is seen in a line's\n"
                                 "text or, for lines with a geometry, on the page image at image_path.");
  parlune::def<fix_ocr_blocks>(m, "fix_ocr_blocks", {"blocks", "image_path", {"layer", parlune::none_default()}},
                               "split_list_items, then the text of every block and line through fix_ocr_case\n"
                               "and fix_from_text_layer(text, layer).");
  m.keep_own("split_list_items"_n);
}

}  // namespace glyphmend
