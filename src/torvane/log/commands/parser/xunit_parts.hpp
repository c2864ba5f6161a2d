// The parts of the xUnit reader module (torvane.log.commands.parser.xunit_reader) that its
// files share: the module's globals, argument binding for the hot methods, the reader's own
// steps as the classes were built, and the test model's entry points that the walk calls. Not
// a public interface: only the module's own files include it.
//
// Every function here requires the GIL.
#pragma once

#include <array>
#include <initializer_list>

#include "glue/calls.hpp"
#include "glue/glue.hpp"
#include "reader_records.hpp"

namespace xunit_parts {
namespace py = pybind11;
namespace rr = reader_records;

inline constexpr const char* kModule = "torvane.log.commands.parser.xunit_reader";

inline py::module_ self_module() { return glue::mod(kModule); }

// The module's globals, looked up per call (tests and callers may replace them) by interned
// name. The module's dict is kept for the life of the process.
inline PyObject* module_dict = nullptr;

inline py::object global(PyObject* name) { return glue::global(module_dict, name); }

// The tree and the records of a large report are hundreds of thousands of tracked objects that
// all stay alive: building or walking them runs with the collector paused, a slice at a time.
using glue::CollectorPause;

using rr::equal;
using rr::get;
using rr::item;

// `assert condition` as the interpreter runs it: not checked in its optimisation mode.
inline void python_assert(bool condition) {
  if (condition) return;
  if (glue::mod("sys").attr("flags").attr("optimize").cast<int>() > 0) return;
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

// Non-empty parts joined by `separator`; an empty part is None or empty text (falsy). A part
// that is not text fails in str.join, as the Python join would.
inline py::object join_parts(py::handle separator, std::initializer_list<py::handle> parts) {
  py::list kept;
  for (py::handle part : parts)
    if (glue::truthy(part)) kept.append(part);
  return glue::steal(PyUnicode_Join(separator.ptr(), kept.ptr()));  // str.join itself
}

// ---------------------------------------------------------------------------------------------
// Arguments of the hot methods, bound from the vectorcall as a Python def binds them: each by
// position or by keyword, the first `required` without default, the rest defaulting to None.

template <size_t N>
inline std::array<PyObject*, N> bind(const char* qualname, const std::array<const char*, N>& names,
                                     size_t required, PyObject* const* args, size_t nargs,
                                     PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  if (nargs > N)
    glue::raise(
        PyExc_TypeError,
        glue::format("{}() takes {} positional arguments but {} were given", qualname, N, nargs));
  for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t j = 0;
    while (j < N && PyUnicode_CompareWithASCIIString(key, names[j]) != 0) ++j;
    if (j == N)
      glue::raise(PyExc_TypeError, glue::format("{}() got an unexpected keyword argument {!r}",
                                                qualname, py::handle(key)));
    if (out[j])
      glue::raise(PyExc_TypeError,
                  glue::format("{}() got multiple values for argument {!r}", qualname, names[j]));
    out[j] = args[nargs + k];
  }
  for (size_t j = 0; j < N; ++j) {
    if (out[j]) continue;
    if (j < required)
      glue::raise(PyExc_TypeError,
                  glue::format("{}() missing required argument: {!r}", qualname, names[j]));
    out[j] = Py_None;
  }
  return out;
}

inline py::handle arg(PyObject* p) { return py::handle(p); }

// The compiled steps as the classes hold them, for glue::own_step and glue::find_step: the walk
// runs a step's C++ body directly, or takes it apart to let the loop run within it, only while
// what `obj.<step>` finds is still this one, and otherwise calls what that one lookup found.
// Each is kept for the life of the process: a step freed once its class attribute was replaced
// could have its address taken by the replacement.
struct OwnSteps {
  PyObject *parse_root, *parse_testsuite, *parse_testcase, *organize_result, *organize_scripts,
      *parse_script_sections, *get_tr, *base_parse, *prepare_sections, *seed, *parse_properties,
      *organize_summary, *organize_meta, *run;
};
inline OwnSteps own{};

inline PyObject* class_function(py::handle cls, const char* name) {
  return py::object(cls.attr("__dict__")[name]).release().ptr();
}

// ---------------------------------------------------------------------------------------------
// The test model (xunit_model.cpp)

struct TestModel {
  py::object result, test_case, suite;  // TestResult, TestCase, TestSuite
};

// Defines TestResult, TestCase and TestSuite on the module `m`, which holds `unittest`.
TestModel define_test_model(py::module_& m);

// factory(classname, methodname), made natively while the factory is our TestCase exactly and
// everything its construction reads is ours.
py::object new_case(py::handle factory, py::handle classname, py::handle methodname);

// TestCase.seed's body.
void seed_case(py::handle self, py::handle result, py::handle typename_, py::handle message,
               py::handle trace);

// TestCase.run's body: the case's outcome replayed into `given` (or a new collector).
py::object run_case(py::handle self, py::handle given);

}  // namespace xunit_parts
