// torvane.log.commands._liveview_core: the live view. `LiveViewSIO` is an aiohttp application
// that, given a running job's directory, carries a socket.io server on "/liveview": it follows
// the job through its reporter, broadcasts every section as it starts and stops, tails task
// logs, section logs and other run files for each browser, lists the run directory, and, when
// the job ends, registers its archive and tells every browser.
//
// Every handler is a C++ coroutine that python-socketio awaits in a task of its own, so a tail
// runs inside its handler while the same browser's later commands ("stop_tailing") are served.
#include <cerrno>

#include "glue/calls.hpp"
#include "glue/glue.hpp"
#include "torvane/paths/inside.hpp"

namespace py = pybind11;
namespace paths = torvane::paths;
using glue::Task;

namespace {

constexpr const char* kModule = "torvane.log.commands._liveview_core";
constexpr const char* kNamespace = "/liveview";
constexpr const char* kDefaultTaskLog = "TaskLog.Task-1";

// Module globals are read at call time, as Python code would, so that tests can replace them;
// as module attributes (glue::module_attr), since the module imports some of them on first use.
py::object logger() { return glue::module_attr(kModule, "logger"); }

using glue::truthy;

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// mapping.get(key, default): a failing lookup propagates.
py::object get(py::handle mapping, const char* key, py::object fallback = py::none()) {
  return mapping.attr("get")(key, fallback);
}

// `key in mapping`.
bool has_key(py::handle mapping, const char* key) {
  int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A value read from something that may not be a mapping at all (a malformed reporter event,
// an error record): None when it cannot be read.
py::object lenient_get(py::handle mapping, const char* key) {
  try {
    return get(mapping, key);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
  }
  return py::none();
}

bool equals_text(py::handle value, const char* text) {
  return py::isinstance<py::str>(value) && value.equal(py::str(text));
}

// Texts stay Python text from end to end: a browser's name or command may hold characters that
// have no UTF-8 form (a lone surrogate in its JSON, or a file name that is not UTF-8 on disk).
template <typename... A>
py::str text_format(const char* fmt, A&&... args) {
  return py::str(fmt).format(std::forward<A>(args)...);
}

py::str formatted_traceback(const py::error_already_set& e) {
  py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
  py::object type = e.type() ? py::object(e.type()) : py::object(py::none());
  py::list lines =
      glue::module_attr(kModule, "traceback").attr("format_exception")(type, e.value(), trace);
  return py::str("").attr("join")(lines);
}

py::dict message(const char* cmd) {
  py::dict m;
  m["cmd"] = cmd;
  return m;
}

// The awaitable of one send on "/liveview": to one session, or to every session (no room).
py::object emit(py::handle self, const char* event, py::handle payload,
                py::object room = py::none()) {
  py::object sio = self.attr("sio");
  if (room.is_none()) return sio.attr("emit")(event, payload, py::arg("namespace") = kNamespace);
  return sio.attr("emit")(event, payload, py::arg("namespace") = kNamespace,
                          py::arg("room") = room);
}

bool is_mapping(py::handle value) {
  int r = PyObject_IsInstance(value.ptr(), glue::mod("collections.abc").attr("Mapping").ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::str type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// ---------------------------------------------------------------------------------------------
// Names that a browser sends

// The run directory joined with `name` (an absolute name stays as it is), as text, when it
// lies inside the run directory once links and ".." are resolved; else None.
py::object path_in_run_dir(py::handle self, py::handle name) {
  py::object root = glue::mod("pathlib").attr("Path")(self.attr("runinfo_dir"));
  py::object joined = root.attr("__truediv__")(name);
  if (torvane::paths::inside(root, name, torvane::paths::Names::kPath).is_none()) return py::none();
  return py::str(joined);
}

// The file `name` of the run directory opened once (see torvane::paths::open_inside), refused
// unless it is a regular file: an empty descriptor when the name leads outside the run
// directory, OSError (naming the path) when it cannot be opened or is no regular file.
paths::OwnedFd open_in_run_dir(py::handle self, py::handle name) {
  py::object root = glue::mod("pathlib").attr("Path")(self.attr("runinfo_dir"));
  paths::OwnedFd fd = paths::open_inside(root, name, paths::Names::kPath);
  if (!fd) return fd;
  py::object mode = glue::mod("os").attr("fstat")(fd.get()).attr("st_mode");
  if (!glue::mod("stat").attr("S_ISREG")(mode).cast<bool>()) {
    const bool folder = glue::mod("stat").attr("S_ISDIR")(mode).cast<bool>();
    py::object exc = glue::builtin(folder ? "IsADirectoryError" : "OSError")(
        folder ? EISDIR : ENXIO, folder ? "Is a directory" : "Not a regular file",
        py::str(root.attr("__truediv__")(name)));
    PyErr_SetObject(py::type::handle_of(exc).ptr(), exc.ptr());
    throw py::error_already_set();
  }
  return fd;
}

// Raises `cls(text)`: the clear answer to a browser whose file cannot be served.
[[noreturn]] void refuse(PyObject* cls, py::handle text) {
  py::object exc = py::reinterpret_borrow<py::object>(cls)(text);
  PyErr_SetObject(cls, exc.ptr());
  throw py::error_already_set();
}

// Why a tail could not start, worded for the browser.
py::str tail_failure(py::handle name, const py::error_already_set& e) {
  if (name.is_none()) return py::str("Cannot tail: no log file is given.");
  if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_IsADirectoryError) ||
      e.matches(PyExc_NotADirectoryError))
    return text_format("Cannot tail {}: no such file in the run directory.", name);
  if (e.matches(PyExc_KeyError))
    return text_format("Cannot tail {}: the file holds no line to show yet.", name);
  if (e.matches(PyExc_OSError) &&
      py::getattr(e.value(), "errno", py::none()).equal(py::int_(ENXIO)))
    return text_format("Cannot tail {}: it is not a regular file.", name);
  return text_format("Cannot tail {}: {}", name, e.value());
}

// ---------------------------------------------------------------------------------------------
// Tails and listings held per session: a browser that goes away takes its tails (and their
// `tail` processes) and its listing with it, and a session runs one tail of each file and one
// listing, the latest it asked for.

// The key of a tail of `name` for `event_name`, or of the listing loop (`name` None).
py::object job_key(const char* event_name, py::handle name) {
  if (name.is_none()) return py::str(event_name);
  return py::make_tuple(py::str(event_name), name);
}

// Registers the running task as `sid`'s job `key`. False when the session has gone already
// (its disconnect ran before this handler's task started): then nothing must be run. The job
// that held the key before, if any, is in `replaced`: the caller cancels it and waits for its
// end (see replace_job).
bool hold_session_task(py::handle self, py::handle sid, py::handle key, py::object& replaced) {
  py::object manager = self.attr("sio").attr("manager");
  if (!truthy(manager.attr("is_connected")(sid, kNamespace))) return false;
  (void)py::hash(key);  // a name that cannot be a key fails before anything is registered
  py::object task = glue::module_attr(kModule, "asyncio").attr("current_task")();
  py::dict held = self.attr("_session_tasks");
  py::object jobs = held.attr("setdefault")(sid, py::dict());
  replaced = jobs.attr("get")(key);
  jobs[key] = task;
  return true;
}

// Stops the job that a new command of the same kind replaces: its tail and `tail` child end
// (and the child is reaped) before the new one starts.
Task replace_job(py::object replaced) {
  if (replaced.is_none() || truthy(replaced.attr("done")())) co_return py::none();
  replaced.attr("cancel")();
  py::object ending = glue::module_attr(kModule, "asyncio").attr("wait")(py::make_tuple(replaced));
  co_await ending;
  co_return py::none();
}

void release_session_task(py::handle self, py::handle sid, py::handle key) {
  py::object task = glue::module_attr(kModule, "asyncio").attr("current_task")();
  py::dict held = self.attr("_session_tasks");
  py::object jobs = held.attr("get")(sid);
  if (jobs.is_none()) return;
  // A job that a later command replaced leaves its successor's entry alone.
  if (jobs.attr("get")(key).is(task)) jobs.attr("pop")(key);
  if (!truthy(jobs)) held.attr("pop")(sid, py::none());
}

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle

// Origins that may open a socket.io connection: the viewer's own and those configured.
py::list configured_origins() {
  py::object value =
      glue::module_attr(kModule, "cfg").attr("get")("logs.server.allowed_origins", py::none());
  py::list out;
  if (value.is_none()) return out;
  py::object items = value;
  if (py::isinstance<py::str>(value)) items = glue::mod("re").attr("split")(R"([\s,]+)", value);
  for (py::handle item : items) {
    py::str origin = py::str(item).attr("strip")().attr("rstrip")("/");
    if (truthy(origin)) out.append(origin);
  }
  return out;
}

// A host name as compared: lower case, without the root's trailing dot.
py::str host_key(py::handle name) { return py::str(name).attr("lower")().attr("rstrip")("."); }

// The names that this viewer answers to besides localhost and addresses: the machine's host
// name (plain and qualified, as the printed viewer URL gives it), the configured bind host, and
// the hosts of the configured origins. Looked up once, before the viewer serves.
py::set own_names(const py::list& allowed) {
  py::module_ socket = glue::mod("socket");
  py::list found;
  found.append(socket.attr("gethostname")());
  found.append(socket.attr("getfqdn")());
  py::object bind = glue::module_attr(kModule, "cfg").attr("get")("logs.server.host", py::none());
  if (py::isinstance<py::str>(bind)) found.append(bind);
  for (py::handle origin : allowed) {
    py::object host = glue::mod("urllib.parse").attr("urlsplit")(origin).attr("hostname");
    if (!host.is_none()) found.append(host);
  }
  py::set names;
  for (py::handle name : found) {
    py::str key = host_key(name);
    if (truthy(key)) names.add(key);
  }
  return names;
}

// Whether the Host header `host` ("name", "name:port", "[v6]:port") names this viewer. A DNS
// name of someone else's (a page whose name was rebound to the viewer's address) does not. An
// address was never looked up, so no page can have been rebound onto it, and no page outside
// this machine is served as localhost: both are always the viewer's own.
bool host_is_ours(py::handle host, const py::set& names) {
  if (!py::isinstance<py::str>(host)) return false;
  std::string h = py::str(host).attr("lower")().cast<std::string>();
  std::string name = h, port;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) return false;
    name = h.substr(1, close - 1);
    port = h.substr(close + 1);
    if (!port.empty() && port[0] != ':') return false;
  } else if (const size_t colon = h.rfind(':'); colon != std::string::npos) {
    name = h.substr(0, colon);
    port = h.substr(colon);
  }
  if (!port.empty() && port.find_first_not_of("0123456789", 1) != std::string::npos) return false;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.find_first_of("@/\\ ") != std::string::npos) return false;
  if (names.contains(py::str(name))) return true;
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  try {
    glue::mod("ipaddress").attr("ip_address")(name);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return false;
}

py::object origin_check(py::list allowed, py::set names) {
  return py::cpp_function([allowed, names](py::object origin, py::object environ) -> bool {
    if (origin.is_none()) return true;
    if (allowed.contains(origin)) return true;
    // Same origin as the request names itself, and the name must be the viewer's own.
    py::object scheme = get(environ, "wsgi.url_scheme");
    py::object host = get(environ, "HTTP_HOST");
    if (scheme.is_none() || host.is_none()) return false;
    if (!origin.equal(py::str("{}://{}").format(scheme, host))) return false;
    try {
      return host_is_ours(host, names);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
    }
    return false;  // a Host that is no text we can read (a lone surrogate)
  });
}

void init(py::handle cls, py::object self, py::object runinfo_dir, py::object keep_alive,
          py::kwargs kwargs) {
  glue::super_attr(cls, self, "__init__")(**kwargs);
  if (!truthy(runinfo_dir)) return;
  self.attr("runinfo_dir") = runinfo_dir;
  self.attr("keep_alive") = keep_alive;
  self.attr("runinfo_handler") = glue::module_attr(kModule, "RunInfoFileHandler")(runinfo_dir);
  self.attr("section_handler") = glue::module_attr(kModule, "SectionHandler")();
  self.attr("tailing_records") = py::dict();
  // Not every origin: any page that the user visits could otherwise read the run's files.
  py::list allowed = configured_origins();
  // python-socketio's server, which answers or drops in one line every packet that a browser
  // can send, whatever its shape (torvane.log.commands.live_socket).
  py::object sio = glue::module_attr(kModule, "LiveSocketServer")(
      py::arg("async_mode") = "aiohttp", py::arg("logger") = false,
      py::arg("engineio_logger") = false,
      py::arg("cors_allowed_origins") = origin_check(allowed, own_names(allowed)));
  self.attr("sio") = sio;
  // Tasks that nobody awaits are held here until they end: the loop keeps only weak ones.
  self.attr("_background_tasks") = py::set();
  self.attr("_session_tasks") = py::dict();
  sio.attr("attach")(self);

  py::object logging = glue::module_attr(kModule, "logging");
  py::object level = py::object(logging.attr("root").attr("level")) + py::int_(10);
  for (const char* name : {"aiohttp", "socketio", "engineio"})
    logging.attr("getLogger")(name).attr("setLevel")(level);

  self.attr("on_startup").attr("append")(self.attr("connect_and_subscribe"));
  self.attr("on_cleanup").attr("append")(self.attr("unsubscribe_and_disconnect"));

  for (const char* event : {"liveview", "disconnect_request", "connect", "disconnect"}) {
    sio.attr("on")(event, py::arg("handler") = self.attr(event), py::arg("namespace") = kNamespace);
  }
}

// Schedules `awaitable` as a task of its own and keeps it referenced until it ends. Its
// failure ends it alone; the traceback goes to the debug log rather than to "never retrieved".
void start_background(py::handle self, py::object awaitable, const char* what) {
  py::object task = glue::module_attr(kModule, "asyncio").attr("ensure_future")(awaitable);
  py::object held = self.attr("_background_tasks");
  held.attr("add")(task);
  std::string label = what;
  task.attr("add_done_callback")(py::cpp_function([held, label](py::object t) {
    held.attr("discard")(t);
    if (truthy(t.attr("cancelled")())) return;
    py::object exc = t.attr("exception")();
    if (!exc.is_none())
      logger().attr("debug")(label + " ended with a failure", py::arg("exc_info") = exc);
  }));
}

Task connect_and_subscribe(py::object self, py::object) {
  py::object client = glue::module_attr(kModule, "ReportClient")(
      py::arg("socketpath") = py::str(self.attr("runinfo_handler").attr("socketpath")));
  self.attr("reportclient") = client;
  client.attr("connect")();
  start_background(self, client.attr("subscribe")(self.attr("print_section")),
                   "The reporter subscription");
  start_background(self, self.attr("get_testsuite_impl")(), "The start-up test-suite fetch");
  co_return py::none();
}

Task unsubscribe_and_disconnect(py::object self, py::object) {
  // Start-up may have failed before it made a client.
  py::object client = py::getattr(self, "reportclient", py::none());
  if (!client.is_none()) {
    client.attr("subscribed") = false;
    client.attr("close")();
  }
  py::object archive = py::getattr(self, "archive", py::none());
  if (truthy(archive)) {
    logger().attr("debug")("Clean up unzipped archive file.");
    // An Archive has only an asynchronous context exit.
    py::object exiting = archive.attr("__aexit__")(py::none(), py::none(), py::none());
    co_await exiting;
  }
  co_return py::none();
}

Task connect(py::object self, py::object sid, py::object) {
  py::dict greeting = message("connect_successfully");
  greeting["data"] = "Connected";
  py::object sending = emit(self, "liveview", greeting, sid);
  co_await sending;
  co_return py::none();
}

Task disconnect_request(py::object self, py::object sid) {
  // A session id is one namespace's: without it the library would look on "/".
  py::object leaving = self.attr("sio").attr("disconnect")(sid, py::arg("namespace") = kNamespace);
  co_await leaving;
  co_return py::none();
}

// The session has gone: its tails and listings end, and its tail records with them.
void disconnect(py::object self, py::object sid) {
  if (!py::hasattr(self, "_session_tasks")) return;
  py::object jobs = self.attr("_session_tasks").attr("pop")(sid, py::none());
  if (!jobs.is_none())
    for (py::handle task : py::list(jobs.attr("values")())) task.attr("cancel")();
  for (py::handle branch : py::dict(self.attr("tailing_records")).attr("values")())
    for (py::handle per_name : branch.attr("values")()) per_name.attr("pop")(sid, py::none());
}

// ---------------------------------------------------------------------------------------------
// Section broadcast and end of run

// The first "<run name>.zip" below the run area's "archive" directory, or None.
py::object find_archive(py::object self) {
  py::object run_dir = glue::mod("pathlib").attr("Path")(self.attr("runinfo_dir"));
  py::object root = run_dir.attr("parent").attr("parent").attr("__truediv__")("archive");
  // The run name is a name, not a pattern: "[", "*" and "?" in it match only themselves.
  py::object pattern =
      py::str("**/{}.zip").format(glue::mod("glob").attr("escape")(run_dir.attr("name")));
  return glue::builtin("next")(glue::builtin("iter")(root.attr("glob")(pattern)), py::none());
}

Task end_of_run(py::object self) {
  py::dict ret;
  if (truthy(self.attr("keep_alive"))) {
    py::object archive_dir = py::none();
    const long tries = glue::module_attr(kModule, "ARCHIVE_SEARCH_TRIES").cast<long>();
    for (long retry = 0; retry < tries; ++retry) {
      try {
        archive_dir = find_archive(self);
      } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        archive_dir = py::none();
      }
      if (!archive_dir.is_none()) break;
      py::object pause = glue::module_attr(kModule, "asyncio")
                             .attr("sleep")(glue::module_attr(kModule, "ARCHIVE_SEARCH_PAUSE"));
      co_await pause;
    }
    logger().attr("info")(py::str(archive_dir));
    if (!archive_dir.is_none()) {
      logger().attr("info")(text_format("New archive generated at: {}", archive_dir));
      // A registry that refuses the archive must not keep the browsers waiting for the end.
      try {
        py::object result_id = self.attr("archives").attr("add_archive")(archive_dir);
        self.attr("res_uuid") = result_id;
        logger().attr("info")(text_format("Result id is {}", result_id));
        ret["result_id"] = result_id;
      } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        logger().attr("error")(text_format("Could not register the archive {}", archive_dir),
                               py::arg("exc_info") = e.value());
      }
    }
  }
  py::object sending = emit(self, "terminate", ret);
  co_await sending;
  self.attr("reportclient").attr("close")();
  co_return py::none();
}

Task print_section(py::object self, py::object section) {
  py::object parsed = self.attr("section_handler").attr("parse_section")(section);
  py::dict broadcast = message("section");
  broadcast["data"] = parsed;
  py::object sending = emit(self, "liveview", broadcast);
  co_await sending;

  // An error record has neither "event" nor "id": it stops no tail.
  py::object event = lenient_get(parsed, "event");
  if (py::isinstance<py::str>(event) && truthy(event.attr("startswith")("stop"))) {
    py::object id = lenient_get(parsed, "id");
    py::object per_section =
        get(self.attr("tailing_records"), "section_log", py::dict()).attr("get")(id);
    if (!per_section.is_none())
      for (py::handle record : per_section.attr("values")()) {
        record["stop_tailing"] = true;
        record["data"] = parsed;
      }
  }

  // The end of the run is read from the reporter's own event, so that a malformed last event
  // still ends the run.
  if (equals_text(lenient_get(section, "event"), "stop_testsuite")) {
    py::object ending = end_of_run(self);
    co_await ending;
  }
  co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// Tail bookkeeping

void start_tailing(py::object self, py::object sid, py::object name, py::object event_name) {
  py::object records = self.attr("tailing_records");
  py::object per_name =
      records.attr("setdefault")(event_name, py::dict()).attr("setdefault")(name, py::dict());
  py::dict record;
  record["stop_tailing"] = false;
  per_name[sid] = record;
}

py::object check_stop(py::object self, py::object sid, py::object name, py::object event_name) {
  py::object branch = self.attr("tailing_records").attr("get")(event_name, py::dict());
  py::object per_name = branch.attr("get")(name, py::dict());
  if (!truthy(per_name)) return py::bool_(false);
  int has = PySequence_Contains(per_name.ptr(), sid.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) return py::bool_(false);
  py::object record = per_name[sid];
  py::object stop = record[py::str("stop_tailing")];
  if (!stop.equal(py::bool_(true))) return py::bool_(false);
  return per_name.attr("pop")(sid);
}

Task stop_tailing(py::object self, py::object sid, py::object msg) {
  // A stop that names no tail of this session is dropped without a word.
  try {
    py::object data = get(msg, "data");
    if (truthy(data)) {
      py::object record =
          self.attr("tailing_records")[data[py::str("event_name")]][data[py::str("name")]][sid];
      record[py::str("stop_tailing")] = true;
    }
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
  }
  co_return py::none();
}

// Works out where a tail of `name` begins (from byte `start_bytes` when `from_offset`), and
// sends "tail_start". A failure is logged; the start is None when it could not be worked out,
// and `why` then says why.
struct TailStartResult {
  py::object start = py::none();
  py::object why = py::none();
};

Task find_tail_start(py::object self, py::object sid, py::object name, bool from_offset,
                     py::object start_bytes, std::shared_ptr<TailStartResult> out) {
  try {
    if (path_in_run_dir(self, name).is_none()) {
      out->why = text_format("Cannot tail {}: it lies outside the run directory.", name);
      co_return py::none();
    }
    py::object handler = self.attr("runinfo_handler");
    py::object working =
        from_offset ? handler.attr("get_tail_start")(name, py::arg("start_bytes") = start_bytes)
                    : handler.attr("get_tail_start")(name);
    bool nothing_after_start = false;
    try {
      out->start = co_await working;
    } catch (py::error_already_set& e) {
      if (!from_offset || !e.matches(PyExc_KeyError)) throw;
      nothing_after_start = true;
    }
    if (nothing_after_start) {
      // A section that has just started has logged nothing yet: its tail begins at its start.
      py::dict start;
      start["start_line"] = 0;
      start["start_bytes"] = start_bytes;
      start["section_start_bytes"] = start_bytes;
      out->start = start;
    }
    py::dict reply = message("tail_start");
    reply["data"] = out->start;
    reply["filename"] = name;
    py::object sending = emit(self, "liveview", reply, sid);
    co_await sending;
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().attr("debug")(formatted_traceback(e));
    if (out->start.is_none()) out->why = tail_failure(name, e);
  }
  co_return py::none();
}

// Iterates `runinfo_handler.tailing_file(name, start_bytes=...)`, calling `on_batch(batch)`
// for each batch; `on_batch` returns false to stop. The file tail is closed however the loop
// ends, so its `tail` process ends with it. Returns None, or the failure that ended the tail
// (the argument its end of iteration carries).
using BatchStep = std::function<Task(py::object batch)>;

Task follow(py::object self, py::object name, py::object start_bytes, BatchStep on_batch) {
  py::object tail = self.attr("runinfo_handler")
                        .attr("tailing_file")(name, py::arg("start_bytes") = start_bytes)
                        .attr("__aiter__")();
  bool exhausted = false;
  py::object ended = py::none();
  std::optional<py::error_already_set> failure;
  try {
    for (;;) {
      py::object next = tail.attr("__anext__")();
      py::object batch;
      try {
        batch = co_await next;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
        exhausted = true;
        py::tuple args = py::getattr(e.value(), "args", py::tuple());
        if (args.size() == 1 && py::isinstance(args[0], py::handle(PyExc_Exception)))
          ended = args[0];
      }
      if (exhausted) break;
      py::object step = on_batch(batch);
      py::object go_on = co_await step;
      if (!truthy(go_on)) break;
    }
  } catch (py::error_already_set& e) {
    failure = e;
  }
  if (!exhausted) {
    py::object closing = tail.attr("aclose")();
    co_await closing;
  }
  if (failure) throw *failure;
  co_return ended;
}

// A tail that a failure ended (a line that does not decode) says so to its browser, in the
// live view's error reply, and in one line of the log; both name the file.
Task tail_ended(py::object self, py::object sid, const char* cmd, py::object name,
                py::object failure) {
  py::str text = text_format("Cannot tail {}: {}.", name, failure);
  logger().attr("debug")(text);
  py::dict reply = message("error");
  reply["received_cmd"] = cmd;
  reply["data"] = text_format("Encounter exception while handling cmd {}. ", py::str(cmd)) + text;
  py::object sending = emit(self, "liveview", reply, sid);
  co_await sending;
  co_return py::none();
}

// Tail of a task log ("tasklog") or any run file ("readfile").
Task tail_file(py::object self, py::object sid, py::object msg, const char* event_name,
               const char* name_key) {
  py::object name = has_key(msg, "data") ? py::object(msg[py::str("data")])
                                         : py::object(py::str(kDefaultTaskLog));
  py::str event(event_name);
  py::object key = job_key(event_name, name);
  py::object replaced;
  if (!hold_session_task(self, sid, key, replaced)) co_return py::none();
  std::optional<py::error_already_set> failure;
  try {
    py::object replacing = replace_job(replaced);
    co_await replacing;
    // Registered before the file is touched, so that a stop that comes meanwhile counts.
    self.attr("_start_tailing")(sid, name, event);
    auto start = std::make_shared<TailStartResult>();
    py::object finding = find_tail_start(self, sid, name, false, py::none(), start);
    co_await finding;
    if (start->start.is_none()) refuse(PyExc_FileNotFoundError, start->why);
    py::str batch_cmd(event_name);
    py::str key(name_key);
    BatchStep step = [self, sid, name, event, batch_cmd, key](py::object batch) -> Task {
      return [](py::object self, py::object sid, py::object name, py::object event,
                py::object batch_cmd, py::object key, py::object batch) -> Task {
        if (truthy(self.attr("_check_stop")(sid, name, event))) co_return py::bool_(false);
        py::dict reply;
        reply["cmd"] = batch_cmd;
        reply["data"] = batch;
        reply[key] = name;
        py::object sending = emit(self, "liveview", reply, sid);
        co_await sending;
        co_return py::bool_(true);
      }(self, sid, name, event, batch_cmd, key, batch);
    };
    py::object following = follow(self, name, start->start[py::str("start_bytes")], step);
    py::object ended = co_await following;
    if (!ended.is_none()) {
      py::object telling = tail_ended(self, sid, event_name, name, ended);
      co_await telling;
    }
  } catch (py::error_already_set& e) {
    failure = e;
  }
  release_session_task(self, sid, key);
  if (failure) throw *failure;
  co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// Section logs

// The file handler's own page reads, as the archive module built them: a run-info handler
// whose read is one of them reads the section's log from what was opened here.
struct OwnReads {
  PyObject* lines = nullptr;  // FileHandler.read_lines
  PyObject* bytes = nullptr;  // FileHandler.read_bytes
} own_reads;

[[noreturn]] void refuse_missing(py::handle filename) {
  py::object exc =
      glue::builtin("FileNotFoundError")(2, "No such file in the run directory", py::str(filename));
  PyErr_SetObject(PyExc_FileNotFoundError, exc.ptr());
  throw py::error_already_set();
}

// The section's log is read through the run-info handler, given the text of the path in the
// run directory. When the handler's read is the file handler's own, the log is opened here
// once (check and open in one step) and that read given the descriptor, which is closed here;
// any other read gets the path, once it is known to lie inside the run directory.
Task read_section_once(py::object self, py::object sid, py::object section, py::object section_id,
                       py::object filename) {
  if (filename.is_none())
    refuse(PyExc_Exception, text_format("Logs file of section {} is not provided.", section_id));
  py::object file_path = py::str(
      glue::mod("pathlib").attr("Path")(self.attr("runinfo_dir")).attr("__truediv__")(filename));
  const bool paged = has_key(section, "limit") || has_key(section, "offset");
  py::object handler = self.attr("runinfo_handler");
  py::object read = paged ? handler.attr("read_lines") : handler.attr("read_bytes");
  paths::OwnedFd opened;
  py::object source = file_path;
  if (glue::is_bound(read, handler.ptr(), paged ? own_reads.lines : own_reads.bytes)) {
    opened = open_in_run_dir(self, filename);
    if (!opened) refuse_missing(filename);
    source = py::int_(opened.get());
  } else if (path_in_run_dir(self, filename).is_none()) {
    refuse_missing(filename);
  }
  py::dict payload = message("section_log");
  payload["section_id"] = section_id;
  payload["status"] = section[py::str("result")];
  py::object page;
  try {
    if (paged) {
      py::object limit = get(section, "limit", py::int_(20));
      py::object offset = get(section, "offset", py::int_(0));
      py::object reading = read(source, py::arg("log_start") = get(section, "log_start"),
                                py::arg("log_size") = get(section, "log_size"),
                                py::arg("offset") = offset, py::arg("limit") = limit);
      page = co_await reading;
      payload["data"] = page[py::str("file_content")];
      payload["offset"] = offset;
      payload["limit"] = limit;
    } else {
      py::object reading = read(source, py::arg("log_start") = get(section, "log_start"),
                                py::arg("log_size") = get(section, "log_size"));
      page = co_await reading;
      payload["data"] = page[py::str("file_content")];
    }
  } catch (py::error_already_set& e) {
    // An error of reading the descriptor names the file, as a read by its name would.
    if (opened) torvane::paths::name_the_path(e, source, file_path);
    throw;
  }
  py::object sending = emit(self, "liveview", payload, sid);
  co_await sending;
  co_return py::none();
}

// Holds the section that the tail ends with: the request's, or the stop event's record.
struct SectionHolder {
  py::object section;
};

Task section_log(py::object self, py::object sid, py::object msg) {
  // A request without its section fails here, in words the browser can act on, rather than
  // as an AttributeError of the first look-up into it. One without a "result" goes on: it is
  // read where the section's result is needed (a KeyError there).
  if (!has_key(msg, "data"))
    refuse(PyExc_ValueError, py::str("The message has no data: the section to read."));
  if (!is_mapping(msg[py::str("data")]))
    refuse(PyExc_TypeError, text_format("The message's data is not a section mapping but {}.",
                                        type_name(msg[py::str("data")])));
  auto held = std::make_shared<SectionHolder>();
  held->section = get(msg, "data");
  py::object section_id = py::str(get(held->section, "id"));
  py::object filename = get(held->section, "log_file");
  const bool running = equals_text(get(held->section, "result"), "running") ||
                       get(held->section, "stop_time").is_none();
  const bool paged = has_key(held->section, "limit") || has_key(held->section, "offset");
  if (running && !paged) {
    py::str event("section_log");
    py::object key = job_key("section_log", section_id);
    py::object replaced;
    if (!hold_session_task(self, sid, key, replaced)) co_return py::none();
    std::optional<py::error_already_set> failure;
    bool stopped = false;  // by a failure, which the browser has been told
    try {
      py::object replacing = replace_job(replaced);
      co_await replacing;
      self.attr("_start_tailing")(sid, section_id, event);
      auto start = std::make_shared<TailStartResult>();
      py::object finding =
          find_tail_start(self, sid, filename, true, get(held->section, "log_start"), start);
      co_await finding;
      if (start->start.is_none()) refuse(PyExc_FileNotFoundError, start->why);
      BatchStep step = [self, sid, section_id, event, held](py::object batch) -> Task {
        return [](py::object self, py::object sid, py::object section_id, py::object event,
                  std::shared_ptr<SectionHolder> held, py::object batch) -> Task {
          py::object stop = self.attr("_check_stop")(sid, section_id, event);
          if (truthy(stop)) {
            if (py::isinstance<py::dict>(stop)) {
              py::object data = get(stop, "data");
              if (truthy(data)) held->section = data;
            }
            co_return py::bool_(false);
          }
          py::dict reply = message("section_log");
          reply["data"] = batch;
          reply["section_id"] = section_id;
          reply["status"] = "running";
          py::object sending = emit(self, "liveview", reply, sid);
          co_await sending;
          co_return py::bool_(true);
        }(self, sid, section_id, event, held, batch);
      };
      py::object following = follow(self, filename, start->start[py::str("start_bytes")], step);
      py::object ended = co_await following;
      if (!ended.is_none()) {
        stopped = true;
        py::object telling = tail_ended(self, sid, "section_log", filename, ended);
        co_await telling;
      }
    } catch (py::error_already_set& e) {
      failure = e;
    }
    release_session_task(self, sid, key);
    if (failure) throw *failure;
    if (stopped) co_return py::none();
    // Still running: the browser stopped the tail, or the tail ended on its own.
    if (equals_text(held->section[py::str("result")], "running")) co_return py::none();
  }
  py::object reading = read_section_once(self, sid, held->section, section_id, filename);
  co_await reading;
  co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// Listing and test suite

// Worker thread: the run directory's listing. The walk makes a status call for every entry of
// the tree, which on a large run directory takes long enough to stall every browser if it ran
// on the loop; its coroutine touches nothing of the loop, so it runs to its end here.
py::object list_run_dir(py::object handler) {
  return glue::module_attr(kModule, "asyncio").attr("run")(handler.attr("listdir")());
}

Task files(py::object self, py::object sid, py::object) {
  py::object key = job_key("files", py::none());
  py::object replaced;
  if (!hold_session_task(self, sid, key, replaced)) co_return py::none();
  std::optional<py::error_already_set> failure;
  try {
    py::object replacing = replace_job(replaced);
    co_await replacing;
    for (;;) {
      py::object client = py::getattr(self, "reportclient", py::none());
      if (client.is_none() || !truthy(py::getattr(client, "_socket", py::none()))) break;
      py::object listing = glue::module_attr(kModule, "asyncio")
                               .attr("get_running_loop")()
                               .attr("run_in_executor")(py::none(), py::cpp_function(&list_run_dir),
                                                        self.attr("runinfo_handler"));
      py::object entries = co_await listing;
      py::dict reply = message("files");
      reply["data"] = entries;
      py::object sending = emit(self, "liveview", reply, sid);
      co_await sending;
      py::object pause = glue::module_attr(kModule, "asyncio")
                             .attr("sleep")(glue::module_attr(kModule, "FILES_REFRESH_SECONDS"));
      co_await pause;
    }
  } catch (py::error_already_set& e) {
    failure = e;
  }
  release_session_task(self, sid, key);
  if (failure) throw *failure;
  co_return py::none();
}

Task get_testsuite_impl(py::object self) {
  py::object loop = glue::module_attr(kModule, "asyncio").attr("get_running_loop")();
  py::object fetching = loop.attr("run_in_executor")(
      py::none(), glue::module_attr(kModule, "Explorer"), self.attr("reportclient"));
  py::object testsuite = co_await fetching;
  py::object walking = loop.attr("run_in_executor")(
      py::none(), self.attr("section_handler").attr("parse_testsuite"), testsuite);
  py::object sections = co_await walking;
  co_return sections;
}

Task get_testsuite(py::object self, py::object sid, py::object) {
  py::object fetching = self.attr("get_testsuite_impl")();
  py::object sections = co_await fetching;
  py::dict data;
  data["event"] = "get_testsuite";
  data["sections"] = sections;
  py::dict reply = message("get_testsuite");
  reply["data"] = data;
  py::object sending = emit(self, "liveview", reply, sid);
  co_await sending;
  co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

constexpr const char* kCommands[] = {"tasklog",  "section_log",   "files",
                                     "readfile", "get_testsuite", "stop_tailing"};

Task liveview(py::object self, py::object sid, py::object msg) {
  // A payload that is not a mapping has no cmd to answer for; it is answered all the same, in
  // one line, rather than left to fail in the socket.io library's task with nobody told.
  if (!is_mapping(msg)) {
    py::str text =
        text_format("A liveview message is a mapping with a cmd, not {}.", type_name(msg));
    logger().attr("debug")(text);
    py::dict reply = message("error");
    reply["data"] = text;
    py::object sending = emit(self, "liveview", reply, sid);
    co_await sending;
    co_return py::none();
  }
  py::object cmd = py::none();
  std::optional<py::error_already_set> failure;
  try {
    cmd = get(msg, "cmd");
    if (!truthy(cmd)) {
      logger().attr("debug")("No cmd provided.");
      py::dict reply = message("error");
      reply["data"] = "No cmd provided.";
      py::object sending = emit(self, "liveview", reply, sid);
      co_await sending;
    } else {
      const char* matched = nullptr;
      if (py::isinstance<py::str>(cmd))
        for (const char* name : kCommands)
          if (cmd.equal(py::str(name))) {
            matched = name;
            break;
          }
      if (matched) {
        py::object handling = self.attr(("liveview_" + std::string(matched)).c_str())(sid, msg);
        co_await handling;
      } else {
        py::str text = text_format("cmd {} is not supported.", cmd);
        logger().attr("debug")(text);
        py::dict reply = message("error");
        reply["data"] = text;
        py::object sending = emit(self, "liveview", reply, sid);
        co_await sending;
      }
    }
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    failure = e;
  }
  if (failure) {
    py::str text = text_format("Encounter exception while handling cmd {}.", cmd);
    logger().attr("debug")(text);
    logger().attr("debug")(formatted_traceback(*failure));
    py::dict reply = message("error");
    reply["received_cmd"] = cmd;
    reply["data"] = text + py::str(" ") + py::str(failure->value());
    py::object sending = emit(self, "liveview", reply, sid);
    co_await sending;
  }
  co_return py::none();
}

}  // namespace

GLUE_MODULE(_liveview_core, m) {
  glue::init(m);
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("logging") = py::module_::import("logging");
  // Only a live view builds a socket.io server, talks to the job's reporter and turns its
  // events into sections; the viewer of an archive starts without these imports.
  // Looking for the package's own module would import the parser package for nothing.
  glue::lazy_imports(
      m, {{"socketio", "socketio", "", true},
          {"LiveSocketServer", "torvane.log.commands.live_socket", "LiveSocketServer", false},
          {"ReportClient", "torvane.reporter", "ReportClient", true},
          {"Explorer", "torvane.reporter", "Explorer", true},
          {"SectionHandler", "torvane.log.commands.parser.live", "SectionHandler", false}});
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("web") = py::module_::import("aiohttp.web");
  py::module_ archive = py::module_::import("torvane.log.commands.archive");
  m.attr("RunInfoFileHandler") = archive.attr("RunInfoFileHandler");
  py::object handler_dict = archive.attr("FileHandler").attr("__dict__");
  own_reads.lines = py::object(handler_dict["read_lines"]).release().ptr();
  own_reads.bytes = py::object(handler_dict["read_bytes"]).release().ptr();
  m.attr("cfg") = py::module_::import("torvane.configuration").attr("configuration");
  m.attr("logger") = glue::mod("logging").attr("getLogger")(kModule);
  // The end-of-run wait for the job's archive: tries, and the pause after each miss (seconds).
  m.attr("ARCHIVE_SEARCH_TRIES") = 90;
  m.attr("ARCHIVE_SEARCH_PAUSE") = 1;
  // How often a browser's listing of the run directory is sent again (seconds).
  m.attr("FILES_REFRESH_SECONDS") = 10;

  // aiohttp discourages subclassing its Application with a DeprecationWarning; deriving from it
  // is this class's design, so the warning is silenced for this one class creation.
  py::object warnings = py::module_::import("warnings");
  py::object catcher = warnings.attr("catch_warnings")();
  catcher.attr("__enter__")();
  try {
    warnings.attr("filterwarnings")("ignore", py::arg("message") = "Inheritance class",
                                    py::arg("category") = glue::builtin("DeprecationWarning"));
    glue::ClassBuilder b(m, "LiveViewSIO", py::make_tuple(m.attr("web").attr("Application")));
    auto ref = b.ref();
    b.doc(
        "The live view of a running job: a socket.io server on \"/liveview\" carried by the "
        "viewer's aiohttp application.");
    b.def(
        "__init__",
        [ref](py::object self, py::object runinfo_dir, py::object keep_alive, py::kwargs kwargs) {
          init(ref->get(), self, runinfo_dir, keep_alive, kwargs);
        },
        py::arg("runinfo_dir") = py::none(), py::arg("keep_alive") = false);
    auto handler = [&b](const char* name, auto fn) {
      b.def_coroutine(
          name,
          [fn](py::object self, py::object sid, py::object msg) -> py::object {
            return fn(self, sid, msg);
          },
          py::arg("sid"), py::arg("message"));
    };
    handler("liveview_tasklog", [](py::object self, py::object sid, py::object msg) {
      return tail_file(self, sid, msg, "tasklog", "task_name");
    });
    b.def_coroutine(
        "unsubscribe_and_disconnect",
        [](py::object self, py::object app) -> py::object {
          return unsubscribe_and_disconnect(self, app);
        },
        py::arg("app"));
    b.def_coroutine(
        "connect_and_subscribe",
        [](py::object self, py::object app) -> py::object {
          return connect_and_subscribe(self, app);
        },
        py::arg("app"));
    b.def_coroutine(
        "print_section",
        [](py::object self, py::object section) -> py::object {
          return print_section(self, section);
        },
        py::arg("section"));
    handler("liveview_section_log", [](py::object self, py::object sid, py::object msg) {
      return section_log(self, sid, msg);
    });
    handler("liveview_files",
            [](py::object self, py::object sid, py::object msg) { return files(self, sid, msg); });
    handler("liveview_readfile", [](py::object self, py::object sid, py::object msg) {
      return tail_file(self, sid, msg, "readfile", "filename");
    });
    b.def("_start_tailing", &start_tailing, py::arg("sid"), py::arg("name"), py::arg("event_name"));
    handler("liveview_stop_tailing", [](py::object self, py::object sid, py::object msg) {
      return stop_tailing(self, sid, msg);
    });
    b.def("_check_stop", &check_stop, py::arg("sid"), py::arg("name"), py::arg("event_name"));
    b.def_coroutine("get_testsuite_impl",
                    [](py::object self) -> py::object { return get_testsuite_impl(self); });
    handler("liveview_get_testsuite", [](py::object self, py::object sid, py::object msg) {
      return get_testsuite(self, sid, msg);
    });
    handler("liveview", [](py::object self, py::object sid, py::object msg) {
      return liveview(self, sid, msg);
    });
    b.def_coroutine(
        "disconnect_request",
        [](py::object self, py::object sid) -> py::object { return disconnect_request(self, sid); },
        py::arg("sid"));
    b.def_coroutine(
        "connect",
        [](py::object self, py::object sid, py::object environ) -> py::object {
          return connect(self, sid, environ);
        },
        py::arg("sid"), py::arg("environ"));
    b.def("disconnect", &disconnect, py::arg("sid"));
    b.build();
  } catch (...) {
    catcher.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  catcher.attr("__exit__")(py::none(), py::none(), py::none());
}
