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
#include <cctype>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "glue/calls.hpp"
#include "glue/glue.hpp"
#include "reader_records.hpp"

namespace py = pybind11;
namespace tl = glue;
using glue::Task;

namespace {

constexpr const char* kModule = "torvane.log.commands.parser.xml_reader";
constexpr const char* kReport = "ResultsDetails.xml";
// The legacy report's namespace: every element that the reader looks at lies in it.
constexpr const char* kNamespace = "urn:torvane:ledra:results";

// Record keys, attribute and method names, and paths: interned once per process.
#define K(text) READER_KEY(text)

using reader_records::append;
using reader_records::call_method;
using reader_records::call_method_kw;
using reader_records::equal;
using reader_records::extend;
using reader_records::item;
using reader_records::put;
using reader_records::truthy;
using Kw = reader_records::Keyword;

using glue::steal;

py::object attr(py::handle obj, py::handle name) {
  return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// Module globals, looked up per call so that callers and tests can replace them.

// element.findall(path, namespaces=self.NS): every element that `path` reaches, in document
// order. The prefix map is read through the instance, so an instance or subclass NS wins.
// The element tree's C element type: its findall cannot be replaced on a class or an instance.
PyTypeObject* c_element_type() {
  static PyTypeObject* const type = [] {
    py::object cls = py::module_::import("_elementtree").attr("Element");
    return reinterpret_cast<PyTypeObject*>(cls.release().ptr());  // kept for the process
  }();
  return type;
}

// True for a name that the element tree's path tokenizer takes whole as one tag.
bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// The tags that the steps of a path select, for the paths that the walk asks: "./" followed by
// "x:<name>" steps joined by "/". Each step keeps the direct children whose tag equals
// "{uri}<name>" ("<name>" for an empty uri) in document order, which is what the element
// tree's path engine selects for such a path. Null for any other path or prefix map: the caller
// then asks the element itself. Compiled paths are kept per (path, uri) object, holding both.
//
// A walk holds its path's tags while it compares them with the children's tags, and a tag's
// comparison may be Python code that asks the reader for other paths, which grows or empties
// the cache: each compiled path is shared, so the walk's own reference keeps its tags.
struct CompiledPath {
  py::object path, uri;
  std::vector<py::object> tags;
};
using Tags = std::shared_ptr<const CompiledPath>;

Tags compiled_tags(py::handle path, py::handle ns) {
  if (!PyUnicode_CheckExact(path.ptr()) || !PyDict_CheckExact(ns.ptr())) return nullptr;
  // The path engine sorts the map's items for its cache: only texts are known not to fail there.
  PyObject *key, *value;
  py::object uri;  // held: the map is the reader's, and making the tags may run the collector
  Py_ssize_t pos = 0;
  while (PyDict_Next(ns.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) return nullptr;
    if (PyUnicode_CompareWithASCIIString(key, "x") == 0)
      uri = py::reinterpret_borrow<py::object>(value);
  }
  if (!uri) return nullptr;
  // Never destroyed: its Python objects must not be released after the interpreter has ended.
  static auto& cache = *new std::vector<Tags>();
  for (const Tags& c : cache)
    if (c->path.ptr() == path.ptr() && c->uri.ptr() == uri.ptr()) return c;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
  if (!data) throw py::error_already_set();
  std::string_view rest(data, static_cast<size_t>(size));
  if (!rest.starts_with("./")) return nullptr;
  rest.remove_prefix(2);
  auto compiled = std::make_shared<CompiledPath>(
      CompiledPath{py::reinterpret_borrow<py::object>(path), uri, {}});
  while (true) {
    size_t cut = rest.find('/');
    std::string_view step = rest.substr(0, cut);
    if (!step.starts_with("x:") || !plain_name(step.substr(2))) return nullptr;
    py::object local = steal(
        PyUnicode_FromStringAndSize(step.data() + 2, static_cast<Py_ssize_t>(step.size() - 2)));
    if (PyUnicode_GET_LENGTH(uri.ptr()) == 0) {
      compiled->tags.push_back(std::move(local));
    } else {
      py::object tag = steal(PyUnicode_FromFormat("{%U}%U", uri.ptr(), local.ptr()));
      // "{*}name" is the path engine's wildcard (the name in any namespace), not a tag to
      // compare with: such a prefix map is left to the element's own findall.
      Py_ssize_t wildcard = PyUnicode_Tailmatch(tag.ptr(), K("{*}").ptr(), 0, 3, -1);
      if (wildcard < 0) throw py::error_already_set();
      if (wildcard) return nullptr;
      compiled->tags.push_back(std::move(tag));
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // The walk asks a few dozen paths; anything beyond is a caller's own and not worth keeping.
  if (cache.size() >= 64) cache.clear();
  cache.push_back(compiled);
  return compiled;
}

bool tag_is(PyObject* child, py::handle tag) { return equal(attr(child, K("tag")), tag); }

// The matches of `tags` below `parent`, in document order. Children are taken by place while
// the place is inside the element, as its iterator takes them: a tag's comparison may be Python
// code that changes the element.
void collect(PyObject* parent, const std::vector<py::object>& tags, size_t step, py::list& out) {
  // `tags` is held by the caller's reference to its compiled path, whatever the cache does.
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t n = PySequence_Size(parent);
    if (n < 0) throw py::error_already_set();
    if (i >= n) return;
    py::object child = steal(PySequence_GetItem(parent, i));
    if (!tag_is(child.ptr(), tags[step])) continue;
    if (step + 1 == tags.size())
      append(out, child);
    else
      collect(child.ptr(), tags, step + 1, out);
  }
}

// element.findall(path, namespaces=ns) natively (see compiled_tags), for the element tree's C
// elements while the fast paths are on; an empty object when it does not apply.
py::object native_findall(py::handle element, py::handle path, py::handle ns) {
  if (!glue::fast_paths() || Py_TYPE(element.ptr()) != c_element_type()) return py::object();
  const Tags compiled = compiled_tags(path, ns);
  if (!compiled) return py::object();
  py::list found;
  collect(element.ptr(), compiled->tags, 0, found);
  return found;
}

py::object findall(py::handle self, py::handle element, py::handle path) {
  py::object ns = attr(self, K("NS"));
  if (py::object fast = native_findall(element, path, ns)) return fast;
  return call_method_kw(element, K("findall"), {path}, K("namespaces"), ns);
}

// Element 0 of a lookup, taken without a guard: none makes the interpreter's IndexError.
py::object first(py::handle found) { return steal(PySequence_GetItem(found.ptr(), 0)); }

py::object get_text(py::object self, py::object element, py::object path, py::object fallback);
py::object remove_ns(py::object self, py::object text);
py::object process_runtime(py::object self, py::object runtime);

// This module's own method objects, found on the class once it is built: while the reader's
// `_get_text`, `_remove_ns` or `_process_runtime` is one of them (no subclass or instance
// override), the walk calls the C++ body directly instead of going through a Python call.
struct OwnSteps {
  py::handle get_text, remove_ns, process_runtime;
};
OwnSteps own_steps;

// self._get_text(element, path[, default])
py::object text_of(py::handle self, py::handle element, py::handle path,
                   py::handle fallback = py::handle()) {
  glue::Step step = glue::own_step(self, K("_get_text").ptr(), own_steps.get_text.ptr());
  if (step.own())
    return get_text(py::reinterpret_borrow<py::object>(self),
                    py::reinterpret_borrow<py::object>(element),
                    py::reinterpret_borrow<py::object>(path),
                    py::reinterpret_borrow<py::object>(fallback ? fallback : K("")));
  if (fallback) return reader_records::call(step.found, {element, path, fallback});
  return reader_records::call(step.found, {element, path});
}

// self._process_runtime(self._get_text(element, "./x:runtime")): the outer step is looked up
// first, as the call looks it up before its argument is made.
py::object runtime_of(py::handle self, py::handle element) {
  glue::Step step =
      glue::own_step(self, K("_process_runtime").ptr(), own_steps.process_runtime.ptr());
  py::object text = text_of(self, element, K("./x:runtime"));
  if (step.own()) return process_runtime(py::reinterpret_borrow<py::object>(self), text);
  return reader_records::call(step.found, {text});
}

py::object lower(py::handle text) { return call_method(text, K("lower"), {}); }

// True when the local name of `child`'s tag (self._remove_ns) is `local`.
bool local_name_is(py::handle self, py::handle child, py::handle local) {
  // The step is looked up before its argument is read, as the call would look it up.
  glue::Step step = glue::own_step(self, K("_remove_ns").ptr(), own_steps.remove_ns.ptr());
  py::object tag = attr(child, K("tag"));
  py::object name = step.own() ? remove_ns(py::reinterpret_borrow<py::object>(self), tag)
                               : reader_records::call(step.found, {tag});
  return equal(name, local);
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

// self.<step>(element, [section_type=...,] parent=..., parents=...) for a child of `record`:
// its `id` is the child's parent, and a new list of its ancestors and itself the child's
// parents (a new list for every call; a record made without ancestors starts it).
py::object call_below(py::handle self, py::handle step, py::handle element, py::handle record,
                      py::handle section_type = py::handle()) {
  py::object parent = item(record, K("id"));
  py::object parents = reader_records::ancestors_or_own(record);
  if (section_type)
    return call_method_kw(
        self, step, {element},
        {Kw{K("section_type"), section_type}, Kw{K("parent"), parent}, Kw{K("parents"), parents}});
  return call_method_kw(self, step, {element},
                        {Kw{K("parent"), parent}, Kw{K("parents"), parents}});
}

// -- job information, summaries and helpers --------------------------------------------------

py::object get_text(py::object self, py::object element, py::object path, py::object fallback) {
  py::object ns = attr(self, K("NS"));
  py::object found = native_findall(element, path, ns);
  if (!found) found = call_method_kw(element, K("findall"), {path}, K("namespaces"), ns);
  if (truthy(found)) {
    py::object text = attr(first(found), K("text"));
    // None and the empty text both mean "no text"; later matches are never looked at.
    if (truthy(text)) return text;
  }
  return fallback;
}

py::object remove_ns(py::object self, py::object text) {
  py::object uri = item(attr(self, K("NS")), K("x"));
  py::object part = steal(PyUnicode_Concat(K("{").ptr(), uri.ptr()));
  part = steal(PyUnicode_Concat(part.ptr(), K("}").ptr()));
  return call_method(text, K("replace"), {part, py::handle(K(""))});
}

py::object parse_result_id(py::object str_) {
  py::object match =
      call_method(glue::global(kModule, "re"), K("search"), {py::handle(K(R"(\d{6,})")), str_});
  if (match.is_none()) return str_;
  return call_method(match, K("group"), {});
}

py::object process_runtime(py::object self, py::object runtime) {
  (void)self;
  if (!PyUnicode_Check(runtime.ptr())) return runtime;
  // A subclass's split may give any sequence: its length and pieces are asked for as len() and
  // indexing ask, the three pieces taken (and held) before any is converted.
  py::object parts = call_method(runtime, K("split"), {py::handle(K(":"))});
  const Py_ssize_t n = PyObject_Size(parts.ptr());
  if (n < 0) throw py::error_already_set();
  if (n != 3) return runtime;
  py::object pieces[3];
  for (Py_ssize_t i = 0; i < 3; ++i) pieces[i] = steal(PySequence_GetItem(parts.ptr(), i));
  // int() of each piece, as the interpreter converts text (white space, signs, any digits).
  py::object hours = steal(PyNumber_Long(pieces[0].ptr()));
  py::object minutes = steal(PyNumber_Long(pieces[1].ptr()));
  py::object seconds = steal(PyNumber_Long(pieces[2].ptr()));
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
  py::object counters = first(findall(self, element, K("./x:summary")));
  for_each_child(counters, [&](py::object child) {
    py::object name = call_method(self, K("_remove_ns"), {attr(child, K("tag"))});
    if (equal(name, K("success_rate"))) {
      py::object rate = steal(PyNumber_Float(attr(child, K("text")).ptr()));
      if (PyObject_SetItem(summary.ptr(), name.ptr(), rate.ptr()) < 0)
        throw py::error_already_set();
    } else if (!equal(name, K("total"))) {
      // The report's `total` is never trusted: the counters are summed instead.
      py::object count = steal(PyNumber_Long(attr(child, K("text")).ptr()));
      if (PyObject_SetItem(summary.ptr(), name.ptr(), count.ptr()) < 0)
        throw py::error_already_set();
      total = steal(PyNumber_Add(total.ptr(), count.ptr()));
    }
  });
  put(summary, K("total_tasks"), total);
  py::object skipped = item(summary, K("skip"));
  put(summary, K("applicable_tasks"), steal(PyNumber_Subtract(total.ptr(), skipped.ptr())));
  return summary;
}

py::object parse_job_info(py::object self, py::object root) {
  py::dict info;
  py::object suite_name = text_of(self, root, K("./x:testsuite/x:initinfo/x:name"));
  put(info, K("suite_name"), suite_name);
  py::object job_id = text_of(self, root, K("./x:testsuite/x:initinfo/x:jobid"));
  // A result id given to the reader always wins over the report's own job id.
  py::object result_id = attr(self, K("result_id"));
  if (!truthy(result_id)) result_id = call_method(self, K("_parse_result_id"), {job_id});
  put(info, K("result_id"), result_id);
  put(info, K("result_format"), K("ledra"));
  put(info, K("submitter"), text_of(self, root, K("./x:testsuite/x:initinfo/x:submitter")));
  put(info, K("user"), text_of(self, root, K("./x:testsuite/x:initinfo/x:user")));
  put(info, K("testbed"), text_of(self, root, K("./x:testsuite/x:initinfo/x:testbed")));
  put(info, K("run_time"),
      call_method(self, K("_process_runtime"),
                  {text_of(self, root, K("./x:testsuite/x:runtime"))}));
  put(info, K("start_time"), text_of(self, root, K("./x:testsuite/x:starttime")));
  put(info, K("stop_time"), text_of(self, root, K("./x:testsuite/x:stoptime")));
  put(info, K("kelm_tree"), text_of(self, root, K("./x:testsuite/x:initinfo/x:kelm/x:path")));
  put(info, K("exec_host"), text_of(self, root, K("./x:testsuite/x:initinfo/x:host")));
  reader_records::put_reader_job_fields(self, info);
  put(attr(self, K("results")), K("meta"), info);
  return py::none();
}

py::object parse_job_summary(py::object self, py::object element) {
  py::object suite = first(findall(self, element, K("./x:testsuite")));
  py::object summary = call_method(self, K("_parse_summary"), {suite});
  put(attr(self, K("results")), K("summary"), summary);
  return py::none();
}

// -- section and step records -----------------------------------------------------------------

py::object parse_init_info(py::object self, py::object element, py::object section_type) {
  py::dict info;
  py::object name = text_of(self, element, K("./x:name"));
  if (equal(name, K(""))) name = call_method(self, K("_remove_ns"), {attr(element, K("tag"))});
  py::object section_id;
  try {
    py::object id = first(findall(self, element, K("./x:id")));
    section_id = call_method(id, K("get"), {py::handle(K("name")), name});
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    section_id = name;
  }
  put(info, K("section_name"), name);
  put(info, K("section_id"), section_id);
  put(info, K("section_type"), section_type);
  put(info, K("description"), text_of(self, element, K("./x:description")));
  put(info, K("log_file"), text_of(self, element, K("./x:logfile")));
  py::object logfile = first(findall(self, element, K("./x:logfile")));
  put(info, K("log_start"), call_method(logfile, K("get"), {py::handle(K("begin")), py::int_(0)}));
  put(info, K("log_size"), call_method(logfile, K("get"), {py::handle(K("size")), py::int_(-1)}));
  py::object xref = first(findall(self, element, K("./x:xref")));
  put(info, K("source_file"), text_of(self, xref, K("./x:file")));
  put(info, K("source_line"), text_of(self, xref, K("./x:line"), py::int_(0)));
  return info;
}

py::object parse_step_info(py::object self, py::object element) {
  py::list steps;
  py::dict record;
  // A step that cannot be read whole keeps what was read before the failure; its nested steps
  // are still read.
  try {
    py::object step_id = text_of(self, element, K("./x:id"));
    py::object step_name = text_of(self, element, K("./x:name"));
    py::object start = text_of(self, element, K("./x:starttime"));
    py::object stop = text_of(self, element, K("./x:stoptime"));
    py::object run_time = runtime_of(self, element);
    py::object result = lower(text_of(self, element, K("./x:result")));
    put(record, K("step_id"), step_id);
    put(record, K("step_name"), step_name);
    put(record, K("start_time"), start);
    put(record, K("stop_time"), stop);
    put(record, K("run_time"), run_time);
    put(record, K("result"), result);
    put(record, K("log_file"), text_of(self, element, K("./x:logfile")));
    py::object logfile = first(findall(self, element, K("./x:logfile")));
    put(record, K("log_start"),
        call_method(logfile, K("get"), {py::handle(K("begin")), py::int_(0)}));
    put(record, K("log_size"),
        call_method(logfile, K("get"), {py::handle(K("size")), py::int_(-1)}));
    py::object xref = first(findall(self, element, K("./x:xref")));
    put(record, K("source_file"), text_of(self, xref, K("./x:file")));
    put(record, K("source_line"), text_of(self, xref, K("./x:line"), py::int_(0)));
    py::object uuid = call_method(glue::global(kModule, "uuid"), K("uuid4"), {});
    put(record, K("id"), steal(PyObject_Str(uuid.ptr())));
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
  }
  append(steps, record);
  for_each_child(element, [&](py::object child) {
    if (!local_name_is(self, child, K("step"))) return;
    reader_records::NestingGuard level(" while reading steps");
    extend(steps, call_method(self, K("_parse_step_info"), {child}));
  });
  return steps;
}

py::object parse_section(py::object self, py::object element, py::object with_initinfo,
                         py::object parent, py::object section_type, py::object parents) {
  py::dict record;
  put(record, K("parent_id"), parent);
  put(record, K("result"), lower(text_of(self, element, K("./x:result"))));
  put(record, K("start_time"), text_of(self, element, K("./x:starttime")));
  put(record, K("stop_time"), text_of(self, element, K("./x:stoptime")));
  put(record, K("run_time"), runtime_of(self, element));
  put(record, K("parents"), parents);
  // Test cases and subtests keep their names, log, source and steps under "initinfo"; their
  // result and times stay on the section element itself.
  py::object init =
      truthy(with_initinfo) ? first(findall(self, element, K("./x:initinfo"))) : element;
  reader_records::number_record(self, record);
  py::object info =
      call_method_kw(self, K("_parse_init_info"), {init}, K("section_type"), section_type);
  if (PyDict_Update(record.ptr(), info.ptr()) < 0) throw py::error_already_set();
  py::list steps;
  for_each_child(init, [&](py::object child) {
    if (local_name_is(self, child, K("step")))
      extend(steps, call_method(self, K("_parse_step_info"), {child}));
  });
  if (truthy(steps))
    put(record, K("steps"), steps);
  else
    put(record, K("steps"), K(""));
  return record;
}

// -- script walk and entry --------------------------------------------------------------------

py::object parse_script_info(py::object self, py::object script) {
  py::dict meta;
  put(meta, K("task_id"), text_of(self, script, K("./x:initinfo/x:taskid")));
  put(meta, K("name"), text_of(self, script, K("./x:initinfo/x:script/x:name")));
  put(meta, K("path"), text_of(self, script, K("./x:initinfo/x:script/x:path")));
  return meta;
}

py::object parse_common_section(py::object self, py::object element, py::object section_type,
                                py::object parent, py::object parents) {
  py::object record = call_method_kw(
      self, K("_parse_section"), {element},
      {Kw{K("section_type"), section_type}, Kw{K("parent"), parent}, Kw{K("parents"), parents}});
  // An unnamed setup or cleanup is shown under its kind.
  for (py::handle key : {K("section_id"), K("section_name")})
    if (!truthy(item(record, key))) put(record, key, section_type);
  py::list out;
  append(out, record);
  py::object subsections = findall(self, element, K("./x:subSection"));
  py::object it = steal(PyObject_GetIter(subsections.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object sub = py::reinterpret_steal<py::object>(raw);
    append(out, call_below(self, K("_parse_section"), sub, record, K("subsection")));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

py::object parse_testsections(py::object self, py::object element, py::object parent,
                              py::object parents) {
  py::list out;
  for_each_child(element, [&](py::object child) {
    if (local_name_is(self, child, K("subtest"))) return;
    // Any child with a result of its own is a testsection, whatever its tag.
    py::object results = findall(self, child, K("./x:result"));
    if (!truthy(results)) return;
    append(out, call_method_kw(self, K("_parse_section"), {child},
                               {Kw{K("parent"), parent}, Kw{K("parents"), parents}}));
  });
  return out;
}

py::object parse_subtest(py::object self, py::object element, py::object parent,
                         py::object parents) {
  py::object record =
      call_method_kw(self, K("_parse_section"), {element},
                     {Kw{K("with_initinfo"), Py_True}, Kw{K("section_type"), K("subtest")},
                      Kw{K("parent"), parent}, Kw{K("parents"), parents}});
  py::list out;
  append(out, record);
  extend(out, call_below(self, K("_parse_testsections"), element, record));
  return out;
}

py::object parse_testcase(py::object self, py::object element, py::object parent,
                          py::object parents) {
  py::object record =
      call_method_kw(self, K("_parse_section"), {element},
                     {Kw{K("with_initinfo"), Py_True}, Kw{K("section_type"), K("testcase")},
                      Kw{K("parent"), parent}, Kw{K("parents"), parents}});
  py::list out;
  append(out, record);
  // Subtests (each with its own testsections) come before the test case's own testsections,
  // whatever their order in the file.
  py::object subtests = findall(self, element, K("./x:subtest"));
  py::object it = steal(PyObject_GetIter(subtests.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object subtest = py::reinterpret_steal<py::object>(raw);
    extend(out, call_below(self, K("_parse_subtest"), subtest, record));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  extend(out, call_below(self, K("_parse_testsections"), element, record));
  return out;
}

// The first `local` child of a test script, as a common section with its subsections.
void add_common_section(py::handle self, py::handle script, py::handle record, py::handle path,
                        py::handle section_type, py::handle out) {
  py::object found = findall(self, script, path);
  if (!truthy(found)) return;
  extend(out, call_below(self, K("_parse_common_section"), first(found), record, section_type));
}

py::object parse_script(py::object self, py::object element) {
  py::dict record;
  put(record, K("start_time"), text_of(self, element, K("./x:starttime")));
  put(record, K("stop_time"), text_of(self, element, K("./x:stoptime")));
  put(record, K("run_time"), runtime_of(self, element));
  py::object name = text_of(self, element, K("./x:initinfo/x:script/x:name"));
  put(record, K("section_name"), name);
  put(record, K("section_id"), text_of(self, element, K("./x:initinfo/x:taskid"), name));
  put(record, K("section_type"), K("testscript"));
  put(record, K("log_file"), text_of(self, element, K("./x:initinfo/x:logfile")));
  put(record, K("log_start"), py::int_(0));
  put(record, K("log_size"), py::int_(-1));
  put(record, K("result"), K(""));
  put(record, K("description"), text_of(self, element, K("./x:initinfo/x:description")));
  put(record, K("parent_id"), Py_None);
  put(record, K("parents"), py::list());
  py::object path = text_of(self, element, K("./x:initinfo/x:script/x:path"));
  py::object join = attr(attr(glue::global(kModule, "os"), K("path")), K("join"));
  put(record, K("source_file"), join(path, name));
  put(record, K("source_line"), py::int_(0));
  py::object seq = reader_records::next_sequence_number(self);
  put(record, K("sequence_number"), seq);
  put(record, K("steps"), K(""));
  put(record, K("id"), steal(PyObject_Str(seq.ptr())));

  py::list out;
  append(out, record);
  // Setup first and cleanup last, whatever their place in the file; only the first of each.
  add_common_section(self, element, record, K("./x:commonSetup"), K("commonSetup"), out);
  py::object cases = findall(self, element, K("./x:testcase"));
  py::object it = steal(PyObject_GetIter(cases.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object testcase = py::reinterpret_steal<py::object>(raw);
    extend(out, call_below(self, K("_parse_testcase"), testcase, record));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  add_common_section(self, element, record, K("./x:commonCleanup"), K("commonCleanup"), out);
  return out;
}

py::object parse_job(py::object self, py::object root) {
  py::object found = findall(self, root, K("./x:testsuite/x:jobexecution/x:testscript"));
  py::list scripts;
  put(attr(self, K("results")), K("scripts"), scripts);
  py::object it = steal(PyObject_GetIter(found.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object script = py::reinterpret_steal<py::object>(raw);
    py::dict task;
    put(task, K("meta"), call_method(self, K("_parse_script_info"), {script}));
    put(task, K("sections"), call_method(self, K("_parse_script"), {script}));
    put(task, K("summary"), call_method(self, K("_parse_summary"), {script}));
    // Tasks read before a failure stay in the record.
    append(scripts, task);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::none();
}

py::object get_root(py::object self) {
  py::object dir = attr(attr(self, K("archive")), K("dir"));
  py::object join = attr(attr(glue::global(kModule, "os"), K("path")), K("join"));
  py::object path = steal(PyObject_Str(join(dir, kReport).ptr()));
  py::object source = reader_records::whole_reads(reader_records::read_bytes(path));
  return call_method(glue::global(kModule, "ElementTree"), K("parse"), {source});
}

Task parse(py::object self, py::object cls) {
  py::object loop = call_method(glue::global(kModule, "asyncio"), K("get_event_loop"), {});
  py::object futures = attr(glue::global(kModule, "concurrent"), K("futures"));
  // A pool for this one load, shut down (waiting for its worker) on success and failure alike,
  // as a `with` block would.
  py::object pool = call_method(futures, K("ThreadPoolExecutor"), {});
  call_method(pool, K("__enter__"), {});
  py::object load = glue::global(kModule, "partial")(attr(self, K("get_root")));
  py::object document;
  std::optional<py::error_already_set> failure;
  try {
    py::object pending = call_method(loop, K("run_in_executor"), {pool, load});
    document = co_await pending;
  } catch (py::error_already_set& e) {
    failure.emplace(std::move(e));
  }
  if (failure) {
    call_method(pool, K("__exit__"), {failure->type(), failure->value(), failure->trace()});
    throw std::move(*failure);
  }
  call_method(pool, K("__exit__"), {Py_None, Py_None, Py_None});
  py::object indexed;
  {
    // The walk and the base class's index build every record of the run without yielding.
    reader_records::CollectorPause pause;
    call_method(self, K("_parse_job_info"), {document});
    call_method(self, K("_parse_job_summary"), {document});
    call_method(self, K("_parse_job"), {document});
    indexed = glue::super_attr(cls, self, "parse")();
  }
  co_return indexed;
}

}  // namespace

GLUE_MODULE(xml_reader, m) {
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
  PyObject* blank = K("").ptr();
  PyObject* script = K("script").ptr();
  PyObject* testcase = K("testcase").ptr();
  PyObject* testsection = K("testsection").ptr();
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
  py::object built = b.build();
  // Held for the process: once a step is replaced on the class, the class no longer keeps its
  // compiled function alive, and a replacement made at the freed address would pass for it.
  own_steps.get_text = reader_records::step_function(built, "_get_text").inc_ref();
  own_steps.remove_ns = reader_records::step_function(built, "_remove_ns").inc_ref();
  own_steps.process_runtime = reader_records::step_function(built, "_process_runtime").inc_ref();
}
