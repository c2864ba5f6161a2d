// Record and counter helpers shared by the results readers (see reader_records.hpp).
#include "reader_records.hpp"

#include <datetime.h>

#include <vector>

namespace reader_records {

namespace {

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object builtin(const char* name) {
  return py::reinterpret_borrow<py::object>(PyEval_GetBuiltins())[name];
}

void check(int status) {
  if (status < 0) throw py::error_already_set();
}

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

bool truthy(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  check(r);
  return r == 1;
}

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

bool is_own_step(py::handle self, py::handle name, py::handle own) {
  py::object found = steal(PyObject_GetAttr(self.ptr(), name.ptr()));
  PyObject* fn = found.ptr();
  if (PyMethod_Check(fn)) {
    if (PyMethod_GET_SELF(fn) != self.ptr()) return false;
    fn = PyMethod_GET_FUNCTION(fn);
  }
  return fn == own.ptr();
}

py::handle step_function(py::handle cls, const char* name) {
  py::object entry = cls.attr("__dict__")[py::str(name)];
  if (py::isinstance(entry, builtin("staticmethod"))) entry = entry.attr("__func__");
  return entry.release();  // never released: see the header
}

py::object next_sequence_number(py::handle reader) {
  py::handle name = READER_KEY("_sequence_number");
  py::object current = steal(PyObject_GetAttr(reader.ptr(), name.ptr()));
  py::object one = py::int_(1);
  py::object next = steal(PyNumber_Add(current.ptr(), one.ptr()));
  check(PyObject_SetAttr(reader.ptr(), name.ptr(), next.ptr()));
  return next;
}

void put_number(py::handle record, py::handle number) {
  put(record, READER_KEY("sequence_number"), number);
  put(record, READER_KEY("id"), text_of(number));
}

py::object number_record(py::handle reader, py::handle record) {
  py::object number = next_sequence_number(reader);
  put_number(record, number);
  return number;
}

py::object ancestors(py::handle parent) {
  py::object parents = item(parent, READER_KEY("parents"));
  py::object own = item(parent, READER_KEY("sequence_number"));
  py::object tail = steal(PyList_New(1));
  PyList_SET_ITEM(tail.ptr(), 0, own.release().ptr());
  return steal(PyNumber_Add(parents.ptr(), tail.ptr()));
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

py::object safe_yaml_load(py::handle yaml, py::handle stream) {
  if (py::hasattr(yaml, "CLoader"))
    return yaml.attr("load")(stream, py::arg("Loader") = yaml.attr("CSafeLoader"));
  return yaml.attr("safe_load")(stream);
}

py::object load_text_file(py::handle path, const std::function<py::object(py::handle)>& load) {
  py::object f = builtin("open")(path);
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

bool is_datetime(py::handle v) {
  // The C API table is imported once per module that links this file; it lives as long as the
  // interpreter's datetime module.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
  return PyDateTime_Check(v.ptr());
}

py::str iso_text(py::handle dt) { return py::str(call_method(dt, READER_KEY("isoformat"), {})); }

}  // namespace reader_records
