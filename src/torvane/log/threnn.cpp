// torvane.log.threnn: the framework's log records, line formatters, the screen and task-log
// handlers, and the process-wide managed handlers that the import sets up. This file sets up the
// module: one step per class or group, in the order in which the import binds them; the classes'
// bodies live in the files named after them.
#include "torvane/log/threnn_internal.hpp"

namespace torvane::log::threnn {

namespace {

// closeManagedHandlers(): the exit hook. Handlers on the standard streams stay open; a failing
// close does not keep the others from closing.
void close_managed_handlers() {
  py::object handlers = global(TORVANE_NAME(managed_handlers));
  for (py::handle h : handlers.attr("values")()) {
    py::object stream = get_attr(h, TORVANE_NAME(stream));
    py::object sys = global(TORVANE_NAME(sys));
    if (stream.equal(sys.attr("stdout")) || stream.equal(sys.attr("stderr"))) continue;
    try {
      call_method(h, TORVANE_NAME(close));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

}  // namespace

// `cls.__dict__[name]`, kept for the life of the process (for identity checks).
PyObject* own(py::handle cls, const char* name) {
  return keep(py::reinterpret_borrow<py::object>(cls).attr("__dict__")[name]);
}

namespace {

// The names a Python body of this module would see, bound in the same order, and the colour
// classes of the sibling module.
void bind_imports(py::module_& m) {
  for (const char* name :
       {"os", "sys", "copy", "atexit", "socket", "shutil", "logging", "threading", "contextlib"})
    m.attr(name) = glue::mod(name);
  glue::mod("multiprocessing.util");
  m.attr("multiprocessing") = glue::mod("multiprocessing");
  m.attr("count") = glue::mod("itertools").attr("count");
  m.attr("defaultdict") = glue::mod("collections").attr("defaultdict");
  m.attr("AttrDict") = glue::mod("torvane.datastructures").attr("AttrDict");
  m.attr("get_time") = glue::mod("torvane.utils.utils").attr("get_time");
  {
    // from .colour import ColouredLogLevelFormatter
    py::object colour = steal(PyImport_ImportModuleLevel(
        "colour", g_globals, nullptr, py::make_tuple("ColouredLogLevelFormatter").ptr(), 1));
    py::object level = colour.attr("ColouredLogLevelFormatter");
    m.attr("ColouredLogLevelFormatter") = level;
    py::object colourizing = colour.attr("ColourizingFormatter");
    g_colour.globals = keep(colour.attr("__dict__"));
    g_colour.colourizing = keep(colourizing);
    g_colour.level = keep(level);
    g_colour.format_message = own(colourizing, "formatMessage");
    g_colour.base_apply = own(colourizing, "_apply_colour");
    g_colour.level_apply = own(level, "_apply_colour");
    g_colour.paint = own(colour.attr("Palette"), "paint");
  }
}

// __all__, the module's logger and the record tables.
void bind_constants(py::module_& m) {
  py::list all;
  for (const char* name : {"ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler",
                           "TaskLogFormatter", "TaskLogHandler", "managed_handlers"})
    all.append(name);
  m.attr("__all__") = all;
  m.attr("logger") = glue::mod("logging").attr("getLogger")(m.attr("__name__"));
  {
    py::dict sev;
    const char* levels[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                            "WARNING",   "NOTICE", "INFO",     "DEBUG"};
    for (int i = 0; i < 8; ++i) sev[levels[i]] = i;
    m.attr("THRENN_MSG_SEV_MAP") = sev;
    m.attr("LOG_SEQUENCE_COUNTER") = m.attr("defaultdict")(m.attr("count"));
  }
}

// The standard objects that the native paths stand in for while nothing has replaced them.
void keep_originals() {
  py::module_ logging = glue::mod("logging");
  g.log_record = keep(logging.attr("LogRecord"));
  g.get_message = keep(logging.attr("LogRecord").attr("__dict__")["getMessage"]);
  g.format_time = keep(logging.attr("Formatter").attr("__dict__")["formatTime"]);
  g.uses_time = keep(logging.attr("Formatter").attr("__dict__")["usesTime"]);
  g.appname_cache = keep(py::dict());
  if (tl::fast_paths_on()) g.gethostname = keep(glue::mod("socket").attr("gethostname"));
  g.active_count =
      StdFunction::of("threading.active_count", glue::mod("threading").attr("active_count"));
  g.count_type = keep(glue::mod("itertools").attr("count"));
  g.defaultdict_type = keep(glue::mod("collections").attr("defaultdict"));
  g_stream_emit = keep(logging.attr("StreamHandler").attr("__dict__")["emit"]);
  g_init.init =
      StdFunction::of("logging.LogRecord.__init__", logging.attr("LogRecord").attr("__init__"));
  g_init.time_module = keep(glue::mod("time"));
  if (tl::fast_paths_on()) {
    g_init.get_ident = keep(glue::mod("_thread").attr("get_ident"));
    g_init.getpid = keep(glue::mod("os").attr("getpid"));
  }
  {
    // Only the interpreter's own abstract classes (the C half of abc) are checked directly.
    py::module_ abc = glue::mod("abc");
    py::object check = abc.attr("ABCMeta").attr("__dict__").attr("get")("__instancecheck__");
    py::object c_check = abc.attr("__dict__").attr("get")("_abc_instancecheck");
    if (!c_check.is_none() && PyCFunction_Check(c_check.ptr())) {
      g_init.instancecheck = StdFunction::of("abc.ABCMeta.__instancecheck__", check);
      g_init.abc_instancecheck = keep(c_check);
    }
  }
  g_init.logging_dict = keep(logging.attr("__dict__"));
  g_init.get_level_name = StdFunction::of("logging.getLevelName", logging.attr("getLevelName"));
  py::module_ posixpath = glue::mod("posixpath");
  py::module_ genericpath = glue::mod("genericpath");
  g_init.basename = StdFunction::of(
      posixpath.attr("basename"), known_body("posixpath.basename", posixpath.attr("basename")) &&
                                      known_body("posixpath._get_sep", posixpath.attr("_get_sep")));
  g_init.splitext =
      StdFunction::of(posixpath.attr("splitext"),
                      known_body("posixpath.splitext", posixpath.attr("splitext")) &&
                          known_body("genericpath._splitext", genericpath.attr("_splitext")));
  g_init.get_sep = StdFunction::of("posixpath._get_sep", posixpath.attr("_get_sep"));
  g_init.splitext_helper = StdFunction::of("genericpath._splitext", genericpath.attr("_splitext"));
  if (g_init.basename && g_init.splitext && g_init.get_sep && g_init.splitext_helper) {
    py::module_ os = glue::mod("os");
    py::module_ builtins = glue::mod("builtins");
    g_init.posixpath_dict = keep(posixpath.attr("__dict__"));
    g_init.genericpath_dict = keep(genericpath.attr("__dict__"));
    g_init.genericpath_module = keep(genericpath);
    g_init.os_module = keep(os);
    g_init.os_dict = keep(os.attr("__dict__"));
    g_init.fspath = keep(os.attr("fspath"));
    g_init.builtins_dict = keep(builtins.attr("__dict__"));
    g_init.builtins[0] = keep(builtins.attr("isinstance"));
    g_init.builtins[1] = keep(builtins.attr("bytes"));
    g_init.builtins[2] = keep(builtins.attr("max"));
  }
  py::module_ threading = glue::mod("threading");
  g_init.current_thread =
      StdFunction::of("threading.current_thread", threading.attr("current_thread"));
  // A property's getter is fixed when it is made: the property is checked once.
  auto property = [](const char* what, py::object p) -> PyObject* {
    return known_body(what, p.attr("fget")) ? keep(p) : nullptr;
  };
  g_init.thread_name =
      property("threading.Thread.name", threading.attr("Thread").attr("__dict__")["name"]);
  py::module_ process = glue::mod("multiprocessing.process");
  g_init.current_process =
      StdFunction::of("multiprocessing.process.current_process", process.attr("current_process"));
  g_init.process_module = keep(process);
  g_init.process_name = property("multiprocessing.process.BaseProcess.name",
                                 process.attr("BaseProcess").attr("__dict__")["name"]);
  py::object handler = logging.attr("Handler").attr("__dict__");
  g_handler.handle = keep(handler["handle"]);
  g_handler.filter = keep(logging.attr("Filterer").attr("__dict__")["filter"]);
  g_handler.acquire = keep(handler["acquire"]);
  g_handler.release = keep(handler["release"]);
  g_handler.format = keep(handler["format"]);
  g_handler.stream_flush = keep(logging.attr("StreamHandler").attr("__dict__")["flush"]);
  py::object rlock = glue::mod("_thread").attr("RLock");
  g_handler.rlock = keep(rlock);
  g_handler.rlock_acquire = own(rlock, "acquire");
  g_handler.rlock_release = own(rlock, "release");
}

// The process-wide managed handlers and the exit hook that closes them.
void build_managed_handlers(py::module_& m) {
  py::object tasklog = m.attr("TaskLogHandler")(py::none());
  py::object screen = m.attr("ScreenHandler")();
  m.attr("managed_handlers") =
      m.attr("AttrDict")(py::arg("tasklog") = tasklog, py::arg("screen") = screen);
  glue::def(m, "closeManagedHandlers", glue::fast(close_managed_handlers));
  glue::mod("atexit").attr("register")(m.attr("closeManagedHandlers"));
}

}  // namespace

}  // namespace torvane::log::threnn

using namespace torvane::log::threnn;

GLUE_MODULE(threnn, m) {
  glue::init(m);
  // Read once, at import: which way every log line of this process goes.
  m.attr("FAST_PATHS") = py::bool_(tl::fast_paths_on());
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  bind_imports(m);
  bind_constants(m);
  keep_originals();
  build_tags_class(m);
  build_record_part_class(m);
  build_record_class(m);
  build_formatters(m);
  build_screen_handler(m);
  build_task_log_handler(m);
  build_managed_handlers(m);
}
