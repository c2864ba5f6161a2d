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
#include "glue/own_type.hpp"

namespace glue {
namespace {

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weaklist;
  RawBody* body;
  Sig* signature;  // declared parameters, made into __signature__ on first use; null if none
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    return (*f->body)(args, PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
  } catch (...) {
    detail::set_error_from_current("unknown C++ exception");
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
  delete f->signature;
  f->signature = nullptr;
  dealloc_own_type(self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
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
  // __qualname__ is an entry of the function's __dict__, which anyone may set to anything: only
  // a text is written as the name.
  PyObject* q = dict_item(self, "__qualname__");
  if (q && PyUnicode_Check(q)) return PyUnicode_FromFormat("<function %U>", q);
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

// __signature__: what inspect.signature asks first, before it looks at __code__ (which a
// coroutine function carries only to pass the coroutine-function checks) or at the missing
// __text_signature__ of something that binds like a built-in. Made from the declaration on first
// use and kept in __dict__; a value assigned by anyone else wins, and deleting it falls back to
// the declaration again.
PyObject* signature_get(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (PyObject* v = dict_item(self, "__signature__")) return Py_NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  if (!f->signature) {
    PyErr_SetString(PyExc_AttributeError, "__signature__");
    return nullptr;
  }
  try {
    py::object sig = f->signature->make();
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    if (PyDict_SetItemString(f->dict, "__signature__", sig.ptr()) < 0) return nullptr;
    return sig.release().ptr();
  } catch (...) {
    detail::set_error_from_current("unknown C++ exception");
  }
  return nullptr;
}

int signature_set(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!f->dict && !(f->dict = PyDict_New())) return -1;
  if (value) return PyDict_SetItemString(f->dict, "__signature__", value);
  if (PyDict_DelItemString(f->dict, "__signature__") < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
  }
  return 0;
}

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", signature_get, signature_set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    offset_member("__vectorcalloffset__", offsetof(FunctionObject, vectorcall)),
    offset_member("__dictoffset__", offsetof(FunctionObject, dict)),
    offset_member("__weaklistoffset__", offsetof(FunctionObject, weaklist)),
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {"torvane.glue.function", sizeof(FunctionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             function_slots};

OwnType function_type(function_spec);

// A code object whose flags say "coroutine": inspect.iscoroutinefunction checks
// `__code__.co_flags & CO_COROUTINE` on any function-like object.
py::object coroutine_code(const std::string& name, const std::string& qualname) {
  // The template is compiled once and kept for the life of the process: compiling it for
  // every coroutine method took a third of a module's import.
  static PyObject* tmpl = nullptr;
  if (!tmpl) {
    py::dict ns;
    py::exec("async def _(*args, **kwargs):\n    pass\n", ns, ns);
    tmpl = py::object(ns["_"].attr("__code__")).release().ptr();
  }
  py::object code = py::reinterpret_borrow<py::object>(tmpl);
  py::dict kw;
  kw["co_name"] = name;
  if (PY_VERSION_HEX >= 0x030B0000) kw["co_qualname"] = qualname;
  return code.attr("replace")(**kw);
}

}  // namespace

py::object make_function(RawBody body, const FunctionInfo& info) {
  PyTypeObject* type = function_type.get();
  if (!type) throw py::error_already_set();
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->dict = nullptr;
  f->weaklist = nullptr;
  f->body = new RawBody(std::move(body));
  f->signature = info.signature ? new Sig(info.signature) : nullptr;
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
  PyTypeObject* type = function_type.made();
  return type && Py_TYPE(obj.ptr()) == type;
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

constexpr size_t kMaxPositional = 16;

std::string inner_name(const std::string& name) {
  if (name == "__init__" || name == "__setstate__") return name.substr(2, name.size() - 4);
  return name;
}

namespace {

// The one record of a pybind11 function whose parameters can all be passed by position (no
// overloads, no *args, **kwargs or keyword-only ones); null otherwise. It lives as long as the
// function.
const py::detail::function_record* positional_record(py::handle pyfunc) {
  py::handle fn = py::detail::get_function(pyfunc);
  if (!fn || !PyCFunction_Check(fn.ptr())) return nullptr;
  py::handle capsule = PyCFunction_GET_SELF(fn.ptr());
  const py::detail::function_record* rec =
      capsule ? py::detail::function_record_ptr_from_PyObject(capsule.ptr()) : nullptr;
  if (!rec || rec->next || rec->has_args || rec->has_kwargs || rec->nargs_pos != rec->nargs ||
      rec->nargs > kMaxPositional)
    return nullptr;
  return rec;
}

// Binds keyword arguments to `rec`'s parameters by name, with its defaults for those not given,
// as the binding library would, into `out`; false when the call is not a plain fit (an unknown
// or repeated name, one of a positional-only parameter, a parameter with no value): the library
// then binds it and words the error. Compares the names as ASCII text, with no allocation.
bool bind_positional(const py::detail::function_record& rec, PyObject* const* args, size_t nargs,
                     PyObject* kwnames, std::array<PyObject*, kMaxPositional>& out) {
  const size_t total = rec.nargs;
  if (nargs > total || rec.args.size() < total) return false;
  for (size_t i = 0; i < total; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t at = nargs;
    while (at < total && !(rec.args[at].name && at >= rec.nargs_pos_only &&
                           PyUnicode_CompareWithASCIIString(key, rec.args[at].name) == 0))
      ++at;
    if (at == total || out[at]) return false;
    out[at] = args[nargs + static_cast<size_t>(k)];
  }
  for (size_t i = nargs; i < total; ++i) {
    if (!out[i]) out[i] = rec.args[i].value.ptr();
    if (!out[i]) return false;
  }
  return true;
}

}  // namespace

// Keyword arguments are bound here and the function is called by position: the library's own
// keyword lookup makes a text per parameter name on every call, which an allocation failure turns
// into a crash.
RawBody forward_body(py::object pyfunc) {
  const py::detail::function_record* rec = positional_record(pyfunc);
  return [pyfunc = std::move(pyfunc), rec](PyObject* const* args, size_t nargs,
                                           PyObject* kwnames) -> py::object {
    PyObject* r;
    std::array<PyObject*, kMaxPositional> bound;
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)
      r = PyObject_Vectorcall(pyfunc.ptr(), args, nargs, nullptr);
    else if (rec && bind_positional(*rec, args, nargs, kwnames, bound))
      r = PyObject_Vectorcall(pyfunc.ptr(), bound.data(), rec->nargs, nullptr);
    else
      r = PyObject_Vectorcall(pyfunc.ptr(), args, nargs, kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  };
}

Sig arity_signature(size_t arity, bool method) {
  if (method && arity == 1) return Sig("(self)");
  if (!method && arity == 0) return Sig("()");
  return {};
}

Sig pybind_signature(py::object pyfunc, bool method) {
  py::handle fn = py::detail::get_function(pyfunc);
  if (!fn || !PyCFunction_Check(fn.ptr())) return {};
  py::handle capsule = PyCFunction_GET_SELF(fn.ptr());
  const py::detail::function_record* rec =
      capsule ? py::detail::function_record_ptr_from_PyObject(capsule.ptr()) : nullptr;
  if (!rec || rec->next) return {};  // unknown, or overloaded: no one signature to show
  const size_t total = rec->nargs;
  const size_t positional = rec->nargs_pos;
  auto kind_at = [&](size_t i) {
    if (i < rec->nargs_pos_only) return Param::positional_only;
    if (i < positional) return Param::positional_or_keyword;
    if (rec->has_args && i == positional) return Param::var_positional;
    if (rec->has_kwargs && i + 1 == total) return Param::var_keyword;
    return Param::keyword_only;
  };
  // pybind11 keeps no record for `*args` and `**kwargs` (nor for `self` when nothing is named):
  // their names follow from the kind; any other parameter without a py::arg name is unknown.
  std::vector<Param> params;
  for (size_t i = 0; i < total; ++i) {
    const Param::Kind kind = kind_at(i);
    const py::detail::argument_record* a = i < rec->args.size() ? &rec->args[i] : nullptr;
    std::string name;
    if (a && a->name && *a->name)
      name = a->name;
    else if (kind == Param::var_positional)
      name = "args";
    else if (kind == Param::var_keyword)
      name = "kwargs";
    else if (i == 0 && method)
      name = "self";
    else
      return {};
    py::object value;
    if (a && a->value && kind != Param::var_positional && kind != Param::var_keyword)
      value = py::reinterpret_borrow<py::object>(a->value);
    params.push_back({std::move(name), std::move(value), kind});
  }
  return Sig(std::move(params));
}

}  // namespace detail

py::object make_function(detail::Built built, FunctionInfo info) {
  if (!info.signature) info.signature = std::move(built.signature);
  return make_function(std::move(built.body), info);
}

Sig::Sig(const char* text) {
  std::string declared = text;
  make_ = [declared]() -> py::object {
    // Python parses the declaration, so defaults, `/`, `*` and annotations mean what they mean
    // in a `def`; the names are evaluated in an empty namespace (literals and builtins only).
    py::dict ns;
    ns["__builtins__"] = mod("builtins");
    py::exec(py::str("def _" + declared + ": pass\n"), ns, ns);
    return mod("inspect").attr("signature")(ns["_"]);
  };
}

Sig::Sig(std::vector<Param> params) {
  make_ = [params = std::move(params)]() -> py::object {
    py::module_ inspect = mod("inspect");
    py::object Parameter = inspect.attr("Parameter");
    static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                  "KEYWORD_ONLY", "VAR_KEYWORD"};
    py::list out;
    for (const Param& p : params) {
      py::object kind = Parameter.attr(kinds[p.kind]);
      if (p.default_value)
        out.append(Parameter(p.name, kind, py::arg("default") = p.default_value));
      else
        out.append(Parameter(p.name, kind));
    }
    return inspect.attr("Signature")(out);
  };
}

Sig Sig::from(std::function<py::object()> make) {
  Sig s;
  s.make_ = std::move(make);
  return s;
}

}  // namespace glue
