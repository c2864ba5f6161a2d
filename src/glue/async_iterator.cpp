// An async iterator over a C++ `next` coroutine with a clean-up that runs exactly once: when
// the iteration ends or fails (cancellation included), on aclose()/athrow(), or at finalisation.
#include "glue/glue.hpp"

namespace glue {
namespace {

struct AsyncIterObject {
  PyObject_HEAD std::function<Task()>* next;
  std::function<void()>* cleanup;
  bool done;
  PyObject* weaklist;
};

PyTypeObject AsyncIterType{};  // filled in when first readied

void cleanup_once(AsyncIterObject* it) {
  if (it->done) return;
  it->done = true;
  if (it->cleanup && *it->cleanup) (*it->cleanup)();
}

Task anext_impl(py::object self) {
  auto* it = reinterpret_cast<AsyncIterObject*>(self.ptr());
  if (it->done) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
  }
  py::object value;
  try {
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
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
  co_return py::none();
}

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
      exc = nargs > 1 && args[1] != Py_None ? exc(py::handle(args[1])) : exc();
    }
    return athrow_impl(py::reinterpret_borrow<py::object>(self), exc);
  });
}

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
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
  auto* it = reinterpret_cast<AsyncIterObject*>(self);
  if (it->weaklist) PyObject_ClearWeakRefs(self);
  delete it->next;
  delete it->cleanup;
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef ai_methods[] = {
    {"aclose", ai_aclose, METH_NOARGS, nullptr},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ai_athrow)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods ai_async = {nullptr, ai_aiter, ai_anext, nullptr};

void ready_type() {
  static bool ready = false;
  if (ready) return;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&AsyncIterType), 1);
  AsyncIterType.tp_name = "torvane.glue.async_iterator";
  AsyncIterType.tp_basicsize = sizeof(AsyncIterObject);
  AsyncIterType.tp_flags = Py_TPFLAGS_DEFAULT;
  AsyncIterType.tp_as_async = &ai_async;
  AsyncIterType.tp_methods = ai_methods;
  AsyncIterType.tp_finalize = ai_finalize;
  AsyncIterType.tp_dealloc = ai_dealloc;
  AsyncIterType.tp_weaklistoffset = offsetof(AsyncIterObject, weaklist);
  if (PyType_Ready(&AsyncIterType) < 0) throw py::error_already_set();
  ready = true;
}

}  // namespace

py::object make_async_iterator(std::function<Task()> next, std::function<void()> cleanup) {
  ready_type();
  auto* it = PyObject_New(AsyncIterObject, &AsyncIterType);
  if (!it) throw py::error_already_set();
  it->next = new std::function<Task()>(std::move(next));
  it->cleanup = new std::function<void()>(std::move(cleanup));
  it->done = false;
  it->weaklist = nullptr;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

}  // namespace glue
