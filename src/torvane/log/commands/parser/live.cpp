// torvane.log.commands.parser.live: SectionHandler turns the job reporter's section events, and
// its whole test-suite tree, into the flat section records that the live view sends to the
// browser.
//
// An event is any mapping (item access and `get`); exact dicts, which the reporter client hands
// over, are read through the dict API directly. The tree is read through attributes only.
// Records are plain dicts whose key order is the viewer's: keys are stored in that order and a
// later store to the same key keeps its place.
#include "glue/calls.hpp"
#include "glue/fast_paths.hpp"
#include "glue/glue.hpp"
#include "reader_records.hpp"

// After Python.h (through glue.hpp), which it needs.
#include <datetime.h>

namespace py = pybind11;
namespace tl = glue;

namespace {

constexpr const char* kModule = "torvane.log.commands.parser.live";

// The methods that the record builders call on the handler, as the class namespace holds them
// (kept for the life of the process). While `self.<name>` finds one of them (nothing replaced
// it on the class or the instance; glue::own_step, asked right before each call) the builders
// run it natively; otherwise they call what that one lookup found, as a Python method call
// would.
PyObject* g_process_datetime = nullptr;         // the staticmethod
PyObject* g_parse_testsuite_section = nullptr;  // the plain function

#define NAME(ident) TORVANE_NAME(ident)

[[noreturn]] void throw_python() { throw py::error_already_set(); }

using glue::steal;

// Truth tests, comparisons and mapping access with Python's semantics, shared with the results
// readers: exact dicts take the dict API, any other mapping its own methods.
using reader_records::equal;
using reader_records::get;
using reader_records::item;
using reader_records::put;
using reader_records::truthy;

// getattr(obj, name), required: AttributeError when missing.
py::object attr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

// getattr(obj, name, None).
py::object optional(py::handle obj, PyObject* name) {
  py::object v = tl::optional_attr(obj, name);
  return v ? v : py::none();
}

// str(v); unlike py::str(v), a str subclass goes through its own __str__, as str() does.
py::object text(py::handle v) { return steal(PyObject_Str(v.ptr())); }

py::object lower(py::handle v) {
  PyObject* args[] = {v.ptr()};
  return steal(
      PyObject_VectorcallMethod(NAME(lower), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// "{} {}".format(step_id, name)
py::object step_name(py::handle step_id, py::handle name) {
  PyObject* empty = glue::interned<"">();
  PyObject* blank = glue::interned<" ">();
  py::object a = steal(PyObject_Format(step_id.ptr(), empty));
  py::object b = steal(PyObject_Format(name.ptr(), empty));
  py::object a_blank = steal(PyUnicode_Concat(a.ptr(), blank));
  return steal(PyUnicode_Concat(a_blank.ptr(), b.ptr()));
}

PyObject* str_step() { return glue::interned<"step">(); }

// ---------------------------------------------------------------------------------------------
// Date-times: "%Y-%m-%dT%H:%M:%S", to the second, without fraction or zone.

py::object process_datetime(py::handle dt) {
  if (!truthy(dt)) return py::none();
  // An exact datetime with a four-digit year is written here; the platform's strftime pads
  // shorter years differently, and subclasses may format themselves, so those ask strftime.
  if (PyDateTime_CheckExact(dt.ptr()) && PyDateTime_GET_YEAR(dt.ptr()) >= 1000) {
    // The fields' ranges are the datetime type's own: year 1000..9999, the rest two digits.
    char buf[19];
    auto put = [&buf](int at, int value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10) buf[at + i] = char('0' + value % 10);
    };
    put(0, PyDateTime_GET_YEAR(dt.ptr()), 4);
    buf[4] = '-';
    put(5, PyDateTime_GET_MONTH(dt.ptr()), 2);
    buf[7] = '-';
    put(8, PyDateTime_GET_DAY(dt.ptr()), 2);
    buf[10] = 'T';
    put(11, PyDateTime_DATE_GET_HOUR(dt.ptr()), 2);
    buf[13] = ':';
    put(14, PyDateTime_DATE_GET_MINUTE(dt.ptr()), 2);
    buf[16] = ':';
    put(17, PyDateTime_DATE_GET_SECOND(dt.ptr()), 2);
    return steal(PyUnicode_DecodeASCII(buf, sizeof buf, nullptr));
  }
  py::object fmt = py::str("%Y-%m-%dT%H:%M:%S");
  PyObject* args[] = {dt.ptr(), fmt.ptr()};
  return steal(
      PyObject_VectorcallMethod(NAME(strftime), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self._process_datetime(dt), looked up at each call: the native form while it is the compiled
// one.
class DatetimeStep {
 public:
  explicit DatetimeStep(py::handle self) : self_(self) {}
  py::object operator()(py::handle dt) {
    glue::Step step = glue::own_step(self_, NAME(_process_datetime), g_process_datetime);
    if (step.own()) return process_datetime(dt);
    return glue::call(step.found, dt);
  }

 private:
  py::handle self_;
};

// self.tasks[key] = value
void store_task(py::handle self, py::handle key, py::handle value) {
  py::object tasks = attr(self, NAME(tasks));
  if (PyObject_SetItem(tasks.ptr(), key.ptr(), value.ptr()) < 0) throw_python();
}

// The task-id lookup: record["task_id"] = self.tasks[file] when the map holds `file`. Every
// failure of the lookup (no such file, an unhashable name, no map at all) leaves the record
// without `task_id` and is not reported.
void add_task_id(py::dict& record, py::handle self, py::handle file) {
  PyObject* tasks = PyObject_GetAttr(self.ptr(), NAME(tasks));
  PyObject* found = nullptr;
  if (tasks) {
    if (PyDict_CheckExact(tasks)) {
      found = PyDict_GetItemWithError(tasks, file.ptr());
      Py_XINCREF(found);
    } else {
      found = PyObject_GetItem(tasks, file.ptr());
    }
    Py_DECREF(tasks);
  }
  if (!found) {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw_python();
    PyErr_Clear();
    return;
  }
  py::object value = py::reinterpret_steal<py::object>(found);
  put(record, NAME(task_id), value);
}

// log_file, log_start and log_size from a `logs` mapping, then the task-id lookup.
void add_log_slice(py::dict& record, py::handle self, py::handle logs) {
  py::object file = item(logs, NAME(file));
  put(record, NAME(log_file), file);
  static glue::Kept zero, minus_one;
  put(record, NAME(log_start), get(logs, NAME(begin), zero.get([] { return PyLong_FromLong(0); })));
  put(record, NAME(log_size),
      get(logs, NAME(size), minus_one.get([] { return PyLong_FromLong(-1); })));
  add_task_id(record, self, file);
}

void add_result(py::dict& record, py::handle result) {
  put(record, NAME(result), text(attr(result, NAME(value))));
  put(record, NAME(result_reason), attr(result, NAME(reason)));
  put(record, NAME(result_data), attr(result, NAME(data)));
}

PyObject* empty_text() { return glue::interned<"">(); }

PyObject* running_text() { return glue::interned<"running">(); }

// ---------------------------------------------------------------------------------------------
// Records from reporter events

// A record of an event holds up to 19 keys: made at that size, it never grows on the way.
py::dict new_record() {
  PyObject* d = glue::cpython::new_presized_dict(19);
  if (!d) throw_python();
  return py::reinterpret_steal<py::dict>(d);
}

py::dict section_record(py::handle self, py::handle ev) {
  DatetimeStep process(self);
  py::dict record = new_record();
  py::object event = item(ev, NAME(event));
  put(record, NAME(event), event);
  put(record, NAME(id), text(item(ev, NAME(seq_num))));
  py::object parent = get(ev, NAME(parent_seq_num), Py_None);
  put(record, NAME(parent_id), PyLong_Check(parent.ptr()) ? text(parent) : parent);
  py::object section_type = lower(item(ev, NAME(type)));
  put(record, NAME(section_type), section_type);
  py::object name = item(ev, NAME(name));
  put(record, NAME(section_name), name);
  put(record, NAME(fullid), get(ev, NAME(fullid), Py_None));
  if (equal(section_type, str_step()))
    put(record, NAME(section_name), step_name(item(ev, NAME(id)), name));

  py::object starttime = get(ev, NAME(starttime), Py_None);
  if (truthy(starttime)) put(record, NAME(start_time), process(starttime));

  put(record, NAME(result), empty_text());
  py::object result = get(ev, NAME(result), Py_None);
  if (!result.is_none()) add_result(record, result);

  py::object stoptime = get(ev, NAME(stoptime), Py_None);
  if (truthy(stoptime)) {
    put(record, NAME(stop_time), process(stoptime));
    put(record, NAME(run_time), item(ev, NAME(runtime)));
  } else {
    put(record, NAME(result), running_text());
  }

  py::object xref = get(ev, NAME(xref), Py_None);
  if (truthy(xref)) {
    static glue::Kept zero;
    put(record, NAME(source_file), get(xref, NAME(file), empty_text()));
    put(record, NAME(source_line),
        get(xref, NAME(line), zero.get([] { return PyLong_FromLong(0); })));
  }

  py::object logfile = get(ev, NAME(logfile), Py_None);
  if (truthy(logfile)) put(record, NAME(logfile), logfile);

  if (equal(event, TORVANE_NAME(start_task)) || equal(event, TORVANE_NAME(stop_task))) {
    // The map entry comes first: an event without `logfile` fails before anything is stored.
    py::object task_log = item(ev, NAME(logfile));
    store_task(self, task_log, item(record, NAME(id)));
    put(record, NAME(log_file), task_log);
    put(record, NAME(log_start), py::int_(0));
    put(record, NAME(log_size), py::int_(-1));
  }

  py::object logs = get(ev, NAME(logs), Py_None);
  if (truthy(logs)) add_log_slice(record, self, logs);
  return record;
}

// "".join(traceback.format_exception(type, value, tb))
py::object formatted_traceback(py::error_already_set& e) {
  // A failure raised from C++ has no traceback object.
  py::handle tb = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
  py::object lines = glue::mod("traceback").attr("format_exception")(e.type(), e.value(), tb);
  return py::str("").attr("join")(lines);
}

py::object parse_section(py::object self, py::object section) {
  try {
    return section_record(self, section);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A malformed event becomes an error record: the live view broadcasts it like any other
    // record, and the feed goes on.
    py::object logger = glue::mod(kModule).attr("logger");
    if (truthy(logger.attr("isEnabledFor")(10))) logger.attr("debug")(formatted_traceback(e));
    py::dict error;
    put(error, NAME(error), text(e.value()));
    put(error, NAME(section), text(section));
    return error;
  }
}

// ---------------------------------------------------------------------------------------------
// Records from the test-suite tree

py::dict new_logs(py::handle logfile) {
  py::dict logs;
  put(logs, NAME(file), logfile);
  put(logs, NAME(begin), py::int_(0));
  put(logs, NAME(size), py::int_(-1));
  return logs;
}

// The shared tail of a root or node record: the result and the times.
void add_times(py::dict& record, py::handle node, DatetimeStep& process, bool start_first) {
  py::object starttime = attr(node, NAME(starttime));
  if (start_first && !starttime.is_none()) put(record, NAME(start_time), process(starttime));
  put(record, NAME(result), empty_text());
  py::object result = optional(node, NAME(result));
  if (!result.is_none()) add_result(record, result);
  if (!start_first && !starttime.is_none()) put(record, NAME(start_time), process(starttime));
  py::object stoptime = attr(node, NAME(stoptime));
  if (!stoptime.is_none()) {
    put(record, NAME(stop_time), process(stoptime));
    put(record, NAME(run_time), attr(node, NAME(runtime)));
  } else {
    put(record, NAME(result), running_text());
  }
}

// Guards the C stack: the walk recurses once per tree level, as the interpreter would, and a
// tree deeper than the interpreter's recursion limit fails with RecursionError like it. The
// limit alone is not enough: from 3.12 the interpreter bounds native code by its own count,
// far above that limit, and a level that calls the step through a Python method call (a step
// replaced, or the fast paths off) takes more C stack than that count allows for. The guard's
// own bound holds below it.
using Depth = reader_records::NestingGuard;

class Walk {
 public:
  explicit Walk(py::handle self) : self_(self), process_(self) {}

  // parse_testsuite_section(node, parent), its records appended to `out`.
  void node(py::handle node, py::handle parent, py::list& out) {
    Depth depth(" while walking the test suite");
    py::dict record;
    put(record, NAME(id), text(attr(node, NAME(seq_num))));
    py::object fullid = attr(node, NAME(fullid));
    if (truthy(fullid)) put(record, NAME(fullid), fullid);
    put(record, NAME(parent_id), item(parent, NAME(id)));
    py::object section_type = lower(attr(node, NAME(type)));
    put(record, NAME(section_type), section_type);
    py::object name = attr(node, NAME(name));
    put(record, NAME(section_name), name);
    if (equal(section_type, str_step()))
      put(record, NAME(section_name), step_name(attr(node, NAME(id)), name));
    add_times(record, node, process_, true);

    py::object xref = optional(node, NAME(xref));
    if (!xref.is_none()) {
      static glue::Kept zero;
      put(record, NAME(source_file), get(xref, NAME(file), empty_text()));
      put(record, NAME(source_line),
          get(xref, NAME(line), zero.get([] { return PyLong_FromLong(0); })));
    }
    py::object logfile = optional(node, NAME(logfile));
    if (!logfile.is_none()) put(record, NAME(logfile), logfile);
    py::object logs = optional(node, NAME(logs));
    if (!logs.is_none()) add_log_slice(record, self_, logs);
    if (PyList_Append(out.ptr(), record.ptr()) < 0) throw_python();

    py::object processors = optional(node, NAME(processors));
    if (!processors.is_none()) each_group(processors, record, out, false);
    py::object plugins = optional(node, NAME(plugins));
    if (!plugins.is_none()) each_group(plugins, record, out, true);
    py::object children = tl::optional_attr(node, NAME(sections));
    if (children) {
      for (py::handle child : children) below(child, record, out);
    }
  }

  // One child's subtree: self.parse_testsuite_section(child, record), natively while it is
  // the compiled one.
  void below(py::handle child, py::handle record, py::list& out) {
    glue::Step step =
        glue::own_step(self_, NAME(parse_testsuite_section), g_parse_testsuite_section);
    if (step.own()) return node(child, record, out);
    py::object got = glue::call(step.found, child, record);
    out.attr("extend")(got);
  }

 private:
  // The nodes of a `processors` or `plugins` mapping: key by key in the mapping's order.
  void each_group(py::handle groups, py::handle record, py::list& out, bool plugins) {
    for (py::handle key : groups) {
      py::object members = steal(PyObject_GetItem(groups.ptr(), key.ptr()));
      for (py::handle member : members) {
        if (plugins) set_logs(member);
        below(member, record, out);
      }
    }
  }

 public:
  // A task's or plugin's log is its whole log file.
  void set_logs(py::handle node) {
    py::object logs = new_logs(attr(node, NAME(logfile)));
    if (PyObject_SetAttr(node.ptr(), NAME(logs), logs.ptr()) < 0) throw_python();
  }

  DatetimeStep& process() { return process_; }

 private:
  py::handle self_;
  DatetimeStep process_;
};

py::list parse_testsuite_section(py::object self, py::object section, py::object parent) {
  py::list out;
  Walk(self).node(section, parent, out);
  return out;
}

py::list parse_testsuite(py::object self, py::object testsuite) {
  py::list out;
  if (!truthy(testsuite)) return out;
  Walk walk(self);
  py::dict root;
  put(root, NAME(id), text(attr(testsuite, NAME(seq_num))));
  py::object fullid = attr(testsuite, NAME(fullid));
  if (truthy(fullid)) put(root, NAME(fullid), fullid);
  put(root, NAME(section_name), attr(testsuite, NAME(name)));
  put(root, NAME(parent_id), Py_None);
  put(root, NAME(section_type), lower(attr(testsuite, NAME(type))));
  add_times(root, testsuite, walk.process(), false);
  out.append(root);

  for (py::handle task : attr(testsuite, NAME(tasks))) {
    py::object seq_num = attr(task, NAME(seq_num));
    store_task(self, attr(task, NAME(logfile)), seq_num);
    walk.set_logs(task);
    walk.below(task, root, out);
  }
  return out;
}

}  // namespace

GLUE_MODULE(live, m) {
  glue::init(m);
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  py::module_::import("traceback");
  m.attr("logger") = glue::mod("logging").attr("getLogger")(kModule);

  glue::ClassBuilder b(m, "SectionHandler");
  b.doc(
      "Turns the job reporter's section events and its test-suite tree into the live view's "
      "section records.");
  b.def("__init__", glue::fast([](py::object self) {
          self.attr("tasks") = py::dict();
          return py::none();
        }));
  b.def("parse_section", tl::one_param("SectionHandler.parse_section", "section", parse_section));
  b.def("parse_testsuite_section", parse_testsuite_section, py::arg("section"), py::arg("parent"));
  b.def("parse_testsuite",
        tl::one_param("SectionHandler.parse_testsuite", "testsuite", parse_testsuite));
  b.def_static(
      "_process_datetime", [](py::object dt) { return process_datetime(dt); }, py::arg("dt"));
  py::object cls = b.build();

  py::object ns = cls.attr("__dict__");
  g_process_datetime = py::object(ns["_process_datetime"]).release().ptr();
  g_parse_testsuite_section = py::object(ns["parse_testsuite_section"]).release().ptr();
}
