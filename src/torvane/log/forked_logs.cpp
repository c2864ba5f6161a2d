// torvane.log.threnn: the task logs of forked processes: each worker's own file, opened after the
// fork, and merged back into its parent's log when the worker ends.
#include "torvane/log/threnn_internal.hpp"

namespace torvane::log::threnn {

namespace {

// A file name as it goes into a one-line message: bytes that are not UTF-8 (surrogate escapes of
// the file system encoding) as \xNN, and the characters that would break the line as escapes.
// Any other name is returned as it is.
py::object shown_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return py::reinterpret_borrow<py::object>(name);
  py::object text = py::reinterpret_borrow<py::object>(name);
  if (PyObject* utf8 = PyUnicode_AsUTF8String(name.ptr())) {
    Py_DECREF(utf8);
  } else {
    PyErr_Clear();
    py::object raw = get_attr(global(TORVANE_NAME(os)), TORVANE_NAME(fsencode))(name);
    text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()),
                                      "backslashreplace"));
  }
  if (!has_line_break(text.ptr())) return text;
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  py::list pieces;
  Py_ssize_t from = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
    if (!Py_UNICODE_ISLINEBREAK(c)) continue;
    pieces.append(steal(PyUnicode_Substring(text.ptr(), from, i)));
    char esc[16];
    if (c == '\n')
      std::snprintf(esc, sizeof esc, "\\n");
    else if (c == '\r')
      std::snprintf(esc, sizeof esc, "\\r");
    else if (c < 0x100)
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
    else
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
    pieces.append(py::str(esc));
    from = i + 1;
  }
  pieces.append(steal(PyUnicode_Substring(text.ptr(), from, n)));
  return steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
}

// TaskLogHandler: the after-fork registry of multiprocessing.util.
py::object afterfork_registry() {
  return get_attr(get_attr(global(TORVANE_NAME(multiprocessing)), TORVANE_NAME(util)),
                  TORVANE_NAME(_afterfork_registry));
}

}  // namespace

bool fork_registered(py::handle self) {
  for (py::handle v : afterfork_registry().attr("values")())
    if (v.ptr() == self.ptr()) return true;
  return false;
}

void enable_forked(py::object self, py::object consolidate) {
  // Through the attribute, so that a subclass's idea of being registered is the one asked.
  if (truthy(get_attr(self, TORVANE_NAME(forkRegistered)))) {
    logger().attr("debug")("Forked tasklog generation is already enabled");
  } else {
    py::object forked =
        get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), TORVANE_NAME(forked));
    get_attr(global(TORVANE_NAME(multiprocessing)), TORVANE_NAME(util))
        .attr("register_after_fork")(self, forked);
    logger().attr("debug")("Enabled forked tasklog generation");
  }
  set_attr(self, TORVANE_NAME(_consolidate_forked_logs), consolidate);
  if (truthy(consolidate)) g_merging_workers = true;
}

void disable_forked(py::object self) {
  py::object registry = afterfork_registry();
  py::object key;
  {
    // Find the key first and let the walk end before the entry goes.
    for (py::handle item : registry.attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      if (kv[1].ptr() == self.ptr()) {
        key = kv[0];
        break;
      }
    }
  }
  if (!key) {
    logger().attr("debug")("Forked tasklog generation was not enabled.");
    return;
  }
  registry.attr("pop")(key);
  logger().attr("debug")("Disabled forked tasklog generation");
}

namespace {

// The body of next_fork_logfile's context: set up, hand over to the `with` body, restore.
// Restoring runs also when the body raises: a failed body must not leave the handler pointing
// every later child at the on-fork name, consolidating, or registered.
void restore_fork_context(py::handle self, py::handle current, bool registered) {
  set_attr(self, TORVANE_NAME(_on_fork_logfile), py::none());
  set_attr(self, TORVANE_NAME(_consolidate_forked_logs), current);
  if (!registered) call_method(self, TORVANE_NAME(disableForked));
}

glue::Task fork_context(py::object self, py::object logfile, py::object consolidate) {
  py::object current = get_attr(self, TORVANE_NAME(_consolidate_forked_logs));
  py::object effective = truthy(consolidate) ? consolidate : current;
  bool registered = truthy(get_attr(self, TORVANE_NAME(forkRegistered)));
  if (!registered) call_method(self, TORVANE_NAME(enableForked));
  set_attr(self, TORVANE_NAME(_on_fork_logfile), logfile);
  set_attr(self, TORVANE_NAME(_consolidate_forked_logs), effective);
  if (truthy(effective)) g_merging_workers = true;
  try {
    // asyncio.sleep(0) suspends exactly once, like a bare `yield`: that is where the `with`
    // body runs, and where contextlib throws the body's exception in.
    co_await glue::mod("asyncio").attr("sleep")(0);
  } catch (py::error_already_set&) {
    restore_fork_context(self, current, registered);
    throw;
  }
  restore_fork_context(self, current, registered);
  co_return py::none();
}

// TaskLogHandler.forked(instance): the after-fork hook, in a child that multiprocessing forked.
// The child keeps writing the parent file when its own file cannot be made (an unwritable
// directory, a name too long for the file system): its records are not lost, and one warning on
// standard error says why. The handler is put back as it was at the fork.
void keep_parent_file(py::handle instance, py::handle parent, py::handle logdir,
                      Py_ssize_t history_len, py::handle child, py::error_already_set& e) {
  set_attr(instance, TORVANE_NAME(logfile), parent);
  set_attr(instance, TORVANE_NAME(logdir), logdir);
  py::object history = get_attr(instance, TORVANE_NAME(history));
  glue::check(PySequence_DelSlice(history.ptr(), history_len, PY_SSIZE_T_MAX));
  py::object stream = get_attr(instance, TORVANE_NAME(stream));
  if (stream.is_none() || truthy(py::getattr(stream, "closed", py::bool_(false)))) {
    // Appended to, whatever the handler's mode: the parent file is not this child's to empty.
    py::object mode =
        get_attr(instance, TORVANE_NAME(mode)).attr("replace")("w", "a").attr("replace")("x", "a");
    set_attr(instance, TORVANE_NAME(stream),
             open_file(parent, mode, get_attr(instance, TORVANE_NAME(encoding))));
  }
  set_attr(instance, TORVANE_NAME(name),
           steal(PyNumber_Remainder(py::str("TaskLog-%s").ptr(), parent.ptr())));
  set_attr(instance, TORVANE_NAME(_on_fork_logfile), py::none());
  py::object err = get_attr(global(TORVANE_NAME(sys)), TORVANE_NAME(stderr));
  if (err.is_none()) return;
  py::object pid = call_method(global(TORVANE_NAME(os)), TORVANE_NAME(getpid));
  err.attr("write")(py::str("{module}: forked process {pid} could not create its task log {child} "
                            "({error}); its records go to {parent}\n")
                        .format(py::arg("module") = global(TORVANE_NAME(__name__)),
                                py::arg("pid") = pid, py::arg("child") = shown_name(child),
                                py::arg("error") = e.value(),
                                py::arg("parent") = shown_name(parent)));
  err.attr("flush")();
}

}  // namespace

// TaskLogHandler.forked(instance): the after-fork hook, in a child that multiprocessing forked.
void forked(py::object instance) {
  py::object parent = get_attr(instance, TORVANE_NAME(logfile));
  if (!truthy(parent)) return;
  py::object child = get_attr(instance, TORVANE_NAME(_on_fork_logfile));
  if (!truthy(child)) {
    py::object pid = call_method(global(TORVANE_NAME(os)), TORVANE_NAME(getpid));
    child = get_attr(instance, TORVANE_NAME(forked_log_pattern))
                .attr("format")(py::arg("parent") = parent, py::arg("pid") = pid);
  }
  if (!truthy(get_attr(instance, TORVANE_NAME(_consolidate_forked_logs)))) {
    py::object pid = call_method(global(TORVANE_NAME(os)), TORVANE_NAME(getpid));
    logger().attr("info")(py::str("Forked process {pid} started, log: {file}")
                              .format(py::arg("pid") = pid, py::arg("file") = shown_name(child)));
  }
  py::object logdir = get_attr(instance, TORVANE_NAME(logdir));
  Py_ssize_t history_len = PyObject_Size(get_attr(instance, TORVANE_NAME(history)).ptr());
  if (history_len < 0) throw py::error_already_set();
  try {
    call_method(instance, TORVANE_NAME(changeFile), child);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    keep_parent_file(instance, parent, logdir, history_len, child, e);
    return;
  }
  set_attr(instance, TORVANE_NAME(_on_fork_logfile), py::none());
  if (truthy(get_attr(instance, TORVANE_NAME(_consolidate_forked_logs)))) {
    logger().attr("info")(">>>> Begin child log %s", shown_name(child));
    get_attr(global(TORVANE_NAME(multiprocessing)), TORVANE_NAME(util))
        .attr("Finalize")(instance, get_attr(instance, TORVANE_NAME(forked_finalizer)),
                          py::arg("args") = py::make_tuple(parent),
                          py::arg("exitpriority") = -9999);
  }
}

namespace {

// The name as the operating system takes it. A NUL byte would end the name early in the C call
// and name another file, so it is refused as Python's own file functions refuse it.
std::string fs_path(py::handle name) {
  py::object raw = get_attr(global(TORVANE_NAME(os)), TORVANE_NAME(fsencode))(name);
  std::string path = raw.cast<std::string>();
  if (path.find('\0') != std::string::npos) glue::raise(PyExc_ValueError, "embedded null byte");
  return path;
}

}  // namespace

// TaskLogHandler.forked_finalizer(self, parent_logfile, delete=True): at a consolidating
// child's exit, append the child file to the parent file, tell the job runner, remove it.
void forked_finalizer(py::object self, py::object parent_logfile, py::object del) {
  logger().attr("info")("<<<< End child log %s", shown_name(get_attr(self, TORVANE_NAME(logfile))));
  locked(self, [&] {
    call_method(self, TORVANE_NAME(close));
    // Kept for its failure: a parent file that is gone ends the merge here, child file kept.
    os_path().attr("getsize")(parent_logfile);
    py::object logfile = get_attr(self, TORVANE_NAME(logfile));
    std::string child = fs_path(logfile), parent = fs_path(parent_logfile);
    tl::AppendResult res;
    {
      py::gil_scoped_release nogil;
      res = tl::append_log_locked(child, parent);
    }
    if (res.status == tl::AppendResult::failed) {
      errno = res.error;
      PyErr_SetFromErrnoWithFilenameObject(
          PyExc_OSError, res.error_on_child ? logfile.ptr() : parent_logfile.ptr());
      throw py::error_already_set();
    }
    // The child wrote into the parent file itself: its lines are already there, and removing
    // the file would destroy the parent's log.
    if (res.status == tl::AppendResult::same_file || !truthy(del)) return 0;
    py::object modules = get_attr(global(TORVANE_NAME(sys)), TORVANE_NAME(modules));
    if (modules.contains("torvane.oberan")) {
      py::object oberan = steal(PyImport_ImportModuleLevel("torvane.oberan", nullptr, nullptr,
                                                           py::make_tuple("runtime").ptr(), 0));
      // `from torvane.oberan import runtime`: a missing name is an ImportError, as there.
      py::object runtime = optional_attr(oberan, TORVANE_NAME(runtime));
      if (!runtime) {
        PyObject* sub = PyDict_GetItemString(modules.ptr(), "torvane.oberan.runtime");
        if (!sub)
          glue::raise(PyExc_ImportError, "cannot import name 'runtime' from 'torvane.oberan'");
        runtime = py::reinterpret_borrow<py::object>(sub);
      }
      py::object client = runtime.attr("reporter").attr("client");
      try {
        client.attr("update_logfile_data")(py::arg("logfile") = logfile,
                                           py::arg("parent_logfile") = parent_logfile,
                                           py::arg("parent_logfile_size") = res.offset);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Built from the Python objects: a file name that is not valid UTF-8 (surrogate
        // escapes) must not turn the report of one failure into another.
        py::object text = py::str("Could not update the logs for {name} because of {error}")
                              .format(py::arg("name") = os_path().attr("basename")(logfile),
                                      py::arg("error") = e.value());
        logger().attr("debug")(text);
      }
    }
    call_method(global(TORVANE_NAME(os)), TORVANE_NAME(remove), logfile);
    return 0;
  });
}

// TaskLogHandler.next_fork_logfile: the coroutine body of fork_context made into a context
// manager by contextlib, as a generator function decorated with @contextmanager would be.
py::object next_fork_logfile_function(py::module_& m) {
  glue::FunctionInfo info{"next_fork_logfile",
                          "TaskLogHandler.next_fork_logfile",
                          m.attr("__name__").cast<std::string>(),
                          "",
                          false,
                          "(self, logfile, consolidate=None)"};
  py::object fn = glue::make_function(
      tl::with_signature(
          tl::Signature<3>{"TaskLogHandler.next_fork_logfile",
                           {"self", "logfile", "consolidate"},
                           2,
                           {nullptr, nullptr, Py_None}},
          [](py::object self, py::object logfile, py::object consolidate) -> py::object {
            glue::Task t = fork_context(self, logfile, consolidate);
            glue::set_coroutine_name(t, "TaskLogHandler.next_fork_logfile");
            return t;
          })
          .body,
      info);
  return glue::mod("contextlib").attr("contextmanager")(fn);
}

py::object consolidate_next_forked_logfile(py::object self) {
  return get_attr(self, TORVANE_NAME(next_fork_logfile))(py::arg("logfile") = py::none(),
                                                         py::arg("consolidate") = true);
}

}  // namespace torvane::log::threnn
