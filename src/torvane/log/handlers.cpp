// torvane.log.threnn: what the module's handlers share: the handler lock, the plan of the steps
// from Handler.handle to the stream's write and flush, and the stream handler's emit.
#include "torvane/log/threnn_internal.hpp"

namespace torvane::log::threnn {

py::object handler_init_base(py::handle self) {
  return global(TORVANE_NAME(logging)).attr("Handler").attr("__init__")(self);
}

py::object os_path() { return get_attr(global(TORVANE_NAME(os)), TORVANE_NAME(path)); }

py::object open_file(py::handle name, py::handle mode, py::handle encoding) {
  // `open` as the module's code finds it: a patched `open` on the module first.
  return global(TORVANE_NAME(open))(name, mode, py::arg("encoding") = encoding);
}

py::object has(py::handle obj, PyObject* name) { return optional_attr(obj, name); }

// Set once a handler of this process (or of the parent it was forked from) has made workers
// that merge their task logs back: from then on, every record that a task-log handler writes
// takes the file's record lock, so that it never lands inside a worker's block. A process that
// never consolidates pays nothing for it.
bool g_merging_workers = false;

// True while this thread writes a record under the record lock: a record logged from inside that
// write (a stream that logs) must not wait for a lock that its own thread holds.
thread_local bool t_record_locked = false;

// logging.StreamHandler.emit, for handlers that need no lock.
PyObject* g_stream_emit = nullptr;

// The descriptor of a stream that is a file, or -1.
int stream_fd(py::handle stream) {
  py::object fileno = optional_attr(stream, TORVANE_NAME(fileno));
  if (!fileno) return -1;
  PyObject* r = PyObject_CallNoArgs(fileno.ptr());
  if (!r) {
    PyErr_Clear();  // not a file (an io.StringIO, a closed file): no lock, as for a pipe
    return -1;
  }
  long fd = PyLong_Check(r) ? PyLong_AsLong(r) : -1;
  Py_DECREF(r);
  if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
  return static_cast<int>(fd);
}

// handler.handleError(record) while `e` counts as the exception being handled, as the framework's
// own emit calls it from its `except` clause (it reads sys.exc_info()).
void handle_error(py::handle self, py::handle record, py::error_already_set& e) {
  // handleError walks the traceback's frames to print the caller's context; an error raised in
  // C++ has none yet, so it gets the caller's frame, as a raise inside emit would.
  e.restore();
  if (PyFrameObject* frame = PyEval_GetFrame()) PyTraceBack_Here(frame);
  PyObject *etype, *evalue, *etrace;
  PyErr_Fetch(&etype, &evalue, &etrace);
  PyErr_NormalizeException(&etype, &evalue, &etrace);
  if (etrace) PyException_SetTraceback(evalue, etrace);
  PyObject *type, *value, *trace;
  PyErr_GetExcInfo(&type, &value, &trace);
  PyErr_SetExcInfo(etype, evalue, etrace);
  PyObject* r = PyObject_CallMethodOneArg(self.ptr(), TORVANE_NAME(handleError), record.ptr());
  PyErr_SetExcInfo(type, value, trace);
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

HandlerOriginals g_handler{};

namespace {

// The function that `obj.name` binds, when the generic lookup finds one on the type that binds
// as a method does and the instance has no attribute of that name; else null.
py::object method_of(PyObject* obj, PyObject* name) {
  // Held: the test below looks in the instance's dictionary, which may run code that takes the
  // function off the type.
  py::object d = py::reinterpret_borrow<py::object>(glue::cpython::type_lookup(Py_TYPE(obj), name));
  if (!d || !PyType_HasFeature(Py_TYPE(d.ptr()), Py_TPFLAGS_METHOD_DESCRIPTOR)) return {};
  return glue::is_own_method(obj, name, d.ptr()) ? d : py::object();
}

// The emit that `cls` was built with (the one our handle calls directly).
PyObject* own_emit_of(PyObject* cls) {
  return cls == g_handler.screen_class ? g_handler.screen_emit : g_handler.task_log_emit;
}

HandlerPlan make_plan(PyObject* cls, PyObject* self) {
  HandlerPlan p;
  p.cls = cls;
  p.state = glue::AttrState::of(
      self, TORVANE_NAME(handle));  // first: the lookups below are of this state
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_getattro != PyObject_GenericGetAttr) return p;  // every step asks Python
  p.handle_next = tl::next_is(cls, self, TORVANE_NAME(handle), g_handler.handle);
  p.emit_next = tl::next_is(cls, self, TORVANE_NAME(emit), g_stream_emit);
  p.emit_own = glue::is_own_method(self, TORVANE_NAME(emit), own_emit_of(cls));
  p.filter = glue::is_own_method(self, TORVANE_NAME(filter), g_handler.filter);
  p.acquire = glue::is_own_method(self, TORVANE_NAME(acquire), g_handler.acquire);
  p.release = glue::is_own_method(self, TORVANE_NAME(release), g_handler.release);
  p.format = glue::is_own_method(self, TORVANE_NAME(format), g_handler.format);
  p.flush = glue::is_own_method(self, TORVANE_NAME(flush), g_handler.stream_flush);
  p.filters = glue::PlainAttr::of(self, TORVANE_NAME(filters));
  p.lock = glue::PlainAttr::of(self, TORVANE_NAME(lock));
  p.formatter = glue::PlainAttr::of(self, TORVANE_NAME(formatter));
  p.terminator = glue::PlainAttr::of(self, TORVANE_NAME(terminator));
  p.consolidating = glue::PlainAttr::of(self, TORVANE_NAME(_consolidate_forked_logs));
  p.screen_stream =
      glue::cpython::type_lookup(type, TORVANE_NAME(stream)) == g_handler.screen_stream;
  p.stream =
      glue::PlainAttr::of(self, p.screen_stream ? TORVANE_NAME(_stream) : TORVANE_NAME(stream));
  if (p.formatter.kind == glue::PlainAttr::kValue) {
    p.formatter_state = glue::AttrState::of(p.formatter.value, TORVANE_NAME(format));
    p.formatter_ours =
        glue::is_own_method(p.formatter.value, TORVANE_NAME(format), g_handler.formatter_format);
  }
  if (p.stream.kind == glue::PlainAttr::kValue && p.stream.value != Py_None) {
    p.stream_state = glue::AttrState::of(p.stream.value, TORVANE_NAME(write));
    if (p.stream_state) {
      p.stream_write = method_of(p.stream.value, TORVANE_NAME(write));
      p.stream_flush = method_of(p.stream.value, TORVANE_NAME(flush));
    }
  }
  return p;
}

// The plans of the handlers that logged last, by (handler, class). An entry goes with its
// handler (a weak reference drops it), and holds what it keeps.
constexpr int kPlans = 8;
struct PlanSlot {
  PyObject* self = nullptr;   // identity only
  PyObject* watch = nullptr;  // a weak reference to it, which drops the entry when it goes
  HandlerPlan plan;
};

// Never destroyed: the plans hold Python objects, which must not be released after the
// interpreter has gone.
std::array<PlanSlot, kPlans>& handler_plans() {
  static auto& slots = *new std::array<PlanSlot, kPlans>();
  return slots;
}

int g_plan_next = 0;

// Called as a handler is freed: what was kept for it goes with it. The entry is emptied before
// what it held is released (which may run code that asks for plans).
PyObject* drop_handler_plan(PyObject*, PyObject* watch) {
  for (PlanSlot& s : handler_plans())
    if (s.watch == watch) {
      HandlerPlan gone = std::move(s.plan);
      s.plan = HandlerPlan();
      s.self = nullptr;
      s.watch = nullptr;
      Py_DECREF(watch);
    }
  Py_RETURN_NONE;
}

// The native handler steps run where a handler's state can be kept: a dictionary's version
// number shows every change to it (see TORVANE_ATTR_STATES). Elsewhere, and with the fast paths
// off, every step is the framework's own, asked of the handler as it stands.
constexpr bool kHandlerPlans = TORVANE_ATTR_STATES;

}  // namespace

// The plan for `self` as it is now. Handed out by value: the steps between two uses may run
// Python code that makes or replaces plans.
HandlerPlan handler_plan(PyObject* cls, PyObject* self) {
  if (!kHandlerPlans || !tl::fast_paths_on()) {
    HandlerPlan p;
    p.cls = cls;
    return p;
  }
  auto& slots = handler_plans();
  for (PlanSlot& s : slots)
    if (s.self == self && s.plan.cls == cls && s.plan.state.current(self)) return s.plan;
  HandlerPlan p = make_plan(cls, self);
  // The lookups that made it may have run code (a key that is not a str compares through its own
  // __eq__) that changed the handler: such a plan is never used, and every step asks Python.
  if (!p.state.current(self)) {
    HandlerPlan plain;
    plain.cls = cls;
    return plain;
  }
  PlanSlot* slot = nullptr;
  for (PlanSlot& s : slots)
    if (s.self == self && s.plan.cls == cls) slot = &s;
  PyObject* watch = nullptr;
  if (!slot) {
    static PyMethodDef def = {"_drop_handler_plan", drop_handler_plan, METH_O, nullptr};
    static glue::Kept callback;
    try {
      watch = PyWeakref_NewRef(self, callback.get([] { return PyCFunction_New(&def, nullptr); }));
    } catch (py::error_already_set&) {
    }
    if (!watch) {
      PyErr_Clear();
      return p;  // not kept: nothing would drop it when the handler goes
    }
  }
  // Making the weak reference may have run code that filled slots: looked for again.
  for (PlanSlot& s : slots)
    if (s.self == self && s.plan.cls == cls) slot = &s;
  if (!slot) {
    slot = &slots[static_cast<size_t>(g_plan_next)];
    g_plan_next = (g_plan_next + 1) % kPlans;
  }
  // What the slot held is released after the slot is whole again.
  HandlerPlan old = std::move(slot->plan);
  PyObject* old_watch = slot->watch;
  slot->plan = p;
  slot->self = self;
  slot->watch = watch ? watch : old_watch;
  if (watch) Py_XDECREF(old_watch);
  return p;
}

[[gnu::noinline]] void replan(HandlerPlan& p, py::handle self) {
  p = handler_plan(p.cls, self.ptr());
}

namespace {

// self.<name> for an attribute of the plan.
py::object plan_attr(const glue::PlainAttr& a, py::handle self, PyObject* name) {
  if (a.kind == glue::PlainAttr::kValue) return py::reinterpret_borrow<py::object>(a.value);
  return get_attr(self, name);
}

bool is_rlock(PyObject* lock) {
  return reinterpret_cast<PyObject*>(Py_TYPE(lock)) == g_handler.rlock;
}

void rlock_step(PyObject* method, PyObject* lock) {
  steal(PyObject_Vectorcall(method, &lock, 1, nullptr));
}

// self.acquire(): while it is the framework's, `if self.lock: self.lock.acquire()`, with the
// standard re-entrant lock's own method called directly. Returns that lock when it was taken so
// (a strong reference: the caller compares it with the lock later), else null.
py::object handler_acquire(HandlerPlan& p, py::handle self) {
  refresh(p, self);
  if (!p.acquire) {
    call_method(self, TORVANE_NAME(acquire));
    return py::object();
  }
  if (p.lock.kind == glue::PlainAttr::kValue && is_rlock(p.lock.value)) {
    py::object lock = py::reinterpret_borrow<py::object>(p.lock.value);
    rlock_step(g_handler.rlock_acquire, lock.ptr());  // an RLock is always true
    return lock;
  }
  if (truthy(get_attr(self, TORVANE_NAME(lock))))
    call_method(get_attr(self, TORVANE_NAME(lock)), TORVANE_NAME(acquire));
  return py::object();
}

// self.release(), as handler_acquire.
void handler_release(HandlerPlan& p, py::handle self) {
  refresh(p, self);
  if (!p.release) {
    call_method(self, TORVANE_NAME(release));
    return;
  }
  if (p.lock.kind == glue::PlainAttr::kValue && is_rlock(p.lock.value)) {
    rlock_step(g_handler.rlock_release, p.lock.value);
    return;
  }
  if (truthy(get_attr(self, TORVANE_NAME(lock))))
    call_method(get_attr(self, TORVANE_NAME(lock)), TORVANE_NAME(release));
}

// True when the handler lock step would take or give back `held`, the standard re-entrant lock
// that this thread took natively for the record being written: taking it again and giving it back
// inside that changes nothing.
bool nested_step(const HandlerPlan& p, bool framework_step, py::handle held) {
  return held && framework_step && p.lock.kind == glue::PlainAttr::kValue &&
         p.lock.value == held.ptr();
}

}  // namespace

// self.format(record): Handler.format (the handler's formatter, else the framework's default
// one), with our line formatters' format called directly.
// `tail` (an exact str), when given, may come after the text in the same text: `*appended` then
// says so.
py::object handler_format(HandlerPlan& p, py::handle self, py::handle record, PyObject* tail,
                          bool* appended) {
  refresh(p, self);
  if (!p.format) return call_method(self, TORVANE_NAME(format), record);
  py::object fmt = plan_attr(p.formatter, self, TORVANE_NAME(formatter));
  if (!truthy(fmt)) fmt = get_attr(global(TORVANE_NAME(logging)), TORVANE_NAME(_defaultFormatter));
  // fmt.format(record): the plan's answer stands for the lookup while the formatter is in the
  // state it was made from; else one lookup, whose answer runs.
  glue::Step step;
  if (fmt.ptr() == p.formatter.value && p.formatter_state.current(fmt.ptr())) {
    if (!p.formatter_ours) return call_method(fmt, TORVANE_NAME(format), record);
  } else {
    step = glue::find_step(fmt, TORVANE_NAME(format), g_handler.formatter_format);
  }
  if (step.own())
    return formatter_format_to(fmt, py::reinterpret_borrow<py::object>(record), tail, appended);
  return glue::call(step.found, record);
}

namespace {

// sys.stdout through the module's global `sys`. While that is a module, the module's globals and
// its dictionary stay as they are, the answer is kept: a screen handler that follows standard
// output asks for it up to four times per record.
py::object module_stdout(bool& pure) {
  struct Kept {
    glue::DictState globals, sys;
    py::object sys_dict, stdout_;  // held, so that an address never names another object
  };
  // Never destroyed: it holds Python objects, which must not be released after the interpreter
  // has gone.
  static Kept& kept = *new Kept();
  pure = true;
  if (kept.stdout_ && kept.globals.current(g_globals) && kept.sys.current(kept.sys_dict.ptr()))
    return kept.stdout_;
  glue::DictState globals = glue::DictState::of(g_globals);
  py::object sys = global(TORVANE_NAME(sys));
  py::object out = get_attr(sys, TORVANE_NAME(stdout));
  if (PyModule_CheckExact(sys.ptr())) {
    PyObject* dict = PyModule_GetDict(sys.ptr());
    PyObject* own = PyDict_GetItemWithError(dict, TORVANE_NAME(stdout));
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    if (own == out.ptr()) {
      // Swapped whole: what the old answer held is released once the new one is in place.
      Kept old = std::exchange(kept, Kept{globals, glue::DictState::of(dict),
                                          py::reinterpret_borrow<py::object>(dict), out});
      return out;
    }
  }
  pure = false;
  return out;
}

}  // namespace

// self.stream, read anew at each use as the framework does (a property may give another stream
// each time); our screen property is read here. `pure` tells whether the read ran no code and
// depends on nothing but the handler's state and sys.stdout: read again while no code has run,
// it gives the same stream, and leaving such a read out changes nothing.
py::object handler_stream(HandlerPlan& p, py::handle self, bool& pure) {
  refresh(p, self);
  pure = false;
  if (p.stream.kind != glue::PlainAttr::kValue) return get_attr(self, TORVANE_NAME(stream));
  if (p.screen_stream && p.stream.value == Py_None) return module_stdout(pure);
  pure = true;
  return py::reinterpret_borrow<py::object>(p.stream.value);
}

py::object handler_stream(HandlerPlan& p, py::handle self) {
  bool pure;
  return handler_stream(p, self, pure);
}

namespace {

// True when `obj.name` finds a function on the type through the generic lookup: then hasattr is
// true, and asking runs no code (no instance attribute can hide a function from hasattr).
bool function_on_type(PyObject* obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* d = glue::cpython::type_lookup(type, name);
  return d && (PyFunction_Check(d) || Py_IS_TYPE(d, &PyMethodDescr_Type));
}

bool has_attr(py::handle obj, PyObject* name) {
  return function_on_type(obj.ptr(), name) || optional_attr(obj, name);
}

// True when `obj` is true without asking any code (no __bool__ or __len__ of any kind).
bool plainly_true(PyObject* obj) {
  if (obj == Py_None || obj == Py_False) return false;
  PyTypeObject* t = Py_TYPE(obj);
  return !(t->tp_as_number && t->tp_as_number->nb_bool) &&
         !(t->tp_as_mapping && t->tp_as_mapping->mp_length) &&
         !(t->tp_as_sequence && t->tp_as_sequence->sq_length);
}

}  // namespace

// stream.<name>(arg) (or without `arg`), through the function the plan found for it while the
// stream is the plan's and as it was.
py::object stream_call(const HandlerPlan& p, py::handle stream, PyObject* name, PyObject* found,
                       PyObject* arg) {
  if (found && stream.ptr() == p.stream.value && p.stream_state.current(stream.ptr())) {
    PyObject* args[2] = {stream.ptr(), arg};
    return steal(PyObject_Vectorcall(found, args, arg ? 2 : 1, nullptr));
  }
  return steal(arg ? PyObject_CallMethodOneArg(stream.ptr(), name, arg)
                   : PyObject_CallMethodNoArgs(stream.ptr(), name));
}

// self.flush(): StreamHandler.flush. `held` is the lock that the record's handle took natively.
void handler_flush(HandlerPlan& p, py::handle self, py::handle held) {
  refresh(p, self);
  if (!p.flush) {
    call_method(self, TORVANE_NAME(flush));
    return;
  }
  bool nested = nested_step(p, p.acquire, held);
  if (!nested) handler_acquire(p, self);
  // The closing step; a nested take that the opening step left out is made up for when the
  // closing step is no longer the nested one (the lock was replaced in between).
  auto release = [&] {
    refresh(p, self);
    if (nested && nested_step(p, p.release, held)) return;
    if (nested) rlock_step(g_handler.rlock_acquire, held.ptr());
    handler_release(p, self);
  };
  try {
    // `if self.stream and hasattr(self.stream, "flush"): self.stream.flush()`: three reads, one
    // when none of the steps between them runs any code.
    bool pure;
    py::object stream = handler_stream(p, self, pure);
    if (pure && plainly_true(stream.ptr()) && function_on_type(stream.ptr(), TORVANE_NAME(flush)))
      stream_call(p, stream, TORVANE_NAME(flush), p.stream_flush.ptr());
    else if (truthy(stream) && has_attr(handler_stream(p, self), TORVANE_NAME(flush)))
      call_method(handler_stream(p, self), TORVANE_NAME(flush));
  } catch (py::error_already_set& e) {
    release_keeping_error(e, release);
  }
  release();
}

namespace {

// text + self.terminator, extending the text in place when nothing else holds it.
py::object join_terminator(py::object text, py::handle term) {
  if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(term.ptr())) {
    PyObject* t = text.release().ptr();
    PyUnicode_Append(&t, term.ptr());
    if (!t) throw py::error_already_set();
    return steal(t);
  }
  return steal(PyNumber_Add(text.ptr(), term.ptr()));
}

}  // namespace

py::object with_terminator(py::object text, HandlerPlan& p, py::handle self) {
  refresh(p, self);
  return join_terminator(std::move(text), plan_attr(p.terminator, self, TORVANE_NAME(terminator)));
}

namespace {

// The handler's terminator as it stands, when reading it runs no code: our formatter can then
// write it after the lines, in the same text. Borrowed, or null.
PyObject* terminator_guess(HandlerPlan& p, py::handle self) {
  refresh(p, self);
  if (p.terminator.kind != glue::PlainAttr::kValue || !PyUnicode_CheckExact(p.terminator.value))
    return nullptr;
  return p.terminator.value;
}

// `text` formatted with `guess` after it: the text with the terminator read now (once, as emit
// reads it) in its place. The same text unless formatting changed the terminator.
py::object fix_terminator(py::object text, PyObject* guess, HandlerPlan& p, py::handle self) {
  refresh(p, self);
  py::object term = plan_attr(p.terminator, self, TORVANE_NAME(terminator));
  if (term.ptr() == guess) return text;
  py::object body = steal(PyUnicode_Substring(
      text.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()) - PyUnicode_GET_LENGTH(guess)));
  return join_terminator(std::move(body), term);
}

}  // namespace

// StreamHandler.emit(self, record) when it is the next emit after the plan's class: format,
// write the text with the terminator in one write, flush; failures but RecursionError go to
// handleError.
void stream_emit(HandlerPlan& p, py::handle self, py::handle record, py::handle held) {
  refresh(p, self);
  if (!p.emit_next) {
    glue::super_attr(p.cls, self, "emit")(record);
    return;
  }
  try {
    // Held: formatting may replace the handler's terminator.
    py::object guess = py::reinterpret_borrow<py::object>(terminator_guess(p, self));
    bool appended = false;
    py::object text = handler_format(p, self, record, guess.ptr(), &appended);
    py::object stream = handler_stream(p, self);
    text = appended ? fix_terminator(std::move(text), guess.ptr(), p, self)
                    : with_terminator(std::move(text), p, self);
    stream_call(p, stream, TORVANE_NAME(write), p.stream_write.ptr(), text.ptr());
    handler_flush(p, self, held);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) throw;
    handle_error(self, record, e);
  }
}

// Handler.handle(self, record) for our handlers: filter, then emit under the handler's lock.
// The framework's steps are done here while they are its own; our emit is called directly.
py::object handler_handle(py::handle cls, EmitStep emit, py::object self, py::object record) {
  HandlerPlan p = handler_plan(cls.ptr(), self.ptr());
  if (!p.handle_next) return glue::super_attr(cls, self, "handle")(record);
  py::object rv;
  if (p.filter && p.filters.kind == glue::PlainAttr::kValue && PyList_CheckExact(p.filters.value) &&
      PyList_GET_SIZE(p.filters.value) == 0) {
#if PY_VERSION_HEX >= 0x030C0000
    rv = record;  // the filter hands back the record that passed
#else
    rv = py::bool_(true);
#endif
  } else {
    rv = call_method(self, TORVANE_NAME(filter), record);
#if PY_VERSION_HEX >= 0x030C0000
    if (PyObject_IsInstance(rv.ptr(), g.log_record) == 1) record = rv;
#endif
  }
  if (!truthy(rv)) return rv;
  py::object held = handler_acquire(p, self);
  try {
    refresh(p, self);
    if (p.emit_own)
      emit(p, self, record, held);
    else
      call_method(self, TORVANE_NAME(emit), record);
  } catch (py::error_already_set& e) {
    release_keeping_error(e, [&] { handler_release(p, self); });
  }
  handler_release(p, self);
  return rv;
}

py::object coloured_get(py::object self) { return get_attr(self, TORVANE_NAME(_coloured)); }

// The `coloured` setters: store the value, then install the plain or coloured formatter.
void set_coloured(py::handle self, py::handle value, PyObject* coloured_class, PyObject* plain) {
  set_attr(self, TORVANE_NAME(_coloured), value);
  py::object cls = global(truthy(get_attr(self, TORVANE_NAME(_coloured))) ? coloured_class : plain);
  call_method(self, TORVANE_NAME(setFormatter), cls());
}

}  // namespace torvane::log::threnn
