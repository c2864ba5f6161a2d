// torvane.log.threnn: the framework's log records (a sequence number, host name, tags and the
// application, severity and message names on every record), their tags, and the native record
// constructor.
#include "torvane/log/threnn_internal.hpp"

namespace torvane::log::threnn {

namespace {

// Names read from one dictionary (a module's globals or its attributes), remembered with the
// dictionary's state (glue::DictState): while that state lasts, a name read before has the value
// it had then, kept alive by the dictionary. A record reads the same names in the same order every
// time, so the slot after the last one read is tried first.
class KeptReads {
 public:
  // dict[name], borrowed; null with no error when absent.
  PyObject* get(PyObject* dict, PyObject* name) {
    if (!tl::fast_paths_on()) return lookup(dict, name);
    if (state_.current(dict)) {
      for (size_t k = 0; k < n_; ++k) {
        size_t i = next_ + k < n_ ? next_ + k : next_ + k - n_;
        if (names_[i] == name) {
          next_ = i + 1 < n_ ? i + 1 : 0;
          return values_[i];
        }
      }
    } else {
      state_ = glue::DictState::of(dict);
      n_ = next_ = 0;
    }
    // A key's __eq__ may run Python code during the lookup, which may change the dictionary, or
    // let another thread use this object: the value is kept only when the dictionary is still in
    // the state this object describes and was in before the lookup.
    glue::DictState before = glue::DictState::of(dict);
    PyObject* v = lookup(dict, name);
    if (v && n_ < kSlots && before.current(dict) && state_.current(dict)) {
      names_[n_] = name;
      values_[n_++] = v;
    }
    return v;
  }

 private:
  static PyObject* lookup(PyObject* dict, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }

  static constexpr size_t kSlots = 16;
  glue::DictState state_;
  size_t n_ = 0, next_ = 0;
  PyObject* names_[kSlots] = {};
  PyObject* values_[kSlots] = {};
};

// A name of a module's globals as a function body reads it: the module's own, else the
// built-in of that name (glue::global's order, with the module's reads kept).
py::object kept_global(KeptReads& kept, PyObject* dict, PyObject* name) {
  if (PyObject* v = kept.get(dict, name)) return py::reinterpret_borrow<py::object>(v);
  return glue::builtin(name);
}

// `obj.name`; for a plain module (whose attributes are its dictionary's), read through `kept`.
py::object kept_attr(KeptReads& kept, py::handle obj, PyObject* name) {
  if (PyModule_CheckExact(obj.ptr()))
    if (PyObject* v = kept.get(PyModule_GetDict(obj.ptr()), name))
      return py::reinterpret_borrow<py::object>(v);
  return get_attr(obj, name);
}

// obj.name() with the attribute read as kept_attr reads it.
py::object call_kept(KeptReads& kept, py::handle obj, PyObject* name) {
  return steal(PyObject_CallNoArgs(kept_attr(kept, obj, name).ptr()));
}

// This module's globals as the record constructor reads them.
py::object record_global(PyObject* name) {
  static KeptReads kept;
  return kept_global(kept, g_globals, name);
}

}  // namespace

// next(LOG_SEQUENCE_COUNTER[process]): the default-dict makes the counter on first use.
py::object next_seqnum(py::handle process) {
  py::object counter = steal(
      PyObject_GetItem(record_global(TORVANE_NAME(LOG_SEQUENCE_COUNTER)).ptr(), process.ptr()));
  if (!PyIter_Check(counter.ptr()))
    glue::raise(PyExc_TypeError,
                std::string("'") + Py_TYPE(counter.ptr())->tp_name + "' object is not an iterator");
  PyObject* n = PyIter_Next(counter.ptr());
  if (!n && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return steal(n);
}

namespace {

// Application name and, for device-command loggers, message name of a logger name; the rules
// are a pure function of the name, so the result is cached per name.
py::tuple app_names(py::handle name) {
  bool cached = tl::fast_paths_on() && PyUnicode_CheckExact(name.ptr());
  PyObject* hit = cached ? PyDict_GetItemWithError(g.appname_cache, name.ptr()) : nullptr;
  if (hit) return py::reinterpret_borrow<py::tuple>(hit);
  if (PyErr_Occurred()) throw py::error_already_set();
  // A record made by logging.makeLogRecord has no logger name (None): its text form stands in,
  // where the name rules would otherwise fail on every such record.
  py::object text = PyUnicode_Check(name.ptr()) ? py::reinterpret_borrow<py::object>(name)
                                                : steal(PyObject_Str(name.ptr()));
  py::object raw = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  std::string_view view(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()));
  tl::AppNames names = tl::app_names(view);
  auto decode = [](std::string_view s) {
    return steal(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
  };
  py::object app = call_method(decode(names.app), TORVANE_NAME(upper));
  py::object msg =
      names.tcl ? call_method(decode(names.msgname), TORVANE_NAME(upper)) : py::object(py::none());
  py::tuple result = py::make_tuple(app, msg);
  if (!cached) return result;
  if (PyDict_GET_SIZE(g.appname_cache) > 4096) PyDict_Clear(g.appname_cache);
  glue::check(PyDict_SetItem(g.appname_cache, name.ptr(), result.ptr()));
  return result;
}

// socket.gethostname(), asked anew for every record. When it is the socket module's own, the
// same system call is made here without letting go of the interpreter lock: the socket module
// releases it around the call, which costs a thread switch per record when threads log at once.
py::object host_name() {
  static KeptReads socket_attrs;
  py::object fn =
      kept_attr(socket_attrs, record_global(TORVANE_NAME(socket)), TORVANE_NAME(gethostname));
  if (fn.ptr() != g.gethostname) return fn();
  char buf[1024];
  if (::gethostname(buf, sizeof buf - 1) < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  buf[sizeof buf - 1] = '\0';
  // The name rarely changes: the text made for the same bytes last time is the same text.
  static std::string last_bytes;
  static PyObject* last_text = nullptr;  // a strong reference
  if (last_text && last_bytes == buf) return py::reinterpret_borrow<py::object>(last_text);
  py::object text = steal(PyUnicode_DecodeFSDefault(buf));
  Py_XSETREF(last_text, Py_NewRef(text.ptr()));
  last_bytes = buf;
  return text;
}

// ThrennLogTags(pid=..., pname=...) through the module's class.
py::object new_tags(py::handle pid, py::handle pname) {
  static glue::Kept keywords;
  PyObject* kwnames =
      keywords.get([] { return PyTuple_Pack(2, TORVANE_NAME(pid), TORVANE_NAME(pname)); });
  py::object cls = record_global(TORVANE_NAME(ThrennLogTags));
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (tl::fast_paths_on() && cls.ptr() == g.tags_class && type->tp_init == PyDict_Type.tp_init &&
      type->tp_new == PyDict_Type.tp_new) {
    // Our own dict subclass has no constructor of its own: the same dict, built directly (the
    // dict's __init__ does nothing without arguments).
    static glue::Kept no_args;
    py::object tags =
        steal(type->tp_new(type, no_args.get([] { return PyTuple_New(0); }), nullptr));
    if (PyDict_SetItem(tags.ptr(), TORVANE_NAME(pid), pid.ptr()) < 0 ||
        PyDict_SetItem(tags.ptr(), TORVANE_NAME(pname), pname.ptr()) < 0)
      throw py::error_already_set();
    return tags;
  }
  PyObject* args[] = {pid.ptr(), pname.ptr()};
  return steal(PyObject_Vectorcall(cls.ptr(), args, 0, kwnames));
}

// threading.active_count(). When it is the threading module's own, the two tables it sums are read
// here without its lock: a thread is in both only while it starts, when at least two threads
// live anyway, so the "more than one" test never comes out otherwise.
py::object alive_threads() {
  static KeptReads threading_attrs;
  py::object threading = record_global(TORVANE_NAME(threading));
  py::object fn = kept_attr(threading_attrs, threading, TORVANE_NAME(active_count));
  if (!g.active_count.is(fn.ptr())) return fn();
  Py_ssize_t a = PyObject_Size(kept_attr(threading_attrs, threading, TORVANE_NAME(_active)).ptr());
  Py_ssize_t b =
      a < 0 ? -1 : PyObject_Size(kept_attr(threading_attrs, threading, TORVANE_NAME(_limbo)).ptr());
  if (b < 0) throw py::error_already_set();
  return py::int_(a + b);
}

// The attribute stores of a new record, in the order the constructors make them. A record whose
// class leaves attribute access to the interpreter's generic lookup, with no data descriptor for
// any of these names (checked once per state of the class), gets them all in one call of a small
// Python function that makes the same stores in the same order: the interpreter stores an
// attribute of such an instance faster than a setattr made from C does. Reading back a name
// stored before then gives the stored value. Any other class gets each store as a setattr, and
// each read as a getattr, at the moment the constructor makes it. If a step fails halfway, the
// stores made before it are made one by one before the error goes on, as they would have been.
class RecordAttrs {
 public:
  // The store function's parameters, in order (processName twice, as the base constructor sets
  // it twice).
  static constexpr const char* kNames[] = {
      "name",           "msg",        "args",          "levelname",
      "levelno",        "pathname",   "filename",      "module",
      "exc_info",       "exc_text",   "stack_info",    "lineno",
      "funcName",       "created",    "msecs",         "relativeCreated",
      "thread",         "threadName", "processName",   "processName",
      "process",        "seqnum",     "hostname",      "tags",
      "threnn_appname", "threnn_sev", "threnn_msgname"};
  static constexpr size_t kCount = std::size(kNames);
  static PyObject* store_function;  // made when the module loads

  // Makes the interned names; called once when the module loads, before any record.
  static void make_names() {
    for (size_t i = 0; i < kCount; ++i) {
      names_[i] = PyUnicode_InternFromString(kNames[i]);
      if (!names_[i]) throw py::error_already_set();
    }
  }

  RecordAttrs(py::handle self, bool batch) : self_(self) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    batched_ = batch && tl::fast_paths_on() && store_function && batchable(type);
    if (batched_) state_ = glue::TypeState::of(type);
  }
  ~RecordAttrs() {
    if (n_ == 0) return;
    // A constructor step failed: the stores made before it, the error kept.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
      spill();
    } catch (py::error_already_set&) {
      PyErr_Clear();
    }
    PyErr_Restore(t, v, tb);
  }
  RecordAttrs(const RecordAttrs&) = delete;
  RecordAttrs& operator=(const RecordAttrs&) = delete;

  bool batched() const { return batched_; }

  void set(PyObject* attr, py::handle value) {
    // A constructor step may have run code that gave the class a descriptor for a name.
    if (batched_ && !unchanged()) spill();
    if (batched_ && n_ < kCount && name(n_) == attr) {
      values_[n_++] = Py_NewRef(value.ptr());
      return;
    }
    // Out of the expected order: what is held goes in now, and the rest one by one.
    spill();
    set_attr(self_, attr, value);
  }

  py::object get(PyObject* attr) {
    if (batched_ && !unchanged()) spill();
    for (size_t i = n_; i-- > 0;)
      if (name(i) == attr) return py::reinterpret_borrow<py::object>(values_[i]);
    return get_attr(self_, attr);
  }

  // Makes the stores held: in one call when they are all there, else one by one.
  void finish() {
    if (n_ != kCount || !unchanged()) {
      spill();
      return;
    }
    PyObject* argv[kCount + 1];
    argv[0] = self_.ptr();
    for (size_t i = 0; i < kCount; ++i) argv[i + 1] = values_[i];
    PyObject* r = PyObject_Vectorcall(store_function, argv, kCount + 1, nullptr);
    for (size_t i = 0; i < kCount; ++i) Py_DECREF(values_[i]);
    n_ = 0;
    steal(r);
  }

 private:
  static PyObject* name(size_t i) { return names_[i]; }

  static bool batchable(PyTypeObject* type) {
    if (type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_getattro != PyObject_GenericGetAttr)
      return false;
    // The answer for the last few classes, each kept with the state of its class: an entry holds
    // no reference, and a class made later at the same address has another tag.
    struct Known {
      glue::TypeState state;
      bool ok = false;
    };
    static Known known[4];
    static size_t next = 0;
    for (const Known& k : known)
      if (k.state.current(type)) return k.ok;
    glue::TypeState state = glue::TypeState::of(type);  // before the lookups the answer rests on
    bool ok = true;
    for (size_t i = 0; i < kCount && ok; ++i) {
      PyObject* found = glue::cpython::type_lookup(type, name(i));
      if (found && Py_TYPE(found)->tp_descr_set) ok = false;
    }
    if (state.current(type)) {
      known[next] = {state, ok};
      next = (next + 1) % std::size(known);
    }
    return ok;
  }

  // True while the record's class is as batchable() found it (same type, same version tag).
  bool unchanged() const { return state_.current(Py_TYPE(self_.ptr())); }

  // The stores held, made now into the instance dictionary: where each would have gone when it
  // was held, as the class then had no data descriptor for it.
  void spill() {
    batched_ = false;
    size_t n = n_;
    n_ = 0;
    if (n == 0) return;
    PyObject* dict = PyObject_GenericGetDict(self_.ptr(), nullptr);
    for (size_t i = 0; i < n; ++i) {
      py::object v = py::reinterpret_steal<py::object>(values_[i]);
      if (dict && PyDict_SetItem(dict, name(i), v.ptr()) < 0) Py_CLEAR(dict);
    }
    if (!dict) throw py::error_already_set();
    Py_DECREF(dict);
  }

  static PyObject* names_[kCount];  // kept for the process

  py::handle self_;
  bool batched_ = false;
  glue::TypeState state_;  // of the record's class, as batchable() found it
  size_t n_ = 0;
  PyObject* values_[kCount] = {};
};

PyObject* RecordAttrs::store_function = nullptr;
PyObject* RecordAttrs::names_[RecordAttrs::kCount] = {};

// The attributes that ThrennLogRecord adds to the framework's record, in their order.
void init_record(RecordAttrs& attrs) {
  py::object process = attrs.get(TORVANE_NAME(process));
  attrs.set(TORVANE_NAME(seqnum), next_seqnum(process));
  attrs.set(TORVANE_NAME(hostname), host_name());
  py::object tags = new_tags(process, attrs.get(TORVANE_NAME(processName)));
  // Counted for every record: once a second thread lives, all threads' records carry the tags.
  py::object alive = alive_threads();
  if (PyObject_RichCompareBool(alive.ptr(), py::int_(1).ptr(), Py_GT) == 1) {
    if (PyObject_SetItem(tags.ptr(), TORVANE_NAME(tid), attrs.get(TORVANE_NAME(thread)).ptr()) <
            0 ||
        PyObject_SetItem(tags.ptr(), TORVANE_NAME(tname),
                         attrs.get(TORVANE_NAME(threadName)).ptr()) < 0)
      throw py::error_already_set();
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  attrs.set(TORVANE_NAME(tags), tags);
  py::tuple names = app_names(attrs.get(TORVANE_NAME(name)));
  attrs.set(TORVANE_NAME(threnn_appname), names[0]);
  py::object levelname = attrs.get(TORVANE_NAME(levelname));
  py::object sevmap = record_global(TORVANE_NAME(THRENN_MSG_SEV_MAP));
  PyObject* sev = PyObject_GetItem(sevmap.ptr(), levelname.ptr());
  if (!sev) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    sev = PyObject_GetItem(sevmap.ptr(), TORVANE_NAME(INFO));
  }
  attrs.set(TORVANE_NAME(threnn_sev), steal(sev));
  attrs.set(TORVANE_NAME(threnn_msgname), names[1].is_none() ? levelname : py::object(names[1]));
}

}  // namespace

RecordInitOriginals g_init{};

namespace {

py::object logging_global(PyObject* name) {
  static KeptReads kept;
  return kept_global(kept, g_init.logging_dict, name);
}

// getLevelName(level)
py::object level_name(py::handle level) {
  py::object fn = logging_global(TORVANE_NAME(getLevelName));
  if (!g_init.get_level_name.is(fn.ptr())) return fn(level);
  for (PyObject* table : {TORVANE_NAME(_levelToName), TORVANE_NAME(_nameToLevel)}) {
    py::object t = logging_global(table);
    // A plain dict's get is the dict's own: no subclass or instance can replace it.
    py::object got;
    if (PyDict_CheckExact(t.ptr())) {
      PyObject* v = PyDict_GetItemWithError(t.ptr(), level.ptr());
      if (!v && PyErr_Occurred()) throw py::error_already_set();
      got = py::reinterpret_borrow<py::object>(v ? v : Py_None);
    } else {
      got = call_method(t, TORVANE_NAME(get), level);
    }
    if (!got.is_none()) return got;
  }
  // "Level %s" % level: a tuple is the format's arguments, as it is to the framework.
  return steal(PyNumber_Remainder(glue::interned<"Level %s">(), level.ptr()));
}

// os.path.basename(p) and os.path.splitext(p)[0] for a text, as the POSIX path module does them.
py::object text_basename(py::handle p) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
  Py_ssize_t i = PyUnicode_FindChar(p.ptr(), '/', 0, n, -1);
  if (i == -2) throw py::error_already_set();
  return steal(PyUnicode_Substring(p.ptr(), i + 1, n));
}

py::object text_stem(py::handle p) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
  Py_ssize_t sep = PyUnicode_FindChar(p.ptr(), '/', 0, n, -1);
  Py_ssize_t dot = PyUnicode_FindChar(p.ptr(), '.', 0, n, -1);
  if (sep == -2 || dot == -2) throw py::error_already_set();
  if (dot > sep) {
    // Leading dots do not start an extension (".profile" has none).
    for (Py_ssize_t i = sep + 1; i < dot; ++i)
      if (PyUnicode_READ_CHAR(p.ptr(), i) != '.')
        return steal(PyUnicode_Substring(p.ptr(), 0, dot));
  }
  return py::reinterpret_borrow<py::object>(p);
}

// True when what os.path.basename and os.path.splitext call (posixpath's _get_sep and `os`,
// os.fspath, genericpath._splitext, and the built-ins isinstance, bytes and max, none shadowed
// in the modules' globals) are the objects the native steps mirror. Answered from the states of
// the four dictionaries once they have been looked through; the lookups compare keys that are
// not str through their own __eq__, so an answer is kept only from states that held across them.
bool path_helpers_standard() {
  struct States {
    glue::DictState posixpath, genericpath, os, builtins;
    bool current() const {
      return posixpath.current(g_init.posixpath_dict) &&
             genericpath.current(g_init.genericpath_dict) && os.current(g_init.os_dict) &&
             builtins.current(g_init.builtins_dict);
    }
  };
  static States known;
  if (!g_init.posixpath_dict) return false;
  if (known.current())
    return g_init.get_sep.is(g_init.get_sep.fn) &&
           g_init.splitext_helper.is(g_init.splitext_helper.fn);
  States before{glue::DictState::of(g_init.posixpath_dict),
                glue::DictState::of(g_init.genericpath_dict), glue::DictState::of(g_init.os_dict),
                glue::DictState::of(g_init.builtins_dict)};
  auto is = [](PyObject* dict, PyObject* name, PyObject* expected) {
    return glue::dict_get(dict, name).ptr() == expected;
  };
  bool standard = is(g_init.posixpath_dict, TORVANE_NAME(os), g_init.os_module) &&
                  is(g_init.posixpath_dict, TORVANE_NAME(_get_sep), g_init.get_sep.fn) &&
                  is(g_init.posixpath_dict, TORVANE_NAME(genericpath), g_init.genericpath_module) &&
                  is(g_init.genericpath_dict, TORVANE_NAME(_splitext), g_init.splitext_helper.fn) &&
                  is(g_init.os_dict, TORVANE_NAME(fspath), g_init.fspath);
  PyObject* const builtin_names[] = {TORVANE_NAME(isinstance), TORVANE_NAME(bytes),
                                     TORVANE_NAME(max)};
  for (size_t i = 0; i < std::size(builtin_names); ++i)
    standard = standard && is(g_init.posixpath_dict, builtin_names[i], nullptr) &&
               is(g_init.genericpath_dict, builtin_names[i], nullptr) &&
               is(g_init.builtins_dict, builtin_names[i], g_init.builtins[i]);
  if (!before.current()) return false;  // something ran and changed them: asked again next time
  if (standard) known = before;
  return standard && g_init.get_sep.is(g_init.get_sep.fn) &&
         g_init.splitext_helper.is(g_init.splitext_helper.fn);
}

// self.filename = os.path.basename(pathname), then self.module = os.path.splitext(
// self.filename)[0], with the framework's fallback for a pathname that the path functions
// refuse. `self.filename` is read back, as the framework reads it (a class may keep it through a
// property), and os.path is read anew for each step: the store between may run code.
void set_file_and_module(RecordAttrs& attrs, py::handle pathname) {
  static KeptReads os_attrs, path_attrs;
  auto path_function = [&](PyObject* name) {
    return kept_attr(path_attrs,
                     kept_attr(os_attrs, logging_global(TORVANE_NAME(os)), TORVANE_NAME(path)),
                     name);
  };
  try {
    py::object basename = path_function(TORVANE_NAME(basename));
    bool native = path_helpers_standard() && g_init.basename.is(basename.ptr()) &&
                  PyUnicode_CheckExact(pathname.ptr());
    attrs.set(TORVANE_NAME(filename), native ? text_basename(pathname) : basename(pathname));
    py::object filename = attrs.get(TORVANE_NAME(filename));
    py::object splitext = path_function(TORVANE_NAME(splitext));
    native = path_helpers_standard() && g_init.splitext.is(splitext.ptr()) &&
             PyUnicode_CheckExact(filename.ptr());
    attrs.set(TORVANE_NAME(module),
              native ? text_stem(filename) : py::object(splitext(filename)[py::int_(0)]));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
        !e.matches(PyExc_AttributeError))
      throw;
    attrs.set(TORVANE_NAME(filename), pathname);
    attrs.set(TORVANE_NAME(module), py::str("Unknown module"));
  }
}

// The name that name_by_property found for one object, kept while the object's type and dictionary
// are in the state they were in (glue::AttrState): the property, the flag and the name are the
// same.
class KeptName {
 public:
  PyObject* get(PyObject* obj) const {
    return obj == obj_ && state_.current(obj) ? name_ : nullptr;
  }
  // `name` was found in the dictionary of `obj` by lookups made while `obj` was in `state`,
  // which is still current: no lookup changed it.
  void keep(PyObject* obj, const glue::AttrState& state, PyObject* name) {
    // All three at once: this object is shared by every thread of the process.
    obj_ = obj;
    state_ = state;
    name_ = name;
  }

 private:
  PyObject* obj_ = nullptr;  // identity only
  glue::AttrState state_;
  PyObject* name_ = nullptr;  // borrowed from the dictionary of `obj_`
};

// `obj.name` where it is the given property over `_name` (which first asserts `_initialized`
// when that is given), read as the property's getter reads it: from the instance dictionary,
// with no data descriptor on the type in the way. Kept in `kept` while the object's state lasts.
// The lookups compare keys that are not str through their own __eq__, which may change the
// object: the name found is still what the getter would give, but it is kept only when the
// state held across them.
py::object name_by_property(KeptName& kept, py::handle obj, PyObject* property,
                            PyObject* initialised) {
  if (PyObject* name = kept.get(obj.ptr())) return py::reinterpret_borrow<py::object>(name);
  glue::AttrState before = glue::AttrState::of(obj.ptr(), TORVANE_NAME(name));
  PyTypeObject* type = Py_TYPE(obj.ptr());
  auto no_data_descriptor = [type](PyObject* name) {
    PyObject* d = name ? glue::cpython::type_lookup(type, name) : nullptr;
    return !d || !Py_TYPE(d)->tp_descr_set;
  };
  PyObject* dict = before ? glue::instance_dict(obj.ptr()) : nullptr;
  if (!dict || !PyDict_CheckExact(dict) || !property ||
      glue::cpython::type_lookup(type, TORVANE_NAME(name)) != property ||
      !no_data_descriptor(TORVANE_NAME(_name)) || !no_data_descriptor(initialised))
    return get_attr(obj, TORVANE_NAME(name));
  py::object keep_dict = py::reinterpret_borrow<py::object>(dict);
  if (initialised && glue::dict_get(dict, initialised).ptr() != Py_True)
    return get_attr(obj, TORVANE_NAME(name));  // the property's assertion, or whatever it finds now
  py::object name = glue::dict_get(dict, TORVANE_NAME(_name));
  if (!name) return get_attr(obj, TORVANE_NAME(name));
  if (before.current(obj.ptr())) kept.keep(obj.ptr(), before, name.ptr());
  return name;
}

// threading.current_thread().name
// `ident`, when given, is what threading.get_ident() gave for this record a moment ago, while it
// is the interpreter's own (then asking again in this thread gives the same number).
py::object current_thread_name(py::handle threading, py::handle ident_now) {
  static KeptReads threading_attrs;
  py::object fn = kept_attr(threading_attrs, threading, TORVANE_NAME(current_thread));
  if (g_init.current_thread.is(fn.ptr())) {
    py::object active = kept_attr(threading_attrs, threading, TORVANE_NAME(_active));
    py::object ident =
        ident_now && kept_attr(threading_attrs, threading, TORVANE_NAME(get_ident)).ptr() ==
                         g_init.get_ident
            ? py::reinterpret_borrow<py::object>(ident_now)
            : call_kept(threading_attrs, threading, TORVANE_NAME(get_ident));
    // The thread of a number, kept while the table is as it was (it holds the thread).
    static struct {
      glue::DictState table;
      unsigned long ident = 0;
      PyObject* thread = nullptr;
    } last;
    static KeptName kept_name;
    PyObject* thread = nullptr;
    bool exact = PyDict_CheckExact(active.ptr()) && PyLong_CheckExact(ident.ptr());
    unsigned long number = exact ? PyLong_AsUnsignedLong(ident.ptr()) : 0;
    if (exact && number == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();  // out of range: looked up as it is
      exact = false;
    }
    if (exact && last.thread && last.ident == number && last.table.current(active.ptr())) {
      thread = last.thread;
    } else {
      thread = PyDict_CheckExact(active.ptr()) ? PyDict_GetItemWithError(active.ptr(), ident.ptr())
                                               : nullptr;
      if (PyErr_Occurred()) throw py::error_already_set();
      if (exact && thread) last = {glue::DictState::of(active.ptr()), number, thread};
    }
    if (thread)
      return name_by_property(kept_name, py::reinterpret_borrow<py::object>(thread),
                              g_init.thread_name, TORVANE_NAME(_initialized));
  }
  return get_attr(fn(), TORVANE_NAME(name));
}

// processName as the record constructor takes it: multiprocessing's current process's name when
// that module is loaded, 'MainProcess' when it is not or the lookup fails.
py::object current_process_name(PyObject* fallback) {
  static KeptReads sys_attrs, mp_attrs, loaded, process_globals;
  static KeptName kept_name;
  py::object modules =
      kept_attr(sys_attrs, logging_global(TORVANE_NAME(sys)), TORVANE_NAME(modules));
  PyObject* name = TORVANE_NAME(multiprocessing);
  py::object mp;
  if (PyDict_CheckExact(modules.ptr())) {
    PyObject* v = loaded.get(modules.ptr(), name);
    mp = py::reinterpret_borrow<py::object>(v ? v : Py_None);
  } else {
    mp = call_method(modules, TORVANE_NAME(get), name);
  }
  if (mp.is_none()) return py::reinterpret_borrow<py::object>(fallback);
  try {
    py::object fn = kept_attr(mp_attrs, mp, TORVANE_NAME(current_process));
    if (g_init.current_process.is(fn.ptr())) {
      PyObject* current = process_globals.get(PyModule_GetDict(g_init.process_module),
                                              TORVANE_NAME(_current_process));
      if (current)
        return name_by_property(kept_name, py::reinterpret_borrow<py::object>(current),
                                g_init.process_name, nullptr);
    }
    return get_attr(fn(), TORVANE_NAME(name));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::reinterpret_borrow<py::object>(fallback);
  }
}

// os.getpid() while it is the os module's own: the number is asked once per process. The
// interpreter forks through the C library, which runs the handler below in the child, so a forked
// child asks again.
pid_t g_pid = 0;

py::object own_pid() {
  static bool watched = pthread_atfork(nullptr, nullptr, [] { g_pid = 0; }) == 0;
  if (g_pid == 0 || !watched) g_pid = ::getpid();
  return steal(PyLong_FromLong(static_cast<long>(g_pid)));
}

// isinstance(obj, cls). For an abstract class whose metaclass's __instancecheck__ is the standard
// one, the check that method makes (_abc_instancecheck(cls, obj) from the abc module's globals)
// is called directly: the same answer, without the method's frame.
bool is_instance(py::handle obj, py::handle cls) {
  static KeptReads abc_globals;
  PyObject* check = g_init.instancecheck.fn;
  if (check && !Py_IS_TYPE(obj.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr())) &&
      !PyType_CheckExact(cls.ptr()) &&
      g_init.instancecheck.is(
          glue::cpython::type_lookup(Py_TYPE(cls.ptr()), TORVANE_NAME(__instancecheck__))) &&
      abc_globals.get(PyFunction_GET_GLOBALS(check), TORVANE_NAME(_abc_instancecheck)) ==
          g_init.abc_instancecheck) {
    if (Py_EnterRecursiveCall(" in __instancecheck__")) throw py::error_already_set();
    PyObject* argv[] = {cls.ptr(), obj.ptr()};
    PyObject* r = PyObject_Vectorcall(g_init.abc_instancecheck, argv, 2, nullptr);
    Py_LeaveRecursiveCall();
    return truthy(steal(r));
  }
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  glue::check(r);
  return r == 1;
}

// logging.LogRecord.__init__(self, name, level, pathname, lineno, msg, args, exc_info,
// func=None, sinfo=None) for a positional call, the attributes set in the same order from the
// same module globals; false when the framework's own constructor must run (another one in
// place, keyword arguments).
bool native_base_init(PyObject* const* a, size_t nargs, PyObject* kwnames, RecordAttrs& attrs) {
  // The constructor differs between releases (the milliseconds, the task name): only the one
  // written out here is stood in for (see kKnownBodies).
  if (!g_init.init || nargs < 8 || nargs > 10 || (kwnames && PyTuple_GET_SIZE(kwnames)) ||
      !g_init.init.is(tl::type_lookup(g.log_record, TORVANE_NAME(__init__))))
    return false;
  py::handle self(a[0]), name(a[1]), level(a[2]), pathname(a[3]), lineno(a[4]), msg(a[5]);
  py::object args = py::reinterpret_borrow<py::object>(a[6]);
  py::handle exc_info(a[7]), func(nargs > 8 ? a[8] : Py_None), sinfo(nargs > 9 ? a[9] : Py_None);

  static KeptReads time_attrs, collections_attrs, abc_attrs, threading_attrs, os_attrs;
  py::object ct = call_kept(time_attrs, logging_global(TORVANE_NAME(time)), TORVANE_NAME(time));
  attrs.set(TORVANE_NAME(name), name);
  attrs.set(TORVANE_NAME(msg), msg);
  // A lone non-empty mapping is the mapping of the format's named fields: `args[0]` is taken
  // anew at each of the framework's three uses, as any object that `args` may be can answer.
  if (truthy(args) && PyObject_Size(args.ptr()) == 1) {
    py::int_ zero(0);
    py::object first = steal(PyObject_GetItem(args.ptr(), zero.ptr()));
    py::object abc =
        kept_attr(collections_attrs, logging_global(TORVANE_NAME(collections)), TORVANE_NAME(abc));
    py::object mapping = kept_attr(abc_attrs, abc, TORVANE_NAME(Mapping));
    if (is_instance(first, mapping) && truthy(steal(PyObject_GetItem(args.ptr(), zero.ptr()))))
      args = steal(PyObject_GetItem(args.ptr(), zero.ptr()));
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  attrs.set(TORVANE_NAME(args), args);
  attrs.set(TORVANE_NAME(levelname), level_name(level));
  attrs.set(TORVANE_NAME(levelno), level);
  attrs.set(TORVANE_NAME(pathname), pathname);
  set_file_and_module(attrs, pathname);
  attrs.set(TORVANE_NAME(exc_info), exc_info);
  attrs.set(TORVANE_NAME(exc_text), py::none());
  attrs.set(TORVANE_NAME(stack_info), sinfo);
  attrs.set(TORVANE_NAME(lineno), lineno);
  attrs.set(TORVANE_NAME(funcName), func);
  attrs.set(TORVANE_NAME(created), ct);
  py::object start = logging_global(TORVANE_NAME(_startTime));
  if (PyFloat_CheckExact(ct.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(ct.ptr())) &&
      PyFloat_CheckExact(start.ptr())) {
    double c = PyFloat_AS_DOUBLE(ct.ptr());
    // int((ct - int(ct)) * 1000) + 0.0: the whole milliseconds, never 1000.
    attrs.set(TORVANE_NAME(msecs), py::float_(std::trunc((c - std::trunc(c)) * 1000) + 0.0));
  } else {
    py::int_ thousand(1000);
    py::object whole = steal(PyNumber_Long(ct.ptr()));
    py::object frac = steal(PyNumber_Subtract(ct.ptr(), whole.ptr()));
    py::object ms =
        steal(PyNumber_Long(steal(PyNumber_Multiply(frac.ptr(), thousand.ptr())).ptr()));
    attrs.set(TORVANE_NAME(msecs), steal(PyNumber_Add(ms.ptr(), py::float_(0.0).ptr())));
  }
  // (self.created - _startTime) * 1000, the attribute read back as the framework reads it.
  py::object created = attrs.get(TORVANE_NAME(created));
  if (PyFloat_CheckExact(created.ptr()) && PyFloat_CheckExact(start.ptr())) {
    double since = PyFloat_AS_DOUBLE(created.ptr()) - PyFloat_AS_DOUBLE(start.ptr());
    attrs.set(TORVANE_NAME(relativeCreated), py::float_(since * 1000));
  } else {
    py::object since = steal(PyNumber_Subtract(created.ptr(), start.ptr()));
    attrs.set(TORVANE_NAME(relativeCreated),
              steal(PyNumber_Multiply(since.ptr(), py::int_(1000).ptr())));
  }
  if (truthy(logging_global(TORVANE_NAME(logThreads)))) {
    py::object threading = logging_global(TORVANE_NAME(threading));
    py::object get_ident = kept_attr(threading_attrs, threading, TORVANE_NAME(get_ident));
    py::object ident = steal(PyObject_CallNoArgs(get_ident.ptr()));
    attrs.set(TORVANE_NAME(thread), ident);
    attrs.set(TORVANE_NAME(threadName),
              current_thread_name(threading, get_ident.ptr() == g_init.get_ident ? py::handle(ident)
                                                                                 : py::handle()));
  } else {
    attrs.set(TORVANE_NAME(thread), py::none());
    attrs.set(TORVANE_NAME(threadName), py::none());
  }
  PyObject* main_process = TORVANE_NAME(MainProcess);
  if (!truthy(logging_global(TORVANE_NAME(logMultiprocessing)))) {
    attrs.set(TORVANE_NAME(processName), py::none());
    // The store function sets the name twice, as the other branch does: None twice is None.
    if (attrs.batched()) attrs.set(TORVANE_NAME(processName), py::none());
  } else {
    attrs.set(TORVANE_NAME(processName), main_process);
    attrs.set(TORVANE_NAME(processName), current_process_name(main_process));
  }
  py::object os = logging_global(TORVANE_NAME(os));
  if (!truthy(logging_global(TORVANE_NAME(logProcesses)))) {
    attrs.set(TORVANE_NAME(process), py::none());
  } else if (PyObject* getpid = PyModule_CheckExact(os.ptr())
                                    ? os_attrs.get(PyModule_GetDict(os.ptr()), TORVANE_NAME(getpid))
                                    : nullptr) {
    py::object fn = py::reinterpret_borrow<py::object>(getpid);
    attrs.set(TORVANE_NAME(process),
              getpid == g_init.getpid ? own_pid() : steal(PyObject_CallNoArgs(fn.ptr())));
  } else if (optional_attr(os, TORVANE_NAME(getpid))) {
    attrs.set(TORVANE_NAME(process), call_method(os, TORVANE_NAME(getpid)));
  } else {
    attrs.set(TORVANE_NAME(process), py::none());
  }
  return true;
}

// ThrennLogRecord.__init__(self, *args, **kwargs): the framework's constructor with everything
// as given, then our attributes. Called for every record the process makes.
py::object record_init(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  if (nargs < 1) glue::raise(PyExc_TypeError, "__init__() missing 'self'");
  {
    RecordAttrs attrs(args[0], true);
    if (native_base_init(args, nargs, kwnames, attrs)) {
      init_record(attrs);
      attrs.finish();
      return py::none();
    }
  }
  PyObject* base_init = tl::type_lookup(g.log_record, TORVANE_NAME(__init__));
  if (!base_init) glue::raise(PyExc_AttributeError, "LogRecord has no __init__");
  steal(PyObject_Vectorcall(base_init, args, nargs, kwnames));
  RecordAttrs attrs(args[0], false);
  init_record(attrs);
  return py::none();
}

// ThrennLogTags.copy(self): type(self)(**self).
py::object tags_copy(py::object self) {
  return steal(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), py::tuple().ptr(),
                             self.ptr()));
}

}  // namespace

py::object copy_tags(py::handle tags) {
  // tags.copy(): looked up once (an entry of the tag set's own __dict__ comes before the class's
  // method, as for any instance), and the answer found is what runs.
  glue::Step step = glue::own_step(tags, TORVANE_NAME(copy), g.tags_copy, tl::fast_paths_on());
  if (!step.own()) return glue::call(step.found);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(tags.ptr()));
  if (type == g.tags_class && Py_TYPE(tags.ptr())->tp_init == PyDict_Type.tp_init) {
    // type(self)(**self) for our own class: only text keys pass as keywords; anything else
    // takes the call below for its error.
    bool text_keys = true;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (text_keys && PyDict_Next(tags.ptr(), &pos, &k, &v)) text_keys = PyUnicode_Check(k);
    if (text_keys) {
      py::object copy = steal(PyObject_CallNoArgs(type));
      glue::check(PyDict_Update(copy.ptr(), tags.ptr()));
      return copy;
    }
  }
  return tags_copy(py::reinterpret_borrow<py::object>(tags));
}

namespace {

// ThrennLogTags.__str__(self): "%[k=v]...: " in key order, or "" when empty.
py::object tags_str(py::object self) {
  PyObject* empty = glue::interned<"">();
  PyObject* percent = glue::interned<"%">();
  PyObject* open = glue::interned<"[">();
  PyObject* equals = glue::interned<"=">();
  PyObject* close = glue::interned<"]">();
  PyObject* colon = glue::interned<": ">();
  if (PyDict_GET_SIZE(self.ptr()) == 0) return py::reinterpret_borrow<py::object>(empty);
  // Strong references: str() of a value may run code that changes the tag set.
  std::vector<std::pair<py::object, py::object>> items;
  bool text_keys = true;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(self.ptr(), &pos, &k, &v)) {
    text_keys = text_keys && PyUnicode_CheckExact(k);
    items.emplace_back(py::reinterpret_borrow<py::object>(k),
                       py::reinterpret_borrow<py::object>(v));
  }
  if (text_keys) {
    // Text keys order by code point, which is what sorting the (key, value) pairs does.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return PyUnicode_Compare(a.first.ptr(), b.first.ptr()) < 0;
    });
  } else {
    py::object sorted = glue::builtin("sorted")(self.attr("items")());
    items.clear();
    for (py::handle item : sorted) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      items.emplace_back(kv[0], kv[1]);
    }
  }
  py::object pieces = steal(PyList_New(static_cast<Py_ssize_t>(items.size() * 5 + 2)));
  Py_ssize_t i = 0;
  auto put = [&](PyObject* o) { PyList_SET_ITEM(pieces.ptr(), i++, o); };
  put(Py_NewRef(percent));
  for (auto& [key, value] : items) {
    put(Py_NewRef(open));
    put(steal(PyObject_Str(key.ptr())).release().ptr());
    put(Py_NewRef(equals));
    put(steal(PyObject_Str(value.ptr())).release().ptr());
    put(Py_NewRef(close));
  }
  put(Py_NewRef(colon));
  return steal(PyUnicode_Join(empty, pieces.ptr()));
}

}  // namespace

// ThrennLogTags: the tag set, printed as the tags field of a task-log line.
void build_tags_class(py::module_& m) {
  glue::ClassBuilder b(m, "ThrennLogTags", py::make_tuple(py::type::of(py::dict())));
  b.def("__str__", glue::fast(tags_str));
  b.def("copy", glue::fast(tags_copy));
  py::object cls = b.build();
  g.tags_class = Py_NewRef(cls.ptr());  // held: compared by address for the process
  g.tags_copy = own(cls, "copy");
  g.tags_str = own(cls, "__str__");
}

// ThrennLogRecord: the record of every process, installed as the record factory.
void build_record_class(py::module_& m) {
  glue::ClassBuilder b(m, "ThrennLogRecord",
                       py::make_tuple(glue::mod("logging").attr("LogRecord")));
  // Whatever the framework's record constructor takes, it passes on.
  b.def("__init__", glue::raw(record_init, glue::Sig::from([] {
                                return glue::mod("inspect").attr("signature")(
                                    glue::mod("logging").attr("LogRecord").attr("__init__"));
                              })));
  // A real generator, as callers of a generator method expect (send, throw, close), and lazy:
  // nothing is read until the first step, so an iterator taken before the formatter sets
  // `message` still yields the lines of that message. The lines themselves are worked out in
  // C++; the generator frame only hands them out.
  glue::FunctionInfo info{
      "_lines",  "ThrennLogRecord._lines", m.attr("__name__").cast<std::string>(), "", false,
      "(record)"};
  py::object lines =
      glue::make_function([](PyObject* const* args, size_t nargs,
                             PyObject*) -> py::object { return record_lines(args[nargs - 1]); },
                          info);
  py::dict ns;
  ns["__builtins__"] = glue::mod("builtins");
  py::exec("def __iter__(lines, record):\n    for line in lines(record):\n        yield line\n", ns,
           ns);
  py::object generator = ns["__iter__"];
  generator.attr("__qualname__") = "ThrennLogRecord.__iter__";
  generator.attr("__module__") = m.attr("__name__");
  b.def("__iter__",
        glue::fast([lines, generator](py::object self) { return generator(lines, self); }));
  py::object cls = b.build();
  g.record_iter = own(cls, "__iter__");

  // The stores of a new record, made by the interpreter (see RecordAttrs).
  std::string params, stores;
  for (size_t i = 0; i < RecordAttrs::kCount; ++i) {
    std::string param = "v" + std::to_string(i);
    params += ", " + param;
    stores += "    self." + std::string(RecordAttrs::kNames[i]) + " = " + param + "\n";
  }
  py::dict store_ns;
  store_ns["__builtins__"] = glue::mod("builtins");
  py::exec("def _store_attributes(self" + params + "):\n" + stores, store_ns, store_ns);
  py::object store = store_ns["_store_attributes"];
  store.attr("__qualname__") = "ThrennLogRecord._store_attributes";
  store.attr("__module__") = m.attr("__name__");
  RecordAttrs::make_names();
  RecordAttrs::store_function = store.release().ptr();
  // Whether records are made by the native constructor where the framework's own is in place
  // (decided now, for the life of the process: the fast paths on and the framework's constructor
  // the one it mirrors).
  m.attr("NATIVE_RECORD_INIT") = py::bool_(static_cast<bool>(g_init.init));
}

}  // namespace torvane::log::threnn
