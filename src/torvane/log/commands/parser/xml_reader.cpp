// LedraXMLResultParser: the results reader for the legacy XML results report
// "ResultsDetails.xml". The report is loaded by the standard library's element tree (its expat
// parser refuses external entities and bounds entity expansion) in a thread pool made for the
// call; the walk over the loaded tree then builds the run's job information, one task per
// test script with its flat pre-order list of section records, and the result counters.
//
// Every step is a method that the walk calls through the instance, so a subclass or a test can
// replace any one of them. The elements are the element tree's own objects and every lookup is
// its `findall` with the class's prefix map `NS`: the report is read exactly as the element
// tree reads it.
#include <array>
#include <initializer_list>
#include <optional>

#include "glue/glue.hpp"
#include "torvane/log/log_support.hpp"

namespace py = pybind11;
namespace tl = torvane::log;
using glue::Task;

namespace {

constexpr const char* kModule = "torvane.log.commands.parser.xml_reader";
constexpr const char* kReport = "ResultsDetails.xml";
// The legacy report's namespace: every element that the reader looks at lies in it.
constexpr const char* kNamespace = "urn:torvane:ledra:results";

// Steps that follow the document's own nesting (steps inside steps) stop here at the latest,
// even when the interpreter's recursion limit has been raised far above its default: each level
// costs C stack, which, unlike the interpreter's own frames, cannot grow.
constexpr int kMaxStepDepth = 2000;

// A Python string made once and kept for the life of the process (attribute names, dict keys,
// paths): lookups by an interned string compare by identity.
#define TEXT(text)                                                      \
  ([]() -> PyObject* {                                                  \
    static PyObject* const interned = PyUnicode_InternFromString(text); \
    return interned;                                                    \
  }())

PyObject* make_kwnames(std::initializer_list<const char*> names) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t, i++, PyUnicode_InternFromString(n));
  return t;
}

// The keyword names of a call, as the tuple that vectorcall takes; made once per call site.
#define KWNAMES(...)                                            \
  ([]() -> PyObject* {                                          \
    static PyObject* const names = make_kwnames({__VA_ARGS__}); \
    return names;                                               \
  }())

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// obj.<name>(args...): the trailing len(kwnames) arguments are passed by keyword. The method is
// looked up at call time, so an override on the class or the instance is the one called.
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args,
                       PyObject* kwnames = nullptr) {
  std::array<PyObject*, 8> argv{};
  argv[1] = obj.ptr();
  size_t n = 2;
  for (py::handle a : args) argv[n++] = a.ptr();
  size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  size_t npos = n - 1 - nkw;
  // argv[0] is scratch space, which lets the interpreter bind the method without copying.
  return steal(PyObject_VectorcallMethod(name, argv.data() + 1,
                                         npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

py::object attr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

void set_item(py::handle dict, PyObject* key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object get_item(py::handle obj, PyObject* key) {
  return steal(PyObject_GetItem(obj.ptr(), key));
}

bool equals(py::handle a, PyObject* b) {
  int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Module globals, looked up per call so that callers and tests can replace them.
py::object global(PyObject* name) { return attr(glue::mod(kModule), name); }

// element.findall(path, namespaces=self.NS): every element that `path` reaches, in document
// order. The prefix map is read through the instance, so an instance or subclass NS wins.
py::object findall(py::handle self, py::handle element, PyObject* path) {
  py::object ns = attr(self, TEXT("NS"));
  return call_method(element, TEXT("findall"), {path, ns}, KWNAMES("namespaces"));
}

// Element 0 of a lookup, taken without a guard: none makes the interpreter's IndexError.
py::object first(py::handle found) { return steal(PySequence_GetItem(found.ptr(), 0)); }

// self._get_text(element, path[, default])
py::object text_of(py::handle self, py::handle element, PyObject* path) {
  return call_method(self, TEXT("_get_text"), {element, path});
}
py::object text_of(py::handle self, py::handle element, PyObject* path, py::handle fallback) {
  return call_method(self, TEXT("_get_text"), {element, path, fallback});
}

py::object runtime_of(py::handle self, py::handle element) {
  py::object text = text_of(self, element, TEXT("./x:runtime"));
  return call_method(self, TEXT("_process_runtime"), {text});
}

py::object lower(py::handle text) { return call_method(text, TEXT("lower"), {}); }

// True when the local name of `child`'s tag (self._remove_ns) is `local`.
bool local_name_is(py::handle self, py::handle child, PyObject* local) {
  py::object name = call_method(self, TEXT("_remove_ns"), {attr(child, TEXT("tag"))});
  return equals(name, local);
}

// Raises the reader-wide record counter by one and returns the new value.
py::object next_sequence_number(py::handle self) {
  py::object seq =
      steal(PyNumber_Add(attr(self, TEXT("_sequence_number")).ptr(), py::int_(1).ptr()));
  if (PyObject_SetAttr(self.ptr(), TEXT("_sequence_number"), seq.ptr()) < 0)
    throw py::error_already_set();
  return seq;
}

// Stores `sequence_number` and its decimal text `id` in a section record.
void number_record(py::handle record, py::handle seq) {
  set_item(record, TEXT("sequence_number"), seq);
  set_item(record, TEXT("id"), steal(PyObject_Str(seq.ptr())));
}

// The `parents` that a record hands to its children: a new list of its own ancestors followed by
// its own number. A record made by a direct call without ancestors (None) counts as top level.
py::object parents_below(py::handle record) {
  py::object own = get_item(record, TEXT("parents"));
  py::object out = own.is_none() ? steal(PyList_New(0)) : steal(PySequence_List(own.ptr()));
  if (PyList_Append(out.ptr(), get_item(record, TEXT("sequence_number")).ptr()) < 0)
    throw py::error_already_set();
  return out;
}

// list += records (any iterable, as list.extend takes it).
void extend(py::handle list, py::handle records) {
  steal(PySequence_InPlaceConcat(list.ptr(), records.ptr()));
}

void append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// Calls `each(child)` for the child elements of `element`, in document order.
template <class F>
void for_each_child(py::handle element, F each) {
  py::object it = steal(PyObject_GetIter(element.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) each(py::reinterpret_steal<py::object>(raw));
  if (PyErr_Occurred()) throw py::error_already_set();
}

// True for an exception that `except Exception` would catch (not KeyboardInterrupt and the like).
bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Keeps the C stack in step with the interpreter's recursion limit while steps nest.
class StepDepth {
 public:
  StepDepth() {
    if (++depth_ > kMaxStepDepth) {
      --depth_;
      glue::raise(PyExc_RecursionError, "maximum recursion depth exceeded while reading steps");
    }
    if (Py_EnterRecursiveCall(" while reading steps")) {
      --depth_;
      throw py::error_already_set();
    }
  }
  ~StepDepth() {
    Py_LeaveRecursiveCall();
    --depth_;
  }
  StepDepth(const StepDepth&) = delete;
  StepDepth& operator=(const StepDepth&) = delete;

 private:
  static thread_local int depth_;
};
thread_local int StepDepth::depth_ = 0;

// -- job information, summaries and helpers --------------------------------------------------

py::object get_text(py::object self, py::object element, py::object path, py::object fallback) {
  py::object found = findall(self, element, path.ptr());
  if (PyObject_IsTrue(found.ptr()) == 1) {
    py::object text = attr(first(found), TEXT("text"));
    // None and the empty text both mean "no text"; later matches are never looked at.
    if (tl::truthy(text)) return text;
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return fallback;
}

py::object remove_ns(py::object self, py::object text) {
  py::object uri = get_item(attr(self, TEXT("NS")), TEXT("x"));
  py::object part = steal(PyUnicode_Concat(TEXT("{"), uri.ptr()));
  part = steal(PyUnicode_Concat(part.ptr(), TEXT("}")));
  return call_method(text, TEXT("replace"), {part, py::handle(TEXT(""))});
}

py::object parse_result_id(py::object str_) {
  py::object match =
      call_method(global(TEXT("re")), TEXT("search"), {py::handle(TEXT(R"(\d{6,})")), str_});
  if (match.is_none()) return str_;
  return call_method(match, TEXT("group"), {});
}

py::object process_runtime(py::object self, py::object runtime) {
  (void)self;
  if (!PyUnicode_Check(runtime.ptr())) return runtime;
  py::object parts = call_method(runtime, TEXT("split"), {py::handle(TEXT(":"))});
  if (PyList_GET_SIZE(parts.ptr()) != 3) return runtime;
  // int() of each piece, as the interpreter converts text (white space, signs, any digits).
  py::object hours = steal(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 0)));
  py::object minutes = steal(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 1)));
  py::object seconds = steal(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 2)));
  // Exact integer arithmetic, then one rounding to float: what the duration's total_seconds()
  // gives, without its range limit of a billion days.
  py::object total = steal(PyNumber_Multiply(hours.ptr(), py::int_(3600).ptr()));
  py::object part = steal(PyNumber_Multiply(minutes.ptr(), py::int_(60).ptr()));
  total = steal(PyNumber_Add(total.ptr(), part.ptr()));
  total = steal(PyNumber_Add(total.ptr(), seconds.ptr()));
  return steal(PyNumber_Float(total.ptr()));
}

py::object parse_summary(py::object self, py::object element) {
  py::dict summary;
  py::object total = py::int_(0);
  py::object counters = first(findall(self, element, TEXT("./x:summary")));
  for_each_child(counters, [&](py::object child) {
    py::object name = call_method(self, TEXT("_remove_ns"), {attr(child, TEXT("tag"))});
    if (equals(name, TEXT("success_rate"))) {
      py::object rate = steal(PyNumber_Float(attr(child, TEXT("text")).ptr()));
      if (PyObject_SetItem(summary.ptr(), name.ptr(), rate.ptr()) < 0)
        throw py::error_already_set();
    } else if (!equals(name, TEXT("total"))) {
      // The report's `total` is never trusted: the counters are summed instead.
      py::object count = steal(PyNumber_Long(attr(child, TEXT("text")).ptr()));
      if (PyObject_SetItem(summary.ptr(), name.ptr(), count.ptr()) < 0)
        throw py::error_already_set();
      total = steal(PyNumber_Add(total.ptr(), count.ptr()));
    }
  });
  set_item(summary, TEXT("total_tasks"), total);
  py::object skipped = get_item(summary, TEXT("skip"));
  set_item(summary, TEXT("applicable_tasks"), steal(PyNumber_Subtract(total.ptr(), skipped.ptr())));
  return summary;
}

py::object parse_job_info(py::object self, py::object root) {
  py::dict info;
  py::object suite_name = text_of(self, root, TEXT("./x:testsuite/x:initinfo/x:name"));
  set_item(info, TEXT("suite_name"), suite_name);
  py::object job_id = text_of(self, root, TEXT("./x:testsuite/x:initinfo/x:jobid"));
  // A result id given to the reader always wins over the report's own job id.
  py::object result_id = attr(self, TEXT("result_id"));
  if (!tl::truthy(result_id)) result_id = call_method(self, TEXT("_parse_result_id"), {job_id});
  set_item(info, TEXT("result_id"), result_id);
  set_item(info, TEXT("result_format"), TEXT("ledra"));
  set_item(info, TEXT("submitter"),
           text_of(self, root, TEXT("./x:testsuite/x:initinfo/x:submitter")));
  set_item(info, TEXT("user"), text_of(self, root, TEXT("./x:testsuite/x:initinfo/x:user")));
  set_item(info, TEXT("testbed"), text_of(self, root, TEXT("./x:testsuite/x:initinfo/x:testbed")));
  set_item(info, TEXT("run_time"),
           call_method(self, TEXT("_process_runtime"),
                       {text_of(self, root, TEXT("./x:testsuite/x:runtime"))}));
  set_item(info, TEXT("start_time"), text_of(self, root, TEXT("./x:testsuite/x:starttime")));
  set_item(info, TEXT("stop_time"), text_of(self, root, TEXT("./x:testsuite/x:stoptime")));
  set_item(info, TEXT("kelm_tree"),
           text_of(self, root, TEXT("./x:testsuite/x:initinfo/x:kelm/x:path")));
  set_item(info, TEXT("exec_host"), text_of(self, root, TEXT("./x:testsuite/x:initinfo/x:host")));
  set_item(info, TEXT("archive_location"),
           steal(PyObject_Str(attr(attr(self, TEXT("archive")), TEXT("file")).ptr())));
  set_item(info, TEXT("job"), get_item(info, TEXT("suite_name")));
  for (PyObject* key : {TEXT("related_id"), TEXT("component"), TEXT("branch"), TEXT("created_by"),
                        TEXT("meta_info")})
    set_item(info, key, attr(self, key));
  set_item(attr(self, TEXT("results")), TEXT("meta"), info);
  return py::none();
}

py::object parse_job_summary(py::object self, py::object element) {
  py::object suite = first(findall(self, element, TEXT("./x:testsuite")));
  py::object summary = call_method(self, TEXT("_parse_summary"), {suite});
  set_item(attr(self, TEXT("results")), TEXT("summary"), summary);
  return py::none();
}

// -- section and step records -----------------------------------------------------------------

py::object parse_init_info(py::object self, py::object element, py::object section_type) {
  py::dict info;
  py::object name = text_of(self, element, TEXT("./x:name"));
  if (equals(name, TEXT("")))
    name = call_method(self, TEXT("_remove_ns"), {attr(element, TEXT("tag"))});
  py::object section_id;
  try {
    py::object id = first(findall(self, element, TEXT("./x:id")));
    section_id = call_method(id, TEXT("get"), {py::handle(TEXT("name")), name});
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    section_id = name;
  }
  set_item(info, TEXT("section_name"), name);
  set_item(info, TEXT("section_id"), section_id);
  set_item(info, TEXT("section_type"), section_type);
  set_item(info, TEXT("description"), text_of(self, element, TEXT("./x:description")));
  set_item(info, TEXT("log_file"), text_of(self, element, TEXT("./x:logfile")));
  py::object logfile = first(findall(self, element, TEXT("./x:logfile")));
  set_item(info, TEXT("log_start"),
           call_method(logfile, TEXT("get"), {py::handle(TEXT("begin")), py::int_(0)}));
  set_item(info, TEXT("log_size"),
           call_method(logfile, TEXT("get"), {py::handle(TEXT("size")), py::int_(-1)}));
  py::object xref = first(findall(self, element, TEXT("./x:xref")));
  set_item(info, TEXT("source_file"), text_of(self, xref, TEXT("./x:file")));
  set_item(info, TEXT("source_line"), text_of(self, xref, TEXT("./x:line"), py::int_(0)));
  return info;
}

py::object parse_step_info(py::object self, py::object element) {
  py::list steps;
  py::dict record;
  // A step that cannot be read whole keeps what was read before the failure; its nested steps
  // are still read.
  try {
    py::object step_id = text_of(self, element, TEXT("./x:id"));
    py::object step_name = text_of(self, element, TEXT("./x:name"));
    py::object start = text_of(self, element, TEXT("./x:starttime"));
    py::object stop = text_of(self, element, TEXT("./x:stoptime"));
    py::object run_time = runtime_of(self, element);
    py::object result = lower(text_of(self, element, TEXT("./x:result")));
    set_item(record, TEXT("step_id"), step_id);
    set_item(record, TEXT("step_name"), step_name);
    set_item(record, TEXT("start_time"), start);
    set_item(record, TEXT("stop_time"), stop);
    set_item(record, TEXT("run_time"), run_time);
    set_item(record, TEXT("result"), result);
    set_item(record, TEXT("log_file"), text_of(self, element, TEXT("./x:logfile")));
    py::object logfile = first(findall(self, element, TEXT("./x:logfile")));
    set_item(record, TEXT("log_start"),
             call_method(logfile, TEXT("get"), {py::handle(TEXT("begin")), py::int_(0)}));
    set_item(record, TEXT("log_size"),
             call_method(logfile, TEXT("get"), {py::handle(TEXT("size")), py::int_(-1)}));
    py::object xref = first(findall(self, element, TEXT("./x:xref")));
    set_item(record, TEXT("source_file"), text_of(self, xref, TEXT("./x:file")));
    set_item(record, TEXT("source_line"), text_of(self, xref, TEXT("./x:line"), py::int_(0)));
    py::object uuid = call_method(global(TEXT("uuid")), TEXT("uuid4"), {});
    set_item(record, TEXT("id"), steal(PyObject_Str(uuid.ptr())));
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
  }
  append(steps, record);
  for_each_child(element, [&](py::object child) {
    if (!local_name_is(self, child, TEXT("step"))) return;
    StepDepth depth;
    extend(steps, call_method(self, TEXT("_parse_step_info"), {child}));
  });
  return steps;
}

py::object parse_section(py::object self, py::object element, py::object with_initinfo,
                         py::object parent, py::object section_type, py::object parents) {
  py::dict record;
  set_item(record, TEXT("parent_id"), parent);
  set_item(record, TEXT("result"), lower(text_of(self, element, TEXT("./x:result"))));
  set_item(record, TEXT("start_time"), text_of(self, element, TEXT("./x:starttime")));
  set_item(record, TEXT("stop_time"), text_of(self, element, TEXT("./x:stoptime")));
  set_item(record, TEXT("run_time"), runtime_of(self, element));
  set_item(record, TEXT("parents"), parents);
  // Test cases and subtests keep their names, log, source and steps under "initinfo"; their
  // result and times stay on the section element itself.
  py::object init =
      tl::truthy(with_initinfo) ? first(findall(self, element, TEXT("./x:initinfo"))) : element;
  number_record(record, next_sequence_number(self));
  py::object info =
      call_method(self, TEXT("_parse_init_info"), {init, section_type}, KWNAMES("section_type"));
  if (PyDict_Update(record.ptr(), info.ptr()) < 0) throw py::error_already_set();
  py::list steps;
  for_each_child(init, [&](py::object child) {
    if (local_name_is(self, child, TEXT("step")))
      extend(steps, call_method(self, TEXT("_parse_step_info"), {child}));
  });
  if (tl::truthy(steps))
    set_item(record, TEXT("steps"), steps);
  else
    set_item(record, TEXT("steps"), TEXT(""));
  return record;
}

// -- script walk and entry --------------------------------------------------------------------

py::object parse_script_info(py::object self, py::object script) {
  py::dict meta;
  set_item(meta, TEXT("task_id"), text_of(self, script, TEXT("./x:initinfo/x:taskid")));
  set_item(meta, TEXT("name"), text_of(self, script, TEXT("./x:initinfo/x:script/x:name")));
  set_item(meta, TEXT("path"), text_of(self, script, TEXT("./x:initinfo/x:script/x:path")));
  return meta;
}

py::object parse_common_section(py::object self, py::object element, py::object section_type,
                                py::object parent, py::object parents) {
  py::object record =
      call_method(self, TEXT("_parse_section"), {element, section_type, parent, parents},
                  KWNAMES("section_type", "parent", "parents"));
  // An unnamed setup or cleanup is shown under its kind.
  for (PyObject* key : {TEXT("section_id"), TEXT("section_name")})
    if (!tl::truthy(get_item(record, key))) set_item(record, key, section_type);
  py::list out;
  append(out, record);
  py::object subsections = findall(self, element, TEXT("./x:subSection"));
  py::object it = steal(PyObject_GetIter(subsections.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object sub = py::reinterpret_steal<py::object>(raw);
    append(out, call_method(self, TEXT("_parse_section"),
                            {sub, py::handle(TEXT("subsection")), get_item(record, TEXT("id")),
                             parents_below(record)},
                            KWNAMES("section_type", "parent", "parents")));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

py::object parse_testsections(py::object self, py::object element, py::object parent,
                              py::object parents) {
  py::list out;
  for_each_child(element, [&](py::object child) {
    if (local_name_is(self, child, TEXT("subtest"))) return;
    // Any child with a result of its own is a testsection, whatever its tag.
    py::object results = findall(self, child, TEXT("./x:result"));
    if (!tl::truthy(results)) return;
    append(out, call_method(self, TEXT("_parse_section"), {child, parent, parents},
                            KWNAMES("parent", "parents")));
  });
  return out;
}

py::object parse_subtest(py::object self, py::object element, py::object parent,
                         py::object parents) {
  py::object record = call_method(self, TEXT("_parse_section"),
                                  {element, Py_True, TEXT("subtest"), parent, parents},
                                  KWNAMES("with_initinfo", "section_type", "parent", "parents"));
  py::list out;
  append(out, record);
  extend(out, call_method(self, TEXT("_parse_testsections"),
                          {element, get_item(record, TEXT("id")), parents_below(record)},
                          KWNAMES("parent", "parents")));
  return out;
}

py::object parse_testcase(py::object self, py::object element, py::object parent,
                          py::object parents) {
  py::object record = call_method(self, TEXT("_parse_section"),
                                  {element, Py_True, TEXT("testcase"), parent, parents},
                                  KWNAMES("with_initinfo", "section_type", "parent", "parents"));
  py::list out;
  append(out, record);
  // Subtests (each with its own testsections) come before the test case's own testsections,
  // whatever their order in the file.
  py::object subtests = findall(self, element, TEXT("./x:subtest"));
  py::object it = steal(PyObject_GetIter(subtests.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object subtest = py::reinterpret_steal<py::object>(raw);
    extend(out, call_method(self, TEXT("_parse_subtest"),
                            {subtest, get_item(record, TEXT("id")), parents_below(record)},
                            KWNAMES("parent", "parents")));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  extend(out, call_method(self, TEXT("_parse_testsections"),
                          {element, get_item(record, TEXT("id")), parents_below(record)},
                          KWNAMES("parent", "parents")));
  return out;
}

// The first `local` child of a test script, as a common section with its subsections.
void add_common_section(py::handle self, py::handle script, py::handle record, PyObject* path,
                        PyObject* section_type, py::handle out) {
  py::object found = findall(self, script, path);
  if (!tl::truthy(found)) return;
  extend(out, call_method(
                  self, TEXT("_parse_common_section"),
                  {first(found), section_type, get_item(record, TEXT("id")), parents_below(record)},
                  KWNAMES("section_type", "parent", "parents")));
}

py::object parse_script(py::object self, py::object element) {
  py::dict record;
  set_item(record, TEXT("start_time"), text_of(self, element, TEXT("./x:starttime")));
  set_item(record, TEXT("stop_time"), text_of(self, element, TEXT("./x:stoptime")));
  set_item(record, TEXT("run_time"), runtime_of(self, element));
  py::object name = text_of(self, element, TEXT("./x:initinfo/x:script/x:name"));
  set_item(record, TEXT("section_name"), name);
  set_item(record, TEXT("section_id"), text_of(self, element, TEXT("./x:initinfo/x:taskid"), name));
  set_item(record, TEXT("section_type"), TEXT("testscript"));
  set_item(record, TEXT("log_file"), text_of(self, element, TEXT("./x:initinfo/x:logfile")));
  set_item(record, TEXT("log_start"), py::int_(0));
  set_item(record, TEXT("log_size"), py::int_(-1));
  set_item(record, TEXT("result"), TEXT(""));
  set_item(record, TEXT("description"), text_of(self, element, TEXT("./x:initinfo/x:description")));
  set_item(record, TEXT("parent_id"), Py_None);
  set_item(record, TEXT("parents"), py::list());
  py::object path = text_of(self, element, TEXT("./x:initinfo/x:script/x:path"));
  py::object join = attr(attr(global(TEXT("os")), TEXT("path")), TEXT("join"));
  set_item(record, TEXT("source_file"), join(path, name));
  set_item(record, TEXT("source_line"), py::int_(0));
  py::object seq = next_sequence_number(self);
  set_item(record, TEXT("sequence_number"), seq);
  set_item(record, TEXT("steps"), TEXT(""));
  set_item(record, TEXT("id"), steal(PyObject_Str(seq.ptr())));

  py::list out;
  append(out, record);
  // Setup first and cleanup last, whatever their place in the file; only the first of each.
  add_common_section(self, element, record, TEXT("./x:commonSetup"), TEXT("commonSetup"), out);
  py::object cases = findall(self, element, TEXT("./x:testcase"));
  py::object it = steal(PyObject_GetIter(cases.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object testcase = py::reinterpret_steal<py::object>(raw);
    extend(out, call_method(self, TEXT("_parse_testcase"),
                            {testcase, get_item(record, TEXT("id")), parents_below(record)},
                            KWNAMES("parent", "parents")));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  add_common_section(self, element, record, TEXT("./x:commonCleanup"), TEXT("commonCleanup"), out);
  return out;
}

py::object parse_job(py::object self, py::object root) {
  py::object found = findall(self, root, TEXT("./x:testsuite/x:jobexecution/x:testscript"));
  py::list scripts;
  set_item(attr(self, TEXT("results")), TEXT("scripts"), scripts);
  py::object it = steal(PyObject_GetIter(found.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object script = py::reinterpret_steal<py::object>(raw);
    py::dict task;
    set_item(task, TEXT("meta"), call_method(self, TEXT("_parse_script_info"), {script}));
    set_item(task, TEXT("sections"), call_method(self, TEXT("_parse_script"), {script}));
    set_item(task, TEXT("summary"), call_method(self, TEXT("_parse_summary"), {script}));
    // Tasks read before a failure stay in the record.
    append(scripts, task);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::none();
}

py::object get_root(py::object self) {
  py::object dir = attr(attr(self, TEXT("archive")), TEXT("dir"));
  py::object join = attr(attr(global(TEXT("os")), TEXT("path")), TEXT("join"));
  py::object path = steal(PyObject_Str(join(dir, kReport).ptr()));
  return call_method(global(TEXT("ElementTree")), TEXT("parse"), {path});
}

Task parse(py::object self, py::object cls) {
  py::object loop = call_method(global(TEXT("asyncio")), TEXT("get_event_loop"), {});
  py::object futures = attr(global(TEXT("concurrent")), TEXT("futures"));
  // A pool for this one load, shut down (waiting for its worker) on success and failure alike,
  // as a `with` block would.
  py::object pool = call_method(futures, TEXT("ThreadPoolExecutor"), {});
  call_method(pool, TEXT("__enter__"), {});
  py::object load = global(TEXT("partial"))(attr(self, TEXT("get_root")));
  py::object document;
  std::optional<py::error_already_set> failure;
  try {
    py::object pending = call_method(loop, TEXT("run_in_executor"), {pool, load});
    document = co_await pending;
  } catch (py::error_already_set& e) {
    failure.emplace(std::move(e));
  }
  if (failure) {
    call_method(pool, TEXT("__exit__"), {failure->type(), failure->value(), failure->trace()});
    throw std::move(*failure);
  }
  call_method(pool, TEXT("__exit__"), {Py_None, Py_None, Py_None});
  call_method(self, TEXT("_parse_job_info"), {document});
  call_method(self, TEXT("_parse_job_summary"), {document});
  call_method(self, TEXT("_parse_job"), {document});
  co_return glue::super_attr(cls, self, "parse")();
}

}  // namespace

PYBIND11_MODULE(xml_reader, m) {
  glue::init(m);
  for (const char* name : {"os", "re", "uuid", "datetime", "asyncio"})
    m.attr(name) = py::module_::import(name);
  py::module_::import("concurrent.futures");
  m.attr("concurrent") = py::module_::import("concurrent");
  m.attr("ElementTree") = py::module_::import("xml.etree.ElementTree");
  m.attr("partial") = py::module_::import("functools").attr("partial");
  py::object base =
      py::module_::import("torvane.log.commands.parser.base_parser").attr("BaseResultsParser");
  m.attr("BaseResultsParser") = base;

  // Defaults of the methods' parameters, kept for the life of the process.
  PyObject* blank = TEXT("");
  PyObject* script = TEXT("script");
  PyObject* testcase = TEXT("testcase");
  PyObject* testsection = TEXT("testsection");
  auto sig2 = [](const char* qualname, const char* param) {
    return tl::Signature<2>{qualname, {"self", param}, 2, {nullptr, nullptr}};
  };

  glue::ClassBuilder b(m, "LedraXMLResultParser", py::make_tuple(base));
  auto cls = b.ref();
  py::dict ns;
  ns["x"] = kNamespace;
  b.attr("BLANK", py::str(""));
  b.attr("NS", ns);
  b.def("get_root", glue::fast(get_root));
  b.def_coroutine("parse", glue::fast([cls](py::object self) -> Task {
                    return parse(self, py::reinterpret_borrow<py::object>(cls->get()));
                  }));
  b.def("_parse_job_summary",
        tl::with_signature(sig2("LedraXMLResultParser._parse_job_summary", "element"),
                           parse_job_summary));
  b.def("_parse_job_info",
        tl::with_signature(sig2("LedraXMLResultParser._parse_job_info", "root_element"),
                           parse_job_info));
  b.def("_parse_job",
        tl::with_signature(sig2("LedraXMLResultParser._parse_job", "root_element"), parse_job));
  b.def("_parse_script_info",
        tl::with_signature(sig2("LedraXMLResultParser._parse_script_info", "script_element"),
                           parse_script_info));
  b.def("_parse_script",
        tl::with_signature(sig2("LedraXMLResultParser._parse_script", "element"), parse_script));
  b.def(
      "_parse_common_section",
      tl::with_signature(tl::Signature<5>{"LedraXMLResultParser._parse_common_section",
                                          {"self", "element", "section_type", "parent", "parents"},
                                          3,
                                          {nullptr, nullptr, nullptr, script, Py_None}},
                         parse_common_section));
  b.def("_parse_testcase",
        tl::with_signature(tl::Signature<4>{"LedraXMLResultParser._parse_testcase",
                                            {"self", "element", "parent", "parents"},
                                            2,
                                            {nullptr, nullptr, script, Py_None}},
                           parse_testcase));
  b.def("_parse_subtest",
        tl::with_signature(tl::Signature<4>{"LedraXMLResultParser._parse_subtest",
                                            {"self", "element", "parent", "parents"},
                                            2,
                                            {nullptr, nullptr, testcase, Py_None}},
                           parse_subtest));
  b.def("_parse_testsections",
        tl::with_signature(tl::Signature<4>{"LedraXMLResultParser._parse_testsections",
                                            {"self", "element", "parent", "parents"},
                                            2,
                                            {nullptr, nullptr, testcase, Py_None}},
                           parse_testsections));
  b.def("_parse_section",
        tl::with_signature(
            tl::Signature<6>{
                "LedraXMLResultParser._parse_section",
                {"self", "element", "with_initinfo", "parent", "section_type", "parents"},
                2,
                {nullptr, nullptr, Py_False, Py_None, testsection, Py_None}},
            parse_section));
  b.def("_parse_step_info",
        tl::with_signature(sig2("LedraXMLResultParser._parse_step_info", "element"),
                           parse_step_info));
  b.def("_parse_init_info",
        tl::with_signature(tl::Signature<3>{"LedraXMLResultParser._parse_init_info",
                                            {"self", "element", "section_type"},
                                            2,
                                            {nullptr, nullptr, testsection}},
                           parse_init_info));
  b.def("_parse_summary",
        tl::with_signature(sig2("LedraXMLResultParser._parse_summary", "element"), parse_summary));
  b.def("_get_text", tl::with_signature(tl::Signature<4>{"LedraXMLResultParser._get_text",
                                                         {"self", "element", "path", "default"},
                                                         3,
                                                         {nullptr, nullptr, nullptr, blank}},
                                        get_text));
  b.def("_remove_ns",
        tl::with_signature(sig2("LedraXMLResultParser._remove_ns", "text"), remove_ns));
  b.def_static(
      "_parse_result_id",
      tl::with_signature(
          tl::Signature<1>{"LedraXMLResultParser._parse_result_id", {"str_"}, 1, {nullptr}},
          parse_result_id));
  b.def("_process_runtime",
        tl::with_signature(sig2("LedraXMLResultParser._process_runtime", "runtime"),
                           process_runtime));
  b.build();
}
