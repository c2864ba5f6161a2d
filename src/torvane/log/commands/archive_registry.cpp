// torvane.log.commands.archive_registry: finding result archives and run directories on disk,
// and the registry that numbers archives and lists them page by page.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "glue/calls.hpp"
#include "glue/glue.hpp"
#include "torvane/log/commands/run_area.hpp"

namespace py = pybind11;
using glue::Task;

namespace {

constexpr const char* kModule = "torvane.log.commands.archive_registry";

// Module globals are read at call time (glue::global) so that tests (and the settings of a site)
// can replace them after import.
using glue::truthy;

// The module's `logger`, read at call time like the other globals.
py::object logger() { return glue::global(kModule, "logger"); }

// A name as os.fsdecode gives it (the file system's encoding, undecodable bytes escaped).
py::object fs_text(std::string_view name) {
  PyObject* o = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Path objects of the matches, made as pathlib's own glob makes them: each folder's path once,
// each entry as a child of it (Path._make_child_relpath, where the running pathlib has it;
// otherwise joinpath, which gives equal paths). Parsing every match from text again took
// longer than the search itself, and calling the method once per match still took a tenth of
// the search: where it is safe the children are made here the way that method makes them.
class MatchPaths {
 public:
  explicit MatchPaths(py::object root)
      : root_(std::move(root)),
        method_(py::hasattr(root_, "_make_child_relpath") ? "_make_child_relpath" : "joinpath"),
        direct_(pathlib_children(root_)) {}

  py::object path(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return child(root_, relative);
    const std::string_view folder = relative.substr(0, slash);
    if (folder != folder_name_) {
      folder_path_ = path(folder);
      folder_name_.assign(folder);
    }
    return child(folder_path_, relative.substr(slash + 1));
  }

 private:
  // True when children of `root` may be made exactly as Python 3.11's pathlib makes them in
  // _make_child_relpath: object.__new__ of the parent's class, then the slots _drv and _root
  // taken from the parent and _parts, the parent's parts plus the name. Only for that pathlib,
  // and only while the class uses those two methods of its own unchanged; otherwise the method
  // itself is called.
  static bool pathlib_children(const py::object& root) {
    if (PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000) return false;
    py::module_ pathlib = glue::mod("pathlib");
    py::object cls = py::type::of(root);
    py::object own_child = pathlib.attr("Path").attr("__dict__")["_make_child_relpath"];
    py::object own_parsed =
        pathlib.attr("PurePath").attr("__dict__")["_from_parsed_parts"].attr("__func__");
    py::object child = py::getattr(cls, "_make_child_relpath", py::none());
    py::object parsed = py::getattr(cls, "_from_parsed_parts", py::none());
    return child.is(own_child) && py::getattr(parsed, "__func__", py::none()).is(own_parsed) &&
           py::isinstance<py::list>(py::getattr(root, "_parts", py::none()));
  }

  py::object child(const py::object& parent, std::string_view name) {
    py::object text = fs_text(name);
    if (direct_) {
      // The parent's parts plus the name. The parent's list is the root's or one made here,
      // but Python code can reach either.
      py::list parent_parts = get(parent, parts_name_);
      py::object parts = glue::list_plus(parent_parts, text);
      auto* cls = reinterpret_cast<PyTypeObject*>(Py_TYPE(parent.ptr()));
      PyObject* made = PyBaseObject_Type.tp_new(cls, no_args_.ptr(), nullptr);
      if (!made) throw py::error_already_set();
      py::object path = py::reinterpret_steal<py::object>(made);
      set(path, drv_name_, get(parent, drv_name_));
      set(path, root_name_, get(parent, root_name_));
      set(path, parts_name_, parts);
      return path;
    }
    // A method call without a bound method or an argument tuple.
    PyObject* args[] = {parent.ptr(), text.ptr()};
    PyObject* made =
        PyObject_VectorcallMethod(method_.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }

  static py::object get(const py::object& obj, const py::str& name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  }

  static void set(const py::object& obj, const py::str& name, const py::object& value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }

  py::object root_;
  py::str method_;
  bool direct_;
  py::str drv_name_{"_drv"}, root_name_{"_root"}, parts_name_{"_parts"};
  py::tuple no_args_;
  std::string folder_name_;  // the folder of the previous match, whose path is kept
  py::object folder_path_;
};

// The native search gives what pathlib's glob of Python 3.11 gives. Other versions search in
// another order or test an exact name another way (3.13 yields a dangling link by its name, and
// visits a folder's sub-folders before their subtrees), so there their own pathlib searches.
constexpr bool kSearchMirrorsGlob = PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000;

// search() through the running pathlib's glob, with each match's time taken by os.stat as the
// native search takes it (the match's own time, or the time of the folder that holds it for an
// exact name; an errno where that call fails).
void glob_search(const py::object& root, const torvane::RunAreaPattern& pattern, py::list& matches,
                 std::vector<torvane::MatchTime>& times) {
  const std::string text = (pattern.suffix ? "**/*" : "**/") + pattern.name;
  py::object stat = glue::mod("os").attr("stat");
  for (py::handle found : root.attr("glob")(py::str(text))) {
    py::object path = py::reinterpret_borrow<py::object>(found);
    matches.append(path);
    torvane::MatchTime time;
    try {
      time.mtime =
          stat(pattern.suffix ? path : path.attr("parent")).attr("st_mtime").cast<double>();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      py::object err = py::getattr(e.value(), "errno", py::none());
      time.error = py::isinstance<py::int_>(err) ? err.cast<int>() : EIO;
    }
    times.push_back(time);
  }
}

// root.glob("**/*.zip") or root.glob("**/reporter.sock"), appended to `matches`: the same
// paths in the same order, searched without the GIL. `times` gets each match's modification
// time, taken during the search, for the sort.
void search(const py::object& root, const torvane::RunAreaPattern& pattern, py::list& matches,
            std::vector<torvane::MatchTime>& times) {
  if (!kSearchMirrorsGlob) return glob_search(root, pattern, matches, times);
  const std::string root_name = glue::mod("os").attr("fsencode")(root).cast<std::string>();
  torvane::SearchResult found;
  {
    py::gil_scoped_release nogil;
    found = torvane::search_run_area(root_name, pattern);
  }
  if (found.error) {
    py::object exc =
        glue::builtin("OSError")(found.error, std::string(std::strerror(found.error)),
                                 glue::mod("os").attr("fsdecode")(py::bytes(found.failed_path)));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  MatchPaths paths(root);
  for (const std::string& rel : found.relative) matches.append(paths.path(rel));
  times.insert(times.end(), found.times.begin(), found.times.end());
}

py::list find_all_archives(py::object liveview, py::object reverse) {
  const bool live = truthy(liveview);
  const char* folder = live ? "runinfo" : "archive";
  const char* key = live ? "runinfo.directory" : "runinfo.archive";
  const torvane::RunAreaPattern pattern = live ? torvane::RunAreaPattern{"reporter.sock", false}
                                               : torvane::RunAreaPattern{".zip", true};

  py::object login = glue::global(kModule, "getpass").attr("getuser")();
  // The "/" operator itself (PyNumber_TrueDivide), so the right operand's __rtruediv__ takes
  // part as in Python.
  py::str folder_name(folder);
  py::object shared = glue::global(kModule, "VENV_PATH") / py::str("users") / login / folder_name;
  py::object user = glue::global(kModule, "USER_ARCHIVES_DIRECTORY") / folder_name;

  py::list matches;
  std::vector<torvane::MatchTime> times;
  for (py::object root : {shared, user}) {
    if (root.attr("exists")().cast<bool>()) search(root, pattern, matches, times);
  }
  py::object cfg = glue::global(kModule, "cfg");
  if (truthy(cfg.attr("get")("oberan", py::dict()).attr("get")(key))) {
    py::object configured =
        glue::global(kModule, "pathlib").attr("Path")(cfg.attr("get")("oberan").attr("get")(key));
    search(configured, pattern, matches, times);
  }

  if (matches.empty()) {
    // Formatted as Python text: a folder name with undecodable bytes is logged as it is.
    logger().attr("info")(py::str("No {} file was found under the following directories:\n{}\n{}")
                              .attr("format")(folder, py::str(shared), py::str(user)));
    return py::list();
  }
  if (live) {
    py::list parents;
    for (py::handle p : matches) parents.append(p.attr("parent"));
    matches = parents;
  }

  // The times were taken by the search (in live mode the run directory's own). A path that
  // vanished before its time was taken is dropped: listing the others matters more than one
  // run that was cleaned up meanwhile.
  const torvane::MtimeOrder order = torvane::order_by_mtime(times, truthy(reverse));
  if (order.error) {
    py::object exc = glue::builtin("OSError")(order.error, std::string(std::strerror(order.error)),
                                              matches[order.failed_index]);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  py::list sorted;
  for (size_t i : order.indices) sorted.append(matches[i]);
  return sorted;
}

std::string archive_id(long number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
  return "LOG" + digits;
}

py::object add_archive(py::object self, py::object archive) {
  py::dict rev = self.attr("rev_archive_lookup");
  if (rev.contains(archive)) return py::object(rev[archive]);
  py::str uuid(archive_id(self.attr("cur_index").cast<long>()));
  // Create first: when Archive() fails nothing is stored.
  py::object made = glue::global(kModule, "Archive")(archive);
  self.attr("archive_index")[uuid] = made;
  rev[archive] = uuid;
  self.attr("cur_index") = py::object(self.attr("cur_index")) + py::int_(1);
  return uuid;
}

void index_archives(py::object self) {
  py::object found = glue::global(kModule, "find_all_archives")(py::arg("reverse") = false);
  for (py::handle path : found) self.attr("add_archive")(path);
}

Task archive_exists(py::object self, py::object archive_uuid) {
  co_return py::bool_(self.attr("archive_index").attr("__contains__")(archive_uuid));
}

Task get_archive(py::object self, py::object archive_uuid) {
  co_return py::object(self.attr("archive_index")[archive_uuid]);
}

Task get_results(py::object self, py::object archive_uuid) {
  py::object archive = co_await self.attr("get_archive")(archive_uuid);
  co_await archive.attr("parse_archive")();
  co_return py::object(archive.attr("results"));
}

py::dict errored_entry(py::handle uuid, py::handle archive) {
  py::dict entry;
  entry["result_id"] = uuid;
  entry["archive_location"] = py::str(archive.attr("file"));
  entry["status"] = "errored";
  return entry;
}

Task get_archives(py::object self, py::object filters, py::object offset, py::object limit) {
  (void)filters;
  py::object index = self.attr("archive_index");
  py::list snapshot(glue::builtin("reversed")(py::list(index.attr("items")())));
  py::int_ count(py::len(snapshot));
  // islice gives the bounds their Python meaning: ValueError for a negative start or stop,
  // an empty page when the stop lies before the start.
  py::object stop = glue::builtin("min")(offset + limit, count);
  // A list of our own, whatever islice gives (a replaced one may give a list it keeps): the
  // parses below run Python code while the page is read by position.
  py::list page =
      glue::steal(PySequence_List(glue::global(kModule, "islice")(snapshot, offset, stop).ptr()));

  py::list parses;
  for (py::handle pair : page) parses.append(pair[py::int_(1)].attr("parse_archive")());
  // A parse that fails does not stop the others; its archive shows below as errored.
  py::list outcomes = co_await glue::global(kModule, "asyncio")
                          .attr("gather")(*parses, py::arg("return_exceptions") = true);

  py::list entries;
  py::handle base_exception(PyExc_BaseException);
  for (size_t i = 0; i < page.size(); ++i) {
    py::handle pair = page[i];
    py::object uuid = pair[py::int_(0)];
    py::object archive = pair[py::int_(1)];
    py::object results = archive.attr("results");
    // A parse that failed this time shows as errored, even when an earlier parse left a
    // reader behind: the list must not present a run it can no longer read as completed.
    const bool failed = py::isinstance(outcomes[i], base_exception);
    if (results.is_none() || failed) {
      entries.append(errored_entry(uuid, archive));
      continue;
    }
    // One run whose overview cannot be built is that run's errored entry, not a failed page.
    py::object overview;
    try {
      overview = results.attr("get_overview")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger().attr("debug")(py::str("Overview of {} failed").attr("format")(uuid),
                             py::arg("exc_info") = e.value());
    }
    if (!overview) {
      entries.append(errored_entry(uuid, archive));
      continue;
    }
    overview["result_id"] = uuid;
    // A run whose report could not be read, shown through its task log alone (the raw
    // reader's record), is not a clean run. One that a later report read keeps its status;
    // its overview names the report that could not be read either way.
    const bool unread = truthy(overview.attr("get")("unread_report")) &&
                        py::str("raw").equal(overview.attr("get")("result_format"));
    overview["status"] = unread ? "errored" : "completed";
    entries.append(overview);
  }
  py::dict out;
  out["count"] = py::len(index);
  out["results"] = entries;
  co_return out;
}

}  // namespace

GLUE_MODULE(archive_registry, m) {
  glue::init(m);
  m.attr("getpass") = py::module_::import("getpass");
  m.attr("logging") = py::module_::import("logging");
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("islice") = py::module_::import("itertools").attr("islice");
  m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
  m.attr("pathlib") = py::module_::import("pathlib");
  m.attr("Archive") = py::module_::import("torvane.log.commands.archive").attr("Archive");
  m.attr("cfg") = py::module_::import("torvane.configuration").attr("configuration");
  py::module_ settings = py::module_::import("torvane.log.commands.settings");
  m.attr("VENV_PATH") = settings.attr("VENV_PATH");
  m.attr("USER_ARCHIVES_DIRECTORY") = settings.attr("USER_ARCHIVES_DIRECTORY");
  m.attr("logger") = glue::mod("logging").attr("getLogger")(kModule);

  glue::ClassBuilder b(m, "ArchiveRegistry");
  b.def("__init__", [](py::object self) {
    self.attr("archive_index") = glue::global(kModule, "OrderedDict")();
    self.attr("rev_archive_lookup") = py::dict();
    self.attr("cur_index") = py::int_(1);
    self.attr("index_archives")();
  });
  b.def("index_archives", index_archives);
  b.def("add_archive", add_archive, py::arg("archive"));
  b.def_coroutine(
      "archive_exists",
      [](py::object self, py::object archive_uuid) { return archive_exists(self, archive_uuid); },
      py::arg("archive_uuid"));
  b.def_coroutine(
      "get_results",
      [](py::object self, py::object archive_uuid) { return get_results(self, archive_uuid); },
      py::arg("archive_uuid"));
  b.def_coroutine(
      "get_archive",
      [](py::object self, py::object archive_uuid) { return get_archive(self, archive_uuid); },
      py::arg("archive_uuid"));
  b.def_coroutine(
      "get_archives",
      [](py::object self, py::object filters, py::object offset, py::object limit) {
        return get_archives(self, filters, offset, limit);
      },
      py::arg("filters") = py::none(), py::arg("offset") = 0, py::arg("limit") = 10);
  py::object cls = b.build();
  cls.attr("archive_exists").attr("__doc__") = " Check to see if archive ID exists ";

  glue::def(m, "find_all_archives", find_all_archives, py::arg("liveview") = false,
            py::arg("reverse") = true);
}
