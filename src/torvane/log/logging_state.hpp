// What the logging modules (torvane.log.colour and torvane.log.threnn) ask of the interpreter's
// state before a native step stands in for a framework step: the framework's own functions as
// they were at import, how a type keeps its instances' attributes, and what super() finds.
// Header-only: each module gets its own copy of the cached objects.
//
// Every function here requires the GIL.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "glue/attr_state.hpp"
#include "glue/calls.hpp"
#include "glue/cpython.hpp"
#include "glue/glue.hpp"
#include "torvane/log/fast_paths.hpp"

namespace torvane::log {
namespace py = pybind11;

using glue::get_attr;
using glue::one_param;
using glue::optional_attr;
using glue::set_attr;
using glue::Signature;
using glue::truthy;
using glue::with_signature;

// A type whose instances keep the named attributes in their dictionary and nothing else: the
// ordinary attribute lookup and assignment, and none of the names found on the type. Reading
// or writing such an attribute is then a dictionary operation.
inline bool plain_attrs(PyTypeObject* t, std::initializer_list<PyObject*> names) {
  if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr)
    return false;
  for (PyObject* name : names)
    if (glue::cpython::type_lookup(t, name)) return false;
  return true;
}

// What super(after, self).<name> finds before binding: the first class after `after` in
// type(self).__mro__ whose dictionary holds `name`, its entry (a strong reference), or null.
// The MRO is held while it is walked: a lookup compares keys that are not str through their own
// __eq__, which may give the class new bases.
inline py::object next_in_mro(PyObject* after, py::handle self, PyObject* name) {
  py::object mro = py::reinterpret_borrow<py::object>(Py_TYPE(self.ptr())->tp_mro);
  Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro.ptr()) : 0, i = 0;
  while (i < n && PyTuple_GET_ITEM(mro.ptr(), i) != after) ++i;
  for (++i; i < n; ++i) {
    // (Static built-in types keep no tp_dict of their own from 3.12 on; none defines these.)
    PyObject* d = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i))->tp_dict;
    if (py::object f = d ? glue::dict_get(d, name) : py::object()) return f;
  }
  return py::object();
}

// True when super(after, self).<name> is `func`. For a decision kept in a plan, with the states
// that vouch for it; a caller that goes on to call the step asks super_step instead.
inline bool next_is(PyObject* after, py::handle self, PyObject* name, PyObject* func) {
  return next_in_mro(after, self, name).ptr() == func;
}

// super(after, self).<name>, looked up once, for a step whose compiled body is `func`: ours
// (the caller runs the body), or what the lookup found, bound as super() binds it, which the
// caller calls. With the log line's fast paths off, super() itself.
inline glue::Step super_step(PyObject* after, py::handle self, PyObject* name, PyObject* func) {
  auto plain = [&] { return glue::Step{glue::super_attr(after, self, PyUnicode_AsUTF8(name))}; };
  if (!fast_paths_on()) return plain();
  py::object found = next_in_mro(after, self, name);
  if (found.ptr() == func) return glue::Step{};
  if (!found) return plain();  // super's own answer: an attribute of super, or its error
  descrgetfunc get = Py_TYPE(found.ptr())->tp_descr_get;
  if (!get) return glue::Step{std::move(found)};
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
  return glue::Step{glue::steal(get(found.ptr(), self.ptr(), type))};
}

// The logging framework's own implementations that the native paths stand in for; kept so that
// an override (subclass, instance or monkeypatch) is seen and then called instead.
struct LoggingOriginals {
  PyObject* formatter_format_message;  // logging.Formatter.formatMessage
  PyObject* percent_style;             // logging.PercentStyle
  PyObject* percent_format;            // logging.PercentStyle.format
  PyObject* percent__format;           // logging.PercentStyle._format
  PyObject* percent_uses_time;         // logging.PercentStyle.usesTime
};

inline const LoggingOriginals& logging_originals() {
  static const LoggingOriginals o = [] {
    py::module_ logging = glue::mod("logging");
    py::object style = logging.attr("PercentStyle");
    auto keep = [](py::object x) { return x.release().ptr(); };  // kept for the process
    return LoggingOriginals{
        keep(logging.attr("Formatter").attr("__dict__")["formatMessage"]),
        keep(style),
        keep(style.attr("__dict__")["format"]),
        keep(style.attr("__dict__")["_format"]),
        keep(style.attr("__dict__")["usesTime"]),
    };
  }();
  return o;
}

// PyType lookup of `name` along the MRO (borrowed, or null).
inline PyObject* type_lookup(PyObject* type, PyObject* name) {
  return glue::cpython::type_lookup(reinterpret_cast<PyTypeObject*>(type), name);
}

}  // namespace torvane::log
