// The colouring step of the coloured line formatters, shared by torvane.log.colour (which
// defines the formatters) and torvane.log.threnn (whose line formatters run it for every line
// of a record without a Python call per line). Header-only; GIL held throughout.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>

#include "glue/glue.hpp"
#include "torvane/log/text_writer.hpp"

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

  py::object global(PyObject* name) const { return glue::global(globals, name); }
};

// The member of `palette` that the record's hint `attr` names in any letter case, or None. A
// record without the hint reads as "null", which names nothing.
inline py::object resolve_hint(const ColourClasses& c, py::handle record, PyObject* attr,
                               PyObject* palette) {
  py::object hint = optional_attr(record, attr);
  if (!hint) return py::none();
  py::object upper = hint.attr("upper")();
  py::object member = optional_attr(c.global(palette), upper.ptr());
  return member ? member : py::none();
}

// ColourizingFormatter._apply_colour(self, record)
inline bool apply_hint_colour(const ColourClasses& c, py::handle record) {
  py::object fg = resolve_hint(c, record, TORVANE_NAME(colour), TORVANE_NAME(FgColour));
  py::object bg = resolve_hint(c, record, TORVANE_NAME(bg_colour), TORVANE_NAME(BgColour));
  py::object st = resolve_hint(c, record, TORVANE_NAME(style), TORVANE_NAME(Style));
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

// The level's step of ColouredLogLevelFormatter._apply_colour once no hint applied:
// self.LEVEL_MAP.get(record.levelno), and that brush's text of record.message when there is one.
inline void level_brush(py::handle self, py::handle record) {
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
  if (brush.is_none()) return;
  set_attr(record, TORVANE_NAME(coloured_message), brush(get_attr(record, TORVANE_NAME(message))));
}

// ColouredLogLevelFormatter._apply_colour(self, record): the hints win; else the level's brush.
inline py::object apply_level_colour(const ColourClasses& c, py::handle self, py::handle record) {
  glue::Step base = super_step(c.level, self, TORVANE_NAME(_apply_colour), c.base_apply);
  bool hinted = base.own() ? apply_hint_colour(c, record) : truthy(glue::call(base.found, record));
  if (hinted) return py::bool_(true);
  level_brush(self, record);
  return py::bool_(false);
}

// self._apply_colour(record), the first step of the package's formatMessage: looked up once, and
// the package's own steps run here.
inline void apply_colour(const ColourClasses& c, py::handle self, py::handle record) {
  glue::Step s = glue::own_step(self, TORVANE_NAME(_apply_colour), c.level_apply, fast_paths_on());
  if (s.own())
    apply_level_colour(c, self, record);
  else if (fast_paths_on() && s.found_is(self, c.base_apply))
    apply_hint_colour(c, record);
  else
    glue::call(s.found, record);
}

// True when `Palette.paint`, with Palette as the colour module's globals name it now, is the
// palette's own. Asked at every line: the lookup and the class's cached attribute probe cost
// less than keeping the answer with the states that vouch for it. Nothing runs between the
// lookup's return and the probe, so the class found is the one the globals hold.
inline bool own_paint(const ColourClasses& c) {
  PyObject* palette = PyDict_GetItemWithError(c.globals, TORVANE_NAME(Palette));
  if (!palette && PyErr_Occurred()) throw py::error_already_set();
  return palette && c.paint && PyType_Check(palette) &&
         glue::cpython::type_lookup(reinterpret_cast<PyTypeObject*>(palette),
                                    TORVANE_NAME(paint)) == c.paint;
}

// apply_level_colour for the usual line, whose attributes are plain entries of its dictionary
// `line_dict`: the caller vouches for that, that the formatter's _apply_colour steps are the
// package's own and that its LEVEL_MAP is a dict, for as long as `still_ours()` says so. Only a
// line without colour hints, with its message and level, while the palette's paint is ours
// (which hands the message back unchanged when nothing is hinted); false, having changed
// nothing, for any other, which the general step then colours.
template <class StillOurs>
inline bool plain_level_colour(const ColourClasses& c, py::handle self, py::handle record,
                               PyObject* line_dict, StillOurs&& still_ours) {
  // Held, with its state: a lookup compares any key that is not a str through that key's own
  // __eq__, which may change the dictionary or give the record another one.
  py::object line = py::reinterpret_borrow<py::object>(line_dict);
  glue::DictState before = glue::DictState::of(line.ptr());
  for (PyObject* hint : {TORVANE_NAME(colour), TORVANE_NAME(bg_colour), TORVANE_NAME(style)}) {
    if (PyDict_GetItemWithError(line.ptr(), hint)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::object message = glue::dict_get(line.ptr(), TORVANE_NAME(message));
  py::object levelno = message ? glue::dict_get(line.ptr(), TORVANE_NAME(levelno)) : py::object();
  if (!levelno || !own_paint(c)) return false;
  // What the lookups found stands only if they ran nothing that changed what was decided.
  if (!before.current(line.ptr()) || !still_ours()) return false;
  // The rest as the general step does it, through the record's attributes: a store may release
  // a value whose finaliser runs code, and so may the brush.
  set_attr(record, TORVANE_NAME(coloured_message), message);
  level_brush(self, record);
  return true;
}

// The package's formatMessage (ColourizingFormatter's) for one line, when `format_message`, what
// self.formatMessage was found to be, is it: colour the line, then fill it with the next
// formatMessage after the colourizing class, each step looked up at its turn (the colouring may
// change what the next one finds).
class ColouredLines {
 public:
  ColouredLines(const ColourClasses& c, py::handle self, const glue::Step& format_message)
      : c_(c),
        self_(self),
        ours_(fast_paths_on() && c.format_message &&
              format_message.found_is(self, c.format_message)) {}
  explicit operator bool() const { return ours_; }
  // The line appended to `w` when the framework's formatMessage fills it natively; else its text
  // (for the caller to check and write).
  py::object write(TextWriter& w, py::handle line, FieldWriter field) const {
    apply_colour(c_, self_, line);
    glue::Step next = super_step(c_.colourizing, self_, TORVANE_NAME(formatMessage),
                                 logging_originals().formatter_format_message);
    if (!next.own()) return glue::call(next.found, line);
    StandardFormatMessage standard(self_);
    if (!standard.writable()) return standard(line);
    standard.write(w, line, field);
    return py::object();
  }

 private:
  const ColourClasses& c_;
  py::handle self_;
  bool ours_;
};

}  // namespace torvane::log
