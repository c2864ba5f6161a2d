// RobotReader: the results reader for Robot Framework output ("output.xml", the format that
// Robot Framework writes with --legacyoutput and wrote before version 7). Each top-level suite
// becomes a task whose sections are the suite, its tests and the tests' documented keywords; the
// section log view later finds their messages in the same file again (_base_reader_core).
//
// The file is parsed by lxml in a worker thread, with entity resolution, DTD loading and network
// access off. libxml2's default depth limit (256) is below what Robot Framework itself writes
// for deeply nested keywords, so its larger limits are taken (huge_tree: 2048 levels); entity
// amplification stays bounded, and a document nested deeper still fails as a parse error, which
// the archive turns into "try the next reader". The walk is fixed-depth (suite, test, keyword),
// so nothing here recurses along the document.
//
// Every step is a method looked up on the reader when it is called. The walk reads status
// times, names and documentation straight from the elements while the reader's own `_get_attrib`
// and `_get_text` are in place (the XPath queries they make are the costly part of a large run);
// a subclass or a patched query method makes the walk call it instead. Robot time stamps are
// read in C++ where their spelling is strict and by the interpreter's strptime otherwise.
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glue/calls.hpp"
#include "glue/glue.hpp"
#include "reader_records.hpp"
#include "robot_time.hpp"

namespace py = pybind11;
using glue::Task;
using namespace reader_records;

#define K(text) READER_KEY(text)

namespace {

constexpr const char* kModule = "torvane.log.commands.parser.robot_reader";
constexpr const char* kTimeFormat = "%Y%m%d %H:%M:%S.%f";

using glue::steal;

py::str blank() { return py::str(""); }

// The class's own query methods, kept for the "is ours still in place" test of the walk
// (glue::own_step; step_function holds them for the life of the process).
py::handle own_get_attrib;
py::handle own_get_text;

// ---------------------------------------------------------------------------------------------
// Arguments

// Binds a method's vectorcall arguments (args[0] is the reader) to its named parameters, as the
// interpreter binds `def m(self, a, b=..., ...)`, with the interpreter's TypeError wording.
// The walk calls its steps a few hundred thousand times on a large run; pybind11's dispatcher
// (argument tuples, keyword dicts) would cost more than the steps.
template <size_t N>
class Params {
 public:
  // defaults[i] left empty: parameter i is required; required ones come first.
  Params(std::string qualname, std::array<const char*, N> names,
         std::array<py::object, N> defaults = {})
      : qualname_(std::move(qualname)), names_(names), defaults_(std::move(defaults)) {
    while (required_ < N && !defaults_[required_]) ++required_;
  }

  std::array<py::handle, N> bind(PyObject* const* args, size_t nargs, PyObject* kwnames) const {
    std::array<py::handle, N> out{};
    if (nargs == 0) fail("missing 1 required positional argument: 'self'");
    const size_t positional = nargs - 1;
    if (positional > N) too_many(positional, kwnames);
    for (size_t i = 0; i < positional; ++i) out[i] = args[1 + i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      size_t j = index_of(key);
      if (j == N) {
        if (PyUnicode_CompareWithASCIIString(key, "self") == 0)
          fail("got multiple values for argument 'self'");
        fail("got an unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
      }
      if (out[j]) fail(std::string("got multiple values for argument '") + names_[j] + "'");
      out[j] = args[nargs + k];
    }
    std::vector<const char*> missing;
    for (size_t j = 0; j < N; ++j) {
      if (out[j]) continue;
      if (defaults_[j])
        out[j] = defaults_[j];
      else
        missing.push_back(names_[j]);
    }
    if (!missing.empty()) fail_missing(missing);
    return out;
  }

 private:
  size_t index_of(PyObject* key) const {
    for (size_t j = 0; j < N; ++j)
      if (PyUnicode_CompareWithASCIIString(key, names_[j]) == 0) return j;
    return N;
  }

  [[noreturn]] void fail(const std::string& what) const {
    glue::raise(PyExc_TypeError, qualname_ + "() " + what);
  }

  [[noreturn]] void too_many(size_t positional, PyObject* kwnames) const {
    (void)kwnames;
    const size_t lo = 1 + required_, hi = 1 + N, given = 1 + positional;
    std::string takes =
        lo == hi
            ? std::to_string(hi) + " positional argument" + (hi == 1 ? "" : "s")
            : "from " + std::to_string(lo) + " to " + std::to_string(hi) + " positional arguments";
    fail("takes " + takes + " but " + std::to_string(given) + (given == 1 ? " was" : " were") +
         " given");
  }

  [[noreturn]] void fail_missing(const std::vector<const char*>& missing) const {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
      names += std::string("'") + missing[i] + "'";
    }
    fail("missing " + std::to_string(missing.size()) + " required positional argument" +
         (missing.size() == 1 ? "" : "s") + ": " + names);
  }

  std::string qualname_;
  std::array<const char*, N> names_;
  std::array<py::object, N> defaults_;
  size_t required_ = 0;
};

// A method body `fn(self, arguments...)` bound through `params`.
template <size_t N, class F>
auto method(Params<N> params, F fn, glue::Sig signature) {
  return glue::raw(
      [params = std::move(params), fn](PyObject* const* args, size_t nargs,
                                       PyObject* kwnames) -> py::object {
        std::array<py::handle, N> a = params.bind(args, nargs, kwnames);
        return std::apply([&](auto... h) { return fn(py::handle(args[0]), h...); }, a);
      },
      std::move(signature));
}

// ---------------------------------------------------------------------------------------------
// lxml access

// The first child element of `element` named `tag` (no namespace), or None: what the relative
// XPath `tag` finds first. lxml's tag filter is compared in C, without building a query.
py::object first_child(py::handle element, py::handle tag) {
  py::object children = call_method(element, K("iterchildren"), {tag});
  PyObject* first = PyIter_Next(children.ptr());
  if (!first) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return steal(first);
}

// element.attrib[name]: KeyError(name) when absent.
py::object attribute(py::handle element, py::handle name) {
  py::object value = call_method(element, K("get"), {name});
  if (value.is_none()) {
    PyErr_SetObject(PyExc_KeyError, name.ptr());
    throw py::error_already_set();
  }
  return value;
}

// A suite's source: the top suite of outputs that rebot combined (`rebot a.xml b.xml`) stands
// for no file and has none, which reads as empty text rather than refusing the run.
py::object suite_source(py::handle suite) {
  py::object value = call_method(suite, K("get"), {K("source")});
  return value.is_none() ? py::object(blank()) : value;
}

py::object xpath(py::handle element, py::handle path) {
  return call_method(element, K("xpath"), {path});
}

// ---------------------------------------------------------------------------------------------
// Times

struct Time {
  py::object raw;                          // the attribute text as read
  std::optional<robot_time::Stamp> stamp;  // set when read natively
  py::object parsed;                       // the interpreter's datetime otherwise
  bool none = false;                       // no time at all (see no_time)
};

// A suite that has no time of its own: the top suite of outputs that rebot merged
// (`rebot --merge`) or combined is written with "N/A" by Robot 6, and with no time attributes
// at all by Robot 7's legacy output. Its start, stop and run time are empty; the run is read.
bool no_time(py::handle text) {
  return PyUnicode_Check(text.ptr()) && (!truthy(text) || equal(text, K("N/A")));
}

// The module's namespace and the interpreter's datetime class, set at import; both live as
// long as the interpreter.
PyObject* module_dict = nullptr;
PyObject* real_datetime = nullptr;

bool native_times() {
  // The module's `datetime` may be replaced (tests, callers); the C++ reading stands in for the
  // real class only, and only while the fast paths are on.
  if (!glue::fast_paths()) return false;
  PyObject* found = PyDict_GetItemWithError(module_dict, K("datetime").ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found == real_datetime;
}

// The time stamp `text`, read natively when native_times() holds as it is read.
Time read_time(py::handle text) {
  Time t{py::reinterpret_borrow<py::object>(text), std::nullopt, py::object()};
  if (no_time(text)) {
    t.none = true;
    return t;
  }
  // None: a suite or test without a status, refused as the format refuses the empty text.
  if (text.is_none()) glue::global(kModule, "datetime").attr("strptime")(blank(), kTimeFormat);
  if (native_times() && PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw py::error_already_set();
    t.stamp = robot_time::parse_strict(std::string_view(p, static_cast<size_t>(n)));
    if (t.stamp) return t;
  }
  t.parsed = glue::global(kModule, "datetime").attr("strptime")(text, kTimeFormat);
  return t;
}

py::str time_text(const Time& t) {
  if (t.none) return blank();
  if (t.stamp) return py::str(robot_time::datetime_text(*t.stamp));
  return py::str(t.parsed);
}

py::str run_time_text(const Time& start, const Time& end) {
  if (start.none || end.none) return blank();
  if (start.stamp && end.stamp)
    return py::str(robot_time::duration_text(end.stamp->micros() - start.stamp->micros()));
  auto as_datetime = [](const Time& t) {
    return t.parsed ? t.parsed
                    : glue::global(kModule, "datetime").attr("strptime")(t.raw, kTimeFormat);
  };
  py::object end_dt = as_datetime(end);
  py::object start_dt = as_datetime(start);
  return py::str(steal(PyNumber_Subtract(end_dt.ptr(), start_dt.ptr())));
}

py::object result_of(py::handle status) {
  if (equal(status, K("PASS"))) return py::str("passed");
  if (equal(status, K("FAIL"))) return py::str("failed");
  return py::reinterpret_borrow<py::object>(status);
}

// The status times and result of a suite, test or keyword: (start, end, status text).
struct Status {
  Time start, end;
  py::object status;
};

// self._get_attrib(element, "status", name): read from the element's first status child while
// the reader's own query method is in place, asked anew for each attribute (reading a time may
// run Python code that replaces it).
py::object status_value(py::handle self, py::handle element, py::handle name) {
  glue::Step step = glue::own_step(self, K("_get_attrib").ptr(), own_get_attrib.ptr());
  if (step.own()) {
    py::object status = first_child(element, K("status"));
    if (status.is_none()) return blank();
    py::object value = attribute(status, name);
    return truthy(value) ? value : py::object(blank());
  }
  return reader_records::call(step.found, {element, K("status"), name});
}

// A time attribute as `read` finds it; a missing one (a KeyError) reads as no time.
template <class F>
py::object time_value(F&& read) {
  try {
    return read();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    return blank();
  }
}

Status read_status(py::handle self, py::handle element) {
  Time start = read_time(time_value([&] { return status_value(self, element, K("starttime")); }));
  // The query gives the same empty text for an element without any status: that one is still
  // refused, as the time format refuses the empty text.
  if (start.none && first_child(element, K("status")).is_none()) read_time(py::none());
  Time end = read_time(time_value([&] { return status_value(self, element, K("endtime")); }));
  return {std::move(start), std::move(end), status_value(self, element, K("status"))};
}

// ---------------------------------------------------------------------------------------------
// Query methods

py::object get_text(py::handle self, py::handle element, py::handle path, py::handle fallback) {
  (void)self;
  py::object matches = xpath(element, path);
  if (py::len(matches) == 0) return py::reinterpret_borrow<py::object>(fallback);
  py::object text = py::object(matches[py::int_(0)]).attr("text");
  if (text.is_none() || !truthy(text)) return py::reinterpret_borrow<py::object>(fallback);
  return text;
}

py::object get_attrib(py::handle self, py::handle element, py::handle path, py::handle attrib,
                      py::handle fallback) {
  (void)self;
  py::object matches = xpath(element, path);
  if (py::len(matches) == 0) return py::reinterpret_borrow<py::object>(fallback);
  py::object first = matches[py::int_(0)];
  py::object value = steal(PyObject_GetItem(first.attr("attrib").ptr(), attrib.ptr()));
  if (!truthy(value)) return py::reinterpret_borrow<py::object>(fallback);
  return value;
}

// ---------------------------------------------------------------------------------------------
// Loading and entry

py::object get_root(py::object self) {
  py::object etree;
  try {
    etree = glue::mod("importlib").attr("import_module")("lxml.etree");
  } catch (py::error_already_set&) {
    // Whatever the import raises is logged, then passed on.
    glue::global(kModule, "logger")
        .attr("error")(
            "Optional package 'lxml' is not found. \n"
            "Install the lxml package (pip install lxml) to view Robot Framework results.");
    throw;
  }
  py::object parser =
      etree.attr("XMLParser")(py::arg("resolve_entities") = false, py::arg("load_dtd") = false,
                              py::arg("no_network") = true, py::arg("huge_tree") = true);
  py::object path =
      glue::mod("os.path").attr("join")(py::str(self.attr("archive").attr("dir")), "output.xml");
  return etree.attr("parse")(path, parser);
}

// Robot Framework 7 writes its output in a new format by default (schema version 5: times as
// "start" and "elapsed", messages with "time"), which this reader does not read; it says so,
// and how to get the format that it reads, rather than failing on the first missing attribute.
// The archive passes a NotImplementedError's text on to the user.
void refuse_newer_format(py::handle document) {
  py::object root = py::hasattr(document, "getroot") ? document.attr("getroot")()
                                                     : py::reinterpret_borrow<py::object>(document);
  py::object version = root.attr("get")("schemaversion");
  if (!py::isinstance<py::str>(version)) return;
  long number = 0;
  try {
    number = std::stol(version.cast<std::string>());
  } catch (const std::exception&) {
    return;
  }
  if (number < 5) return;
  glue::raise(PyExc_NotImplementedError,
              glue::format("output.xml is in the output format of Robot Framework 7 and later "
                           "(schema version {}); only the legacy format is read here. Run robot "
                           "with --legacyoutput, or convert the file with: rebot --legacyoutput "
                           "--output output.xml output.xml",
                           version));
}

Task parse(py::object self, py::object cls) {
  py::object loop = glue::global(kModule, "asyncio").attr("get_event_loop")();
  py::object pool =
      glue::global(kModule, "concurrent").attr("futures").attr("ThreadPoolExecutor")();
  py::object root;
  try {
    py::object load = loop.attr("run_in_executor")(pool, self.attr("get_root"));
    root = co_await load;
  } catch (...) {
    pool.attr("shutdown")(true);  // as leaving `with ThreadPoolExecutor()` would
    throw;
  }
  pool.attr("shutdown")(true);
  refuse_newer_format(root);
  py::object indexed;
  {
    // The walk and the base class's index make a large run's records (some 140,000 sections
    // for a 70 MB output) without yielding to the event loop.
    CollectorPause pause;
    py::str robot("robot");
    call_method(self, K("_parse_job_info"), {root, robot});
    call_method(self, K("_parse_job"), {root});
    call_method(self, K("_parse_job_summary"), {root});
    indexed = glue::super_attr(cls, self, "parse")();
  }
  co_return indexed;
}

// ---------------------------------------------------------------------------------------------
// Job information and counters

py::object parse_job_info(py::handle self, py::handle root, py::handle format) {
  py::dict info;
  py::object suite_name = call_method(self, K("_get_attrib"), {root, K("suite"), K("name")});
  put(info, K("suite_name"), suite_name);
  put(info, K("result_id"), self.attr("result_id"));
  put(info, K("result_format"), format);
  put(info, K("submitter"), blank());
  put(info, K("testbed"), blank());
  py::str status_path("suite/status");
  // A document without a top suite, or one without a status, is refused as the time format
  // refuses the empty text: it is not read as a run without time.
  if (py::len(xpath(root, status_path)) == 0) read_time(py::none());
  Time start = read_time(time_value(
      [&] { return call_method(self, K("_get_attrib"), {root, status_path, K("starttime")}); }));
  put(info, K("start_time"), time_text(start));
  Time end = read_time(time_value(
      [&] { return call_method(self, K("_get_attrib"), {root, status_path, K("endtime")}); }));
  put(info, K("stop_time"), time_text(end));
  put(info, K("run_time"), run_time_text(start, end));
  put(info, K("kelm_tree"), blank());
  put(info, K("exec_host"), blank());
  put_reader_job_fields(self, info);
  put(self.attr("results"), K("meta"), info);
  return py::none();
}

// pass, fail and skip of a statistics row, then the totals they make. Robot Framework 4 and later
// writes "skip"; a row without it (older output) counts no skipped tests.
void count_row(py::handle counters, py::handle row) {
  py::object passed = steal(PyNumber_Long(attribute(row, K("pass")).ptr()));
  py::object failed = steal(PyNumber_Long(attribute(row, K("fail")).ptr()));
  py::object skip_text = call_method(row, K("get"), {K("skip")});
  py::object skipped =
      skip_text.is_none() ? item(counters, K("skip")) : steal(PyNumber_Long(skip_text.ptr()));
  put(counters, K("pass"), passed);
  put(counters, K("fail"), failed);
  put(counters, K("skip"), skipped);
}

// A skipped test is one of the run's tasks, but not one that counts towards the result: the
// tasks that apply are those that passed or failed.
void put_totals(py::handle counters) {
  py::object ran =
      steal(PyNumber_Add(item(counters, K("pass")).ptr(), item(counters, K("fail")).ptr()));
  py::object total = steal(PyNumber_Add(ran.ptr(), item(counters, K("skip")).ptr()));
  put(counters, K("total_tasks"), total);
  put(counters, K("applicable_tasks"), ran);
}

// The total row of a run: "All Tests", or "All Tasks" for a run made with --rpa.
bool is_total_row(py::handle row) {
  py::object text = row.attr("text");
  return equal(text, K("All Tests")) || equal(text, K("All Tasks"));
}

py::object parse_summary(py::handle self, py::handle statistics) {
  (void)self;
  py::dict counters = zero_counters(kAlphabeticalCounters);
  py::object total = steal(PySequence_GetItem(xpath(statistics, K("total")).ptr(), 0));
  for (py::handle row : total) {
    if (is_total_row(row)) {
      count_row(counters, row);
      break;
    }
  }
  put_totals(counters);
  return counters;
}

py::object parse_job_summary(py::handle self, py::handle root) {
  py::object statistics = steal(PySequence_GetItem(xpath(root, K("statistics")).ptr(), 0));
  py::object summary = call_method(self, K("_parse_summary"), {statistics});
  put(self.attr("results"), K("summary"), summary);
  return py::none();
}

py::object parse_script_summary(py::handle self, py::handle statistics, py::handle id) {
  (void)self;
  py::dict counters = zero_counters(kAlphabeticalCounters);
  for (py::handle row : xpath(statistics, py::str("suite/stat"))) {
    if (equal(attribute(row, K("id")), id)) {
      count_row(counters, row);
      break;
    }
  }
  put_totals(counters);
  return counters;
}

// ---------------------------------------------------------------------------------------------
// The suite walk

py::object parse_job(py::handle self, py::handle root) {
  py::object suites = xpath(root, K("suite"));
  py::object statistics = steal(PySequence_GetItem(xpath(root, K("statistics")).ptr(), 0));
  py::list scripts;
  put(self.attr("results"), K("scripts"), scripts);
  for (py::handle suite : suites) {
    py::dict task;
    put(task, K("meta"), call_method(self, K("_parse_script_info"), {suite}));
    put(task, K("sections"), call_method(self, K("_parse_script"), {suite}));
    put(task, K("summary"),
        call_method(self, K("_parse_script_summary"), {statistics, attribute(suite, K("id"))}));
    scripts.append(task);
  }
  return py::none();
}

py::object parse_script_info(py::handle self, py::handle suite) {
  (void)self;
  py::dict meta;
  put(meta, K("task_id"), attribute(suite, K("id")));
  put(meta, K("name"), attribute(suite, K("name")));
  put(meta, K("path"), suite_source(suite));
  return meta;
}

// Suite teardowns. Robot Framework writes a test's status when the test ends, before the
// teardown of its suite runs. When that teardown fails, every test of the suite (those of its
// child suites too) has failed after all, unless it was skipped; when the teardown skips, they
// are skipped. The statistics and the suites' statuses of the output count them so, while the
// tests' own status elements keep what they were: Robot Framework's result model applies the
// teardowns when it reads output that robot wrote (rebot writes the tests' statuses with them
// applied), and the records here follow it.

// True when the document of `element` was written by robot: its root's generator begins with
// the word "Robot" (in any case), as opposed to "Rebot".
bool written_by_robot(py::handle element) {
  py::object tree = call_method(element, K("getroottree"), {});
  py::object root = call_method(tree, K("getroot"), {});
  py::object generator = call_method(root, K("get"), {K("generator")});
  if (!PyUnicode_Check(generator.ptr())) return false;
  py::object words = call_method(generator, K("split"), {});
  if (py::len(words) == 0) return false;
  py::object first = steal(PySequence_GetItem(words.ptr(), 0));
  return equal(call_method(first, K("upper"), {}), K("ROBOT"));
}

// The status of the teardown of `suite` (its last `kw` child of type "teardown", in any case):
// "FAIL" when it has no status, as Robot Framework takes a keyword; None without a teardown.
py::object teardown_status(py::handle suite) {
  py::object keywords =
      call_method_kw(suite, K("iterchildren"), {K("kw")}, K("reversed"), py::handle(Py_True));
  for (py::handle keyword : keywords) {
    py::object type = call_method(keyword, K("get"), {K("type")});
    if (!PyUnicode_Check(type.ptr()) || !equal(call_method(type, K("lower"), {}), K("teardown")))
      continue;
    py::object status = first_child(keyword, K("status"));
    py::object value =
        status.is_none() ? py::object(py::none()) : call_method(status, K("get"), {K("status")});
    return value.is_none() ? py::object(py::str("FAIL")) : value;
  }
  return py::none();
}

// The teardown statuses that change the results of the tests of `suite`: each "FAIL" or "SKIP"
// of its own teardown and of the suites around it, innermost first, the order in which Robot
// Framework applies them. Empty for output that rebot wrote.
std::vector<py::object> suite_teardowns(py::handle suite) {
  std::vector<py::object> found;
  if (!written_by_robot(suite)) return found;
  auto add = [&found](py::handle each) {
    py::object status = teardown_status(each);
    if (equal(status, K("FAIL")) || equal(status, K("SKIP"))) found.push_back(status);
  };
  add(suite);
  for (py::handle outer : call_method(suite, K("iterancestors"), {K("suite")})) add(outer);
  return found;
}

// The test's record (the first of `records`, as _parse_testcase makes them) after those
// teardowns: a failed one fails the test unless it was skipped, a skipped one skips it.
void apply_suite_teardowns(py::handle records, const std::vector<py::object>& teardowns) {
  if (teardowns.empty() || py::len(records) == 0) return;
  py::object record = steal(PySequence_GetItem(records.ptr(), 0));
  py::object result = item(record, K("result"));
  for (const py::object& status : teardowns) {
    if (equal(status, K("FAIL")) && equal(result, K("SKIP"))) continue;
    result = result_of(status);
  }
  put(record, K("result"), result);
}

py::object parse_script(py::handle self, py::handle suite) {
  Status status = read_status(self, suite);
  py::dict record;
  put(record, K("start_time"), time_text(status.start));
  put(record, K("stop_time"), time_text(status.end));
  put(record, K("run_time"), run_time_text(status.start, status.end));
  put(record, K("section_name"), attribute(suite, K("name")));
  put(record, K("section_id"), attribute(suite, K("id")));
  put(record, K("section_type"), py::str("testscript"));
  put(record, K("log_file"), blank());
  put(record, K("log_start"), py::int_(0));
  put(record, K("log_size"), py::int_(0));
  put(record, K("result"), result_of(status.status));
  put(record, K("description"), blank());
  put(record, K("parent_id"), py::none());
  put(record, K("parents"), py::list());
  put(record, K("source_file"), suite_source(suite));
  put(record, K("source_line"), py::int_(0));
  number_record(self, record);

  py::list sections;
  sections.append(record);
  py::object suite_id = item(record, K("id"));
  const std::vector<py::object> teardowns = suite_teardowns(suite);
  for (py::handle test : xpath(suite, K("test"))) {
    py::object parents = ancestors(record);
    py::object records = call_method(self, K("_parse_testcase"), {test, suite_id, parents});
    apply_suite_teardowns(records, teardowns);
    extend(sections, records);
  }
  return sections;
}

py::object parse_testcase(py::handle self, py::handle test, py::handle parent, py::handle parents) {
  py::object record = call_method_kw(self, K("_parse_section"), {test},
                                     {{K("with_initinfo"), py::handle(Py_True)},
                                      {K("parent"), parent},
                                      {K("section_type"), K("testcase")},
                                      {K("parents"), parents}});
  py::list records;
  records.append(record);
  extend(records, call_method(self, K("_parse_testsections"),
                              {test, item(record, K("id")), ancestors_or_own(record)}));
  return records;
}

py::object parse_testsections(py::handle self, py::handle test, py::handle parent,
                              py::handle parents) {
  py::list records;
  // Every child node in document order; comments and processing instructions have no `doc`.
  for (py::handle child : test) {
    if (first_child(child, K("doc")).is_none()) continue;
    records.append(call_method_kw(self, K("_parse_section"), {child},
                                  {{K("parent"), parent}, {K("parents"), parents}}));
  }
  return records;
}

py::object parse_section(py::handle self, py::handle element, py::handle with_initinfo,
                         py::handle parent, py::handle section_type, py::handle parents) {
  (void)with_initinfo;  // accepted; the fields always come from the element itself
  py::dict record;
  put(record, K("parent_id"), parent);
  Status status = read_status(self, element);
  put(record, K("start_time"), time_text(status.start));
  put(record, K("stop_time"), time_text(status.end));
  put(record, K("run_time"), run_time_text(status.start, status.end));
  put(record, K("result"), result_of(status.status));
  put(record, K("parents"), parents);
  number_record(self, record);
  update(record, call_method(self, K("_parse_init_info"), {element, section_type}));
  return record;
}

py::object parse_init_info(py::handle self, py::handle element, py::handle section_type) {
  py::dict info;
  py::object name = attribute(element, K("name"));
  put(info, K("section_name"), name);
  // A missing id (keywords have none) lets the name stand in; asked with get(), because a
  // raised and caught KeyError per keyword costs more than the rest of the record.
  py::object id = call_method(element, K("get"), {K("id")});
  put(info, K("section_id"), id.is_none() ? name : id);
  put(info, K("section_type"), section_type);
  py::object description;
  glue::Step step = glue::own_step(self, K("_get_text").ptr(), own_get_text.ptr());
  if (step.own()) {
    py::object doc = first_child(element, K("doc"));
    py::object text = doc.is_none() ? py::object(py::none()) : py::object(doc.attr("text"));
    description = (text.is_none() || !truthy(text)) ? py::object(blank()) : text;
  } else {
    description = reader_records::call(step.found, {element, py::str("doc")});
  }
  put(info, K("description"), description);
  put(info, K("log_file"), blank());
  put(info, K("log_start"), py::int_(0));
  put(info, K("log_size"), py::int_(0));
  put(info, K("source_file"), blank());
  put(info, K("source_line"), py::int_(0));
  return info;
}

}  // namespace

GLUE_MODULE(robot_reader, m) {
  glue::init(m);
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("logging") = py::module_::import("logging");
  py::module_::import("concurrent.futures");
  m.attr("concurrent") = py::module_::import("concurrent");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  real_datetime = py::object(m.attr("datetime")).release().ptr();
  module_dict = py::object(m.attr("__dict__")).release().ptr();
  m.attr("partial") = py::module_::import("functools").attr("partial");
  py::object base =
      py::module_::import("torvane.log.commands.parser.base_parser").attr("BaseResultsParser");
  m.attr("BaseResultsParser") = base;
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);

  glue::ClassBuilder b(m, "RobotReader", py::make_tuple(base));
  auto cls = b.ref();
  b.def("get_root", glue::fast(get_root));
  b.def_coroutine("parse", glue::fast(
                               [cls](py::object self) -> Task {
                                 return parse(self, py::reinterpret_borrow<py::object>(cls->get()));
                               },
                               "(self)"));
  const std::string q = "RobotReader.";
  auto text = [](const char* t) { return py::object(py::str(t)); };
  const py::object required;
  b.def("_parse_job_summary", method(Params<1>(q + "_parse_job_summary", {"element"}),
                                     parse_job_summary, "(self, element)"));
  b.def("_parse_job_info", method(Params<2>(q + "_parse_job_info", {"root_element", "_format"}),
                                  parse_job_info, "(self, root_element, _format)"));
  b.def("_parse_job",
        method(Params<1>(q + "_parse_job", {"root_element"}), parse_job, "(self, root_element)"));
  b.def("_parse_script_info", method(Params<1>(q + "_parse_script_info", {"script_element"}),
                                     parse_script_info, "(self, script_element)"));
  b.def("_parse_script",
        method(Params<1>(q + "_parse_script", {"element"}), parse_script, "(self, element)"));
  b.def("_parse_testcase",
        method(Params<3>(q + "_parse_testcase", {"element", "parent", "parents"},
                         {required, text("script"), py::none()}),
               parse_testcase, "(self, element, parent='script', parents=None)"));
  b.def("_parse_testsections",
        method(Params<3>(q + "_parse_testsections", {"element", "parent", "parents"},
                         {required, text("testcase"), py::none()}),
               parse_testsections, "(self, element, parent='testcase', parents=None)"));
  b.def("_parse_section",
        method(Params<5>(q + "_parse_section",
                         {"element", "with_initinfo", "parent", "section_type", "parents"},
                         {required, py::bool_(false), py::none(), text("testsection"), py::none()}),
               parse_section,
               "(self, element, with_initinfo=False, parent=None, section_type='testsection', "
               "parents=None)"));
  b.def("_parse_init_info", method(Params<2>(q + "_parse_init_info", {"element", "section_type"},
                                             {required, text("testsection")}),
                                   parse_init_info, "(self, element, section_type='testsection')"));
  b.def("_parse_summary",
        method(Params<1>(q + "_parse_summary", {"element"}), parse_summary, "(self, element)"));
  b.def("_parse_script_summary", method(Params<2>(q + "_parse_script_summary", {"element", "id"}),
                                        parse_script_summary, "(self, element, id)"));
  b.def("_get_text", method(Params<3>(q + "_get_text", {"element", "path", "default"},
                                      {required, required, text("")}),
                            get_text, "(self, element, path, default='')"));
  b.def("_get_attrib", method(Params<4>(q + "_get_attrib", {"element", "path", "attrib", "default"},
                                        {required, required, required, text("")}),
                              get_attrib, "(self, element, path, attrib, default='')"));
  py::object built = b.build();
  own_get_attrib = step_function(built, "_get_attrib");
  own_get_text = step_function(built, "_get_text");
}
