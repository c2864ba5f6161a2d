#include "glue/json.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "torvane/text/json_tape.hpp"

namespace glue::json {
namespace tape = torvane::text::json;

namespace {

// The standard library's json module as a module that uses the loader found it when it
// initialised, and the constants its decoder returns (NaN and the infinities are the module's
// own objects, the same ones for every document).
struct Standard {
  py::object module, load, loads, decoder;
  py::object nan, infinity, minus_infinity;
};

Standard& standard() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Standard> store;
  return store
      .call_once_and_store_result([] {
        py::module_ json = py::module_::import("json");
        py::module_ decoder = py::module_::import("json.decoder");
        return Standard{json,
                        json.attr("load"),
                        json.attr("loads"),
                        json.attr("_default_decoder"),
                        decoder.attr("NaN"),
                        decoder.attr("PosInf"),
                        decoder.attr("NegInf")};
      })
      .get_stored();
}

// Deeper documents go to the standard library, whose decoder counts every level against the
// interpreter's recursion limit: within this bound it never reaches it.
size_t depth_bound() { return static_cast<size_t>(std::clamp(Py_GetRecursionLimit() / 4, 0, 256)); }

// A key's text by its UTF-8 bytes (surrogates in their three-byte forms), so that equal keys of
// one document share one object, as the json decoder's memo makes them share.
class KeyMemo {
 public:
  KeyMemo() : slots_(64) {}
  ~KeyMemo() {
    for (Slot& s : slots_) Py_XDECREF(s.text);
  }
  KeyMemo(const KeyMemo&) = delete;
  KeyMemo& operator=(const KeyMemo&) = delete;

  // The kept text for `bytes`, or null; `hash` from hash_of.
  PyObject* find(std::string_view bytes, uint64_t hash) const {
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (!s.text) return nullptr;
      if (s.hash == hash && s.bytes == bytes) return s.text;
    }
  }

  // Keeps `text` (a new reference, taken over) for `bytes`, which must outlive the memo.
  void add(std::string_view bytes, uint64_t hash, PyObject* text) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(Slot{hash, bytes, text});
    ++used_;
  }

  static uint64_t hash_of(std::string_view bytes) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
    return h ^ (h >> 29);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view bytes;
    PyObject* text = nullptr;
  };

  void place(const Slot& slot) {
    size_t i = slot.hash & (slots_.size() - 1);
    while (slots_[i].text) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.text) place(s);
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Builds the objects of a scanned document. Every method returns a new reference, or null with
// a Python error set.
class Builder {
 public:
  Builder(std::string_view text, const std::vector<tape::Token>& tokens)
      : text_(text), tokens_(tokens) {}

  PyObject* document() { return value(); }

 private:
  std::string_view raw(const tape::Token& t) const { return text_.substr(t.at, t.size); }

  PyObject* value() {
    const tape::Token& t = tokens_[next_++];
    switch (t.kind) {
      case tape::Kind::null_value:
        Py_RETURN_NONE;
      case tape::Kind::true_value:
        Py_RETURN_TRUE;
      case tape::Kind::false_value:
        Py_RETURN_FALSE;
      case tape::Kind::small_int:
        return PyLong_FromLongLong(t.value);
      case tape::Kind::big_int: {
        // int() of the digits, which also enforces the interpreter's limit on their number.
        std::string digits(raw(t));
        return PyLong_FromString(digits.c_str(), nullptr, 10);
      }
      case tape::Kind::real: {
        // float() of the text: the interpreter's own correctly rounded conversion, which makes
        // an exponent too large for a double an infinity, as json does.
        std::string number(raw(t));
        const double v = PyOS_string_to_double(number.c_str(), nullptr, nullptr);
        if (v == -1.0 && PyErr_Occurred()) return nullptr;
        return PyFloat_FromDouble(v);
      }
      case tape::Kind::string:
        return string(t);
      case tape::Kind::array:
        return array(t.size);
      case tape::Kind::object:
        return object(t.size);
      case tape::Kind::nan:
        return constant(standard().nan);
      case tape::Kind::infinity:
        return constant(standard().infinity);
      case tape::Kind::minus_infinity:
        return constant(standard().minus_infinity);
    }
    PyErr_SetString(PyExc_SystemError, "unknown JSON token");
    return nullptr;
  }

  static PyObject* constant(const py::object& o) { return py::object(o).release().ptr(); }

  static PyObject* ascii_text(std::string_view bytes) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(bytes.size()), 127);
    if (s) std::memcpy(PyUnicode_DATA(s), bytes.data(), bytes.size());
    return s;
  }

  static PyObject* text_of_points(const std::u32string& points, uint32_t widest) {
    const auto n = static_cast<Py_ssize_t>(points.size());
    PyObject* s = PyUnicode_New(n, static_cast<Py_UCS4>(widest));
    if (!s) return nullptr;
    const int kind = PyUnicode_KIND(s);
    void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
      PyUnicode_WRITE(kind, data, i, static_cast<Py_UCS4>(points[static_cast<size_t>(i)]));
    return s;
  }

  PyObject* string(const tape::Token& t) {
    const std::string_view bytes = raw(t);
    if (t.flags == 0) return ascii_text(bytes);
    if (!(t.flags & tape::kEscaped))
      return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    const uint32_t widest = tape::decode_string(bytes, points_);
    return text_of_points(points_, widest);
  }

  // A key: the memo's text for it, made on first sight.
  PyObject* key(const tape::Token& t) {
    std::string_view bytes = raw(t);
    if (t.flags & tape::kEscaped) {
      const uint32_t widest = tape::decode_string(bytes, points_);
      tape::encode_points(points_, scratch_);
      const uint64_t hash = KeyMemo::hash_of(scratch_);
      if (PyObject* kept = memo_.find(scratch_, hash)) return Py_NewRef(kept);
      PyObject* s = text_of_points(points_, widest);
      if (!s) return nullptr;
      intern(s);
      bytes = escaped_keys_.emplace_back(scratch_);
      memo_.add(bytes, hash, Py_NewRef(s));
      return s;
    }
    const uint64_t hash = KeyMemo::hash_of(bytes);
    if (PyObject* kept = memo_.find(bytes, hash)) return Py_NewRef(kept);
    PyObject* s = string(t);
    if (!s) return nullptr;
    intern(s);
    memo_.add(bytes, hash, Py_NewRef(s));
    return s;
  }

  // A key is made the interpreter's interned text of its value, which the readers' own
  // interned key names then find by identity in every lookup instead of comparing texts.
  // Only where interned texts are freed with their last reference (before 3.12, interning
  // makes them immortal): a document's keys must not outlive it.
  static void intern(PyObject*& s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_CheckExact(s)) PyUnicode_InternInPlace(&s);
#else
    (void)s;
#endif
  }

  PyObject* array(uint32_t size) {
    PyObject* list = PyList_New(size);
    if (!list) return nullptr;
    for (uint32_t i = 0; i < size; ++i) {
      PyObject* item = value();
      if (!item) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, i, item);
    }
    return list;
  }

  PyObject* object(uint32_t size) {
    // Grown key by key as json grows its dicts: a dict made for its size at once would take
    // the general table layout, half as large again as the one for text keys.
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (uint32_t i = 0; i < size; ++i) {
      PyObject* k = key(tokens_[next_++]);
      PyObject* v = k ? value() : nullptr;
      // A repeated key keeps its first place and takes the last value, as in json's dict.
      const int failed = v ? PyDict_SetItem(dict, k, v) : -1;
      Py_XDECREF(k);
      Py_XDECREF(v);
      if (failed) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
    return dict;
  }

  std::string_view text_;
  const std::vector<tape::Token>& tokens_;
  size_t next_ = 0;
  KeyMemo memo_;
  std::deque<std::string> escaped_keys_;  // the bytes that memo_ keys escaped keys by
  std::u32string points_;
  std::string scratch_;
};

bool default_encoding_is_utf8() {
  py::object name = mod("locale").attr("getpreferredencoding")(false);
  return mod("codecs").attr("lookup")(name).attr("name").cast<std::string>() == "utf-8";
}

}  // namespace

void remember_standard() { (void)standard(); }

bool is_standard(py::handle module) {
  const Standard& s = standard();
  if (!module.is(s.module)) return false;
  PyObject* d = PyModule_GetDict(module.ptr());
  if (!d) {
    PyErr_Clear();
    return false;
  }
  // Borrowed lookups: nothing here runs Python code.
  return PyDict_GetItemString(d, "load") == s.load.ptr() &&
         PyDict_GetItemString(d, "loads") == s.loads.ptr() &&
         PyDict_GetItemString(d, "_default_decoder") == s.decoder.ptr();
}

py::object loads(std::string_view text) {
  (void)standard();
  std::vector<tape::Token> tokens;
  const size_t bound = depth_bound();
  bool scanned;
  {
    py::gil_scoped_release nogil;
    scanned = tape::scan(text, bound, tokens);
  }
  if (!scanned) return py::object();
  PyObject* doc = Builder(text, tokens).document();
  if (!doc) {
    // Too many digits for int(), no memory: the standard library meets the same and says so.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(doc);
}

py::object load_file(py::handle path) {
  py::object data;
  try {
    if (!default_encoding_is_utf8()) return py::object();
    data = read_file(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
  if (!PyBytes_Check(data.ptr())) return py::object();
  return loads(std::string_view(PyBytes_AS_STRING(data.ptr()),
                                static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))));
}

}  // namespace glue::json
