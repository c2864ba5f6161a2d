// XunitReader: the results reader of xUnit XML reports ("xunit.xml"), and the walk over the
// report into the small test model (xunit_model.cpp) and from there into the records.
//
// The report is parsed in a worker process (a pool of one worker made for the one call, see
// reader_records.hpp); only the document comes back, in a packed form (xunit_document.hpp). The
// walk over the document, the records and the section index then run on the event loop, in
// slices of a few milliseconds with the loop let run in between.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glue/fast_paths.hpp"
#include "xunit_document.hpp"
#include "xunit_parts.hpp"

namespace py = pybind11;
namespace rr = reader_records;
using glue::Task;

namespace {
using namespace xunit_parts;

// ---------------------------------------------------------------------------------------------
// to_timedelta

py::object to_timedelta_impl(py::handle val) {
  if (val.is_none()) return py::none();
  py::object number = glue::steal(PyNumber_Float(val.ptr()));
  double seconds = PyFloat_AsDouble(number.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::isnan(seconds)) return py::none();
  // int() of the float truncates toward zero and raises OverflowError for infinity.
  py::object whole = glue::steal(PyNumber_Long(number.ptr()));
  py::object zero = py::int_(0);
  return glue::call(global(TORVANE_NAME(timedelta)), zero, whole);
}

// The module's to_timedelta as the walk calls it: straight to C++ while the module still holds
// ours, else whatever it holds now.
PyObject* own_to_timedelta = nullptr;

py::object module_to_timedelta(py::handle val) {
  py::object fn = global(TORVANE_NAME(to_timedelta));
  if (glue::fast_paths() && fn.ptr() == own_to_timedelta) return to_timedelta_impl(val);
  return glue::call(fn, val);
}

// A report's seconds with the commas taken out: some producers write them with a decimal comma
// ("0,004") or with group separators ("1,020.331"). One comma and no point is a decimal comma;
// otherwise the commas are group separators. Null when the text has no comma.
py::object without_commas(py::handle val) {
  if (!PyUnicode_Check(val.ptr())) return py::object();
  py::str text = py::reinterpret_borrow<py::str>(val);
  const auto commas = text.attr("count")(",").cast<Py_ssize_t>();
  if (commas == 0) return py::object();
  if (commas == 1 && !glue::truthy(text.attr("__contains__")(".")))
    return text.attr("replace")(",", ".");
  return text.attr("replace")(",", "");
}

// A `time` of the report as to_timedelta reads it, into `out`; failing that, the same without
// its commas. False when neither can be read (no number, infinite, out of range).
bool read_report_time(py::handle val, py::object& out) {
  auto read = [&](py::handle text) {
    try {
      out = module_to_timedelta(text);
      return true;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
      return false;
    }
  };
  if (read(val)) return true;
  py::object plain = without_commas(val);
  return plain && read(plain);
}

// A `time` of a suite or case as a duration: a time that cannot be read is taken as absent
// (None), not a reason to refuse the whole report.
py::object report_time(py::handle val) {
  py::object duration;
  return read_report_time(val, duration) ? duration : py::object(py::none());
}

// The seconds of a report's `time` as a number, read as report_time reads it; nothing when it
// cannot be read or is not a finite number.
std::optional<double> report_seconds(py::handle val) {
  if (val.is_none()) return std::nullopt;
  for (py::object text : {py::reinterpret_borrow<py::object>(val), without_commas(val)}) {
    if (!text) break;
    PyObject* number = PyNumber_Float(text.ptr());
    if (!number) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    const double seconds = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
  }
  return std::nullopt;
}

// The duration text of a record: str() of a non-zero duration, else "00:00:00".
py::object duration_text(py::handle duration) {
  if (glue::truthy(duration)) return py::str(duration);
  return py::str("00:00:00");
}

// ---------------------------------------------------------------------------------------------
// XunitReader: the walk over the document

py::object tag_of(py::handle el) { return glue::get_attr(el, TORVANE_NAME(tag)); }
py::object attrib_of(py::handle el) { return glue::get_attr(el, TORVANE_NAME(attrib)); }
py::object text_of(py::handle el) { return glue::get_attr(el, TORVANE_NAME(text)); }

// The children of an element, in document order.
template <class F>
void for_each_child(py::handle el, F&& f) {
  py::object it = glue::steal(PyObject_GetIter(el.ptr()));
  while (PyObject* next = PyIter_Next(it.ptr())) f(py::reinterpret_steal<py::object>(next));
  if (PyErr_Occurred()) throw py::error_already_set();
}

py::object stripped(py::handle text) { return glue::call_method(text, TORVANE_NAME(strip)); }

// A suite still to read, with the place in the pairs of the suite it is nested in.
struct NestedSuite {
  py::object el;
  std::ptrdiff_t parent;
};

// The suites nested in the suite `el` (its testsuite children), appended to `to_read` last
// first: taken from its end, they come in document order. `parent` is the place of its pair.
void push_nested_suites(py::handle el, std::vector<NestedSuite>& to_read, std::ptrdiff_t parent) {
  const size_t at = to_read.size();
  for_each_child(el, [&](py::object child) {
    if (equal(tag_of(child), TORVANE_NAME(testsuite)))
      to_read.push_back(NestedSuite{std::move(child), parent});
  });
  std::reverse(to_read.begin() + static_cast<std::ptrdiff_t>(at), to_read.end());
}

// ---------------------------------------------------------------------------------------------
// Failures outside every case. A report may count a failure that no case holds: prove's JUnit
// formatter writes a script that died as an <error> directly under its <testsuite>; gotestsum
// counts a package that did not build only in the root's errors. Each becomes an entry of its
// suite (of the run, for the root): a case that says where it came from, counted like any
// other, so that the run is never greener than its report.

// The failure and error elements that a case, a suite or the run holds.
struct Bad {
  int64_t errors = 0, failures = 0;
  Bad& operator+=(const Bad& other) {
    errors += other.errors;
    failures += other.failures;
    return *this;
  }
  int64_t total() const { return errors + failures; }
};

// A count attribute ("errors", "failures") as the entries read it: an integer text, else 0 (it
// refuses nothing), bounded so that sums over a whole report cannot overflow.
int64_t count_attribute(py::handle text) {
  if (text.is_none()) return 0;
  PyObject* number = PyNumber_Long(text.ptr());
  if (!number) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
      throw py::error_already_set();
    PyErr_Clear();
    return 0;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
  Py_DECREF(number);
  constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
  if (overflow) return overflow > 0 ? kMost : 0;
  return std::clamp<int64_t>(value, 0, kMost);
}

// What the counters of a suite (or of the root) say, from its `errors` and `failures` texts.
Bad counted_by(py::handle errors, py::handle failures) {
  return Bad{count_attribute(errors), count_attribute(failures)};
}

Bad counted_by(py::handle el) {
  py::object attrib = attrib_of(el);
  return counted_by(rr::get(attrib, TORVANE_NAME(errors)), rr::get(attrib, TORVANE_NAME(failures)));
}

// A failure or error element (of a case, or of a suite outside its cases), added to `bad`;
// false for any other tag.
bool count_bad(py::handle tag, Bad& bad) {
  if (equal(tag, TORVANE_NAME(error))) {
    ++bad.errors;
    return true;
  }
  if (equal(tag, TORVANE_NAME(failure))) {
    ++bad.failures;
    return true;
  }
  return false;
}

// The failure and error elements of the case `el` (read from the tree).
Bad bad_of_case(py::handle el) {
  Bad bad;
  for_each_child(el, [&](py::object child) { count_bad(tag_of(child), bad); });
  return bad;
}

// Those of the cases of the suite `el` and its own, outside them (read from the tree).
Bad bad_of_suite(py::handle el) {
  Bad bad;
  for_each_child(el, [&](py::object child) {
    py::object tag = tag_of(child);
    if (equal(tag, TORVANE_NAME(testcase)))
      bad += bad_of_case(child);
    else
      count_bad(tag, bad);
  });
  return bad;
}

// What a suite's pair stands for: what its counters say, what its own elements hold, and the
// place of the pair of the suite it is nested in (-1 for none).
struct Tally {
  Bad counted, held;
  std::ptrdiff_t parent = -1;
};

// The tally of the pair at `at` (the last one made): places kept for the root's own suite
// (see RootCases) stand for nothing.
void put_tally(std::vector<Tally>& tallies, Py_ssize_t at, Tally tally) {
  tallies.resize(static_cast<size_t>(at));
  tallies.push_back(tally);
}

void put_tally(std::vector<Tally>& tallies, const py::list& pairs, Tally tally) {
  put_tally(tallies, PyList_GET_SIZE(pairs.ptr()) - 1, tally);
}

// The case's seed, straight to C++ while it is the case's own.
void seed_result(py::handle tc, py::handle result, py::handle typename_, py::handle message,
                 py::handle trace) {
  glue::Step step = glue::own_step(tc, TORVANE_NAME(seed), own.seed);
  if (step.own())
    seed_case(tc, result, typename_, message, trace);
  else
    glue::call(step.found, result, typename_, message, trace);
}

// An entry that stands for a failure or an error outside every case: a case of `ts`, named
// `name`, seeded with `result`, the element's type, message and text, and without a time.
py::object outside_entry(py::handle self, py::handle ts, py::handle name, py::handle result,
                         py::handle typename_, py::handle message, py::handle trace) {
  py::object tc = new_case(glue::get_attr(self, TORVANE_NAME(TC_CLASS)),
                           glue::get_attr(ts, TORVANE_NAME(name)), name);
  seed_result(tc, result, typename_, message, trace);
  glue::set_attr(tc, TORVANE_NAME(time), py::none());
  return tc;
}

bool is_bad(py::handle tag) {
  return equal(tag, TORVANE_NAME(error)) || equal(tag, TORVANE_NAME(failure));
}

// The entry of the <error> or <failure> `child` directly under a suite, counted in `bad`. Its
// reason is the element's message and text.
template <class A>
void add_suite_failure(A&, py::handle self, py::handle ts, py::handle tag, typename A::El child,
                       Bad& bad) {
  count_bad(tag, bad);
  const bool error = equal(tag, TORVANE_NAME(error));
  auto attrib = A::attrib(child);
  py::object message = A::get(attrib, TORVANE_NAME(message));
  py::object text = A::text(child);
  py::object tc = outside_entry(
      self, ts,
      py::str(error ? "(error outside the test cases)" : "(failure outside the test cases)"),
      error ? TORVANE_NAME(error) : TORVANE_NAME(fail), A::get(attrib, TORVANE_NAME(type)),
      glue::truthy(message) ? message : py::object(py::none()),
      glue::truthy(text) ? text : py::object(py::none()));
  glue::call_method(ts, TORVANE_NAME(addTest), tc);
}

// The entry for what `counted` says beyond what `held` holds (it says more): an error when the
// errors are more than those held, else a failure; `where` names the element that counts them.
// `covered` becomes what is held with the entry.
py::object uncounted_entry(py::handle self, py::handle ts, const Bad& counted, const Bad& held,
                           const char* where, const char* whose, Bad& covered) {
  const int64_t more = counted.total() - held.total();
  covered = held;
  const bool error = counted.errors > held.errors;
  (error ? covered.errors : covered.failures) += more;
  std::string name = "(" + std::to_string(more) + (error ? " more error" : " more failure") +
                     (more == 1 ? "" : "s") + " in " + whose + " counters)";
  std::string reason = "<" + std::string(where) + " errors=\"" + std::to_string(counted.errors) +
                       "\" failures=\"" + std::to_string(counted.failures) +
                       "\">: its test cases hold " + std::to_string(held.total());
  return outside_entry(self, ts, py::str(name), error ? TORVANE_NAME(error) : TORVANE_NAME(fail),
                       py::none(), py::str(reason), py::none());
}

// The cases that stand directly under a testsuites root (Node's reporter writes there the tests
// that are in no describe()): one suite of their own, named after the root (else "(root)"),
// placed among the suites where the first of them stands. Its collector is filled once the
// root's last child is read. The entry for what the root counts beyond every case joins them,
// in a suite of their own after the others when there are none.
class RootCases {
 public:
  // The suite, made when the first case comes (`root` is the root element, whose attributes
  // give its name); its place in `pairs` is kept for it.
  py::object suite(py::handle self, py::handle root, py::list& pairs) {
    if (!ts_) {
      ts_ = glue::call(glue::get_attr(self, TORVANE_NAME(TS_CLASS)));
      py::object name = rr::get(attrib_of(root), TORVANE_NAME(name));
      glue::set_attr(ts_, TORVANE_NAME(name), glue::truthy(name) ? name : py::str("(root)"));
      glue::set_attr(ts_, TORVANE_NAME(package), py::none());
      glue::set_attr(ts_, TORVANE_NAME(timestamp), py::none());
      at_ = PyList_GET_SIZE(pairs.ptr());
      pairs.append(py::none());
    }
    return ts_;
  }
  // The suite, when any case made it.
  const py::object& made() const { return ts_; }
  // The suite's pair put in its place, `tr` being its filled collector. The root gives it no
  // time of its own.
  void finish(py::handle tr, py::list& pairs) {
    glue::set_attr(tr, TORVANE_NAME(time), py::none());
    glue::check(PyList_SetItem(pairs.ptr(), at_, py::make_tuple(ts_, tr).release().ptr()));
  }

  // The failure and error elements of the cases directly under the root.
  Bad held;

 private:
  py::object ts_;
  Py_ssize_t at_ = 0;
};

// Once every suite is read: an entry for what each suite's counters say beyond the cases of the
// suite and of those nested in it (taking the nested suites' counters where those say more),
// added to the suite and run into its collector; then, for a testsuites root, one for what the
// root's counters say beyond all of them, added to the root's own suite, whose collector is
// filled after this. `tallies` stand for `pairs`, place by place.
void add_uncounted_entries(py::handle self, py::handle root, bool many, py::list& pairs,
                           std::vector<Tally>& tallies, RootCases& root_cases) {
  tallies.resize(static_cast<size_t>(PyList_GET_SIZE(pairs.ptr())));
  Bad top = root_cases.held;
  // A nested suite's pair comes after its parent's: from the last, each is whole when reached.
  for (size_t at = tallies.size(); at--;) {
    Tally& tally = tallies[at];
    Bad covered;
    if (tally.counted.total() > tally.held.total()) {
      py::object pair = pairs[at];
      py::object ts = pair[py::int_(0)], tr = pair[py::int_(1)];
      py::object tc =
          uncounted_entry(self, ts, tally.counted, tally.held, "testsuite", "the suite's", covered);
      glue::call_method(ts, TORVANE_NAME(addTest), tc);
      glue::Step run = glue::own_step(tc, TORVANE_NAME(run), own.run);
      if (run.own())
        run_case(tc, tr);
      else
        glue::call(run.found, tr);
    } else {
      covered = tally.held;
    }
    (tally.parent >= 0 ? tallies[static_cast<size_t>(tally.parent)].held : top) += covered;
  }
  if (!many) return;
  const Bad counted = counted_by(root);
  if (counted.total() <= top.total()) return;
  py::object ts = root_cases.suite(self, root, pairs);
  Bad covered;
  glue::call_method(ts, TORVANE_NAME(addTest),
                    uncounted_entry(self, ts, counted, top, "testsuites", "the report's", covered));
}

// The pair of the suite `el`, then those of the suites nested in it, each followed by those
// nested in it, in document order (a stack, not recursion: the nesting may be deep).
void add_suite(py::handle self, py::object el, py::list& pairs, std::vector<Tally>& tallies) {
  std::vector<NestedSuite> to_read{NestedSuite{std::move(el), -1}};
  while (!to_read.empty()) {
    NestedSuite suite = std::move(to_read.back());
    to_read.pop_back();
    pairs.append(glue::call_method(self, TORVANE_NAME(parse_testsuite), suite.el));
    put_tally(tallies, pairs, Tally{counted_by(suite.el), bad_of_suite(suite.el), suite.parent});
    push_nested_suites(suite.el, to_read, PyList_GET_SIZE(pairs.ptr()) - 1);
  }
}

bool is_root_case(py::handle tag) { return equal(tag, TORVANE_NAME(testcase)); }

py::object reader_parse_root(py::object self, py::object root) {
  py::list pairs;
  std::vector<Tally> tallies;
  RootCases cases;
  const bool many = equal(tag_of(root), TORVANE_NAME(testsuites));
  if (many) {
    for_each_child(root, [&](py::object child) {
      if (is_root_case(tag_of(child))) {
        glue::call_method(self, TORVANE_NAME(parse_testcase), child,
                          cases.suite(self, root, pairs));
        cases.held += bad_of_case(child);
      } else {
        add_suite(self, std::move(child), pairs, tallies);
      }
    });
  } else {
    add_suite(self, root, pairs, tallies);
  }
  add_uncounted_entries(self, root, many, pairs, tallies, cases);
  if (cases.made()) {
    py::object tr = glue::call(glue::get_attr(self, TORVANE_NAME(TR_CLASS)));
    glue::call_method(cases.made(), TORVANE_NAME(get_tr), tr);
    cases.finish(tr, pairs);
  }
  return pairs;
}

// How the walk reads the document: the element tree's elements (what the steps take), or the
// packed form read through in document order, when every step that reads elements is the
// reader's own and none of them is handed one.
struct TreeAccess {
  using El = py::handle;
  using Attrib = py::object;
  static py::object tag(El e) { return tag_of(e); }
  static Attrib attrib(El e) { return attrib_of(e); }
  static py::object get(const Attrib& a, py::handle key) { return rr::get(a, key); }
  static py::object item(const Attrib& a, py::handle key) { return rr::item(a, key); }
  static py::object text(El e) { return text_of(e); }
  template <class F>
  void children(El e, F&& f) {
    for_each_child(e, [&](py::object child) { f(py::handle(child)); });
  }
};

struct PackedAccess {
  using El = xunit_document::PackedReader::Element&;
  using Attrib = const xunit_document::PackedReader::Element*;
  xunit_document::PackedReader& reader;
  static py::object tag(El e) { return e.tag; }
  static Attrib attrib(El e) { return &e; }
  // Names in the form and the keys asked for are both interned: the same text is the same
  // object.
  static PyObject* find(Attrib a, py::handle key) {
    for (const auto& [name, value] : a->attrs)
      if (name.ptr() == key.ptr()) return value.ptr();
    return nullptr;
  }
  static py::object get(Attrib a, py::handle key) {
    PyObject* v = find(a, key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
  }
  static py::object item(Attrib a, py::handle key) {
    PyObject* v = find(a, key);
    if (!v) {
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
  }
  static py::object text(El e) { return e.text; }
  // Reads the children of `e` in turn; what `f` leaves unread under a child is passed over.
  template <class F>
  void children(El e, F&& f) {
    const size_t count = e.children;
    e.children = 0;
    for (size_t i = 0; i < count; ++i) {
      xunit_document::PackedReader::Element child;
      reader.read(child);
      f(child);
      reader.skip(child.children);
    }
  }
};

// parse_testsuite in its three parts, so that a walk that lets the loop run between children
// can take it apart: the suite made, one child read, the collector filled.
template <class A>
py::object begin_testsuite(A&, py::handle self, typename A::El root) {
  python_assert(equal(A::tag(root), TORVANE_NAME(testsuite)));
  py::object ts = glue::call(glue::get_attr(self, TORVANE_NAME(TS_CLASS)));
  auto attrib = A::attrib(root);
  glue::set_attr(ts, TORVANE_NAME(name), A::get(attrib, TORVANE_NAME(name)));
  glue::set_attr(ts, TORVANE_NAME(package), A::get(attrib, TORVANE_NAME(package)));
  py::object timestamp = A::get(attrib, TORVANE_NAME(timestamp));
  glue::set_attr(ts, TORVANE_NAME(timestamp), glue::truthy(timestamp) ? timestamp : py::none());
  return ts;
}

template <class A>
Bad parse_testcase(A& access, py::handle self, typename A::El el, py::handle ts);
template <class A>
void parse_properties(A& access, typename A::El el, py::handle ts);

// One child of a suite. Read from the packed form, it is handed to the reader's own step only
// while that step is still ours: when it is not, nothing is done and what the step's one lookup
// found is handed back, to be called with the child's element once that is made (null when the
// child was read). A suite nested in this one is no part of it: the walk reads it as a suite of
// its own, after this one. Over the tree it goes to `nested` (when given); over the packed form
// None is handed back, for the walk to take it from the tree. The failure and error elements
// that the child holds, when read, are added to `bad` (when given). An <error> or <failure>
// directly under the suite is an entry of the suite (see add_suite_failure).
template <class A>
py::object testsuite_child(A& access, py::handle self, py::handle ts, typename A::El child,
                           std::vector<py::object>* nested = nullptr, Bad* bad = nullptr) {
  Bad held;
  constexpr bool tree = std::is_same_v<A, TreeAccess>;
  py::object tag = A::tag(child);
  if (equal(tag, TORVANE_NAME(testsuite))) {
    if constexpr (tree) {
      if (nested) nested->push_back(py::reinterpret_borrow<py::object>(child));
    } else {
      return py::none();
    }
  } else if (equal(tag, TORVANE_NAME(testcase))) {
    glue::Step step = glue::own_step(self, TORVANE_NAME(parse_testcase), own.parse_testcase);
    if (!step.own()) {
      if constexpr (tree) {
        glue::call(step.found, child, ts);
        return py::object();
      } else {
        return std::move(step.found);
      }
    }
    held += parse_testcase(access, self, child, ts);
  } else if (is_bad(tag)) {
    add_suite_failure(access, self, ts, tag, child, held);
  } else if (equal(tag, TORVANE_NAME(properties))) {
    if constexpr (tree) {
      glue::call_method(self, TORVANE_NAME(parse_properties), child, ts);
    } else {
      glue::Step step = glue::own_step(self, TORVANE_NAME(parse_properties), own.parse_properties);
      if (!step.own()) return std::move(step.found);
      parse_properties(access, child, ts);
    }
  } else if (equal(tag, glue::interned<"system-out">()) ||
             equal(tag, glue::interned<"system-err">())) {
    py::object text = A::text(child);
    if (glue::truthy(text))
      glue::set_attr(
          ts,
          equal(tag, glue::interned<"system-out">()) ? TORVANE_NAME(stdout) : TORVANE_NAME(stderr),
          stripped(text));
  }
  if (bad) *bad += held;
  return py::object();
}

template <class A>
py::object end_testsuite(A&, py::handle ts, py::handle tr, typename A::El root) {
  glue::set_attr(tr, TORVANE_NAME(time), report_time(A::get(A::attrib(root), TORVANE_NAME(time))));
  return py::make_tuple(ts, tr);
}

py::object reader_parse_testsuite(py::object self, py::object root) {
  TreeAccess access;
  py::object ts = begin_testsuite(access, self, root);
  access.children(root, [&](py::handle child) { testsuite_child(access, self, ts, child); });
  py::object tr = glue::call(glue::get_attr(self, TORVANE_NAME(TR_CLASS)));
  glue::call_method(ts, TORVANE_NAME(get_tr), tr);
  return end_testsuite(access, ts, tr, root);
}

py::handle trace_keyword() {
  static glue::Kept names;
  return names.get([] { return PyTuple_Pack(1, TORVANE_NAME(trace)); });
}

// Whether the case is one that its producer marks as never run, in the attributes that stand
// for a result element: googletest writes a disabled test as status="notrun"
// result="suppressed", ctest as status="disabled", both with no result element. Such a case
// is a skip, not a pass.
template <class A>
bool marked_not_run(const typename A::Attrib& attrib) {
  // Most producers write neither attribute: nothing to compare then.
  py::object status = A::get(attrib, TORVANE_NAME(status));
  if (!status.is_none() &&
      (equal(status, TORVANE_NAME(notrun)) || equal(status, TORVANE_NAME(disabled))))
    return true;
  py::object result = A::get(attrib, TORVANE_NAME(result));
  return !result.is_none() &&
         (equal(result, TORVANE_NAME(suppressed)) || equal(result, TORVANE_NAME(skipped)));
}

// The case of the element `el`, added to `ts`; what it holds of failure and error elements.
template <class A>
Bad parse_testcase(A& access, py::handle self, typename A::El el, py::handle ts) {
  auto attrib = A::attrib(el);
  py::object classname = A::get(attrib, TORVANE_NAME(classname));
  if (!glue::truthy(classname)) classname = glue::get_attr(ts, TORVANE_NAME(name));
  py::object name = A::item(attrib, TORVANE_NAME(name));
  py::object tc = new_case(glue::get_attr(self, TORVANE_NAME(TC_CLASS)), classname, name);
  {
    // seed("success", trace=...), or "skip" for a case marked as never run (a result element,
    // if one follows, replaces it): the trace goes by keyword, as a subclass's seed may expect.
    py::handle outcome = marked_not_run<A>(attrib) ? TORVANE_NAME(skip) : TORVANE_NAME(success);
    py::object text = A::text(el);
    py::object trace = glue::truthy(text) ? text : py::object(py::none());
    glue::Step seed = glue::own_step(tc, TORVANE_NAME(seed), own.seed);
    if (seed.own()) {
      seed_case(tc, outcome, py::none(), py::none(), trace);
    } else {
      PyObject* argv[] = {nullptr, outcome.ptr(), trace.ptr()};
      glue::steal(PyObject_Vectorcall(seed.found.ptr(), argv + 1,
                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, trace_keyword().ptr()));
    }
  }
  glue::set_attr(tc, TORVANE_NAME(time), report_time(A::get(attrib, TORVANE_NAME(time))));
  py::object message = py::none(), text = py::none();
  Bad bad;
  access.children(el, [&](typename A::El child) {
    py::object tag = A::tag(child);
    py::handle result;
    if (equal(tag, TORVANE_NAME(failure)))
      result = TORVANE_NAME(fail);
    else if (equal(tag, TORVANE_NAME(error)))
      result = TORVANE_NAME(error);
    // A skip never hides a failure or an error of the same case, whichever comes first:
    // googletest writes FAIL() then GTEST_SKIP() as <failure> then <skipped>, pytest a failed
    // test whose teardown skips likewise. Between a failure and an error, the last decides.
    else if (equal(tag, TORVANE_NAME(skipped)) && !bad.total())
      result = TORVANE_NAME(skip);
    if (result) {
      count_bad(tag, bad);
      tc = new_case(glue::get_attr(self, TORVANE_NAME(TC_CLASS)), classname, name);
      auto child_attrib = A::attrib(child);
      py::object typename_ = A::get(child_attrib, TORVANE_NAME(type));
      py::object child_message = A::get(child_attrib, TORVANE_NAME(message));
      if (glue::truthy(child_message)) message = child_message;
      py::object child_text = A::text(child);
      if (glue::truthy(child_text)) text = child_text;
      seed_result(tc, result, typename_, message, text);
      glue::set_attr(tc, TORVANE_NAME(time), report_time(A::get(attrib, TORVANE_NAME(time))));
    }
    if (equal(tag, glue::interned<"system-out">()) || equal(tag, glue::interned<"system-err">())) {
      py::object out = A::text(child);
      if (glue::truthy(out))
        glue::set_attr(tc,
                       equal(tag, glue::interned<"system-out">()) ? TORVANE_NAME(stdout)
                                                                  : TORVANE_NAME(stderr),
                       stripped(out));
    }
  });
  glue::call_method(ts, TORVANE_NAME(addTest), tc);
  return bad;
}

py::object reader_parse_testcase(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  auto a = bind<3>("XunitReader.parse_testcase", {"self", "el", "ts"}, 3, args, nargs, kwnames);
  TreeAccess access;
  parse_testcase(access, arg(a[0]), arg(a[1]), arg(a[2]));
  return py::none();
}

template <class A>
void parse_properties(A& access, typename A::El el, py::handle ts) {
  access.children(el, [&](typename A::El child) {
    if (!equal(A::tag(child), TORVANE_NAME(property))) return;
    auto attrib = A::attrib(child);
    py::object properties = glue::get_attr(ts, TORVANE_NAME(properties));
    py::object name = A::item(attrib, TORVANE_NAME(name));
    // A name given twice (pytest writes one twice when two fixtures record it) takes the later
    // value, as it always did with the interpreter's assertions off: the run is not refused.
    glue::check(
        PyObject_SetItem(properties.ptr(), name.ptr(), A::item(attrib, TORVANE_NAME(value)).ptr()));
  });
}

py::object reader_parse_properties(py::object, py::object el, py::object ts) {
  TreeAccess access;
  parse_properties(access, py::handle(el), ts);
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// XunitReader: results organisation

constexpr const char* kCounters[] = {
    "error", "fail",  "skip",    "pass",        "never_ran",
    "block", "passx", "unknown", "total_tasks", "applicable_tasks"};

py::object reader_init_summary(py::object) { return rr::zero_counters(kCounters); }

py::object int_value(py::handle text) { return glue::steal(PyNumber_Long(text.ptr())); }

// pass = total_tasks - error - fail - skip; applicable_tasks = total_tasks.
void finish_counters(py::handle summary) {
  py::object total = item(summary, TORVANE_NAME(total_tasks));
  rr::put(summary, TORVANE_NAME(applicable_tasks), total);
  py::object rest = total;
  for (const char* key : {"error", "fail", "skip"})
    rest = glue::steal(PyNumber_Subtract(rest.ptr(), item(summary, py::str(key)).ptr()));
  rr::put(summary, TORVANE_NAME(pass), rest);
}

py::object collector_of(py::handle pair) { return pair[py::int_(1)]; }
py::object suite_of(py::handle pair) { return pair[py::int_(0)]; }

py::object list_length(py::handle collector, PyObject* name) {
  return py::int_(py::len(glue::get_attr(collector, name)));
}

// The root's count attribute `name` as an integer, added to the counter `key`. One of the
// counts that most producers write beside the Part's (`skipped`, `disabled`) is read only when
// it is an integer: it was never the Part's, and a run is not refused over it.
bool add_root_count(py::handle summary, py::handle attrib, py::handle name, py::handle key,
                    bool lenient) {
  if (!rr::has(attrib, name)) return false;
  py::object value;
  try {
    value = int_value(item(attrib, name));
  } catch (py::error_already_set& e) {
    if (!lenient || !e.matches(PyExc_ValueError)) throw;
    return false;
  }
  rr::count_into(summary, key, value);
  return true;
}

// The run's counters. What the page lists is what they add up: the sums over the cases of
// every suite (each case once, in its nearest suite), whatever the root's own counters say
// (producers write counters that leave out the skipped cases, or those of the last rerun round
// only). Only a report that lists no case at all is counted from the root's attributes.
py::object reader_organize_summary(py::object self, py::object root, py::object pairs) {
  py::object summary = glue::call_method(self, TORVANE_NAME(_init_summary));
  bool listed = false;
  for (py::handle pair : pairs) {
    py::object tr = collector_of(pair);
    py::object run = glue::get_attr(tr, TORVANE_NAME(testsRun));
    listed = listed || glue::truthy(run);
    rr::count_into(summary, TORVANE_NAME(total_tasks), run);
    rr::count_into(summary, TORVANE_NAME(error), list_length(tr, TORVANE_NAME(errors)));
    rr::count_into(summary, TORVANE_NAME(fail), list_length(tr, TORVANE_NAME(failures)));
    rr::count_into(summary, TORVANE_NAME(skip), list_length(tr, TORVANE_NAME(skipped)));
  }
  py::object attrib = attrib_of(root);
  if (!listed && rr::has(attrib, TORVANE_NAME(tests))) {
    rr::put(summary, TORVANE_NAME(total_tasks), int_value(item(attrib, TORVANE_NAME(tests))));
    add_root_count(summary, attrib, py::str("errors"), TORVANE_NAME(error), false);
    add_root_count(summary, attrib, py::str("failures"), TORVANE_NAME(fail), false);
    // Most producers count skips as "skipped", some with the disabled tests beside them as
    // "disabled": read as a count of 0, they would all be counted as passes.
    if (!add_root_count(summary, attrib, TORVANE_NAME(skip), TORVANE_NAME(skip), false)) {
      add_root_count(summary, attrib, TORVANE_NAME(skipped), TORVANE_NAME(skip), true);
      add_root_count(summary, attrib, TORVANE_NAME(disabled), TORVANE_NAME(skip), true);
    }
  }
  finish_counters(summary);
  return summary;
}

// properties has `key`: the dict is non-empty and holds it.
bool has_property(py::handle properties, py::handle key) {
  return glue::truthy(properties) && rr::has(properties, key);
}

// The `time` values of the root's own suites, summed as they are read.
struct SuiteTimes {
  double seconds = 0;
  bool any = false;  // whether any of them had one that could be read
  void add(py::handle time) {
    if (std::optional<double> read = report_seconds(time)) {
      seconds += *read;
      any = true;
    }
  }
};

// The suites that are children of the root (a testsuites root's own, a testsuite root's
// nested ones): their times.
SuiteTimes root_suite_times(py::handle root) {
  SuiteTimes times;
  for_each_child(root, [&](py::object child) {
    if (equal(tag_of(child), TORVANE_NAME(testsuite)))
      times.add(rr::get(attrib_of(child), TORVANE_NAME(time)));
  });
  return times;
}

// The run's duration text: the root's `time`; without one that can be read, the sum of its
// suites' times (pytest writes the run's time on its one suite); else "00:00:00". `times`,
// when given, are those of the root's suites, read already (the root then has no children).
py::object run_time_of(py::handle root, const SuiteTimes* times) {
  py::object attrib = attrib_of(root);
  py::object duration;
  if (rr::has(attrib, TORVANE_NAME(time)) &&
      read_report_time(item(attrib, TORVANE_NAME(time)), duration))
    return py::str(duration);
  const SuiteTimes read = times ? SuiteTimes{} : root_suite_times(root);
  if (!times) times = &read;
  if (times->any) {
    duration = report_time(py::float_(times->seconds));
    if (!duration.is_none()) return py::str(duration);
  }
  return py::str("00:00:00");
}

py::object organize_meta(py::handle self, py::handle root, py::handle pairs, py::handle format,
                         const SuiteTimes* times) {
  py::object blank = glue::get_attr(self, TORVANE_NAME(BLANK));
  py::dict info;
  info["suite_name"] = blank;
  info["result_id"] = glue::get_attr(self, TORVANE_NAME(result_id));
  info["result_format"] = format;
  info["submitter"] = blank;
  info["testbed"] = blank;
  info["run_time"] = py::str("00:00:00");
  info["start_time"] = py::none();
  info["stop_time"] = py::none();
  info["kelm_tree"] = blank;
  info["exec_host"] = blank;
  rr::put_reader_job_fields(self, info);
  info["run_time"] = run_time_of(root, times);
  for (py::handle pair : pairs) {
    py::object ts = suite_of(pair);
    py::object timestamp = glue::get_attr(ts, TORVANE_NAME(timestamp));
    if (!glue::truthy(item(info, TORVANE_NAME(start_time))) && glue::truthy(timestamp))
      info["start_time"] = timestamp;
    py::object properties = glue::get_attr(ts, TORVANE_NAME(properties));
    if (!glue::truthy(item(info, TORVANE_NAME(submitter))) &&
        has_property(properties, TORVANE_NAME(submitter)))
      info["submitter"] = item(properties, TORVANE_NAME(submitter));
    if (has_property(properties, TORVANE_NAME(stop_time)))
      info["stop_time"] = item(properties, TORVANE_NAME(stop_time));
  }
  return info;
}

py::object reader_organize_meta(py::object self, py::object root, py::object pairs,
                                py::object format) {
  return organize_meta(self, root, pairs, format, nullptr);
}

// What a suite's "script" property names: its first word, with the word's last path component
// and directory part (as os.path gives them).
struct Script {
  py::object word, name, path;
};

std::optional<Script> script_of(py::handle properties) {
  if (!has_property(properties, TORVANE_NAME(script))) return std::nullopt;
  py::object words = glue::call_method(item(properties, TORVANE_NAME(script)), TORVANE_NAME(split));
  // No word at all is an IndexError, as indexing the split would give.
  py::object word = words[py::int_(0)];
  py::object os_path = self_module().attr("os").attr("path");
  return Script{word, os_path.attr("basename")(word), os_path.attr("dirname")(word)};
}

py::object reader_parse_script_meta(py::object self, py::object script) {
  py::object ts = suite_of(script);
  py::dict meta;
  meta["task_id"] = glue::get_attr(ts, TORVANE_NAME(name));
  if (auto s = script_of(glue::get_attr(ts, TORVANE_NAME(properties)))) {
    meta["name"] = s->name;
    meta["path"] = s->path;
  } else {
    py::object blank = glue::get_attr(self, TORVANE_NAME(BLANK));
    meta["path"] = blank;
    meta["name"] = blank;
  }
  return meta;
}

// _parse_script_sections, one record at a time: the suite's record when made, then one per
// case handed to add_case, in the suite's order.
class ScriptSections {
 public:
  ScriptSections(py::handle self, py::handle script)
      : self_(py::reinterpret_borrow<py::object>(self)), ts_(suite_of(script)) {
    py::object tr = collector_of(script);
    py::object blank = glue::get_attr(self, TORVANE_NAME(BLANK));
    py::object properties = glue::get_attr(ts_, TORVANE_NAME(properties));
    std::optional<Script> s = script_of(properties);
    log_file_ =
        has_property(properties, TORVANE_NAME(log)) ? item(properties, TORVANE_NAME(log)) : blank;
    source_file_ = s ? s->word : blank;

    py::dict suite;
    suite["start_time"] = glue::get_attr(ts_, TORVANE_NAME(timestamp));
    suite["stop_time"] = has_property(properties, TORVANE_NAME(stop_time))
                             ? item(properties, TORVANE_NAME(stop_time))
                             : py::object(py::none());
    suite["run_time"] = duration_text(glue::get_attr(tr, TORVANE_NAME(time)));
    suite["section_name"] = s ? s->name : blank;
    suite["log_file"] = log_file_;
    suite["section_id"] = glue::get_attr(ts_, TORVANE_NAME(name));
    suite["section_type"] = py::str("testscript");
    suite["log_start"] = zero_;
    suite["log_size"] = minus_one_;
    suite["result"] = blank;
    suite["description"] = py::str("Test Suite Section");
    suite["parent_id"] = py::none();
    suite["parents"] = py::list();
    suite["source_file"] = source_file_;
    suite["source_line"] = zero_;
    suite_number_ = rr::number_record(self, suite);
    suite["steps"] = empty_;
    sections_.append(suite);
    suite_id_ = suite["id"];
  }

  // The suite's cases, in order.
  py::object cases() const { return glue::steal(PyObject_GetIter(ts_.ptr())); }

  void add_case(py::handle tc) {
    py::dict record;
    py::object methodname = glue::get_attr(tc, TORVANE_NAME(methodname));
    rr::put(record, TORVANE_NAME(start_time), py::none());
    rr::put(record, TORVANE_NAME(stop_time), py::none());
    rr::put(record, TORVANE_NAME(run_time), duration_text(glue::get_attr(tc, TORVANE_NAME(time))));
    rr::put(record, TORVANE_NAME(section_name), methodname);
    rr::put(record, TORVANE_NAME(section_id), methodname);
    rr::put(record, TORVANE_NAME(section_type), testcase_);
    rr::put(record, TORVANE_NAME(log_file), log_file_);
    rr::put(record, TORVANE_NAME(log_start), zero_);
    rr::put(record, TORVANE_NAME(log_size), minus_one_);
    rr::put(record, TORVANE_NAME(result),
            glue::truthy(glue::get_attr(tc, TORVANE_NAME(success)))
                ? passed_
                : glue::get_attr(tc, TORVANE_NAME(result)));
    rr::put(record, TORVANE_NAME(description), description_);
    rr::put(record, TORVANE_NAME(parent_id), suite_id_);
    py::list parents;
    parents.append(suite_number_);
    rr::put(record, TORVANE_NAME(parents), parents);
    rr::put(record, TORVANE_NAME(source_file), source_file_);
    rr::put(record, TORVANE_NAME(source_line), zero_);
    rr::number_record(self_, record);
    rr::put(record, TORVANE_NAME(steps), empty_);
    sections_.append(record);
  }

  py::list sections() const { return sections_; }

 private:
  py::object self_, ts_, log_file_, source_file_, suite_id_, suite_number_;
  py::object zero_ = py::int_(0), minus_one_ = py::int_(-1), empty_ = py::str("");
  py::object testcase_ = py::str("testcase"), description_ = py::str("Test Case Section");
  py::object passed_ = py::str("passed");
  py::list sections_;
};

py::object reader_parse_script_sections(py::object self, py::object script) {
  ScriptSections sections(self, script);
  py::object it = sections.cases();
  while (PyObject* next = PyIter_Next(it.ptr())) {
    py::object tc = py::reinterpret_steal<py::object>(next);
    sections.add_case(tc);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return sections.sections();
}

py::object reader_parse_script_summary(py::object self, py::object script) {
  py::object tr = collector_of(script);
  py::object summary = glue::call_method(self, TORVANE_NAME(_init_summary));
  rr::put(summary, TORVANE_NAME(error), list_length(tr, TORVANE_NAME(errors)));
  rr::put(summary, TORVANE_NAME(fail), list_length(tr, TORVANE_NAME(failures)));
  rr::put(summary, TORVANE_NAME(skip), list_length(tr, TORVANE_NAME(skipped)));
  py::object run = glue::get_attr(tr, TORVANE_NAME(testsRun));
  rr::put(summary, TORVANE_NAME(total_tasks), run);
  rr::put(summary, TORVANE_NAME(applicable_tasks), run);
  py::object rest = run;
  for (const char* key : {"error", "fail", "skip"})
    rest = glue::steal(PyNumber_Subtract(rest.ptr(), item(summary, py::str(key)).ptr()));
  rr::put(summary, TORVANE_NAME(pass), rest);
  return summary;
}

py::object reader_organize_scripts(py::object self, py::object pairs) {
  py::list scripts;
  rr::put(glue::get_attr(self, TORVANE_NAME(results)), TORVANE_NAME(scripts), scripts);
  for (py::handle pair : pairs) {
    py::dict task;
    task["meta"] = glue::call_method(self, TORVANE_NAME(_parse_script_meta), pair);
    task["sections"] = glue::call_method(self, TORVANE_NAME(_parse_script_sections), pair);
    task["summary"] = glue::call_method(self, TORVANE_NAME(_parse_script_summary), pair);
    scripts.append(task);
  }
  return py::none();
}

py::object reader_organize_result(py::object self, py::object root, py::object pairs,
                                  py::object format) {
  py::object results = glue::get_attr(self, TORVANE_NAME(results));
  rr::put(results, TORVANE_NAME(summary),
          glue::call_method(self, TORVANE_NAME(_organize_summary), root, pairs));
  rr::put(results, TORVANE_NAME(meta),
          glue::call_method(self, TORVANE_NAME(_organize_meta), root, pairs, format));
  glue::call_method(self, TORVANE_NAME(_organize_scripts), pairs);
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// XunitReader: loading and entry

// Whether the prolog of a report declares entities, read from its bytes without a parser.
// Entities can only be declared in the internal subset of the document type declaration, which
// comes before the root element after nothing but the XML declaration, comments, processing
// instructions and white space. A linear scan: a parser fed the bytes in blocks would scan a
// large token again for every block (see whole_reads). `unknown` for what the scan does not
// read: a document that is not in an encoding where markup is ASCII, or a construct of the
// internal subset that it does not know. A prolog that is not well-formed is left to the tree's
// parser (`no`), whose error is the one to report: the parser stops at the same place.
enum class Declares { no, yes, unknown };

// `at` is where the scan stopped: the first entity declaration for `yes`.
Declares prolog_declares_entities(std::string_view doc, size_t& at_byte) {
  size_t i = doc.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto skip_space = [&] {
    while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\r' || doc[i] == '\n'))
      ++i;
  };
  auto at = [&](std::string_view text) { return doc.substr(i).starts_with(text); };
  // Moves past the next `end`; false when there is none.
  auto skip_past = [&](std::string_view end) {
    const size_t found = doc.find(end, i);
    if (found == std::string_view::npos) return false;
    i = found + end.size();
    return true;
  };
  // Moves past a quoted literal at i.
  auto skip_literal = [&] {
    const char quote[] = {doc[i], 0};
    ++i;
    return skip_past(quote);
  };
  skip_space();
  // Markup in another encoding (UTF-16, UTF-32, EBCDIC) starts otherwise.
  if (i + 1 >= doc.size() || doc[i] != '<' || doc[i + 1] == 0) return Declares::unknown;
  while (true) {
    skip_space();
    if (at("<?")) {
      if (!skip_past("?>")) return Declares::no;
    } else if (at("<!--")) {
      i += 4;
      if (!skip_past("-->")) return Declares::no;
    } else if (at("<!DOCTYPE")) {
      i += 9;
      break;
    } else {
      return Declares::no;  // the root element: no document type declaration
    }
  }
  // The declaration's name and external id, up to its internal subset or its end.
  while (true) {
    if (i >= doc.size() || doc[i] == '>') return Declares::no;
    if (doc[i] == '[') break;
    if (doc[i] == '"' || doc[i] == '\'') {
      if (!skip_literal()) return Declares::no;
    } else {
      ++i;
    }
  }
  ++i;
  while (true) {
    skip_space();
    if (i >= doc.size() || doc[i] == ']') return Declares::no;
    if (at("<!ENTITY")) {
      at_byte = i;
      return Declares::yes;
    }
    if (at("<!--")) {
      i += 4;
      if (!skip_past("-->")) return Declares::no;
    } else if (at("<?")) {
      if (!skip_past("?>")) return Declares::no;
    } else if (at("<!ELEMENT") || at("<!ATTLIST") || at("<!NOTATION")) {
      while (i < doc.size() && doc[i] != '>') {
        if (doc[i] == '"' || doc[i] == '\'') {
          if (!skip_literal()) return Declares::no;
        } else {
          ++i;
        }
      }
      ++i;
    } else if (doc[i] == '%') {
      if (!skip_past(";")) return Declares::no;
    } else {
      return Declares::unknown;
    }
  }
}

// The codec of a report in UTF-16 or UTF-32, told by its byte order mark or by how its first
// "<" is spelled; null for any other.
const char* wide_encoding(std::string_view doc) {
  using namespace std::string_view_literals;
  if (doc.starts_with("\x00\x00\xFE\xFF"sv) || doc.starts_with("\xFF\xFE\x00\x00"sv))
    return "utf-32";
  if (doc.starts_with("\xFE\xFF"sv) || doc.starts_with("\xFF\xFE"sv)) return "utf-16";
  if (doc.starts_with("\x00\x00\x00<"sv)) return "utf-32-be";
  if (doc.starts_with("<\x00\x00\x00"sv)) return "utf-32-le";
  if (doc.starts_with("\x00<"sv)) return "utf-16-be";
  if (doc.starts_with("<\x00"sv)) return "utf-16-le";
  return nullptr;
}

[[noreturn]] void refuse_entities(py::handle line, py::handle column) {
  py::object parse_error = self_module().attr("ElementTree").attr("ParseError");
  py::object error = parse_error(
      py::str("entity declarations are not allowed: line {}, column {}").format(line, column));
  error.attr("position") = py::make_tuple(line, column);
  PyErr_SetObject(parse_error.ptr(), error.ptr());
  throw py::error_already_set();
}

// Refuses a report that declares entities, before the element tree reads it: the tree's parser
// would expand internal entities (a few declarations can blow up to gigabytes) and report
// nothing of what they held. What the byte scan above cannot tell, the same expat parser
// tells, stopping at the first element.
void refuse_entity_declarations(const py::bytes& data) {
  char* bytes;
  Py_ssize_t size;
  glue::check(PyBytes_AsStringAndSize(data.ptr(), &bytes, &size));
  std::string_view doc(bytes, static_cast<size_t>(size));
  size_t at = 0;
  Declares found = prolog_declares_entities(doc, at);
  // A report in UTF-16 or UTF-32 is scanned in UTF-8: fed in blocks (as the parser's own
  // module feeds it), a large token would cost as much as in the tree's parser.
  py::bytes utf8;
  if (found == Declares::unknown) {
    if (const char* encoding = wide_encoding(doc)) {
      try {
        utf8 = py::reinterpret_borrow<py::object>(data).attr("decode")(encoding).attr("encode")(
            "utf-8");
        glue::check(PyBytes_AsStringAndSize(utf8.ptr(), &bytes, &size));
        doc = std::string_view(bytes, static_cast<size_t>(size));
        found = prolog_declares_entities(doc, at);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
      }
    }
  }
  switch (found) {
    case Declares::no:
      return;
    case Declares::yes: {
      // Line and column as expat counts them: from 1 and from 0, in bytes.
      const std::string_view before = doc.substr(0, at);
      const size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
      refuse_entities(py::int_(std::count(before.begin(), before.end(), '\n') + 1),
                      py::int_(at - line_start));
    }
    case Declares::unknown:
      break;
  }
  py::object expat = py::module_::import("xml.parsers.expat");
  py::object parse_error = self_module().attr("ElementTree").attr("ParseError");
  py::object parser = expat.attr("ParserCreate")();
  py::handle p = parser;
  parser.attr("EntityDeclHandler") = py::cpp_function([p](py::args) {
    refuse_entities(p.attr("CurrentLineNumber"), p.attr("CurrentColumnNumber"));
  });
  parser.attr("StartElementHandler") =
      py::cpp_function([](py::args) { throw py::stop_iteration(); });
  try {
    parser.attr("Parse")(data, true);
  } catch (py::error_already_set& e) {
    if (e.matches(parse_error)) throw;
    // The first element (StopIteration), or a document that is not well-formed.
    if (e.matches(PyExc_StopIteration) || e.matches(expat.attr("ExpatError"))) return;
    throw;
  }
}

// _Document: ElementTree's document, pickled in the packed form. Unpickled, it keeps the packed
// form and rebuilds the tree when its root is first asked for: the reader's parse rebuilds it in
// slices on the event loop, where unpickling (in the pool's result thread, which holds the
// interpreter lock meanwhile) would hold the loop for the whole tree.
PyTypeObject* document_class = nullptr;
PyObject* library_getroot = nullptr;  // ElementTree.ElementTree.getroot as this module loaded

py::object instance_dict(py::handle self) {
  return glue::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
}

// The packed form a document still waits to rebuild from, or null.
PyObject* pending_form(py::handle doc) {
  py::object d = instance_dict(doc);
  PyObject* packed = PyDict_GetItemWithError(d.ptr(), TORVANE_NAME(_packed));
  if (!packed && PyErr_Occurred()) throw py::error_already_set();
  return packed;
}

// The packed form that the document `doc` would rebuild its tree from when its root is asked
// for, as a strong reference; null when `doc` is not one of ours still packed with the
// library's getroot. The form is looked up last, so nothing runs between that lookup and the
// answer.
py::object packed_form_of(py::handle doc) {
  if (Py_TYPE(doc.ptr()) != document_class) return py::object();
  py::object getroot = glue::get_attr(py::handle(reinterpret_cast<PyObject*>(document_class)),
                                      TORVANE_NAME(getroot));
  if (getroot.ptr() != library_getroot) return py::object();
  py::object d = instance_dict(doc);
  if (rr::has(d, TORVANE_NAME(getroot))) return py::object();
  PyObject* packed = PyDict_GetItemWithError(d.ptr(), TORVANE_NAME(_packed));
  if (!packed && PyErr_Occurred()) throw py::error_already_set();
  py::object form = py::reinterpret_borrow<py::object>(packed);
  if (form && !PyBytes_CheckExact(form.ptr())) return py::object();
  return form;
}

py::object document_root(py::object self) {
  py::object d = instance_dict(self);
  if (PyObject* packed = pending_form(self)) {
    py::object form = py::reinterpret_borrow<py::object>(packed);
    py::object root =
        xunit_document::unpack(form, self_module().attr("ElementTree").attr("Element"));
    rr::put(d, TORVANE_NAME(_element), root);
    rr::remove(d, TORVANE_NAME(_packed));
  }
  return rr::get(d, TORVANE_NAME(_element));
}

py::object document_set_root(py::object self, py::object root) {
  py::object d = instance_dict(self);
  rr::put(d, TORVANE_NAME(_element), root);
  if (pending_form(self)) rr::remove(d, TORVANE_NAME(_packed));
  return py::none();
}

py::object document_reduce(py::object self) {
  py::object loader = self_module().attr("_load_document");
  if (PyObject* packed = pending_form(self))
    return py::make_tuple(loader, py::make_tuple(py::handle(packed)));
  CollectorPause pause;
  py::object root = self.attr("getroot")();
  if (auto packed = xunit_document::pack(root))
    return py::make_tuple(loader, py::make_tuple(*packed));
  return py::make_tuple(self_module().attr("ElementTree").attr("ElementTree"),
                        py::make_tuple(root));
}

// The element tree module and the parts of it that its parse goes through, as this module
// loaded them.
struct LibraryTree {
  PyObject *module, *parse, *parser, *document;
};
LibraryTree library_tree{};

bool is_library_tree(py::handle element_tree) {
  if (element_tree.ptr() != library_tree.module) return false;
  return glue::get_attr(element_tree, TORVANE_NAME(parse)).ptr() == library_tree.parse &&
         glue::get_attr(element_tree, TORVANE_NAME(XMLParser)).ptr() == library_tree.parser &&
         glue::get_attr(element_tree, TORVANE_NAME(ElementTree)).ptr() == library_tree.document;
}

// A document that rebuilds its tree from `packed` when first asked for it.
py::object packed_document(py::handle packed) {
  py::object doc = glue::call(py::handle(reinterpret_cast<PyObject*>(document_class)));
  rr::put(instance_dict(doc), TORVANE_NAME(_packed), packed);
  return doc;
}

py::object load_document(py::object packed) {
  xunit_document::check_form(packed);
  return packed_document(packed);
}

py::object reader_get_root(py::object self) {
  py::module_ m = self_module();
  py::object dir =
      py::str(glue::get_attr(glue::get_attr(self, TORVANE_NAME(archive)), TORVANE_NAME(dir)));
  py::object path = m.attr("os").attr("path").attr("join")(dir, "xunit.xml");
  py::bytes data = rr::read_bytes(path);
  refuse_entity_declarations(data);
  py::object element_tree = m.attr("ElementTree");
  // While the module's element tree is the library's own, the worker parses the report straight
  // into the form the document travels in: the tree itself would only be packed and dropped.
  if (glue::fast_paths() && is_library_tree(element_tree)) {
    char* bytes;
    Py_ssize_t size;
    glue::check(PyBytes_AsStringAndSize(data.ptr(), &bytes, &size));
    if (auto packed =
            xunit_document::parse_packed(std::string_view(bytes, static_cast<size_t>(size))))
      return packed_document(*packed);
  }
  py::object doc;
  {
    CollectorPause pause;
    doc = element_tree.attr("parse")(rr::whole_reads(std::move(data)));
  }
  // The standard document goes back packed; anything else a patched parse returns goes as is.
  if (py::type::of(doc).is(element_tree.attr("ElementTree")))
    return m.attr("_Document")(doc.attr("getroot")());
  return doc;
}

// An element with the tag, attributes and text of `el` (and no children).
py::object element_of(const xunit_document::PackedReader::Element& el) {
  py::object made = glue::call(self_module().attr("ElementTree").attr("Element"), el.tag);
  if (!el.attrs.empty()) {
    py::dict attrib;
    for (const auto& [name, value] : el.attrs) attrib[name] = value;
    glue::set_attr(made, TORVANE_NAME(attrib), attrib);
  }
  if (!el.text.is_none()) glue::set_attr(made, TORVANE_NAME(text), el.text);
  return made;
}

// An iterator over the children of `el`, past the first `skip` of them (as iterating the
// element from the start and passing over them would be).
py::object children_past(py::handle el, size_t skip) {
  py::object it = glue::steal(PyObject_GetIter(el.ptr()));
  for (; skip; --skip) {
    PyObject* passed = PyIter_Next(it.ptr());
    if (!passed) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    Py_DECREF(passed);
  }
  return it;
}

// The suites of the report under `root` (its children, or the root itself when it is the one
// suite), past the first `skip` of them.
py::object suites_past(py::handle root, bool many, size_t skip) {
  return many ? children_past(root, skip) : children_past(py::make_tuple(root), skip);
}

// The collector paused for one slice of the walk, between two turns of the loop. What the slice
// made is meant to stay: as it ends, everything young goes straight to the oldest generation
// (gc.freeze() then gc.unfreeze(), which move the generations' lists whole without walking
// them), so that neither the young collections nor the full ones that the interpreter starts
// once enough has been promoted walk it again and again while the walk goes on. Skipped while
// anything is frozen, which unfreeze would release. Never raises.
class SlicePause {
 public:
  SlicePause() : was_enabled_(PyGC_Disable() == 1) {}
  ~SlicePause() {
    if (!was_enabled_) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject* gc = PyImport_ImportModule("gc")) {
      PyObject* frozen = PyObject_CallMethod(gc, "get_freeze_count", nullptr);
      if (frozen && PyLong_Check(frozen) && PyLong_AsLong(frozen) == 0) {
        Py_XDECREF(PyObject_CallMethod(gc, "freeze", nullptr));
        // Always attempted: nothing of ours may stay frozen.
        Py_XDECREF(PyObject_CallMethod(gc, "unfreeze", nullptr));
      }
      Py_XDECREF(frozen);
      Py_DECREF(gc);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    PyGC_Enable();
  }
  SlicePause(const SlicePause&) = delete;
  SlicePause& operator=(const SlicePause&) = delete;

 private:
  bool was_enabled_;
};

// ---------------------------------------------------------------------------------------------
// XunitReader.parse, in steps: the report loaded in a worker process; the walk over it, from
// the packed form while every step that reads elements is the reader's own, else over the
// document's tree (rebuilt from that form when the worker sent one); the records; the tree and
// the suites freed; the section index. The steps
// after the load run on the event loop in slices of a few milliseconds, each with the collector
// paused (see SlicePause), with the loop let run in between: the collector is never left off
// across a turn of the loop, so that a walk abandoned there (its task dropped, perhaps in a
// cycle that only the collector can free) does not keep it off for the rest of the process.

// The report, parsed in a worker process of a pool made for this one call, as the document the
// worker sends back. Leaving the pool waits for its worker process, also when loading failed;
// a load that is called off (the viewer stops, its handler is cancelled) ends the worker
// instead.
Task load_in_worker(py::object self) {
  py::module_ m = self_module();
  py::object loop = m.attr("asyncio").attr("get_event_loop")();
  py::object pool = rr::worker_process_pool(m);
  py::object executor = pool.attr("__enter__")();
  py::object doc;
  std::optional<py::error_already_set> failure;
  try {
    py::object job = m.attr("partial")(self.attr("get_root"));
    py::object loading = loop.attr("run_in_executor")(executor, job);
    doc = co_await loading;
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  if (failure && !failure->matches(PyExc_Exception)) {
    rr::end_worker_process_pool(pool);
    throw *failure;
  }
  // The wait runs in a thread: the worker may take a while to end (it frees what it parsed).
  {
    auto or_none = [](py::handle h) {
      return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none());
    };
    py::object leaving =
        failure ? glue::run_in_executor(pool.attr("__exit__"), or_none(failure->type()),
                                        or_none(failure->value()), or_none(failure->trace()))
                : glue::run_in_executor(pool.attr("__exit__"), py::none(), py::none(), py::none());
    co_await leaving;
  }
  if (failure) throw *failure;
  co_return doc;
}

using PackedElement = xunit_document::PackedReader::Element;

// What the steps of one walk share. Each step is a coroutine that holds it, so it lives as long
// as the step that is running.
struct Walk {
  explicit Walk(py::object reader) : self(std::move(reader)) {}

  py::object self;
  glue::Slices slices;
  // The collector paused for the slice under way; empty across every turn of the loop.
  std::optional<SlicePause> pause;

  // Where the elements come from: the packed form read through in document order while
  // `read_packed`, else the tree under `root`. Read from the packed form, `root` is an element
  // with the root's attributes alone, for the record's own steps, and `top` is the root as read.
  py::object packed_form;
  bool read_packed = false;
  std::optional<xunit_document::PackedReader> packed;
  std::optional<PackedAccess> packed_access;
  TreeAccess tree_access;
  PackedElement top;
  py::object root;

  // The suites: whether the root holds many (else it is the one suite), how many were taken,
  // how many the packed form still holds, and, over the tree, an iterator over the rest.
  bool many = false;
  size_t suite_at = 0;
  size_t packed_suites = 0;
  py::object suites;

  // Suites nested in others, read from the tree only: those found in the suite being read, and
  // those still to read, the next one last. A nested suite is read after the suite that holds
  // it, before that suite's next sibling.
  std::vector<py::object> nested;
  std::vector<NestedSuite> nested_to_read;

  // What each pair made so far stands for (see add_uncounted_entries); that of the suite that
  // walk_suite read last.
  std::vector<Tally> tallies;
  Tally suite_tally;

  // The times of the root's suites, read from the packed form as the walk takes the suites.
  SuiteTimes suite_times;
};
using WalkRef = std::shared_ptr<Walk>;

// One turn of the loop: the slice's pause ends before it, and the next slice starts after it,
// paused again.
Task let_the_loop_run(WalkRef w) {
  w->pause.reset();
  py::object turn = glue::yield_to_loop();
  co_await turn;
  w->pause.emplace();
  w->slices.restart();
  co_return py::none();
}

// A turn of the loop when the slice has run its time; null (nothing to await) before that.
py::object turn_when_due(const WalkRef& w) {
  return w->slices.due() ? py::object(let_the_loop_run(w)) : py::object();
}

// The document's tree, rebuilt from its packed form a slice at a time, as the walk's root.
Task rebuild_tree(WalkRef w) {
  xunit_document::Unpacking unpacking(w->packed_form,
                                      self_module().attr("ElementTree").attr("Element"));
  while (!unpacking.build([&] { return w->slices.due(); })) {
    py::object turn = let_the_loop_run(w);
    co_await turn;
  }
  w->root = unpacking.root();
  co_return py::none();
}

// From the packed form over to the tree: the elements that the steps read from here on, and
// the root that the record's steps are handed, are those of the document's whole tree.
Task turn_to_tree(WalkRef w) {
  py::object rebuilding = rebuild_tree(w);
  co_await rebuilding;
  w->read_packed = false;
  w->packed_access.reset();
  w->packed.reset();
  co_return py::none();
}

// Where the walk reads the document from. While every step that is handed elements is the
// reader's own, the packed form is read through instead of rebuilding the tree; each step is
// asked again before it runs, and one that is not ours by then turns the walk over to the
// tree, from where the walk stands (see turn_to_tree).
Task open_document(WalkRef w, py::object doc) {
  py::handle self = w->self;
  w->packed_form = packed_form_of(doc);
  // A forecast, not a step about to run: no step is called on these answers, and each is looked
  // up again (once) where it runs. So it is asked without a lookup that Python code could see
  // (glue::is_own_method over the generic attribute lookup, which makes no bound method and
  // runs no descriptor); a reader with a lookup of its own reads the tree.
  auto forecast = [&](PyObject* name, PyObject* step) {
    return glue::is_own_method(self, name, step);
  };
  w->read_packed = glue::fast_paths() && w->packed_form &&
                   Py_TYPE(self.ptr())->tp_getattro == PyObject_GenericGetAttr &&
                   forecast(TORVANE_NAME(parse_root), own.parse_root) &&
                   forecast(TORVANE_NAME(parse_testsuite), own.parse_testsuite) &&
                   forecast(TORVANE_NAME(parse_testcase), own.parse_testcase) &&
                   forecast(TORVANE_NAME(parse_properties), own.parse_properties) &&
                   forecast(TORVANE_NAME(organize_result), own.organize_result) &&
                   forecast(TORVANE_NAME(_organize_summary), own.organize_summary) &&
                   forecast(TORVANE_NAME(_organize_meta), own.organize_meta);
  if (w->read_packed) {
    w->packed.emplace(w->packed_form);
    w->packed_access.emplace(PackedAccess{*w->packed});
    w->packed->read(w->top);
    // The record's own steps read the root's attributes alone.
    w->root = element_of(w->top);
  } else if (w->packed_form) {
    py::object rebuilding = rebuild_tree(w);
    co_await rebuilding;
  } else {
    w->root = glue::call_method(doc, TORVANE_NAME(getroot));
  }
  co_return py::none();
}

// The suite's collector, as get_tr fills it while get_tr is the suite's own: each case run
// into it in turn, the loop let run between cases.
//
// A step taken apart so that the loop runs within it is asked with glue::find_step, whichever
// way the switch stands: taking it apart is how the walk keeps the loop running, not a fast
// path. A step whose C++ body merely stands in for the call is asked with glue::own_step.
Task fill_collector(WalkRef w, py::object ts) {
  py::object tr = glue::call(glue::get_attr(w->self, TORVANE_NAME(TR_CLASS)));
  glue::Step get_tr = glue::find_step(ts, TORVANE_NAME(get_tr), own.get_tr);
  if (get_tr.own()) {
    py::object cases = glue::steal(PyObject_GetIter(ts.ptr()));
    while (PyObject* next = PyIter_Next(cases.ptr())) {
      py::object tc = py::reinterpret_steal<py::object>(next);
      glue::Step run = glue::own_step(tc, TORVANE_NAME(run), own.run);
      if (run.own())
        run_case(tc, tr);
      else
        glue::call(run.found, tr);
      if (py::object turn = turn_when_due(w)) co_await turn;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    glue::call(get_tr.found, tr);
  }
  co_return tr;
}

// The reader's own parse_testsuite, taken apart: the suite made, its children read one at a
// time with the loop let run between them, its collector filled; its (suite, collector) pair.
// `el` is the suite's element over the tree; `packed_el` the suite as read from the packed
// form, held by walk_suites (or the walk), which awaits this step at once and so outlives it.
// A child whose step is not the reader's own turns the walk over to the tree, at this suite
// and this child.
Task walk_suite(WalkRef w, py::object el, PackedElement* packed_el) {
  py::handle self = w->self;
  py::object ts = w->read_packed ? begin_testsuite(*w->packed_access, self, *packed_el)
                                 : begin_testsuite(w->tree_access, self, el);
  size_t child_at = 0;  // children taken so far
  Bad held;             // what the children read from the packed form hold
  size_t packed_children = 0;
  py::object children;
  if (w->read_packed) {
    packed_children = packed_el->children;
    packed_el->children = 0;
  } else {
    children = glue::steal(PyObject_GetIter(el.ptr()));
  }
  while (true) {
    if (w->read_packed) {
      if (!packed_children) break;
      --packed_children;
      PackedElement child;
      w->packed->read(child);
      py::object pending = testsuite_child(*w->packed_access, self, ts, child, nullptr, &held);
      if (!pending) {
        w->packed->skip(child.children);
        ++child_at;
        if (py::object turn = turn_when_due(w)) co_await turn;
        continue;
      }
      py::object turning = turn_to_tree(w);
      co_await turning;
      w->suites = suites_past(w->root, w->many, w->suite_at - 1);
      el = glue::steal(PyIter_Next(w->suites.ptr()));
      children = children_past(el, child_at);
      // The child's step, as its one lookup found it, takes the child's element of the tree; a
      // nested suite is read after this one.
      PyObject* next = PyIter_Next(children.ptr());
      if (!next) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      if (pending.is_none())
        w->nested.push_back(py::reinterpret_steal<py::object>(next));
      else
        glue::call(pending, py::reinterpret_steal<py::object>(next), ts);
      ++child_at;
      if (py::object turn = turn_when_due(w)) co_await turn;
      continue;
    }
    PyObject* child = PyIter_Next(children.ptr());
    if (!child) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    testsuite_child(w->tree_access, self, ts, py::reinterpret_steal<py::object>(child), &w->nested);
    ++child_at;
    if (py::object turn = turn_when_due(w)) co_await turn;
  }
  py::object filling = fill_collector(w, ts);
  py::object tr = co_await filling;
  // Read from the tree (also after the turn to it within this suite), the suite's element
  // tells what it holds.
  w->suite_tally = w->read_packed
                       ? Tally{counted_by(PackedAccess::get(packed_el, TORVANE_NAME(errors)),
                                          PackedAccess::get(packed_el, TORVANE_NAME(failures))),
                               held, -1}
                       : Tally{counted_by(el), bad_of_suite(el), -1};
  co_return w->read_packed ? end_testsuite(*w->packed_access, ts, tr, *packed_el)
                           : end_testsuite(w->tree_access, ts, tr, el);
}

// parse_root: the (suite, collector) pairs of the report's suites. While parse_root is the
// reader's own, the suites are walked in turn, each by walk_suite while parse_testsuite is
// ours, else by the parse_testsuite that stands, with the loop let run between suites. The
// suites nested in a suite follow it, each with those nested in it (document order).
Task walk_suites(WalkRef w) {
  py::handle self = w->self;
  glue::Step parse_root = glue::find_step(self, TORVANE_NAME(parse_root), own.parse_root);
  if (!parse_root.own()) {
    if (w->read_packed) {
      py::object turning = turn_to_tree(w);
      co_await turning;
    }
    co_return glue::call(parse_root.found, w->root);
  }
  py::list made;
  RootCases root_cases;
  w->many = equal(w->read_packed ? w->top.tag : glue::get_attr(w->root, TORVANE_NAME(tag)),
                  TORVANE_NAME(testsuites));
  if (w->read_packed) {
    w->packed_suites = w->many ? w->top.children : 1;
    if (w->many) w->top.children = 0;
  } else {
    w->suites = suites_past(w->root, w->many, 0);
  }
  while (true) {
    py::object el;
    PackedElement next_packed;
    PackedElement* packed_el = nullptr;
    glue::Step parse_testsuite;
    std::ptrdiff_t parent = -1;  // the place of the pair of the suite it is nested in
    if (!w->nested_to_read.empty()) {
      el = std::move(w->nested_to_read.back().el);
      parent = w->nested_to_read.back().parent;
      w->nested_to_read.pop_back();
      parse_testsuite = glue::find_step(self, TORVANE_NAME(parse_testsuite), own.parse_testsuite);
    } else {
      // A case directly under the root, read into the root's own suite (see RootCases) by the
      // parse_testcase that stands, from the packed form while that is the reader's own.
      glue::Step case_step;
      bool root_case = false;
      if (w->read_packed) {
        if (!w->packed_suites) break;
        --w->packed_suites;
        if (w->many) {
          w->packed->read(next_packed);
          if (equal(next_packed.tag, TORVANE_NAME(testsuite)))
            w->suite_times.add(PackedAccess::get(&next_packed, TORVANE_NAME(time)));
        }
        packed_el = w->many ? &next_packed : &w->top;
        if (w->many && is_root_case(next_packed.tag)) {
          root_case = true;
          case_step = glue::own_step(self, TORVANE_NAME(parse_testcase), own.parse_testcase);
          if (case_step.own()) {
            root_cases.held += parse_testcase(*w->packed_access, self, next_packed,
                                              root_cases.suite(self, w->root, made));
            w->packed->skip(next_packed.children);
            ++w->suite_at;
            if (py::object turn = turn_when_due(w)) co_await turn;
            continue;
          }
        } else {
          parse_testsuite =
              glue::find_step(self, TORVANE_NAME(parse_testsuite), own.parse_testsuite);
        }
        if (root_case || !parse_testsuite.own()) {
          py::object turning = turn_to_tree(w);
          co_await turning;
          w->suites = suites_past(w->root, w->many, w->suite_at);
        }
      }
      if (!w->read_packed) {
        PyObject* next = PyIter_Next(w->suites.ptr());
        if (!next) {
          if (PyErr_Occurred()) throw py::error_already_set();
          break;
        }
        el = py::reinterpret_steal<py::object>(next);
        // Looked up as the tree's next child is reached, unless the packed form's turn to the
        // tree already did, for this child.
        if (!packed_el && w->many && is_root_case(glue::get_attr(el, TORVANE_NAME(tag)))) {
          root_case = true;
          case_step = glue::own_step(self, TORVANE_NAME(parse_testcase), own.parse_testcase);
        } else if (!packed_el) {
          parse_testsuite =
              glue::find_step(self, TORVANE_NAME(parse_testsuite), own.parse_testsuite);
        }
        if (root_case) {
          py::object ts = root_cases.suite(self, w->root, made);
          if (case_step.own()) {
            root_cases.held += parse_testcase(w->tree_access, self, el, ts);
          } else {
            glue::call(case_step.found, el, ts);
            root_cases.held += bad_of_case(el);
          }
          ++w->suite_at;
          if (py::object turn = turn_when_due(w)) co_await turn;
          continue;
        }
      }
      ++w->suite_at;
    }
    if (!parse_testsuite.own()) {
      made.append(glue::call(parse_testsuite.found, el));
      put_tally(w->tallies, made, Tally{counted_by(el), bad_of_suite(el), parent});
      push_nested_suites(el, w->nested_to_read, PyList_GET_SIZE(made.ptr()) - 1);
    } else {
      w->nested.clear();
      py::object walking = walk_suite(w, el, packed_el);
      py::object pair = co_await walking;
      made.append(pair);
      w->suite_tally.parent = parent;
      put_tally(w->tallies, made, w->suite_tally);
      const std::ptrdiff_t at = PyList_GET_SIZE(made.ptr()) - 1;
      for (auto nested = w->nested.rbegin(); nested != w->nested.rend(); ++nested)
        w->nested_to_read.push_back(NestedSuite{std::move(*nested), at});
      w->nested.clear();
    }
    if (py::object turn = turn_when_due(w)) co_await turn;
  }
  add_uncounted_entries(self, w->root, w->many, made, w->tallies, root_cases);
  if (root_cases.made()) {
    py::object filling = fill_collector(w, root_cases.made());
    py::object tr = co_await filling;
    root_cases.finish(tr, made);
  }
  co_return made;
}

// _organize_scripts: a task record per suite, its sections made a case at a time while
// _parse_script_sections is the reader's own, with the loop let run between them.
Task script_records(WalkRef w, py::object pairs) {
  py::handle self = w->self;
  py::list scripts;
  rr::put(glue::get_attr(self, TORVANE_NAME(results)), TORVANE_NAME(scripts), scripts);
  py::object each = glue::steal(PyObject_GetIter(pairs.ptr()));
  while (PyObject* next = PyIter_Next(each.ptr())) {
    py::object pair = py::reinterpret_steal<py::object>(next);
    py::dict task;
    task["meta"] = glue::call_method(self, TORVANE_NAME(_parse_script_meta), pair);
    glue::Step sections_step =
        glue::find_step(self, TORVANE_NAME(_parse_script_sections), own.parse_script_sections);
    if (sections_step.own()) {
      ScriptSections sections(self, pair);
      py::object cases = sections.cases();
      while (PyObject* tc = PyIter_Next(cases.ptr())) {
        sections.add_case(py::reinterpret_steal<py::object>(tc));
        if (py::object turn = turn_when_due(w)) co_await turn;
      }
      if (PyErr_Occurred()) throw py::error_already_set();
      task["sections"] = sections.sections();
    } else {
      task["sections"] = glue::call(sections_step.found, pair);
    }
    task["summary"] = glue::call_method(self, TORVANE_NAME(_parse_script_summary), pair);
    scripts.append(task);
    if (py::object turn = turn_when_due(w)) co_await turn;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  co_return py::none();
}

// organize_result: the record's summary, meta and scripts, each step asked for as it is
// reached. The root read from the packed form holds no children: it goes only to the record's
// own steps, which read its attributes alone; a replaced one is handed the whole tree.
Task organize_records(WalkRef w, py::object pairs) {
  py::handle self = w->self;
  py::str format("xunit");
  glue::Step organize = glue::find_step(self, TORVANE_NAME(organize_result), own.organize_result);
  if (!organize.own()) {
    if (w->read_packed) {
      py::object turning = turn_to_tree(w);
      co_await turning;
    }
    glue::call(organize.found, w->root, pairs, format);
    co_return py::none();
  }
  py::object results = glue::get_attr(self, TORVANE_NAME(results));
  glue::Step summary_step =
      glue::own_step(self, TORVANE_NAME(_organize_summary), own.organize_summary);
  if (w->read_packed && !summary_step.own()) {
    py::object turning = turn_to_tree(w);
    co_await turning;
  }
  py::object summary =
      summary_step.own()
          ? reader_organize_summary(py::reinterpret_borrow<py::object>(self), w->root, pairs)
          : glue::call(summary_step.found, w->root, pairs);
  rr::put(results, TORVANE_NAME(summary), summary);
  glue::Step meta_step = glue::own_step(self, TORVANE_NAME(_organize_meta), own.organize_meta);
  if (w->read_packed && !meta_step.own()) {
    py::object turning = turn_to_tree(w);
    co_await turning;
  }
  py::object meta = meta_step.own() ? organize_meta(self, w->root, pairs, format,
                                                    w->read_packed ? &w->suite_times : nullptr)
                                    : glue::call(meta_step.found, w->root, pairs, format);
  rr::put(results, TORVANE_NAME(meta), meta);
  glue::Step scripts_step =
      glue::find_step(self, TORVANE_NAME(_organize_scripts), own.organize_scripts);
  if (scripts_step.own()) {
    py::object making = script_records(w, pairs);
    co_await making;
  } else {
    glue::call(scripts_step.found, pairs);
  }
  co_return py::none();
}

// The tree is freed an element at a time, leaves first, while nothing else holds the part
// being freed (a replaced step may have kept some of it): freed whole, a large report's tree
// would hold the loop again.
Task free_tree(WalkRef w) {
  std::vector<py::object> freeing;
  freeing.push_back(std::move(w->root));
  while (!freeing.empty()) {
    py::handle top = freeing.back();
    const Py_ssize_t children = Py_REFCNT(top.ptr()) == 1 ? PyObject_Size(top.ptr()) : 0;
    if (children <= 0) {
      PyErr_Clear();  // not an element after all: freed whole
      freeing.pop_back();
      continue;
    }
    py::object last = glue::steal(PySequence_GetItem(top.ptr(), children - 1));
    glue::check(PySequence_DelItem(top.ptr(), children - 1));
    freeing.push_back(std::move(last));
    if (py::object turn = turn_when_due(w)) co_await turn;
  }
  co_return py::none();
}

// So are the suites and cases, which the records do not refer to: a suite at a time, while
// nothing else holds the list of pairs.
Task free_suites(WalkRef w, py::object pairs) {
  if (PyList_CheckExact(pairs.ptr()) && Py_REFCNT(pairs.ptr()) == 1) {
    while (Py_ssize_t left = PyList_GET_SIZE(pairs.ptr())) {
      glue::check(PySequence_DelItem(pairs.ptr(), left - 1));
      if (py::object turn = turn_when_due(w)) co_await turn;
    }
  }
  co_return py::none();
}

// The base class's parse, which indexes every section. While it and prepare_sections are the
// base class's own, the index is built in slices of its own, which pause the collector each for
// itself: the walk's pause ends before the first turn of the loop. Else the parse that stands
// runs whole, within the walk's last slice. prepare_sections is not called here but by the
// parse that runs, which looks it up itself: it is only asked whether the slices may stand in
// for it, with glue::is_own_method over the generic attribute lookup, which makes no bound
// method and runs no descriptor (a reader with a lookup of its own runs the parse whole).
Task index_sections(WalkRef w, py::object cls) {
  py::object self = w->self;
  py::object base_parse = glue::super_attr(cls, self, "parse");
  if (PyMethod_Check(base_parse.ptr()) && PyMethod_GET_SELF(base_parse.ptr()) == self.ptr() &&
      PyMethod_GET_FUNCTION(base_parse.ptr()) == own.base_parse &&
      Py_TYPE(self.ptr())->tp_getattro == PyObject_GenericGetAttr &&
      glue::is_own_method(self, TORVANE_NAME(prepare_sections), own.prepare_sections)) {
    py::object indexing = glue::super_attr(cls, self, "_parse_in_slices")();
    w->pause.reset();
    py::object done = co_await indexing;
    co_return done;
  }
  co_return base_parse();
}

// The walk over the loaded document, the records and the section index.
Task walk_document(py::object self, py::object cls, py::object doc) {
  // The walk lets the loop run every few milliseconds: each step that is still the reader's
  // own is taken apart for that; a replaced one runs whole. It makes several objects per test
  // case, all kept, so each slice runs with the collector paused and hands what it made to the
  // oldest generation as it ends (see SlicePause).
  auto w = std::make_shared<Walk>(self);
  w->pause.emplace();
  {
    py::object opening = open_document(w, std::move(doc));
    co_await opening;
  }
  py::object pairs;
  {
    py::object walking = walk_suites(w);
    pairs = co_await walking;
  }
  if (py::object turn = turn_when_due(w)) co_await turn;
  {
    py::object organizing = organize_records(w, pairs);
    co_await organizing;
  }
  {
    py::object freeing = free_tree(w);
    co_await freeing;
  }
  {
    py::object freeing = free_suites(w, std::move(pairs));
    co_await freeing;
  }
  py::object indexing = index_sections(w, cls);
  py::object done = co_await indexing;
  co_return done;
}

// The report's file, read again, and what the walk could not take in it, as the text that
// ShapeCheck gives (None when it finds nothing), in a worker thread.
py::object refusal_of_report(py::object path, bool asserts) {
  std::string name = py::bytes(self_module().attr("os").attr("fsencode")(path)).cast<std::string>();
  return glue::run_blocking(
      [name = std::move(name), check = xunit_document::shape_checker(asserts)] {
        std::ifstream in(name, std::ios::binary);
        std::string document((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
        return check(document);
      },
      [](std::optional<std::string> why) -> py::object {
        return why ? py::object(py::str(*why)) : py::object(py::none());
      });
}

// A report that the walk refuses for its shape is refused with the exception the walk raised
// (a bare AssertionError, or the KeyError of a missing attribute); why travels beside it, as
// the exception's `detail`: the element, its line and what was expected there. Nothing that
// goes wrong in finding that out takes the place of the refusal itself.
Task explain_refusal(py::object self, py::object error) {
  try {
    py::object dir =
        py::str(glue::get_attr(glue::get_attr(self, TORVANE_NAME(archive)), TORVANE_NAME(dir)));
    py::object path = self_module().attr("os").attr("path").attr("join")(dir, "xunit.xml");
    const bool asserts = glue::mod("sys").attr("flags").attr("optimize").cast<int>() == 0;
    py::object finding = refusal_of_report(path, asserts);
    py::object why = co_await finding;
    if (!why.is_none()) glue::set_attr(error, TORVANE_NAME(detail), why);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  co_return py::none();
}

Task reader_parse(py::object self, py::object cls) {
  py::object loading = load_in_worker(self);
  py::object doc = co_await loading;
  std::optional<py::error_already_set> refused;
  try {
    py::object walking = walk_document(self, cls, std::move(doc));
    py::object done = co_await walking;
    co_return done;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AssertionError) && !e.matches(PyExc_KeyError)) throw;
    refused = std::move(e);
  }
  py::object explaining =
      explain_refusal(self, py::reinterpret_borrow<py::object>(refused->value()));
  co_await explaining;
  throw *refused;
}

}  // namespace

using namespace xunit_parts;

GLUE_MODULE(xunit_reader, m) {
  glue::init(m);
  module_dict = py::object(m.attr("__dict__")).release().ptr();
  for (const char* name : {"os", "math", "asyncio", "unittest", "concurrent"})
    m.attr(name) = py::module_::import(name);
  py::module_::import("concurrent.futures");
  m.attr("partial") = py::module_::import("functools").attr("partial");
  m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");
  m.attr("ElementTree") = py::module_::import("xml.etree.ElementTree");
  py::object base =
      py::module_::import("torvane.log.commands.parser.base_parser").attr("BaseResultsParser");
  m.attr("BaseResultsParser") = base;

  glue::def(m, "to_timedelta",
            glue::raw(
                [](PyObject* const* args, size_t nargs, PyObject* kwnames) {
                  auto a = bind<1>("to_timedelta", {"val"}, 1, args, nargs, kwnames);
                  return to_timedelta_impl(arg(a[0]));
                },
                "(val)"));
  own_to_timedelta =
      py::object(m.attr("to_timedelta")).release().ptr();  // kept: compared by address

  TestModel model = define_test_model(m);
  py::object result_class = model.result, testcase_class = model.test_case,
             suite_class = model.suite;

  // --- XunitReader
  {
    glue::ClassBuilder b(m, "XunitReader", py::make_tuple(base));
    auto cls = b.ref();
    b.attr("TS_CLASS", suite_class);
    b.attr("TC_CLASS", testcase_class);
    b.attr("TR_CLASS", result_class);
    b.def("get_root", glue::fast(reader_get_root));
    b.def_coroutine("parse", glue::fast([cls](py::object self) -> Task {
                      return reader_parse(self, py::reinterpret_borrow<py::object>(cls->get()));
                    }));
    b.def("parse_root", reader_parse_root, py::arg("root"));
    b.def("parse_testsuite", reader_parse_testsuite, py::arg("root"));
    b.def("parse_testcase", glue::raw(reader_parse_testcase, "(self, el, ts)"));
    b.def("parse_properties", reader_parse_properties, py::arg("el"), py::arg("ts"));
    b.def("organize_result", reader_organize_result, py::arg("root"), py::arg("test_suites_obj"),
          py::arg("_format"));
    b.def("_organize_summary", reader_organize_summary, py::arg("root"),
          py::arg("test_suites_obj"));
    b.def("_organize_meta", reader_organize_meta, py::arg("root"), py::arg("test_suites_obj"),
          py::arg("_format"));
    b.def("_organize_scripts", reader_organize_scripts, py::arg("test_suites_obj"));
    b.def("_parse_script_meta", reader_parse_script_meta, py::arg("script"));
    b.def("_parse_script_sections", reader_parse_script_sections, py::arg("script"));
    b.def("_parse_script_summary", reader_parse_script_summary, py::arg("script"));
    b.def("_init_summary", glue::fast(reader_init_summary));
    py::object built = b.build();
    own.parse_root = class_function(built, "parse_root");
    own.parse_testsuite = class_function(built, "parse_testsuite");
    own.parse_testcase = class_function(built, "parse_testcase");
    own.organize_result = class_function(built, "organize_result");
    own.parse_properties = class_function(built, "parse_properties");
    own.organize_summary = class_function(built, "_organize_summary");
    own.organize_meta = class_function(built, "_organize_meta");
    own.organize_scripts = class_function(built, "_organize_scripts");
    own.parse_script_sections = class_function(built, "_parse_script_sections");
    own.base_parse = class_function(base, "parse");
    own.prepare_sections = class_function(base, "prepare_sections");
  }

  // --- The packed document (the worker's answer) and its loader
  {
    glue::ClassBuilder b(m, "_Document", py::make_tuple(m.attr("ElementTree").attr("ElementTree")));
    b.def("__reduce__", glue::fast(document_reduce));
    b.def_property("_root", glue::fast(document_root), glue::fast(document_set_root));
    document_class = reinterpret_cast<PyTypeObject*>(b.build().release().ptr());
  }
  {
    py::object tree = m.attr("ElementTree");
    library_tree = {tree.ptr(), py::object(tree.attr("parse")).release().ptr(),
                    py::object(tree.attr("XMLParser")).release().ptr(),
                    py::object(tree.attr("ElementTree")).release().ptr()};
    tree.inc_ref();
  }
  library_getroot =
      py::object(m.attr("ElementTree").attr("ElementTree").attr("getroot")).release().ptr();
  glue::def(m, "_load_document", glue::fast(load_document));
  rr::def_worker_start(m);
}
