// torvane.log.colour: the terminal colour vocabulary (Palette and its three enumerations of ANSI
// SGR sequences) and the formatters that colour a log line's message text.
#include <Python.h>

#include "glue/calls.hpp"
#include "glue/glue.hpp"
#include "torvane/log/colouring.hpp"

namespace py = pybind11;
namespace tl = torvane::log;

namespace {

// The module's dict: Palette, Style and the colour enumerations are looked up there at call
// time, as the bodies of Python methods would find them.
PyObject* g_globals = nullptr;
// The formatter classes and methods, for the native colouring step.
tl::ColourClasses g_classes;

py::object reset_value() {
  return glue::global(g_globals, TORVANE_NAME(Style)).attr("RESET").attr("value");
}

py::object add(py::handle a, py::handle b) { return glue::steal(PyNumber_Add(a.ptr(), b.ptr())); }

[[noreturn]] void unexpected_keyword(const char* name, PyObject* keyword) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, keyword);
  throw py::error_already_set();
}

// Palette.apply(self, msg): the member's sequence, the text, then the closing reset.
py::object palette_apply(py::object self, py::object msg) {
  return add(add(tl::get_attr(self, TORVANE_NAME(value)), msg), reset_value());
}

// Palette.mix(cls, *colours): the values of the true arguments, in order, with no separator.
py::object mix_values(PyObject* const* colours, size_t n) {
  py::list values;
  for (size_t i = 0; i < n; ++i) {
    py::handle c(colours[i]);
    if (tl::truthy(c)) values.append(tl::get_attr(c, TORVANE_NAME(value)));
  }
  PyObject* r = PyUnicode_Join(py::str("").ptr(), values.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object palette_mix(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames))
    unexpected_keyword("Palette.mix", PyTuple_GET_ITEM(kwnames, 0));
  return mix_values(args + 1, nargs - 1);
}

// Palette.paint(cls, msg, *colours): `msg` itself when no colour is true; else the mix (through
// `cls`, so a subclass's mix is used), the text and the reset.
py::object palette_paint(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  PyObject* by_keyword[2];
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    // `msg` is an ordinary parameter, so it may come by keyword (and then no colour comes).
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, i);
      int is_msg = PyUnicode_Compare(key, TORVANE_NAME(msg)) == 0;
      if (!is_msg) unexpected_keyword("Palette.paint", key);
      if (nargs >= 2)
        glue::raise(PyExc_TypeError, "Palette.paint() got multiple values for argument 'msg'");
      by_keyword[0] = args[0];
      by_keyword[1] = args[nargs + i];
    }
    args = by_keyword;
    nargs = 2;
  }
  if (nargs < 2)
    glue::raise(PyExc_TypeError, "Palette.paint() missing 1 required positional argument: 'msg'");
  py::handle cls(args[0]), msg(args[1]);
  bool any = false;
  for (size_t i = 2; i < nargs && !any; ++i) any = tl::truthy(args[i]);
  if (!any) return py::reinterpret_borrow<py::object>(msg);
  py::object mix = tl::get_attr(cls, TORVANE_NAME(mix));
  PyObject* prefix = PyObject_Vectorcall(mix.ptr(), args + 2, nargs - 2, nullptr);
  if (!prefix) throw py::error_already_set();
  return add(add(py::reinterpret_steal<py::object>(prefix), msg), reset_value());
}

// ColourizingFormatter.formatMessage(self, record): colour the message part, then fill the line
// with the next formatMessage in the MRO (the framework's own for every class of this package).
py::object format_message(py::object self, py::object record) {
  tl::apply_colour(g_classes, self, record);
  return tl::super_format_message(g_classes.colourizing, self, record);
}

}  // namespace

GLUE_MODULE(colour, m) {
  glue::init(m);
  // Taken now, while they are the framework's own: taken at the first record, a replacement
  // made before it would pass for the original.
  tl::logging_originals();
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  g_classes.globals = g_globals;
  m.attr("enum") = glue::mod("enum");
  m.attr("logging") = glue::mod("logging");
  py::object Enum = glue::mod("enum").attr("Enum");
  py::object logging = glue::mod("logging");

  // A plain mixin: no __new__ or __init__, so the enumerations' members stay plain objects and
  // their values the escape texts (a mixin with a constructor would become the data type).
  glue::ClassBuilder palette(m, "Palette");
  palette.def("apply", tl::one_param("Palette.apply", "msg", palette_apply));
  palette.def_classmethod("mix", glue::raw(palette_mix, "(cls, *colours)"));
  palette.def_classmethod("paint", glue::raw(palette_paint, "(cls, msg, *colours)"));
  py::object Palette = palette.build();
  g_classes.paint = py::object(Palette.attr("__dict__")["paint"]).release().ptr();
  Palette.attr("__dict__")["mix"].attr("__func__").attr("__doc__") =
      "\n        mixes multiple colors together and return one color code\n        ";

  auto esc = [](const std::string& code) { return py::str("\x1b[" + code + "m"); };
  {
    glue::ClassBuilder b(m, "Style", py::make_tuple(Palette, Enum));
    b.attr("BOLD", esc("1")).attr("LIGHT", esc("2"));
    b.attr("RESET", py::str("\x1b[0m\x1b[39m"));
    b.build();
  }
  static const char* names[] = {
      "BLACK",        "RED",           "GREEN",       "YELLOW",         "BLUE",
      "MAGENTA",      "CYAN",          "WHITE",       "BRIGHT_BLACK",   "BRIGHT_RED",
      "BRIGHT_GREEN", "BRIGHT_YELLOW", "BRIGHT_BLUE", "BRIGHT_MAGENTA", "BRIGHT_CYAN",
      "BRIGHT_WHITE"};
  for (int background = 0; background < 2; ++background) {
    glue::ClassBuilder b(m, background ? "BgColour" : "FgColour", py::make_tuple(Palette, Enum));
    for (int i = 0; i < 16; ++i) {
      int code = (i < 8 ? 30 + i : 90 + i - 8) + (background ? 10 : 0);
      b.attr(names[i], esc(std::to_string(code)));
    }
    b.build();
  }

  {
    glue::ClassBuilder b(m, "ColourizingFormatter", py::make_tuple(logging.attr("Formatter")));
    b.def("formatMessage",
          tl::one_param("ColourizingFormatter.formatMessage", "record", format_message));
    b.def("_apply_colour",
          tl::one_param("ColourizingFormatter._apply_colour", "record",
                        [](py::object, py::object record) {
                          return py::bool_(tl::apply_hint_colour(g_classes, record));
                        }));
    g_classes.colourizing = b.build().ptr();
    py::object d = py::handle(g_classes.colourizing).attr("__dict__");
    g_classes.base_apply = py::object(d["_apply_colour"]).release().ptr();
    g_classes.format_message = py::object(d["formatMessage"]).release().ptr();
  }
  {
    py::object Fg = m.attr("FgColour");
    glue::FunctionInfo info{"<lambda>",
                            "ColouredLogLevelFormatter.<lambda>",
                            m.attr("__name__").cast<std::string>(),
                            "",
                            false,
                            "(msg)"};
    // The critical brush: bold, then red.
    py::object critical = glue::make_function(
        [](PyObject* const* args, size_t nargs, PyObject* kwnames) -> py::object {
          if (nargs != 1 || (kwnames && PyTuple_GET_SIZE(kwnames)))
            glue::raise(PyExc_TypeError, "<lambda>() takes 1 positional argument");
          return glue::global(g_globals, TORVANE_NAME(Palette))
              .attr("paint")(py::handle(args[0]),
                             glue::global(g_globals, TORVANE_NAME(Style)).attr("BOLD"),
                             glue::global(g_globals, TORVANE_NAME(FgColour)).attr("RED"));
        },
        info);
    py::dict table;
    table[logging.attr("DEBUG")] = Fg.attr("CYAN").attr("apply");
    table[logging.attr("WARNING")] = Fg.attr("YELLOW").attr("apply");
    table[logging.attr("ERROR")] = Fg.attr("RED").attr("apply");
    table[logging.attr("CRITICAL")] = critical;
    glue::ClassBuilder b(m, "ColouredLogLevelFormatter",
                         py::make_tuple(py::handle(g_classes.colourizing)));
    b.attr("LEVEL_MAP", table);
    b.def("_apply_colour", tl::one_param("ColouredLogLevelFormatter._apply_colour", "record",
                                         [](py::object self, py::object record) {
                                           return tl::apply_level_colour(g_classes, self, record);
                                         }));
    g_classes.level = b.build().ptr();
    g_classes.level_apply =
        py::object(py::handle(g_classes.level).attr("__dict__")["_apply_colour"]).release().ptr();
  }
}
