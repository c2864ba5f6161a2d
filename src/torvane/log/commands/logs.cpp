// torvane.log.commands.logs: the `logs` command of the framework's command-line tool, with its
// `view` subcommand (find the archive or run directory, bind the viewer's socket, log the URL,
// open the browser, report to drovet in live mode, serve) and the deprecated `list`.
#include <string>

#include "glue/calls.hpp"
#include "glue/glue.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "torvane.log.commands.logs";

// Module globals (standard modules, the configuration, the collaborators and the constants)
// are read at call time, so that tests and callers can replace them after import; as module
// attributes (glue::module_attr), since the module imports some of them on first use.
using glue::truthy;

void info(const py::object& msg) { glue::module_attr(kModule, "logger").attr("info")(msg); }

py::str percent(const char* tmpl, py::object value) {
  return py::str(py::str(tmpl).attr("__mod__")(value));
}

py::str join_words(py::handle words) { return py::str(" ").attr("join")(words); }

// The text of a line made of 80 hyphens between two line breaks.
std::string rule_line() { return "\n" + std::string(80, '-') + "\n"; }

// `description` of ViewSubcommand, formatted with BROWSER_ENV_VAR when the class is made.
constexpr const char* kViewDescription =
    "\nOpens Torvane generated archive zip files and host them through HTTP server.\n"
    "\n"
    "Behavior:\n"
    "    - List all archives stored in standard known archive locations in reverse \n"
    "      order on webpage.\n"
    "    - Click to view detail results of an archive.\n"
    "    - set environment variable $%s to your browser executable to force using\n"
    "      your provided browser\n"
    "    - if liveview is enabled, opens the lastest running job.\n"
    "\n"
    "Examples:\n"
    "    # opens the archive list page\n"
    "    $ torvane logs view\n"
    "\n"
    "    # opens the last generated archive file\n"
    "    $ torvane logs view --latest\n"
    "\n"
    "    # open a specific archive file\n"
    "    $ torvane logs view /path/to/archive.zip\n"
    "    ";

// No datagram is ever sent: connecting a UDP socket only asks the kernel which local address
// routes outwards. The address must be a public one: reserved ranges (documentation, private)
// may have routes of their own, or be blackholed, and then give the wrong answer or none.
constexpr const char* kOutwardProbeAddress = "8.8.8.8";

void view_init(py::object self, py::args args, py::kwargs kwargs, py::handle cls) {
  glue::super_attr(cls, self, "__init__")(*args, **kwargs);
  auto add = [&self](auto&&... a) {
    self.attr("parser").attr("add_argument")(std::forward<decltype(a)>(a)...);
  };
  py::object str_type = glue::builtin("str");
  py::object int_type = glue::builtin("int");
  add("archive", py::arg("metavar") = "[archive/runinfo_dir]", py::arg("nargs") = "?",
      py::arg("type") = str_type,
      py::arg("help") = "Archive zip file or runinfo directory to open and view. ");
  add("--latest", py::arg("action") = "store_true", py::arg("default") = false,
      py::arg("help") = "If provided, open last archive file, else, open result list page.");
  py::object cfg = glue::module_attr(kModule, "cfg");
  py::object host_default = cfg.attr("get")(glue::module_attr(kModule, "CFG_LOGS_SERVER_HOST"),
                                            glue::module_attr(kModule, "DEFAULT_LOGS_SERVER_HOST"));
  add("--host", py::arg("metavar") = "[host]", py::arg("type") = str_type,
      py::arg("default") = host_default,
      py::arg("help") = percent("Host interface to bind to.\nDefault to: %s",
                                glue::module_attr(kModule, "DEFAULT_LOGS_SERVER_HOST")));
  py::object port_default = cfg.attr("get")(glue::module_attr(kModule, "CFG_LOGS_SERVER_PORT"),
                                            glue::module_attr(kModule, "DEFAULT_LOGS_SERVER_PORT"));
  add("--port", py::arg("metavar") = "[port]", py::arg("type") = int_type,
      py::arg("default") = port_default,
      py::arg("help") = percent("Interface port to bind to.\n Default to: %s",
                                glue::module_attr(kModule, "DEFAULT_LOGS_SERVER_PORT")));
  add("--hostname", py::arg("metavar") = "[hostname]", py::arg("type") = str_type,
      py::arg("help") = "Displayed hostname for logviewer/liveview.");
  add("--displayed-url", py::arg("dest") = "displayed_url", py::arg("type") = str_type,
      py::arg("help") =
          "Displayed url for logviewer/liveview, for example, http://<hostname>:<port>");
  add("--reuse-port", py::arg("dest") = "reuse_port", py::arg("action") = "store_true",
      py::arg("default") = false,
      py::arg("help") = "Flag when set, reuses a TCL port in TIME_WAIT state");
  add("--no-browser", py::arg("dest") = "open_browser", py::arg("action") = "store_false",
      py::arg("default") = true,
      py::arg("help") = "Flag to turn off the default behavior of opening a new browser window.");
  add("--liveview", py::arg("action") = "store_true", py::arg("default") = false,
      py::arg("help") = "Flag to enable liveview.");
  add("--callback-url", py::arg("type") = str_type, py::arg("dest") = "callback_url",
      py::arg("help") = "Specify drovet callback url for jenkins run.");
  add("--callback-token", py::arg("type") = str_type, py::arg("dest") = "callback_token",
      py::arg("help") = "Specify drovet token for jenkins run.");
  add("--job-uid", py::arg("type") = str_type, py::arg("dest") = "job_uid", py::arg("default") = "",
      py::arg("help") = "Specify job_uid for drovet.");
  add("--keepalive", py::arg("action") = "store_true", py::arg("default") = false,
      py::arg("help") = "Keep log viewer server alive after the run finishes.");
}

py::object bind_listening_socket(py::object args, const py::object& host, const py::object& port) {
  py::object socket_mod = glue::module_attr(kModule, "socket");
  py::object sock = socket_mod.attr("socket")();
  try {
    if (truthy(args.attr("reuse_port")))
      sock.attr("setsockopt")(socket_mod.attr("SOL_SOCKET"), socket_mod.attr("SO_REUSEADDR"), 1);
    sock.attr("bind")(py::make_tuple(host, port));
    sock.attr("listen")();
  } catch (py::error_already_set&) {
    // The socket is ours until it listens: close it rather than leave it to the collector.
    sock.attr("close")();
    throw;
  }
  return sock;
}

// Said before the error for a search that found nothing, where the user sees it: the folders
// searched (those of the archive registry's search, the configured one included) and, for
// archives, how to give the viewer one. Should the folders not be known (a replaced registry),
// nothing is said. The texts stay Python texts: a folder name may hold bytes that are not UTF-8.
void log_searched_folders(bool liveview) {
  py::list folders;
  try {
    py::module_ registry = glue::mod("torvane.log.commands.archive_registry");
    const char* key = liveview ? "runinfo.directory" : "runinfo.archive";
    py::str folder(liveview ? "runinfo" : "archive");
    py::object login = registry.attr("getpass").attr("getuser")();
    py::object venv = registry.attr("VENV_PATH"), user = registry.attr("USER_ARCHIVES_DIRECTORY");
    folders.append(py::str(venv / py::str("users") / login / folder));
    folders.append(py::str(user / folder));
    py::object runner = registry.attr("cfg").attr("get")("oberan", py::dict());
    py::object configured = runner.attr("get")(key);
    if (truthy(configured)) folders.append(py::str(configured));
  } catch (py::error_already_set&) {
    return;
  }
  py::str text(liveview ? "Searched for run directories (holding reporter.sock), at any depth, "
                          "under:\n  {}"
                        : "Searched for *.zip files, at any depth, under:\n  {}\nPut a run's zip "
                          "file under one of them, or name it: torvane logs view path/to/run.zip");
  glue::module_attr(kModule, "logger")
      .attr("error")(text.attr("format")(py::str("\n  ").attr("join")(folders)));
}

// The live view's start-up connects to the job's reporter socket: a job that is not running
// fails that connection, with no socket (the job ended and removed it) or with one that refuses
// (the job died and left it behind). Said so, naming the run directory, in place of the bare
// connection error (kept as the cause); any other failure is left as it is.
void raise_if_job_not_running(const py::error_already_set& e, const py::object& server,
                              const py::object& run_dir) {
  const bool ended = e.matches(PyExc_FileNotFoundError);
  if (!ended && !e.matches(PyExc_ConnectionRefusedError)) return;
  // Only the reporter connection's failure: the client is made and did not connect.
  py::object client = py::getattr(server, "reportclient", py::none());
  if (client.is_none() || truthy(py::getattr(client, "_socket", py::none()))) return;
  py::str text(ended ? "The job of {} is not running: it has ended (it has no reporter socket)."
                     : "The job of {} is not running: its reporter socket was left behind and "
                       "refuses connections (the job was killed or crashed).");
  py::object error =
      py::reinterpret_borrow<py::object>(PyExc_Exception)(text.attr("format")(py::str(run_dir)));
  PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
  PyException_SetContext(error.ptr(), e.value().inc_ref().ptr());
  PyErr_SetObject(PyExc_Exception, error.ptr());
  throw py::error_already_set();
}

void view_run(py::object self, py::object args) {
  // The viewer's bounds come from the environment: a bad value stops it here, in one line,
  // before anything is started.
  {
    py::module_ settings = glue::mod("torvane.log.commands.settings");
    for (const char* bound : {"VIEWER_PARSE_MEMORY", "VIEWER_PARSE_SECONDS", "VIEWER_UNPACK_BYTES"})
      py::object value = settings.attr(bound);  // read: a bad value raises here
  }
  py::object latest = args.attr("latest");
  const bool liveview = truthy(args.attr("liveview"));

  py::object path = py::getattr(args, "archive", py::none());
  if (!truthy(path)) {
    py::list found = glue::module_attr(
        kModule, "find_all_archives")(py::arg("liveview") = args.attr("liveview"));
    if (found.empty()) {
      log_searched_folders(liveview);
      glue::raise(PyExc_Exception,
                  glue::format("No {} file was found.", liveview ? "runinfo" : "result archive"));
    }
    path = found[0];
  } else {
    latest = py::bool_(true);
  }

  py::object archive =
      glue::module_attr(kModule, "pathlib")
          .attr("Path")(glue::module_attr(kModule, "os").attr("path").attr("abspath")(path));
  if (!truthy(archive.attr("exists")())) {
    // The text goes to the exception as a Python str: a name with bytes that are not UTF-8
    // (surrogate escapes) must give this error, not an encoding error on the way.
    PyErr_SetObject(PyExc_FileNotFoundError, py::str(archive).ptr());
    throw py::error_already_set();
  }
  if (!liveview && !truthy(archive.attr("is_file")())) {
    py::str text(truthy(archive.attr("is_dir")())
                     ? "{} is a folder, not a result archive (a zip file); a running job's "
                       "folder is viewed with --liveview"
                     : "{} is not a result archive (a zip file)");
    PyErr_SetObject(PyExc_Exception, text.attr("format")(py::str(archive)).ptr());
    throw py::error_already_set();
  }

  info(percent("Logfile: %s", archive));

  py::object logging = glue::module_attr(kModule, "logging");
  logging.attr("getLogger")("aiohttp").attr("setLevel")(
      py::object(logging.attr("root").attr("level")) + py::int_(10));

  py::object host = py::str(args.attr("host"));
  py::object port = glue::builtin("int")(args.attr("port"));
  py::object sock = bind_listening_socket(args, host, port);

  py::object displayed_port = port;
  if (port.equal(py::int_(0))) {
    py::tuple name = sock.attr("getsockname")();
    displayed_port = name[name.size() - 1];
  }

  py::object url;
  py::object displayed_url = args.attr("displayed_url");
  if (truthy(displayed_url)) {
    url = displayed_url;
  } else {
    py::object hostname = args.attr("hostname");
    py::object displayed_hostname =
        truthy(hostname) ? hostname : self.attr("_guess_hostname")(host);
    url = py::str("http://%s:%d/")
              .attr("__mod__")(py::make_tuple(py::str(displayed_hostname), displayed_port));
  }

  info(percent("\nView at: \n    %s", url));
  info(py::str("\nPress Ctrl-C to exit"));
  info(py::str(rule_line()));

  if (liveview) {
    py::object server = glue::module_attr(kModule, "BrowseServer")(
        py::arg("runinfo_dir") = archive, py::arg("keep_alive") = args.attr("keepalive"));
    if (truthy(args.attr("open_browser"))) self.attr("_open_browser")(py::arg("url") = url);
    if (truthy(args.attr("callback_url"))) {
      // The method is looked up before its arguments are gathered, _guess_ip among them.
      py::object post = self.attr("_post_host_port_to_drovet");
      py::object ip = self.attr("_guess_ip")();
      post(ip, displayed_port, args.attr("callback_url"), args.attr("callback_token"),
           args.attr("job_uid"));
    }
    try {
      server.attr("serve")(py::arg("sock") = sock);
    } catch (py::error_already_set& e) {
      raise_if_job_not_running(e, server, archive);
      throw;
    }
    return;
  }

  py::object server = glue::module_attr(kModule, "BrowseServer")(
      py::arg("archive") = glue::module_attr(kModule, "Archive")(archive),
      py::arg("latest") = latest);
  if (truthy(args.attr("open_browser"))) self.attr("_open_browser")(py::arg("url") = url);
  server.attr("serve")(py::arg("sock") = sock);
  sock.attr("close")();
  info(py::str("Bye..."));
}

void post_host_port_to_drovet(py::object, py::object host, py::object port, py::object callback_url,
                              py::object callback_token, py::object job_uid) {
  py::dict headers;
  if (truthy(callback_token)) headers["authorization"] = callback_token;
  py::dict json_data;
  json_data["host"] = host;
  json_data["port"] = port;
  json_data["job_uid"] = job_uid;
  // Formatted as Python text: a job id with undecodable bytes is logged, not an encoding error.
  info(py::str("Post data back to drovet: {}").attr("format")(json_data));
  glue::module_attr(kModule, "requests")
      .attr("post")(callback_url, py::arg("json") = json_data, py::arg("headers") = headers,
                    py::arg("timeout") = 15);
}

py::object guess_ip(py::object) {
  py::object socket_mod = glue::module_attr(kModule, "socket");
  py::object s =
      socket_mod.attr("socket")(socket_mod.attr("AF_INET"), socket_mod.attr("SOCK_DGRAM"));
  py::object address;
  try {
    s.attr("connect")(py::make_tuple(kOutwardProbeAddress, 1));
    address = py::tuple(s.attr("getsockname")())[0];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      s.attr("close")();
      throw;
    }
    address = py::str("127.0.0.1");
  }
  s.attr("close")();
  return address;
}

py::object guess_hostname(py::object, py::object host) {
  if (glue::module_attr(kModule, "LOCALHOST_NAMES").contains(host)) return host;
  try {
    py::object socket_mod = glue::module_attr(kModule, "socket");
    py::object hostname = socket_mod.attr("getfqdn")(host);
    socket_mod.attr("gethostbyname")(hostname);
    return hostname;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return host;
}

void open_browser(py::object, py::object url) {
  py::object os = glue::module_attr(kModule, "os");
  py::object shutil = glue::module_attr(kModule, "shutil");
  py::object logger = glue::module_attr(kModule, "logger");
  py::object browser = os.attr("environ").attr("get")(
      glue::module_attr(kModule, "BROWSER_ENV_VAR"),
      glue::module_attr(kModule, "cfg")
          .attr("get")(glue::module_attr(kModule, "CFG_LOGS_BROWSER"), py::none()));

  py::object command = py::none();
  if (truthy(browser)) {
    command = glue::module_attr(kModule, "shlex").attr("split")(browser);
  } else if (py::str(glue::module_attr(kModule, "platform").attr("system")())
                 .attr("lower")()
                 .equal(py::str("darwin"))) {
    py::list one;
    one.append(glue::module_attr(kModule, "BROWSER_MACOS_DEFAULT"));
    command = one;
  } else if (!shutil.attr("which")(glue::module_attr(kModule, "WSL_BROWSER_DEFAULT")[py::int_(0)])
                  .is_none()) {
    // A new list: py::list(obj) would alias the constant itself.
    command = glue::builtin("list")(glue::module_attr(kModule, "WSL_BROWSER_DEFAULT"));
  } else {
    for (py::handle name : glue::module_attr(kModule, "KNOWN_LINUX_BROWSER_OPENER")) {
      if (truthy(shutil.attr("which")(name))) {
        command = glue::module_attr(kModule, "shlex").attr("split")(name);
        break;
      }
    }
    if (!command.is_none() && !truthy(os.attr("environ").attr("get")(
                                  glue::module_attr(kModule, "DISPLAY_ENV_VAR"), py::none()))) {
      logger.attr("warning")(
          "Cannot automatically start your browser: X-forwarding is not enabled for your "
          "session. \nNavigate to the above url manually in your preferred browser.");
      return;
    }
  }

  if (command.is_none() || !truthy(command)) {
    logger.attr("warning")(
        "Could not find browser executable to open the above url automatically. Refer to "
        "documentation for proper settings and customizations.\nFor now, navigate to the url "
        "manually in your preferred browser.");
    return;
  }
  command.attr("append")(url);
  logger.attr("debug")(percent("Opening browser: %s", join_words(command)));
  std::string failure;
  try {
    glue::module_attr(kModule, "subprocess").attr("Popen")(command);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = py::str(e.value()).cast<std::string>();
    logger.attr("error")(py::str("Failed to open your browser using command: ") +
                         join_words(command) + py::str(",\nCaught Exception: ") + py::str(failure));
  }
}

void list_run(py::object, py::object) {
  info(
      py::str("'torvane logs list' is deprecated. Please use 'torvane logs view' instead to view "
              "results"));
}

}  // namespace

GLUE_MODULE(logs, m) {
  glue::init(m);
  for (const char* name : {"os", "shlex", "socket", "shutil", "pathlib", "logging", "platform"})
    m.attr(name) = py::module_::import(name);
  // The drovet callback alone uses the HTTP client, and its import is a fifth of the viewer's
  // start-up: it is imported when `requests` is first read, by the callback or by whoever
  // replaces it.
  glue::lazy_modules(m, {{"requests", "requests"}});
  m.attr("subprocess") = py::module_::import("subprocess");

  py::module_ cli = py::module_::import("torvane.cli.base");
  m.attr("CommandWithSubcommands") = cli.attr("CommandWithSubcommands");
  m.attr("Subcommand") = cli.attr("Subcommand");
  m.attr("cfg") = py::module_::import("torvane.configuration").attr("configuration");

  m.attr("BrowseServer") =
      py::module_::import("torvane.log.commands.browse_server").attr("BrowseServer");
  m.attr("Archive") = py::module_::import("torvane.log.commands.archive").attr("Archive");
  m.attr("find_all_archives") =
      py::module_::import("torvane.log.commands.archive_registry").attr("find_all_archives");
  py::object LOGGING = py::module_::import("torvane.log.commands.settings").attr("LOGGING");
  m.attr("LOGGING") = LOGGING;

  // The upload subcommand is optional; whatever its import raises leaves it out, silently.
  bool internal = false;
  try {
    m.attr("UploadSubcommand") =
        py::module_::import("torvane.threnn.commands.upload").attr("UploadSubcommand");
    internal = true;
  } catch (py::error_already_set&) {
    if (py::hasattr(m, "UploadSubcommand")) py::delattr(m, "UploadSubcommand");
  }
  m.attr("INTERNAL") = py::bool_(internal);

  // `logging` alone does not load its `config` submodule; load it before using it.
  py::module_::import("logging.config").attr("dictConfig")(LOGGING);
  py::object logger = glue::mod("logging").attr("getLogger")(m.attr("__name__"));
  m.attr("logger") = logger;
  if (!truthy(
          LOGGING[py::str("loggers")][py::str("torvane.log.commands")].attr("get")("propagate"))) {
    py::object handler = glue::mod("logging").attr("StreamHandler")();
    handler.attr("setLevel")(glue::mod("logging").attr("INFO"));
    logger.attr("addHandler")(handler);
    m.attr("handler") = handler;
  }

  m.attr("CFG_LOGS_SERVER_HOST") = "logs.server.host";
  m.attr("CFG_LOGS_SERVER_PORT") = "logs.server.port";
  m.attr("CFG_LOGS_BROWSER") = "logs.browser";
  m.attr("DEFAULT_LOGS_SERVER_HOST") = "localhost";
  m.attr("DEFAULT_LOGS_SERVER_PORT") = py::int_(0);
  py::list openers;
  for (const char* name : {"sensible-browser", "xdg-open", "x-www-browser", "gnome-open"})
    openers.append(name);
  m.attr("KNOWN_LINUX_BROWSER_OPENER") = openers;
  py::list localhost_names;
  localhost_names.append("localhost");
  localhost_names.append("127.0.0.1");
  m.attr("LOCALHOST_NAMES") = localhost_names;
  m.attr("DISPLAY_ENV_VAR") = "DISPLAY";
  m.attr("BROWSER_ENV_VAR") = "BROWSER";
  m.attr("BROWSER_MACOS_DEFAULT") = "open";
  m.attr("WSL_BROWSER_DEFAULT") = m.attr("shlex").attr("split")("cmd.exe /C start");

  py::object subcommand = m.attr("Subcommand");
  py::object view_cls;
  {
    glue::ClassBuilder b(m, "ViewSubcommand", py::make_tuple(subcommand));
    auto ref = b.ref();
    b.attr("name", py::str("view"));
    b.attr("help", py::str("open and view log archives in browser"));
    b.attr("usage", py::str("{prog} [archive] [options]"));
    b.attr("description", percent(kViewDescription, m.attr("BROWSER_ENV_VAR")));
    b.def("__init__", [ref](py::object self, py::args args, py::kwargs kwargs) {
      view_init(self, args, kwargs, ref->get());
    });
    b.def("run", view_run, py::arg("args"));
    b.def("_post_host_port_to_drovet", post_host_port_to_drovet, py::arg("host"), py::arg("port"),
          py::arg("callback_url"), py::arg("callback_token"), py::arg("job_uid"));
    b.def("_guess_ip", guess_ip);
    b.def("_guess_hostname", guess_hostname, py::arg("host"));
    b.def("_open_browser", open_browser, py::arg("url"));
    view_cls = b.build();
    view_cls.attr("_open_browser").attr("__doc__") = "opens default web browser";
  }
  py::object list_cls;
  {
    glue::ClassBuilder b(m, "ListSubcommand", py::make_tuple(subcommand));
    b.attr("name", py::str("list"));
    b.attr("help", py::str("list all log archives"));
    b.attr("description",
           py::str("\nlist all archives stored in standard known archive locations.\n    "));
    b.def("run", list_run, py::arg("args"));
    list_cls = b.build();
  }
  {
    glue::ClassBuilder b(m, "LogsCommand", py::make_tuple(m.attr("CommandWithSubcommands")));
    b.attr("name", py::str("logs"));
    b.attr("help", py::str("command enabling log archive viewing in local browser"));
    py::list subcommands;
    subcommands.append(view_cls);
    subcommands.append(list_cls);
    if (internal) subcommands.append(m.attr("UploadSubcommand"));
    b.attr("SUBCOMMANDS", subcommands);
    b.attr("SUBCMDS_ENTRYPOINT", py::str(""));
    b.build();
  }
}
