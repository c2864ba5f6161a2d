// glue::Function: a vectorcall callable that binds like a Python function.
//
// Why not pybind11's own function objects: they cannot take attributes (inspect.markcoroutine-
// function and asyncio's `_is_coroutine` marker need that), their __qualname__ is read-only and
// wrong for methods, and their dispatcher costs several times a Python call. This type carries
// a __dict__ for the Python-visible metadata and sets Py_TPFLAGS_METHOD_DESCRIPTOR so that
// `obj.method(x)` calls straight into the body with `obj` as first argument.
#include <pybind11/detail/exception_translation.h>
#include <pybind11/eval.h>

#include "glue/calls.hpp"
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
  // The template, the code of `async def _(*args, **kwargs)`, is made once and kept for the
  // life of the process. It is made without the compiler: 3.11's compiler, when an allocation
  // fails while it compiles, leaves the heap corrupt, and the code is never run.
  static Kept tmpl;
  PyObject* made = tmpl.get([]() -> PyObject* {
    auto empty = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty("<string>", "_", 1)));
    if (!empty) return nullptr;
    py::dict kw;
    kw["co_flags"] =
        py::int_(CO_OPTIMIZED | CO_NEWLOCALS | CO_VARARGS | CO_VARKEYWORDS | CO_COROUTINE);
    kw["co_varnames"] = py::make_tuple("args", "kwargs");
    kw["co_nlocals"] = py::int_(2);
    return empty.attr("replace")(**kw).release().ptr();
  });
  py::object code = py::reinterpret_borrow<py::object>(made);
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

std::string inner_name(const std::string& name) {
  if (name == "__init__" || name == "__setstate__") return name.substr(2, name.size() - 4);
  return name;
}

namespace {

// The parameters of a pybind11 function, read once from its one record (which lives as long as
// the function): those that take a position (the first `positional_only` of them by position
// alone), then `*args` when it has them, its keyword-only parameters, and `**kwargs` when it has
// them. pybind11 keeps a record for each named parameter, positional ones first, and none for
// `*args` and `**kwargs`; a function declared without py::arg names has none at all.
struct Params {
  static constexpr size_t kMax = 32;  // named parameters a forwarded function may have

  const py::detail::function_record* rec = nullptr;
  size_t positional = 0;
  size_t positional_only = 0;
  size_t keyword_only = 0;
  bool var_args = false;
  bool var_kwargs = false;
  bool method = false;  // the first parameter is `self`, named or not

  Params(py::handle pyfunc, bool is_method) : method(is_method) {
    py::handle fn = py::detail::get_function(pyfunc);
    py::handle capsule =
        fn && PyCFunction_Check(fn.ptr()) ? PyCFunction_GET_SELF(fn.ptr()) : nullptr;
    rec = capsule ? py::detail::function_record_ptr_from_PyObject(capsule.ptr()) : nullptr;
    // Every forwarded function is one lambda made into one plain function: an overloaded one, or
    // one that pybind11 treats as a constructor, would need its dispatcher.
    if (!rec || rec->next || rec->is_constructor || rec->is_new_style_constructor)
      py::pybind11_fail("glue::forward_body: not a plain pybind11 function");
    positional = rec->nargs_pos;
    positional_only = rec->nargs_pos_only;
    var_args = rec->has_args;
    var_kwargs = rec->has_kwargs;
    keyword_only = rec->nargs - positional - var_args - var_kwargs;
    if (named() > kMax) py::pybind11_fail("glue::forward_body: too many parameters");
  }

  size_t named() const { return positional + keyword_only; }
  const py::detail::argument_record* arg(size_t i) const {
    return i < rec->args.size() ? &rec->args[i] : nullptr;
  }
  // Null when the function did not name it.
  const char* name(size_t i) const {
    const py::detail::argument_record* a = arg(i);
    if (a && a->name && *a->name) return a->name;
    return i == 0 && method && positional > 0 ? "self" : nullptr;
  }
  PyObject* default_value(size_t i) const {
    const py::detail::argument_record* a = arg(i);
    return a ? a->value.ptr() : nullptr;
  }
  // The named parameter, from `from` on, whose name `key` is; named() if none. Compares the text
  // alone: no allocation, and no Python code (a str subclass's __eq__) runs.
  size_t find(PyObject* key, size_t from) const {
    for (size_t i = from; i < named(); ++i) {
      const char* n = name(i);
      if (n && PyUnicode_CompareWithASCIIString(key, n) == 0) return i;
    }
    return named();
  }
};

[[noreturn]] void raise_error() { throw py::error_already_set(); }

// The interpreter's list of parameter names: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(const std::vector<const char*>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
    list += std::string("'") + names[i] + "'";
  }
  return list;
}

// "missing 2 required positional arguments: 'a' and 'b'", for the parameters in [from, to) that
// have no value; the names are left out when the function did not declare them.
void check_missing(const Params& p, const std::string& qualname, const PyObject* const* slots,
                   size_t from, size_t to, const char* kind) {
  std::vector<const char*> missing;
  bool named = true;
  for (size_t i = from; i < to; ++i) {
    if (slots[i] || p.default_value(i)) continue;
    missing.push_back(p.name(i));
    named = named && p.name(i);
  }
  if (missing.empty()) return;
  std::string text = qualname + "() missing " + std::to_string(missing.size()) + " required " +
                     kind + " argument" + (missing.size() == 1 ? "" : "s");
  if (named) text += ": " + name_list(missing);
  raise(PyExc_TypeError, text);
}

// Binds a call to the parameters as the interpreter binds one to a Python function of the same
// signature, with its messages and in its order (each keyword in turn, then the count of
// positional arguments, then what is missing); fills `slots` with borrowed references, the
// defaults where nothing was given. The keywords that no parameter takes are left for
// `**kwargs`, found again by Params::find.
void bind(const Params& p, const std::string& qualname, PyObject* const* args, size_t nargs,
          PyObject* kwnames, std::array<PyObject*, Params::kMax>& slots) {
  const size_t named = p.named();
  for (size_t i = 0; i < named; ++i) slots[i] = i < nargs && i < p.positional ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const size_t at = p.find(key, p.positional_only);
    if (at < named) {
      if (slots[at]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                     qualname.c_str(), p.name(at));
        raise_error();
      }
      slots[at] = args[nargs + static_cast<size_t>(k)];
      continue;
    }
    if (p.var_kwargs) continue;
    // As the interpreter: every keyword that names a positional-only parameter, in the order of
    // the parameters, when there is one; else the unknown one.
    std::string given;
    for (size_t i = 0; i < p.positional_only; ++i)
      for (Py_ssize_t k2 = 0; k2 < nkw; ++k2)
        if (p.name(i) &&
            PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k2), p.name(i)) == 0)
          given += (given.empty() ? "" : ", ") + std::string(p.name(i));
    if (!given.empty())
      raise(PyExc_TypeError, qualname +
                                 "() got some positional-only arguments passed as keyword "
                                 "arguments: '" +
                                 given + "'");
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname.c_str(),
                 key);
    raise_error();
  }
  if (nargs > p.positional && !p.var_args) {
    size_t defaults = 0, keyword_only_given = 0;
    for (size_t i = 0; i < p.positional; ++i) defaults += p.default_value(i) != nullptr;
    for (size_t i = p.positional; i < named; ++i) keyword_only_given += slots[i] != nullptr;
    const std::string takes = defaults
                                  ? "from " + std::to_string(p.positional - defaults) + " to " +
                                        std::to_string(p.positional) + " positional arguments"
                                  : std::to_string(p.positional) + " positional argument" +
                                        (p.positional == 1 ? "" : "s");
    std::string given = std::to_string(nargs);
    if (keyword_only_given)
      given += std::string(" positional argument") + (nargs == 1 ? "" : "s") + " (and " +
               std::to_string(keyword_only_given) + " keyword-only argument" +
               (keyword_only_given == 1 ? "" : "s") + ")";
    raise(PyExc_TypeError, qualname + "() takes " + takes + " but " + given +
                               (nargs == 1 && !keyword_only_given ? " was" : " were") + " given");
  }
  check_missing(p, qualname, slots.data(), 0, p.positional, "positional");
  check_missing(p, qualname, slots.data(), p.positional, named, "keyword-only");
  for (size_t i = 0; i < named; ++i)
    if (!slots[i]) slots[i] = p.default_value(i);
}

std::string repr_text(PyObject* obj) {
  try {
    return py::repr(obj).cast<std::string>();
  } catch (const py::error_already_set&) {
    return "<repr raised Error>";
  }
}

// The call bound, but a value that pybind11 cannot convert to its parameter's C++ type: worded as
// pybind11 words it.
[[noreturn]] void raise_incompatible(const py::detail::function_record& rec,
                                     const std::string& qualname, PyObject* const* args,
                                     size_t nargs, PyObject* kwnames) {
  std::string msg = qualname +
                    "(): incompatible function arguments. The following argument types are "
                    "supported:\n    1. " +
                    rec.signature + "\n\nInvoked with: ";
  for (size_t i = 0; i < nargs; ++i) msg += (i ? ", " : "") + repr_text(args[i]);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    msg += k ? ", " : nargs ? "; kwargs: " : "kwargs: ";
    msg += py::str(PyTuple_GET_ITEM(kwnames, k)).cast<std::string>() + "=" +
           repr_text(args[nargs + static_cast<size_t>(k)]);
  }
  if (PyErr_Occurred()) {
    py::raise_from(PyExc_TypeError, msg.c_str());
    raise_error();
  }
  raise(PyExc_TypeError, msg);
}

// Calls the function's own implementation (argument conversion, the C++ body, the conversion of
// its result) with the arguments bound: what pybind11's dispatcher does once it has matched a call.
py::object call_bound(const Params& p, const std::string& qualname, PyObject* const* args,
                      size_t nargs, PyObject* kwnames,
                      const std::array<PyObject*, Params::kMax>& slots) {
  const py::detail::function_record& rec = *p.rec;
  py::detail::function_call call(rec, nargs > 0 ? args[0] : nullptr);
  bool fits = true;
  auto put = [&](size_t i) {
    const py::detail::argument_record* a = p.arg(i);
    if (a && !a->none && slots[i] == Py_None) fits = false;
    call.args.emplace_back(slots[i]);
    call.args_convert.push_back(a ? a->convert : true);
  };
  for (size_t i = 0; i < p.positional; ++i) put(i);
  if (p.var_args) {
    const size_t extra = nargs > p.positional ? nargs - p.positional : 0;
    // The raw API: pybind11's own tuple and dict report a failed allocation as a RuntimeError.
    PyObject* rest = PyTuple_New(static_cast<Py_ssize_t>(extra));
    if (!rest) raise_error();
    call.args_ref = py::reinterpret_steal<py::object>(rest);
    for (size_t i = 0; i < extra; ++i)
      PyTuple_SET_ITEM(rest, static_cast<Py_ssize_t>(i), Py_NewRef(args[p.positional + i]));
    call.args.emplace_back(rest);
    call.args_convert.push_back(false);
  }
  for (size_t i = p.positional; i < p.named(); ++i) put(i);
  if (p.var_kwargs) {
    PyObject* kwargs = PyDict_New();
    if (!kwargs) raise_error();
    call.kwargs_ref = py::reinterpret_steal<py::object>(kwargs);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (p.find(key, p.positional_only) < p.named()) continue;
      if (PyDict_SetItem(kwargs, key, args[nargs + static_cast<size_t>(k)]) < 0) raise_error();
    }
    call.args.emplace_back(kwargs);
    call.args_convert.push_back(false);
  }
  if (!fits) raise_incompatible(rec, qualname, args, nargs, kwnames);
  py::handle result;
  {
    py::detail::loader_life_support guard{};
    try {
      result = rec.impl(call);
    } catch (py::reference_cast_error&) {
      result = PYBIND11_TRY_NEXT_OVERLOAD;
    }
  }
  if (result.ptr() == PYBIND11_TRY_NEXT_OVERLOAD)
    raise_incompatible(rec, qualname, args, nargs, kwnames);
  if (!result) {
    if (PyErr_Occurred()) raise_error();
    raise(PyExc_TypeError,
          std::string("Unable to convert function return value to a Python type! The signature "
                      "was\n\t") +
              rec.signature);
  }
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

// Every call is bound here, keywords included, and handed to the function's implementation:
// pybind11's dispatcher would look keywords up by making a text of each parameter name on every
// call, which it uses unchecked (a crash when that allocation fails), and words a call that does
// not fit as a list of the types it takes, without the argument at fault.
RawBody forward_body(py::object pyfunc, std::string qualname, bool method) {
  Params params(pyfunc, method);
  return [pyfunc = std::move(pyfunc), params, qualname = std::move(qualname)](
             PyObject* const* args, size_t nargs, PyObject* kwnames) -> py::object {
    std::array<PyObject*, Params::kMax> slots;
    bind(params, qualname, args, nargs, kwnames, slots);
    return call_bound(params, qualname, args, nargs, kwnames, slots);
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
  // their names follow from the kind, and the keyword-only parameters after `*args` have the
  // records after the positional ones; any other parameter without a py::arg name is unknown.
  std::vector<Param> params;
  for (size_t i = 0; i < total; ++i) {
    const Param::Kind kind = kind_at(i);
    const size_t at = rec->has_args && i > positional ? i - 1 : i;
    const py::detail::argument_record* a =
        kind != Param::var_positional && kind != Param::var_keyword && at < rec->args.size()
            ? &rec->args[at]
            : nullptr;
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
