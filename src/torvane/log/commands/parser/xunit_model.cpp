// The xUnit reader's test model, built on the interpreter's unittest classes: a TestCase
// replays the outcome that the report gives it into a TestResult, which counts it and lists
// errors, failures and skips; a TestSuite replays all its cases into one collector.
#include "glue/cpython.hpp"
#include "glue/fast_paths.hpp"
#include "xunit_parts.hpp"

namespace xunit_parts {

// ---------------------------------------------------------------------------------------------
// TestResult

py::object result_exc_info_to_string(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  auto a =
      bind<3>("TestResult._exc_info_to_string", {"self", "err", "test"}, 3, args, nargs, kwnames);
  py::list kept;
  py::object items = glue::steal(PySequence_List(a[1]));
  for (py::handle part : items)
    if (glue::truthy(part)) kept.append(part);
  return glue::steal(PyUnicode_Join(glue::interned<": ">(), kept.ptr()));  // str.join itself
}

// ---------------------------------------------------------------------------------------------
// TestCase

// The per-case state that unittest.TestCase.__init__() leaves on a fresh case of exactly our
// class, taken once from the real constructor. Later fresh cases get copies of it (fresh lists
// and dicts) as long as everything that constructor reads is what it read then: the library's
// own __init__ and addTypeEqualityFunc, found where it finds them; our runTest, whose doc it
// copies (read anew for every case); and the generic attribute access of our class. Anything
// else calls the constructor for each case, as its side effects may matter.
PyObject* case_prototype = nullptr;  // the instance dict a fresh case starts from; kept
PyObject* case_class = nullptr;      // our TestCase (owned by the module)
PyObject* own_run_test = nullptr;    // TestCase.runTest as the class was built
struct LibraryCase {
  PyObject* init = nullptr;               // unittest.TestCase.__init__ when this module loaded
  PyObject* add_type_equality = nullptr;  // unittest.TestCase.addTypeEqualityFunc, likewise
};
LibraryCase library_case;

// unittest.TestCase.__init__ as it stands now.
py::object unittest_case_init() {
  py::object unittest = global(TORVANE_NAME(unittest));
  return glue::get_attr(glue::get_attr(unittest, TORVANE_NAME(TestCase)), TORVANE_NAME(__init__));
}

// Copies of the state are faithful only while every value is immutable, an empty list, or a
// dict of types to names (as the library's are: names, flags, a list of clean-ups, the
// assertEqual table); keys are exact str, so no copy compares keys with Python code.
bool copyable_state(PyObject* state) {
  PyObject *k, *v;
  Py_ssize_t at = 0;
  while (PyDict_Next(state, &at, &k, &v)) {
    if (!PyUnicode_CheckExact(k)) return false;
    if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
        (PyList_CheckExact(v) && !PyList_GET_SIZE(v)))
      continue;
    if (!PyDict_CheckExact(v)) return false;
    PyObject *ik, *iv;
    Py_ssize_t inner = 0;
    while (PyDict_Next(v, &inner, &ik, &iv))
      if (!Py_IS_TYPE(ik, &PyType_Type) || !PyUnicode_CheckExact(iv)) return false;
  }
  return true;
}

// A new dict of the same entries in the same order, made entry by entry. PyDict_Copy would
// keep the layout of an instance's dict (its keys shared with the class's other instances, or
// the values stored in the instance itself on 3.13), which another instance must not be given.
// Keys are exact str (copyable_state), so nothing here runs Python code.
py::object fresh_copy(PyObject* state) {
  py::object copy = glue::steal(PyDict_New());
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(state, &pos, &key, &value))
    glue::check(PyDict_SetItem(copy.ptr(), key, value));
  return copy;
}

// Takes the prototype from a scratch case made by the real constructor.
void take_case_prototype(py::handle base_init) {
  py::object scratch = py::handle(case_class).attr("__new__")(py::handle(case_class));
  glue::call(base_init, scratch);
  py::object state = glue::steal(PyObject_GenericGetDict(scratch.ptr(), nullptr));
  if (!copyable_state(state.ptr()) || !PyDict_Contains(state.ptr(), TORVANE_NAME(_testMethodDoc)))
    return;
  if (!case_prototype) case_prototype = fresh_copy(state.ptr()).release().ptr();
}

// Gives the fresh case `self` the library constructor's state from the prototype; false when
// the constructor must run instead.
bool init_from_prototype(py::handle self) {
  auto* type = reinterpret_cast<PyTypeObject*>(case_class);
  if (!glue::fast_paths() || Py_TYPE(self.ptr()) != type) return false;
  // What may run Python code comes first; the decision follows it, with nothing in between.
  py::object base_init = unittest_case_init();
  py::object doc = glue::get_attr(own_run_test, TORVANE_NAME(__doc__));
  py::object dict = glue::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (base_init.ptr() != library_case.init || PyDict_GET_SIZE(dict.ptr()) != 0 ||
      type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr ||
      glue::cpython::type_lookup(type, TORVANE_NAME(runTest)) != own_run_test ||
      glue::cpython::type_lookup(type, TORVANE_NAME(addTypeEqualityFunc)) !=
          library_case.add_type_equality)
    return false;
  if (!case_prototype) {
    // This case takes the constructor; the prototype serves the next ones.
    take_case_prototype(base_init);
    return false;
  }
  // The case's own (empty) dict is filled in place, entry by entry in the prototype's order,
  // its lists and dicts copied in turn: the same entries in the same order as the constructor
  // leaves them. The dict is not replaced: from 3.12 the attributes may live beside it in the
  // object, and only the class's `__dict__` descriptor swaps both (PyObject_GenericSetDict
  // would leave the object reading the old storage). Keys are exact str and the dict holds
  // none yet, so no comparison runs Python code; the copies of lists and dicts are allocations,
  // which may run the collector, so the entry's key and value are held before they are made.
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(case_prototype, &pos, &key, &value)) {
    py::object name = py::reinterpret_borrow<py::object>(key);
    py::object entry = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Compare(key, TORVANE_NAME(_testMethodDoc)) == 0)
      entry = doc;
    else if (PyList_CheckExact(value))
      entry = glue::steal(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX));
    else if (PyDict_CheckExact(value))
      entry = glue::steal(PyDict_Copy(value));
    glue::check(PyDict_SetItem(dict.ptr(), name.ptr(), entry.ptr()));
  }
  return true;
}

void init_case(py::handle self, py::handle classname, py::handle methodname) {
  if (!init_from_prototype(self)) glue::call(unittest_case_init(), self);
  glue::set_attr(self, TORVANE_NAME(classname), classname);
  glue::set_attr(self, TORVANE_NAME(methodname), methodname);
}

py::object case_init(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  auto a =
      bind<3>("TestCase.__init__", {"self", "classname", "methodname"}, 3, args, nargs, kwnames);
  init_case(arg(a[0]), arg(a[1]), arg(a[2]));
  return py::none();
}

PyObject* own_case_init = nullptr;  // TestCase.__init__ as the class was built

// factory(classname, methodname), where the factory is the walk's TC_CLASS: made here while it
// is our TestCase exactly, made as calling it would (object's __new__, then our __init__).
py::object new_case(py::handle factory, py::handle classname, py::handle methodname) {
  auto* type = reinterpret_cast<PyTypeObject*>(case_class);
  // type.__call__ makes it with object's __new__ and then calls the __init__ that the class
  // finds in its MRO (bound to the new case): the one found is compared, not what a
  // descriptor's __get__ on the class would hand back.
  if (!glue::fast_paths() || factory.ptr() != case_class || !Py_IS_TYPE(case_class, &PyType_Type) ||
      type->tp_new != PyBaseObject_Type.tp_new ||
      glue::cpython::type_lookup(type, TORVANE_NAME(__init__)) != own_case_init)
    return glue::call(factory, classname, methodname);
  static glue::Kept no_args;
  py::object made =
      glue::steal(type->tp_new(type, no_args.get([] { return PyTuple_New(0); }), nullptr));
  init_case(made, classname, methodname);
  return made;
}

void seed_case(py::handle self, py::handle result, py::handle typename_, py::handle message,
               py::handle trace) {
  glue::set_attr(self, TORVANE_NAME(result), result);
  glue::set_attr(self, TORVANE_NAME(typename), typename_);
  glue::set_attr(self, TORVANE_NAME(message), message);
  glue::set_attr(self, TORVANE_NAME(trace), trace);
}

py::object case_seed(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  auto a = bind<5>("TestCase.seed", {"self", "result", "typename", "message", "trace"}, 2, args,
                   nargs, kwnames);
  seed_case(arg(a[0]), arg(a[1]), arg(a[2]), arg(a[3]), arg(a[4]));
  return py::none();
}

py::object case_text_message(py::object self) {
  py::object text = join_parts(
      glue::interned<"\n\n">(),
      {glue::get_attr(self, TORVANE_NAME(message)), glue::get_attr(self, TORVANE_NAME(trace))});
  if (!glue::truthy(text)) return py::none();
  return text;
}

py::object run_case(py::handle self, py::handle given) {
  py::object tr = py::reinterpret_borrow<py::object>(given);
  if (!glue::truthy(tr)) tr = glue::call(glue::get_attr(self, TORVANE_NAME(TR_CLASS)));
  glue::call_method(tr, TORVANE_NAME(startTest), self);
  py::object result = glue::get_attr(self, TORVANE_NAME(result));
  if (equal(result, TORVANE_NAME(success))) {
    glue::call_method(tr, TORVANE_NAME(addSuccess), self);
  } else if (equal(result, TORVANE_NAME(skip))) {
    py::object message = glue::call_method(self, TORVANE_NAME(_textMessage));
    py::str reason =
        py::str("{}: {}").format(glue::get_attr(self, TORVANE_NAME(typename)), message);
    glue::call_method(tr, TORVANE_NAME(addSkip), self, reason);
  } else if (equal(result, TORVANE_NAME(error)) || equal(result, TORVANE_NAME(fail))) {
    const bool error = equal(result, TORVANE_NAME(error));
    py::object message = glue::call_method(self, TORVANE_NAME(_textMessage));
    py::tuple err = py::make_tuple(glue::get_attr(self, TORVANE_NAME(typename)), message);
    glue::call_method(tr, error ? TORVANE_NAME(addError) : TORVANE_NAME(addFailure), self, err);
  }
  glue::call_method(tr, TORVANE_NAME(stopTest), self);
  return tr;
}

py::object case_run(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  auto a = bind<2>("TestCase.run", {"self", "tr"}, 1, args, nargs, kwnames);
  return run_case(arg(a[0]), arg(a[1]));
}

py::object case_alltext(py::object self) {
  py::object head = join_parts(
      glue::interned<": ">(),
      {glue::get_attr(self, TORVANE_NAME(typename)), glue::get_attr(self, TORVANE_NAME(message))});
  py::object text =
      join_parts(glue::interned<"\n\n">(), {head, glue::get_attr(self, TORVANE_NAME(trace))});
  if (!glue::truthy(text)) return py::none();
  return text;
}

py::object case_stdall(py::object self) {
  return join_parts(glue::interned<"\n">(), {glue::get_attr(self, TORVANE_NAME(stdout)),
                                             glue::get_attr(self, TORVANE_NAME(stderr))});
}

py::object case_basename(py::object self) {
  py::object parts = glue::get_attr(self, TORVANE_NAME(classname)).attr("rsplit")(".", 1);
  return parts[py::int_(-1)];
}

bool outcome_is(py::object self, py::handle word) {
  return equal(glue::get_attr(self, TORVANE_NAME(result)), word);
}

// ---------------------------------------------------------------------------------------------
// TestSuite

py::object suite_init(py::args args, py::kwargs kwargs) {
  py::object self = args[0];
  py::tuple rest =
      py::reinterpret_steal<py::tuple>(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
  glue::mod("unittest").attr("TestSuite").attr("__init__")(self, *rest, **kwargs);
  glue::set_attr(self, TORVANE_NAME(properties), py::dict());
  glue::set_attr(self, TORVANE_NAME(stdout), py::none());
  glue::set_attr(self, TORVANE_NAME(stderr), py::none());
  return py::none();
}

py::object suite_get_tr(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  auto a = bind<2>("TestSuite.get_tr", {"self", "tr"}, 2, args, nargs, kwnames);
  py::handle self = arg(a[0]), tr = arg(a[1]);
  py::object it = glue::steal(PyObject_GetIter(self.ptr()));
  while (PyObject* next = PyIter_Next(it.ptr())) {
    py::object member = py::reinterpret_steal<py::object>(next);
    glue::call_method(member, TORVANE_NAME(run), tr);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::none();
}

TestModel define_test_model(py::module_& m) {
  py::module_ unittest = m.attr("unittest");
  library_case.init = unittest_case_init().release().ptr();
  library_case.add_type_equality =
      py::object(unittest.attr("TestCase").attr("__dict__")["addTypeEqualityFunc"]).release().ptr();

  // --- TestResult
  py::object result_class;
  {
    glue::ClassBuilder b(m, "TestResult", py::make_tuple(unittest.attr("TestResult")));
    b.def("_exc_info_to_string", glue::raw(result_exc_info_to_string, "(self, err, test)"));
    result_class = b.build();
  }

  // --- TestCase
  py::object testcase_class;
  {
    glue::ClassBuilder b(m, "TestCase", py::make_tuple(unittest.attr("TestCase")));
    b.attr("TR_CLASS", result_class);
    b.attr("stdout", py::none());
    b.attr("stderr", py::none());
    b.def("__init__", glue::raw(case_init, "(self, classname, methodname)"));
    b.def("__str__", glue::fast([](py::object self) {
            return py::str("{} ({})").format(self.attr("methodname"), self.attr("classname"));
          }));
    b.def("__repr__", glue::fast([](py::object self) {
            return py::str("<{} testMethod={}>")
                .format(self.attr("classname"), self.attr("methodname"));
          }));
    b.def("__hash__", glue::fast([](py::object self) {
            return py::hash(py::make_tuple(py::type::of(self), self.attr("classname"),
                                           self.attr("methodname")));
          }));
    b.def("id", glue::fast([](py::object self) {
            return py::str("{}.{}").format(self.attr("classname"), self.attr("methodname"));
          }));
    b.def("seed", glue::raw(case_seed, "(self, result, typename=None, message=None, trace=None)"));
    b.def("run", glue::raw(case_run, "(self, tr=None)"));
    b.def("_textMessage", glue::fast(case_text_message));
    b.def_property("alltext", glue::fast(case_alltext));
    b.def("setUp", glue::fast([](py::object) { return py::none(); }));
    b.def("tearDown", glue::fast([](py::object) { return py::none(); }));
    b.def("runTest", glue::fast([](py::object self) {
            self.attr("run")();
            return py::none();
          }));
    b.def_property("basename", glue::fast(case_basename));
    b.def_property("success", glue::fast([](py::object self) {
                     return outcome_is(self, TORVANE_NAME(success));
                   }));
    b.def_property("skipped", glue::fast([](py::object self) {
                     return outcome_is(self, TORVANE_NAME(skip));
                   }));
    b.def_property(
        "failed", glue::fast([](py::object self) { return outcome_is(self, TORVANE_NAME(fail)); }));
    b.def_property("errored", glue::fast([](py::object self) {
                     return outcome_is(self, TORVANE_NAME(error));
                   }));
    b.def_property("good", glue::fast([](py::object self) {
                     return glue::truthy(self.attr("skipped")) ||
                            glue::truthy(self.attr("success"));
                   }));
    b.def_property("bad",
                   glue::fast([](py::object self) { return !glue::truthy(self.attr("good")); }));
    b.def_property("stdall", glue::fast(case_stdall));
    testcase_class = b.build();
    case_class = testcase_class.ptr();
    own.seed = class_function(testcase_class, "seed");
    own.run = class_function(testcase_class, "run");
    own_case_init = class_function(testcase_class, "__init__");
    own_run_test = class_function(testcase_class, "runTest");
  }

  // --- TestSuite
  py::object suite_class;
  {
    glue::ClassBuilder b(m, "TestSuite", py::make_tuple(unittest.attr("TestSuite")));
    b.def("__init__", [](py::args args, py::kwargs kwargs) { return suite_init(args, kwargs); });
    b.def("get_tr", glue::raw(suite_get_tr, "(self, tr)"));
    suite_class = b.build();
    own.get_tr = class_function(suite_class, "get_tr");
  }
  return TestModel{result_class, testcase_class, suite_class};
}

}  // namespace xunit_parts
