// YamlResultParser: the results reader for the framework's own results report ("results.json",
// else "results.yaml"). The report is loaded in a worker thread; the job information, the run's
// counters and the tasks with their flattened section trees are then built on the event loop,
// and the base reader indexes the sections.
//
// Every step is a method looked up on the reader when it is called, so a subclass or a patched
// step takes part in the walk; numbering, links and counters come from reader_records.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <span>
#include <tuple>

#include "glue/glue.hpp"
#include "glue/json.hpp"
#include "reader_records.hpp"

namespace py = pybind11;
using glue::Task;
using namespace reader_records;

#define K(text) READER_KEY(text)

namespace {

constexpr const char* kModule = "torvane.log.commands.parser.yaml_reader";

py::object global(const char* name) { return glue::mod(kModule).attr(name); }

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

// The reader's own compiled steps, as the class holds them: while a step is still one of these
// on the reader, the walk runs its C++ body directly (see is_own_step).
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
  if (is_own_step(self, K("_process_datetime"), own.process_datetime))
    return process_datetime(py::reinterpret_borrow<py::object>(value));
  return call_method(self, K("_process_datetime"), {value});
}

py::object runtime_of(py::handle self, py::handle value) {
  if (is_own_step(self, K("_process_runtime"), own.process_runtime))
    return py::reinterpret_borrow<py::object>(value);
  return call_method(self, K("_process_runtime"), {value});
}

// v.lower(). A text of the str type itself that is all ASCII is lowered here, as str.lower
// lowers it (only A to Z change, and the result is a new text); every other value is asked.
py::object str_lower(py::handle v) {
  PyObject* s = v.ptr();
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return call_method(v, K("lower"), {});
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
// while the lookup gives the very same object.
class LoweredType {
 public:
  explicit LoweredType(py::handle element) : element_(element) {}
  py::object read() { return item(element_, K("type")); }
  py::object lowered() {
    py::object type = read();
    if (!type.is(type_)) {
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
  if (glue::json::is_standard(global("json"))) {
    CollectorPause pause;
    if (py::object doc = glue::json::load_file(path)) return report_of(doc);
  }
  py::object doc = load_text_file(path, [](py::handle f) {
    CollectorPause pause;
    return global("json").attr("load")(f);
  });
  return report_of(doc);
}

py::object get_yaml_data(py::object self) {
  py::object path = child_path(self.attr("archive").attr("dir"), "results.yaml");
  return report_of(
      load_text_file(path, [](py::handle f) { return safe_yaml_load(global("yaml"), f); }));
}

Task parse(py::object self, py::object cls) {
  py::object loop = global("asyncio").attr("get_event_loop")();
  py::object pool = global("futures").attr("ThreadPoolExecutor")();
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
  py::object found = global("re").attr("search")(R"(\d{6,})", str_);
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
  put(meta, K("path"), global("os").attr("path").attr("dirname")(script));
  return meta;
}

// ---------------------------------------------------------------------------------------------
// Quiet walks
//
// Read step by step, a section costs some twenty-five lookups in its element (most of them of
// keys it lacks), one in its parent per link, and a check of five steps on the reader. While
// the walk is quiet (see quiet_mark: no Python code can have run), one pass over the element's
// items gives what those lookups give, and the steps found to be our own stay so. Each record
// below is made on its quiet path only when everything that path reads is plain: exact dicts
// whose keys are all exact str, values of the built-in types whose truth, format and release
// run no Python code, our own steps, and a reader number kept as an int in the reader's own
// dict. Anything else takes the plain path, which reads, checks and calls at each point.

// The keys that a walk reads from one kind of mapping, found by their text.
class KeySet {
 public:
  static constexpr size_t kMost = 32;

  KeySet(std::initializer_list<py::handle> keys) {
    table_.fill(-1);
    by_address_.fill(-1);
    for (py::handle key : keys) {
      const auto i = static_cast<int8_t>(keys_.size());
      keys_.push_back(key.ptr());
      const Py_hash_t hash = PyObject_Hash(key.ptr());
      hashes_.push_back(hash);
      size_t at = static_cast<size_t>(hash) & kMask;
      while (table_[at] >= 0) at = (at + 1) & kMask;
      table_[at] = i;
      at = slot_of(key.ptr());
      while (by_address_[at] >= 0) at = (at + 1) & kMask;
      by_address_[at] = i;
    }
  }
  size_t size() const { return keys_.size(); }

  // The place of `key` when it is one of the keys themselves (the JSON loader's keys are the
  // interpreter's interned texts, as ours are), else -1.
  int find_same(PyObject* key) const {
    for (size_t at = slot_of(key); by_address_[at] >= 0; at = (at + 1) & kMask)
      if (keys_[by_address_[at]] == key) return by_address_[at];
    return -1;
  }

  // The place of `key` (an exact str whose hash is `hash`), or -1.
  int find(PyObject* key, Py_hash_t hash) const {
    for (size_t at = static_cast<size_t>(hash) & kMask; table_[at] >= 0; at = (at + 1) & kMask) {
      const int i = table_[at];
      if (hashes_[i] == hash && (keys_[i] == key || same_text(keys_[i], key))) return i;
    }
    return -1;
  }

 private:
  static constexpr size_t kMask = 63;

  // Two exact str, in their canonical forms, are equal when their characters are.
  static bool same_text(PyObject* a, PyObject* b) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(b) < 0) {
      PyErr_Clear();
      return false;
    }
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
  }

  std::vector<PyObject*> keys_;
  std::vector<Py_hash_t> hashes_;
  static size_t slot_of(PyObject* key) { return (reinterpret_cast<uintptr_t>(key) >> 4) & kMask; }

  std::array<int8_t, kMask + 1> table_;       // by hash
  std::array<int8_t, kMask + 1> by_address_;  // by the key object's address
};

// The values of a KeySet's keys in an exact dict whose keys are all exact str, read in one pass
// and borrowed from it: they hold while the walk stays quiet.
class View {
 public:
  // False, with nothing read, when `mapping` is no such dict or the collector is on.
  bool read(PyObject* mapping, const KeySet& keys) {
    ok_ = false;
    if (!PyDict_CheckExact(mapping) || PyGC_IsEnabled()) return false;
    std::fill_n(at_.begin(), keys.size(), nullptr);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      if (const int same = keys.find_same(key); same >= 0) {
        at_[static_cast<size_t>(same)] = value;
        continue;
      }
      const Py_hash_t hash = PyObject_Hash(key);  // a str's, kept in it once made
      if (hash == -1) {
        PyErr_Clear();
        return false;
      }
      const int i = keys.find(key, hash);
      if (i >= 0) at_[static_cast<size_t>(i)] = value;
    }
    mark_ = quiet_mark();
    ok_ = true;
    return true;
  }
  bool fresh() const { return ok_ && still_quiet(mark_); }
  PyObject* operator[](int i) const { return at_[static_cast<size_t>(i)]; }

 private:
  std::array<PyObject*, KeySet::kMost> at_;
  uint64_t mark_ = 0;
  bool ok_ = false;
};

py::object borrowed(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// A value whose truth, format (with an empty spec) and release run no Python code: None and
// the exact bool, int, float and str, and a naive date-time of the exact type.
bool is_leaf(PyObject* v) {
  if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
      PyFloat_CheckExact(v))
    return true;
  return is_naive_datetime(v);
}

// A value whose truth runs no Python code.
bool has_plain_truth(PyObject* v) {
  return is_leaf(v) || PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v);
}

// bool(v) of a value with has_plain_truth.
bool plain_truth(PyObject* v) { return PyObject_IsTrue(v) == 1; }

// A date-time value that our _process_datetime reads without Python code: anything but an
// aware date-time or one of a subclass (whose isoformat may be Python code).
bool has_plain_datetime(PyObject* v) { return !is_datetime(v) || is_naive_datetime(v); }

// A dict of exact str keys and leaf values: made and let go without Python code.
bool is_leaf_dict(PyObject* v) {
  if (!PyDict_CheckExact(v)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(v, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key) || !is_leaf(value)) return false;
  return true;
}

// What a walk knows of its reader while it stays quiet: that every step it runs is our own,
// and the reader's own dict, when `_sequence_number` is read and written there as a plain
// attribute would be.
class Walk {
 public:
  explicit Walk(py::handle self) : self_(self) {}
  py::handle self() const { return self_; }

  // True while quiet when _process_datetime, _process_runtime, _parse_section,
  // _parse_processor and _flat_sections are all our own; found anew once anything ran.
  bool own_steps() {
    if (!known_ || !still_quiet(mark_)) refresh();
    return own_;
  }

  // True when own_steps() and the next number is taken without Python code: see take_number.
  bool number_is_plain() {
    if (!own_steps() || !numbers_) return false;
    PyObject* n = PyDict_GetItemWithError(numbers_.ptr(), K("_sequence_number").ptr());
    if (!n) {
      PyErr_Clear();
      return false;
    }
    if (!PyLong_CheckExact(n)) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (overflow || (value == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    return value < LLONG_MAX;
  }

  // reader._sequence_number += 1, when number_is_plain().
  py::object take_number() {
    PyObject* n = PyDict_GetItemWithError(numbers_.ptr(), K("_sequence_number").ptr());
    py::object next =
        py::reinterpret_steal<py::object>(PyLong_FromLongLong(PyLong_AsLongLong(n) + 1));
    if (!next || PyDict_SetItem(numbers_.ptr(), K("_sequence_number").ptr(), next.ptr()) < 0)
      throw py::error_already_set();
    return next;
  }

 private:
  void refresh() {
    known_ = own_ = false;
    numbers_ = py::object();
    if (PyGC_IsEnabled()) return;
    const uint64_t before = quiet_mark();
    const bool own_all = is_own_step(self_, K("_process_datetime"), own.process_datetime) &&
                         is_own_step(self_, K("_process_runtime"), own.process_runtime) &&
                         is_own_step(self_, K("_parse_section"), own.parse_section) &&
                         is_own_step(self_, K("_parse_processor"), own.parse_processor) &&
                         is_own_step(self_, K("_flat_sections"), own.flat_sections);
    if (own_all) numbers_ = plain_numbers();
    if (quiet_mark() != before) return;  // a lookup may have run Python code: nothing is kept
    mark_ = before;
    known_ = true;
    own_ = own_all;
  }

  // The reader's own dict, when `_sequence_number` is an attribute that the generic lookup
  // finds there, no class attribute of that name coming first.
  py::object plain_numbers() {
    PyTypeObject* type = Py_TYPE(self_.ptr());
    auto* type_object = reinterpret_cast<PyObject*>(type);
    if (!Py_IS_TYPE(type_object, &PyType_Type) ||
        PyType_GetSlot(type, Py_tp_getattro) != reinterpret_cast<void*>(PyObject_GenericGetAttr) ||
        PyType_GetSlot(type, Py_tp_setattro) != reinterpret_cast<void*>(PyObject_GenericSetAttr))
      return {};
    PyObject* in_class = PyObject_GetAttr(type_object, K("_sequence_number").ptr());
    if (in_class) {
      Py_DECREF(in_class);
      lose_quiet();  // a descriptor's __get__ may have run
      return {};
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* dict = PyObject_GenericGetDict(self_.ptr(), nullptr);
    if (!dict) {
      PyErr_Clear();
      return {};
    }
    return py::reinterpret_steal<py::object>(dict);
  }

  py::handle self_;
  py::object numbers_;
  uint64_t mark_ = 0;
  bool known_ = false, own_ = false;
};

// The fields of a parent record that its children take, borrowed from it while quiet: of None
// (no parent), of an exact dict read in one pass, or of a record just made on the quiet path.
struct Links {
  enum : int { kParents, kNumber, kId, kFullid, kProcessors };
  PyObject* record = nullptr;  // null for None
  PyObject* at[5] = {};
  uint64_t mark = 0;
  bool known = false;

  static Links of(py::handle parent) {
    Links links;
    if (parent.is_none()) {
      links.mark = quiet_mark();
      links.known = true;
      return links;
    }
    static const KeySet keys{K("parents"), K("sequence_number"), K("id"), K("fullid"),
                             K("processors")};
    View view;
    if (!view.read(parent.ptr(), keys)) return links;
    links.record = parent.ptr();
    for (int i = 0; i < 5; ++i) links.at[i] = view[i];
    links.mark = quiet_mark();
    links.known = true;
    return links;
  }
  bool fresh() const { return known && still_quiet(mark); }
  bool truth() const { return record && PyDict_GET_SIZE(record) > 0; }
  // The parent's number, when the parent is numbered (is_numbered_parent), else null; false
  // when that cannot be told without Python code.
  bool numbered(PyObject*& number) const {
    number = nullptr;
    if (!truth() || !at[kNumber]) return true;
    if (!has_plain_truth(at[kNumber])) return false;
    if (plain_truth(at[kNumber])) number = at[kNumber];
    return true;
  }
};

// Links can give everything that a child of `links` reads from its parent, quietly: its
// numbering links (with the parent's `parents` an exact list) and, when `dotted`, its fullid.
bool links_are_plain(const Links& links, bool dotted) {
  if (!links.fresh()) return false;
  if (!links.truth()) return true;
  PyObject* number;
  if (!links.numbered(number)) return false;
  if (number && (!links.at[Links::kParents] || !PyList_CheckExact(links.at[Links::kParents])))
    return false;
  return !dotted || (links.at[Links::kFullid] && is_leaf(links.at[Links::kFullid]));
}

// ---------------------------------------------------------------------------------------------
// Section and processor records

// The fields of a new record in their order, with the bits of its shape (see RecordShapes).
class Fields {
 public:
  static constexpr size_t kMost = 32;
  unsigned shape = 0;

  // Appends `key: value`; returns its place, for set().
  size_t add(py::handle key, py::object value) {
    keys_[n_] = key.ptr();
    values_[n_] = std::move(value);
    return n_++;
  }
  void set(size_t at, py::object value) { values_[at] = std::move(value); }
  py::dict make(RecordShapes& shapes) {
    std::array<PyObject*, kMost> values;
    for (size_t i = 0; i < n_; ++i) values[i] = values_[i].ptr();
    return shapes.make(shape, std::span(keys_.data(), n_), std::span(values.data(), n_));
  }

 private:
  std::array<PyObject*, kMost> keys_;
  std::array<py::object, kMost> values_;
  size_t n_ = 0;
};

// The keys that the walks read from a section element, and from its result, logs and xref
// mappings.
enum ElementKey : int {
  eResult,
  eLogs,
  eXref,
  eStart,
  eStop,
  eRuntime,
  eDescription,
  eDetails,
  eExtra,
  eType,
  eName,
  eId,
  eTestcaseType,
  eFullid,
  eProcessors,
  eSections
};
const KeySet& element_keys() {
  static const KeySet keys{K("result"),        K("logs"),    K("xref"),        K("starttime"),
                           K("stoptime"),      K("runtime"), K("description"), K("details"),
                           K("extra"),         K("type"),    K("name"),        K("id"),
                           K("testcase_type"), K("fullid"),  K("processors"),  K("sections")};
  return keys;
}
enum InnerKey : int { iValue, iReason, iData, iFile, iBegin, iSize, iLine, iSourceHash, iGit };
const KeySet& inner_keys() {
  static const KeySet keys{K("value"), K("reason"), K("data"),        K("file"), K("begin"),
                           K("size"),  K("line"),   K("source_hash"), K("git")};
  return keys;
}
enum Inner : int { kResult, kLogs, kXref };

[[noreturn]] void missing(py::handle key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw py::error_already_set();
}

py::object zero() { return py::int_(0); }
py::object minus_one() { return py::int_(-1); }

// The steps and parent links of a record, as the plain steps take them: each lookup, check and
// call at its point.
class PlainSteps {
 public:
  PlainSteps(py::handle self, py::handle parent) : self_(self), parent_(parent) {}
  py::object datetime(py::handle v) { return datetime_of(self_, v); }
  py::object runtime(py::handle v) { return runtime_of(self_, v); }
  bool parent_truth() { return truthy(parent_); }
  py::object parent_id() { return reader_records::get(parent_, K("id")); }
  py::object dotted(py::handle section_id) { return dotted_fullid(parent_, section_id); }
  py::object number() { return next_sequence_number(self_); }

 protected:
  py::handle self_, parent_;
};

// The same from our own steps, the walk's number and the parent's links, for a record whose
// reads are all plain.
class QuietSteps {
 public:
  QuietSteps(Walk& walk, const Links& parent) : walk_(walk), parent_(parent) {}
  py::object datetime(py::handle v) { return process_datetime(borrowed(v.ptr())); }
  py::object runtime(py::handle v) { return borrowed(v.ptr()); }
  bool parent_truth() { return parent_.truth(); }
  py::object parent_id() {
    return borrowed(parent_.at[Links::kId] ? parent_.at[Links::kId] : Py_None);
  }
  py::object dotted(py::handle section_id) {
    return dotted_text(parent_.at[Links::kFullid], section_id);
  }
  py::object number() { return walk_.take_number(); }

 protected:
  Walk& walk_;
  const Links& parent_;
};

// A section record's reads, as the plain step makes them.
class PlainSection : public PlainSteps {
 public:
  PlainSection(py::handle self, py::handle element, py::handle parent)
      : PlainSteps(self, parent), element_(element) {}
  py::object get(int, py::handle key, py::handle fallback) {
    return reader_records::get(element_, key, fallback);
  }
  py::object item(int, py::handle key) { return reader_records::item(element_, key); }
  bool has_xref() { return !PyDict_CheckExact(element_.ptr()) || has(element_, K("xref")); }
  py::object inner(Inner, py::handle mapping, int, py::handle key, py::handle fallback) {
    return reader_records::get(mapping, key, fallback);
  }
  py::object inner_item(Inner, py::handle mapping, int, py::handle key) {
    return reader_records::item(mapping, key);
  }
  bool truth(py::handle v) { return truthy(v); }
  py::object parents() { return ancestors_if_numbered(parent_); }

 private:
  py::handle element_;
};

// The same reads from one pass over the element and its mappings, with the parent's links and
// our own steps: for an element that section_is_plain passed.
class QuietSection : public QuietSteps {
 public:
  QuietSection(Walk& walk, const View& element, const View (&inner)[3], const Links& parent)
      : QuietSteps(walk, parent), element_(element), inner_(inner) {}
  py::object get(int i, py::handle, py::handle fallback) {
    return borrowed(element_[i] ? element_[i] : fallback.ptr());
  }
  py::object item(int i, py::handle key) {
    if (!element_[i]) missing(key);
    return borrowed(element_[i]);
  }
  bool has_xref() { return element_[eXref] != nullptr; }
  py::object inner(Inner which, py::handle, int i, py::handle, py::handle fallback) {
    PyObject* v = inner_[which][i];
    return borrowed(v ? v : fallback.ptr());
  }
  py::object inner_item(Inner which, py::handle, int i, py::handle key) {
    PyObject* v = inner_[which][i];
    if (!v) missing(key);
    return borrowed(v);
  }
  bool truth(py::handle v) { return plain_truth(v.ptr()); }
  py::object parents() {
    PyObject* number;
    parent_.numbered(number);
    if (!number) return py::list();
    return joined_ancestors(parent_.at[Links::kParents], number);
  }

 private:
  const View& element_;
  const View (&inner_)[3];
};

// True when QuietSection reads the element `element` (a fresh View) as PlainSection would,
// running no Python code; reads its inner mappings into `inner`.
bool section_is_plain(Walk& walk, const View& element, View (&inner)[3], const Links& parent) {
  if (!element.fresh() || !walk.number_is_plain()) return false;
  for (int i : {eStart, eStop, eRuntime, eType, eName})
    if (!element[i]) return false;
  if (!PyUnicode_CheckExact(element[eType]) || !has_plain_datetime(element[eStart]) ||
      !has_plain_datetime(element[eStop]))
    return false;
  for (int i : {eResult, eLogs, eXref, eTestcaseType, eFullid})
    if (element[i] && !has_plain_truth(element[i])) return false;
  if (PyObject* result = element[eResult])
    if (PyDict_CheckExact(result) && !inner[kResult].read(result, inner_keys())) return false;
  if (PyObject* logs = element[eLogs])
    if (PyDict_CheckExact(logs) && plain_truth(logs) &&
        (!inner[kLogs].read(logs, inner_keys()) || !inner[kLogs][iFile]))
      return false;
  if (PyObject* xref = element[eXref]) {
    // Its references are looked up in it whatever it is: only an exact dict gives them quietly.
    if (!inner[kXref].read(xref, inner_keys())) return false;
    for (int i : {iSourceHash, iGit})
      if (inner[kXref][i] && !has_plain_truth(inner[kXref][i])) return false;
  }
  const bool dotted = !(element[eFullid] && plain_truth(element[eFullid]));
  if (!links_are_plain(parent, dotted)) return false;
  return !(dotted && parent.truth()) || is_leaf(element[eId] ? element[eId] : element[eName]);
}

RecordShapes section_shapes;

// A section record. Every value is read as the step reads it, in the same order, and the record
// made once they all are: what can fail fails at the same point, and no record escapes half
// made. With `with_processors`, the record ends with the empty `processors` mapping that the
// walks give every section record of their own. `made` takes the record's links.
template <class In>
py::dict section_body(In& in, bool with_processors, Links& made) {
  Fields r;
  py::object result = in.get(eResult, K("result"), py::none());
  if (in.truth(result) && is_dict(result)) {
    r.add(K("result"), in.inner(kResult, result, iValue, K("value"), blank()));
    r.add(K("result_reason"), in.inner(kResult, result, iReason, K("reason"), py::none()));
    r.add(K("result_data"), in.inner(kResult, result, iData, K("data"), py::none()));
    r.shape |= 1u;
  } else {
    r.add(K("result"), blank());
  }
  py::object logs = in.get(eLogs, K("logs"), py::none());
  if (in.truth(logs) && is_dict(logs)) {
    r.add(K("log_file"), in.inner_item(kLogs, logs, iFile, K("file")));
    r.add(K("log_start"), in.inner(kLogs, logs, iBegin, K("begin"), zero()));
    r.add(K("log_size"), in.inner(kLogs, logs, iSize, K("size"), minus_one()));
    r.shape |= 2u;
  }
  py::object xref = in.get(eXref, K("xref"), py::none());
  if (in.truth(xref) && is_dict(xref)) {
    r.add(K("source_file"), in.inner(kXref, xref, iFile, K("file"), blank()));
    r.add(K("source_line"), in.inner(kXref, xref, iLine, K("line"), zero()));
    r.shape |= 4u;
  }
  // An element without `xref` looks its references up in a new empty mapping: nothing found.
  if (in.has_xref()) {
    py::dict empty;
    const std::tuple<py::handle, int, py::handle, unsigned> source_refs[] = {
        {K("source_hash"), iSourceHash, K("source_hash"), 8u},
        {K("git"), iGit, K("git_info"), 16u}};
    for (auto [from, at, to, bit] : source_refs) {
      py::object refs = in.get(eXref, K("xref"), empty);
      if (in.truth(in.inner(kXref, refs, at, from, py::none()))) {
        r.add(to, in.inner_item(kXref, refs, at, from));
        r.shape |= bit;
      }
    }
  }
  r.add(K("start_time"), in.datetime(in.item(eStart, K("starttime"))));
  r.add(K("stop_time"), in.datetime(in.item(eStop, K("stoptime"))));
  r.add(K("run_time"), in.runtime(in.item(eRuntime, K("runtime"))));
  r.add(K("description"), in.get(eDescription, K("description"), blank()));
  py::object parents = in.parents();
  r.add(K("parents"), parents);
  r.add(K("details"), in.get(eDetails, K("details"), py::none()));
  r.add(K("extra"), in.get(eExtra, K("extra"), py::none()));
  py::object section_type = str_lower(in.item(eType, K("type")));
  r.add(K("section_type"), section_type);
  py::object name = in.item(eName, K("name"));
  py::object section_id = in.get(eId, K("id"), name);
  r.add(K("section_id"), section_id);
  r.add(K("section_name"), in.item(eName, K("name")));
  if (equal(section_type, K("testcase")) &&
      in.truth(in.get(eTestcaseType, K("testcase_type"), py::none()))) {
    r.add(K("testcase_type"), in.item(eTestcaseType, K("testcase_type")));
    r.shape |= 32u;
  }
  py::object fullid = in.get(eFullid, K("fullid"), blank());
  const size_t fullid_at = r.add(K("fullid"), fullid);
  py::object parent_id;
  if (in.parent_truth()) {
    r.add(K("parent_id"), in.parent_id());
    r.shape |= 64u;
    if (!in.truth(fullid)) {
      fullid = in.dotted(section_id);
      r.set(fullid_at, fullid);
    }
  }
  py::object number = in.number();
  r.add(K("sequence_number"), number);
  py::object id = decimal_text(number);
  r.add(K("id"), id);
  py::object processors;
  if (with_processors) {
    processors = py::dict();
    r.add(K("processors"), processors);
    r.shape |= 128u;
  }
  py::dict record = r.make(section_shapes);
  made = Links{};
  made.record = record.ptr();
  made.at[Links::kParents] = parents.ptr();
  made.at[Links::kNumber] = number.ptr();
  made.at[Links::kId] = id.ptr();
  made.at[Links::kFullid] = fullid.ptr();
  made.at[Links::kProcessors] = processors.ptr();
  return record;
}

// A section record, on the quiet path when `walk` and `element` allow it. `made` takes the
// record's links, which hold from its return while the walk stays quiet.
py::dict section_record(Walk* walk, py::handle self, py::handle element, const View* view,
                        py::handle parent, const Links& links, bool with_processors, Links& made) {
  View inner[3];
  py::dict record;
  if (walk && view && walk->own_steps() && section_is_plain(*walk, *view, inner, links)) {
    QuietSection in(*walk, *view, inner, links);
    record = section_body(in, with_processors, made);
  } else {
    lose_quiet();
    PlainSection in(self, element, parent);
    record = section_body(in, with_processors, made);
    lose_quiet();
  }
  made.mark = quiet_mark();
  made.known = true;
  return record;
}

py::object parse_section(py::object self, py::object element, py::object parent) {
  lose_quiet();
  Walk walk(self);
  View view;
  view.read(element.ptr(), element_keys());
  Links links = Links::of(parent);
  Links made;
  return section_record(&walk, self, element, &view, parent, links, false, made);
}

// The keys of a processor item that our _parse_processor reads, moves or overwrites.
enum ItemKey : int {
  pStart,
  pStop,
  pRuntime,
  pLogs,
  pResult,
  pType,
  pName,
  pId,
  pFullid,
  pStartTime,
  pStopTime,
  pRunTime,
  pLogFile,
  pLogStart,
  pLogSize,
  pParentId,
  pParents,
  pResultReason,
  pResultData,
  pSectionType,
  pSectionName,
  pSectionId,
  pSequenceNumber
};
const KeySet& item_keys() {
  static const KeySet keys{
      K("starttime"),    K("stoptime"),      K("runtime"),        K("logs"),
      K("result"),       K("type"),          K("name"),           K("id"),
      K("fullid"),       K("start_time"),    K("stop_time"),      K("run_time"),
      K("log_file"),     K("log_start"),     K("log_size"),       K("parent_id"),
      K("parents"),      K("result_reason"), K("result_data"),    K("section_type"),
      K("section_name"), K("section_id"),    K("sequence_number")};
  return keys;
}

class PlainItem : public PlainSteps {
 public:
  using PlainSteps::PlainSteps;
  bool numbered_parent() { return is_numbered_parent(parent_); }
  py::object parents() { return ancestors(parent_); }
};

class QuietItem : public QuietSteps {
 public:
  using QuietSteps::QuietSteps;
  bool numbered_parent() {
    parent_.numbered(number_);
    return number_ != nullptr;
  }
  py::object parents() { return joined_ancestors(parent_.at[Links::kParents], number_); }

 private:
  PyObject* number_ = nullptr;
};

// True when QuietItem and the mapping helpers rewrite the item `p` (read into `view`) as the
// plain step would, running no Python code: every value that the step reads, moves, or drops
// is a leaf (its logs and result may be dicts of leaves), and its parent's links serve.
bool item_is_plain(Walk& walk, View& view, py::handle p, const Links& parent) {
  if (!view.read(p.ptr(), item_keys()) || !walk.number_is_plain()) return false;
  for (int i = 0; i <= pSequenceNumber; ++i)
    if (PyObject* v = view[i];
        v && !is_leaf(v) && !((i == pLogs || i == pResult) && is_leaf_dict(v)))
      return false;
  if (view[pType] && !PyUnicode_CheckExact(view[pType])) return false;
  if (PyObject* logs = view[pLogs]; logs && PyDict_CheckExact(logs) && PyDict_GET_SIZE(logs) > 0) {
    PyObject* file = PyDict_GetItemWithError(logs, K("file").ptr());  // keys all exact str
    if (!file) {
      PyErr_Clear();
      return false;
    }
  }
  return links_are_plain(parent, !(view[pFullid] && plain_truth(view[pFullid])));
}

// Our _parse_processor's rewrite of one processor item `p`, in place.
template <class In>
void item_body(In& in, py::handle p) {
  put(p, K("start_time"), in.datetime(pop(p, K("starttime"), blank())));
  put(p, K("stop_time"), in.datetime(pop(p, K("stoptime"), blank())));
  put(p, K("run_time"), in.runtime(pop(p, K("runtime"), blank())));
  py::object logs = get(p, K("logs"));
  if (truthy(logs) && is_dict(logs)) {
    put(p, K("log_file"), item(logs, K("file")));
    put(p, K("log_start"), get(logs, K("begin"), zero()));
    put(p, K("log_size"), get(logs, K("size"), minus_one()));
    remove(p, K("logs"));
  }
  if (in.numbered_parent()) {
    put(p, K("parent_id"), in.parent_id());
    put(p, K("parents"), in.parents());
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
  put_number(p, in.number());
  put(p, K("fullid"), get(p, K("fullid"), blank()));
  if (in.parent_truth() && !truthy(item(p, K("fullid"))))
    put(p, K("fullid"), in.dotted(item(p, K("section_id"))));
}

// Links of `parent` that hold now: `links` while fresh, else read anew.
Links& fresh_links(Links& links, py::handle parent) {
  if (!links.fresh()) links = Links::of(parent);
  return links;
}

// Our own _parse_processor's loop over the truthy `items`, rewriting each in place.
void items_into(Walk& walk, py::handle items, py::handle parent, Links& links) {
  auto one = [&](py::handle p) {
    View view;
    if (walk.own_steps() && item_is_plain(walk, view, p, fresh_links(links, parent))) {
      QuietItem in(walk, links);
      item_body(in, p);
      return;
    }
    lose_quiet();
    PlainItem in(walk.self(), parent);
    item_body(in, p);
    lose_quiet();
  };
  if (PyList_CheckExact(items.ptr())) {
    // As the list's iterator goes: by place, while the place is inside the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
      one(borrowed(PyList_GET_ITEM(items.ptr(), i)));
    return;
  }
  lose_quiet();
  for (py::handle p : items) {
    lose_quiet();
    one(p);
  }
}

py::object parse_processor(py::object self, py::object element, py::object parent) {
  if (!truthy(element)) return py::dict();
  lose_quiet();
  Walk walk(self);
  Links links = Links::of(parent);
  items_into(walk, element, parent, links);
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

// task_walk_container of an element whose type is the exact str `type`, read once.
bool plain_task_container(PyObject* type) {
  py::handle t(type);
  if (equal(t, K("Task"))) return true;
  py::object lowered = str_lower(t);
  for (py::handle container : {K("prejobplugin"), K("postjobplugin"), K("standalone")})
    if (equal(lowered, container)) return true;
  return false;
}

// bool(v), quietly where v's truth runs no Python code.
bool truth_of(py::handle v) {
  if (has_plain_truth(v.ptr())) return plain_truth(v.ptr());
  lose_quiet();
  return truthy(v);
}

// The processor records of `element`'s `pre` or `post` list under `current`, appended to `out`.
// `view` is the element's, `links` those of `current`.
void flat_processors(Walk& walk, py::handle element, const View& view, py::handle which,
                     py::handle current, Links& links, py::handle out) {
  // element.get("processors", {}).get(which): most elements have no processors, and the lookup
  // in a new empty mapping gives None.
  py::object items;
  if (view.fresh()) {
    PyObject* processors = view[eProcessors];
    static const KeySet pre_post{K("pre"), K("post")};
    View lists;
    if (!processors) {
      items = py::none();
    } else if (lists.read(processors, pre_post)) {
      PyObject* found = lists[which.is(K("pre")) ? 0 : 1];
      items = borrowed(found ? found : Py_None);
    } else {
      lose_quiet();
      items = get(processors, which);
    }
  } else {
    lose_quiet();
    PyObject* processors = nullptr;
    if (PyDict_CheckExact(element.ptr())) {
      processors = PyDict_GetItemWithError(element.ptr(), K("processors").ptr());
      if (!processors && PyErr_Occurred()) throw py::error_already_set();
    }
    if (processors) {
      items = get(processors, which);
    } else if (PyDict_CheckExact(element.ptr())) {
      items = py::none();
    } else {
      py::dict none;
      items = get(get(element, K("processors"), none), which);
    }
  }
  py::handle self = walk.self();
  if (walk.own_steps() || is_own_step(self, K("_parse_processor"), own.parse_processor)) {
    // Our own step returns an empty mapping for no items and the very list otherwise.
    if (!has_plain_truth(items.ptr())) {
      lose_quiet();
      if (truthy(items))
        extend(out, parse_processor(py::reinterpret_borrow<py::object>(self), items,
                                    py::reinterpret_borrow<py::object>(current)));
      lose_quiet();
      return;
    }
    if (!plain_truth(items.ptr())) return;
    items_into(walk, items, current, links);
    if (!PyList_CheckExact(items.ptr())) lose_quiet();
    extend(out, items);
    return;
  }
  py::object records = call_method(self, K("_parse_processor"), {items, current});
  if (truthy(records)) extend(out, records);
  lose_quiet();
}

// The task walk of `element` under `parent` (whose links are `parent_links`), appended to `out`.
void flat_sections_into(Walk& walk, py::handle element, py::handle parent, Links& parent_links,
                        py::handle out) {
  NestingGuard level(" while reading sections");
  py::handle self = walk.self();
  View view;
  view.read(element.ptr(), element_keys());
  bool container;
  if (view.fresh() && view[eType] && PyUnicode_CheckExact(view[eType])) {
    container = plain_task_container(view[eType]);
  } else {
    lose_quiet();
    container = task_walk_container(element);
  }
  py::object current = py::reinterpret_borrow<py::object>(parent);
  Links own_links;
  Links* links = &parent_links;
  if (!container) {
    if (walk.own_steps() || is_own_step(self, K("_parse_section"), own.parse_section)) {
      current = section_record(&walk, self, element, &view, parent,
                               fresh_links(parent_links, parent), true, own_links);
    } else {
      current = call_method_kw(self, K("_parse_section"), {element}, K("parent_dict"), parent);
      put(current, K("processors"), py::dict());
      lose_quiet();
    }
    links = &own_links;
    append(out, current);
  } else if (fresh_links(parent_links, parent).fresh() && parent_links.record &&
             (!parent_links.at[Links::kProcessors] ||
              (PyDict_CheckExact(parent_links.at[Links::kProcessors]) &&
               PyDict_GET_SIZE(parent_links.at[Links::kProcessors]) == 0))) {
    // A record of exact str keys, whose processors mapping (if any) is an empty dict: let go
    // without Python code.
    py::dict processors;
    put(current, K("processors"), processors);
    parent_links.at[Links::kProcessors] = processors.ptr();
  } else {
    lose_quiet();
    put(current, K("processors"), py::dict());
    lose_quiet();
  }
  flat_processors(walk, element, view, K("pre"), current, *links, out);
  py::object sections;
  if (view.fresh()) {
    sections = borrowed(view[eSections] ? view[eSections] : Py_None);
  } else {
    lose_quiet();
    sections = get(element, K("sections"));
  }
  if (truth_of(sections)) {
    auto one = [&](py::handle section) {
      if (walk.own_steps() || is_own_step(self, K("_flat_sections"), own.flat_sections)) {
        flat_sections_into(walk, section, current, fresh_links(*links, current), out);
      } else {
        extend(out,
               call_method_kw(self, K("_flat_sections"), {section}, K("parent_dict"), current));
        lose_quiet();
      }
    };
    if (PyList_CheckExact(sections.ptr())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sections.ptr()); ++i)
        one(borrowed(PyList_GET_ITEM(sections.ptr(), i)));
    } else {
      lose_quiet();
      for (py::handle section : sections) {
        lose_quiet();
        one(section);
      }
    }
  }
  flat_processors(walk, element, view, K("post"), current, fresh_links(*links, current), out);
}

py::object flat_sections(py::object self, py::object element, py::object parent) {
  lose_quiet();
  py::list out;
  Walk walk(self);
  Links links = Links::of(parent);
  flat_sections_into(walk, element, parent, links, out);
  return out;
}

// self._parse_section(element, parent_dict=parent), its record then given an empty
// `processors` mapping (made with it when our own step makes it), for the plugin walk.
py::object section_of(py::handle self, py::handle element, py::handle parent) {
  if (is_own_step(self, K("_parse_section"), own.parse_section)) {
    Links made;
    return section_record(nullptr, self, element, nullptr, parent, Links{}, true, made);
  }
  py::object record =
      call_method_kw(self, K("_parse_section"), {element}, K("parent_dict"), parent);
  put(record, K("processors"), py::dict());
  lose_quiet();
  return record;
}

// The plugin walk of `element` under `parent`, appended to `out`.
void flat_plugin_sections_into(py::handle self, py::handle element, py::handle parent,
                               py::handle out) {
  NestingGuard level(" while reading plugin sections");
  py::object current = py::reinterpret_borrow<py::object>(parent);
  Links links;  // read when needed
  const View unread{};
  if (!plugin_walk_container(element)) {
    lose_quiet();
    current = section_of(self, element, parent);
    append(out, current);
    lose_quiet();
    Walk walk(self);
    flat_processors(walk, element, unread, K("pre"), current, links, out);
  }
  py::object sections = get(element, K("sections"));
  if (truthy(sections)) {
    for (py::handle section : sections) {
      if (is_own_step(self, K("_flat_plugin_sections"), own.flat_plugin_sections))
        flat_plugin_sections_into(self, section, current, out);
      else
        extend(out, call_method_kw(self, K("_flat_plugin_sections"), {section}, K("parent_dict"),
                                   current));
    }
  }
  if (truthy(current)) {
    lose_quiet();
    Walk walk(self);
    flat_processors(walk, element, unread, K("post"), current, links, out);
  }
}

py::object flat_plugin_sections(py::object self, py::object element, py::object parent) {
  py::list out;
  flat_plugin_sections_into(self, element, parent, out);
  return out;
}

}  // namespace

PYBIND11_MODULE(yaml_reader, m) {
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
