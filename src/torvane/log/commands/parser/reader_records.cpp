// Record and counter helpers shared by the results readers (see reader_records.hpp).
#include "reader_records.hpp"

#include <datetime.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "glue/glue.hpp"

namespace reader_records {

using glue::check;
using glue::steal;

namespace {

// KeyError(key), as dict.__getitem__ raises it (a tuple key is wrapped so that it prints whole).
[[noreturn]] void raise_key_error(py::handle key) {
  if (PyTuple_Check(key.ptr())) {
    py::tuple wrapped = py::make_tuple(key);
    PyErr_SetObject(PyExc_KeyError, wrapped.ptr());
  } else {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
  }
  throw py::error_already_set();
}

}  // namespace

py::str text_of(py::handle v) { return py::str(v); }

py::object child_path(py::handle dir, const char* name) {
  py::str leaf(name);
  return steal(PyNumber_TrueDivide(dir.ptr(), leaf.ptr()));
}

bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  check(r);
  return r == 1;
}

py::object get(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return call_method(mapping, READER_KEY("get"), {key, fallback});
}

py::object item(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    raise_key_error(key);
  }
  return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

bool has(py::handle mapping, py::handle key) {
  int r = PySequence_Contains(mapping.ptr(), key.ptr());
  check(r);
  return r == 1;
}

void put(py::handle mapping, py::handle key, py::handle value) {
  if (PyDict_CheckExact(mapping.ptr()))
    check(PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
  else
    check(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}

py::object pop(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::reinterpret_borrow<py::object>(fallback);
    }
    py::object value = py::reinterpret_borrow<py::object>(v);
    check(PyDict_DelItem(mapping.ptr(), key.ptr()));
    return value;
  }
  return call_method(mapping, READER_KEY("pop"), {key, fallback});
}

void remove(py::handle mapping, py::handle key) {
  check(PyObject_DelItem(mapping.ptr(), key.ptr()));
}

void update(py::handle mapping, py::handle other) {
  if (PyDict_CheckExact(mapping.ptr()) && PyDict_Check(other.ptr()))
    check(PyDict_Update(mapping.ptr(), other.ptr()));
  else
    call_method(mapping, READER_KEY("update"), {other});
}

void append(py::handle list, py::handle value) { check(PyList_Append(list.ptr(), value.ptr())); }

void extend(py::handle list, py::handle iterable) {
  // list.__iadd__ is list.extend: any iterable, extended in place.
  steal(PySequence_InPlaceConcat(list.ptr(), iterable.ptr()));
}

py::object call_method(py::handle self, py::handle name, std::initializer_list<py::handle> args) {
  std::vector<PyObject*> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(self.ptr());
  for (py::handle a : args) argv.push_back(a.ptr());
  return steal(PyObject_VectorcallMethod(name.ptr(), argv.data(),
                                         argv.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_method_kw(py::handle self, py::handle name, std::initializer_list<py::handle> args,
                          std::initializer_list<Keyword> kwargs) {
  std::vector<PyObject*> argv;
  argv.reserve(args.size() + kwargs.size() + 1);
  argv.push_back(self.ptr());
  for (py::handle a : args) argv.push_back(a.ptr());
  const size_t npositional = argv.size();
  py::tuple kwnames(kwargs.size());
  size_t i = 0;
  for (const Keyword& kw : kwargs) {
    kwnames[i++] = kw.first;
    argv.push_back(kw.second.ptr());
  }
  return steal(PyObject_VectorcallMethod(
      name.ptr(), argv.data(), npositional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

py::object call(py::handle fn, std::initializer_list<py::handle> args) {
  std::vector<PyObject*> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(nullptr);  // the slot that PY_VECTORCALL_ARGUMENTS_OFFSET lends the callee
  for (py::handle a : args) argv.push_back(a.ptr());
  return steal(PyObject_Vectorcall(fn.ptr(), argv.data() + 1,
                                   args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> kwargs) {
  std::vector<PyObject*> argv;
  argv.reserve(args.size() + kwargs.size() + 1);
  argv.push_back(nullptr);
  for (py::handle a : args) argv.push_back(a.ptr());
  py::tuple kwnames(kwargs.size());
  size_t i = 0;
  for (const Keyword& kw : kwargs) {
    kwnames[i++] = kw.first;
    argv.push_back(kw.second.ptr());
  }
  return steal(PyObject_Vectorcall(fn.ptr(), argv.data() + 1,
                                   args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

py::handle step_function(py::handle cls, const char* name) {
  py::object entry = cls.attr("__dict__")[py::str(name)];
  return entry.release();  // never released: see the header
}

thread_local int NestingGuard::depth_ = 0;

namespace {

// This thread's stack as the thread library knows it (the main thread's from its resource
// limit): its lowest address, and the share of it kept in reserve below the walk. Both 0 when
// it cannot tell.
struct ThreadStack {
  uintptr_t floor = 0;
  uintptr_t reserve = 0;
};

// The reserve is a quarter of the stack, and no more than 256 KiB: room for one more level of
// any walk (the costliest goes through a Python method call and back) and for raising and
// unwinding, with a wide margin. A level's cost in stack is not a constant: it depends on how
// the step is reached, on the build, and on the thread the walk runs in. A fixed reserve as
// large as a small thread's whole stack would refuse every level there; a quarter still leaves
// a thread of 256 KiB room for a few levels above what it used before the walk.
constexpr uintptr_t kMostReserve = 256 * 1024;

const ThreadStack& thread_stack() {
  thread_local const ThreadStack stack = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return ThreadStack{};
    void* low = nullptr;
    size_t size = 0;
    const int status = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (status != 0 || !low || size == 0) return ThreadStack{};
    return ThreadStack{reinterpret_cast<uintptr_t>(low),
                       std::min<uintptr_t>(size / 4, kMostReserve)};
  }();
  return stack;
}

// True when less than the thread's reserve is left below the caller's frame.
bool stack_nearly_spent() {
  const ThreadStack& stack = thread_stack();
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return stack.floor != 0 && here > stack.floor && here - stack.floor < stack.reserve;
}

}  // namespace

NestingGuard::NestingGuard(const char* what) {
  if (++depth_ > kMaxNesting || stack_nearly_spent()) {
    --depth_;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", what);
    throw py::error_already_set();
  }
  if (Py_EnterRecursiveCall(what)) {
    --depth_;
    throw py::error_already_set();
  }
}

NestingGuard::~NestingGuard() {
  Py_LeaveRecursiveCall();
  --depth_;
}

py::object next_sequence_number(py::handle reader) {
  py::handle name = READER_KEY("_sequence_number");
  py::object current = steal(PyObject_GetAttr(reader.ptr(), name.ptr()));
  py::object next;
  long long value = 0;
  if (glue::fast_paths() && PyLong_CheckExact(current.ptr()) &&
      (value = PyLong_AsLongLong(current.ptr())) != -1 && value < LLONG_MAX) {
    next = steal(PyLong_FromLongLong(value + 1));  // what int + 1 gives, without the dispatch
  } else {
    PyErr_Clear();  // the overflow of a huge int, which the Python `+` below handles
    py::object one = py::int_(1);
    next = steal(PyNumber_Add(current.ptr(), one.ptr()));
  }
  check(PyObject_SetAttr(reader.ptr(), name.ptr(), next.ptr()));
  return next;
}

py::str decimal_text(py::handle number) {
  PyObject* n = number.ptr();
  if (glue::fast_paths() && PyLong_CheckExact(n)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (!overflow && !(value == -1 && PyErr_Occurred())) {
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
      (void)ec;  // 24 characters hold every long long
      const auto n = static_cast<Py_ssize_t>(end - digits);
      py::object text = steal(PyUnicode_New(n, 127));
      std::memcpy(PyUnicode_DATA(text.ptr()), digits, static_cast<size_t>(n));
      return py::reinterpret_steal<py::str>(text.release());
    }
    PyErr_Clear();
  }
  return text_of(number);
}

void put_number(py::handle record, py::handle number) {
  put(record, READER_KEY("sequence_number"), number);
  put(record, READER_KEY("id"), decimal_text(number));
}

py::object number_record(py::handle reader, py::handle record) {
  py::object number = next_sequence_number(reader);
  put_number(record, number);
  return number;
}

py::object ancestors(py::handle parent) {
  py::object parents = item(parent, READER_KEY("parents"));
  py::object own = item(parent, READER_KEY("sequence_number"));
  // A record's list, which Python code can reach: glue::list_plus copies it as it stands.
  if (PyList_CheckExact(parents.ptr())) return glue::list_plus(parents, own);
  py::object tail = steal(PyList_New(1));
  PyList_SET_ITEM(tail.ptr(), 0, own.release().ptr());
  return steal(PyNumber_Add(parents.ptr(), tail.ptr()));
}

py::object ancestors_or_own(py::handle record) {
  if (item(record, READER_KEY("parents")).is_none()) {
    py::object own = steal(PyList_New(1));
    PyList_SET_ITEM(own.ptr(), 0, item(record, READER_KEY("sequence_number")).release().ptr());
    return own;
  }
  return ancestors(record);
}

bool is_numbered_parent(py::handle parent) {
  return truthy(parent) && truthy(get(parent, READER_KEY("sequence_number")));
}

py::object ancestors_if_numbered(py::handle parent) {
  if (is_numbered_parent(parent)) return ancestors(parent);
  return steal(PyList_New(0));
}

void put_reader_job_fields(py::handle reader, py::handle info) {
  py::object archive = steal(PyObject_GetAttr(reader.ptr(), READER_KEY("archive").ptr()));
  py::object file = steal(PyObject_GetAttr(archive.ptr(), READER_KEY("file").ptr()));
  put(info, READER_KEY("archive_location"), text_of(file));
  put(info, READER_KEY("job"), item(info, READER_KEY("suite_name")));
  for (py::handle key : {READER_KEY("related_id"), READER_KEY("component"), READER_KEY("branch"),
                         READER_KEY("created_by"), READER_KEY("meta_info")})
    put(info, key, steal(PyObject_GetAttr(reader.ptr(), key.ptr())));
}

py::dict zero_counters(std::span<const char* const> keys) {
  py::dict counters;
  py::object zero = py::int_(0);
  for (const char* key : keys) {
    py::str k(key);
    check(PyDict_SetItem(counters.ptr(), k.ptr(), zero.ptr()));
  }
  return counters;
}

void count_into(py::handle counters, py::handle key, py::handle amount) {
  py::object sum = steal(PyNumber_Add(item(counters, key).ptr(), amount.ptr()));
  put(counters, key, sum);
}

void copy_counters(py::handle counters, py::handle report_summary,
                   std::span<const CounterSource> sources) {
  py::object zero = py::int_(0);
  for (const CounterSource& source : sources) {
    py::str report_key(source.report_key);
    py::str counter(source.counter);
    put(counters, counter, get(report_summary, report_key, zero));
  }
}

namespace {

bool is_container(PyObject* o) { return PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o); }

// A value's share of the document's size: one, and one more for every 64 characters of a text,
// so that one long text repeated by aliases counts for what it costs a reply.
uint64_t leaf_weight(PyObject* o) {
  if (PyUnicode_Check(o)) return 1 + static_cast<uint64_t>(PyUnicode_GET_LENGTH(o)) / 64;
  if (PyBytes_Check(o)) return 1 + static_cast<uint64_t>(PyBytes_GET_SIZE(o)) / 64;
  return 1;
}

// Sizes add up saturating well below the "still open" mark.
constexpr uint64_t kSizeCap = UINT64_MAX / 4;
uint64_t add_sizes(uint64_t a, uint64_t b) { return a > kSizeCap - b ? kSizeCap : a + b; }

}  // namespace

void refuse_alias_expansion(py::handle yaml, py::handle document, py::handle source) {
  auto refuse = [&](const std::string& why) {
    py::object error_type = yaml.attr("YAMLError");
    py::object error = error_type(py::str(source).cast<std::string>() + ": " + why);
    PyErr_SetObject(error_type.ptr(), error.ptr());
    throw py::error_already_set();
  };
  // An object that only one reference holds is reached once: only one held by more (an
  // anchored node with its aliases, or what the interpreter shares, such as the root) can be
  // met again, so only those are looked up and remembered.
  constexpr uint64_t kOpen = UINT64_MAX;  // a list or mapping still being counted
  struct Size {
    uint64_t expanded;  // values of the expanded tree below and with it
    size_t height;      // levels of the expanded tree below it
  };
  std::unordered_map<PyObject*, Size> seen_containers;
  std::unordered_set<PyObject*> seen_texts;
  struct Frame {
    PyObject* container;
    Py_ssize_t pos;
    Size size;
    bool remembered;
  };
  std::vector<Frame> stack;
  uint64_t own_size = 0;  // the document as loaded: every value once
  Size top{0, 0};

  auto add_to_parent = [&](const Size& child) {
    Size& parent = stack.empty() ? top : stack.back().size;
    parent.expanded = add_sizes(parent.expanded, child.expanded);
    parent.height = std::max(parent.height, child.height + 1);
  };
  auto visit = [&](PyObject* value) {
    const bool shared = Py_REFCNT(value) > 1;
    if (!is_container(value)) {
      const uint64_t weight = leaf_weight(value);
      if (weight == 1 || !shared || seen_texts.insert(value).second)
        own_size = add_sizes(own_size, weight);
      add_to_parent({weight, 0});
      return;
    }
    if (shared) {
      auto [at, added] = seen_containers.try_emplace(value, Size{kOpen, 0});
      if (!added) {
        if (at->second.expanded == kOpen) refuse("a list or mapping contains itself");
        add_to_parent(at->second);
        return;
      }
    }
    if (stack.size() >= kYamlNesting)
      refuse("the document nests deeper than " + std::to_string(kYamlNesting) + " levels");
    own_size = add_sizes(own_size, 1);
    stack.push_back({value, 0, {1, 0}, shared});
  };

  visit(document.ptr());
  while (!stack.empty()) {
    Frame& frame = stack.back();
    PyObject* next = nullptr;
    if (PyDict_Check(frame.container)) {
      PyObject* key;
      if (PyDict_Next(frame.container, &frame.pos, &key, &next)) {
        // Keys are hashable, so never lists or mappings: each counts as one value.
        own_size = add_sizes(own_size, 1);
        frame.size.expanded = add_sizes(frame.size.expanded, 1);
      }
    } else {
      const Py_ssize_t n = PyList_Check(frame.container) ? PyList_GET_SIZE(frame.container)
                                                         : PyTuple_GET_SIZE(frame.container);
      if (frame.pos < n)
        next = PyList_Check(frame.container) ? PyList_GET_ITEM(frame.container, frame.pos++)
                                             : PyTuple_GET_ITEM(frame.container, frame.pos++);
    }
    if (next) {
      visit(next);
      continue;
    }
    Frame done = frame;
    stack.pop_back();
    if (done.remembered) seen_containers[done.container] = done.size;
    add_to_parent(done.size);
  }
  if (top.height > kYamlNesting + 1)
    refuse("the document nests deeper than " + std::to_string(kYamlNesting) + " levels");
  const uint64_t limit = std::max(kAliasExpansionFloor, own_size * kAliasExpansion);
  if (top.expanded > limit)
    refuse("aliases expand the document past " + std::to_string(kAliasExpansion) +
           " times its own size");
}

py::object safe_yaml_load(py::handle yaml, py::handle stream) {
  py::object document;
  if (py::hasattr(yaml, "CLoader"))
    document = yaml.attr("load")(stream, py::arg("Loader") = yaml.attr("CSafeLoader"));
  else
    document = yaml.attr("safe_load")(stream);
  py::object name = py::getattr(stream, "name", py::str("YAML document"));
  py::object basename = py::module_::import("os.path").attr("basename");
  refuse_alias_expansion(yaml, document, basename(py::str(name)));
  return document;
}

py::object load_text_file(py::handle path, const std::function<py::object(py::handle)>& load) {
  py::object f = glue::call(glue::builtin(TORVANE_NAME(open)), path);
  py::object loaded;
  try {
    loaded = load(f);
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return loaded;
}

py::object whole_reads(py::bytes data) {
  constexpr Py_ssize_t kMost = Py_ssize_t{1} << 30;  // expat takes an int's worth at a time
  auto left = std::make_shared<py::bytes>(std::move(data));
  py::cpp_function read(
      [left](py::args) -> py::bytes {
        const Py_ssize_t size = PyBytes_GET_SIZE(left->ptr());
        if (size <= kMost) {
          py::bytes all = std::move(*left);
          *left = py::bytes();
          return all;
        }
        const char* start = PyBytes_AS_STRING(left->ptr());
        py::bytes head(start, static_cast<size_t>(kMost));
        *left = py::bytes(start + kMost, static_cast<size_t>(size - kMost));
        return head;
      },
      py::name("read"));
  return py::module_::import("types").attr("SimpleNamespace")(py::arg("read") = read);
}

py::bytes read_bytes(py::handle path) { return glue::read_file(path); }

namespace {

// The initializer of a reader's worker process (see worker_process_pool).
void start_worker(py::object parent_pid) {
#ifdef __linux__
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) PyErr_SetFromErrno(PyExc_OSError);
  if (PyErr_Occurred()) throw py::error_already_set();
  // The viewer may have died before the line above: then nothing would ever end this worker.
  if (kill(static_cast<pid_t>(parent_pid.cast<long>()), 0) != 0 && errno == ESRCH) _exit(1);
#else
  (void)parent_pid;
#endif
  py::module_ signal = py::module_::import("signal");
  signal.attr("set_wakeup_fd")(-1);
  for (const char* name : {"SIGTERM", "SIGINT"})
    signal.attr("signal")(signal.attr(name), signal.attr("SIG_DFL"));
}

}  // namespace

void def_worker_start(py::module_& m) {
  glue::def(m, "_start_worker", [](py::object parent_pid) {
    start_worker(std::move(parent_pid));
    return py::none();
  });
}

py::object worker_process_pool(py::handle module) {
  py::object pool_class = py::module_::import("concurrent.futures").attr("ProcessPoolExecutor");
  py::object parent = py::module_::import("os").attr("getpid")();
  return pool_class(py::arg("max_workers") = 1,
                    py::arg("initializer") = module.attr("_start_worker"),
                    py::arg("initargs") = py::make_tuple(parent));
}

void end_worker_process_pool(py::handle pool) {
  if (py::hasattr(pool, "terminate_workers")) {
    pool.attr("terminate_workers")();  // from Python 3.14
    return;
  }
  // Before 3.14 the pool offers no way to end a running worker but its own table of them.
  py::object processes = py::getattr(pool, "_processes", py::none());
  if (PyDict_Check(processes.ptr()))
    for (py::handle process : py::list(processes.attr("values")())) process.attr("terminate")();
  pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
}

bool is_datetime(py::handle v) {
  // The C API table is imported once per module that links this file; it lives as long as the
  // interpreter's datetime module.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
  return PyDateTime_Check(v.ptr());
}

bool is_naive_datetime(py::handle v) {
  return is_datetime(v) && PyDateTime_CheckExact(v.ptr()) &&
         PyDateTime_DATE_GET_TZINFO(v.ptr()) == Py_None;
}

py::str iso_text(py::handle dt) { return py::str(call_method(dt, READER_KEY("isoformat"), {})); }

}  // namespace reader_records
