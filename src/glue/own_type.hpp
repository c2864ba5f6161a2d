// The toolkit's own object types (its functions, coroutines and async iterators).
//
// Each is a heap type made from a PyType_Spec on first use and kept for the life of the
// process. Making a heap type either succeeds whole or fails (out of memory) and leaves
// nothing: the next use makes it afresh. A static PyTypeObject that PyType_Ready failed on is
// left half readied, and readying it again is not supported (3.13 crashes in it).
//
// What a heap type asks of its objects: tp_dealloc releases the reference that each object
// holds to its type (dealloc_own_type), and the tp_traverse of one the collector tracks visits
// the type.
//
// Every function here requires the GIL.
#pragma once

#include <Python.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace glue {

// The readonly Py_ssize_t member through which a spec gives a type's `__weaklistoffset__`,
// `__dictoffset__` or `__vectorcalloffset__`.
constexpr PyMemberDef offset_member(const char* name, Py_ssize_t offset) {
#if PY_VERSION_HEX >= 0x030C0000
  return {name, Py_T_PYSSIZET, offset, Py_READONLY, nullptr};
#else
  return {name, T_PYSSIZET, offset, READONLY, nullptr};
#endif
}

// Frees an object of one of these types and drops its reference to the type.
inline void dealloc_own_type(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A type made from `spec` on first use (constant-initialised, for a namespace-scope static).
class OwnType {
 public:
  constexpr explicit OwnType(PyType_Spec& spec) : spec_(spec) {}
  OwnType(const OwnType&) = delete;
  OwnType& operator=(const OwnType&) = delete;

  // The type, made now if it is not yet; null with the error set when making it failed.
  PyTypeObject* get() {
    if (!type_) [[unlikely]]
      make();
    return type_;
  }
  // The type if it has been made, else null: no object can be of it before.
  PyTypeObject* made() const { return type_; }

 private:
  [[gnu::noinline]] void make() {
    PyObject* made = PyType_FromSpec(&spec_);
    if (!made) return;
    if (type_)
      Py_DECREF(made);  // made meanwhile by code that making this one ran (the collector)
    else
      type_ = reinterpret_cast<PyTypeObject*>(made);
  }

  PyType_Spec& spec_;
  PyTypeObject* type_ = nullptr;
};

}  // namespace glue
