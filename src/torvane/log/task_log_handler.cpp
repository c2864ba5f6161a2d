// torvane.log.threnn: the task-log handler, which writes a run's task log to a file and keeps its
// records whole while forked workers merge their own logs into it.
#include "torvane/log/threnn_internal.hpp"

namespace torvane::log::threnn {

namespace {

// TaskLogHandler.emit(self, record): the stream handler's emit (format, write with the
// terminator, flush, failures to handleError), with the write under the file's record lock while
// workers may merge into the file.
void task_log_emit(HandlerPlan& p, py::handle self, py::handle record, py::handle held) {
  // Before the flag is read, `refresh` runs on the plan that the caller built for this record.
  refresh(p, self);
  // A handler set up without our constructor may lack the flag: it then writes as before.
  py::object consolidating;
  // The plan either carries the flag's value or asks for it to be read from the instance. Any
  // other kind leaves `consolidating` empty, and empty counts as false below.
  if (p.consolidating.kind == glue::PlainAttr::kValue)
    consolidating = py::reinterpret_borrow<py::object>(p.consolidating.value);
  else if (p.consolidating.kind == glue::PlainAttr::kAsk)
    consolidating = optional_attr(self, TORVANE_NAME(_consolidate_forked_logs));
  // The record lock is taken only while this process merges workers' logs or the handler
  // consolidates forked logs. Otherwise the plain stream emit runs.
  if (!g_merging_workers && !(consolidating && truthy(consolidating))) {
    stream_emit(p, self, record, held);
    return;
  }
  try {
    py::object text = handler_format(p, self, record);
    text = with_terminator(std::move(text), p, self);
    py::object stream = handler_stream(p, self);
    // A thread already inside a locked record, such as a field's str() that logs, passes -1. No
    // second lock is then taken, and the outer call keeps the one it holds.
    int fd = t_record_locked ? -1 : stream_fd(stream);
    std::optional<tl::RecordLock> lock;
    {
      py::gil_scoped_release nogil;  // another process may hold the file for a whole merge
      // The lock lives until `lock` leaves this scope, after both the write and the flush, so the
      // record and its flush land under one lock.
      lock.emplace(fd);
    }
    // Only the call that actually holds a lock sets the thread flag and clears it. A nested call
    // or an unlocked fd leaves the flag alone.
    bool outer = !t_record_locked && lock->held();
    if (outer) t_record_locked = true;
    try {
      stream_call(p, stream, TORVANE_NAME(write), p.stream_write.ptr(), text.ptr());
      handler_flush(p, self, held);
    } catch (...) {
      // The flag is cleared on both paths before `lock` is destroyed, so a failed write never
      // leaves the thread believing it still holds the file.
      if (outer) t_record_locked = false;
      throw;
    }
    if (outer) t_record_locked = false;
  } catch (py::error_already_set& e) {
    // RecursionError and anything not derived from Exception (such as KeyboardInterrupt)
    // propagate. Every other Python error goes to handleError, as the stream handler does.
    if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) throw;
    handle_error(self, record, e);
  }
}

void task_log_coloured_set(py::object self, py::object value) {
  set_coloured(self, value, TORVANE_NAME(ColouredTaskLogFormatter), TORVANE_NAME(TaskLogFormatter));
}

// TaskLogHandler.__init__(self, logfile, mode="a", encoding=None, coloured=False)
void task_log_init(py::object self, py::object logfile, py::object mode, py::object encoding,
                   py::object coloured) {
  py::object os = global(TORVANE_NAME(os)), path = os_path();
  py::object name, logdir;
  // With no file, the name is "" and the directory is the current working directory. `_open` then
  // opens os.devnull instead.
  if (!truthy(logfile)) {
    name = py::str("");
    logdir = call_method(os, TORVANE_NAME(getcwd));
  } else {
    name = path.attr("abspath")(path.attr("expanduser")(logfile));
    // The directory of the resolved name: absolute and fixed now, like the working
    // directory that a handler without a file records.
    logdir = truthy(path.attr("isabs")(logfile)) ? path.attr("dirname")(logfile)
                                                 : path.attr("dirname")(name);
  }
  set_attr(self, TORVANE_NAME(logfile), name);
  set_attr(self, TORVANE_NAME(logdir), logdir);
  py::list history;
  // The history starts with the resolved name. changeFile appends its arguments as they were
  // given.
  history.append(name);
  set_attr(self, TORVANE_NAME(history), history);
  set_attr(self, TORVANE_NAME(mode), mode);
  set_attr(self, TORVANE_NAME(encoding), encoding);
  // `_open` reads logfile, mode and encoding, so those must be set before the base constructor
  // receives the opened stream.
  global(TORVANE_NAME(logging))
      .attr("StreamHandler")
      .attr("__init__")(self, call_method(self, TORVANE_NAME(_open)));
  // The name is built with `%` formatting, so "/tmp/a.log" gives "TaskLog-/tmp/a.log".
  set_attr(self, TORVANE_NAME(name),
           steal(PyNumber_Remainder(py::str("TaskLog-%s").ptr(), name.ptr())));
  set_attr(self, TORVANE_NAME(forked_log_pattern), py::str("{parent}:pid-{pid}"));
  set_attr(self, TORVANE_NAME(_on_fork_logfile), py::none());
  // Consolidation starts off, so emit takes the unlocked path until the flag is set or workers are
  // merged.
  set_attr(self, TORVANE_NAME(_consolidate_forked_logs), py::bool_(false));
  // Assigned through the `coloured` property, whose setter chooses between
  // ColouredTaskLogFormatter and TaskLogFormatter.
  set_attr(self, TORVANE_NAME(coloured), coloured);
}

// TaskLogHandler.changeFile(self, logfile)
void change_file(py::object self, py::object logfile) {
  locked(self, [&] {
    py::object stream = get_attr(self, TORVANE_NAME(stream));
    if (truthy(stream)) {
      // The flush comes before the close, so buffered records reach the old file rather than being
      // lost.
      call_method(self, TORVANE_NAME(flush));
      if (has(stream, TORVANE_NAME(close))) call_method(stream, TORVANE_NAME(close));
    }
    py::object path = os_path();
    if (!truthy(logfile)) {
      set_attr(self, TORVANE_NAME(logfile), py::str(""));
    } else {
      // A name under the home directory is expanded, as the constructor does, rather than
      // joined under a directory literally named "~".
      py::object expanded = path.attr("expanduser")(logfile);
      // An absolute name moves both logfile and logdir. A relative one is joined under the current
      // logdir, which stays put: logdir "/run/x" with "b.log" gives "/run/x/b.log".
      if (truthy(path.attr("isabs")(expanded))) {
        set_attr(self, TORVANE_NAME(logfile), path.attr("abspath")(expanded));
        set_attr(self, TORVANE_NAME(logdir), path.attr("dirname")(expanded));
      } else {
        set_attr(self, TORVANE_NAME(logfile),
                 path.attr("join")(get_attr(self, TORVANE_NAME(logdir)), logfile));
      }
    }
    call_method(get_attr(self, TORVANE_NAME(history)), TORVANE_NAME(append), logfile);
    // `_open` reads the logfile just set, so an empty name opens os.devnull.
    set_attr(self, TORVANE_NAME(stream), call_method(self, TORVANE_NAME(_open)));
    // The name follows the resolved logfile, not the argument given.
    set_attr(self, TORVANE_NAME(name),
             steal(PyNumber_Remainder(py::str("TaskLog-%s").ptr(),
                                      get_attr(self, TORVANE_NAME(logfile)).ptr())));
    return 0;
  });
}

// TaskLogHandler.concatenateLog(self, logfile, delete=True)
void concatenate_log(py::object self, py::object logfile, py::object del) {
  locked(self, [&] {
    // The child file is read in text mode and copied into the handler's current stream.
    py::object src = global(TORVANE_NAME(open))(logfile, "r");
    try {
      global(TORVANE_NAME(shutil)).attr("copyfileobj")(src, get_attr(self, TORVANE_NAME(stream)));
    } catch (...) {
      try {
        // An error while closing the source is dropped, so the copy's own error is the one raised.
        call_method(src, TORVANE_NAME(close));
      } catch (py::error_already_set&) {
      }
      throw;
    }
    call_method(src, TORVANE_NAME(close));
    // The file is removed only after a complete copy and a successful close.
    if (truthy(del)) call_method(global(TORVANE_NAME(os)), TORVANE_NAME(remove), logfile);
    return 0;
  });
}

// TaskLogHandler.close(self); `cls` is the class, for the base handler's close.
void close_task_log(py::handle cls, py::object self) {
  locked(self, [&] {
    py::object stream = get_attr(self, TORVANE_NAME(stream));
    if (truthy(stream)) {
      if (has(stream, TORVANE_NAME(flush))) call_method(stream, TORVANE_NAME(flush));
      if (has(stream, TORVANE_NAME(close))) call_method(stream, TORVANE_NAME(close));
      // The stream is set to None, so that a later close skips the flush and close.
      set_attr(self, TORVANE_NAME(stream), py::none());
    }
    // `cls` names the class to start after, so the logging base class's close runs the handler's
    // own cleanup.
    glue::super_attr(cls, self, "close")();
    return 0;
  });
}

// TaskLogHandler._open(self)
py::object open_task_log(py::object self) {
  py::object logfile = get_attr(self, TORVANE_NAME(logfile));
  // An empty logfile opens os.devnull, so the handler always has a stream to write to.
  py::object name =
      truthy(logfile) ? logfile : get_attr(global(TORVANE_NAME(os)), TORVANE_NAME(devnull));
  return open_file(name, get_attr(self, TORVANE_NAME(mode)),
                   get_attr(self, TORVANE_NAME(encoding)));
}

}  // namespace

// TaskLogHandler: the task-log file of a process, with forked workers' files of their own.
void build_task_log_handler(py::module_& m) {
  glue::ClassBuilder b(m, "TaskLogHandler",
                       py::make_tuple(glue::mod("logging").attr("StreamHandler")));
  auto cls = b.ref();
  // The interned "a" is the default for `mode`. Because it is interned, the same object serves
  // every call.
  PyObject* append_mode = glue::interned<"a">();  // kept for the process
  // Two arguments are required (self and logfile). The defaults fill mode, encoding and coloured.
  b.def("__init__",
        tl::with_signature(tl::Signature<5>{"TaskLogHandler.__init__",
                                            {"self", "logfile", "mode", "encoding", "coloured"},
                                            2,
                                            {nullptr, nullptr, append_mode, Py_None, Py_False}},
                           task_log_init));
  b.def_property("coloured", coloured_get, task_log_coloured_set);
  b.def("changeFile", tl::with_signature(
                          tl::Signature<2>{"TaskLogHandler.changeFile", {"self", "logfile"}, 2, {}},
                          change_file));
  b.def("enableForked",
        tl::with_signature(
            tl::Signature<2>{
                "TaskLogHandler.enableForked", {"self", "consolidate"}, 1, {nullptr, Py_False}},
            enable_forked));
  b.def("disableForked", glue::fast(disable_forked));
  b.def_property("forkRegistered",
                 glue::fast([](py::object self) { return py::bool_(fork_registered(self)); }));
  b.attr("next_fork_logfile", next_fork_logfile_function(m));
  b.def("consolidate_next_forked_logfile", glue::fast(consolidate_next_forked_logfile));
  b.def("concatenateLog", tl::with_signature(tl::Signature<3>{"TaskLogHandler.concatenateLog",
                                                              {"self", "logfile", "delete"},
                                                              2,
                                                              {nullptr, nullptr, Py_True}},
                                             concatenate_log));
  // The class is captured, so close runs against this class even when a subclass overrides it.
  b.def("close", glue::fast([cls](py::object self) { close_task_log(cls->get(), self); }));
  b.def("_open", glue::fast(open_task_log));
  b.def("emit",
        tl::one_param("TaskLogHandler.emit", "record", [cls](py::object self, py::object record) {
          // A new plan is built for each call. No handler lock is passed (`held` is empty), unlike
          // the path through `handle`.
          HandlerPlan p = handler_plan(cls->get().ptr(), self.ptr());
          task_log_emit(p, self, record, py::handle());
          return py::none();
        }));
  b.def("handle",
        tl::one_param("TaskLogHandler.handle", "record", [cls](py::object self, py::object record) {
          // `handle` passes the same emit to the shared handler logic, which supplies its own
          // `held`.
          return handler_handle(cls->get(), task_log_emit, self, record);
        }));
  b.def_static(
      "forked",
      tl::with_signature(tl::Signature<1>{"TaskLogHandler.forked", {"instance"}, 1, {}}, forked));
  b.def("forked_finalizer",
        tl::with_signature(tl::Signature<3>{"TaskLogHandler.forked_finalizer",
                                            {"self", "parent_logfile", "delete"},
                                            2,
                                            {nullptr, nullptr, Py_True}},
                           forked_finalizer));
  py::object built = b.build();
  // The emit of the finished class is kept in g_handler so other code can recognise this handler's
  // emit.
  g_handler.task_log_emit = own(built, "emit");
}

}  // namespace torvane::log::threnn
