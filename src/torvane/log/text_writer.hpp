// The text of a log line, written natively: a writer that builds one str from pieces, a
// percent-style format split once into its fields, and the framework's formatMessage done with
// them while the style is the framework's own. Header-only, shared by the logging modules.
//
// Every function here requires the GIL.
#pragma once

#include <Python.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "glue/calls.hpp"
#include "glue/cpython.hpp"
#include "glue/glue.hpp"
#include "torvane/log/logging_state.hpp"

namespace torvane::log {
namespace py = pybind11;

// A text built piece by piece, made into one str at the end: the lines of a record are written
// straight into it, with no str object per field or line. While every piece is ASCII (the usual
// log line) the bytes go into a plain buffer; the first other character moves what is there into
// the interpreter's text writer, which takes the rest.
class TextWriter {
 public:
  // The buffer of the last writer of this thread is taken over: formatting a record then
  // allocates nothing. A writer made while another is in use (a field's text that logs) finds
  // none and makes its own.
  TextWriter() {
    Spare& s = spare();
    if (s.data) {
      buf_ = s.data;
      cap_ = s.capacity;
      s.data = nullptr;
    } else {
      cap_ = 512;
      buf_ = static_cast<char*>(std::malloc(cap_));
      if (!buf_) throw std::bad_alloc();
    }
  }
  ~TextWriter() {
    Spare& s = spare();
    if (!s.data && cap_ <= kKeep) {
      s.data = buf_;
      s.capacity = cap_;
    } else {
      std::free(buf_);
    }
  }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // What the caller's field writer keeps for the pieces of this one text (null: nothing).
  void* context = nullptr;
  // Which of the caller's lines is being written (for its errors).
  Py_ssize_t lines = 0;

  // Each returns false with the error set.
  bool str(PyObject* text) {
    if (!wide_ && PyUnicode_IS_ASCII(text)) {
      put(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text)),
          static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
      return true;
    }
    return widen() && w_.str(text) == 0;
  }
  bool ascii(const char* text, Py_ssize_t n) {
    if (!wide_) {
      put(text, static_cast<size_t>(n));
      return true;
    }
    return w_.ascii(text, n) == 0;
  }
  // text[start:end] of an exact str.
  bool substring(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    if (start >= end) return true;
    if (!wide_ && PyUnicode_IS_ASCII(text)) {
      put(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text)) + start,
          static_cast<size_t>(end - start));
      return true;
    }
    return widen() && w_.substring(text, start, end) == 0;
  }
  bool ch(Py_UCS4 c) {
    if (!wide_ && c < 128) {
      if (len_ == cap_) grow(1);
      buf_[len_++] = static_cast<char>(c);
      return true;
    }
    return widen() && w_.ch(c) == 0;
  }

  // str(value), as "%s" % value writes it: exact texts and ints directly, anything else through
  // its own str().
  bool text_of(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return str(value);
    if (PyLong_CheckExact(value)) {
      int overflow = 0;
      long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (!overflow && !(n == -1 && PyErr_Occurred())) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        return ascii(buf, r.ptr - buf);
      }
      PyErr_Clear();
    }
    PyObject* s = PyObject_Str(value);
    if (!s) return false;
    bool ok = str(s);
    Py_DECREF(s);
    return ok;
  }

  // The text written so far; the writer is spent. New reference, or null with the error set.
  PyObject* finish() {
    if (wide_) return w_.finish();
    PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(len_), 127);
    if (r) std::memcpy(PyUnicode_1BYTE_DATA(r), buf_, len_);
    return r;
  }

 private:
  void put(const char* p, size_t n) {
    if (cap_ - len_ < n) grow(n);
    char* to = buf_ + len_;
    // Most pieces are a few characters: copied here rather than through a library call.
    if (n <= 16)
      for (size_t i = 0; i < n; ++i) to[i] = p[i];
    else
      std::memcpy(to, p, n);
    len_ += n;
  }
  void grow(size_t more) {
    size_t cap = cap_ * 2;
    while (cap - len_ < more) cap *= 2;
    char* p = static_cast<char*>(std::realloc(buf_, cap));
    if (!p) throw std::bad_alloc();
    buf_ = p;
    cap_ = cap;
  }

  // From here on everything goes through the interpreter's writer, the ASCII so far first.
  bool widen() {
    if (wide_) return true;
    if (w_.start() < 0) return false;
    wide_ = true;
    return len_ == 0 || w_.ascii(buf_, static_cast<Py_ssize_t>(len_)) == 0;
  }

  struct Spare {
    char* data = nullptr;
    size_t capacity = 0;
    ~Spare() { std::free(data); }
  };
  static constexpr size_t kKeep = 1 << 16;  // a larger buffer goes back to the system
  static Spare& spare() {
    thread_local Spare buffer;
    return buffer;
  }

  char* buf_ = nullptr;
  size_t len_ = 0, cap_ = 0;
  glue::cpython::UnicodeWriter w_;  // takes over from the first character that is not ASCII
  bool wide_ = false;
};

// Writes str(value) of one field into a TextWriter; a module passes its own to write the text
// of its own types natively (false with the error set).
using FieldWriter = bool (*)(TextWriter&, PyObject* value);

inline bool write_text_of(TextWriter& w, PyObject* value) { return w.text_of(value); }

// A percent-style format made only of "%(name)s" fields, "%%" and plain text (every line format
// of this package), split once into its pieces. Filling it gives what `fmt % values` gives: the
// text form of each named value, a KeyError for a missing one; the keys are interned once
// instead of being cut out of the format and hashed again for every line.
class PercentFormat {
 public:
  // The pieces of `fmt`, or null when it uses anything else (flags, widths, other conversions).
  // The last few formats are kept, by identity (each entry holds its format alive, so an
  // address never names another text); shared, so that evicting one never pulls it from under
  // a caller still filling lines with it.
  static std::shared_ptr<const PercentFormat> of(PyObject* fmt) {
    // Never destroyed: its entries hold Python objects, which must not be released after the
    // interpreter has gone.
    static auto& known = *new std::vector<std::shared_ptr<const PercentFormat>>();
    static size_t next = 0;
    for (const auto& f : known)
      if (f->fmt_ == fmt) return f->simple_ ? f : nullptr;
    std::shared_ptr<const PercentFormat> f(new PercentFormat(fmt));
    if (known.size() < 16) {
      known.push_back(f);
    } else {
      known[next] = f;
      next = (next + 1) % known.size();
    }
    return f->simple_ ? f : nullptr;
  }

  ~PercentFormat() {
    for (const Piece& p : pieces_) Py_XDECREF(p.text);
    Py_DECREF(fmt_);
  }
  PercentFormat(const PercentFormat&) = delete;
  PercentFormat& operator=(const PercentFormat&) = delete;

  // Appends what apply(values) gives to `w`, for a dict of values; false with the error set
  // (a missing field is the KeyError that apply raises).
  bool write(TextWriter& w, PyObject* values, FieldWriter field) const {
    for (const Piece& p : pieces_)
      if (!write_piece(w, p, values, field)) return false;
    return true;
  }

  // New reference, or null with the error set.
  PyObject* apply(PyObject* values) const {
    PyObject* parts = PyList_New(static_cast<Py_ssize_t>(pieces_.size()));
    if (!parts) return nullptr;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& p = pieces_[i];
      PyObject* out;
      if (!p.key) {
        out = Py_NewRef(p.text);
      } else {
        PyObject* v;
        if (PyDict_CheckExact(values)) {
          v = PyDict_GetItemWithError(values, p.text);
          if (!v && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, p.text);
          Py_XINCREF(v);
        } else {
          v = PyObject_GetItem(values, p.text);
        }
        out = v ? PyObject_Str(v) : nullptr;
        Py_XDECREF(v);
      }
      if (!out) {
        Py_DECREF(parts);
        return nullptr;
      }
      PyList_SET_ITEM(parts, static_cast<Py_ssize_t>(i), out);
    }
    PyObject* r = PyUnicode_Join(glue::interned<"">(), parts);
    Py_DECREF(parts);
    return r;
  }

 private:
  struct Piece {
    PyObject* text;  // literal text, or the field name when `key`
    bool key;
  };

  // One piece: its literal text, or the field looked up in `values` and written.
  static bool write_piece(TextWriter& w, const Piece& p, PyObject* values, FieldWriter field) {
    if (!p.key) return w.str(p.text);
    PyObject* v = PyDict_GetItemWithError(values, p.text);
    if (!v) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, p.text);
      return false;
    }
    // A strong reference: str() of one value may run code that changes the record.
    Py_INCREF(v);
    bool ok = field(w, v);
    Py_DECREF(v);
    return ok;
  }

  explicit PercentFormat(PyObject* fmt) : fmt_(Py_NewRef(fmt)) {
    simple_ = PyUnicode_CheckExact(fmt);
    Py_ssize_t n = simple_ ? PyUnicode_GET_LENGTH(fmt) : 0, start = 0, i = 0;
    std::vector<Py_UCS4> literal;
    auto flush = [&] {
      if (literal.empty()) return;
      pieces_.push_back({PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, literal.data(),
                                                   static_cast<Py_ssize_t>(literal.size())),
                         false});
      literal.clear();
    };
    while (simple_ && i < n) {
      Py_UCS4 c = PyUnicode_READ_CHAR(fmt, i);
      if (c != '%') {
        literal.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 < n && PyUnicode_READ_CHAR(fmt, i + 1) == '%') {
        literal.push_back('%');
        i += 2;
        continue;
      }
      if (i + 1 >= n || PyUnicode_READ_CHAR(fmt, i + 1) != '(') {
        simple_ = false;
        break;
      }
      start = i + 2;
      Py_ssize_t close = start;
      while (close < n && PyUnicode_READ_CHAR(fmt, close) != ')' &&
             PyUnicode_READ_CHAR(fmt, close) != '(')
        ++close;
      // "%(name)s" only; nested parentheses and anything after ")" but "s" take the slow path.
      if (close + 1 >= n || PyUnicode_READ_CHAR(fmt, close) != ')' ||
          PyUnicode_READ_CHAR(fmt, close + 1) != 's') {
        simple_ = false;
        break;
      }
      flush();
      PyObject* key = PyUnicode_Substring(fmt, start, close);
      if (!key) {
        PyErr_Clear();
        simple_ = false;
        break;
      }
      PyUnicode_InternInPlace(&key);
      pieces_.push_back({key, true});
      i = close + 2;
    }
    if (simple_) flush();
    for (const Piece& p : pieces_)
      if (!p.text) simple_ = false;
    if (PyErr_Occurred()) PyErr_Clear();
  }

  PyObject* fmt_;  // kept alive, so that its address names it for the life of the process
  std::vector<Piece> pieces_;
  bool simple_ = false;
};

// logging.Formatter.formatMessage(formatter, record), that is self._style.format(record), for
// the lines of one record. When the style is the framework's percent style this is
// `_fmt % record.__dict__` (with the style's defaults merged in), done in one C call instead of
// three Python frames; the style is read once per record, not once per line.
class StandardFormatMessage {
 public:
  explicit StandardFormatMessage(py::handle formatter) {
    const LoggingOriginals& o = logging_originals();
    style_ = get_attr(formatter, TORVANE_NAME(_style));
    // The framework's steps, on the style's class (the percent style's own may be replaced
    // too) and not on the instance. Each is looked up once, and what was found is what runs.
    format_ = glue::own_step(style_, TORVANE_NAME(format), o.percent_format, fast_paths_on());
    if (!format_.own()) return;
    inner_ = glue::find_step(style_, TORVANE_NAME(_format), o.percent__format);
    native_ = inner_.own();
    if (!native_) return;
    fmt_ = get_attr(style_, TORVANE_NAME(_fmt));
    compiled_ = PercentFormat::of(fmt_.ptr());
    defaults_ = optional_attr(style_, TORVANE_NAME(_defaults));
    if (defaults_ && defaults_.is_none()) defaults_ = py::object();
  }

  // True when write() can fill lines: the framework's percent style with a format of plain
  // "%(name)s" fields, and defaults that are none or a dict. The defaults are read at every
  // line, as the style reads them: their contents may change in place.
  bool writable() const {
    return native_ && compiled_ && (!defaults_ || PyDict_CheckExact(defaults_.ptr()));
  }

  // Appends what operator()(record) gives to `w`; only when writable().
  void write(TextWriter& w, py::handle record, FieldWriter field) const {
    py::object values = get_attr(record, TORVANE_NAME(__dict__));
    if (!PyDict_CheckExact(values.ptr())) {
      py::object text = (*this)(record);
      if (!w.str(text.ptr())) throw py::error_already_set();
      return;
    }
    write_dict(w, values.ptr(), field);
  }

  // The same for a record whose `__dict__` is known to be `values` (an exact dict). The
  // dictionary is held for the whole line, as `_fmt % values` holds it: the str() of a field may
  // give the record another one and drop the last other reference to this one.
  void write_dict(TextWriter& w, PyObject* values, FieldWriter field) const {
    py::object held = py::reinterpret_borrow<py::object>(values);
    if (defaults_ && PyDict_GET_SIZE(defaults_.ptr()) > 0)
      held = glue::steal(PyNumber_Or(defaults_.ptr(), values));
    if (!compiled_->write(w, held.ptr(), field)) raise_field_error();
  }

  py::object operator()(py::handle record) const {
    if (!format_.own()) return glue::call(format_.found, record);
    if (!native_) {
      // The framework's format around a _format of another: its error turned as format turns it.
      if (PyObject* r = PyObject_CallOneArg(inner_.found.ptr(), record.ptr()))
        return py::reinterpret_steal<py::object>(r);
      raise_field_error();
    }
    py::object values = get_attr(record, TORVANE_NAME(__dict__));
    if (defaults_ && truthy(defaults_)) values = defaults_ | values;
    PyObject* r =
        compiled_ ? compiled_->apply(values.ptr()) : PyNumber_Remainder(fmt_.ptr(), values.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    raise_field_error();
  }

 private:
  // The error set by filling the format, as the framework's style reports a missing field.
  [[noreturn]] static void raise_field_error() {
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      py::error_already_set e;
      std::string text = py::str(e.value()).cast<std::string>();
      glue::raise(PyExc_ValueError, "Formatting field not found in record: " + text);
    }
    throw py::error_already_set();
  }

  py::object style_, fmt_, defaults_;
  glue::Step format_, inner_;  // the style's format and _format, as found
  std::shared_ptr<const PercentFormat> compiled_;
  bool native_ = false;
};

inline py::object standard_format_message(py::handle formatter, py::handle record) {
  return StandardFormatMessage(formatter)(record);
}

// The next `formatMessage` after `after` in type(self).__mro__, as super(after, self) finds it,
// run natively when it is the framework's own.
inline py::object super_format_message(py::handle after, py::handle self, py::handle record) {
  glue::Step next = super_step(after.ptr(), self, TORVANE_NAME(formatMessage),
                               logging_originals().formatter_format_message);
  if (next.own()) return standard_format_message(self, record);
  return glue::call(next.found, record);
}

}  // namespace torvane::log
