// torvane.log.threnn: the screen and task-log line formatters, which give every line of a message
// its own header, and the plans that let a formatter's format run natively.
#include "torvane/log/threnn_internal.hpp"

namespace torvane::log::threnn {

namespace {

// How the formatters may read a record's (or line part's) attributes, decided per record type.
// A type whose instances keep them as plain entries of their dictionary (the ordinary attribute
// lookup and assignment, none of the names found on the type, the ordinary `__dict__`) is read
// and written there directly; any other through the ordinary attribute lookup. Kept with the
// type's stamp: a class attribute or descriptor added later, on the type or a base, is seen at
// the next access.
struct RecordPlan {
  glue::TypeState type;
  bool plain = false;     // the attributes below are plain entries of the instance dict
  bool own_iter = false;  // __iter__ is ThrennLogRecord's
};

RecordPlan record_plan(PyTypeObject* t) {
  // Where attribute states are kept only: the plan's reads and stores go straight to the instance
  // dictionary, which newer versions keep beside attribute values stored inline.
  if (!TORVANE_ATTR_STATES || !tl::fast_paths_on()) return RecordPlan{};
  static RecordPlan known[4];
  static size_t next = 0;
  for (const RecordPlan& p : known)
    if (p.type.current(t)) return p;
  RecordPlan p;
  p.type = glue::TypeState::of(t);
  if (!p.type) return RecordPlan{};
  // LogRecord's `__dict__` descriptor, which every record class inherits; LogRecord lives as
  // long as the process.
  static PyObject* dict_descriptor = nullptr;
  if (!dict_descriptor) dict_descriptor = tl::type_lookup(g.log_record, TORVANE_NAME(__dict__));
  p.plain =
      dict_descriptor && glue::cpython::type_lookup(t, TORVANE_NAME(__dict__)) == dict_descriptor &&
      tl::plain_attrs(
          t, {TORVANE_NAME(msg), TORVANE_NAME(args), TORVANE_NAME(created), TORVANE_NAME(exc_info),
              TORVANE_NAME(exc_text), TORVANE_NAME(stack_info), TORVANE_NAME(message),
              TORVANE_NAME(asctime), TORVANE_NAME(colour), TORVANE_NAME(bg_colour),
              TORVANE_NAME(style), TORVANE_NAME(levelno), TORVANE_NAME(coloured_message)});
  p.own_iter = glue::cpython::type_lookup(t, TORVANE_NAME(__iter__)) == g.record_iter;
  known[next] = p;
  next = (next + 1) % 4;
  return p;
}

// The attributes of one record or line part, read and written through its type's plan, which
// is checked at every access.
class Fields {
 public:
  explicit Fields(py::handle obj) : obj_(obj.ptr()), plan_(record_plan(Py_TYPE(obj.ptr()))) {}

  const RecordPlan& plan() const { return plan_; }
  bool holds() const { return plan_.type.current(Py_TYPE(obj_)); }

  // The dictionary that holds the attributes while the plan holds, else null.
  PyObject* dict() const {
    if (!plan_.plain || !holds()) return nullptr;
    PyObject* d = glue::instance_dict(obj_);
    return d && PyDict_CheckExact(d) ? d : nullptr;
  }

  // The dictionary is held while it is asked: a key that is not a str runs its own __eq__ in
  // the lookup, which may give the object another dictionary and drop this one.
  py::object get(PyObject* name) const {
    if (py::object d = py::reinterpret_borrow<py::object>(dict()))
      if (py::object v = glue::dict_get(d.ptr(), name)) return v;
    return get_attr(obj_, name);  // the ordinary lookup, and its error
  }

  void set(PyObject* name, py::handle value) const {
    if (py::object d = py::reinterpret_borrow<py::object>(dict())) {
      glue::check(PyDict_SetItem(d.ptr(), name, value.ptr()));
      return;
    }
    set_attr(obj_, name, value);
  }

 private:
  PyObject* obj_;
  RecordPlan plan_;
};

// `msg % args` for the usual log call, written directly: a text whose only conversions are %s,
// %d and %i (no key, flag, width or precision) and %%, with a tuple of as many exact texts and
// ints (%s of either, %d and %i of an int). New reference; null, with no error, for anything
// else, which the interpreter's `%` then formats or refuses with its own error.
PyObject* simple_percent(PyObject* msg, PyObject* args) {
  if (!PyUnicode_CheckExact(msg) || !PyTuple_CheckExact(args)) return nullptr;
  Py_ssize_t n = PyUnicode_GET_LENGTH(msg), nargs = PyTuple_GET_SIZE(args), used = 0, start = 0;
  int kind = PyUnicode_KIND(msg);
  const void* data = PyUnicode_DATA(msg);
  tl::TextWriter w;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyUnicode_READ(kind, data, i) != '%') continue;
    if (i + 1 >= n) return nullptr;
    Py_UCS4 type = PyUnicode_READ(kind, data, i + 1);
    bool ok = w.substring(msg, start, i);
    if (type == '%') {
      ok = ok && w.ch('%');
    } else {
      if ((type != 's' && type != 'd' && type != 'i') || used >= nargs) return nullptr;
      PyObject* arg = PyTuple_GET_ITEM(args, used++);
      if (PyLong_CheckExact(arg))
        ok = ok && w.text_of(arg);
      else if (type == 's' && PyUnicode_CheckExact(arg))
        ok = ok && w.str(arg);
      else
        return nullptr;
    }
    if (!ok) {
      PyErr_Clear();  // (the interpreter's `%` gives the error)
      return nullptr;
    }
    start = i + 2;
    ++i;
  }
  if (used != nargs || !w.substring(msg, start, n)) {
    PyErr_Clear();
    return nullptr;
  }
  return w.finish();
}

// msg % args, as record.getMessage does it.
py::object percent_format(py::object msg, py::handle args) {
  if (PyObject* text = simple_percent(msg.ptr(), args.ptr())) return steal(text);
  if (PyErr_Occurred()) throw py::error_already_set();
  return steal(PyNumber_Remainder(msg.ptr(), args.ptr()));
}

// record.getMessage(), inlined when it is the framework's own: str(msg), then `% args`. Each
// field is read after the step before it, as the method reads it (str() of the message may
// change the record).
py::object get_message(const Fields& rec, py::handle record) {
  glue::Step s =
      glue::own_step(record, TORVANE_NAME(getMessage), g.get_message, tl::fast_paths_on());
  if (!s.own()) return glue::call(s.found);
  py::object msg = steal(PyObject_Str(rec.get(TORVANE_NAME(msg)).ptr()));
  py::object args = rec.get(TORVANE_NAME(args));
  if (truthy(args)) msg = percent_format(msg, args);
  return msg;
}

// Whether the framework's percent style `style` (exactly that type) names the time.
bool percent_style_uses_time(py::handle style) {
  py::object fmt = get_attr(style, TORVANE_NAME(_fmt));
  py::object search = get_attr(style, TORVANE_NAME(asctime_search));
  Py_ssize_t at = PyUnicode_Find(fmt.ptr(), search.ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (at == -2) throw py::error_already_set();
  return at >= 0;
}

bool uses_time(py::handle self) {
  glue::Step s = glue::own_step(self, TORVANE_NAME(usesTime), g.uses_time, tl::fast_paths_on());
  if (!s.own()) return truthy(glue::call(s.found));
  py::object style = get_attr(self, TORVANE_NAME(_style));
  glue::Step on_style =
      glue::find_step(style, TORVANE_NAME(usesTime), tl::logging_originals().percent_uses_time);
  if (!on_style.own()) return truthy(glue::call(on_style.found));
  return percent_style_uses_time(style);
}

// A module's attribute: read from its dictionary when it is a plain module (what the attribute
// lookup finds there first), else through the lookup.
py::object module_attr(PyObject* module, PyObject* name) {
  if (PyModule_CheckExact(module)) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return get_attr(module, name);
}

// The time stamp text of the last second formatted through our converter. Records come many to
// a second and the stamp has whole seconds only, so converting each one again (a date-time
// object, its time tuple, strftime) is wasted. This relies on get_time's time tuple depending on
// the whole second alone, as a conversion to any time zone does; the key holds get_time itself,
// so a replaced function is never served an old text, and an instant within a microsecond of
// the next second (which the conversion may round up into it) is never served from the cache.
// A local time also depends on the time zone: time.tzset() replaces the time module's `tzname`
// tuple whenever it reads the zone again, so the key holds that tuple too.
struct TimeStamp {
  py::object get_time, tzname, datefmt;  // held, so that an address never names another object
  double second = 0;
  py::object text;
};

// The last stamp made, swapped whole for a new one: a thread that runs in between (releasing
// what the old one held may run code) sees either, never a mix.
std::shared_ptr<const TimeStamp>& last_stamp() {
  // Never destroyed: it holds Python objects, which must not be released after the interpreter
  // has gone.
  static auto& kept = *new std::shared_ptr<const TimeStamp>();
  return kept;
}

py::object strftime(py::handle datefmt, py::handle tt) {
  return module_attr(g_init.time_module, TORVANE_NAME(strftime))(datefmt, tt);
}

// ThrennLogFormatter.converter(self, seconds)
py::object converter(py::object, py::object seconds) {
  return call_method(global(TORVANE_NAME(get_time))(seconds), TORVANE_NAME(timetuple));
}

// The framework's formatTime with our converter, for a formatter whose formatTime and converter
// are those and a date format that is a non-empty text.
py::object own_format_time(py::object self, const Fields& rec, py::handle datefmt) {
  py::object created = rec.get(TORVANE_NAME(created));
  // The converter was found to be ours before `created` was read, as formatTime looks it up.
  if (!PyFloat_CheckExact(created.ptr())) return strftime(datefmt, converter(self, created));
  double seconds = PyFloat_AS_DOUBLE(created.ptr());
  double second = std::floor(seconds);
  bool cacheable = std::isfinite(seconds) && seconds - second < 0.999999;
  std::shared_ptr<const TimeStamp> kept = last_stamp();
  auto same_format = [&](const TimeStamp& c) {
    return c.datefmt.ptr() == datefmt.ptr() ||
           PyUnicode_Compare(c.datefmt.ptr(), datefmt.ptr()) == 0;
  };
  py::object get_time = global(TORVANE_NAME(get_time));
  py::object tzname = module_attr(g_init.time_module, TORVANE_NAME(tzname));
  if (cacheable && kept && kept->get_time.ptr() == get_time.ptr() &&
      kept->tzname.ptr() == tzname.ptr() && kept->second == second && same_format(*kept))
    return kept->text;
  py::object text = strftime(datefmt, call_method(get_time(created), TORVANE_NAME(timetuple)));
  if (cacheable) {
    auto made = std::make_shared<TimeStamp>();
    made->get_time = get_time;
    made->tzname = tzname;
    made->datefmt = py::reinterpret_borrow<py::object>(datefmt);
    made->second = second;
    made->text = text;
    std::shared_ptr<const TimeStamp> old = std::exchange(last_stamp(), std::move(made));
  }
  return text;
}

// self.formatTime(record, datefmt), with the framework's formatTime and our converter done here.
py::object format_time(py::object self, py::handle record, py::handle datefmt) {
  glue::Step s = glue::own_step(self, TORVANE_NAME(formatTime), g.format_time, tl::fast_paths_on());
  if (!s.own()) return glue::call(s.found, record, datefmt);
  // The framework's own, run as it is for a date format that is not a non-empty text.
  if (!PyUnicode_CheckExact(datefmt.ptr()) || PyUnicode_GET_LENGTH(datefmt.ptr()) == 0)
    return glue::call(g.format_time, self, record, datefmt);
  glue::Step c = glue::find_step(self, TORVANE_NAME(converter), g.converter);
  if (!c.own())
    return strftime(datefmt, glue::call(c.found, get_attr(record, TORVANE_NAME(created))));
  return own_format_time(self, Fields(record), datefmt);
}

// What format needs to know of one formatter, drawn from the state of the formatter (its type
// and its dictionary) and of its style object, and kept with their stamps: any change to
// either, or to a class on their way, is seen at the next check.
struct FormatterPlan {
  glue::AttrState self, style;
  py::object style_object;  // kept, so that its address names it while the plan lives
  bool native = false;      // false: everything through the ordinary path
  bool uses_time = false;
  bool own_time = false;  // formatTime and converter are ours and datefmt a non-empty text
  py::object datefmt;
  std::optional<tl::StandardFormatMessage> standard;  // the line filler, able to write
  bool coloured = false;  // the package's colouring step before each line
  py::object level_map;   // LEVEL_MAP, for the colouring step

  bool holds(PyObject* f) const {
    return self.current(f) && (!style_object || style.current(style_object.ptr()));
  }
};

// The value of `obj.<name>` if it follows from the stamped states alone (null if absent).
// Requires a non-empty AttrState of `obj`.
// Held: the next lookup may run code that drops the object's reference to it.
bool settled(PyObject* obj, PyObject* name, py::object& value) {
  glue::PlainAttr a = glue::PlainAttr::of(obj, name);
  value = std::move(a.keep);
  return a.kind != glue::PlainAttr::kAsk;
}

std::shared_ptr<FormatterPlan> build_formatter_plan(PyObject* f) {
  auto plan = std::make_shared<FormatterPlan>();
  plan->self = glue::AttrState::of(f, TORVANE_NAME(_style));
  if (!plan->self) return nullptr;
  py::object style, fmt, search, defaults, datefmt, level_map;
  if (!settled(f, TORVANE_NAME(_style), style) || !style) return plan;
  plan->style_object = style;
  plan->style = glue::AttrState::of(style.ptr(), TORVANE_NAME(_fmt));
  if (!plan->style) return nullptr;
  // The framework's percent style's time test, with its format and search text as plain values.
  if (!glue::is_own_method(plan->style_object, TORVANE_NAME(usesTime),
                           tl::logging_originals().percent_uses_time) ||
      !settled(style.ptr(), TORVANE_NAME(_fmt), fmt) || !fmt || !PyUnicode_CheckExact(fmt.ptr()) ||
      !settled(style.ptr(), TORVANE_NAME(asctime_search), search) || !search ||
      !PyUnicode_CheckExact(search.ptr()) ||
      !settled(style.ptr(), TORVANE_NAME(_defaults), defaults) ||
      !settled(f, TORVANE_NAME(datefmt), datefmt) || !datefmt)
    return plan;
  if (!glue::is_own_method(f, TORVANE_NAME(usesTime), g.uses_time)) return plan;
  plan->uses_time = percent_style_uses_time(style);
  plan->datefmt = datefmt;
  plan->own_time = glue::is_own_method(f, TORVANE_NAME(formatTime), g.format_time) &&
                   glue::is_own_method(f, TORVANE_NAME(converter), g.converter) &&
                   PyUnicode_CheckExact(datefmt.ptr()) && PyUnicode_GET_LENGTH(datefmt.ptr()) > 0;
  py::handle self(f);
  if (glue::is_own_method(self, TORVANE_NAME(formatMessage),
                          tl::logging_originals().formatter_format_message)) {
    plan->standard.emplace(self);
  } else {
    // The package's colouring formatMessage, whose _apply_colour steps are all the package's,
    // filled by the framework's formatMessage.
    if (!g_colour.format_message ||
        !glue::is_own_method(self, TORVANE_NAME(formatMessage), g_colour.format_message) ||
        !glue::is_own_method(self, TORVANE_NAME(_apply_colour), g_colour.level_apply) ||
        !tl::next_is(g_colour.colourizing, self, TORVANE_NAME(formatMessage),
                     tl::logging_originals().formatter_format_message) ||
        !tl::next_is(g_colour.level, self, TORVANE_NAME(_apply_colour), g_colour.base_apply) ||
        !settled(f, TORVANE_NAME(LEVEL_MAP), level_map) || !level_map)
      return plan;
    plan->coloured = true;
    plan->level_map = level_map;
    plan->standard.emplace(self);
  }
  plan->native = plan->standard->writable();
  return plan;
}

struct PlanEntry {
  PyObject* formatter = nullptr;  // only compared: the states tell formatters apart
  PyObject* watch = nullptr;      // a weak reference to it, which drops the entry when it goes
  std::shared_ptr<const FormatterPlan> plan;
};

// Never destroyed: the plans hold Python objects, which must not be released after the
// interpreter has gone.
std::array<PlanEntry, 16>& plan_entries() {
  static auto& known = *new std::array<PlanEntry, 16>();
  return known;
}

// Empties `e`, releasing what it held only once it is empty (releasing may run code that asks
// for plans).
void clear_entry(PlanEntry& e) {
  std::shared_ptr<const FormatterPlan> gone = std::move(e.plan);
  PyObject* watch = e.watch;
  e.plan.reset();
  e.formatter = nullptr;
  e.watch = nullptr;
  Py_XDECREF(watch);
}

// Called as a formatter is freed: what was kept for it (its style, format, tables) goes with it.
PyObject* drop_formatter_plan(PyObject*, PyObject* watch) {
  for (PlanEntry& e : plan_entries())
    if (e.watch == watch) clear_entry(e);
  Py_RETURN_NONE;
}

// A weak reference to `f` that drops its entry when `f` goes; null (no error) when `f` takes no
// weak references.
PyObject* watch_formatter(PyObject* f) {
  static PyMethodDef def = {"_drop_formatter_plan", drop_formatter_plan, METH_O, nullptr};
  static glue::Kept callback;
  if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(f))) return nullptr;
  PyObject* watch = nullptr;
  try {
    watch = PyWeakref_NewRef(f, callback.get([] { return PyCFunction_New(&def, nullptr); }));
  } catch (py::error_already_set&) {
  }
  if (!watch) PyErr_Clear();
  return watch;
}

// The plan of formatter `f` as it is now; null when its state cannot be kept. The last few
// formatters' plans are kept (the managed handlers' two, and a few more), each only while its
// formatter lives; shared, so that a plan replaced while a record is formatted (a field's text
// that logs) stays whole for it.
std::shared_ptr<const FormatterPlan> formatter_plan(PyObject* f) {
  static size_t next = 0;
  auto& known = plan_entries();
  for (PlanEntry& e : known)
    if (e.formatter == f && e.plan->holds(f)) return e.plan;
  std::shared_ptr<const FormatterPlan> plan = build_formatter_plan(f);
  // Made by lookups that may have run code which changed the formatter: not kept.
  if (!plan || !plan->holds(f)) return nullptr;
  // Kept only with a weak reference that drops it when the formatter goes.
  PyObject* watch = watch_formatter(f);
  if (!watch) return plan;
  PlanEntry* slot = nullptr;
  for (PlanEntry& e : known)
    if (e.formatter == f) slot = &e;
  if (!slot) {
    slot = &known[next];
    next = (next + 1) % known.size();
  }
  PlanEntry old = std::move(*slot);
  slot->formatter = f;
  slot->watch = watch;
  slot->plan = plan;
  Py_XDECREF(old.watch);
  return plan;
}

// message, a line feed unless it already ends in one, then `block`.
py::object append_block(py::object message, py::handle block) {
  bool ends = false;
  if (PyUnicode_Check(message.ptr())) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(message.ptr());
    ends = n > 0 && PyUnicode_READ_CHAR(message.ptr(), n - 1) == '\n';
  } else {
    py::object last =
        message.attr("__getitem__")(steal(PySlice_New(py::int_(-1).ptr(), nullptr, nullptr)));
    ends = last.equal(py::str("\n"));
  }
  if (!ends) message = steal(PyNumber_Add(message.ptr(), py::str("\n").ptr()));
  return steal(PyNumber_Add(message.ptr(), block.ptr()));
}

// One line's text into the lines being joined, as "\n".join takes it: a str (of any kind), or
// join's own error.
void write_line_text(tl::TextWriter& w, const py::object& text) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", w.lines,
                 Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (!w.str(text.ptr())) throw py::error_already_set();
}

}  // namespace

// ThrennLogFormatter.format(self, record): the full message (with traceback and stack text), then
// one formatted line per line of it, each from its own record or line part. The formatter's
// plan stands in for the lookups while it holds; it is checked again after every step that may
// run Python code, and where it no longer holds the ordinary lookups take over.
py::object formatter_format_to(py::object self, py::object record, PyObject* tail, bool* appended) {
  const bool fast = tl::fast_paths_on();
  std::shared_ptr<const FormatterPlan> plan = fast ? formatter_plan(self.ptr()) : nullptr;
  if (plan && !plan->native) plan.reset();
  auto holds = [&] { return plan && plan->holds(self.ptr()); };
  Fields rec(record);
  py::object message = get_message(rec, record);
  if (holds()) {
    if (plan->uses_time)
      rec.set(TORVANE_NAME(asctime), plan->own_time ? own_format_time(self, rec, plan->datefmt)
                                                    : format_time(self, record, plan->datefmt));
  } else if (uses_time(self)) {
    set_attr(record, TORVANE_NAME(asctime),
             format_time(self, record, get_attr(self, TORVANE_NAME(datefmt))));
  }
  py::object exc_info = rec.get(TORVANE_NAME(exc_info));
  if (truthy(exc_info) && !truthy(rec.get(TORVANE_NAME(exc_text))))
    rec.set(TORVANE_NAME(exc_text), call_method(self, TORVANE_NAME(formatException), exc_info));
  py::object exc_text = rec.get(TORVANE_NAME(exc_text));
  if (truthy(exc_text)) message = append_block(message, exc_text);
  py::object stack = rec.get(TORVANE_NAME(stack_info));
  if (truthy(stack))
    message = append_block(message, call_method(self, TORVANE_NAME(formatStack), stack));
  rec.set(TORVANE_NAME(message), message);

  // A one-line message of our own record stands for itself; iterating it would say the same.
  py::object lines;
  if (!(rec.plan().own_iter && rec.dict() && PyUnicode_CheckExact(message.ptr()) &&
        !has_line_break(message.ptr()))) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(record.ptr()));
    lines = fast && tl::type_lookup(type, TORVANE_NAME(__iter__)) == g.record_iter
                ? record_lines(record)
                : steal(PySequence_Tuple(steal(PyObject_GetIter(record.ptr())).ptr()));
  }
  // A tuple, held: a line's text may change a list of parts while the lines are written.
  py::object seq = lines ? steal(PySequence_Tuple(lines.ptr())) : py::object();
  Py_ssize_t n = seq ? PyTuple_GET_SIZE(seq.ptr()) : 1;
  auto line_at = [&](Py_ssize_t i) -> py::handle {
    return seq ? py::handle(PyTuple_GET_ITEM(seq.ptr(), i)) : py::handle(record);
  };

  // Every line straight into one text (no str per field or per line, no list to join), then the
  // caller's text after the lines (a handler's terminator) in the same text.
  auto write_lines = [&](auto&& write_line) {
    tl::TextWriter w;
    TagMemo tags;
    w.context = &tags;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i > 0 && !w.ch('\n')) throw py::error_already_set();
      w.lines = i;
      // Held: a line's text may drop the last other reference to the record.
      write_line(w, py::reinterpret_borrow<py::object>(line_at(i)));
    }
    if (tail) {
      if (!w.str(tail)) throw py::error_already_set();
      *appended = true;
    }
    return steal(w.finish());
  };

  // Each line is formatted as formatMessage(line) formats it, asked of the formatter as it is
  // when that line's turn comes: a field's text or a brush may change the formatter, its style
  // or the record for the lines after it. While the formatter's plan holds, the plan answers.
  return write_lines([&](tl::TextWriter& w, py::handle line) {
    if (holds()) {
      Fields fields(line);
      if (plan->coloured) {
        PyObject* d = fields.dict();
        auto still_ours = [&] { return holds() && fields.dict() == d; };
        if (!(d && holds() && tl::plain_level_colour(g_colour, self, line, d, still_ours)))
          tl::apply_level_colour(g_colour, self, line);
        // The brush may have changed the formatter: the fill step then asks it again.
        if (!holds()) {
          write_line_text(w, tl::super_format_message(g_colour.colourizing, self, line));
          return;
        }
      }
      if (PyObject* d = fields.dict())
        plan->standard->write_dict(w, d, write_field);
      else
        plan->standard->write(w, line, write_field);
      return;
    }
    // self.formatMessage(line): looked up once; the framework's and the package's own are done
    // here, anything else is called.
    glue::Step step = glue::own_step(self, TORVANE_NAME(formatMessage),
                                     tl::logging_originals().formatter_format_message, fast);
    if (step.own()) {
      tl::StandardFormatMessage standard(self);
      if (standard.writable())
        standard.write(w, line, write_field);
      else
        write_line_text(w, standard(line));
      return;
    }
    if (tl::ColouredLines coloured(g_colour, self, step); coloured) {
      if (py::object text = coloured.write(w, line, write_field)) write_line_text(w, text);
      return;
    }
    write_line_text(w, glue::call(step.found, line));
  });
}

namespace {

py::object formatter_format(py::object self, py::object record) {
  return formatter_format_to(std::move(self), std::move(record), nullptr, nullptr);
}

}  // namespace

// The line formatters: the base, the screen and task-log layouts and their coloured variants.
void build_formatters(py::module_& m) {
  py::object ThrennLogFormatter;
  {
    glue::ClassBuilder b(m, "ThrennLogFormatter",
                         py::make_tuple(glue::mod("logging").attr("Formatter")));
    auto cls = b.ref();
    b.def("__init__",
          glue::raw(
              [cls](PyObject* const* args, size_t nargs, PyObject* kwnames) -> py::object {
                if (nargs < 1) glue::raise(PyExc_TypeError, "__init__() missing 'self'");
                py::object base = glue::super_attr(cls->get(), args[0], "__init__");  // bound
                steal(PyObject_Vectorcall(base.ptr(), args + 1, nargs - 1, kwnames));
                global(TORVANE_NAME(logging))
                    .attr("setLogRecordFactory")(global(TORVANE_NAME(ThrennLogRecord)));
                return py::none();
              },
              // The framework formatter's arguments, all passed on.
              glue::Sig::from([] {
                return glue::mod("inspect").attr("signature")(
                    glue::mod("logging").attr("Formatter").attr("__init__"));
              })));
    b.def("converter", tl::one_param("ThrennLogFormatter.converter", "seconds", converter));
    b.def("format", tl::one_param("ThrennLogFormatter.format", "record", formatter_format));
    ThrennLogFormatter = b.build();
    g_handler.formatter_format = own(ThrennLogFormatter, "format");
    g.converter = own(ThrennLogFormatter, "converter");
    // Taken now, while they are the framework's own: taken at the first record, a replacement
    // made before it would pass for the original.
    tl::logging_originals();
  }
  py::object ScreenFormatter;
  {
    glue::ClassBuilder b(m, "ScreenFormatter", py::make_tuple(ThrennLogFormatter));
    auto cls = b.ref();
    b.attr("TIMESTAMP_FORMAT", py::str("%Y-%m-%dT%H:%M:%S"));
    b.attr("MESSAGE_FORMAT",
           py::str("%(asctime)s: %%%(threnn_appname)s-%(threnn_msgname)s: %(message)s"));
    b.def(
        "__init__",
        tl::with_signature(
            tl::Signature<1>{"ScreenFormatter.__init__", {"self"}, 1, {}}, [cls](py::object self) {
              glue::super_attr(cls->get(), self, "__init__")(
                  py::arg("fmt") = get_attr(self, TORVANE_NAME(MESSAGE_FORMAT)),
                  py::arg("datefmt") = get_attr(self, TORVANE_NAME(TIMESTAMP_FORMAT)));
            }));
    ScreenFormatter = b.build();
  }
  py::object Coloured = m.attr("ColouredLogLevelFormatter");
  {
    glue::ClassBuilder b(m, "ColouredScreenFormatter", py::make_tuple(Coloured, ScreenFormatter));
    b.attr("MESSAGE_FORMAT",
           py::str("%(asctime)s: %%%(threnn_appname)s-%(threnn_msgname)s: %(coloured_message)s"));
    b.build();
  }
  py::object TaskLogFormatter;
  {
    glue::ClassBuilder b(m, "TaskLogFormatter", py::make_tuple(ScreenFormatter));
    b.attr("MESSAGE_FORMAT",
           py::str("%(seqnum)s: %(hostname)s: %(asctime)s: "
                   "%%%(threnn_appname)s-%(threnn_sev)s-%(threnn_msgname)s: %(tags)s%(message)s"));
    TaskLogFormatter = b.build();
  }
  {
    glue::ClassBuilder b(m, "ColouredTaskLogFormatter", py::make_tuple(Coloured, TaskLogFormatter));
    b.attr("MESSAGE_FORMAT", py::str("%(seqnum)s: %(hostname)s: %(asctime)s: "
                                     "%%%(threnn_appname)s-%(threnn_sev)s-%(threnn_msgname)s: "
                                     "%(tags)s%(coloured_message)s"));
    b.build();
  }
}

}  // namespace torvane::log::threnn
