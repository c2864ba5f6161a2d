// The Python face of glue::Task: a coroutine-like object driven by asyncio's tasks.
//
// The C++ coroutine suspends at every `co_await` of a Python awaitable and records the
// awaitable's iterator in its promise. This object then drives that iterator with PyIter_Send,
// exactly as `yield from` would: what the iterator yields (an asyncio future) goes to the task
// unchanged, what the task sends or throws goes to the iterator, and when the iterator finishes
// its return value (or exception) resumes the C++ coroutine.
#include <pybind11/detail/exception_translation.h>

#include <optional>

#include "glue/glue.hpp"
#include "glue/own_type.hpp"

namespace glue {
namespace {

using Handle = std::coroutine_handle<detail::Promise>;

struct CoroutineObject {
  PyObject_HEAD Handle handle;  // null once finished or closed
  bool started;
  bool running;
  PyObject* name;  // qualname for repr (owned, may be null)
  PyObject* weaklist;
};

bool is_own_coroutine(PyObject* o);  // with the type, below

void clear3(PyObject* (&e)[3]) {
  Py_CLEAR(e[0]);
  Py_CLEAR(e[1]);
  Py_CLEAR(e[2]);
}

void fetch3(PyObject* (&e)[3]) {
  clear3(e);
  PyErr_Fetch(&e[0], &e[1], &e[2]);
  PyErr_NormalizeException(&e[0], &e[1], &e[2]);
  if (e[2] && e[1]) PyException_SetTraceback(e[1], e[2]);
}

void restore3(PyObject* (&e)[3]) {
  PyErr_Restore(e[0], e[1], e[2]);
  e[0] = e[1] = e[2] = nullptr;
}

void destroy(CoroutineObject* c) {
  if (c->handle) {
    Handle h = c->handle;
    c->handle = nullptr;
    h.destroy();
  }
}

// Marks the coroutine as running while the object it awaits runs, as a generator that delegates
// with `yield from` is: code of that object that sends to the coroutine, throws into it or closes
// it meets "coroutine already executing", instead of resuming it (or freeing the frame that its
// caller is still using) from inside the step that drives it.
class Running {
 public:
  explicit Running(CoroutineObject* c) : c_(c) { c_->running = true; }
  ~Running() { c_->running = false; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  CoroutineObject* c_;
};

// getattr(o, name, None) that lets only AttributeError pass: 1 found, 0 absent, -1 error.
int optional_attr(PyObject* o, const char* name, PyObject** out) {
  *out = PyObject_GetAttrString(o, name);
  if (*out) return 1;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

PyObject* awaitable_iter(PyObject* o) {
  if (PyCoro_CheckExact(o) || is_own_coroutine(o)) {
    Py_INCREF(o);
    return o;
  }
  PyTypeObject* t = Py_TYPE(o);
  if (t->tp_as_async && t->tp_as_async->am_await) {
    PyObject* it = t->tp_as_async->am_await(o);
    if (!it) return nullptr;
    if (!PyIter_Check(it)) {
      PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                   Py_TYPE(it)->tp_name);
      Py_DECREF(it);
      return nullptr;
    }
    return it;
  }
  // Generator-based coroutines (types.coroutine) are awaitable too.
  if (PyGen_CheckExact(o)) {
    PyObject* code = PyObject_GetAttrString(o, "gi_code");
    if (!code) return nullptr;
    bool iterable = reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    if (iterable) return Py_NewRef(o);
  }
  PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
  return nullptr;
}

// Resumes the C++ coroutine until it either waits on an iterator that yields, or ends.
PySendResult run(CoroutineObject* c, PyObject** out) {
  detail::Promise& p = c->handle.promise();
  for (;;) {
    c->running = true;
    c->handle.resume();
    c->running = false;
    if (c->handle.done()) {
      if (p.error[0]) {
        PyObject* e[3] = {p.error[0], p.error[1], p.error[2]};
        p.error[0] = p.error[1] = p.error[2] = nullptr;
        destroy(c);
        if (PyErr_GivenExceptionMatches(e[0], PyExc_StopIteration)) {
          // As PEP 479: StopIteration must not leak out of a coroutine.
          Py_XDECREF(e[0]);
          Py_XDECREF(e[2]);
          PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
          PyObject *t, *v, *tb;
          PyErr_Fetch(&t, &v, &tb);
          PyErr_NormalizeException(&t, &v, &tb);
          PyException_SetCause(v, e[1]);
          PyErr_Restore(t, v, tb);
          return PYGEN_ERROR;
        }
        PyErr_Restore(e[0], e[1], e[2]);
        return PYGEN_ERROR;
      }
      *out = p.result ? p.result : Py_NewRef(Py_None);
      p.result = nullptr;
      destroy(c);
      return PYGEN_RETURN;
    }
    if (!p.awaiting) {
      // Awaiter::await_suspend refused to suspend; cannot happen, but never spin.
      PyErr_SetString(PyExc_SystemError, "coroutine suspended without an awaitable");
      return PYGEN_ERROR;
    }
    PyObject* r = nullptr;
    PySendResult s;
    {
      Running running(c);
      s = PyIter_Send(p.awaiting, Py_None, &r);
    }
    if (s == PYGEN_NEXT) {
      *out = r;
      return PYGEN_NEXT;
    }
    Py_CLEAR(p.awaiting);
    if (s == PYGEN_RETURN) {
      p.resume_value = r;
    } else {
      fetch3(p.resume_exc);
    }
  }
}

PySendResult coro_send(PyObject* self, PyObject* arg, PyObject** out) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  *out = nullptr;
  if (c->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  if (!c->handle) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  detail::Promise& p = c->handle.promise();
  if (!c->started) {
    if (arg && arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    c->started = true;
    return run(c, out);
  }
  if (p.awaiting) {
    PyObject* r = nullptr;
    PySendResult s;
    {
      Running running(c);
      s = PyIter_Send(p.awaiting, arg ? arg : Py_None, &r);
    }
    if (s == PYGEN_NEXT) {
      *out = r;
      return PYGEN_NEXT;
    }
    Py_CLEAR(p.awaiting);
    if (s == PYGEN_RETURN)
      p.resume_value = r;
    else
      fetch3(p.resume_exc);
  }
  return run(c, out);
}

PyObject* stop_iteration(PyObject* value) {
  // StopIteration(value) built explicitly: a tuple value must not be unpacked as arguments.
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
  Py_DECREF(value);
  if (exc) {
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

PyObject* send_result(PySendResult s, PyObject* r) {
  if (s == PYGEN_NEXT) return r;
  if (s == PYGEN_RETURN) return stop_iteration(r);
  return nullptr;
}

PyObject* coro_send_method(PyObject* self, PyObject* arg) {
  PyObject* r = nullptr;
  PySendResult s = coro_send(self, arg, &r);  // before reading r: argument order is unspecified
  return send_result(s, r);
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult s = coro_send(self, Py_None, &r);
  if (s == PYGEN_RETURN) {
    if (r == Py_None) {
      Py_DECREF(r);
      PyErr_SetNone(PyExc_StopIteration);
      return nullptr;
    }
    return stop_iteration(r);
  }
  return s == PYGEN_NEXT ? r : nullptr;
}

// The one exception object that throw(typ, val, tb) stands for: `val` made an instance of `typ`
// when it is not one (the constructor's own error in its place when that fails), with `tb` as
// its traceback when one is given. A new reference.
PyObject* exception_of(PyObject* typ, PyObject* val, PyObject* tb) {
  Py_XINCREF(typ);
  Py_XINCREF(val);
  Py_XINCREF(tb);
  PyErr_Restore(typ, val, tb);
  PyObject *t, *v, *b;
  PyErr_Fetch(&t, &v, &b);
  PyErr_NormalizeException(&t, &v, &b);
  if (b) PyException_SetTraceback(v, b);
  Py_XDECREF(t);
  Py_XDECREF(b);
  return v;
}

// Throws (typ, val, tb) in at the current await, as gen.throw does.
PySendResult coro_throw_impl(CoroutineObject* c, PyObject* typ, PyObject* val, PyObject* tb,
                             PyObject** out) {
  *out = nullptr;
  if (c->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  if (!c->handle || !c->started) {
    // Never started, or finished: the exception is raised right here and the body never runs.
    destroy(c);
    PyObject* v = exception_of(typ, val, tb);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(v))), v,
                  PyException_GetTraceback(v));
    return PYGEN_ERROR;
  }
  detail::Promise& p = c->handle.promise();
  // Until the C++ body resumes, the code run here (the delegate's steps, the exception's
  // constructor, finalizers of what is released) cannot drive the coroutine.
  std::optional<Running> running(std::in_place, c);
  if (p.awaiting) {
    // Held by the promise: while the coroutine runs no other call can clear it.
    PyObject* it = p.awaiting;
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
      // Like gen.close(): close the delegate, then raise GeneratorExit at our await.
      PyObject* close = nullptr;
      if (optional_attr(it, "close", &close) < 0) {
        fetch3(p.resume_exc);
      } else if (close) {
        PyObject* r = PyObject_CallNoArgs(close);
        Py_DECREF(close);
        if (r)
          Py_DECREF(r);
        else
          PyErr_WriteUnraisable(it);
      }
      Py_CLEAR(p.awaiting);
    } else {
      PyObject* meth = nullptr;
      if (optional_attr(it, "throw", &meth) < 0) {
        Py_CLEAR(p.awaiting);
        fetch3(p.resume_exc);
        running.reset();
        return run(c, out);
      }
      if (meth) {
        // The exception goes in as one object: every throw() takes that form, and the form of
        // three arguments is deprecated from 3.12 on. Made the way throw() would make it from
        // the three, a failure to make it included (then that error is what goes in).
        PyObject* exc = exception_of(typ, val, tb);
        PyObject* r = PyObject_CallOneArg(meth, exc);
        Py_DECREF(exc);
        Py_DECREF(meth);
        if (r) {
          *out = r;
          return PYGEN_NEXT;
        }
        Py_CLEAR(p.awaiting);
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
          PyObject *t, *v, *b;
          PyErr_Fetch(&t, &v, &b);
          PyErr_NormalizeException(&t, &v, &b);
          PyObject* value = v ? PyObject_GetAttrString(v, "value") : Py_NewRef(Py_None);
          Py_XDECREF(t);
          Py_XDECREF(v);
          Py_XDECREF(b);
          if (!value) {
            fetch3(p.resume_exc);
          } else {
            p.resume_value = value;
          }
        } else {
          fetch3(p.resume_exc);
        }
        running.reset();
        return run(c, out);
      }
      Py_CLEAR(p.awaiting);
    }
  }
  // Raise the exception at the C++ await.
  Py_XINCREF(typ);
  Py_XINCREF(val);
  Py_XINCREF(tb);
  PyErr_Restore(typ, val, tb);
  fetch3(p.resume_exc);
  running.reset();
  return run(c, out);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected between 1 and 3 arguments");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : nullptr;
  PyObject* tb = nargs > 2 ? args[2] : nullptr;
  if (val == Py_None) val = nullptr;
  if (tb == Py_None) tb = nullptr;
  if (PyExceptionInstance_Check(typ)) {
    val = typ;
    typ = PyExceptionInstance_Class(typ);
    if (!tb) tb = PyException_GetTraceback(val), Py_XDECREF(tb);
  } else if (!(PyType_Check(typ) && PyExceptionClass_Check(typ))) {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  PyObject* r = nullptr;
  PySendResult s = coro_throw_impl(reinterpret_cast<CoroutineObject*>(self), typ, val, tb, &r);
  return send_result(s, r);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (!c->handle) Py_RETURN_NONE;
  if (!c->started) {
    destroy(c);
    Py_RETURN_NONE;
  }
  PyObject* r = nullptr;
  PySendResult s = coro_throw_impl(c, PyExc_GeneratorExit, nullptr, nullptr, &r);
  if (s == PYGEN_NEXT) {
    Py_DECREF(r);
    destroy(c);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (s == PYGEN_RETURN) {
    Py_DECREF(r);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

void coro_finalize(PyObject* self) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (!c->handle || !c->started) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = coro_close(self, nullptr);
  if (!r)
    PyErr_WriteUnraisable(self);
  else
    Py_DECREF(r);
  PyErr_Restore(t, v, tb);
}

void coro_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (c->weaklist) PyObject_ClearWeakRefs(self);
  destroy(c);
  Py_CLEAR(c->name);
  dealloc_own_type(self);
}

PyObject* coro_repr(PyObject* self) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (c->name) return PyUnicode_FromFormat("<coroutine object %U at %p>", c->name, self);
  return PyUnicode_FromFormat("<coroutine object at %p>", self);
}

PyObject* coro_get_name(PyObject* self, void*) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  return Py_NewRef(c->name ? c->name : Py_None);
}

PyObject* coro_get_running(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<CoroutineObject*>(self)->running);
}

PyObject* coro_get_await(PyObject* self, void*) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (c->handle && c->handle.promise().awaiting) return Py_NewRef(c->handle.promise().awaiting);
  Py_RETURN_NONE;
}

PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_name, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    offset_member("__weaklistoffset__", offsetof(CoroutineObject, weaklist)),
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "torvane.glue.coroutine", sizeof(CoroutineObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, coro_slots};

OwnType coroutine_type(coro_spec);
bool registered = false;  // with collections.abc.Coroutine

// The coroutine type, made and registered as a Coroutine if it is not yet.
PyTypeObject* ready_coroutine_type() {
  PyTypeObject* type = coroutine_type.get();
  if (!type) throw py::error_already_set();
  if (registered) return type;
  PyObject* abc = PyImport_ImportModule("collections.abc");
  if (!abc) throw py::error_already_set();
  PyObject* co = PyObject_GetAttrString(abc, "Coroutine");
  Py_DECREF(abc);
  if (!co) throw py::error_already_set();
  PyObject* r = PyObject_CallMethod(co, "register", "O", reinterpret_cast<PyObject*>(type));
  Py_DECREF(co);
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
  registered = true;
  return type;
}

bool is_own_coroutine(PyObject* o) {
  PyTypeObject* type = coroutine_type.made();
  return type && Py_TYPE(o) == type;
}

}  // namespace

namespace detail {

Task Promise::get_return_object() {
  auto* c = PyObject_New(CoroutineObject, ready_coroutine_type());
  if (!c) throw py::error_already_set();
  c->handle = Handle::from_promise(*this);
  c->started = false;
  c->running = false;
  c->name = nullptr;
  c->weaklist = nullptr;
  owner = reinterpret_cast<PyObject*>(c);
  return Task(py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c)));
}

void Promise::unhandled_exception() noexcept {
  detail::set_error_from_current("unknown C++ exception in a coroutine");
  fetch3(error);
}

Promise::~Promise() {
  Py_CLEAR(awaiting);
  Py_CLEAR(resume_value);
  clear3(resume_exc);
  Py_CLEAR(result);
  clear3(error);
}

bool Awaiter::await_suspend(std::coroutine_handle<Promise>) {
  PyObject* it = awaitable_iter(awaitable.ptr());
  if (!it) {
    fetch3(promise->resume_exc);
    return false;  // resume at once: await_resume raises
  }
  promise->awaiting = it;
  return true;
}

py::object Awaiter::await_resume() {
  if (promise->resume_exc[0]) {
    restore3(promise->resume_exc);
    throw py::error_already_set();
  }
  PyObject* v = promise->resume_value;
  promise->resume_value = nullptr;
  return v ? py::reinterpret_steal<py::object>(v) : py::none();
}

}  // namespace detail

void set_coroutine_name(py::handle coro, const std::string& qualname) {
  if (!is_coroutine(coro)) return;
  auto* c = reinterpret_cast<CoroutineObject*>(coro.ptr());
  Py_XSETREF(c->name, PyUnicode_FromString(qualname.c_str()));
}

bool is_coroutine(py::handle obj) { return is_own_coroutine(obj.ptr()); }

}  // namespace glue
