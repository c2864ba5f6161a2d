// "Has anything changed since I looked": the one mark that a native fast path keeps between
// calls. A decision about an object's attributes (which function `obj.name` finds, the value of
// a plain attribute) is made once and reused while the object's type and dictionary are in the
// state it was made in. Where the interpreter gives no sound version numbers, no state is ever
// current and every caller asks plainly.
//
// Use: take the state *before* the lookups that the decision rests on, and keep the decision
// only if the state is still current *after* them (a dictionary lookup compares keys that are
// not exact str through their own __eq__, which may change the object while it is asked).
//
// Every function here requires the GIL.
#pragma once

#include <Python.h>

#include <cstdint>

#include "glue/calls.hpp"
#include "glue/cpython.hpp"
#include "glue/glue.hpp"

// Version numbers of types and dictionaries that change with every modification. A dictionary's
// number is trusted only below 3.12: from 3.12 on the field is deprecated, and from 3.13 a store
// into an object's inline attribute values leaves its dictionary's number as it was. Newer
// versions keep nothing by these numbers and check plainly instead.
#if PY_VERSION_HEX < 0x030C0000
#define TORVANE_ATTR_STATES 1
#else
#define TORVANE_ATTR_STATES 0
#endif

namespace glue {

// The instance dictionary of an object, made if the interpreter keeps the attributes without
// one; null when the object has no place for one.
inline PyObject* instance_dict(PyObject* obj) {
  PyObject** p = cpython::dict_ptr(obj);
  return p ? *p : nullptr;
}

// The state of an object's attributes, for decisions made once and reused while it lasts (which
// function `obj.name` finds, the value of a plain attribute). A type gets a new version tag
// whenever it or one of its bases is modified, and every change to a dictionary, as every new
// dictionary, takes a new number from a process-wide counter: a (pointer, number) pair names one
// state even after the object is freed and its address reused, so a decision made for it stays
// right while the pair is unchanged, and values read from that state are alive while it lasts.
// Where the interpreter keeps no such numbers, no state is ever current (nothing is cached).
#if TORVANE_ATTR_STATES
// The version number of a dict's current state: every change to any dict gives it a number that
// no state of any dict has had before.
inline uint64_t dict_version(PyObject* d) { return cpython::dict_version(d); }
#endif

class AttrState {
 public:
  AttrState() = default;

  // The state of `obj` now; an empty state when its lookups cannot be cached (an attribute hook
  // of its own, a type without a version tag).
  static AttrState of(PyObject* obj, PyObject* any_name) {
    AttrState s;
#if TORVANE_ATTR_STATES
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return s;
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
      cpython::type_lookup(type, any_name);  // gives the type its tag
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return s;
    s.type_ = type;
    s.type_tag_ = cpython::type_version(type);
    PyObject** dict = cpython::dict_ptr(obj);
    s.dict_ = dict ? *dict : nullptr;
    s.dict_tag_ = s.dict_ ? dict_version(s.dict_) : 0;
#else
    (void)obj;
    (void)any_name;
#endif
    return s;
  }

  // True when `obj` is still in this state.
  bool current(PyObject* obj) const {
#if TORVANE_ATTR_STATES
    PyTypeObject* type = Py_TYPE(obj);
    if (type != type_ || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ||
        cpython::type_version(type) != type_tag_)
      return false;
    PyObject** dict = cpython::dict_ptr(obj);
    PyObject* d = dict ? *dict : nullptr;
    return d == dict_ && (!d || dict_version(d) == dict_tag_);
#else
    (void)obj;
    return false;
#endif
  }

  explicit operator bool() const { return type_ != nullptr; }

 private:
  PyTypeObject* type_ = nullptr;
  unsigned int type_tag_ = 0;
  PyObject* dict_ = nullptr;
  uint64_t dict_tag_ = 0;
};

// The state of one dictionary that is known to be alive (see AttrState).
class DictState {
 public:
  DictState() = default;

  static DictState of(PyObject* dict) {
    DictState s;
#if TORVANE_ATTR_STATES
    s.dict_ = dict;
    s.tag_ = dict_version(dict);
#else
    (void)dict;
#endif
    return s;
  }

  bool current(PyObject* dict) const {
#if TORVANE_ATTR_STATES
    return dict_ && dict == dict_ && dict_version(dict) == tag_;
#else
    (void)dict;
    return false;
#endif
  }

 private:
  PyObject* dict_ = nullptr;
  uint64_t tag_ = 0;
};

// What generic attribute lookup gives for `obj.name`, where it is a plain value: one in the
// object's own dictionary that no data descriptor on its type overrides, else a class attribute
// that is no descriptor. Held, so that a kept answer never names a freed object; it is the
// object's value while the object's AttrState lasts.
struct PlainAttr {
  enum Kind { kValue, kAbsent, kAsk };  // kAsk: only asking Python tells
  Kind kind = kAsk;
  PyObject* value = nullptr;  // held by `keep`
  py::object keep;

  // Requires a non-empty AttrState of `obj` (generic lookup, a tagged type), taken before this
  // call: the instance dictionary's lookup may run code (a key that is not an exact str), and
  // the answer stands only while that state is current.
  static PlainAttr of(PyObject* obj, PyObject* name) {
    PlainAttr a;
    // Held: the lookup below may take it off the type.
    py::object on_type =
        py::reinterpret_borrow<py::object>(cpython::type_lookup(Py_TYPE(obj), name));
    if (on_type && Py_TYPE(on_type.ptr())->tp_descr_set) return a;
    py::object dict = py::reinterpret_borrow<py::object>(instance_dict(obj));
    if (dict) {
      PyObject* own = PyDict_GetItemWithError(dict.ptr(), name);
      if (!own && PyErr_Occurred()) throw py::error_already_set();
      if (own) return value_of(own);
    }
    if (!on_type) return {kAbsent, nullptr, py::object()};
    if (Py_TYPE(on_type.ptr())->tp_descr_get) return a;
    return value_of(on_type.ptr());
  }

 private:
  static PlainAttr value_of(PyObject* v) {
    return {kValue, v, py::reinterpret_borrow<py::object>(v)};
  }
};

// The state of a type's attributes, inherited ones included, by its version tag, for decisions
// about a type alone (how its instances keep an attribute, which function a name finds on it).
// Unlike a dictionary's number, a type's tag is sound on every version: the interpreter relies
// on it for its own caches, and any change to the type or a base replaces it.
class TypeState {
 public:
  TypeState() = default;

  // The state of `t` now; an empty state when it has no version tag to give. Taken before the
  // lookups that a decision rests on, and the decision kept only if it is still current after.
  static TypeState of(PyTypeObject* t) {
    TypeState s;
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
      cpython::type_lookup(t, TORVANE_NAME(__init__));  // gives the type its tag
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return s;
    s.type_ = t;
    s.tag_ = cpython::type_version(t);
    return s;
  }

  bool current(PyTypeObject* t) const {
    return t == type_ && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
           cpython::type_version(t) == tag_;
  }
  explicit operator bool() const { return type_ != nullptr; }

 private:
  PyTypeObject* type_ = nullptr;
  unsigned int tag_ = 0;
};

}  // namespace glue
