// YamlResultParser: the results reader for the framework's own results report ("results.json",
// else "results.yaml"). The report is loaded in a worker thread; the job information, the run's
// counters and the tasks with their flattened section trees are then built on the event loop,
// and the base reader indexes the sections.
//
// Every step is a method looked up on the reader when it is called, so a subclass or a patched
// step takes part in the walk; numbering, links and counters come from reader_records. While
// the fast paths are on, a step that `self.<name>` finds to be our own compiled one (asked
// right before it runs) has its C++ body run in place of the call, with what the call gives.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "glue/calls.hpp"
#include "glue/fast_paths.hpp"
#include "glue/glue.hpp"
#include "glue/json.hpp"
#include "reader_records.hpp"

namespace py = pybind11;
using glue::Task;
using namespace reader_records;
using glue::check;
using glue::steal;

#define K(text) READER_KEY(text)

namespace {

constexpr const char* kModule = "torvane.log.commands.parser.yaml_reader";

// The empty text (the interpreter's one empty str), without making it from a C string for
// each of the several blank fields of every record.
py::object blank() { return py::reinterpret_borrow<py::object>(K("")); }

// The report's own counter names, in the order of the reader's counters.
constexpr CounterSource kSummarySources[] = {
    {"pass", "passed"},        {"passx", "passx"},     {"fail", "failed"},
    {"skip", "skipped"},       {"unknown", "unknown"}, {"block", "blocked"},
    {"abort", "aborted"},      {"error", "errored"},   {"success_rate", "success_rate"},
    {"never_run", "never_run"}};

// Runs `step`; an exception of the Exception family raised inside it is dropped (fallback steps
// whose failure keeps what was there), anything else passes on.
template <class F>
void ignoring_errors(F&& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// The reader's own compiled steps, as the class namespace holds them (a staticmethod as that
// object), kept for the life of the process: while `self.<name>` finds one of them, the walk
// runs its C++ body in place of the call.
struct OwnSteps {
  py::handle process_datetime, process_runtime, parse_section, parse_processor, flat_sections,
      flat_plugin_sections;
};
OwnSteps own;

py::object process_datetime(py::object dt);
py::object process_runtime(py::object runtime) { return runtime; }
py::object parse_section(py::object self, py::object element, py::object parent);
py::object parse_processor(py::object self, py::object element, py::object parent);

py::object datetime_of(py::handle self, py::handle value) {
  glue::Step step = glue::own_step(self, K("_process_datetime").ptr(), own.process_datetime.ptr());
  if (step.own()) return process_datetime(py::reinterpret_borrow<py::object>(value));
  return reader_records::call(step.found, {value});
}

py::object runtime_of(py::handle self, py::handle value) {
  glue::Step step = glue::own_step(self, K("_process_runtime").ptr(), own.process_runtime.ptr());
  if (step.own()) return py::reinterpret_borrow<py::object>(value);
  return reader_records::call(step.found, {value});
}

// v.lower(). A text of the str type itself that is all ASCII is lowered here, as str.lower
// lowers it (only A to Z change, and the result is a new text); every other value is asked.
py::object str_lower(py::handle v) {
  PyObject* s = v.ptr();
  if (!glue::fast_paths() || !PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s))
    return call_method(v, K("lower"), {});
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  PyObject* out = PyUnicode_New(n, 127);
  if (!out) throw py::error_already_set();
  const auto* from = static_cast<const unsigned char*>(PyUnicode_DATA(s));
  auto* to = static_cast<unsigned char*>(PyUnicode_DATA(out));
  for (Py_ssize_t i = 0; i < n; ++i)
    to[i] = from[i] >= 'A' && from[i] <= 'Z' ? static_cast<unsigned char>(from[i] + 32) : from[i];
  return py::reinterpret_steal<py::object>(out);
}

// `result`, `result_reason`, `result_data` from a result mapping: the text form of its `value`
// (task, plugin and job records) or the value itself (section records).
void put_result_mapping(py::handle record, py::handle result, bool as_text) {
  py::object value = get(result, K("value"), blank());
  put(record, K("result"), as_text ? py::object(text_of(value)) : value);
  put(record, K("result_reason"), get(result, K("reason")));
  put(record, K("result_data"), get(result, K("data")));
}

// "{}.{}".format(fullid, section_id): format() of each with an empty spec, joined into one new
// text; dotted_fullid takes the fullid from the parent record.
py::object dotted_text(py::handle fullid, py::handle section_id) {
  py::handle spec = K("");
  py::object left = py::reinterpret_steal<py::object>(PyObject_Format(fullid.ptr(), spec.ptr()));
  if (!left) throw py::error_already_set();
  py::object right =
      py::reinterpret_steal<py::object>(PyObject_Format(section_id.ptr(), spec.ptr()));
  if (!right) throw py::error_already_set();
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(left.ptr()) < 0 || PyUnicode_READY(right.ptr()) < 0)
    throw py::error_already_set();
#endif
  const Py_ssize_t n_left = PyUnicode_GET_LENGTH(left.ptr());
  const Py_ssize_t n_right = PyUnicode_GET_LENGTH(right.ptr());
  const Py_UCS4 widest = std::max(
      {Py_UCS4{'.'}, PyUnicode_MAX_CHAR_VALUE(left.ptr()), PyUnicode_MAX_CHAR_VALUE(right.ptr())});
  PyObject* out = PyUnicode_New(n_left + 1 + n_right, widest);
  if (!out) throw py::error_already_set();
  py::object joined = py::reinterpret_steal<py::object>(out);
  if (PyUnicode_IS_ASCII(left.ptr()) && PyUnicode_IS_ASCII(right.ptr())) {
    auto* to = static_cast<char*>(PyUnicode_DATA(out));
    std::memcpy(to, PyUnicode_DATA(left.ptr()), static_cast<size_t>(n_left));
    to[n_left] = '.';
    std::memcpy(to + n_left + 1, PyUnicode_DATA(right.ptr()), static_cast<size_t>(n_right));
    return joined;
  }
  if (PyUnicode_CopyCharacters(out, 0, left.ptr(), 0, n_left) < 0 ||
      PyUnicode_WriteChar(out, n_left, '.') < 0 ||
      PyUnicode_CopyCharacters(out, n_left + 1, right.ptr(), 0, n_right) < 0)
    throw py::error_already_set();
  return joined;
}

py::object dotted_fullid(py::handle parent, py::handle section_id) {
  return dotted_text(item(parent, K("fullid")), section_id);
}

// element["type"].lower(), read anew each time it is asked for; the lowered text is reused
// while the lookup gives the very same exact str (whose lower() always gives the same text).
class LoweredType {
 public:
  explicit LoweredType(py::handle element) : element_(element) {}
  py::object read() { return item(element_, K("type")); }
  py::object lowered() {
    py::object type = read();
    if (!type.is(type_) || !PyUnicode_CheckExact(type.ptr()) || !glue::fast_paths()) {
      lowered_ = str_lower(type);
      type_ = type;
    }
    return lowered_;
  }

 private:
  py::handle element_;
  py::object type_, lowered_;
};

// ---------------------------------------------------------------------------------------------
// Loading

py::object report_of(py::handle document) {
  py::dict empty;
  return get(document, K("report"), empty);
}

py::object get_json_data(py::object self) {
  py::object path = child_path(self.attr("archive").attr("dir"), "results.json");
  // The document is a tree of a few million containers, all kept (see CollectorPause).
  if (glue::fast_paths() && glue::json::is_standard(glue::global(kModule, "json"))) {
    CollectorPause pause;
    if (py::object doc = glue::json::load_file(path)) return report_of(doc);
  }
  py::object doc = load_text_file(path, [](py::handle f) {
    CollectorPause pause;
    return glue::global(kModule, "json").attr("load")(f);
  });
  return report_of(doc);
}

py::object get_yaml_data(py::object self) {
  py::object path = child_path(self.attr("archive").attr("dir"), "results.yaml");
  return report_of(load_text_file(
      path, [](py::handle f) { return safe_yaml_load(glue::global(kModule, "yaml"), f); }));
}

Task parse(py::object self, py::object cls) {
  py::object loop = glue::global(kModule, "asyncio").attr("get_event_loop")();
  py::object pool = glue::global(kModule, "futures").attr("ThreadPoolExecutor")();
  py::object report;
  try {
    py::object dir = self.attr("archive").attr("dir");
    py::object loading;
    if (child_path(dir, "results.json").attr("exists")().cast<bool>()) {
      loading = loop.attr("run_in_executor")(pool, self.attr("get_json_data"));
    } else if (child_path(dir, "results.yaml").attr("exists")().cast<bool>()) {
      loading = loop.attr("run_in_executor")(pool, self.attr("get_yaml_data"));
    } else {
      glue::raise(PyExc_FileNotFoundError, "Cannot find results.json or reuslts.yaml");
    }
    report = co_await loading;
  } catch (...) {
    pool.attr("shutdown")(true);  // as leaving `with ThreadPoolExecutor()` would
    throw;
  }
  pool.attr("shutdown")(true);

  py::object parsed;
  {
    CollectorPause pause;
    call_method(self, K("_parse_job_info"), {report});
    call_method(self, K("_parse_job_summary"), {report});
    call_method(self, K("_parse_job"), {report});
    parsed = glue::super_attr(cls, self, "parse")();
  }
  co_return parsed;
}

// ---------------------------------------------------------------------------------------------
// Job information

py::object parse_job_info(py::object self, py::object root) {
  // A report that is no mapping fails at its first lookup as `root.get(...)` would.
  if (!PyDict_Check(root.ptr())) (void)py::object(root.attr("get"));
  py::dict info;
  py::dict empty;
  // `name` is required even when `suite_name` is given: it is read first.
  py::object name = item(root, K("name"));
  put(info, K("suite_name"), get(root, K("suite_name"), name));
  py::object result_id = self.attr("result_id");
  if (!truthy(result_id))
    result_id = call_method(self, K("_parse_result_id"), {item(root, K("id"))});
  put(info, K("result_id"), result_id);
  put(info, K("result_format"), py::str("yaml"));
  put(info, K("submitter"), item(root, K("submitter")));
  put(info, K("user"), get(root, K("user"), blank()));
  put(info, K("testbed"), get(get(root, K("extra"), empty), K("testbed")));
  put(info, K("run_time"), runtime_of(self, item(root, K("runtime"))));
  put(info, K("start_time"), datetime_of(self, item(root, K("starttime"))));
  put(info, K("stop_time"), datetime_of(self, item(root, K("stoptime"))));
  put(info, K("kelm_tree"), get(root, K("torvanepath"), blank()));
  put(info, K("exec_host"), get(root, K("host"), blank()));
  put(info, K("extra"), get(root, K("extra")));
  put(info, K("job"), item(root, K("name")));
  put(info, K("result"), blank());
  py::object result = get(root, K("result"));
  if (is_dict(result)) put_result_mapping(info, result, true);
  put(info, K("jobfile"), get(root, K("jobfile"), blank()));
  for (py::handle key : {K("jobfile_hash"), K("job_type")}) {
    py::object value = get(root, key);
    if (truthy(value)) put(info, key, value);
  }
  put(info, K("archive_location"), text_of(self.attr("archive").attr("file")));
  put(info, K("totaltasks"), get(root, K("totaltasks")));
  put(info, K("related_id"), self.attr("related_id"));
  for (py::handle key : {K("component"), K("branch"), K("image"), K("release"), K("label"),
                         K("request_id"), K("backend")})
    put(info, key, get(get(root, K("extra"), empty), key));
  put(info, K("created_by"), self.attr("created_by"));
  put(info, K("meta_info"), self.attr("meta_info"));
  py::object git = get(get(root, K("xref"), empty), K("git"));
  if (truthy(git)) put(info, K("git_info"), git);
  put(self.attr("results"), K("meta"), info);
  return py::none();
}

py::object parse_result_id(py::object str_) {
  py::object found = glue::global(kModule, "re").attr("search")(R"(\d{6,})", str_);
  if (found.is_none()) return str_;
  return found.attr("group")(0);
}

// dt.replace(" ", "T", 1) for a text that holds a space.
py::object first_space_to_t(py::handle text) {
  PyObject* s = text.ptr();
  const Py_ssize_t at = PyUnicode_FindChar(s, ' ', 0, PyUnicode_GET_LENGTH(s), 1);
  if (at == -2) throw py::error_already_set();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  PyObject* out = PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(s));
  if (!out) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(out);
  // Both of the kind that the widest character gives: the characters copy as they lie.
  std::memcpy(PyUnicode_DATA(out), PyUnicode_DATA(s), static_cast<size_t>(n) * PyUnicode_KIND(s));
  PyUnicode_WRITE(PyUnicode_KIND(out), PyUnicode_DATA(out), at, 'T');
  return result;
}

py::object process_datetime(py::object dt) {
  if (is_datetime(dt)) return iso_text(dt);
  if (PyUnicode_Check(dt.ptr())) {
    // "2024-03-05 10:00:00" reads as the ISO text: its first space becomes "T".
    if (PyUnicode_GET_LENGTH(dt.ptr()) >= 11 && PyUnicode_READ_CHAR(dt.ptr(), 10) == ' ')
      return first_space_to_t(dt);
    return dt;
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Summaries

py::object parse_summary(py::object self, py::object element) {
  (void)self;
  if (!PyDict_Check(element.ptr())) (void)py::object(element.attr("get"));
  py::dict counters;
  copy_counters(counters, element, kSummarySources);
  py::object total;
  if (has(element, K("total"))) {
    total = item(element, K("total"));
  } else {
    // Every count but the success rate, in the report's own key order, from the int 0.
    total = py::int_(0);
    for (py::handle pair : element.attr("items")()) {
      py::object key = pair[py::int_(0)];
      if (equal(key, K("success_rate"))) continue;
      total = total + pair[py::int_(1)];
    }
  }
  put(counters, K("total_tasks"), total);
  PyObject* applicable = PyNumber_Subtract(total.ptr(), item(counters, K("skip")).ptr());
  if (!applicable) throw py::error_already_set();
  put(counters, K("applicable_tasks"), py::reinterpret_steal<py::object>(applicable));
  return counters;
}

bool counts_no_task(py::handle counters) {
  return equal(item(counters, K("total_tasks")), py::int_(0));
}

py::object parse_job_summary(py::object self, py::object element) {
  py::object results = self.attr("results");
  put(results, K("summary"), call_method(self, K("_parse_summary"), {item(element, K("summary"))}));
  ignoring_errors([&] {
    if (counts_no_task(item(results, K("summary"))))
      put(results, K("summary"),
          call_method(self, K("_parse_summary"), {item(element, K("pluginsummary"))}));
  });
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Task list and job plugins

py::object parse_job(py::object self, py::object root) {
  py::list scripts;
  put(self.attr("results"), K("scripts"), scripts);
  py::dict no_plugins;
  py::list none;
  py::object plugins = get(root, K("plugins"), no_plugins);
  for (py::handle plugin : get(plugins, K("pre"), none))
    append(scripts, call_method(self, K("_parse_job_plugins"), {plugin}));
  for (py::handle task : get(root, K("tasks"), none)) {
    py::object meta = call_method(self, K("_parse_script_info"), {task});
    py::object sections = call_method(self, K("_parse_script"), {task});
    py::object summary = call_method(self, K("_parse_summary"), {item(task, K("summary"))});
    ignoring_errors([&] {
      if (counts_no_task(summary))
        summary = call_method(self, K("_parse_summary"), {item(task, K("pluginsummary"))});
    });
    py::dict record;
    put(record, K("meta"), meta);
    put(record, K("sections"), sections);
    put(record, K("summary"), summary);
    append(scripts, record);
  }
  for (py::handle plugin : get(plugins, K("post"), none))
    append(scripts, call_method(self, K("_parse_job_plugins"), {plugin}));
  return py::none();
}

py::object parse_job_plugins(py::object self, py::object element) {
  py::dict meta;
  put(meta, K("task_id"), get(element, K("name"), blank()));
  put(meta, K("name"), get(element, K("logfile"), blank()));
  put(meta, K("path"), blank());
  py::dict record;
  put(record, K("meta"), meta);
  if (truthy(get(element, K("sections"))))
    put(record, K("sections"), call_method(self, K("_parse_top_level_plugin"), {element}));
  py::object summary = get(element, K("summary"));
  if (truthy(summary)) put(record, K("summary"), call_method(self, K("_parse_summary"), {summary}));
  return record;
}

py::object parse_script_info(py::object self, py::object script_element) {
  (void)self;
  py::dict meta;
  put(meta, K("task_id"), item(script_element, K("id")));
  py::object name = item(script_element, K("name"));
  if (!name.attr("endswith")(".py").cast<bool>()) name = name + py::str(".py");
  put(meta, K("name"), name);
  py::object script = get(script_element, K("testscript"), blank());
  put(meta, K("path"), glue::global(kModule, "os").attr("path").attr("dirname")(script));
  return meta;
}

// ---------------------------------------------------------------------------------------------
// Section and processor records

// The fields of a new record in their order: every value is read first, as the step reads them,
// and the record made once they all are, so that what can fail fails at the same point and no
// record escapes half made.
class Fields {
 public:
  static constexpr size_t kMost = 32;

  // Appends `key: value`; returns its place, for set().
  size_t add(py::handle key, py::object value) {
    keys_[n_] = key.ptr();
    values_[n_] = std::move(value);
    return n_++;
  }
  void set(size_t at, py::object value) { values_[at] = std::move(value); }
  // A new dict of the fields in their order. Its keys are our own interned exact str, so filling
  // it runs no Python code. It grows key by key, as the JSON loader's dicts do: a dict made for
  // its size at once takes the general table layout, half as large again as the one for text
  // keys, and a run's records are most of what its parse worker holds.
  py::dict make() {
    py::object made = steal(PyDict_New());
    for (size_t i = 0; i < n_; ++i) check(PyDict_SetItem(made.ptr(), keys_[i], values_[i].ptr()));
    return py::reinterpret_steal<py::dict>(made.release());
  }

 private:
  std::array<PyObject*, kMost> keys_;
  std::array<py::object, kMost> values_;
  size_t n_ = 0;
};

py::object zero() { return py::int_(0); }
py::object minus_one() { return py::int_(-1); }

// Our _parse_section's record of `element` under `parent`. With `with_processors`, the record
// ends with the empty `processors` mapping that the walks give every section record.
py::dict section_record(py::handle self, py::handle element, py::handle parent,
                        bool with_processors) {
  Fields r;
  py::object result = get(element, K("result"));
  if (truthy(result) && is_dict(result)) {
    r.add(K("result"), get(result, K("value"), blank()));
    r.add(K("result_reason"), get(result, K("reason")));
    r.add(K("result_data"), get(result, K("data")));
  } else {
    r.add(K("result"), blank());
  }
  py::object logs = get(element, K("logs"));
  if (truthy(logs) && is_dict(logs)) {
    r.add(K("log_file"), item(logs, K("file")));
    r.add(K("log_start"), get(logs, K("begin"), zero()));
    r.add(K("log_size"), get(logs, K("size"), minus_one()));
  }
  py::object xref = get(element, K("xref"));
  if (truthy(xref) && is_dict(xref)) {
    r.add(K("source_file"), get(xref, K("file"), blank()));
    r.add(K("source_line"), get(xref, K("line"), zero()));
  }
  // An element without `xref` looks its references up in a new empty mapping: nothing found.
  if (!PyDict_CheckExact(element.ptr()) || has(element, K("xref"))) {
    py::dict empty;
    const std::pair<py::handle, py::handle> source_refs[] = {{K("source_hash"), K("source_hash")},
                                                             {K("git"), K("git_info")}};
    for (auto [from, to] : source_refs) {
      py::object refs = get(element, K("xref"), empty);
      if (truthy(get(refs, from))) r.add(to, item(refs, from));
    }
  }
  r.add(K("start_time"), datetime_of(self, item(element, K("starttime"))));
  r.add(K("stop_time"), datetime_of(self, item(element, K("stoptime"))));
  r.add(K("run_time"), runtime_of(self, item(element, K("runtime"))));
  r.add(K("description"), get(element, K("description"), blank()));
  r.add(K("parents"), ancestors_if_numbered(parent));
  r.add(K("details"), get(element, K("details")));
  r.add(K("extra"), get(element, K("extra")));
  py::object section_type = str_lower(item(element, K("type")));
  r.add(K("section_type"), section_type);
  py::object name = item(element, K("name"));
  py::object section_id = get(element, K("id"), name);
  r.add(K("section_id"), section_id);
  r.add(K("section_name"), item(element, K("name")));
  if (equal(section_type, K("testcase")) && truthy(get(element, K("testcase_type"))))
    r.add(K("testcase_type"), item(element, K("testcase_type")));
  py::object fullid = get(element, K("fullid"), blank());
  const size_t fullid_at = r.add(K("fullid"), fullid);
  if (truthy(parent)) {
    r.add(K("parent_id"), get(parent, K("id")));
    if (!truthy(fullid)) r.set(fullid_at, dotted_fullid(parent, section_id));
  }
  py::object number = next_sequence_number(self);
  r.add(K("sequence_number"), number);
  r.add(K("id"), decimal_text(number));
  if (with_processors) r.add(K("processors"), py::dict());
  return r.make();
}

py::object parse_section(py::object self, py::object element, py::object parent) {
  return section_record(self, element, parent, false);
}

// Our _parse_processor's rewrite of one processor item `p` under `parent`, in place.
void rewrite_item(py::handle self, py::handle p, py::handle parent) {
  put(p, K("start_time"), datetime_of(self, pop(p, K("starttime"), blank())));
  put(p, K("stop_time"), datetime_of(self, pop(p, K("stoptime"), blank())));
  put(p, K("run_time"), runtime_of(self, pop(p, K("runtime"), blank())));
  py::object logs = get(p, K("logs"));
  if (truthy(logs) && is_dict(logs)) {
    put(p, K("log_file"), item(logs, K("file")));
    put(p, K("log_start"), get(logs, K("begin"), zero()));
    put(p, K("log_size"), get(logs, K("size"), minus_one()));
    remove(p, K("logs"));
  }
  if (is_numbered_parent(parent)) {
    put(p, K("parent_id"), get(parent, K("id")));
    put(p, K("parents"), ancestors(parent));
  } else {
    put(p, K("parents"), py::list());
  }
  py::object result = get(p, K("result"));
  if (truthy(result) && is_dict(result)) {
    put(p, K("result_reason"), get(result, K("reason")));
    put(p, K("result_data"), get(result, K("data")));
    put(p, K("result"), get(result, K("value"), blank()));
  } else {
    put(p, K("result"), blank());
  }
  put(p, K("section_type"), str_lower(pop(p, K("type"), blank())));
  put(p, K("section_name"), pop(p, K("name"), blank()));
  put(p, K("section_id"), get(p, K("id"), item(p, K("section_name"))));
  put_number(p, next_sequence_number(self));
  put(p, K("fullid"), get(p, K("fullid"), blank()));
  if (truthy(parent) && !truthy(item(p, K("fullid"))))
    put(p, K("fullid"), dotted_fullid(parent, item(p, K("section_id"))));
}

// for each in items: each(item), as the iterator goes; a list by place, while the place is
// inside the list, each item held while it is used.
template <class F>
void for_each_item(py::handle items, F&& each) {
  if (PyList_CheckExact(items.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
      each(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i)));
    return;
  }
  for (py::handle one : items) each(py::reinterpret_borrow<py::object>(one));
}

py::object parse_processor(py::object self, py::object element, py::object parent) {
  if (!truthy(element)) return py::dict();
  for_each_item(element, [&](py::handle p) { rewrite_item(self, p, parent); });
  return element;
}

// ---------------------------------------------------------------------------------------------
// Section tree flattening

py::object parse_script(py::object self, py::object element) {
  py::list out;
  py::dict r;
  put(r, K("start_time"), datetime_of(self, item(element, K("starttime"))));
  put(r, K("stop_time"), datetime_of(self, item(element, K("stoptime"))));
  put(r, K("run_time"), runtime_of(self, item(element, K("runtime"))));
  put(r, K("section_name"), item(element, K("name")));
  put(r, K("section_id"), get(element, K("id"), item(element, K("name"))));
  put(r, K("section_type"), py::str("testscript"));
  if (truthy(get(element, K("script_type"))))
    put(r, K("testscript_type"), item(element, K("script_type")));
  put(r, K("log_file"), get(element, K("logfile"), blank()));
  put(r, K("log_start"), py::int_(0));
  put(r, K("log_size"), py::int_(-1));
  put(r, K("result"), blank());
  py::object result = get(element, K("result"));
  if (is_dict(result)) put_result_mapping(r, result, true);
  put(r, K("description"), get(element, K("description"), blank()));
  put(r, K("parent_id"), py::none());
  put(r, K("parents"), py::list());
  py::object fullid = get(element, K("fullid"));
  put(r, K("fullid"), truthy(fullid) ? fullid : item(r, K("section_id")));
  put(r, K("source_file"), get(element, K("testscript"), blank()));
  put(r, K("source_line"), py::int_(0));
  if (truthy(get(element, K("testscript_hash"))))
    put(r, K("source_hash"), item(element, K("testscript_hash")));
  number_record(self, r);
  put(r, K("params"), get(element, K("params")));
  put(r, K("extra"), get(element, K("extra")));
  py::dict empty;
  py::object xref = get(element, K("xref"), empty);
  if (truthy(get(xref, K("git")))) put(r, K("git_info"), item(xref, K("git")));
  append(out, r);

  py::list none;
  py::object plugins = get(element, K("plugins"), empty);
  for (py::handle plugin : get(plugins, K("pre"), none))
    extend(out, call_method_kw(self, K("_parse_top_level_plugin"), {plugin}, K("parent_dict"), r));
  extend(out, call_method_kw(self, K("_flat_sections"), {element}, K("parent_dict"), r));
  for (py::handle plugin : get(plugins, K("post"), none))
    extend(out, call_method_kw(self, K("_parse_top_level_plugin"), {plugin}, K("parent_dict"), r));
  return out;
}

py::object parse_top_level_plugin(py::object self, py::object element, py::object parent) {
  py::dict r;
  put(r, K("start_time"), datetime_of(self, item(element, K("starttime"))));
  put(r, K("stop_time"), datetime_of(self, item(element, K("stoptime"))));
  put(r, K("run_time"), runtime_of(self, item(element, K("runtime"))));
  put(r, K("section_name"), item(element, K("name")));
  put(r, K("section_id"), get(element, K("id"), item(element, K("name"))));
  put(r, K("section_type"), str_lower(item(element, K("type"))));
  put(r, K("log_file"), get(element, K("logfile"), blank()));
  put(r, K("log_start"), py::int_(0));
  put(r, K("log_size"), py::int_(-1));
  put(r, K("result"), blank());
  py::object result = get(element, K("result"));
  if (is_dict(result)) put_result_mapping(r, result, true);
  put(r, K("description"), get(element, K("description"), blank()));
  put(r, K("parents"), ancestors_if_numbered(parent));
  put(r, K("parent_id"), truthy(parent) ? get(parent, K("id")) : py::object(py::none()));
  py::object fullid = get(element, K("fullid"));
  put(r, K("fullid"), truthy(fullid) ? fullid : item(r, K("section_id")));
  put(r, K("source_file"), get(element, K("testscript"), blank()));
  put(r, K("source_line"), py::int_(0));
  py::object number = next_sequence_number(self);
  put(r, K("sequence_number"), number);
  put(r, K("steps"), py::list());
  put(r, K("params"), get(element, K("params")));
  put(r, K("extra"), get(element, K("extra")));
  put(r, K("id"), decimal_text(number));

  py::list out;
  append(out, r);
  if (truthy(get(element, K("sections"))))
    extend(out, call_method(self, K("_flat_plugin_sections"), {element, r}));
  return out;
}

// In the task walk an element of these types makes no record: its lists belong to the
// enclosing record. "Task" alone is compared as written.
bool task_walk_container(py::handle element) {
  LoweredType type(element);
  if (equal(type.read(), K("Task"))) return true;
  for (py::handle container : {K("prejobplugin"), K("postjobplugin"), K("standalone")})
    if (equal(type.lowered(), container)) return true;
  return false;
}

bool plugin_walk_container(py::handle element) {
  LoweredType type(element);
  py::object lowered = type.lowered();
  if (PyUnicode_CheckExact(lowered.ptr())) {
    const Py_ssize_t ends =
        PyUnicode_Tailmatch(lowered.ptr(), K("plugin").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (ends < 0) throw py::error_already_set();
    if (ends) return true;
  } else if (call_method(lowered, K("endswith"), {K("plugin")}).cast<bool>()) {
    return true;
  }
  return equal(type.lowered(), K("standalone"));
}

// The processor records of `element`'s `pre` or `post` list under `current`, appended to `out`:
// element.get("processors", {}).get(which), through self._parse_processor.
void flat_processors(py::handle self, py::handle element, py::handle which, py::handle current,
                     py::handle out) {
  py::object items;
  if (PyDict_CheckExact(element.ptr())) {
    // Most elements have no processors, and the lookup in a new empty mapping gives None.
    py::object processors = get(element, K("processors"), py::handle());
    items = processors ? get(processors, which) : py::none();
  } else {
    py::dict none;
    items = get(get(element, K("processors"), none), which);
  }
  glue::Step step = glue::own_step(self, K("_parse_processor").ptr(), own.parse_processor.ptr());
  py::object records = step.own() ? parse_processor(py::reinterpret_borrow<py::object>(self), items,
                                                    py::reinterpret_borrow<py::object>(current))
                                  : reader_records::call(step.found, {items, current});
  if (truthy(records)) extend(out, records);
}

// self._parse_section(element, parent_dict=parent), its record then given an empty
// `processors` mapping (made with it when our own step makes it).
py::object section_of(py::handle self, py::handle element, py::handle parent) {
  glue::Step step = glue::own_step(self, K("_parse_section").ptr(), own.parse_section.ptr());
  if (step.own()) return section_record(self, element, parent, true);
  py::object record = reader_records::call_kw(step.found, {element}, {{K("parent_dict"), parent}});
  put(record, K("processors"), py::dict());
  return record;
}

// The task walk of `element` under `parent`, appended to `out`.
void flat_sections_into(py::handle self, py::handle element, py::handle parent, py::handle out) {
  NestingGuard level(" while reading sections");
  py::object current = py::reinterpret_borrow<py::object>(parent);
  if (!task_walk_container(element)) {
    current = section_of(self, element, parent);
    append(out, current);
  } else {
    put(current, K("processors"), py::dict());
  }
  flat_processors(self, element, K("pre"), current, out);
  py::object sections = get(element, K("sections"));
  if (truthy(sections)) {
    for_each_item(sections, [&](py::handle section) {
      glue::Step step = glue::own_step(self, K("_flat_sections").ptr(), own.flat_sections.ptr());
      if (step.own())
        flat_sections_into(self, section, current, out);
      else
        extend(out, reader_records::call_kw(step.found, {section}, {{K("parent_dict"), current}}));
    });
  }
  flat_processors(self, element, K("post"), current, out);
}

py::object flat_sections(py::object self, py::object element, py::object parent) {
  py::list out;
  flat_sections_into(self, element, parent, out);
  return out;
}

// The plugin walk of `element` under `parent`, appended to `out`.
void flat_plugin_sections_into(py::handle self, py::handle element, py::handle parent,
                               py::handle out) {
  NestingGuard level(" while reading plugin sections");
  py::object current = py::reinterpret_borrow<py::object>(parent);
  if (!plugin_walk_container(element)) {
    current = section_of(self, element, parent);
    append(out, current);
    flat_processors(self, element, K("pre"), current, out);
  }
  py::object sections = get(element, K("sections"));
  if (truthy(sections)) {
    for (py::handle section : sections) {
      glue::Step step =
          glue::own_step(self, K("_flat_plugin_sections").ptr(), own.flat_plugin_sections.ptr());
      if (step.own())
        flat_plugin_sections_into(self, section, current, out);
      else
        extend(out, reader_records::call_kw(step.found, {section}, {{K("parent_dict"), current}}));
    }
  }
  if (truthy(current)) flat_processors(self, element, K("post"), current, out);
}

py::object flat_plugin_sections(py::object self, py::object element, py::object parent) {
  py::list out;
  flat_plugin_sections_into(self, element, parent, out);
  return out;
}

}  // namespace

GLUE_MODULE(yaml_reader, m) {
  glue::init(m);
  py::object base =
      py::module_::import("torvane.log.commands.parser.base_parser").attr("BaseResultsParser");
  // The module's own imports, read per call so that tests and callers can replace them.
  m.attr("os") = py::module_::import("os");
  m.attr("re") = py::module_::import("re");
  m.attr("json") = py::module_::import("json");
  glue::json::remember_standard();
  m.attr("yaml") = py::module_::import("yaml");
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("futures") = py::module_::import("concurrent.futures");
  m.attr("partial") = py::module_::import("functools").attr("partial");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("BaseResultsParser") = base;

  glue::ClassBuilder b(m, "YamlResultParser", py::make_tuple(base));
  auto cls = b.ref();
  b.def("get_yaml_data", glue::fast(get_yaml_data));
  b.def("get_json_data", glue::fast(get_json_data));
  b.def_coroutine("parse", glue::fast([cls](py::object self) -> Task {
                    return parse(self, py::reinterpret_borrow<py::object>(cls->get()));
                  }));
  b.def("_parse_job_summary", parse_job_summary, py::arg("element"));
  b.def("_parse_job_info", parse_job_info, py::arg("root_element"));
  b.def("_parse_job", parse_job, py::arg("root_element"));
  b.def("_parse_job_plugins", parse_job_plugins, py::arg("element"));
  b.def("_parse_top_level_plugin", parse_top_level_plugin, py::arg("element"),
        py::arg("parent_dict") = py::none());
  b.def("_parse_script_info", parse_script_info, py::arg("script_element"));
  b.def("_parse_script", parse_script, py::arg("element"));
  b.def("_flat_plugin_sections", flat_plugin_sections, py::arg("element"),
        py::arg("parent_dict") = py::none());
  b.def("_flat_sections", flat_sections, py::arg("element"), py::arg("parent_dict") = py::none());
  b.def("_parse_section", parse_section, py::arg("element"), py::arg("parent_dict") = py::none());
  b.def("_parse_processor", parse_processor, py::arg("element"),
        py::arg("parent_dict") = py::none());
  b.def("_parse_summary", parse_summary, py::arg("element"));
  b.def_static("_parse_result_id", parse_result_id, py::arg("str_"));
  b.def_static("_process_runtime", process_runtime, py::arg("runtime"));
  b.def_static("_process_datetime", process_datetime, py::arg("dt"));
  py::object built = b.build();
  own = OwnSteps{
      step_function(built, "_process_datetime"), step_function(built, "_process_runtime"),
      step_function(built, "_parse_section"),    step_function(built, "_parse_processor"),
      step_function(built, "_flat_sections"),    step_function(built, "_flat_plugin_sections")};
}
