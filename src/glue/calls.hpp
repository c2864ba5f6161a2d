// Helpers for C++ bodies that call Python as a Python body would: interned attribute names,
// attribute reads and writes with Python's errors, truth tests, and functions that bind their
// arguments as the interpreter binds them to a Python signature.
//
// Every function here requires the GIL.
//
// The four rules every native body of the package keeps. "Python code" is anything that may
// run a Python body: a call, an attribute read or write, str(), a comparison or hash of an
// object that is not an exact built-in, a dict lookup with such a key, a release of the last
// reference to an object (its finalizer), and any allocation, since the cyclic collector may
// run on it and its callbacks and finalizers are Python code.
//
// 1. Containers Python code can reach. A list, dict or other container that Python code can
//    reach is never read by a size or a position taken before a call that may run Python code.
//    Iterate it over a snapshot made at the start (PySequence_Tuple, held for the loop), or
//    check the bound and take a strong reference at every read. pybind11's range-for over
//    py::list, py::tuple and py::dict hands out borrowed items from the live container: use it
//    only over containers the function made and has not handed out, or over snapshots.
// 2. C++ containers. No reference, pointer or iterator into a C++ container (vector, map,
//    string; static caches included) is held across a call that may run Python code when that
//    code can reach the container. Copy what is needed, or keep it in storage whose elements
//    never move.
// 3. Checks. A check that answers "ours" or "not ours" hands back what it found, and the caller
//    uses that object: nothing is looked up twice, on either side of the switch (own_step
//    below). A class, step or state checked before a call that may run Python code is checked
//    again after it, or the check moves after the call. A decision kept between calls is kept
//    with the state it rests on (attr_state.hpp) and is reused only while that state is current.
// 4. Stacks. A guard against deep nesting keeps a share of the thread's own stack in reserve,
//    not a fixed amount: a thread with a small stack still walks a few levels, and no thread's
//    stack overflows.
#pragma once

#include <Python.h>

#include <array>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "glue/cpython.hpp"
#include "glue/fast_paths.hpp"
#include "glue/glue.hpp"

// An interned attribute name written as an identifier: glue::interned<"ident">().
#define TORVANE_NAME(ident) (::glue::interned<#ident>())

namespace glue {

// A string literal as a template argument, for interned().
template <size_t N>
struct Literal {
  char text[N];
  constexpr Literal(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// A Python object made on first use and kept for the life of the process, for a function-local
// static: `static Kept k; k.get([] { return PyTuple_New(0); })`. Making it may fail (out of
// memory): get() raises that error, nothing is kept, and the next use makes it again; a null is
// never handed out. Constant-initialised, so the static takes no guard that a thread could wait
// on while holding the GIL.
class Kept {
 public:
  constexpr Kept() = default;
  // `make` returns a new reference, or null with an error set.
  template <class Make>
  PyObject* get(Make make) {
    if (!obj_) [[unlikely]]
      keep(make());
    return obj_;
  }

 private:
  [[gnu::noinline]] void keep(PyObject* made) {
    if (!made) throw py::error_already_set();
    if (obj_)
      Py_DECREF(made);  // made meanwhile by code that making this one ran
    else
      obj_ = made;
  }
  PyObject* obj_ = nullptr;
};

// The interned str of a literal, borrowed: made on first use and kept for the life of the
// process (see Kept). Dicts find such keys by identity, and attribute lookups with interned
// names skip hashing and comparing the text. The one way to spell an interned name:
// interned<"text">(), or TORVANE_NAME(ident) for an identifier.
template <Literal L>
PyObject* interned() {
  static Kept s;
  return s.get([] { return PyUnicode_InternFromString(L.text); });
}

// getattr(obj, name, None) that lets only AttributeError pass; null with no error when absent.
inline py::object optional_attr(py::handle obj, PyObject* name) {
  PyObject* out = nullptr;
  if (cpython::optional_attr(obj.ptr(), name, &out) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

inline py::object get_attr(py::handle obj, PyObject* name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline void set_attr(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// A new reference returned by a C API call as an object; null (the call failed) as its error.
inline py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

inline py::object call_method(py::handle obj, PyObject* name) {
  return steal(PyObject_CallMethodNoArgs(obj.ptr(), name));
}

inline py::object call_method(py::handle obj, PyObject* name, py::handle arg) {
  return steal(PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr()));
}

// dict[key] as a strong reference, or null (no error) when absent. The lookup may run Python
// code (a key that is not an exact str is compared through its own __eq__), and so may anything
// after it: the value is held before the caller does anything else.
inline py::object dict_get(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// obj.<name>(a, b, ...) with two or more positional arguments.
template <class... More>
py::object call_method(py::handle obj, PyObject* name, py::handle a, py::handle b, More... more) {
  PyObject* argv[] = {obj.ptr(), a.ptr(), b.ptr(), py::handle(more).ptr()...};
  return steal(PyObject_VectorcallMethod(
      name, argv, (3 + sizeof...(More)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// fn(args...) with positional arguments.
template <class... A>
py::object call(py::handle fn, A... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                   sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A built-in as Python code finds it where no global of the name stands in front of it: in the
// builtins of the running frame (the interpreter's own when no Python code runs), NameError when
// absent. Held the moment it is found, since the lookup may run a key's __eq__. For a name that
// the module's globals may shadow (a patched `open` on the module), use global() below.
inline py::object builtin(PyObject* name) {
  if (PyObject* builtins = PyEval_GetBuiltins()) {
    py::object keep = py::reinterpret_borrow<py::object>(builtins);
    if (py::object found = dict_get(keep.ptr(), name)) return found;
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw py::error_already_set();
}

// builtin() above, by a name given as C text.
inline py::object builtin(const char* name) {
  py::object key = steal(PyUnicode_InternFromString(name));
  return builtin(key.ptr());
}

// A module global as the module's own Python code reads it at call time: `name` in the
// module's dict `globals`, else among the builtins; NameError when neither holds it. The value
// is taken as a strong reference the moment the lookup returns it (the lookup itself may run a
// key's __eq__, which may replace the entry).
inline py::object global(py::handle globals, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(globals.ptr(), name);
  if (found) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  return builtin(name);
}

// global() above for the module named `module` (imported on first use and kept by the interpreter),
// by a name given as C text: for a C++ body that reads one of its module's imports, which tests
// and callers may replace.
inline py::object global(const char* module, const char* name) {
  py::module_ held = mod(module);
  py::object globals = py::reinterpret_borrow<py::object>(PyModule_GetDict(held.ptr()));
  py::object key = steal(PyUnicode_InternFromString(name));
  return global(globals, key.ptr());
}

// A module's attribute as `module.name` reads it at call time: the module's dict, else its
// __getattr__, which makes the names that the module imports lazily. For a C++ body whose
// module defines names that way; other bodies read their module's globals through global().
inline py::object module_attr(const char* module, const char* name) {
  py::module_ held = mod(module);
  py::object key = steal(PyUnicode_InternFromString(name));
  return get_attr(held, key.ptr());
}

// `items + [last]` for a list `items`, made as one new list. `items` may be one that Python code
// can reach, and making the new list may run the collector, whose callbacks may change it: its
// size is taken again once the new list is made, and nothing runs between that and the copy.
inline py::object list_plus(py::handle items, py::handle last) {
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  py::object joined = steal(PyList_New(n + 1));
  if (PyList_GET_SIZE(items.ptr()) != n) {
    joined = steal(PySequence_List(items.ptr()));  // made empty, then filled with no call
    if (PyList_Append(joined.ptr(), last.ptr()) < 0) throw py::error_already_set();
    return joined;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    Py_INCREF(item);
    PyList_SET_ITEM(joined.ptr(), i, item);
  }
  PyList_SET_ITEM(joined.ptr(), n, last.inc_ref().ptr());
  return joined;
}

// A status returned by a C API call (negative: the call failed) as its error.
inline void check(int status) {
  if (status < 0) throw py::error_already_set();
}

// The generic attribute lookup of `obj.<name>`, read without binding or calling what it finds:
// the class attribute along the MRO, then the instance's own entry, each held (null when
// absent). Either lookup may run Python code: a key that is not an exact str is compared with its
// __eq__, in a class's dict or in the instance's, and that code may change the class attribute,
// the dict or the object's class. So the instance's dict is looked up last, and after it only
// facts that no Python code can fake are checked: the object's class and its lookup are the
// same, the type's version tag (which every change to the type or a base replaces) is the one
// taken before the class lookup, and the object holds the very dict that was looked up. True
// when they hold; false when the type's lookup is not the generic one or they do not hold, and
// only the full lookup answers.
struct GenericLookup {
  py::object on_class;
  py::object own_entry;
};

inline bool generic_lookup(PyObject* obj, PyObject* name, GenericLookup& seen) {
  PyTypeObject* type = Py_TYPE(obj);
  py::object keep_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
  auto generic = [&] {
    return Py_TYPE(obj) == type && type->tp_getattro == PyObject_GenericGetAttr;
  };
  if (!generic()) return false;
  // The tag is taken before the lookup that answers and checked after it: a change made by
  // code that the lookup ran replaces it. The first lookup gives the type a tag if it has none.
  cpython::type_lookup(type, name);
  const unsigned int tag = cpython::type_version(type);
  // Borrowed from the class while the tag holds, and held before anything can run.
  seen.on_class = py::reinterpret_borrow<py::object>(cpython::type_lookup(type, name));
  PyObject** where = cpython::dict_ptr(obj);
  if (tag == 0 || cpython::type_version(type) != tag || !where || !generic()) return false;
  py::object dict = py::reinterpret_borrow<py::object>(*where);
  if (dict) seen.own_entry = dict_get(dict.ptr(), name);
  where = cpython::dict_ptr(obj);
  return generic() && cpython::type_version(type) == tag && where && *where == dict.ptr();
}

// Whether `found` is `func` bound to `obj`.
inline bool is_bound(py::handle found, PyObject* obj, PyObject* func) {
  return found && PyMethod_Check(found.ptr()) && PyMethod_GET_SELF(found.ptr()) == obj &&
         PyMethod_GET_FUNCTION(found.ptr()) == func;
}

// True when `self.<name>` finds `func` bound to `self`: what a caller of that step would reach
// is exactly our function, descriptors and the instance's own attributes considered. Under the
// generic lookup this is asked without making the bound method: a function is no data
// descriptor, so an instance entry of that name would win over it, and anything else found on
// the class, a descriptor that wraps our function included, is not our function. Otherwise the
// full lookup, done now, answers. An attribute that is not there is not ours (the plain path then
// meets the AttributeError as Python code would).
inline bool is_own_method(py::handle self, PyObject* name, PyObject* func) {
  GenericLookup seen;
  if (generic_lookup(self.ptr(), name, seen)) return !seen.own_entry && seen.on_class.ptr() == func;
  return is_bound(optional_attr(self, name), self.ptr(), func);
}

// What `self.<name>` is, for a step whose compiled body is `func`, found by one lookup: either
// ours (the lookup reaches `func` bound to `self`, and the caller may run the body in place of
// the call) or `found`, what the lookup found, which the caller calls. Python looks a method up
// once per call and calls what it found; so does a caller of this, on either side of the switch.
struct Step {
  py::object found;  // null when the step is ours
  bool own() const { return !found; }
  // True when what was found is `func` bound to `self`: another compiled body of ours (a base
  // class's step, say) that the caller may run in place of calling `found`.
  bool found_is(py::handle self, PyObject* func) const { return is_bound(found, self.ptr(), func); }
};

// The one lookup of `self.<name>` behind Step. With the generic attribute lookup it follows the
// interpreter's order: a data descriptor on the class (its __get__ called), else the instance's
// own entry, else the class attribute (bound through its __get__ when it has one); the checks
// that decide "ours" are those of is_own_method above. Any other lookup, or one that Python
// code changed while it ran, is the full getattr, done once. A missing attribute raises
// AttributeError, as the call would.
inline Step find_step(py::handle self, PyObject* name, PyObject* func) {
  PyObject* obj = self.ptr();
  GenericLookup seen;
  if (generic_lookup(obj, name, seen)) {
    py::object& attr = seen.on_class;
    auto type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    descrgetfunc get = attr ? Py_TYPE(attr.ptr())->tp_descr_get : nullptr;
    const bool data_descriptor = get && Py_TYPE(attr.ptr())->tp_descr_set;
    if (data_descriptor) return Step{steal(get(attr.ptr(), obj, type))};
    if (seen.own_entry) return Step{std::move(seen.own_entry)};
    if (attr.ptr() == func) return Step{};
    if (get) return Step{steal(get(attr.ptr(), obj, type))};
    if (attr) return Step{std::move(attr)};
  }
  py::object found = get_attr(self, name);
  if (is_bound(found, obj, func)) return Step{};
  return Step{std::move(found)};
}

// The one name for "is this step still ours": find_step while the native fast paths are on
// (glue::fast_paths, or the caller's own switch `fast` where a part of the package has one of
// its own); with them off, the plain lookup, whose answer the caller calls.
inline Step own_step(py::handle self, PyObject* name, PyObject* func, bool fast = fast_paths()) {
  if (!fast) return Step{get_attr(self, name)};
  return find_step(self, name, func);
}

inline bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A Python signature of positional-or-keyword parameters, the last ones with defaults: binds
// vectorcall arguments as the interpreter binds them to such a function, with its messages.
template <size_t N>
struct Signature {
  const char* qualname;
  std::array<const char*, N> names;
  size_t required;                    // the first `required` parameters have no default
  std::array<PyObject*, N> defaults;  // borrowed, living as long as the module; null if required

  std::array<py::object, N> bind(PyObject* const* args, size_t nargs, PyObject* kwnames) const {
    std::array<PyObject*, N> slots{};
    for (size_t i = 0; i < nargs && i < N; ++i) slots[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      size_t at = 0;
      while (at < N && PyUnicode_CompareWithASCIIString(key, names[at]) != 0) ++at;
      if (at == N) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname,
                     key);
        throw py::error_already_set();
      }
      if (slots[at]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname,
                     names[at]);
        throw py::error_already_set();
      }
      slots[at] = args[nargs + static_cast<size_t>(k)];
    }
    if (nargs > N) {
      std::string takes = required == N ? std::to_string(N) + (N == 1 ? " positional argument"
                                                                      : " positional arguments")
                                        : "from " + std::to_string(required) + " to " +
                                              std::to_string(N) + " positional arguments";
      PyErr_Format(PyExc_TypeError, "%s() takes %s but %zu were given", qualname, takes.c_str(),
                   nargs);
      throw py::error_already_set();
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < required; ++i)
      if (!slots[i]) missing.push_back(std::string("'") + names[i] + "'");
    if (!missing.empty()) {
      std::string list;
      for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0)
          list += missing.size() == 2 ? " and " : i + 1 == missing.size() ? ", and " : ", ";
        list += missing[i];
      }
      PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", qualname,
                   missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
      throw py::error_already_set();
    }
    std::array<py::object, N> out;
    for (size_t i = 0; i < N; ++i)
      out[i] = py::reinterpret_borrow<py::object>(slots[i] ? slots[i] : defaults[i]);
    return out;
  }

  // The same parameters for inspect.signature.
  glue::Sig declared() const {
    std::vector<glue::Param> params;
    for (size_t i = 0; i < N; ++i) {
      py::object value;
      if (i >= required) value = py::reinterpret_borrow<py::object>(defaults[i]);
      params.push_back({names[i], std::move(value)});
    }
    return glue::Sig(std::move(params));
  }
};

// A body over a Signature: `body` takes the N bound arguments as py::object parameters.
template <size_t N, class F>
glue::Raw<std::function<py::object(PyObject* const*, size_t, PyObject*)>> with_signature(
    Signature<N> sig, F body) {
  return glue::raw(
      std::function<py::object(PyObject* const*, size_t, PyObject*)>(
          [sig, body](PyObject* const* args, size_t nargs, PyObject* kwnames) -> py::object {
            std::array<py::object, N> a = sig.bind(args, nargs, kwnames);
            if constexpr (std::is_void_v<decltype(std::apply(body, a))>) {
              std::apply(body, a);
              return py::none();
            } else {
              return py::object(std::apply(body, a));
            }
          }),
      sig.declared());
}

// The body of a method `qualname(self, <param>)` on a hot path: the usual positional call goes
// straight through, anything else is bound as the interpreter binds it.
template <class F>
glue::Raw<std::function<py::object(PyObject* const*, size_t, PyObject*)>> one_param(
    const char* qualname, const char* param, F body) {
  Signature<2> sig{qualname, {"self", param}, 2, {}};
  return glue::raw(std::function<py::object(PyObject* const*, size_t, PyObject*)>(
                       [sig, body](PyObject* const* args, size_t nargs, PyObject* kwnames) {
                         if (nargs == 2 && !(kwnames && PyTuple_GET_SIZE(kwnames)))
                           return py::object(body(py::reinterpret_borrow<py::object>(args[0]),
                                                  py::reinterpret_borrow<py::object>(args[1])));
                         std::array<py::object, 2> a = sig.bind(args, nargs, kwnames);
                         return py::object(body(a[0], a[1]));
                       }),
                   sig.declared());
}

}  // namespace glue
