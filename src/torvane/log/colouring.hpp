// The colouring step of the coloured line formatters, shared by torvane.log.colour (which
// defines the formatters) and torvane.log.threnn (whose line formatters run it for every line
// of a record without a Python call per line). Header-only; GIL held throughout.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>

#include "glue/glue.hpp"
#include "torvane/log/log_support.hpp"

namespace torvane::log {

// The objects of torvane.log.colour that the colouring step needs; filled when the module that
// uses them is imported (the classes live as long as their module).
struct ColourClasses {
  PyObject* globals = nullptr;         // torvane.log.colour's __dict__ (palette lookups)
  PyObject* colourizing = nullptr;     // ColourizingFormatter
  PyObject* level = nullptr;           // ColouredLogLevelFormatter
  PyObject* format_message = nullptr;  // ColourizingFormatter.formatMessage
  PyObject* base_apply = nullptr;      // ColourizingFormatter._apply_colour
  PyObject* level_apply = nullptr;     // ColouredLogLevelFormatter._apply_colour
  PyObject* paint = nullptr;           // Palette.paint (the classmethod object)

  py::object global(PyObject* name) const {
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (!v) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
      throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
  }
  py::object global(const char* name) const {
    PyObject* v = PyDict_GetItemString(globals, name);
    if (!v) glue::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
  }
};

// The member of `palette` that the record's hint `attr` names in any letter case, or None. A
// record without the hint reads as "null", which names nothing.
inline py::object resolve_hint(const ColourClasses& c, py::handle record, PyObject* attr,
                               const char* palette) {
  py::object hint = optional_attr(record, attr);
  if (!hint) return py::none();
  py::object upper = hint.attr("upper")();
  py::object member = optional_attr(c.global(palette), upper.ptr());
  return member ? member : py::none();
}

// ColourizingFormatter._apply_colour(self, record)
inline bool apply_hint_colour(const ColourClasses& c, py::handle record) {
  py::object fg = resolve_hint(c, record, TORVANE_NAME(colour), "FgColour");
  py::object bg = resolve_hint(c, record, TORVANE_NAME(bg_colour), "BgColour");
  py::object st = resolve_hint(c, record, TORVANE_NAME(style), "Style");
  py::object message = get_attr(record, TORVANE_NAME(message));
  bool hinted = !fg.is_none() || !bg.is_none() || !st.is_none();
  py::object palette = c.global(TORVANE_NAME(Palette));
  // Without a resolved hint our own paint() hands the message back unchanged, so the call is
  // skipped; a paint put in its place is called as always.
  bool own_paint = fast_paths_on() && c.paint && PyType_Check(palette.ptr()) &&
                   glue::cpython::type_lookup(reinterpret_cast<PyTypeObject*>(palette.ptr()),
                                              TORVANE_NAME(paint)) == c.paint;
  py::object coloured = hinted || !own_paint ? palette.attr("paint")(message, fg, bg, st) : message;
  set_attr(record, TORVANE_NAME(coloured_message), coloured);
  return hinted;
}

// ColouredLogLevelFormatter._apply_colour(self, record): the hints win; else the level's brush.
inline py::object apply_level_colour(const ColourClasses& c, py::handle self, py::handle record) {
  py::handle cls(c.level);
  bool hinted;
  PyObject* base = nullptr;
  PyObject* mro = reinterpret_cast<PyTypeObject*>(Py_TYPE(self.ptr()))->tp_mro;
  Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
  while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
  for (++i; i < n && !base; ++i) {
    // (Static built-in types keep no tp_dict of their own from 3.12 on; none of them defines it.)
    PyObject* d = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    base = d ? PyDict_GetItemWithError(d, TORVANE_NAME(_apply_colour)) : nullptr;
    if (!base && PyErr_Occurred()) throw py::error_already_set();
  }
  if (base == c.base_apply && fast_paths_on())
    hinted = apply_hint_colour(c, record);
  else
    hinted = truthy(glue::super_attr(cls, self, "_apply_colour")(record));
  if (hinted) return py::bool_(true);
  py::object table = get_attr(self, TORVANE_NAME(LEVEL_MAP));
  py::object levelno = get_attr(record, TORVANE_NAME(levelno));
  py::object brush;
  if (PyDict_CheckExact(table.ptr())) {
    PyObject* b = PyDict_GetItemWithError(table.ptr(), levelno.ptr());
    if (!b && PyErr_Occurred()) throw py::error_already_set();
    brush = b ? py::reinterpret_borrow<py::object>(b) : py::none();
  } else {
    brush = table.attr("get")(levelno);
  }
  if (brush.is_none()) return py::bool_(false);
  set_attr(record, TORVANE_NAME(coloured_message), brush(get_attr(record, TORVANE_NAME(message))));
  return py::bool_(false);
}

// True when `Palette.paint`, with Palette as the colour module's globals name it now, is the
// palette's own. Kept with the states of those globals and of the class, so that it is asked
// once, not for every line, and any replacement is seen at the next line.
inline bool own_paint(const ColourClasses& c) {
  struct Answer {
    DictState globals;
    TypeState palette_type;
    py::object palette;  // held, so that its address names it
    bool own = false;
  };
  // Never destroyed: it holds a Python object, which must not be released after the
  // interpreter has gone.
  static Answer& known = *new Answer();
  if (known.palette && known.globals.current(c.globals) &&
      known.palette_type.current(reinterpret_cast<PyTypeObject*>(known.palette.ptr())))
    return known.own;
  PyObject* palette = PyDict_GetItemWithError(c.globals, TORVANE_NAME(Palette));
  if (!palette && PyErr_Occurred()) throw py::error_already_set();
  bool own = palette && c.paint && PyType_Check(palette) &&
             glue::cpython::type_lookup(reinterpret_cast<PyTypeObject*>(palette),
                                        TORVANE_NAME(paint)) == c.paint;
  if (own) {
    // Swapped whole: the old answer's class is released once the new one is in place.
    Answer old =
        std::exchange(known, Answer{DictState::of(c.globals),
                                    TypeState::of(reinterpret_cast<PyTypeObject*>(palette)),
                                    py::reinterpret_borrow<py::object>(palette), true});
  }
  return own;
}

// apply_level_colour for the usual line, read straight from its attribute dictionary `line`:
// the caller vouches that the line's attributes are plain entries of it, that the formatter's
// _apply_colour steps are the package's own and that `level_map` is its LEVEL_MAP. Only a line
// without colour hints, with its message and level, while the palette's paint is ours (which
// hands the message back unchanged when nothing is hinted); false, having changed nothing, for
// any other, which the general step then colours.
inline bool plain_level_colour(const ColourClasses& c, PyObject* level_map, PyObject* line) {
  for (PyObject* hint : {TORVANE_NAME(colour), TORVANE_NAME(bg_colour), TORVANE_NAME(style)}) {
    if (PyDict_GetItemWithError(line, hint)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyObject* message = PyDict_GetItemWithError(line, TORVANE_NAME(message));
  PyObject* levelno = message ? PyDict_GetItemWithError(line, TORVANE_NAME(levelno)) : nullptr;
  if (!levelno) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  if (!PyDict_CheckExact(level_map) || !own_paint(c)) return false;
  // Strong references: storing into the line, or the brush, may drop the line's own.
  py::object text = py::reinterpret_borrow<py::object>(message);
  py::object level = py::reinterpret_borrow<py::object>(levelno);
  if (PyDict_SetItem(line, TORVANE_NAME(coloured_message), text.ptr()) < 0)
    throw py::error_already_set();
  PyObject* brush = PyDict_GetItemWithError(level_map, level.ptr());
  if (!brush) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
  }
  if (brush == Py_None) return true;
  py::object paint = py::reinterpret_borrow<py::object>(brush);
  PyObject* coloured = PyObject_CallOneArg(paint.ptr(), text.ptr());
  if (!coloured) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(coloured);
  if (PyDict_SetItem(line, TORVANE_NAME(coloured_message), coloured) < 0)
    throw py::error_already_set();
  return true;
}

// formatMessage of a coloured line formatter for the lines of one record: when the formatter's
// formatMessage, _apply_colour and the formatMessage after ColourizingFormatter are all the
// package's and the framework's own, colour and fill each line here; else null.
class ColouredLines {
 public:
  ColouredLines(const ColourClasses& c, py::handle self) : c_(c), self_(self) {
    if (!c.format_message || !method_is(self, TORVANE_NAME(formatMessage), c.format_message) ||
        !method_is(self, TORVANE_NAME(_apply_colour), c.level_apply))
      return;
    PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != c.colourizing) ++i;
    for (++i; i < n; ++i) {
      PyObject* d = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
      PyObject* f = d ? PyDict_GetItemWithError(d, TORVANE_NAME(formatMessage)) : nullptr;
      if (!f && PyErr_Occurred()) throw py::error_already_set();
      if (!f) continue;
      if (f == logging_originals().formatter_format_message) standard_.emplace(self);
      break;
    }
  }
  explicit operator bool() const { return standard_.has_value(); }
  py::object operator()(py::handle line) const {
    apply_level_colour(c_, self_, line);
    return (*standard_)(line);
  }
  bool writable() const { return standard_ && standard_->writable(); }
  // The same line appended to `w`; only when writable().
  void write(TextWriter& w, py::handle line, FieldWriter field) const {
    apply_level_colour(c_, self_, line);
    standard_->write(w, line, field);
  }

 private:
  const ColourClasses& c_;
  py::handle self_;
  std::optional<StandardFormatMessage> standard_;
};

}  // namespace torvane::log
