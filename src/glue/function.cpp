// glue::Function: a vectorcall callable that binds like a Python function.
//
// Why not pybind11's own function objects: they cannot take attributes (inspect.markcoroutine-
// function and asyncio's `_is_coroutine` marker need that), their __qualname__ is read-only and
// wrong for methods, and their dispatcher costs several times a Python call. This type carries
// a __dict__ for the Python-visible metadata and sets Py_TPFLAGS_METHOD_DESCRIPTOR so that
// `obj.method(x)` calls straight into the body with `obj` as first argument.
#include <pybind11/detail/exception_translation.h>
#include <pybind11/eval.h>

#include "glue/glue.hpp"

namespace glue {
namespace {

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weaklist;
  RawBody* body;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    return (*f->body)(args, PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    // pybind11's registered translators turn builtin_exception, std::exception and custom
    // exceptions into the matching Python exception.
    try {
      py::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
  }
  return nullptr;
}

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject_GC_UnTrack(self);
  if (f->weaklist) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  delete f->body;
  f->body = nullptr;
  Py_TYPE(self)->tp_free(self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<FunctionObject*>(self)->dict);
  return 0;
}

int function_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->dict);
  return 0;
}

// Binds like a Python function: C.f is f, c.f is a bound method.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* dict_item(PyObject* self, const char* key) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject* v = f->dict ? PyDict_GetItemString(f->dict, key) : nullptr;
  return v;  // borrowed or null
}

PyObject* function_repr(PyObject* self) {
  PyObject* q = dict_item(self, "__qualname__");
  if (q) return PyUnicode_FromFormat("<function %U>", q);
  return PyUnicode_FromString("<function>");
}

// Pickled by reference, like a Python function: pickle looks up __module__ and the qualname.
PyObject* function_reduce(PyObject* self, PyObject*) {
  PyObject* q = dict_item(self, "__qualname__");
  if (!q) {
    PyErr_SetString(PyExc_TypeError, "cannot pickle a function without a name");
    return nullptr;
  }
  Py_INCREF(q);
  return q;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject FunctionType{};  // filled in when first readied

bool ready_function_type() {
  static bool ready = false;
  if (ready) return true;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&FunctionType), 1);
  FunctionType.tp_name = "torvane.glue.function";
  FunctionType.tp_basicsize = sizeof(FunctionObject);
  FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                          Py_TPFLAGS_METHOD_DESCRIPTOR;
  FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  FunctionType.tp_call = PyVectorcall_Call;
  FunctionType.tp_dealloc = function_dealloc;
  FunctionType.tp_traverse = function_traverse;
  FunctionType.tp_clear = function_clear;
  FunctionType.tp_descr_get = function_get;
  FunctionType.tp_repr = function_repr;
  FunctionType.tp_methods = function_methods;
  FunctionType.tp_getset = function_getset;
  FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
  FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weaklist);
  if (PyType_Ready(&FunctionType) < 0) throw py::error_already_set();
  ready = true;
  return true;
}

// A code object whose flags say "coroutine": inspect.iscoroutinefunction checks
// `__code__.co_flags & CO_COROUTINE` on any function-like object.
py::object coroutine_code(const std::string& name, const std::string& qualname) {
  py::dict ns;
  py::exec("async def _(*args, **kwargs):\n    pass\n", ns, ns);
  py::object code = ns["_"].attr("__code__");
  py::dict kw;
  kw["co_name"] = name;
  if (PY_VERSION_HEX >= 0x030B0000) kw["co_qualname"] = qualname;
  return code.attr("replace")(**kw);
}

}  // namespace

py::object make_function(RawBody body, const FunctionInfo& info) {
  ready_function_type();
  auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
  if (!f) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->dict = nullptr;
  f->weaklist = nullptr;
  f->body = new RawBody(std::move(body));
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  py::dict d;
  d["__name__"] = info.name;
  d["__qualname__"] = info.qualname;
  d["__module__"] = info.module;
  d["__doc__"] = info.doc.empty() ? py::object(py::none()) : py::object(py::str(info.doc));
  if (info.coroutine) {
    d["__code__"] = coroutine_code(info.name, info.qualname);
    d["__defaults__"] = py::none();
    d["__kwdefaults__"] = py::none();
    d["__annotations__"] = py::dict();
    d["_is_coroutine"] = mod("asyncio.coroutines").attr("_is_coroutine");
  }
  f->dict = d.release().ptr();
  return obj;
}

bool is_function(py::handle obj) {
  ready_function_type();
  return Py_TYPE(obj.ptr()) == &FunctionType;
}

namespace detail {

void raise_arity(const std::string& name, size_t expected, size_t given, bool kwargs) {
  // Worded as the interpreter words them (the parameter names are not known here).
  if (kwargs) raise(PyExc_TypeError, name + "() takes no keyword arguments");
  if (given < expected) {
    size_t missing = expected - given;
    raise(PyExc_TypeError, name + "() missing " + std::to_string(missing) +
                               " required positional argument" + (missing == 1 ? "" : "s"));
  }
  raise(PyExc_TypeError, name + "() takes " + std::to_string(expected) + " positional argument" +
                             (expected == 1 ? "" : "s") + " but " + std::to_string(given) +
                             (given == 1 ? " was" : " were") + " given");
}

std::string inner_name(const std::string& name) {
  if (name == "__init__" || name == "__setstate__") return name.substr(2, name.size() - 4);
  return name;
}

RawBody forward_body(py::object pyfunc) {
  return [pyfunc = std::move(pyfunc)](PyObject* const* args, size_t nargs,
                                      PyObject* kwnames) -> py::object {
    PyObject* r = PyObject_Vectorcall(pyfunc.ptr(), args, nargs, kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  };
}

}  // namespace detail
}  // namespace glue
