// An async iterator over a C++ `next` coroutine with a clean-up that runs exactly once: when
// the iteration ends or fails (cancellation included), on aclose()/athrow(), or at finalisation.
#include "glue/glue.hpp"
#include "glue/own_type.hpp"

namespace glue {
namespace {

// The object's layout: `next` and `cleanup` are heap-allocated functions that ai_dealloc deletes,
// `done` is set once the clean-up has been claimed, and `weaklist` holds the weak references
// exposed through __weaklistoffset__.
struct AsyncIterObject {
  PyObject_HEAD std::function<Task()>* next;
  std::function<void()>* cleanup;
  bool done;
  PyObject* weaklist;
};

// `done` is set before the call, so a clean-up that throws or re-enters is never run twice; a null
// or empty function only marks the iterator done.
void cleanup_once(AsyncIterObject* it) {
  if (it->done) return;
  it->done = true;
  if (it->cleanup && *it->cleanup) (*it->cleanup)();
}

Task anext_impl(py::object self) {
  auto* it = reinterpret_cast<AsyncIterObject*>(self.ptr());
  // Once done, each further __anext__ raises StopAsyncIteration without calling `next` again. Done
  // means ended, failed, closed or thrown into.
  if (it->done) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
  }
  py::object value;
  try {
    // Any exception from `next` lands in the catch below, including the StopAsyncIteration that
    // ends iteration.
    value = co_await (*it->next)();
  } catch (...) {
    // The clean-up is synchronous, so it may run here; the error then propagates unchanged.
    cleanup_once(it);
    throw;
  }
  co_return value;
}

Task aclose_impl(py::object self) {
  cleanup_once(reinterpret_cast<AsyncIterObject*>(self.ptr()));
  co_return py::none();
}

Task athrow_impl(py::object self, py::object exc) {
  cleanup_once(reinterpret_cast<AsyncIterObject*>(self.ptr()));
  // The instance is raised under its own type after the clean-up. The co_return below is never
  // reached, but it makes this function a coroutine.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
  co_return py::none();
}

// Turns a C++ result into the C API convention of a new reference, or null with a Python error
// set. A caught error_already_set becomes the current error again, and a std::exception becomes
// RuntimeError with its message.
PyObject* guarded(const std::function<py::object()>& f) {
  try {
    return f().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// __aiter__ returns the iterator itself as a new reference.
PyObject* ai_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* ai_anext(PyObject* self) {
  return guarded([&] { return anext_impl(py::reinterpret_borrow<py::object>(self)); });
}

PyObject* ai_aclose(PyObject* self, PyObject*) {
  return guarded([&] { return aclose_impl(py::reinterpret_borrow<py::object>(self)); });
}

PyObject* ai_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> py::object {
    if (nargs < 1) raise(PyExc_TypeError, "athrow expected at least 1 argument");
    py::object exc = py::reinterpret_borrow<py::object>(args[0]);
    if (PyType_Check(exc.ptr())) {
      // A class given as the first argument is instantiated with the second argument, unless that
      // is absent or None. For example, athrow(ValueError, "x") raises ValueError("x").
      exc = nargs > 1 && args[1] != Py_None ? exc(py::handle(args[1])) : exc();
    }
    return athrow_impl(py::reinterpret_borrow<py::object>(self), exc);
  });
}

// The pending error is saved and restored around the clean-up so that finalisation leaves it
// untouched. A Python error from the clean-up is reported as unraisable, and any other exception
// is dropped.
void ai_finalize(PyObject* self) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    cleanup_once(reinterpret_cast<AsyncIterObject*>(self));
  } catch (py::error_already_set& e) {
    e.restore();
    PyErr_WriteUnraisable(self);
  } catch (...) {
  }
  PyErr_Restore(t, v, tb);
}

void ai_dealloc(PyObject* self) {
  // A negative result means the finalizer resurrected the object, so nothing is freed.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
  auto* it = reinterpret_cast<AsyncIterObject*>(self);
  if (it->weaklist) PyObject_ClearWeakRefs(self);
  delete it->next;
  delete it->cleanup;
  dealloc_own_type(self);
}

// athrow uses METH_FASTCALL and so takes an argument array and count; the cast through a generic
// function pointer stores it as a PyCFunction.
PyMethodDef ai_methods[] = {
    {"aclose", ai_aclose, METH_NOARGS, nullptr},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ai_athrow)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef ai_members[] = {
    offset_member("__weaklistoffset__", offsetof(AsyncIterObject, weaklist)),
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot ai_slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(ai_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(ai_anext)},
    {Py_tp_methods, ai_methods},
    {Py_tp_members, ai_members},
    {Py_tp_finalize, reinterpret_cast<void*>(ai_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ai_dealloc)},
    {0, nullptr},
};

// Python code cannot create instances by calling the type; make_async_iterator builds them.
PyType_Spec ai_spec = {
    "torvane.glue.async_iterator", sizeof(AsyncIterObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, ai_slots};

OwnType async_iterator_type(ai_spec);

}  // namespace

// The type is made on first use, and failing that, or failing the allocation, raises the pending
// Python error. The returned object takes over the reference from PyObject_New.
py::object make_async_iterator(std::function<Task()> next, std::function<void()> cleanup) {
  PyTypeObject* type = async_iterator_type.get();
  if (!type) throw py::error_already_set();
  auto* it = PyObject_New(AsyncIterObject, type);
  if (!it) throw py::error_already_set();
  it->next = new std::function<Task()>(std::move(next));
  it->cleanup = new std::function<void()>(std::move(cleanup));
  it->done = false;
  it->weaklist = nullptr;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

}  // namespace glue
