// The interpreter's private C API that the package calls, and the fields of its objects that
// the package reads for the interpreter's own use (a type's version tag, a dictionary's number),
// listed in this one header: each with why no public call does instead, and what takes its place
// on the versions where it is gone. Every other file of the package reaches them through here
// and names none of them itself. No internal header is included anywhere. Meant to build on
// 3.10 to 3.14.
//
// Every function here requires the GIL.
#pragma once

#include <Python.h>

#include <cstdint>

namespace glue::cpython {

// _PyType_Lookup: `name` along a type's MRO, borrowed, or null (no error). It goes through the
// interpreter's type attribute cache and neither binds nor calls what it finds, so telling which
// function `obj.name` reaches (ours, or something put in its place) runs no Python code and costs
// one cache probe. The public way, reading the dictionary of each class of the MRO, costs a
// lookup per class. Declared on every version from 3.10 to 3.14.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  return _PyType_Lookup(type, name);
}

// PyTypeObject.tp_version_tag: the number of a type's current attributes, which the interpreter
// replaces whenever the type or one of its bases is changed (0: none assigned, or invalidated).
// A field of the public type object, documented for the interpreter's own use; no call reads it.
// A lookup through type_lookup assigns one when it can.
inline unsigned int type_version(PyTypeObject* type) { return type->tp_version_tag; }

// _PyObject_GetDictPtr: where an object keeps its attribute dictionary (made on the spot for an
// object that keeps its attributes without one), or null when it has no place for one. The
// public PyObject_GenericGetDict makes the same dictionary but only for the generic layout, and
// hands out a new reference where only a look is wanted. Declared from 3.10 to 3.14.
inline PyObject** dict_ptr(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

// getattr(obj, name, None) that lets only AttributeError pass, without raising and clearing it:
// public as PyObject_GetOptionalAttr from 3.13, the same call as _PyObject_LookupAttr before.
inline int optional_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj, name, out);
#else
  return _PyObject_LookupAttr(obj, name, out);
#endif
}

#if PY_VERSION_HEX < 0x030C0000
// PyDictObject.ma_version_tag (PEP 509, a private field): the number of a dict's current state,
// which every change to any dict takes afresh from one process-wide counter. No public call
// tells that a dict is unchanged since it was last read. Deprecated from 3.12, where it is not
// used (see glue/attr_state.hpp).
inline uint64_t dict_version(PyObject* d) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
#endif

// _PyDict_NewPresized: an empty dict with room for `n` entries, for a dict whose size is known
// ahead (no table rebuilt as it fills). No public call sizes a dict. Declared from 3.10 to 3.14.
inline PyObject* new_presized_dict(Py_ssize_t n) { return _PyDict_NewPresized(n); }

// A text built piece by piece: the interpreter's own writer, which grows one buffer in the
// narrowest kind that holds what is written. Private as _PyUnicodeWriter up to 3.13 (no public
// writer exists there: the alternative is a str object per piece and a join); public as
// PyUnicodeWriter from 3.14, where the private one is deprecated. Each write returns 0, or -1
// with the error set.
class UnicodeWriter {
 public:
  UnicodeWriter() = default;
  UnicodeWriter(const UnicodeWriter&) = delete;
  UnicodeWriter& operator=(const UnicodeWriter&) = delete;
  ~UnicodeWriter() { discard(); }

  // Starts writing; -1 with the error set when that fails.
  int start() {
#if PY_VERSION_HEX >= 0x030E0000
    w_ = PyUnicodeWriter_Create(0);
    return w_ ? 0 : -1;
#else
    _PyUnicodeWriter_Init(&w_);
    w_.overallocate = 1;
    started_ = true;
    return 0;
#endif
  }

  int str(PyObject* text) {  // an exact str
#if PY_VERSION_HEX >= 0x030E0000
    return PyUnicodeWriter_WriteStr(w_, text);
#else
    return _PyUnicodeWriter_WriteStr(&w_, text);
#endif
  }
  int ascii(const char* text, Py_ssize_t n) {
#if PY_VERSION_HEX >= 0x030E0000
    return PyUnicodeWriter_WriteUTF8(w_, text, n);
#else
    return _PyUnicodeWriter_WriteASCIIString(&w_, text, n);
#endif
  }
  int substring(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
#if PY_VERSION_HEX >= 0x030E0000
    return PyUnicodeWriter_WriteSubstring(w_, text, start, end);
#else
    return _PyUnicodeWriter_WriteSubstring(&w_, text, start, end);
#endif
  }
  int ch(Py_UCS4 c) {
#if PY_VERSION_HEX >= 0x030E0000
    return PyUnicodeWriter_WriteChar(w_, c);
#else
    return _PyUnicodeWriter_WriteChar(&w_, c);
#endif
  }

  // The text written; the writer is spent. New reference, or null with the error set.
  PyObject* finish() {
#if PY_VERSION_HEX >= 0x030E0000
    PyUnicodeWriter* w = w_;
    w_ = nullptr;
    return PyUnicodeWriter_Finish(w);
#else
    started_ = false;
    return _PyUnicodeWriter_Finish(&w_);
#endif
  }

 private:
  void discard() {
#if PY_VERSION_HEX >= 0x030E0000
    if (w_) PyUnicodeWriter_Discard(w_);
    w_ = nullptr;
#else
    if (started_) _PyUnicodeWriter_Dealloc(&w_);
    started_ = false;
#endif
  }

#if PY_VERSION_HEX >= 0x030E0000
  PyUnicodeWriter* w_ = nullptr;
#else
  _PyUnicodeWriter w_;
  bool started_ = false;
#endif
};

}  // namespace glue::cpython
