// torvane.log.colour: the terminal colour vocabulary (Palette and its three enumerations of ANSI
// SGR sequences) and the formatters that colour a log line's message text.
#include <Python.h>

#include "glue/glue.hpp"
#include "torvane/log/log_support.hpp"

namespace py = pybind11;
namespace tl = torvane::log;

namespace {

// The module's dict: Palette, Style and the colour enumerations are looked up there at call
// time, as the bodies of Python methods would find them.
PyObject* g_globals = nullptr;
// ColourizingFormatter._apply_colour, so that the level formatter's super() call, when it
// reaches this very function, runs it without a Python round trip.
PyObject* g_base_apply_colour = nullptr;
PyObject* g_level_apply_colour = nullptr;
// The two formatter classes (they live as long as the module).
PyObject* g_colourizing = nullptr;
PyObject* g_level = nullptr;

py::object global(const char* name) {
  PyObject* v = PyDict_GetItemString(g_globals, name);
  if (!v) glue::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
  return py::reinterpret_borrow<py::object>(v);
}

py::object reset_value() { return global("Style").attr("RESET").attr("value"); }

py::object add(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void no_keywords(const char* name, PyObject* kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames))
    glue::raise(PyExc_TypeError, std::string(name) + "() got an unexpected keyword argument '" +
                                     py::str(PyTuple_GET_ITEM(kwnames, 0)).cast<std::string>() +
                                     "'");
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
  no_keywords("mix", kwnames);
  return mix_values(args + 1, nargs - 1);
}

// Palette.paint(cls, msg, *colours): `msg` itself when no colour is true; else the mix (through
// `cls`, so a subclass's mix is used), the text and the reset.
py::object palette_paint(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  no_keywords("paint", kwnames);
  if (nargs < 2)
    glue::raise(PyExc_TypeError, "paint() missing 1 required positional argument: 'msg'");
  py::handle cls(args[0]), msg(args[1]);
  bool any = false;
  for (size_t i = 2; i < nargs && !any; ++i) any = tl::truthy(args[i]);
  if (!any) return py::reinterpret_borrow<py::object>(msg);
  py::object mix = tl::get_attr(cls, TORVANE_NAME(mix));
  PyObject* prefix = PyObject_Vectorcall(mix.ptr(), args + 2, nargs - 2, nullptr);
  if (!prefix) throw py::error_already_set();
  return add(add(py::reinterpret_steal<py::object>(prefix), msg), reset_value());
}

// The member of `palette` that the record's hint `attr` names in any letter case, or None. A
// record without the hint reads as "null", which names nothing.
py::object resolve_hint(py::handle record, PyObject* attr, const char* palette) {
  py::object hint = tl::optional_attr(record, attr);
  if (!hint) return py::none();
  py::object upper = hint.attr("upper")();
  py::object member = tl::optional_attr(global(palette), upper.ptr());
  return member ? member : py::none();
}

// ColourizingFormatter._apply_colour(self, record)
bool apply_hint_colour(py::handle record) {
  py::object fg = resolve_hint(record, TORVANE_NAME(colour), "FgColour");
  py::object bg = resolve_hint(record, TORVANE_NAME(bg_colour), "BgColour");
  py::object st = resolve_hint(record, TORVANE_NAME(style), "Style");
  py::object message = tl::get_attr(record, TORVANE_NAME(message));
  bool hinted = !fg.is_none() || !bg.is_none() || !st.is_none();
  // Without a resolved hint paint() hands the message back unchanged.
  py::object coloured = hinted ? global("Palette").attr("paint")(message, fg, bg, st) : message;
  tl::set_attr(record, TORVANE_NAME(coloured_message), coloured);
  return hinted;
}

// ColouredLogLevelFormatter._apply_colour(self, record): the hints win; else the level's brush.
py::object apply_level_colour(py::handle self, py::handle record) {
  py::handle cls(g_level);
  bool hinted;
  PyObject* base = nullptr;
  PyObject* mro = reinterpret_cast<PyTypeObject*>(Py_TYPE(self.ptr()))->tp_mro;
  Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
  while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
  for (++i; i < n && !base; ++i) {
    PyObject* d = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    base = PyDict_GetItemWithError(d, TORVANE_NAME(_apply_colour));
    if (!base && PyErr_Occurred()) throw py::error_already_set();
  }
  if (base == g_base_apply_colour)
    hinted = apply_hint_colour(record);
  else
    hinted = tl::truthy(glue::super_attr(cls, self, "_apply_colour")(record));
  if (hinted) return py::bool_(true);
  py::object table = tl::get_attr(self, TORVANE_NAME(LEVEL_MAP));
  py::object levelno = tl::get_attr(record, TORVANE_NAME(levelno));
  py::object brush;
  if (PyDict_CheckExact(table.ptr())) {
    PyObject* b = PyDict_GetItemWithError(table.ptr(), levelno.ptr());
    if (!b && PyErr_Occurred()) throw py::error_already_set();
    brush = b ? py::reinterpret_borrow<py::object>(b) : py::none();
  } else {
    brush = table.attr("get")(levelno);
  }
  if (brush.is_none()) return py::bool_(false);
  tl::set_attr(record, TORVANE_NAME(coloured_message),
               brush(tl::get_attr(record, TORVANE_NAME(message))));
  return py::bool_(false);
}

// ColourizingFormatter.formatMessage(self, record): colour the message part, then fill the line
// with the next formatMessage in the MRO (the framework's own for every class of this package).
py::object format_message(py::object self, py::object record) {
  if (tl::method_is(self, TORVANE_NAME(_apply_colour), g_level_apply_colour))
    apply_level_colour(self, record);
  else if (tl::method_is(self, TORVANE_NAME(_apply_colour), g_base_apply_colour))
    apply_hint_colour(record);
  else
    tl::get_attr(self, TORVANE_NAME(_apply_colour))(record);
  return tl::super_format_message(g_colourizing, self, record);
}

}  // namespace

PYBIND11_MODULE(colour, m) {
  glue::init(m);
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  m.attr("enum") = glue::mod("enum");
  m.attr("logging") = glue::mod("logging");
  py::object Enum = glue::mod("enum").attr("Enum");
  py::object logging = glue::mod("logging");

  // A plain mixin: no __new__ or __init__, so the enumerations' members stay plain objects and
  // their values the escape texts (a mixin with a constructor would become the data type).
  glue::ClassBuilder palette(m, "Palette");
  palette.def("apply", glue::fast(palette_apply));
  palette.def_classmethod("mix", glue::raw(palette_mix));
  palette.def_classmethod("paint", glue::raw(palette_paint));
  py::object Palette = palette.build();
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
    b.def("formatMessage", glue::fast(format_message));
    b.def("_apply_colour",
          glue::fast([](py::object, py::object record) { return apply_hint_colour(record); }));
    g_colourizing = b.build().ptr();
    g_base_apply_colour =
        py::object(py::handle(g_colourizing).attr("__dict__")["_apply_colour"]).release().ptr();
  }
  {
    py::object Fg = m.attr("FgColour");
    glue::FunctionInfo info{"<lambda>", "ColouredLogLevelFormatter.<lambda>",
                            m.attr("__name__").cast<std::string>(), "", false};
    // The critical brush: bold, then red.
    py::object critical = glue::make_function(
        [](PyObject* const* args, size_t nargs, PyObject* kwnames) -> py::object {
          if (nargs != 1 || (kwnames && PyTuple_GET_SIZE(kwnames)))
            glue::raise(PyExc_TypeError, "<lambda>() takes 1 positional argument");
          return global("Palette").attr("paint")(py::handle(args[0]), global("Style").attr("BOLD"),
                                                 global("FgColour").attr("RED"));
        },
        info);
    py::dict table;
    table[logging.attr("DEBUG")] = Fg.attr("CYAN").attr("apply");
    table[logging.attr("WARNING")] = Fg.attr("YELLOW").attr("apply");
    table[logging.attr("ERROR")] = Fg.attr("RED").attr("apply");
    table[logging.attr("CRITICAL")] = critical;
    glue::ClassBuilder b(m, "ColouredLogLevelFormatter", py::make_tuple(py::handle(g_colourizing)));
    b.attr("LEVEL_MAP", table);
    b.def("_apply_colour", glue::fast([](py::object self, py::object record) {
            return apply_level_colour(self, record);
          }));
    g_level = b.build().ptr();
    g_level_apply_colour =
        py::object(py::handle(g_level).attr("__dict__")["_apply_colour"]).release().ptr();
  }
}
