// torvane.log.threnn: the framework's log records (a sequence number, host name, tags and the
// application, severity and message names on every record), the screen and task-log line
// formatters that give every line of a message its own header, the screen handler, the task-log
// handler with its per-worker files for forked processes, and the process-wide managed handlers
// that the import sets up.
#include <Python.h>
#include <pthread.h>
#include <pybind11/eval.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "glue/glue.hpp"
#include "torvane/log/colouring.hpp"
#include "torvane/log/fast_paths.hpp"
#include "torvane/log/log_support.hpp"
#include "torvane/log/task_log_core.hpp"

namespace py = pybind11;
namespace tl = torvane::log;
using tl::get_attr;
using tl::optional_attr;
using tl::set_attr;
using tl::truthy;

#define N(ident) TORVANE_NAME(ident)

namespace {

// ---------------------------------------------------------------------------------------------
// Module state. Globals are looked up in the module's dict at call time, as a Python body would,
// so that tests and users can replace them; the objects below only serve identity checks that
// pick a native path when nothing has been overridden.

PyObject* g_globals = nullptr;  // the module's __dict__ (the module lives for the process)

// The standard library's functions that the record constructor does natively are recognised by
// their code when the module loads: a native step stands in for one only where its code is what
// the step mirrors, so that it runs on every release with that code (3.11.2 as 3.11.7) and on no
// other. A fingerprint covers what decides the function's behaviour: its bytecode, constants,
// names, argument counts and flags (not its file or line numbers).
std::string body_fingerprint(py::handle fn) {
  if (!PyFunction_Check(fn.ptr())) return "";
  py::object code = py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(fn.ptr()));
  std::string text = py::bytes(code.attr("co_code")).cast<std::string>();
  for (const char* part : {"co_consts", "co_names", "co_varnames", "co_argcount",
                           "co_posonlyargcount", "co_kwonlyargcount", "co_flags"})
    text += "|" + py::repr(code.attr(part)).cast<std::string>();
  uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3u;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The fingerprints of the functions whose bodies the native steps mirror, as CPython 3.11 has
// them (3.11.2 to 3.11.7 alike). Another release joins by adding its fingerprints here once its
// functions have been read and found to do the same. The same fingerprint in Python, for a
// function `f` with `c = f.__code__` (a property: its fget):
//   text = c.co_code + b"".join(b"|" + repr(getattr(c, a)).encode() for a in
//       ("co_consts", "co_names", "co_varnames", "co_argcount", "co_posonlyargcount",
//        "co_kwonlyargcount", "co_flags"))
//   FNV-1a 64 over `text`, as 16 lower-case hex digits.
struct KnownBody {
  const char* what;
  std::vector<const char*> fingerprints;
};
const KnownBody kKnownBodies[] = {
    {"logging.LogRecord.__init__", {"8ba2de4fdefcda5d"}},
    {"logging.getLevelName", {"67cd542e9455eed7"}},
    {"posixpath.basename", {"c1a57555bae36d73"}},
    {"posixpath._get_sep", {"0c54fb26478f36fb"}},
    {"posixpath.splitext", {"8aab4221b89bd582"}},
    {"genericpath._splitext", {"84024a2374d9d49d"}},
    {"threading.current_thread", {"860d085c24c9eac8"}},
    {"threading.Thread.name", {"015b819b6e0b80a5"}},
    {"threading.active_count", {"b8accf16b404cdc2"}},
    {"multiprocessing.process.current_process", {"03723783e6d218b8"}},
    {"multiprocessing.process.BaseProcess.name", {"c472ac3d8c225a76"}},
    {"abc.ABCMeta.__instancecheck__", {"0682e253ca7583cc"}},
};

// True when the fast paths are on and `fn` (a function, or a property's getter) has the body
// known for `what`.
bool known_body(const char* what, py::handle fn) {
  if (!tl::fast_paths_on()) return false;
  std::string mine = body_fingerprint(fn);
  for (const KnownBody& k : kKnownBodies)
    if (std::strcmp(k.what, what) == 0)
      for (const char* f : k.fingerprints)
        if (mine == f) return true;
  return false;
}

// A standard function as the module found it, stood in for natively while the function in
// place is this one with this code and these defaults (both can be replaced in place). Empty,
// never matching, where its body is not the known one or the fast paths are off. Holds its
// objects, so that their addresses name them for the life of the process.
struct StdFunction {
  PyObject* fn = nullptr;
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;

  static StdFunction of(py::handle fn, bool known) {
    StdFunction s;
    if (!known || !PyFunction_Check(fn.ptr())) return s;
    s.fn = Py_NewRef(fn.ptr());
    s.code = Py_NewRef(PyFunction_GET_CODE(fn.ptr()));
    s.defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(fn.ptr()));
    s.kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(fn.ptr()));
    return s;
  }
  static StdFunction of(const char* what, py::handle fn) { return of(fn, known_body(what, fn)); }

  bool is(PyObject* f) const {
    return fn && f == fn && PyFunction_GET_CODE(f) == code &&
           PyFunction_GET_DEFAULTS(f) == defaults && PyFunction_GET_KW_DEFAULTS(f) == kwdefaults;
  }
  explicit operator bool() const { return fn != nullptr; }
};

struct Originals {
  PyObject* log_record;        // logging.LogRecord
  PyObject* get_message;       // logging.LogRecord.getMessage
  PyObject* format_time;       // logging.Formatter.formatTime
  PyObject* uses_time;         // logging.Formatter.usesTime
  PyObject* record_iter;       // ThrennLogRecord.__iter__
  PyObject* part_class;        // ThrennLogRecordPart
  PyObject* part_init;         // ThrennLogRecordPart.__init__
  PyObject* tags_class;        // ThrennLogTags
  PyObject* tags_copy;         // ThrennLogTags.copy
  PyObject* tags_str;          // ThrennLogTags.__str__
  PyObject* converter;         // ThrennLogFormatter.converter
  PyObject* appname_cache;     // logger name -> (application name, message name or None)
  PyObject* gethostname;       // socket.gethostname; null when the fast paths are off
  StdFunction active_count;    // threading.active_count
  PyObject* count_type;        // itertools.count
  PyObject* defaultdict_type;  // collections.defaultdict
  PyObject* part_dict;         // ThrennLogRecordPart's __dict__ descriptor
};
Originals g{};
tl::ColourClasses g_colour;  // from the sibling module torvane.log.colour

PyObject* keep(py::object o) { return o.release().ptr(); }

py::object global(PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(g_globals, name);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object call_method(py::handle obj, PyObject* name) {
  return steal(PyObject_CallMethodNoArgs(obj.ptr(), name));
}

py::object call_method(py::handle obj, PyObject* name, py::handle arg) {
  return steal(PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr()));
}

py::object logger() { return global(N(logger)); }

// Names read from one dictionary (a module's globals or its attributes), remembered with the
// dictionary's state (tl::DictState): while that state lasts, a name read before has the value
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
      state_ = tl::DictState::of(dict);
      n_ = next_ = 0;
    }
    // A key's __eq__ may run Python code during the lookup, which may change the dictionary, or
    // let another thread use this object: the value is kept only when the dictionary is still in
    // the state this object describes and was in before the lookup.
    tl::DictState before = tl::DictState::of(dict);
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
  tl::DictState state_;
  size_t n_ = 0, next_ = 0;
  PyObject* names_[kSlots] = {};
  PyObject* values_[kSlots] = {};
};

// A name of a module's globals as a function body reads it (no built-ins: these names are the
// module's own).
py::object kept_global(KeptReads& kept, PyObject* dict, PyObject* name) {
  PyObject* v = kept.get(dict, name);
  if (!v) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return steal(Py_XNewRef(v));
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

// ---------------------------------------------------------------------------------------------
// Records

// next(LOG_SEQUENCE_COUNTER[process]): the default-dict makes the counter on first use.
py::object next_seqnum(py::handle process) {
  py::object counter =
      steal(PyObject_GetItem(record_global(N(LOG_SEQUENCE_COUNTER)).ptr(), process.ptr()));
  if (!PyIter_Check(counter.ptr()))
    glue::raise(PyExc_TypeError,
                std::string("'") + Py_TYPE(counter.ptr())->tp_name + "' object is not an iterator");
  PyObject* n = PyIter_Next(counter.ptr());
  if (!n && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return steal(n);
}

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
  py::object app = call_method(decode(names.app), N(upper));
  py::object msg =
      names.tcl ? call_method(decode(names.msgname), N(upper)) : py::object(py::none());
  py::tuple result = py::make_tuple(app, msg);
  if (!cached) return result;
  if (PyDict_GET_SIZE(g.appname_cache) > 4096) PyDict_Clear(g.appname_cache);
  if (PyDict_SetItem(g.appname_cache, name.ptr(), result.ptr()) < 0) throw py::error_already_set();
  return result;
}

// socket.gethostname(), asked anew for every record. When it is the socket module's own, the
// same system call is made here without letting go of the interpreter lock: the socket module
// releases it around the call, which costs a thread switch per record when threads log at once.
py::object host_name() {
  static KeptReads socket_attrs;
  py::object fn = kept_attr(socket_attrs, record_global(N(socket)), N(gethostname));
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
  static PyObject* kwnames = [] {
    PyObject* t = PyTuple_New(2);
    PyTuple_SET_ITEM(t, 0, Py_NewRef(N(pid)));
    PyTuple_SET_ITEM(t, 1, Py_NewRef(N(pname)));
    return t;
  }();
  py::object cls = record_global(N(ThrennLogTags));
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (tl::fast_paths_on() && cls.ptr() == g.tags_class && type->tp_init == PyDict_Type.tp_init &&
      type->tp_new == PyDict_Type.tp_new) {
    // Our own dict subclass has no constructor of its own: the same dict, built directly (the
    // dict's __init__ does nothing without arguments).
    static PyObject* no_args = PyTuple_New(0);  // kept for the process
    py::object tags = steal(type->tp_new(type, no_args, nullptr));
    if (PyDict_SetItem(tags.ptr(), N(pid), pid.ptr()) < 0 ||
        PyDict_SetItem(tags.ptr(), N(pname), pname.ptr()) < 0)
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
  py::object threading = record_global(N(threading));
  py::object fn = kept_attr(threading_attrs, threading, N(active_count));
  if (!g.active_count.is(fn.ptr())) return fn();
  Py_ssize_t a = PyObject_Size(kept_attr(threading_attrs, threading, N(_active)).ptr());
  Py_ssize_t b = a < 0 ? -1 : PyObject_Size(kept_attr(threading_attrs, threading, N(_limbo)).ptr());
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
    batched_ = batch && tl::fast_paths_on() && store_function && batchable(Py_TYPE(self.ptr()));
  }
  ~RecordAttrs() {
    if (n_ == 0) return;
    // A constructor step failed: the stores made before it, one by one, the error kept.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    for (size_t i = 0; i < n_; ++i) {
      if (PyObject_SetAttr(self_.ptr(), name(i), values_[i]) < 0) PyErr_Clear();
      Py_DECREF(values_[i]);
    }
    PyErr_Restore(t, v, tb);
  }
  RecordAttrs(const RecordAttrs&) = delete;
  RecordAttrs& operator=(const RecordAttrs&) = delete;

  bool batched() const { return batched_; }

  void set(PyObject* attr, py::handle value) {
    if (batched_ && n_ < kCount && name(n_) == attr) {
      values_[n_++] = Py_NewRef(value.ptr());
      return;
    }
    // Out of the expected order: what is held goes in now, and the rest one by one.
    spill();
    set_attr(self_, attr, value);
  }

  py::object get(PyObject* attr) const {
    for (size_t i = n_; i-- > 0;)
      if (name(i) == attr) return py::reinterpret_borrow<py::object>(values_[i]);
    return get_attr(self_, attr);
  }

  // Makes the stores held: in one call when they are all there, else one by one.
  void finish() {
    if (n_ != kCount) {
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
    struct Known {
      PyTypeObject* type = nullptr;
      unsigned int tag = 0;
      bool ok = false;
    };
    static Known known[4];
    static size_t next = 0;
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
      for (const Known& k : known)
        if (k.type == type && k.tag == type->tp_version_tag) return k.ok;
    bool ok = true;
    for (size_t i = 0; i < kCount && ok; ++i) {
      PyObject* found = _PyType_Lookup(type, name(i));
      if (found && Py_TYPE(found)->tp_descr_set) ok = false;
    }
    // The lookups give the class a version tag when it had none. An entry holds no reference: a
    // class made later at the same address has another tag.
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
      known[next] = {type, type->tp_version_tag, ok};
      next = (next + 1) % std::size(known);
    }
    return ok;
  }

  void spill() {
    batched_ = false;
    size_t n = n_;
    n_ = 0;
    for (size_t i = 0; i < n; ++i) {
      py::object v = steal(values_[i]);
      if (PyObject_SetAttr(self_.ptr(), name(i), v.ptr()) < 0) {
        for (size_t j = i + 1; j < n; ++j) Py_DECREF(values_[j]);
        throw py::error_already_set();
      }
    }
  }

  static PyObject* names_[kCount];  // kept for the process

  py::handle self_;
  bool batched_ = false;
  size_t n_ = 0;
  PyObject* values_[kCount] = {};
};
PyObject* RecordAttrs::store_function = nullptr;
PyObject* RecordAttrs::names_[RecordAttrs::kCount] = {};

// The attributes that ThrennLogRecord adds to the framework's record, in their order.
void init_record(RecordAttrs& attrs) {
  py::object process = attrs.get(N(process));
  attrs.set(N(seqnum), next_seqnum(process));
  attrs.set(N(hostname), host_name());
  py::object tags = new_tags(process, attrs.get(N(processName)));
  // Counted for every record: once a second thread lives, all threads' records carry the tags.
  py::object alive = alive_threads();
  if (PyObject_RichCompareBool(alive.ptr(), py::int_(1).ptr(), Py_GT) == 1) {
    if (PyObject_SetItem(tags.ptr(), N(tid), attrs.get(N(thread)).ptr()) < 0 ||
        PyObject_SetItem(tags.ptr(), N(tname), attrs.get(N(threadName)).ptr()) < 0)
      throw py::error_already_set();
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  attrs.set(N(tags), tags);
  py::tuple names = app_names(attrs.get(N(name)));
  attrs.set(N(threnn_appname), names[0]);
  py::object levelname = attrs.get(N(levelname));
  py::object sevmap = record_global(N(THRENN_MSG_SEV_MAP));
  PyObject* sev = PyObject_GetItem(sevmap.ptr(), levelname.ptr());
  if (!sev) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    sev = PyObject_GetItem(sevmap.ptr(), N(INFO));
  }
  attrs.set(N(threnn_sev), steal(sev));
  attrs.set(N(threnn_msgname), names[1].is_none() ? levelname : py::object(names[1]));
}

// The objects that logging.LogRecord.__init__ reaches, for the native constructor: its own
// function (the native path stands in only while it is in place) and the helpers that it calls
// through module globals, each done natively only while it is the standard one.
// The built-in functions (get_ident, getpid) are null when the fast paths are off, as are the
// properties whose getters are not the known ones.
struct RecordInitOriginals {
  StdFunction init;                       // logging.LogRecord.__init__
  PyObject* logging_dict = nullptr;       // logging.__dict__ (its globals, read at each call)
  StdFunction get_level_name;             // logging.getLevelName
  StdFunction basename;                   // posixpath.basename
  StdFunction splitext;                   // posixpath.splitext
  StdFunction current_thread;             // threading.current_thread
  PyObject* thread_name = nullptr;        // threading.Thread.name (the property)
  StdFunction current_process;            // multiprocessing.process.current_process
  PyObject* process_module = nullptr;     // multiprocessing.process (its globals)
  PyObject* process_name = nullptr;       // multiprocessing.process.BaseProcess.name (the property)
  PyObject* time_module = nullptr;        // time
  PyObject* get_ident = nullptr;          // _thread.get_ident
  PyObject* getpid = nullptr;             // os.getpid
  StdFunction instancecheck;              // abc.ABCMeta.__instancecheck__
  PyObject* abc_instancecheck = nullptr;  // _abc._abc_instancecheck, which it calls
};
RecordInitOriginals g_init{};

py::object logging_global(PyObject* name) {
  static KeptReads kept;
  return kept_global(kept, g_init.logging_dict, name);
}

// getLevelName(level)
py::object level_name(py::handle level) {
  py::object fn = logging_global(N(getLevelName));
  if (!g_init.get_level_name.is(fn.ptr())) return fn(level);
  for (PyObject* table : {N(_levelToName), N(_nameToLevel)}) {
    py::object t = logging_global(table);
    // A plain dict's get is the dict's own: no subclass or instance can replace it.
    py::object got;
    if (PyDict_CheckExact(t.ptr())) {
      PyObject* v = PyDict_GetItemWithError(t.ptr(), level.ptr());
      if (!v && PyErr_Occurred()) throw py::error_already_set();
      got = py::reinterpret_borrow<py::object>(v ? v : Py_None);
    } else {
      got = call_method(t, N(get), level);
    }
    if (!got.is_none()) return got;
  }
  // "Level %s" % level: a tuple is the format's arguments, as it is to the framework.
  static PyObject* format = PyUnicode_InternFromString("Level %s");  // kept for the process
  return steal(PyNumber_Remainder(format, level.ptr()));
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

// (filename, module) of a record's pathname, with the framework's fallback for a pathname that
// the path functions refuse.
std::pair<py::object, py::object> file_and_module(py::handle pathname) {
  static KeptReads os_attrs, path_attrs;
  py::object path = kept_attr(os_attrs, logging_global(N(os)), N(path));
  py::object basename = kept_attr(path_attrs, path, N(basename));
  py::object splitext = kept_attr(path_attrs, path, N(splitext));
  // Both are pure functions of a text: the answers for the texts seen last are kept (with strong
  // references, so that a kept address always names the same text).
  struct Seen {
    PyObject* pathname = nullptr;
    PyObject* filename = nullptr;
    PyObject* module = nullptr;
  };
  static Seen seen[4];
  static size_t seen_next = 0;
  bool pure = g_init.basename.is(basename.ptr()) && g_init.splitext.is(splitext.ptr()) &&
              PyUnicode_CheckExact(pathname.ptr());
  if (pure) {
    for (const Seen& e : seen)
      if (e.pathname == pathname.ptr())
        return {py::reinterpret_borrow<py::object>(e.filename),
                py::reinterpret_borrow<py::object>(e.module)};
    py::object filename = text_basename(pathname);
    py::object module = text_stem(filename);
    Seen& e = seen[seen_next];
    seen_next = (seen_next + 1) % std::size(seen);
    Py_XSETREF(e.pathname, Py_NewRef(pathname.ptr()));
    Py_XSETREF(e.filename, Py_NewRef(filename.ptr()));
    Py_XSETREF(e.module, Py_NewRef(module.ptr()));
    return {filename, module};
  }
  try {
    py::object filename = g_init.basename.is(basename.ptr()) && PyUnicode_CheckExact(pathname.ptr())
                              ? text_basename(pathname)
                              : basename(pathname);
    py::object module = g_init.splitext.is(splitext.ptr()) && PyUnicode_CheckExact(filename.ptr())
                            ? text_stem(filename)
                            : py::object(splitext(filename)[py::int_(0)]);
    return {filename, module};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
        !e.matches(PyExc_AttributeError))
      throw;
    return {py::reinterpret_borrow<py::object>(pathname), py::str("Unknown module")};
  }
}

// `obj.name` where it is the given property over `_name` with nothing in the way: the value
// in the instance dictionary; null when the attribute must be asked for.
PyObject* plain_name(PyObject* obj, PyObject* property) {
  if (!property || _PyType_Lookup(Py_TYPE(obj), N(name)) != property) return nullptr;
  PyObject** dict = _PyObject_GetDictPtr(obj);
  if (!dict || !*dict || !PyDict_CheckExact(*dict)) return nullptr;
  return PyDict_GetItemWithError(*dict, N(_name));
}

// The name that plain_name found for one object, kept while the object's type and dictionary are
// in the state they were in (tl::AttrState): the property, the flag and the name are the same.
class KeptName {
 public:
  PyObject* get(PyObject* obj) const {
    return obj == obj_ && state_.current(obj) ? name_ : nullptr;
  }
  // `name` was found in the dictionary of `obj` just now, no code having run since.
  void keep(PyObject* obj, PyObject* name) {
    tl::AttrState state = tl::AttrState::of(obj, N(name));
    // All three at once: this object is shared by every thread of the process.
    obj_ = obj;
    state_ = state;
    name_ = name;
  }

 private:
  PyObject* obj_ = nullptr;  // identity only
  tl::AttrState state_;
  PyObject* name_ = nullptr;  // borrowed from the dictionary of `obj_`
};

// threading.current_thread().name
// `ident`, when given, is what threading.get_ident() gave for this record a moment ago, while it
// is the interpreter's own (then asking again in this thread gives the same number).
py::object current_thread_name(py::handle threading, py::handle ident_now) {
  static KeptReads threading_attrs;
  py::object fn = kept_attr(threading_attrs, threading, N(current_thread));
  if (g_init.current_thread.is(fn.ptr())) {
    py::object active = kept_attr(threading_attrs, threading, N(_active));
    py::object ident =
        ident_now && kept_attr(threading_attrs, threading, N(get_ident)).ptr() == g_init.get_ident
            ? py::reinterpret_borrow<py::object>(ident_now)
            : call_kept(threading_attrs, threading, N(get_ident));
    // The thread of a number, kept while the table is as it was (it holds the thread).
    static struct {
      tl::DictState table;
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
      if (exact && thread) last = {tl::DictState::of(active.ptr()), number, thread};
    }
    if (thread) {
      py::object keep_thread = py::reinterpret_borrow<py::object>(thread);
      if (PyObject* name = kept_name.get(thread)) return py::reinterpret_borrow<py::object>(name);
      // The property asserts that the thread was initialised; an uninitialised one asks it.
      PyObject** dict = _PyObject_GetDictPtr(thread);
      PyObject* init = dict && *dict && PyDict_CheckExact(*dict)
                           ? PyDict_GetItemWithError(*dict, N(_initialized))
                           : nullptr;
      PyObject* name = init == Py_True ? plain_name(thread, g_init.thread_name) : nullptr;
      if (name) {
        kept_name.keep(thread, name);
        return py::reinterpret_borrow<py::object>(name);
      }
      if (PyErr_Occurred()) throw py::error_already_set();
      return get_attr(keep_thread, N(name));
    }
  }
  return get_attr(fn(), N(name));
}

// processName as the record constructor takes it: multiprocessing's current process's name when
// that module is loaded, 'MainProcess' when it is not or the lookup fails.
py::object current_process_name(PyObject* fallback) {
  static KeptReads sys_attrs, mp_attrs, loaded, process_globals;
  static KeptName kept_name;
  py::object modules = kept_attr(sys_attrs, logging_global(N(sys)), N(modules));
  static PyObject* name = PyUnicode_InternFromString("multiprocessing");  // kept for the process
  py::object mp;
  if (PyDict_CheckExact(modules.ptr())) {
    PyObject* v = loaded.get(modules.ptr(), name);
    mp = py::reinterpret_borrow<py::object>(v ? v : Py_None);
  } else {
    mp = call_method(modules, N(get), name);
  }
  if (mp.is_none()) return py::reinterpret_borrow<py::object>(fallback);
  try {
    py::object fn = kept_attr(mp_attrs, mp, N(current_process));
    if (g_init.current_process.is(fn.ptr())) {
      PyObject* current =
          process_globals.get(PyModule_GetDict(g_init.process_module), N(_current_process));
      if (current) {
        py::object keep_current = py::reinterpret_borrow<py::object>(current);
        if (PyObject* name = kept_name.get(current))
          return py::reinterpret_borrow<py::object>(name);
        PyObject* name = plain_name(current, g_init.process_name);
        if (name) {
          kept_name.keep(current, name);
          return py::reinterpret_borrow<py::object>(name);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return get_attr(keep_current, N(name));
      }
    }
    return get_attr(fn(), N(name));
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
      g_init.instancecheck.is(_PyType_Lookup(Py_TYPE(cls.ptr()), N(__instancecheck__))) &&
      abc_globals.get(PyFunction_GET_GLOBALS(check), N(_abc_instancecheck)) ==
          g_init.abc_instancecheck) {
    if (Py_EnterRecursiveCall(" in __instancecheck__")) throw py::error_already_set();
    PyObject* argv[] = {cls.ptr(), obj.ptr()};
    PyObject* r = PyObject_Vectorcall(g_init.abc_instancecheck, argv, 2, nullptr);
    Py_LeaveRecursiveCall();
    return truthy(steal(r));
  }
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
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
      !g_init.init.is(tl::type_lookup(g.log_record, N(__init__))))
    return false;
  py::handle self(a[0]), name(a[1]), level(a[2]), pathname(a[3]), lineno(a[4]), msg(a[5]);
  py::object args = py::reinterpret_borrow<py::object>(a[6]);
  py::handle exc_info(a[7]), func(nargs > 8 ? a[8] : Py_None), sinfo(nargs > 9 ? a[9] : Py_None);

  static KeptReads time_attrs, collections_attrs, abc_attrs, threading_attrs, os_attrs;
  py::object ct = call_kept(time_attrs, logging_global(N(time)), N(time));
  attrs.set(N(name), name);
  attrs.set(N(msg), msg);
  // A lone non-empty mapping is the mapping of the format's named fields: `args[0]` is taken
  // anew at each of the framework's three uses, as any object that `args` may be can answer.
  if (truthy(args) && PyObject_Size(args.ptr()) == 1) {
    py::int_ zero(0);
    py::object first = steal(PyObject_GetItem(args.ptr(), zero.ptr()));
    py::object abc = kept_attr(collections_attrs, logging_global(N(collections)), N(abc));
    py::object mapping = kept_attr(abc_attrs, abc, N(Mapping));
    if (is_instance(first, mapping) && truthy(steal(PyObject_GetItem(args.ptr(), zero.ptr()))))
      args = steal(PyObject_GetItem(args.ptr(), zero.ptr()));
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  attrs.set(N(args), args);
  attrs.set(N(levelname), level_name(level));
  attrs.set(N(levelno), level);
  attrs.set(N(pathname), pathname);
  auto [filename, module] = file_and_module(pathname);
  attrs.set(N(filename), filename);
  attrs.set(N(module), module);
  attrs.set(N(exc_info), exc_info);
  attrs.set(N(exc_text), py::none());
  attrs.set(N(stack_info), sinfo);
  attrs.set(N(lineno), lineno);
  attrs.set(N(funcName), func);
  attrs.set(N(created), ct);
  py::object start = logging_global(N(_startTime));
  if (PyFloat_CheckExact(ct.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(ct.ptr())) &&
      PyFloat_CheckExact(start.ptr())) {
    double c = PyFloat_AS_DOUBLE(ct.ptr());
    // int((ct - int(ct)) * 1000) + 0.0: the whole milliseconds, never 1000.
    attrs.set(N(msecs), py::float_(std::trunc((c - std::trunc(c)) * 1000) + 0.0));
  } else {
    py::int_ thousand(1000);
    py::object whole = steal(PyNumber_Long(ct.ptr()));
    py::object frac = steal(PyNumber_Subtract(ct.ptr(), whole.ptr()));
    py::object ms =
        steal(PyNumber_Long(steal(PyNumber_Multiply(frac.ptr(), thousand.ptr())).ptr()));
    attrs.set(N(msecs), steal(PyNumber_Add(ms.ptr(), py::float_(0.0).ptr())));
  }
  // (self.created - _startTime) * 1000, the attribute read back as the framework reads it.
  py::object created = attrs.get(N(created));
  if (PyFloat_CheckExact(created.ptr()) && PyFloat_CheckExact(start.ptr())) {
    double since = PyFloat_AS_DOUBLE(created.ptr()) - PyFloat_AS_DOUBLE(start.ptr());
    attrs.set(N(relativeCreated), py::float_(since * 1000));
  } else {
    py::object since = steal(PyNumber_Subtract(created.ptr(), start.ptr()));
    attrs.set(N(relativeCreated), steal(PyNumber_Multiply(since.ptr(), py::int_(1000).ptr())));
  }
  if (truthy(logging_global(N(logThreads)))) {
    py::object threading = logging_global(N(threading));
    py::object get_ident = kept_attr(threading_attrs, threading, N(get_ident));
    py::object ident = steal(PyObject_CallNoArgs(get_ident.ptr()));
    attrs.set(N(thread), ident);
    attrs.set(N(threadName),
              current_thread_name(threading, get_ident.ptr() == g_init.get_ident ? py::handle(ident)
                                                                                 : py::handle()));
  } else {
    attrs.set(N(thread), py::none());
    attrs.set(N(threadName), py::none());
  }
  static PyObject* main_process = PyUnicode_InternFromString("MainProcess");
  if (!truthy(logging_global(N(logMultiprocessing)))) {
    attrs.set(N(processName), py::none());
    // The store function sets the name twice, as the other branch does: None twice is None.
    if (attrs.batched()) attrs.set(N(processName), py::none());
  } else {
    attrs.set(N(processName), main_process);
    attrs.set(N(processName), current_process_name(main_process));
  }
  py::object os = logging_global(N(os));
  if (!truthy(logging_global(N(logProcesses)))) {
    attrs.set(N(process), py::none());
  } else if (PyObject* getpid = PyModule_CheckExact(os.ptr())
                                    ? os_attrs.get(PyModule_GetDict(os.ptr()), N(getpid))
                                    : nullptr) {
    py::object fn = py::reinterpret_borrow<py::object>(getpid);
    attrs.set(N(process),
              getpid == g_init.getpid ? own_pid() : steal(PyObject_CallNoArgs(fn.ptr())));
  } else if (optional_attr(os, N(getpid))) {
    attrs.set(N(process), call_method(os, N(getpid)));
  } else {
    attrs.set(N(process), py::none());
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
  PyObject* base_init = tl::type_lookup(g.log_record, N(__init__));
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

py::object copy_tags(py::handle tags) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(tags.ptr()));
  bool own_copy = tl::fast_paths_on() && tl::type_lookup(type, N(copy)) == g.tags_copy;
  if (own_copy && type == g.tags_class && Py_TYPE(tags.ptr())->tp_init == PyDict_Type.tp_init) {
    // type(self)(**self) for our own class: only text keys pass as keywords; anything else
    // takes the call below for its error.
    bool text_keys = true;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (text_keys && PyDict_Next(tags.ptr(), &pos, &k, &v)) text_keys = PyUnicode_Check(k);
    if (text_keys) {
      py::object copy = steal(PyObject_CallNoArgs(type));
      if (PyDict_Update(copy.ptr(), tags.ptr()) < 0) throw py::error_already_set();
      return copy;
    }
  }
  if (own_copy) return tags_copy(py::reinterpret_borrow<py::object>(tags));
  return call_method(tags, N(copy));
}

// ThrennLogTags.__str__(self): "%[k=v]...: " in key order, or "" when empty.
py::object tags_str(py::object self) {
  static PyObject* empty = PyUnicode_InternFromString("");
  static PyObject* percent = PyUnicode_InternFromString("%");
  static PyObject* open = PyUnicode_InternFromString("[");
  static PyObject* equals = PyUnicode_InternFromString("=");
  static PyObject* close = PyUnicode_InternFromString("]");
  static PyObject* colon = PyUnicode_InternFromString(": ");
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
    py::object sorted = glue::mod("builtins").attr("sorted")(self.attr("items")());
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

// What the tag sets of one text's lines have in common, kept while that text is written (its
// writer carries it, so it belongs to one call): the lines of one record hold tag sets with the
// same keys in the same order and, but for each part's own `part` tag, the same values. Keys and
// values are held, so that an address never names another object.
struct TagMemo {
  static constexpr Py_ssize_t kMax = 16;
  Py_ssize_t n = -1;
  std::array<py::object, kMax> keys, values;  // in the set's order
  std::array<unsigned char, kMax> order{};    // the set's places, sorted by key
  std::array<std::string, kMax> text;         // "[key=value]" at each place; empty: made anew
};

// "[key=value]" for an ASCII text key and an exact ASCII text or int value; else empty.
std::string item_text(PyObject* key, PyObject* value) {
  if (!PyUnicode_IS_ASCII(key)) return {};
  std::string out = "[";
  out.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key)),
             static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
  out += '=';
  if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
    out.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value)),
               static_cast<size_t>(PyUnicode_GET_LENGTH(value)));
  } else if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || (number == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return {};
    }
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, static_cast<size_t>(r.ptr - digits));
  } else {
    return {};
  }
  out += ']';
  return out;
}

// str(tags) of a tag set whose __str__ is ours, written straight into a line: the same pieces
// as tags_str. False with the error set; a tag set that tags_str would sort through Python
// (keys that are not exact texts) or that is large goes through str() itself.
bool write_tags(tl::TextWriter& w, PyObject* tags) {
  constexpr Py_ssize_t kMax = TagMemo::kMax;
  Py_ssize_t size = PyDict_GET_SIZE(tags);
  if (size == 0) return true;
  if (size > kMax) return w.text_of(tags);
  // Held: the str() of a value may run code that changes the set.
  std::array<py::object, kMax> keys, values;
  Py_ssize_t n = 0, pos = 0;
  PyObject *k, *v;
  while (n < kMax && PyDict_Next(tags, &pos, &k, &v)) {
    if (!PyUnicode_CheckExact(k)) return w.text_of(tags);
    keys[static_cast<size_t>(n)] = py::reinterpret_borrow<py::object>(k);
    values[static_cast<size_t>(n)] = py::reinterpret_borrow<py::object>(v);
    ++n;
  }
  auto* memo = static_cast<TagMemo*>(w.context);
  bool known = memo && memo->n == n;
  for (Py_ssize_t i = 0; known && i < n; ++i)
    known = memo->keys[static_cast<size_t>(i)].ptr() == keys[static_cast<size_t>(i)].ptr();
  std::array<unsigned char, kMax> order;
  if (known) {
    order = memo->order;
  } else {
    // By code point, as sorting the items does (keys are unique, so the values never decide).
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<unsigned char>(i);
    for (Py_ssize_t i = 1; i < n; ++i)
      for (Py_ssize_t j = i;
           j > 0 && PyUnicode_Compare(keys[order[j - 1]].ptr(), keys[order[j]].ptr()) > 0; --j)
        std::swap(order[j - 1], order[j]);
    if (memo) {
      memo->n = n;
      memo->keys = keys;
      memo->values = values;
      memo->order = order;
      for (Py_ssize_t i = 0; i < n; ++i)
        memo->text[static_cast<size_t>(i)] =
            item_text(keys[static_cast<size_t>(i)].ptr(), values[static_cast<size_t>(i)].ptr());
      known = true;
    }
  }
  bool ok = w.ch('%');
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    size_t at = order[static_cast<size_t>(i)];
    if (known && memo->values[at].ptr() == values[at].ptr() && !memo->text[at].empty())
      ok = w.ascii(memo->text[at].data(), static_cast<Py_ssize_t>(memo->text[at].size()));
    else
      ok = w.ch('[') && w.str(keys[at].ptr()) && w.ch('=') && w.text_of(values[at].ptr()) &&
           w.ch(']');
  }
  return ok && w.ascii(": ", 2);
}

// One field of a line: a tag set whose __str__ is ours natively, anything else as "%s" writes it.
bool write_field(tl::TextWriter& w, PyObject* value) {
  if (PyUnicode_CheckExact(value)) return w.str(value);
  if (PyDict_Check(value) && !PyDict_CheckExact(value) &&
      glue::cpython::type_lookup(Py_TYPE(value), N(__str__)) == g.tags_str)
    return write_tags(w, value);
  return w.text_of(value);
}

// ThrennLogRecordPart.__init__(self, record, message, index, total)
void init_part(py::handle self, py::handle record, py::handle message, py::handle index,
               py::handle total, bool fresh = false) {
  py::object theirs = get_attr(record, N(__dict__));
  if (fresh && PyDict_CheckExact(theirs.ptr())) {
    // A new part has no attributes yet: a copy of the parent's dictionary is the same content
    // as updating the empty one, at a fraction of the cost (the copy clones the table).
    set_attr(self, N(__dict__), steal(PyDict_Copy(theirs.ptr())));
  } else if (PyDict_Update(get_attr(self, N(__dict__)).ptr(), theirs.ptr()) < 0) {
    throw py::error_already_set();
  }
  int later = PyObject_RichCompareBool(index.ptr(), py::int_(1).ptr(), Py_GT);
  if (later < 0) throw py::error_already_set();
  if (later) set_attr(self, N(seqnum), next_seqnum(get_attr(self, N(process))));
  py::object tags = copy_tags(get_attr(self, N(tags)));
  py::object part = steal(PyUnicode_FromFormat("%S.%S/%S", get_attr(record, N(seqnum)).ptr(),
                                               index.ptr(), total.ptr()));
  if (PyObject_SetItem(tags.ptr(), N(part), part.ptr()) < 0) throw py::error_already_set();
  set_attr(self, N(tags), tags);
  set_attr(self, N(message), message);
}

py::object make_part(py::handle cls, py::handle record, py::handle line, Py_ssize_t index,
                     Py_ssize_t total) {
  py::int_ i(index), n(total);
  if (tl::fast_paths_on() && cls.ptr() == g.part_class &&
      tl::type_lookup(cls.ptr(), N(__init__)) == g.part_init) {
    // Our own class: skip the keyword call (its base constructor is never run anyway).
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object part = steal(type->tp_new(type, py::tuple().ptr(), nullptr));
    init_part(part, record, line, i, n, true);
    return part;
  }
  return cls(py::arg("record") = record, py::arg("message") = line, py::arg("index") = i,
             py::arg("total") = n);
}

// What every part's dictionary is a copy of: the parent's entries in the parent's order. Where
// the part class stores each of them as a plain attribute (no descriptor on the class, the
// ordinary assignment), it is the attribute dictionary of a part made for the purpose and given
// them as attribute assignment gives them: its copies then keep their keys the way the part
// class's own instances do, which the interpreter makes cheap to copy, to free and to give the
// colouring step's key. Else a dictionary of its own (a copy of the parent's own dictionary
// would share the record class's key table, often full: every store of a new key into a part
// would then rebuild its whole table). Only the cost differs: the entries are the same.
py::object part_source(PyTypeObject* type, PyObject* parent) {
  bool plain = type->tp_setattro == PyObject_GenericSetAttr &&
               type->tp_getattro == PyObject_GenericGetAttr &&
               tl::type_lookup(reinterpret_cast<PyObject*>(type), N(__dict__)) == g.part_dict;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (plain && PyDict_Next(parent, &pos, &k, &v))
    plain = PyUnicode_CheckExact(k) && !tl::type_lookup(reinterpret_cast<PyObject*>(type), k);
  if (plain) {
    py::tuple empty;
    py::object made = steal(type->tp_new(type, empty.ptr(), nullptr));
    // Held: an assignment may drop the last other reference to an entry of the parent.
    py::object entries = steal(PyDict_Copy(parent));
    pos = 0;
    while (PyDict_Next(entries.ptr(), &pos, &k, &v))
      if (PyObject_GenericSetAttr(made.ptr(), k, v) < 0) throw py::error_already_set();
    py::object dict = steal(PyObject_GenericGetDict(made.ptr(), nullptr));
    if (PyDict_CheckExact(dict.ptr())) return dict;
  }
  py::object out = steal(PyDict_New());
  if (PyDict_Merge(out.ptr(), parent, 1) < 0) throw py::error_already_set();
  return out;
}

// The parts of `record` for `lines` when the part class and the tag set are our own, with no
// descriptor in the way of the three attributes a part sets: what init_part does for each line,
// with the work that is the same for every line (the parent's dictionary, the tag set's checks,
// the text of the parent's number) done once. Null when the general path must build them.
py::object fast_parts(py::handle cls, py::handle record, PyObject* lines, Py_ssize_t total) {
  if (cls.ptr() != g.part_class || tl::type_lookup(cls.ptr(), N(__init__)) != g.part_init)
    return py::object();
  if (reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_setattro != PyObject_GenericSetAttr)
    return py::object();
  for (PyObject* name : {N(seqnum), N(tags), N(message), N(process)})
    if (tl::type_lookup(cls.ptr(), name)) return py::object();
  py::object theirs = get_attr(record, N(__dict__));
  if (!PyDict_CheckExact(theirs.ptr())) return py::object();
  PyObject* tags = PyDict_GetItemWithError(theirs.ptr(), N(tags));
  if (!tags) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  PyObject* tags_type = reinterpret_cast<PyObject*>(Py_TYPE(tags));
  if (tags_type != g.tags_class || tl::type_lookup(tags_type, N(copy)) != g.tags_copy ||
      Py_TYPE(tags)->tp_init != PyDict_Type.tp_init || Py_TYPE(tags)->tp_new != PyDict_Type.tp_new)
    return py::object();
  {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(tags, &pos, &k, &v))
      if (!PyUnicode_Check(k)) return py::object();
  }
  // The parent's number as "%S" writes it, once; an exotic one takes the general path.
  py::object number = steal(PyObject_Str(get_attr(record, N(seqnum)).ptr()));
  if (!PyUnicode_IS_ASCII(number.ptr()) || PyUnicode_GET_LENGTH(number.ptr()) > 64)
    return py::object();
  std::string_view number_text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(number.ptr())),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(number.ptr())));
  // Strong: the tag set must outlive the loop whatever a part's dictionary does with it.
  py::object parent_tags = py::reinterpret_borrow<py::object>(tags);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::tuple empty;
  py::tuple built(total);
  // Every part copies the parent's `process`, so while nothing can run between two parts (the
  // counter is the C one and the key a plain number) they all draw from the one counter that a
  // lookup per part would find.
  py::object counter;
  if (total > 1) {
    PyObject* process = PyDict_GetItemWithError(theirs.ptr(), N(process));
    if (!process && PyErr_Occurred()) throw py::error_already_set();
    if (process && (PyLong_CheckExact(process) || process == Py_None)) {
      py::object table = global(N(LOG_SEQUENCE_COUNTER));
      if (reinterpret_cast<PyObject*>(Py_TYPE(table.ptr())) == g.defaultdict_type) {
        counter = steal(PyObject_GetItem(table.ptr(), process));
        if (reinterpret_cast<PyObject*>(Py_TYPE(counter.ptr())) != g.count_type)
          counter = py::object();  // asked anew for each part below, as always
      }
    }
  }
  // The part's own dictionary goes in as setting `__dict__` would put it, without the lookup;
  // and without a __new__ of its own, the instance is allocated as object.__new__ would, minus
  // the empty attribute storage it sets up: the part gets its dictionary straight away. Below
  // 3.12 only: newer versions keep attributes inline beside the dictionary, and only the
  // `__dict__` descriptor swaps both.
  bool plain_dict =
      PY_VERSION_HEX < 0x030C0000 && tl::type_lookup(cls.ptr(), N(__dict__)) == g.part_dict;
  bool plain_new = plain_dict && type->tp_new == PyBaseObject_Type.tp_new &&
                   !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
  py::object source = part_source(type, theirs.ptr());
  // The same for the tag sets: each is the parent's tags with the `part` tag in its place, so
  // each copies one dict that holds them with that tag already there.
  py::object tag_source = steal(PyDict_Copy(parent_tags.ptr()));
  if (PyDict_SetItem(tag_source.ptr(), N(part), Py_None) < 0) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < total; ++i) {
    py::object part =
        steal(plain_new ? type->tp_alloc(type, 0) : type->tp_new(type, empty.ptr(), nullptr));
    py::object dict = steal(PyDict_Copy(source.ptr()));
    if (plain_dict) {
      if (PyObject_GenericSetDict(part.ptr(), dict.ptr(), nullptr) < 0)
        throw py::error_already_set();
    } else {
      set_attr(part, N(__dict__), dict);
    }
    if (i > 0) {
      py::object seqnum;
      if (counter) {
        PyObject* n = PyIter_Next(counter.ptr());
        if (!n) {
          if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
          throw py::error_already_set();
        }
        seqnum = steal(n);
      } else {
        PyObject* process = PyDict_GetItemWithError(dict.ptr(), N(process));
        if (!process) {
          if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, N(process));
          throw py::error_already_set();
        }
        seqnum = next_seqnum(py::reinterpret_borrow<py::object>(process));
      }
      if (PyDict_SetItem(dict.ptr(), N(seqnum), seqnum.ptr()) < 0) throw py::error_already_set();
    }
    // type(tags)() with the dict's own constructor: its __init__ does nothing without arguments.
    py::object copy = steal(Py_TYPE(tags)->tp_new(Py_TYPE(tags), empty.ptr(), nullptr));
    if (PyDict_Update(copy.ptr(), tag_source.ptr()) < 0) throw py::error_already_set();
    char buf[128];
    size_t len = number_text.size();
    std::memcpy(buf, number_text.data(), len);
    buf[len++] = '.';
    len = static_cast<size_t>(std::to_chars(buf + len, buf + sizeof buf, i + 1).ptr - buf);
    buf[len++] = '/';
    len = static_cast<size_t>(std::to_chars(buf + len, buf + sizeof buf, total).ptr - buf);
    py::object label = steal(PyUnicode_New(static_cast<Py_ssize_t>(len), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(label.ptr()), buf, len);
    if (PyDict_SetItem(copy.ptr(), N(part), label.ptr()) < 0 ||
        PyDict_SetItem(dict.ptr(), N(tags), copy.ptr()) < 0 ||
        PyDict_SetItem(dict.ptr(), N(message), PyList_GET_ITEM(lines, i)) < 0)
      throw py::error_already_set();
    PyTuple_SET_ITEM(built.ptr(), i, part.release().ptr());
  }
  return built;
}

// False when `text` holds none of the characters at which str.splitlines breaks, so it is one
// line (or none) without building the list of lines. Most messages are one line of ASCII.
bool has_line_break(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_IS_ASCII(text)) {
    const unsigned char* p = PyUnicode_1BYTE_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
      unsigned char c = p[i];
      if (c < 0x20 && ((c >= 0x0a && c <= 0x0d) || (c >= 0x1c && c <= 0x1e))) return true;
    }
    return false;
  }
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (Py_UNICODE_ISLINEBREAK(PyUnicode_READ(kind, data, i))) return true;
  return false;
}

// True when str.splitlines() gives more than one line for `text` (an exact str): when anything
// follows its first line break ("\r\n" counts as one). Looks no further than that.
bool more_than_one_line(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (!Py_UNICODE_ISLINEBREAK(c)) continue;
    if (c == '\r' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '\n') ++i;
    return i + 1 < n;
  }
  return false;
}

// The records that stand for a record's lines: the record itself when its message has at most
// one line, else its parts, built on the first call (drawing their sequence numbers then) and
// kept in `parts`, so every later formatter gets the same objects.
py::object record_lines(py::handle self) {
  py::object message = get_attr(self, N(message));
  if (PyUnicode_CheckExact(message.ptr()) && !has_line_break(message.ptr()))
    return py::make_tuple(self);
  if (PyUnicode_CheckExact(message.ptr()) && more_than_one_line(message.ptr())) {
    // Every formatter after the first finds the parts: the lines need not be made again.
    py::object parts = optional_attr(self, N(parts));
    if (parts) return parts;
  }
  py::object lines = PyUnicode_Check(message.ptr()) ? steal(PyUnicode_Splitlines(message.ptr(), 0))
                                                    : call_method(message, N(splitlines));
  Py_ssize_t total = PySequence_Size(lines.ptr());
  if (total < 0) throw py::error_already_set();
  if (total <= 1) return py::make_tuple(self);
  py::object parts = optional_attr(self, N(parts));
  if (parts) return parts;
  py::object cls = global(N(ThrennLogRecordPart));
  py::object built;
  if (tl::fast_paths_on() && PyList_CheckExact(lines.ptr()))
    built = fast_parts(cls, self, lines.ptr(), total);
  if (!built) {
    built = py::tuple(total);
    for (Py_ssize_t i = 0; i < total; ++i) {
      py::object line = steal(PySequence_GetItem(lines.ptr(), i));
      PyTuple_SET_ITEM(built.ptr(), i, make_part(cls, self, line, i + 1, total).release().ptr());
    }
  }
  set_attr(self, N(parts), built);
  return built;
}

// ---------------------------------------------------------------------------------------------
// Formatters

// How the formatters may read a record's (or line part's) attributes, decided per record type.
// A type whose instances keep them as plain entries of their dictionary (the ordinary attribute
// lookup and assignment, none of the names found on the type, the ordinary `__dict__`) is read
// and written there directly; any other through the ordinary attribute lookup. Kept with the
// type's stamp: a class attribute or descriptor added later, on the type or a base, is seen at
// the next access.
struct RecordPlan {
  tl::TypeState type;
  bool plain = false;        // the attributes below are plain entries of the instance dict
  bool own_message = false;  // getMessage is the framework's own
  bool own_iter = false;     // __iter__ is ThrennLogRecord's
};

RecordPlan record_plan(PyTypeObject* t) {
  if (!tl::fast_paths_on()) return RecordPlan{};
  static RecordPlan known[4];
  static size_t next = 0;
  for (const RecordPlan& p : known)
    if (p.type.current(t)) return p;
  RecordPlan p;
  p.type = tl::TypeState::of(t);
  if (!p.type) return RecordPlan{};
  // LogRecord's `__dict__` descriptor, which every record class inherits; LogRecord lives as
  // long as the process.
  static PyObject* dict_descriptor = tl::type_lookup(g.log_record, TORVANE_NAME(__dict__));
  p.plain = dict_descriptor && glue::cpython::type_lookup(t, N(__dict__)) == dict_descriptor &&
            tl::plain_attrs(t, {N(msg), N(args), N(created), N(exc_info), N(exc_text),
                                N(stack_info), N(message), N(asctime), N(colour), N(bg_colour),
                                N(style), N(levelno), N(coloured_message)});
  p.own_message = glue::cpython::type_lookup(t, N(getMessage)) == g.get_message;
  p.own_iter = glue::cpython::type_lookup(t, N(__iter__)) == g.record_iter;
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
    PyObject* d = tl::instance_dict(obj_);
    return d && PyDict_CheckExact(d) ? d : nullptr;
  }

  py::object get(PyObject* name) const {
    if (PyObject* d = dict()) {
      if (PyObject* v = PyDict_GetItemWithError(d, name))
        return py::reinterpret_borrow<py::object>(v);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return get_attr(obj_, name);  // the ordinary lookup, and its error
  }

  void set(PyObject* name, py::handle value) const {
    if (PyObject* d = dict()) {
      if (PyDict_SetItem(d, name, value.ptr()) < 0) throw py::error_already_set();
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

// record.getMessage(), inlined when it is the framework's own: str(msg), then `% args`.
py::object get_message(py::handle record) {
  if (!tl::fast_paths_on() || !tl::method_is(record, N(getMessage), g.get_message))
    return call_method(record, N(getMessage));
  py::object msg = steal(PyObject_Str(get_attr(record, N(msg)).ptr()));
  py::object args = get_attr(record, N(args));
  if (truthy(args)) msg = percent_format(msg, args);
  return msg;
}

py::object get_message(const Fields& rec, py::handle record) {
  PyObject* d = rec.plan().own_message ? rec.dict() : nullptr;
  if (!d) return get_message(record);
  if (PyDict_GetItemWithError(d, N(getMessage))) return call_method(record, N(getMessage));
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object msg = steal(PyObject_Str(rec.get(N(msg)).ptr()));
  py::object args = rec.get(N(args));
  if (truthy(args)) msg = percent_format(msg, args);
  return msg;
}

// Whether the framework's percent style `style` (exactly that type) names the time.
bool percent_style_uses_time(py::handle style) {
  py::object fmt = get_attr(style, N(_fmt));
  py::object search = get_attr(style, N(asctime_search));
  Py_ssize_t at = PyUnicode_Find(fmt.ptr(), search.ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (at == -2) throw py::error_already_set();
  return at >= 0;
}

bool uses_time(py::handle self) {
  if (!tl::fast_paths_on() || !tl::method_is(self, N(usesTime), g.uses_time))
    return truthy(call_method(self, N(usesTime)));
  py::object style = get_attr(self, N(_style));
  if (!tl::method_is(style, N(usesTime), tl::logging_originals().percent_uses_time))
    return truthy(call_method(style, N(usesTime)));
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
  // The states of this module's globals and of the time module's dictionary when get_time and
  // tzname were read: while both hold, they name the same objects and need no lookup.
  tl::DictState globals, time_module;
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
  return module_attr(g_init.time_module, N(strftime))(datefmt, tt);
}

// ThrennLogFormatter.converter(self, seconds)
py::object converter(py::object, py::object seconds) {
  return call_method(global(N(get_time))(seconds), N(timetuple));
}

// The framework's formatTime with our converter, for a formatter whose formatTime and converter
// are those and a date format that is a non-empty text.
py::object own_format_time(py::handle self, const Fields& rec, py::handle datefmt) {
  py::object created = rec.get(N(created));
  if (!PyFloat_CheckExact(created.ptr()))
    return strftime(datefmt, get_attr(self, N(converter))(created));
  double seconds = PyFloat_AS_DOUBLE(created.ptr());
  double second = std::floor(seconds);
  bool cacheable = std::isfinite(seconds) && seconds - second < 0.999999;
  std::shared_ptr<const TimeStamp> kept = last_stamp();
  auto same_format = [&](const TimeStamp& c) {
    return c.datefmt.ptr() == datefmt.ptr() ||
           PyUnicode_Compare(c.datefmt.ptr(), datefmt.ptr()) == 0;
  };
  PyObject* time_dict =
      PyModule_CheckExact(g_init.time_module) ? PyModule_GetDict(g_init.time_module) : nullptr;
  if (cacheable && kept && kept->second == second && kept->globals.current(g_globals) &&
      kept->time_module.current(time_dict) && same_format(*kept))
    return kept->text;
  py::object get_time = global(N(get_time));
  py::object tzname = module_attr(g_init.time_module, N(tzname));
  if (cacheable && kept && kept->get_time.ptr() == get_time.ptr() &&
      kept->tzname.ptr() == tzname.ptr() && kept->second == second && same_format(*kept))
    return kept->text;
  py::object text = strftime(datefmt, call_method(get_time(created), N(timetuple)));
  if (cacheable) {
    auto made = std::make_shared<TimeStamp>();
    made->get_time = get_time;
    made->tzname = tzname;
    made->datefmt = py::reinterpret_borrow<py::object>(datefmt);
    made->second = second;
    made->text = text;
    // Taken after the conversion, which may have run code that changed either dictionary:
    // the objects just read then no longer vouch for them, and the next call reads again.
    if (global(N(get_time)).ptr() == get_time.ptr() && time_dict &&
        module_attr(g_init.time_module, N(tzname)).ptr() == tzname.ptr()) {
      made->globals = tl::DictState::of(g_globals);
      made->time_module = tl::DictState::of(time_dict);
    }
    std::shared_ptr<const TimeStamp> old = std::exchange(last_stamp(), std::move(made));
  }
  return text;
}

// self.formatTime(record, datefmt), with the framework's formatTime and our converter done here.
py::object format_time(py::handle self, py::handle record, py::handle datefmt) {
  if (!tl::fast_paths_on() || !tl::method_is(self, N(formatTime), g.format_time) ||
      !PyUnicode_CheckExact(datefmt.ptr()) || PyUnicode_GET_LENGTH(datefmt.ptr()) == 0)
    return get_attr(self, N(formatTime))(record, datefmt);
  if (!tl::method_is(self, N(converter), g.converter))
    return strftime(datefmt, get_attr(self, N(converter))(get_attr(record, N(created))));
  return own_format_time(self, Fields(record), datefmt);
}

// What format needs to know of one formatter, drawn from the state of the formatter (its type
// and its dictionary) and of its style object, and kept with their stamps: any change to
// either, or to a class on their way, is seen at the next check.
struct FormatterPlan {
  tl::AttrState self, style;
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
bool settled(PyObject* obj, PyObject* name, PyObject** value) {
  tl::PlainAttr a = tl::PlainAttr::of(obj, name);
  *value = a.value;
  return a.kind != tl::PlainAttr::kAsk;
}

std::shared_ptr<FormatterPlan> build_formatter_plan(PyObject* f) {
  auto plan = std::make_shared<FormatterPlan>();
  plan->self = tl::AttrState::of(f, N(_style));
  if (!plan->self) return nullptr;
  PyObject *style, *fmt, *search, *defaults, *datefmt, *level_map;
  if (!settled(f, N(_style), &style) || !style) return plan;
  plan->style_object = py::reinterpret_borrow<py::object>(style);
  plan->style = tl::AttrState::of(style, N(_fmt));
  if (!plan->style) return nullptr;
  // The framework's percent style's time test, with its format and search text as plain values.
  if (!tl::method_is(plan->style_object, N(usesTime), tl::logging_originals().percent_uses_time) ||
      !settled(style, N(_fmt), &fmt) || !fmt || !PyUnicode_CheckExact(fmt) ||
      !settled(style, N(asctime_search), &search) || !search || !PyUnicode_CheckExact(search) ||
      !settled(style, N(_defaults), &defaults) || !settled(f, N(datefmt), &datefmt) || !datefmt)
    return plan;
  if (!tl::method_is(f, N(usesTime), g.uses_time)) return plan;
  plan->uses_time = percent_style_uses_time(style);
  plan->datefmt = py::reinterpret_borrow<py::object>(datefmt);
  plan->own_time = tl::method_is(f, N(formatTime), g.format_time) &&
                   tl::method_is(f, N(converter), g.converter) && PyUnicode_CheckExact(datefmt) &&
                   PyUnicode_GET_LENGTH(datefmt) > 0;
  py::handle self(f);
  if (tl::method_is(self, N(formatMessage), tl::logging_originals().formatter_format_message)) {
    plan->standard.emplace(self);
  } else {
    // The package's colouring formatMessage, whose _apply_colour steps are all the package's.
    tl::ColouredLines lines(g_colour, self);
    if (!lines || !tl::next_is(g_colour.level, self, N(_apply_colour), g_colour.base_apply) ||
        !settled(f, N(LEVEL_MAP), &level_map) || !level_map)
      return plan;
    plan->coloured = true;
    plan->level_map = py::reinterpret_borrow<py::object>(level_map);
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
  static PyObject* callback = PyCFunction_New(&def, nullptr);
  if (!callback || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(f))) return nullptr;
  PyObject* watch = PyWeakref_NewRef(f, callback);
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
  if (!plan) return nullptr;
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
      rec.set(N(asctime), plan->own_time ? own_format_time(self, rec, plan->datefmt)
                                         : format_time(self, record, plan->datefmt));
  } else if (uses_time(self)) {
    set_attr(record, N(asctime), format_time(self, record, get_attr(self, N(datefmt))));
  }
  py::object exc_info = rec.get(N(exc_info));
  if (truthy(exc_info) && !truthy(rec.get(N(exc_text))))
    rec.set(N(exc_text), call_method(self, N(formatException), exc_info));
  py::object exc_text = rec.get(N(exc_text));
  if (truthy(exc_text)) message = append_block(message, exc_text);
  py::object stack = rec.get(N(stack_info));
  if (truthy(stack)) message = append_block(message, call_method(self, N(formatStack), stack));
  rec.set(N(message), message);

  // A one-line message of our own record stands for itself; iterating it would say the same.
  py::object lines;
  if (!(rec.plan().own_iter && rec.dict() && PyUnicode_CheckExact(message.ptr()) &&
        !has_line_break(message.ptr()))) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(record.ptr()));
    lines = fast && tl::type_lookup(type, N(__iter__)) == g.record_iter
                ? record_lines(record)
                : steal(PySequence_Tuple(steal(PyObject_GetIter(record.ptr())).ptr()));
  }
  py::object seq = lines ? steal(PySequence_Fast(lines.ptr(), "lines")) : py::object();
  Py_ssize_t n = seq ? PySequence_Fast_GET_SIZE(seq.ptr()) : 1;
  auto line_at = [&](Py_ssize_t i) -> py::handle {
    return seq ? py::handle(PySequence_Fast_GET_ITEM(seq.ptr(), i)) : py::handle(record);
  };

  if (holds()) {
    // Every line straight into one text: no str per field or per line, no list to join.
    const tl::StandardFormatMessage& standard = *plan->standard;
    tl::TextWriter w;
    TagMemo tags;
    w.context = &tags;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i > 0 && !w.ch('\n')) throw py::error_already_set();
      py::handle line = line_at(i);
      Fields fields(line);
      if (plan->coloured) {
        // The colouring step may call a brush: the plan is asked again for every line.
        PyObject* d = fields.dict();
        if (!(d && holds() && tl::plain_level_colour(g_colour, plan->level_map.ptr(), d)))
          tl::apply_level_colour(g_colour, self, line);
      }
      if (PyObject* d = fields.dict())
        standard.write_dict(w, d, write_field);
      else
        standard.write(w, line, write_field);
    }
    // The caller's text after the lines (a handler's terminator), in the same text.
    if (tail) {
      if (!w.str(tail)) throw py::error_already_set();
      *appended = true;
    }
    return steal(w.finish());
  }

  // formatMessage resolved once for all lines: the framework's own, the package's colouring one,
  // or whatever a subclass or instance put in their place.
  py::object fm;
  std::optional<tl::StandardFormatMessage> standard;
  std::optional<tl::ColouredLines> coloured;
  if (!fast) {
    fm = get_attr(self, N(formatMessage));
  } else if (tl::method_is(self, N(formatMessage),
                           tl::logging_originals().formatter_format_message)) {
    standard.emplace(self);
  } else {
    coloured.emplace(g_colour, self);
    if (!*coloured) {
      coloured.reset();
      fm = get_attr(self, N(formatMessage));
    }
  }
  if (standard ? standard->writable() : coloured && coloured->writable()) {
    tl::TextWriter w;
    TagMemo tags;
    w.context = &tags;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i > 0 && !w.ch('\n')) throw py::error_already_set();
      py::handle line = line_at(i);
      if (standard)
        standard->write(w, line, write_field);
      else
        coloured->write(w, line, write_field);
    }
    // The caller's text after the lines (a handler's terminator), in the same text.
    if (tail) {
      if (!w.str(tail)) throw py::error_already_set();
      *appended = true;
    }
    return steal(w.finish());
  }
  auto one = [&](py::handle line) {
    return standard ? (*standard)(line) : coloured ? (*coloured)(line) : fm(line);
  };
  if (n == 1) return one(line_at(0));
  py::list out(n);
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, one(line_at(i)).release().ptr());
  return steal(PyUnicode_Join(py::str("\n").ptr(), out.ptr()));
}

py::object formatter_format(py::object self, py::object record) {
  return formatter_format_to(std::move(self), std::move(record), nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Handlers

py::object handler_init_base(py::handle self) {
  return global(N(logging)).attr("Handler").attr("__init__")(self);
}

// The handler lock around `body`, released on every path.
// Runs `release` (which throws py::error_already_set when it fails) with the pending error `e` set
// aside, so that a lock never stays held, then throws `e` again; a failing release replaces it, as
// in a Python `finally`.
template <class Release>
[[noreturn]] void release_keeping_error(py::error_already_set& e, Release&& release) {
  e.restore();
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    release();
  } catch (...) {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    throw;
  }
  PyErr_Restore(t, v, tb);
  throw py::error_already_set();
}

template <class F>
auto locked(py::handle self, F&& body) {
  call_method(self, N(acquire));
  try {
    auto r = body();
    call_method(self, N(release));
    return r;
  } catch (py::error_already_set& e) {
    release_keeping_error(e, [&] { call_method(self, N(release)); });
  } catch (...) {
    PyObject* r = PyObject_CallMethodNoArgs(self.ptr(), N(release));
    Py_XDECREF(r);
    throw;
  }
}

py::object os_path() { return get_attr(global(N(os)), N(path)); }

// A built-in as a name in a Python body finds it: the module's global of that name first, so
// that a patched `open` on the module is the one called.
py::object builtin(PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(g_globals, name);
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  return get_attr(glue::mod("builtins"), name);
}

py::object open_file(py::handle name, py::handle mode, py::handle encoding) {
  return builtin(N(open))(name, mode, py::arg("encoding") = encoding);
}

py::object has(py::handle obj, PyObject* name) { return optional_attr(obj, name); }

// Set once a handler of this process (or of the parent it was forked from) has made workers
// that merge their task logs back: from then on, every record that a task-log handler writes
// takes the file's record lock, so that it never lands inside a worker's block. A process that
// never consolidates pays nothing for it.
bool g_merging_workers = false;

// True while this thread writes a record under the record lock: a record logged from inside that
// write (a stream that logs) must not wait for a lock that its own thread holds.
thread_local bool t_record_locked = false;

// logging.StreamHandler.emit, for handlers that need no lock.
PyObject* g_stream_emit = nullptr;

// The descriptor of a stream that is a file, or -1.
int stream_fd(py::handle stream) {
  py::object fileno = optional_attr(stream, N(fileno));
  if (!fileno) return -1;
  PyObject* r = PyObject_CallNoArgs(fileno.ptr());
  if (!r) {
    PyErr_Clear();  // not a file (an io.StringIO, a closed file): no lock, as for a pipe
    return -1;
  }
  long fd = PyLong_Check(r) ? PyLong_AsLong(r) : -1;
  Py_DECREF(r);
  if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
  return static_cast<int>(fd);
}

// handler.handleError(record) while `e` counts as the exception being handled, as the framework's
// own emit calls it from its `except` clause (it reads sys.exc_info()).
void handle_error(py::handle self, py::handle record, py::error_already_set& e) {
  // handleError walks the traceback's frames to print the caller's context; an error raised in
  // C++ has none yet, so it gets the caller's frame, as a raise inside emit would.
  e.restore();
  if (PyFrameObject* frame = PyEval_GetFrame()) PyTraceBack_Here(frame);
  PyObject *etype, *evalue, *etrace;
  PyErr_Fetch(&etype, &evalue, &etrace);
  PyErr_NormalizeException(&etype, &evalue, &etrace);
  if (etrace) PyException_SetTraceback(evalue, etrace);
  PyObject *type, *value, *trace;
  PyErr_GetExcInfo(&type, &value, &trace);
  PyErr_SetExcInfo(etype, evalue, etrace);
  PyObject* r = PyObject_CallMethodOneArg(self.ptr(), N(handleError), record.ptr());
  PyErr_SetExcInfo(type, value, trace);
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

// The logging framework's handler steps that the native handler paths stand in for while they
// are in place (not replaced on the class, a subclass or the instance).
struct HandlerOriginals {
  PyObject* handle;         // logging.Handler.handle
  PyObject* filter;         // logging.Filterer.filter
  PyObject* acquire;        // logging.Handler.acquire
  PyObject* release;        // logging.Handler.release
  PyObject* format;         // logging.Handler.format
  PyObject* stream_flush;   // logging.StreamHandler.flush
  PyObject* rlock;          // _thread.RLock, the lock that createLock makes
  PyObject* rlock_acquire;  // its acquire and release
  PyObject* rlock_release;
  PyObject* formatter_format = nullptr;  // ThrennLogFormatter.format
  PyObject* screen_class = nullptr;      // ScreenHandler
  PyObject* screen_emit = nullptr;       // ScreenHandler.emit
  PyObject* screen_stream = nullptr;     // ScreenHandler.stream
  PyObject* task_log_emit = nullptr;     // TaskLogHandler.emit
};
HandlerOriginals g_handler{};

// The next `name` after `cls` in type(self).__mro__, as super(cls, self) finds it (borrowed).
PyObject* next_in_mro(py::handle cls, py::handle self, PyObject* name) {
  PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
  Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
  while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
  for (++i; i < n; ++i) {
    PyObject* d = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    PyObject* f = d ? PyDict_GetItemWithError(d, name) : nullptr;
    if (f) return f;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return nullptr;
}

// What the steps from Handler.handle to the stream's write and flush find on one handler: which
// of its methods are the framework's (or ours), and its plain attributes. Worked out for one
// state of the handler's type and dictionary (tl::AttrState) and reused while that lasts. Every
// step asks for the plan anew, because a filter, a formatter or a stream may run Python code that
// changes the handler, and the very next step must see the change. The values are borrowed from
// the handler's dictionary or type, alive while the state lasts.
struct HandlerPlan {
  tl::AttrState state;
  PyObject* cls = nullptr;   // the class whose handle or emit runs
  bool handle_next = false;  // the handle after `cls` in the MRO is the framework's
  bool emit_next = false;    // the emit after `cls` is the stream handler's
  bool emit_own = false;     // self.emit is the one `cls` was built with
  bool filter = false, acquire = false, release = false, format = false, flush = false;
  tl::PlainAttr filters, lock, formatter, terminator, consolidating;
  // self.stream: a plain attribute, or (screen_stream) our property over `_stream`, which is
  // sys.stdout when None.
  bool screen_stream = false;
  tl::PlainAttr stream;
  // For `formatter`: its state, and whether its format is ours.
  tl::AttrState formatter_state;
  bool formatter_ours = false;
  // For a plain `stream`: its state, and the functions that its write and flush find on its type
  // (null where anything else is found).
  tl::AttrState stream_state;
  py::object stream_write, stream_flush;
};

// The function that `obj.name` binds, when the generic lookup finds one on the type that binds
// as a method does and the instance has no attribute of that name; else null.
PyObject* method_of(PyObject* obj, PyObject* name) {
  PyObject* d = glue::cpython::type_lookup(Py_TYPE(obj), name);
  if (!d || !PyType_HasFeature(Py_TYPE(d), Py_TPFLAGS_METHOD_DESCRIPTOR)) return nullptr;
  return tl::method_is(obj, name, d) ? d : nullptr;
}

// The emit that `cls` was built with (the one our handle calls directly).
PyObject* own_emit_of(PyObject* cls) {
  return cls == g_handler.screen_class ? g_handler.screen_emit : g_handler.task_log_emit;
}

HandlerPlan make_plan(PyObject* cls, PyObject* self) {
  HandlerPlan p;
  p.cls = cls;
  p.state = tl::AttrState::of(self, N(handle));  // first: the lookups below are of this state
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_getattro != PyObject_GenericGetAttr) return p;  // every step asks Python
  p.handle_next = next_in_mro(cls, self, N(handle)) == g_handler.handle;
  p.emit_next = next_in_mro(cls, self, N(emit)) == g_stream_emit;
  p.emit_own = tl::method_is(self, N(emit), own_emit_of(cls));
  p.filter = tl::method_is(self, N(filter), g_handler.filter);
  p.acquire = tl::method_is(self, N(acquire), g_handler.acquire);
  p.release = tl::method_is(self, N(release), g_handler.release);
  p.format = tl::method_is(self, N(format), g_handler.format);
  p.flush = tl::method_is(self, N(flush), g_handler.stream_flush);
  p.filters = tl::PlainAttr::of(self, N(filters));
  p.lock = tl::PlainAttr::of(self, N(lock));
  p.formatter = tl::PlainAttr::of(self, N(formatter));
  p.terminator = tl::PlainAttr::of(self, N(terminator));
  p.consolidating = tl::PlainAttr::of(self, N(_consolidate_forked_logs));
  p.screen_stream = glue::cpython::type_lookup(type, N(stream)) == g_handler.screen_stream;
  p.stream = tl::PlainAttr::of(self, p.screen_stream ? N(_stream) : N(stream));
  if (p.formatter.kind == tl::PlainAttr::kValue) {
    p.formatter_state = tl::AttrState::of(p.formatter.value, N(format));
    p.formatter_ours = tl::method_is(p.formatter.value, N(format), g_handler.formatter_format);
  }
  if (p.stream.kind == tl::PlainAttr::kValue && p.stream.value != Py_None) {
    p.stream_state = tl::AttrState::of(p.stream.value, N(write));
    if (p.stream_state) {
      p.stream_write = py::reinterpret_borrow<py::object>(method_of(p.stream.value, N(write)));
      p.stream_flush = py::reinterpret_borrow<py::object>(method_of(p.stream.value, N(flush)));
    }
  }
  return p;
}

// The plans of the handlers that logged last, by (handler, class). An entry goes with its
// handler (a weak reference drops it), and holds what it keeps.
constexpr int kPlans = 8;
struct PlanSlot {
  PyObject* self = nullptr;   // identity only
  PyObject* watch = nullptr;  // a weak reference to it, which drops the entry when it goes
  HandlerPlan plan;
};
// Never destroyed: the plans hold Python objects, which must not be released after the
// interpreter has gone.
std::array<PlanSlot, kPlans>& handler_plans() {
  static auto& slots = *new std::array<PlanSlot, kPlans>();
  return slots;
}
int g_plan_next = 0;

// Called as a handler is freed: what was kept for it goes with it. The entry is emptied before
// what it held is released (which may run code that asks for plans).
PyObject* drop_handler_plan(PyObject*, PyObject* watch) {
  for (PlanSlot& s : handler_plans())
    if (s.watch == watch) {
      HandlerPlan gone = std::move(s.plan);
      s.plan = HandlerPlan();
      s.self = nullptr;
      s.watch = nullptr;
      Py_DECREF(watch);
    }
  Py_RETURN_NONE;
}

// The native handler steps run where a handler's state can be kept: a dictionary's version
// number shows every change to it (see TORVANE_ATTR_STATES). Elsewhere, and with the fast paths
// off, every step is the framework's own, asked of the handler as it stands.
constexpr bool kHandlerPlans = TORVANE_ATTR_STATES;

// The plan for `self` as it is now. Handed out by value: the steps between two uses may run
// Python code that makes or replaces plans.
HandlerPlan handler_plan(PyObject* cls, PyObject* self) {
  if (!kHandlerPlans || !tl::fast_paths_on()) {
    HandlerPlan p;
    p.cls = cls;
    return p;
  }
  auto& slots = handler_plans();
  for (PlanSlot& s : slots)
    if (s.self == self && s.plan.cls == cls && s.plan.state.current(self)) return s.plan;
  HandlerPlan p = make_plan(cls, self);
  if (!p.state) return p;
  PlanSlot* slot = nullptr;
  for (PlanSlot& s : slots)
    if (s.self == self && s.plan.cls == cls) slot = &s;
  PyObject* watch = nullptr;
  if (!slot) {
    static PyMethodDef def = {"_drop_handler_plan", drop_handler_plan, METH_O, nullptr};
    static PyObject* callback = PyCFunction_New(&def, nullptr);
    watch = callback ? PyWeakref_NewRef(self, callback) : nullptr;
    if (!watch) {
      PyErr_Clear();
      return p;  // not kept: nothing would drop it when the handler goes
    }
  }
  // Making the weak reference may have run code that filled slots: looked for again.
  for (PlanSlot& s : slots)
    if (s.self == self && s.plan.cls == cls) slot = &s;
  if (!slot) {
    slot = &slots[static_cast<size_t>(g_plan_next)];
    g_plan_next = (g_plan_next + 1) % kPlans;
  }
  // What the slot held is released after the slot is whole again.
  HandlerPlan old = std::move(slot->plan);
  PyObject* old_watch = slot->watch;
  slot->plan = p;
  slot->self = self;
  slot->watch = watch ? watch : old_watch;
  if (watch) Py_XDECREF(old_watch);
  return p;
}

[[gnu::noinline]] void replan(HandlerPlan& p, py::handle self) {
  p = handler_plan(p.cls, self.ptr());
}

// Brings `p` up to date with `self` (a no-op while nothing changed).
inline void refresh(HandlerPlan& p, py::handle self) {
  if (!p.state.current(self.ptr())) [[unlikely]]
    replan(p, self);
}

// self.<name> for an attribute of the plan.
py::object plan_attr(const tl::PlainAttr& a, py::handle self, PyObject* name) {
  if (a.kind == tl::PlainAttr::kValue) return py::reinterpret_borrow<py::object>(a.value);
  return get_attr(self, name);
}

bool is_rlock(PyObject* lock) {
  return reinterpret_cast<PyObject*>(Py_TYPE(lock)) == g_handler.rlock;
}

void rlock_step(PyObject* method, PyObject* lock) {
  steal(PyObject_Vectorcall(method, &lock, 1, nullptr));
}

// self.acquire(): while it is the framework's, `if self.lock: self.lock.acquire()`, with the
// standard re-entrant lock's own method called directly. Returns that lock when it was taken so
// (a strong reference: the caller compares it with the lock later), else null.
py::object handler_acquire(HandlerPlan& p, py::handle self) {
  refresh(p, self);
  if (!p.acquire) {
    call_method(self, N(acquire));
    return py::object();
  }
  if (p.lock.kind == tl::PlainAttr::kValue && is_rlock(p.lock.value)) {
    py::object lock = py::reinterpret_borrow<py::object>(p.lock.value);
    rlock_step(g_handler.rlock_acquire, lock.ptr());  // an RLock is always true
    return lock;
  }
  if (truthy(get_attr(self, N(lock)))) call_method(get_attr(self, N(lock)), N(acquire));
  return py::object();
}

// self.release(), as handler_acquire.
void handler_release(HandlerPlan& p, py::handle self) {
  refresh(p, self);
  if (!p.release) {
    call_method(self, N(release));
    return;
  }
  if (p.lock.kind == tl::PlainAttr::kValue && is_rlock(p.lock.value)) {
    rlock_step(g_handler.rlock_release, p.lock.value);
    return;
  }
  if (truthy(get_attr(self, N(lock)))) call_method(get_attr(self, N(lock)), N(release));
}

// True when the handler lock step would take or give back `held`, the standard re-entrant lock
// that this thread took natively for the record being written: taking it again and giving it back
// inside that changes nothing.
bool nested_step(const HandlerPlan& p, bool framework_step, py::handle held) {
  return held && framework_step && p.lock.kind == tl::PlainAttr::kValue &&
         p.lock.value == held.ptr();
}

// self.format(record): Handler.format (the handler's formatter, else the framework's default
// one), with our line formatters' format called directly.
// `tail` (an exact str), when given, may come after the text in the same text: `*appended` then
// says so.
py::object handler_format(HandlerPlan& p, py::handle self, py::handle record,
                          PyObject* tail = nullptr, bool* appended = nullptr) {
  refresh(p, self);
  if (!p.format) return call_method(self, N(format), record);
  py::object fmt = plan_attr(p.formatter, self, N(formatter));
  if (!truthy(fmt)) fmt = get_attr(global(N(logging)), N(_defaultFormatter));
  bool ours = fmt.ptr() == p.formatter.value && p.formatter_state.current(fmt.ptr())
                  ? p.formatter_ours
                  : tl::method_is(fmt, N(format), g_handler.formatter_format);
  if (ours)
    return formatter_format_to(fmt, py::reinterpret_borrow<py::object>(record), tail, appended);
  return call_method(fmt, N(format), record);
}

// sys.stdout through the module's global `sys`. While that is a module, the module's globals and
// its dictionary stay as they are, the answer is kept: a screen handler that follows standard
// output asks for it up to four times per record.
py::object module_stdout(bool& pure) {
  struct Kept {
    tl::DictState globals, sys;
    py::object sys_dict, stdout_;  // held, so that an address never names another object
  };
  // Never destroyed: it holds Python objects, which must not be released after the interpreter
  // has gone.
  static Kept& kept = *new Kept();
  pure = true;
  if (kept.stdout_ && kept.globals.current(g_globals) && kept.sys.current(kept.sys_dict.ptr()))
    return kept.stdout_;
  tl::DictState globals = tl::DictState::of(g_globals);
  py::object sys = global(N(sys));
  py::object out = get_attr(sys, N(stdout));
  if (PyModule_CheckExact(sys.ptr())) {
    PyObject* dict = PyModule_GetDict(sys.ptr());
    PyObject* own = PyDict_GetItemWithError(dict, N(stdout));
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    if (own == out.ptr()) {
      // Swapped whole: what the old answer held is released once the new one is in place.
      Kept old = std::exchange(kept, Kept{globals, tl::DictState::of(dict),
                                          py::reinterpret_borrow<py::object>(dict), out});
      return out;
    }
  }
  pure = false;
  return out;
}

// self.stream, read anew at each use as the framework does (a property may give another stream
// each time); our screen property is read here. `pure` tells whether the read ran no code and
// depends on nothing but the handler's state and sys.stdout: read again while no code has run,
// it gives the same stream, and leaving such a read out changes nothing.
py::object handler_stream(HandlerPlan& p, py::handle self, bool& pure) {
  refresh(p, self);
  pure = false;
  if (p.stream.kind != tl::PlainAttr::kValue) return get_attr(self, N(stream));
  if (p.screen_stream && p.stream.value == Py_None) return module_stdout(pure);
  pure = true;
  return py::reinterpret_borrow<py::object>(p.stream.value);
}

py::object handler_stream(HandlerPlan& p, py::handle self) {
  bool pure;
  return handler_stream(p, self, pure);
}

// True when `obj.name` finds a function on the type through the generic lookup: then hasattr is
// true, and asking runs no code (no instance attribute can hide a function from hasattr).
bool function_on_type(PyObject* obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* d = glue::cpython::type_lookup(type, name);
  return d && (PyFunction_Check(d) || Py_IS_TYPE(d, &PyMethodDescr_Type));
}

bool has_attr(py::handle obj, PyObject* name) {
  return function_on_type(obj.ptr(), name) || optional_attr(obj, name);
}

// True when `obj` is true without asking any code (no __bool__ or __len__ of any kind).
bool plainly_true(PyObject* obj) {
  if (obj == Py_None || obj == Py_False) return false;
  PyTypeObject* t = Py_TYPE(obj);
  return !(t->tp_as_number && t->tp_as_number->nb_bool) &&
         !(t->tp_as_mapping && t->tp_as_mapping->mp_length) &&
         !(t->tp_as_sequence && t->tp_as_sequence->sq_length);
}

// stream.<name>(arg) (or without `arg`), through the function the plan found for it while the
// stream is the plan's and as it was.
py::object stream_call(const HandlerPlan& p, py::handle stream, PyObject* name, PyObject* found,
                       PyObject* arg = nullptr) {
  if (found && stream.ptr() == p.stream.value && p.stream_state.current(stream.ptr())) {
    PyObject* args[2] = {stream.ptr(), arg};
    return steal(PyObject_Vectorcall(found, args, arg ? 2 : 1, nullptr));
  }
  return steal(arg ? PyObject_CallMethodOneArg(stream.ptr(), name, arg)
                   : PyObject_CallMethodNoArgs(stream.ptr(), name));
}

// self.flush(): StreamHandler.flush. `held` is the lock that the record's handle took natively.
void handler_flush(HandlerPlan& p, py::handle self, py::handle held) {
  refresh(p, self);
  if (!p.flush) {
    call_method(self, N(flush));
    return;
  }
  bool nested = nested_step(p, p.acquire, held);
  if (!nested) handler_acquire(p, self);
  // The closing step; a nested take that the opening step left out is made up for when the
  // closing step is no longer the nested one (the lock was replaced in between).
  auto release = [&] {
    refresh(p, self);
    if (nested && nested_step(p, p.release, held)) return;
    if (nested) rlock_step(g_handler.rlock_acquire, held.ptr());
    handler_release(p, self);
  };
  try {
    // `if self.stream and hasattr(self.stream, "flush"): self.stream.flush()`: three reads, one
    // when none of the steps between them runs any code.
    bool pure;
    py::object stream = handler_stream(p, self, pure);
    if (pure && plainly_true(stream.ptr()) && function_on_type(stream.ptr(), N(flush)))
      stream_call(p, stream, N(flush), p.stream_flush.ptr());
    else if (truthy(stream) && has_attr(handler_stream(p, self), N(flush)))
      call_method(handler_stream(p, self), N(flush));
  } catch (py::error_already_set& e) {
    release_keeping_error(e, release);
  }
  release();
}

// text + self.terminator, extending the text in place when nothing else holds it.
py::object join_terminator(py::object text, py::handle term) {
  if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(term.ptr())) {
    PyObject* t = text.release().ptr();
    PyUnicode_Append(&t, term.ptr());
    if (!t) throw py::error_already_set();
    return steal(t);
  }
  return steal(PyNumber_Add(text.ptr(), term.ptr()));
}

py::object with_terminator(py::object text, HandlerPlan& p, py::handle self) {
  refresh(p, self);
  return join_terminator(std::move(text), plan_attr(p.terminator, self, N(terminator)));
}

// The handler's terminator as it stands, when reading it runs no code: our formatter can then
// write it after the lines, in the same text. Borrowed, or null.
PyObject* terminator_guess(HandlerPlan& p, py::handle self) {
  refresh(p, self);
  if (p.terminator.kind != tl::PlainAttr::kValue || !PyUnicode_CheckExact(p.terminator.value))
    return nullptr;
  return p.terminator.value;
}

// `text` formatted with `guess` after it: the text with the terminator read now (once, as emit
// reads it) in its place. The same text unless formatting changed the terminator.
py::object fix_terminator(py::object text, PyObject* guess, HandlerPlan& p, py::handle self) {
  refresh(p, self);
  py::object term = plan_attr(p.terminator, self, N(terminator));
  if (term.ptr() == guess) return text;
  py::object body = steal(PyUnicode_Substring(
      text.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()) - PyUnicode_GET_LENGTH(guess)));
  return join_terminator(std::move(body), term);
}

// StreamHandler.emit(self, record) when it is the next emit after the plan's class: format,
// write the text with the terminator in one write, flush; failures but RecursionError go to
// handleError.
void stream_emit(HandlerPlan& p, py::handle self, py::handle record, py::handle held) {
  refresh(p, self);
  if (!p.emit_next) {
    glue::super_attr(p.cls, self, "emit")(record);
    return;
  }
  try {
    // Held: formatting may replace the handler's terminator.
    py::object guess = py::reinterpret_borrow<py::object>(terminator_guess(p, self));
    bool appended = false;
    py::object text = handler_format(p, self, record, guess.ptr(), &appended);
    py::object stream = handler_stream(p, self);
    text = appended ? fix_terminator(std::move(text), guess.ptr(), p, self)
                    : with_terminator(std::move(text), p, self);
    stream_call(p, stream, N(write), p.stream_write.ptr(), text.ptr());
    handler_flush(p, self, held);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) throw;
    handle_error(self, record, e);
  }
}

using EmitStep = void (*)(HandlerPlan&, py::handle, py::handle, py::handle);

// Handler.handle(self, record) for our handlers: filter, then emit under the handler's lock.
// The framework's steps are done here while they are its own; our emit is called directly.
py::object handler_handle(py::handle cls, EmitStep emit, py::object self, py::object record) {
  HandlerPlan p = handler_plan(cls.ptr(), self.ptr());
  if (!p.handle_next) return glue::super_attr(cls, self, "handle")(record);
  py::object rv;
  if (p.filter && p.filters.kind == tl::PlainAttr::kValue && PyList_CheckExact(p.filters.value) &&
      PyList_GET_SIZE(p.filters.value) == 0) {
#if PY_VERSION_HEX >= 0x030C0000
    rv = record;  // the filter hands back the record that passed
#else
    rv = py::bool_(true);
#endif
  } else {
    rv = call_method(self, N(filter), record);
#if PY_VERSION_HEX >= 0x030C0000
    if (PyObject_IsInstance(rv.ptr(), g.log_record) == 1) record = rv;
#endif
  }
  if (!truthy(rv)) return rv;
  py::object held = handler_acquire(p, self);
  try {
    refresh(p, self);
    if (p.emit_own)
      emit(p, self, record, held);
    else
      call_method(self, N(emit), record);
  } catch (py::error_already_set& e) {
    release_keeping_error(e, [&] { handler_release(p, self); });
  }
  handler_release(p, self);
  return rv;
}

// TaskLogHandler.emit(self, record): the stream handler's emit (format, write with the
// terminator, flush, failures to handleError), with the write under the file's record lock while
// workers may merge into the file.
void task_log_emit(HandlerPlan& p, py::handle self, py::handle record, py::handle held) {
  refresh(p, self);
  // A handler set up without our constructor may lack the flag: it then writes as before.
  py::object consolidating;
  if (p.consolidating.kind == tl::PlainAttr::kValue)
    consolidating = py::reinterpret_borrow<py::object>(p.consolidating.value);
  else if (p.consolidating.kind == tl::PlainAttr::kAsk)
    consolidating = optional_attr(self, N(_consolidate_forked_logs));
  if (!g_merging_workers && !(consolidating && truthy(consolidating))) {
    stream_emit(p, self, record, held);
    return;
  }
  try {
    py::object text = handler_format(p, self, record);
    text = with_terminator(std::move(text), p, self);
    py::object stream = handler_stream(p, self);
    int fd = t_record_locked ? -1 : stream_fd(stream);
    std::optional<tl::RecordLock> lock;
    {
      py::gil_scoped_release nogil;  // another process may hold the file for a whole merge
      lock.emplace(fd);
    }
    bool outer = !t_record_locked && lock->held();
    if (outer) t_record_locked = true;
    try {
      stream_call(p, stream, N(write), p.stream_write.ptr(), text.ptr());
      handler_flush(p, self, held);
    } catch (...) {
      if (outer) t_record_locked = false;
      throw;
    }
    if (outer) t_record_locked = false;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) throw;
    handle_error(self, record, e);
  }
}

// A file name as it goes into a one-line message: bytes that are not UTF-8 (surrogate escapes of
// the file system encoding) as \xNN, and the characters that would break the line as escapes.
// Any other name is returned as it is.
py::object shown_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return py::reinterpret_borrow<py::object>(name);
  py::object text = py::reinterpret_borrow<py::object>(name);
  if (PyObject* utf8 = PyUnicode_AsUTF8String(name.ptr())) {
    Py_DECREF(utf8);
  } else {
    PyErr_Clear();
    py::object raw = get_attr(global(N(os)), N(fsencode))(name);
    text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()),
                                      "backslashreplace"));
  }
  if (!has_line_break(text.ptr())) return text;
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  py::list pieces;
  Py_ssize_t from = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
    if (!Py_UNICODE_ISLINEBREAK(c)) continue;
    pieces.append(steal(PyUnicode_Substring(text.ptr(), from, i)));
    char esc[16];
    if (c == '\n')
      std::snprintf(esc, sizeof esc, "\\n");
    else if (c == '\r')
      std::snprintf(esc, sizeof esc, "\\r");
    else if (c < 0x100)
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
    else
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
    pieces.append(py::str(esc));
    from = i + 1;
  }
  pieces.append(steal(PyUnicode_Substring(text.ptr(), from, n)));
  return steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
}

// TaskLogHandler: the after-fork registry of multiprocessing.util.
py::object afterfork_registry() {
  return get_attr(get_attr(global(N(multiprocessing)), N(util)), N(_afterfork_registry));
}

bool fork_registered(py::handle self) {
  for (py::handle v : afterfork_registry().attr("values")())
    if (v.ptr() == self.ptr()) return true;
  return false;
}

void enable_forked(py::object self, py::object consolidate) {
  // Through the attribute, so that a subclass's idea of being registered is the one asked.
  if (truthy(get_attr(self, N(forkRegistered)))) {
    logger().attr("debug")("Forked tasklog generation is already enabled");
  } else {
    py::object forked = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), N(forked));
    get_attr(global(N(multiprocessing)), N(util)).attr("register_after_fork")(self, forked);
    logger().attr("debug")("Enabled forked tasklog generation");
  }
  set_attr(self, N(_consolidate_forked_logs), consolidate);
  if (truthy(consolidate)) g_merging_workers = true;
}

void disable_forked(py::object self) {
  py::object registry = afterfork_registry();
  py::object key;
  {
    // Find the key first and let the walk end before the entry goes.
    for (py::handle item : registry.attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      if (kv[1].ptr() == self.ptr()) {
        key = kv[0];
        break;
      }
    }
  }
  if (!key) {
    logger().attr("debug")("Forked tasklog generation was not enabled.");
    return;
  }
  registry.attr("pop")(key);
  logger().attr("debug")("Disabled forked tasklog generation");
}

// The body of next_fork_logfile's context: set up, hand over to the `with` body, restore.
// Restoring runs also when the body raises: a failed body must not leave the handler pointing
// every later child at the on-fork name, consolidating, or registered.
void restore_fork_context(py::handle self, py::handle current, bool registered) {
  set_attr(self, N(_on_fork_logfile), py::none());
  set_attr(self, N(_consolidate_forked_logs), current);
  if (!registered) call_method(self, N(disableForked));
}

glue::Task fork_context(py::object self, py::object logfile, py::object consolidate) {
  py::object current = get_attr(self, N(_consolidate_forked_logs));
  py::object effective = truthy(consolidate) ? consolidate : current;
  bool registered = truthy(get_attr(self, N(forkRegistered)));
  if (!registered) call_method(self, N(enableForked));
  set_attr(self, N(_on_fork_logfile), logfile);
  set_attr(self, N(_consolidate_forked_logs), effective);
  if (truthy(effective)) g_merging_workers = true;
  try {
    // asyncio.sleep(0) suspends exactly once, like a bare `yield`: that is where the `with`
    // body runs, and where contextlib throws the body's exception in.
    co_await glue::mod("asyncio").attr("sleep")(0);
  } catch (py::error_already_set&) {
    restore_fork_context(self, current, registered);
    throw;
  }
  restore_fork_context(self, current, registered);
  co_return py::none();
}

// TaskLogHandler.forked(instance): the after-fork hook, in a child that multiprocessing forked.
// The child keeps writing the parent file when its own file cannot be made (an unwritable
// directory, a name too long for the file system): its records are not lost, and one warning on
// standard error says why. The handler is put back as it was at the fork.
void keep_parent_file(py::handle instance, py::handle parent, py::handle logdir,
                      Py_ssize_t history_len, py::handle child, py::error_already_set& e) {
  set_attr(instance, N(logfile), parent);
  set_attr(instance, N(logdir), logdir);
  py::object history = get_attr(instance, N(history));
  if (PySequence_DelSlice(history.ptr(), history_len, PY_SSIZE_T_MAX) < 0)
    throw py::error_already_set();
  py::object stream = get_attr(instance, N(stream));
  if (stream.is_none() || truthy(py::getattr(stream, "closed", py::bool_(false)))) {
    // Appended to, whatever the handler's mode: the parent file is not this child's to empty.
    py::object mode =
        get_attr(instance, N(mode)).attr("replace")("w", "a").attr("replace")("x", "a");
    set_attr(instance, N(stream), open_file(parent, mode, get_attr(instance, N(encoding))));
  }
  set_attr(instance, N(name), steal(PyNumber_Remainder(py::str("TaskLog-%s").ptr(), parent.ptr())));
  set_attr(instance, N(_on_fork_logfile), py::none());
  py::object err = get_attr(global(N(sys)), N(stderr));
  if (err.is_none()) return;
  py::object pid = call_method(global(N(os)), N(getpid));
  err.attr("write")(py::str("{module}: forked process {pid} could not create its task log {child} "
                            "({error}); its records go to {parent}\n")
                        .format(py::arg("module") = global(N(__name__)), py::arg("pid") = pid,
                                py::arg("child") = shown_name(child), py::arg("error") = e.value(),
                                py::arg("parent") = shown_name(parent)));
  err.attr("flush")();
}

// TaskLogHandler.forked(instance): the after-fork hook, in a child that multiprocessing forked.
void forked(py::object instance) {
  py::object parent = get_attr(instance, N(logfile));
  if (!truthy(parent)) return;
  py::object child = get_attr(instance, N(_on_fork_logfile));
  if (!truthy(child)) {
    py::object pid = call_method(global(N(os)), N(getpid));
    child = get_attr(instance, N(forked_log_pattern))
                .attr("format")(py::arg("parent") = parent, py::arg("pid") = pid);
  }
  if (!truthy(get_attr(instance, N(_consolidate_forked_logs)))) {
    py::object pid = call_method(global(N(os)), N(getpid));
    logger().attr("info")(py::str("Forked process {pid} started, log: {file}")
                              .format(py::arg("pid") = pid, py::arg("file") = shown_name(child)));
  }
  py::object logdir = get_attr(instance, N(logdir));
  Py_ssize_t history_len = PyObject_Size(get_attr(instance, N(history)).ptr());
  if (history_len < 0) throw py::error_already_set();
  try {
    call_method(instance, N(changeFile), child);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    keep_parent_file(instance, parent, logdir, history_len, child, e);
    return;
  }
  set_attr(instance, N(_on_fork_logfile), py::none());
  if (truthy(get_attr(instance, N(_consolidate_forked_logs)))) {
    logger().attr("info")(">>>> Begin child log %s", shown_name(child));
    get_attr(global(N(multiprocessing)), N(util))
        .attr("Finalize")(instance, get_attr(instance, N(forked_finalizer)),
                          py::arg("args") = py::make_tuple(parent),
                          py::arg("exitpriority") = -9999);
  }
}

// The name as the operating system takes it. A NUL byte would end the name early in the C call
// and name another file, so it is refused as Python's own file functions refuse it.
std::string fs_path(py::handle name) {
  py::object raw = get_attr(global(N(os)), N(fsencode))(name);
  std::string path = raw.cast<std::string>();
  if (path.find('\0') != std::string::npos) glue::raise(PyExc_ValueError, "embedded null byte");
  return path;
}

// TaskLogHandler.forked_finalizer(self, parent_logfile, delete=True): at a consolidating
// child's exit, append the child file to the parent file, tell the job runner, remove it.
void forked_finalizer(py::object self, py::object parent_logfile, py::object del) {
  logger().attr("info")("<<<< End child log %s", shown_name(get_attr(self, N(logfile))));
  locked(self, [&] {
    call_method(self, N(close));
    // Kept for its failure: a parent file that is gone ends the merge here, child file kept.
    os_path().attr("getsize")(parent_logfile);
    py::object logfile = get_attr(self, N(logfile));
    std::string child = fs_path(logfile), parent = fs_path(parent_logfile);
    tl::AppendResult res;
    {
      py::gil_scoped_release nogil;
      res = tl::append_log_locked(child, parent);
    }
    if (res.status == tl::AppendResult::failed) {
      errno = res.error;
      PyErr_SetFromErrnoWithFilenameObject(
          PyExc_OSError, res.error_on_child ? logfile.ptr() : parent_logfile.ptr());
      throw py::error_already_set();
    }
    // The child wrote into the parent file itself: its lines are already there, and removing
    // the file would destroy the parent's log.
    if (res.status == tl::AppendResult::same_file || !truthy(del)) return 0;
    py::object modules = get_attr(global(N(sys)), N(modules));
    if (modules.contains("torvane.oberan")) {
      py::object oberan = steal(PyImport_ImportModuleLevel("torvane.oberan", nullptr, nullptr,
                                                           py::make_tuple("runtime").ptr(), 0));
      // `from torvane.oberan import runtime`: a missing name is an ImportError, as there.
      py::object runtime = optional_attr(oberan, N(runtime));
      if (!runtime) {
        PyObject* sub = PyDict_GetItemString(modules.ptr(), "torvane.oberan.runtime");
        if (!sub)
          glue::raise(PyExc_ImportError, "cannot import name 'runtime' from 'torvane.oberan'");
        runtime = py::reinterpret_borrow<py::object>(sub);
      }
      py::object client = runtime.attr("reporter").attr("client");
      try {
        client.attr("update_logfile_data")(py::arg("logfile") = logfile,
                                           py::arg("parent_logfile") = parent_logfile,
                                           py::arg("parent_logfile_size") = res.offset);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Built from the Python objects: a file name that is not valid UTF-8 (surrogate
        // escapes) must not turn the report of one failure into another.
        py::object text = py::str("Could not update the logs for {name} because of {error}")
                              .format(py::arg("name") = os_path().attr("basename")(logfile),
                                      py::arg("error") = e.value());
        logger().attr("debug")(text);
      }
    }
    call_method(global(N(os)), N(remove), logfile);
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// Handler methods

// ScreenHandler.__init__(self, stream=None, coloured=True)
void screen_init(py::object self, py::object stream, py::object coloured) {
  // Only the generic initialisation: the stream handler's own would store stderr.
  handler_init_base(self);
  set_attr(self, N(stream), stream);
  set_attr(self, N(coloured), coloured);
}

py::object coloured_get(py::object self) { return get_attr(self, N(_coloured)); }

// The `coloured` setters: store the value, then install the plain or coloured formatter.
void set_coloured(py::handle self, py::handle value, PyObject* coloured_class, PyObject* plain) {
  set_attr(self, N(_coloured), value);
  py::object cls = global(truthy(get_attr(self, N(_coloured))) ? coloured_class : plain);
  call_method(self, N(setFormatter), cls());
}

void screen_coloured_set(py::object self, py::object value) {
  set_coloured(self, value, N(ColouredScreenFormatter), N(ScreenFormatter));
}

void task_log_coloured_set(py::object self, py::object value) {
  set_coloured(self, value, N(ColouredTaskLogFormatter), N(TaskLogFormatter));
}

py::object screen_stream_get(py::object self) {
  py::object s = get_attr(self, N(_stream));
  if (!s.is_none()) return s;
  return get_attr(global(N(sys)), N(stdout));
}

void screen_stream_set(py::object self, py::object value) { set_attr(self, N(_stream), value); }

py::object screen_str(py::object self) {
  py::object name = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), N(__name__));
  py::object stream_name = get_attr(get_attr(self, N(stream)), N(name));
  return py::str("< ") + py::str(name) + py::str(" - ") + py::str(stream_name) + py::str(" >");
}

// TaskLogHandler.__init__(self, logfile, mode="a", encoding=None, coloured=False)
void task_log_init(py::object self, py::object logfile, py::object mode, py::object encoding,
                   py::object coloured) {
  py::object os = global(N(os)), path = os_path();
  py::object name, logdir;
  if (!truthy(logfile)) {
    name = py::str("");
    logdir = call_method(os, N(getcwd));
  } else {
    name = path.attr("abspath")(path.attr("expanduser")(logfile));
    // The directory of the resolved name: absolute and fixed now, like the working
    // directory that a handler without a file records.
    logdir = truthy(path.attr("isabs")(logfile)) ? path.attr("dirname")(logfile)
                                                 : path.attr("dirname")(name);
  }
  set_attr(self, N(logfile), name);
  set_attr(self, N(logdir), logdir);
  py::list history;
  history.append(name);
  set_attr(self, N(history), history);
  set_attr(self, N(mode), mode);
  set_attr(self, N(encoding), encoding);
  global(N(logging)).attr("StreamHandler").attr("__init__")(self, call_method(self, N(_open)));
  set_attr(self, N(name), steal(PyNumber_Remainder(py::str("TaskLog-%s").ptr(), name.ptr())));
  set_attr(self, N(forked_log_pattern), py::str("{parent}:pid-{pid}"));
  set_attr(self, N(_on_fork_logfile), py::none());
  set_attr(self, N(_consolidate_forked_logs), py::bool_(false));
  set_attr(self, N(coloured), coloured);
}

// TaskLogHandler.changeFile(self, logfile)
void change_file(py::object self, py::object logfile) {
  locked(self, [&] {
    py::object stream = get_attr(self, N(stream));
    if (truthy(stream)) {
      call_method(self, N(flush));
      if (has(stream, N(close))) call_method(stream, N(close));
    }
    py::object path = os_path();
    if (!truthy(logfile)) {
      set_attr(self, N(logfile), py::str(""));
    } else {
      // A name under the home directory is expanded, as the constructor does, rather than
      // joined under a directory literally named "~".
      py::object expanded = path.attr("expanduser")(logfile);
      if (truthy(path.attr("isabs")(expanded))) {
        set_attr(self, N(logfile), path.attr("abspath")(expanded));
        set_attr(self, N(logdir), path.attr("dirname")(expanded));
      } else {
        set_attr(self, N(logfile), path.attr("join")(get_attr(self, N(logdir)), logfile));
      }
    }
    call_method(get_attr(self, N(history)), N(append), logfile);
    set_attr(self, N(stream), call_method(self, N(_open)));
    set_attr(
        self, N(name),
        steal(PyNumber_Remainder(py::str("TaskLog-%s").ptr(), get_attr(self, N(logfile)).ptr())));
    return 0;
  });
}

// TaskLogHandler.next_fork_logfile: the coroutine body of fork_context made into a context
// manager by contextlib, as a generator function decorated with @contextmanager would be.
py::object next_fork_logfile_function(py::module_& m) {
  glue::FunctionInfo info{"next_fork_logfile",
                          "TaskLogHandler.next_fork_logfile",
                          m.attr("__name__").cast<std::string>(),
                          "",
                          false,
                          "(self, logfile, consolidate=None)"};
  py::object fn = glue::make_function(
      tl::with_signature(
          tl::Signature<3>{"TaskLogHandler.next_fork_logfile",
                           {"self", "logfile", "consolidate"},
                           2,
                           {nullptr, nullptr, Py_None}},
          [](py::object self, py::object logfile, py::object consolidate) -> py::object {
            glue::Task t = fork_context(self, logfile, consolidate);
            glue::set_coroutine_name(t, "TaskLogHandler.next_fork_logfile");
            return t;
          })
          .body,
      info);
  return glue::mod("contextlib").attr("contextmanager")(fn);
}

py::object consolidate_next_forked_logfile(py::object self) {
  return get_attr(self, N(next_fork_logfile))(py::arg("logfile") = py::none(),
                                              py::arg("consolidate") = true);
}

// TaskLogHandler.concatenateLog(self, logfile, delete=True)
void concatenate_log(py::object self, py::object logfile, py::object del) {
  locked(self, [&] {
    py::object src = builtin(N(open))(logfile, "r");
    try {
      global(N(shutil)).attr("copyfileobj")(src, get_attr(self, N(stream)));
    } catch (...) {
      try {
        call_method(src, N(close));
      } catch (py::error_already_set&) {
      }
      throw;
    }
    call_method(src, N(close));
    if (truthy(del)) call_method(global(N(os)), N(remove), logfile);
    return 0;
  });
}

// TaskLogHandler.close(self); `cls` is the class, for the base handler's close.
void close_task_log(py::handle cls, py::object self) {
  locked(self, [&] {
    py::object stream = get_attr(self, N(stream));
    if (truthy(stream)) {
      if (has(stream, N(flush))) call_method(stream, N(flush));
      if (has(stream, N(close))) call_method(stream, N(close));
      set_attr(self, N(stream), py::none());
    }
    glue::super_attr(cls, self, "close")();
    return 0;
  });
}

// TaskLogHandler._open(self)
py::object open_task_log(py::object self) {
  py::object logfile = get_attr(self, N(logfile));
  py::object name = truthy(logfile) ? logfile : get_attr(global(N(os)), N(devnull));
  return open_file(name, get_attr(self, N(mode)), get_attr(self, N(encoding)));
}

// closeManagedHandlers(): the exit hook. Handlers on the standard streams stay open; a failing
// close does not keep the others from closing.
void close_managed_handlers() {
  py::object handlers = global(N(managed_handlers));
  for (py::handle h : handlers.attr("values")()) {
    py::object stream = get_attr(h, N(stream));
    py::object sys = global(N(sys));
    if (stream.equal(sys.attr("stdout")) || stream.equal(sys.attr("stderr"))) continue;
    try {
      call_method(h, N(close));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Module set-up: one step per class or group, in the order in which the import binds them.

// `cls.__dict__[name]`, kept for the life of the process (for identity checks).
PyObject* own(py::handle cls, const char* name) {
  return keep(py::reinterpret_borrow<py::object>(cls).attr("__dict__")[name]);
}

// The names a Python body of this module would see, bound in the same order, and the colour
// classes of the sibling module.
void bind_imports(py::module_& m) {
  for (const char* name :
       {"os", "sys", "copy", "atexit", "socket", "shutil", "logging", "threading", "contextlib"})
    m.attr(name) = glue::mod(name);
  glue::mod("multiprocessing.util");
  m.attr("multiprocessing") = glue::mod("multiprocessing");
  m.attr("count") = glue::mod("itertools").attr("count");
  m.attr("defaultdict") = glue::mod("collections").attr("defaultdict");
  m.attr("AttrDict") = glue::mod("torvane.datastructures").attr("AttrDict");
  m.attr("get_time") = glue::mod("torvane.utils.utils").attr("get_time");
  {
    // from .colour import ColouredLogLevelFormatter
    py::object colour = steal(PyImport_ImportModuleLevel(
        "colour", g_globals, nullptr, py::make_tuple("ColouredLogLevelFormatter").ptr(), 1));
    py::object level = colour.attr("ColouredLogLevelFormatter");
    m.attr("ColouredLogLevelFormatter") = level;
    py::object colourizing = colour.attr("ColourizingFormatter");
    g_colour.globals = keep(colour.attr("__dict__"));
    g_colour.colourizing = keep(colourizing);
    g_colour.level = keep(level);
    g_colour.format_message = own(colourizing, "formatMessage");
    g_colour.base_apply = own(colourizing, "_apply_colour");
    g_colour.level_apply = own(level, "_apply_colour");
    g_colour.paint = own(colour.attr("Palette"), "paint");
  }
}

// __all__, the module's logger and the record tables.
void bind_constants(py::module_& m) {
  py::list all;
  for (const char* name : {"ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler",
                           "TaskLogFormatter", "TaskLogHandler", "managed_handlers"})
    all.append(name);
  m.attr("__all__") = all;
  m.attr("logger") = glue::mod("logging").attr("getLogger")(m.attr("__name__"));
  {
    py::dict sev;
    const char* levels[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                            "WARNING",   "NOTICE", "INFO",     "DEBUG"};
    for (int i = 0; i < 8; ++i) sev[levels[i]] = i;
    m.attr("THRENN_MSG_SEV_MAP") = sev;
    m.attr("LOG_SEQUENCE_COUNTER") = m.attr("defaultdict")(m.attr("count"));
  }
}

// The standard objects that the native paths stand in for while nothing has replaced them.
void keep_originals() {
  py::module_ logging = glue::mod("logging");
  g.log_record = keep(logging.attr("LogRecord"));
  g.get_message = keep(logging.attr("LogRecord").attr("__dict__")["getMessage"]);
  g.format_time = keep(logging.attr("Formatter").attr("__dict__")["formatTime"]);
  g.uses_time = keep(logging.attr("Formatter").attr("__dict__")["usesTime"]);
  g.appname_cache = keep(py::dict());
  if (tl::fast_paths_on()) g.gethostname = keep(glue::mod("socket").attr("gethostname"));
  g.active_count =
      StdFunction::of("threading.active_count", glue::mod("threading").attr("active_count"));
  g.count_type = keep(glue::mod("itertools").attr("count"));
  g.defaultdict_type = keep(glue::mod("collections").attr("defaultdict"));
  g_stream_emit = keep(logging.attr("StreamHandler").attr("__dict__")["emit"]);
  g_init.init =
      StdFunction::of("logging.LogRecord.__init__", logging.attr("LogRecord").attr("__init__"));
  g_init.time_module = keep(glue::mod("time"));
  if (tl::fast_paths_on()) {
    g_init.get_ident = keep(glue::mod("_thread").attr("get_ident"));
    g_init.getpid = keep(glue::mod("os").attr("getpid"));
  }
  {
    // Only the interpreter's own abstract classes (the C half of abc) are checked directly.
    py::module_ abc = glue::mod("abc");
    py::object check = abc.attr("ABCMeta").attr("__dict__").attr("get")("__instancecheck__");
    py::object c_check = abc.attr("__dict__").attr("get")("_abc_instancecheck");
    if (!c_check.is_none() && PyCFunction_Check(c_check.ptr())) {
      g_init.instancecheck = StdFunction::of("abc.ABCMeta.__instancecheck__", check);
      g_init.abc_instancecheck = keep(c_check);
    }
  }
  g_init.logging_dict = keep(logging.attr("__dict__"));
  g_init.get_level_name = StdFunction::of("logging.getLevelName", logging.attr("getLevelName"));
  py::module_ posixpath = glue::mod("posixpath");
  py::module_ genericpath = glue::mod("genericpath");
  g_init.basename = StdFunction::of(
      posixpath.attr("basename"), known_body("posixpath.basename", posixpath.attr("basename")) &&
                                      known_body("posixpath._get_sep", posixpath.attr("_get_sep")));
  g_init.splitext =
      StdFunction::of(posixpath.attr("splitext"),
                      known_body("posixpath.splitext", posixpath.attr("splitext")) &&
                          known_body("genericpath._splitext", genericpath.attr("_splitext")));
  py::module_ threading = glue::mod("threading");
  g_init.current_thread =
      StdFunction::of("threading.current_thread", threading.attr("current_thread"));
  // A property's getter is fixed when it is made: the property is checked once.
  auto property = [](const char* what, py::object p) -> PyObject* {
    return known_body(what, p.attr("fget")) ? keep(p) : nullptr;
  };
  g_init.thread_name =
      property("threading.Thread.name", threading.attr("Thread").attr("__dict__")["name"]);
  py::module_ process = glue::mod("multiprocessing.process");
  g_init.current_process =
      StdFunction::of("multiprocessing.process.current_process", process.attr("current_process"));
  g_init.process_module = keep(process);
  g_init.process_name = property("multiprocessing.process.BaseProcess.name",
                                 process.attr("BaseProcess").attr("__dict__")["name"]);
  py::object handler = logging.attr("Handler").attr("__dict__");
  g_handler.handle = keep(handler["handle"]);
  g_handler.filter = keep(logging.attr("Filterer").attr("__dict__")["filter"]);
  g_handler.acquire = keep(handler["acquire"]);
  g_handler.release = keep(handler["release"]);
  g_handler.format = keep(handler["format"]);
  g_handler.stream_flush = keep(logging.attr("StreamHandler").attr("__dict__")["flush"]);
  py::object rlock = glue::mod("_thread").attr("RLock");
  g_handler.rlock = keep(rlock);
  g_handler.rlock_acquire = own(rlock, "acquire");
  g_handler.rlock_release = own(rlock, "release");
}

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

// ThrennLogRecordPart: one line of a record whose message has several.
void build_record_part_class(py::module_& m) {
  glue::ClassBuilder b(m, "ThrennLogRecordPart",
                       py::make_tuple(glue::mod("logging").attr("LogRecord")));
  b.def("__init__", tl::with_signature(
                        tl::Signature<5>{"ThrennLogRecordPart.__init__",
                                         {"self", "record", "message", "index", "total"},
                                         5,
                                         {}},
                        [](py::object self, py::object record, py::object message, py::object index,
                           py::object total) { init_part(self, record, message, index, total); }));
  py::object cls = b.build();
  g.part_class = Py_NewRef(cls.ptr());  // held: compared by address for the process
  g.part_init = own(cls, "__init__");
  g.part_dict = tl::type_lookup(cls.ptr(), N(__dict__));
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
                global(N(logging)).attr("setLogRecordFactory")(global(N(ThrennLogRecord)));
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
    b.def("__init__",
          tl::with_signature(tl::Signature<1>{"ScreenFormatter.__init__", {"self"}, 1, {}},
                             [cls](py::object self) {
                               glue::super_attr(cls->get(), self, "__init__")(
                                   py::arg("fmt") = get_attr(self, N(MESSAGE_FORMAT)),
                                   py::arg("datefmt") = get_attr(self, N(TIMESTAMP_FORMAT)));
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

// ScreenHandler: coloured screen lines on the current standard output.
void build_screen_handler(py::module_& m) {
  glue::ClassBuilder b(m, "ScreenHandler",
                       py::make_tuple(glue::mod("logging").attr("StreamHandler")));
  b.def("__init__", tl::with_signature(tl::Signature<3>{"ScreenHandler.__init__",
                                                        {"self", "stream", "coloured"},
                                                        1,
                                                        {nullptr, Py_None, Py_True}},
                                       screen_init));
  b.def_property("coloured", coloured_get, screen_coloured_set);
  // Follows sys.stdout at every access unless a stream was given: output capture and
  // redirection that replace sys.stdout later are followed without touching the handler.
  b.def_property("stream", glue::fast(screen_stream_get), glue::fast(screen_stream_set));
  b.def("__str__", glue::fast(screen_str));
  // The framework's handle and emit, done natively while its steps are its own (see
  // handler_handle and stream_emit); any replaced step is called as it stands.
  auto cls = b.ref();
  b.def("emit",
        tl::one_param("ScreenHandler.emit", "record", [cls](py::object self, py::object record) {
          HandlerPlan p = handler_plan(cls->get().ptr(), self.ptr());
          stream_emit(p, self, record, py::handle());
          return py::none();
        }));
  b.def("handle",
        tl::one_param("ScreenHandler.handle", "record", [cls](py::object self, py::object record) {
          return handler_handle(cls->get(), stream_emit, self, record);
        }));
  py::object built = b.build();
  g_handler.screen_class = built.ptr();
  g_handler.screen_emit = own(built, "emit");
  g_handler.screen_stream = own(built, "stream");
}

// TaskLogHandler: the task-log file of a process, with forked workers' files of their own.
void build_task_log_handler(py::module_& m) {
  glue::ClassBuilder b(m, "TaskLogHandler",
                       py::make_tuple(glue::mod("logging").attr("StreamHandler")));
  auto cls = b.ref();
  static PyObject* append_mode = PyUnicode_InternFromString("a");  // kept for the process
  b.def("__init__",
        tl::with_signature(tl::Signature<5>{"TaskLogHandler.__init__",
                                            {"self", "logfile", "mode", "encoding", "coloured"},
                                            2,
                                            {nullptr, nullptr, append_mode, Py_None, Py_False}},
                           task_log_init));
  b.def_property("coloured", coloured_get, task_log_coloured_set);
  b.def("changeFile", tl::with_signature(
                          tl::Signature<2>{"TaskLogHandler.changeFile", {"self", "logfile"}, 2, {}},
                          change_file));
  b.def("enableForked",
        tl::with_signature(
            tl::Signature<2>{
                "TaskLogHandler.enableForked", {"self", "consolidate"}, 1, {nullptr, Py_False}},
            enable_forked));
  b.def("disableForked", glue::fast(disable_forked));
  b.def_property("forkRegistered",
                 glue::fast([](py::object self) { return py::bool_(fork_registered(self)); }));
  b.attr("next_fork_logfile", next_fork_logfile_function(m));
  b.def("consolidate_next_forked_logfile", glue::fast(consolidate_next_forked_logfile));
  b.def("concatenateLog", tl::with_signature(tl::Signature<3>{"TaskLogHandler.concatenateLog",
                                                              {"self", "logfile", "delete"},
                                                              2,
                                                              {nullptr, nullptr, Py_True}},
                                             concatenate_log));
  b.def("close", glue::fast([cls](py::object self) { close_task_log(cls->get(), self); }));
  b.def("_open", glue::fast(open_task_log));
  b.def("emit",
        tl::one_param("TaskLogHandler.emit", "record", [cls](py::object self, py::object record) {
          HandlerPlan p = handler_plan(cls->get().ptr(), self.ptr());
          task_log_emit(p, self, record, py::handle());
          return py::none();
        }));
  b.def("handle",
        tl::one_param("TaskLogHandler.handle", "record", [cls](py::object self, py::object record) {
          return handler_handle(cls->get(), task_log_emit, self, record);
        }));
  b.def_static(
      "forked",
      tl::with_signature(tl::Signature<1>{"TaskLogHandler.forked", {"instance"}, 1, {}}, forked));
  b.def("forked_finalizer",
        tl::with_signature(tl::Signature<3>{"TaskLogHandler.forked_finalizer",
                                            {"self", "parent_logfile", "delete"},
                                            2,
                                            {nullptr, nullptr, Py_True}},
                           forked_finalizer));
  py::object built = b.build();
  g_handler.task_log_emit = own(built, "emit");
}

// The process-wide managed handlers and the exit hook that closes them.
void build_managed_handlers(py::module_& m) {
  py::object tasklog = m.attr("TaskLogHandler")(py::none());
  py::object screen = m.attr("ScreenHandler")();
  m.attr("managed_handlers") =
      m.attr("AttrDict")(py::arg("tasklog") = tasklog, py::arg("screen") = screen);
  glue::def(m, "closeManagedHandlers", glue::fast(close_managed_handlers));
  glue::mod("atexit").attr("register")(m.attr("closeManagedHandlers"));
}

}  // namespace

PYBIND11_MODULE(threnn, m) {
  glue::init(m);
  // Read once, at import: which way every log line of this process goes.
  m.attr("FAST_PATHS") = py::bool_(tl::fast_paths_on());
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  bind_imports(m);
  bind_constants(m);
  keep_originals();
  build_tags_class(m);
  build_record_part_class(m);
  build_record_class(m);
  build_formatters(m);
  build_screen_handler(m);
  build_task_log_handler(m);
  build_managed_handlers(m);
}
