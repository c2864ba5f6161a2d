// The results model: BaseResultsParser (owner and index of a run's results record), LogSection
// (one section's log, paged by bytes or lines, with the device command executions found in it
// and, for Robot Framework runs, its Robot messages), Pattern and LogExecute.
//
// Byte and text work (reading lines, the execution-banner scan, execution ids) is plain C++ in
// section_text.cpp and runs with the GIL released; this file assembles the Python classes.
#include <Python.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glue/calls.hpp"
#include "glue/cpython.hpp"
#include "glue/fast_paths.hpp"
#include "glue/glue.hpp"
#include "section_text.hpp"

namespace base_reader {

namespace py = pybind11;
using glue::Task;

inline constexpr const char* kModule = "torvane.log.commands.parser._base_reader_core";
inline constexpr const char* kArchiveModule = "torvane.log.commands.archive";

// The texts of the three header patterns, exact, backslashes included.
inline constexpr const char* kPatternCommand =
    R"(^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command \'(?P<title>[\s\S]+?)\' \+\+\+$)";
inline constexpr const char* kPatternConfigPing =
    R"(^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$)";
inline constexpr const char* kPatternPingIp = R"(^Target IP address: (?P<ip>[\d\.]+)$)";

// The objects that this module put on its classes, kept for the life of the process. A native
// form stands in for one of them only while it is what a caller would reach.
struct Own {
  PyObject* has_line_prefix = nullptr;  // LogSection._has_line_prefix
  PyObject* get_time = nullptr;         // LogSection._get_time
  PyObject* child_execute = nullptr;    // the property LogSection.child_execute
  PyObject* execute_class = nullptr;    // LogExecute
  PyObject* execute_init = nullptr;     // LogExecute.__init__
  PyObject* format_type = nullptr;      // LogExecute._format_type
  PyObject* to_json = nullptr;          // LogExecute.to_json
  PyObject* pattern_class = nullptr;    // Pattern
  PyObject* pattern_command = nullptr;  // Pattern's three compiled patterns
  PyObject* pattern_config_ping = nullptr;
  PyObject* pattern_ping_ip = nullptr;
};
Own own;

// This module's name as a Python string, made once.
PyObject* module_name();
// A global of this module, read per call so that tests and callers can replace it.
py::object global(PyObject* name);

// --- results_model.cpp
py::str utf8_str(std::string_view s);
std::string_view utf8_of(py::handle s);
[[noreturn]] void throw_object(py::object exc);
void check_inside_archive(py::handle archive, py::handle path);
std::string fs_path(py::handle path);
void raise_read_status(const section_text::ReadStatus& st, py::handle path, int64_t start);
bool default_encoding_is_utf8();
py::object python_readlines(py::object path, py::object start, py::object hint);
py::object slice_of(py::handle start, py::handle stop);
int64_t as_int64(py::handle v);
bool equals(py::handle a, const char* text);
bool equals(py::handle a, py::handle text);
py::dict log_page(py::object count, py::object content);
py::object result_format(py::handle section);
py::str host_text(py::handle section);
Task archive_line_page(py::object archive, py::object logfile, py::object log_start,
                       py::object log_size, py::object offset, py::object limit);

bool section_has_line_prefix(py::object self, py::object line);
py::object section_get_time(py::object self, py::object line);
Task section_read_logs(py::object self, py::object offset, py::object limit);
Task section_read_log_lines(py::object self, py::object offset, py::object limit);
Task section_get_robot_log_content(py::object self, py::object offset, py::object limit);

// --- section_index.cpp
void parser_init(py::object self, py::object archive, py::object result_id, py::object uuid,
                 py::object store_results, py::object related_id, py::object component,
                 py::object branch, py::object created_by, py::object meta_info);
py::object parser_parse(py::object self);
py::object parser_prepare_sections(py::object self);
Task parser_parse_in_slices(py::object self);
py::object parser_get_section(py::object self, py::object section_uuid);
py::list parser_get_task_names(py::object self);
py::dict parser_get_overview(py::object self);
void section_init(py::object self, py::object archive, py::object section, py::object host,
                  py::object result_id);

// --- executions.cpp
Task scan_executions(py::object self);
Task section_all_executions(py::object self);
Task section_get_execution(py::object self, py::object execution_uuid);
py::object execute_init(PyObject* const* args, size_t nargs, PyObject* kwnames);
py::object execute_format_type(py::object self);
py::dict execute_to_json(py::handle self, py::handle keys);
Task execute_read_logs(py::object self);

// This module's name as a Python string, made once.
PyObject* module_name() {
  static PyObject* const name = PyUnicode_InternFromString(kModule);
  return name;
}

// A global of this module, read per call so that tests and callers can replace it.
py::object global(PyObject* name) { return glue::module_global(module_name(), name); }

namespace {

// What the class `cls` just built holds under `name` in its own dict, kept for the life of the
// process.
PyObject* kept(py::handle cls, const char* name) {
  return py::object(cls.attr("__dict__")[name]).release().ptr();
}

}  // namespace

py::str utf8_str(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string_view utf8_of(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string_view(p, static_cast<size_t>(n));
}

[[noreturn]] void throw_object(py::object exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// OSError(errno, strerror, filename): the interpreter picks the subclass (FileNotFoundError...).
[[noreturn]] void raise_os_error(int error_number, py::handle filename) {
  py::object exc =
      glue::mod("builtins")
          .attr("OSError")(error_number, glue::mod("os").attr("strerror")(error_number), filename);
  throw_object(exc);
}

// A section's log file comes from the archive: it is read only when, resolved (symlinks
// included), it lies inside the archive's directory. Anything else fails like a missing file,
// so a hostile report cannot make the viewer read /etc/passwd through "../../".
void check_inside_archive(py::handle archive, py::handle path) {
  py::object dir = archive.attr("dir");
  bool inside = false;
  if (!dir.is_none() && PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) > 0) {
    // Compared as Python text: paths may hold surrogate escapes that have no UTF-8 form.
    py::module_ os = glue::mod("os");
    py::object realpath = glue::mod("os.path").attr("realpath");
    py::object base = realpath(os.attr("fspath")(dir));
    py::object real = realpath(path);
    py::object sep = os.attr("sep");
    if (!base.attr("endswith")(sep).cast<bool>()) base = base + sep;
    inside = real.attr("startswith")(base).cast<bool>();
  }
  if (!inside) raise_os_error(ENOENT, path);
}

// The bytes that the operating system gets for a path (surrogate escapes undone).
std::string fs_path(py::handle path) {
  std::string bytes = glue::mod("os").attr("fsencode")(path).cast<std::string>();
  // open(2) would stop at a NUL and open another file than the one named.
  if (bytes.find('\0') != std::string::npos) glue::raise(PyExc_ValueError, "embedded null byte");
  return bytes;
}

// Raises what Python would for a failed read of `path`.
void raise_read_status(const section_text::ReadStatus& st, py::handle path, int64_t start) {
  using K = section_text::ReadStatus;
  switch (st.kind) {
    case K::kOk:
      return;
    case K::kOsError:
      raise_os_error(st.error_number, path);
    case K::kNegativeSeek:
      glue::raise(PyExc_ValueError, "negative seek position " + std::to_string(start));
    case K::kDecodeError: {
      // The codec itself words the error (reason, byte, position within the line).
      py::bytes(st.decode->object).attr("decode")("utf-8");
      glue::raise(PyExc_UnicodeError, "undecodable text in " + py::str(path).cast<std::string>());
    }
  }
}

// Text files are read in the platform's default encoding; the native reader speaks UTF-8.
bool default_encoding_is_utf8() {
  py::object enc = glue::mod("locale").attr("getpreferredencoding")(false);
  return glue::mod("codecs").attr("lookup")(enc).attr("name").cast<std::string>() == "utf-8";
}

// Other encodings: Python reads the lines (open, seek, readlines(hint)) in a worker thread.
py::object python_readlines(py::object path, py::object start, py::object hint) {
  py::object enc = glue::mod("locale").attr("getpreferredencoding")(false);
  py::object fn = py::cpp_function([path, start, hint, enc]() {
    py::object f =
        glue::mod("builtins")
            .attr("open")(path, "r", py::arg("encoding") = enc, py::arg("newline") = "\n");
    py::object lines;
    try {
      f.attr("seek")(start);
      lines = f.attr("readlines")(hint);
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    return lines;
  });
  return glue::run_in_executor(fn);
}

// slice(start, stop) with Python's own index rules.
py::object slice_of(py::handle start, py::handle stop) {
  PyObject* sl = PySlice_New(start.ptr(), stop.ptr(), nullptr);
  if (!sl) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sl);
}

int64_t as_int64(py::handle v) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  return x;
}

// ---------------------------------------------------------------------------------------------
// Line pages: the lines of a section from byte `log_start` with `log_size` as the size hint of
// readlines; the page is lines[offset:offset + limit] (all lines when both are None) and
// `count` the number of lines read. The native reader keeps only the page in memory.

struct PageJob {
  std::string path;
  int64_t start = 0, hint = 0;
  section_text::PageSink sink;
  section_text::ReadStatus status;
};

// The blocking step of a page read. Built outside the co_await expression: GCC destroys
// lambda temporaries of a co_await full-expression twice, which drops a shared_ptr capture
// early and frees the job under the suspended coroutine.
std::function<void()> read_page_job(std::shared_ptr<PageJob> job) {
  return [job] {
    job->status = section_text::read_lines(job->path, job->start, job->hint, job->sink);
  };
}

// The archive's line reads as its own class made them, for an archive that cannot say so
// itself: Archive.read_lines on the archive, and FileHandler.read_lines that it reads through,
// both as the archive module made them (taken from its classes when this module is first asked,
// and kept).
bool archive_module_line_reads(py::handle archive) {
  static PyObject* archive_read_lines = nullptr;
  static PyObject* handler_read_lines = nullptr;
  static PyObject* const archive_module = PyUnicode_InternFromString(kArchiveModule);
  py::object handler = glue::module_global(archive_module, TORVANE_NAME(FileHandler));
  if (!PyType_Check(handler.ptr())) return false;
  if (!archive_read_lines) {
    py::object archive_class = glue::module_global(archive_module, TORVANE_NAME(Archive));
    if (!PyType_Check(archive_class.ptr())) return false;
    archive_read_lines = Py_XNewRef(glue::cpython::type_lookup(
        reinterpret_cast<PyTypeObject*>(archive_class.ptr()), TORVANE_NAME(read_lines)));
    handler_read_lines = Py_XNewRef(glue::cpython::type_lookup(
        reinterpret_cast<PyTypeObject*>(handler.ptr()), TORVANE_NAME(read_lines)));
    if (!archive_read_lines || !handler_read_lines) return false;
  }
  if (glue::cpython::type_lookup(reinterpret_cast<PyTypeObject*>(handler.ptr()),
                                 TORVANE_NAME(read_lines)) != handler_read_lines)
    return false;
  return glue::is_own_method(archive, TORVANE_NAME(read_lines), archive_read_lines);
}

// True when the archive's read_lines is its own, whose page the native line page gives without
// holding the section's other lines in memory. The archive says so itself; an archive that
// cannot (a test double) reads through its own read_lines.
bool native_line_reads(py::handle archive) {
  if (!glue::fast_paths()) return false;
  py::object says = glue::optional_attr(archive, TORVANE_NAME(_native_line_reads));
  if (says) return glue::truthy(says());
  return archive_module_line_reads(archive);
}

py::dict log_page(py::object count, py::object content) {
  py::dict page;
  page["count"] = count;
  page["file_content"] = content;
  return page;
}

Task line_page(py::object archive, py::object logfile, py::object log_start, py::object log_size,
               py::object offset, py::object limit) {
  auto job = std::make_shared<PageJob>();
  check_inside_archive(archive, logfile);

  // The page bounds; an error of forming them (one of offset and limit None, an index that is
  // not an integer) is raised after the read, as readlines-then-slice would.
  bool keep_all = offset.is_none() && limit.is_none();
  py::object slice_error;
  Py_ssize_t first = 0, stop = 0;
  if (!keep_all) {
    try {
      py::object sl = slice_of(offset, offset + limit);
      Py_ssize_t step = 1;
      if (PySlice_Unpack(sl.ptr(), &first, &stop, &step) < 0) throw py::error_already_set();
    } catch (py::error_already_set& e) {
      slice_error = e.value();
    }
  }

  if (!default_encoding_is_utf8()) {
    py::list lines = co_await python_readlines(logfile, log_start, log_size);
    if (slice_error) throw_object(slice_error);
    py::object joined = py::str("").attr("join");
    if (keep_all) co_return log_page(py::int_(py::len(lines)), joined(lines));
    co_return log_page(py::int_(py::len(lines)), joined(lines[slice_of(offset, offset + limit)]));
  }

  job->path = fs_path(logfile);
  job->start = as_int64(log_start);
  job->hint = as_int64(log_size);
  job->sink.keep_all = keep_all;
  if (slice_error) {
    job->sink.first = job->sink.stop = 0;  // count only
  } else if (!keep_all && (first < 0 || stop < 0)) {
    // Negative indexes count from the end: count the lines first, then read the page.
    py::object counted = glue::run_blocking(read_page_job(job));
    co_await counted;
    raise_read_status(job->status, logfile, job->start);
    Py_ssize_t length = static_cast<Py_ssize_t>(job->sink.count);
    PySlice_AdjustIndices(length, &first, &stop, 1);
    job->sink = section_text::PageSink{};
  }
  if (!slice_error) {
    job->sink.first = first;
    job->sink.stop = stop;
  }
  py::object page_read = glue::run_blocking(read_page_job(job));
  co_await page_read;
  raise_read_status(job->status, logfile, job->start);
  if (slice_error) throw_object(slice_error);
  py::str content = utf8_str(job->sink.content);
  job->sink.content = std::string();
  co_return log_page(py::int_(job->sink.count), content);
}

// A page of lines of a section's log: the archive's read_lines, or the native page in its
// place. Either way the log file is checked to lie inside the archive first. An archive is
// asked for read_lines alone (it unpacks itself before it reads); the check then runs on a
// path that may not exist yet, which is sound because unpacking never creates symbolic links.
Task archive_line_page(py::object archive, py::object logfile, py::object log_start,
                       py::object log_size, py::object offset, py::object limit) {
  if (native_line_reads(archive)) {
    // In place of the archive's own read_lines, so its first step too: unpack unless unpacked
    // (extract_archive on an unpacked archive would still touch its marker file).
    if (!glue::truthy(archive.attr("_uncompressed"))) co_await archive.attr("extract_archive")();
    // The archive then reads through its file handler's read_lines as that stands now.
    if (native_line_reads(archive))
      co_return co_await line_page(archive, logfile, log_start, log_size, offset, limit);
  }
  check_inside_archive(archive, logfile);
  co_return co_await archive.attr("read_lines")(
      logfile, py::arg("offset") = offset, py::arg("limit") = limit,
      py::arg("log_start") = log_start, py::arg("log_size") = log_size);
}

// A host that is not text (a run without exec_host) is taken as the empty text, which every
// line contains: detection then rests on the piece count.
py::str host_text(py::handle self) {
  py::object host = self.attr("host");
  return PyUnicode_Check(host.ptr()) ? py::str(host) : py::str("");
}

bool section_has_line_prefix(py::object self, py::object line) {
  int found = PySequence_Contains(line.ptr(), host_text(self).ptr());
  if (found < 0) throw py::error_already_set();
  if (!found) return false;
  return py::len(line.attr("split")(": ")) > 4;
}

py::object section_get_time(py::object, py::object line) {
  try {
    py::object third = line.attr("split")(": ")[py::int_(2)];
    return third.attr("split")("T")[py::int_(1)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

[[noreturn]] void raise_no_logfile(py::handle self) {
  glue::raise(PyExc_Exception,
              glue::format("Section {} doesn't have a logfile.", self[py::str("id")]));
}

py::object result_format(py::handle self) {
  py::object results = self.attr("archive").attr("results").attr("results");
  return results.attr("get")("meta", py::dict()).attr("get")("result_format");
}

bool equals(py::handle a, const char* text) {
  int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equals(py::handle a, py::handle text) {
  int r = PyObject_RichCompareBool(a.ptr(), text.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

Task section_read_logs(py::object self, py::object offset, py::object limit) {
  if (equals(result_format(self), "robot"))
    co_return co_await self.attr("get_robot_log_content")(py::arg("offset") = offset,
                                                          py::arg("limit") = limit);
  py::object logfile = self.attr("logfile");
  if (!glue::truthy(logfile)) raise_no_logfile(self);
  py::object archive = self.attr("archive");
  check_inside_archive(archive, logfile);  // read_bytes unpacks the archive itself
  co_return co_await archive.attr("read_bytes")(logfile, self.attr("log_start"),
                                                self.attr("log_size"), py::arg("offset") = offset,
                                                py::arg("limit") = limit);
}

Task section_read_log_lines(py::object self, py::object offset, py::object limit) {
  py::object logfile = self.attr("logfile");
  if (!glue::truthy(logfile)) raise_no_logfile(self);
  co_return co_await archive_line_page(self.attr("archive"), logfile, self.attr("log_start"),
                                       self.attr("log_size"), offset, limit);
}

// Robot Framework messages of the section: (timestamp, level, text) of the selected messages.
py::list select_robot_messages(py::handle self, py::handle doc) {
  py::object data = self.attr("data");
  py::list content;
  py::object section_type = data[py::str("section_type")];
  py::object candidates = doc.attr("getroot")().attr("xpath")("suite/test/kw/msg");
  auto item = [](py::handle msg) {
    py::object attrib = msg.attr("attrib");
    return py::make_tuple(attrib[py::str("timestamp")], attrib[py::str("level")], msg.attr("text"));
  };
  if (equals(section_type, "testscript")) {
    for (py::handle msg : candidates) content.append(item(msg));
  } else if (equals(section_type, "testcase")) {
    py::object section_id;
    for (py::handle msg : candidates) {
      if (!section_id) section_id = data[py::str("section_id")];
      // A test without an id has no messages of its own, and takes none from the others.
      py::object test = msg.attr("getparent")().attr("getparent")();
      py::object test_id = test.attr("get")("id");
      if (!test_id.is_none() && test_id.equal(section_id)) content.append(item(msg));
    }
  } else if (equals(section_type, "testsection")) {
    // A keyword section's messages: those of the keyword of that name inside the Robot test
    // that the section's parent record stands for (the parent's section_id is the test's id).
    py::object parent =
        self.attr("archive").attr("results").attr("get_section")(data.attr("get")("parent_id"));
    if (!parent.is_none()) {
      py::object test_id = parent.attr("get")("section_id");
      py::object name;
      for (py::handle msg : candidates) {
        if (!name) name = data[py::str("section_name")];
        py::object kw = msg.attr("getparent")();
        py::object test = kw.attr("getparent")();
        if (py::object(kw.attr("get")("name")).equal(name) &&
            py::object(test.attr("get")("id")).equal(test_id))
          content.append(item(msg));
      }
    }
  }
  return content;
}

Task section_get_robot_log_content(py::object self, py::object offset, py::object limit) {
  py::object output =
      glue::mod("os.path").attr("join")(py::str(self.attr("archive").attr("dir")), "output.xml");
  py::object loop = glue::mod("asyncio").attr("get_event_loop")();
  py::object etree;
  try {
    etree = glue::mod("importlib").attr("import_module")("lxml.etree");
  } catch (py::error_already_set&) {
    // Whatever the import raises is logged, then passed on.
    global(TORVANE_NAME(logger))
        .attr("error")(
            "Optional package 'lxml' is not found. \n"
            "Install the lxml package (pip install lxml) to view Robot Framework results.");
    throw;
  }
  // Robot output comes from the archive: no entity expansion, no network access; nested as deep
  // as the reader reads it (RobotReader.get_root).
  py::object parser =
      etree.attr("XMLParser")(py::arg("resolve_entities") = false, py::arg("no_network") = true,
                              py::arg("huge_tree") = true);
  py::object parse = glue::mod("functools")
                         .attr("partial")(etree.attr("parse"), output, py::arg("parser") = parser);
  py::object pool = glue::mod("concurrent.futures").attr("ThreadPoolExecutor")();
  py::object doc;
  try {
    doc = co_await loop.attr("run_in_executor")(pool, parse);
  } catch (...) {
    pool.attr("shutdown")(true);  // as leaving `with ThreadPoolExecutor()` would
    throw;
  }
  pool.attr("shutdown")(true);

  py::list content = select_robot_messages(self, doc);
  py::object n = py::int_(py::len(content));
  py::object page;
  if (limit.equal(py::int_(-1)) || (offset + limit) >= n)
    page = content[slice_of(offset, py::none())];
  else
    page = content[slice_of(offset, offset + limit)];
  co_return log_page(n, page);
}

// ---------------------------------------------------------------------------------------------
// BaseResultsParser

bool is_indexed(py::handle self) { return py::hasattr(self, "sections_dict"); }

// Indexes on first use through the object's own parse. A reader whose parse is a coroutine
// (one reached before it was parsed) gets the base class's synchronous parse instead: its
// coroutine, called here, would never run, and the lookup would fail for want of an index.
void ensure_indexed(py::handle self) {
  if (is_indexed(self)) return;
  py::object parse = self.attr("parse");
  if (glue::mod("inspect").attr("iscoroutinefunction")(parse).cast<bool>())
    global(TORVANE_NAME(BaseResultsParser)).attr("parse")(self);
  else
    parse();
}

// Readers index every section of a run (hundreds of thousands in a large report). Each section
// is made through the LogSection class that the module holds at that moment, from values read
// as Python code reads them: nothing read for one section is reused for the next.

// mapping.get(key) (with `fallback` as its second argument when given); an exact dict is asked
// directly.
py::object mapping_get(py::handle mapping, PyObject* key, py::handle fallback = py::handle()) {
  if (PyDict_CheckExact(mapping.ptr())) {
    py::object v = glue::dict_get(mapping.ptr(), key);
    if (v) return v;
    return py::reinterpret_borrow<py::object>(fallback ? fallback : py::none());
  }
  py::object get = glue::get_attr(mapping, TORVANE_NAME(get));
  return fallback ? get(py::handle(key), fallback) : get(py::handle(key));
}

// int(value), with the builtin `int` as it stands.
py::object builtin_int(py::handle value) {
  py::object builtins = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
  py::object int_type = glue::dict_get(builtins.ptr(), TORVANE_NAME(int));
  if (!int_type) glue::raise(PyExc_NameError, "name 'int' is not defined");
  if (int_type.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type))
    return glue::steal(PyNumber_Long(value.ptr()));
  return int_type(value);
}

// os.path.join(dir, name), with os.path.join as it stands.
py::object path_join(py::handle dir, py::handle name) {
  py::object join =
      glue::get_attr(glue::module_global(TORVANE_NAME(os), TORVANE_NAME(path)), TORVANE_NAME(join));
  return join(dir, name);
}

void parser_init(py::object self, py::object archive, py::object result_id, py::object uuid,
                 py::object store_results, py::object related_id, py::object component,
                 py::object branch, py::object created_by, py::object meta_info) {
  self.attr("archive") = archive;
  self.attr("results") = py::dict();
  self.attr("_sequence_number") = py::int_(0);
  self.attr("uuid") = glue::truthy(uuid) ? uuid : result_id;
  self.attr("result_id") = result_id;
  self.attr("related_id") = related_id;
  self.attr("component") = component;
  self.attr("branch") = branch;
  self.attr("store_results") = store_results;
  self.attr("created_by") = created_by;
  self.attr("meta_info") = meta_info;
  self.attr("BLANK") = py::str("");
}

// The reader's meta, scripts and summary: the entries of those names in its results.
void take_record_parts(py::handle self) {
  py::object get = self.attr("results").attr("get");
  self.attr("meta") = get("meta");
  self.attr("scripts") = get("scripts");
  self.attr("summary") = get("summary");
}

py::object parser_parse(py::object self) {
  take_record_parts(self);
  self.attr("prepare_sections")();
  return self;
}

// The section index of a reader, built a section at a time (prepare_sections).
class SectionIndex {
 public:
  explicit SectionIndex(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {
    // A snapshot of the tasks: the walk must not follow (or trip over) changes to the list
    // made while sections are built.
    py::object snapshot =
        glue::steal(PySequence_List(glue::get_attr(self, TORVANE_NAME(scripts)).ptr()));
    tasks_ = glue::steal(PyObject_GetIter(snapshot.ptr()));
  }

  // Indexes sections until every one is (true) or `due()` answers true (false: call again).
  template <class Due>
  bool build(Due&& due) {
    while (true) {
      if (!sections_) {
        py::object task = next_of(tasks_);
        if (!task) return true;
        sections_ = glue::steal(
            PyObject_GetIter(mapping_get(task, TORVANE_NAME(sections), py::list()).ptr()));
      }
      py::object section = next_of(sections_);
      if (!section) {
        sections_ = py::object();
        continue;
      }
      add(section);
      if (due()) return false;
    }
  }

  // The index is installed only when every section was indexed: a record that fails part-way
  // must not look indexed with its later sections missing. The next lookup tries again.
  void install() { glue::set_attr(self_, TORVANE_NAME(sections_dict), index_); }
  static void drop(py::handle self) {
    if (is_indexed(self)) py::delattr(self, "sections_dict");
  }

 private:
  static py::object next_of(py::handle it) {
    PyObject* next = PyIter_Next(it.ptr());
    if (!next && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(next);
  }

  // LogSection(archive, section, exec_host, uuid), stored under the record's id once made.
  void add(py::handle section) {
    py::object host =
        mapping_get(glue::get_attr(self_, TORVANE_NAME(meta)), TORVANE_NAME(exec_host));
    py::object cls = global(TORVANE_NAME(LogSection));
    py::object archive = glue::get_attr(self_, TORVANE_NAME(archive));
    py::object uuid = glue::get_attr(self_, TORVANE_NAME(uuid));
    PyObject* args[] = {archive.ptr(), section.ptr(), host.ptr(), uuid.ptr()};
    py::object made = glue::steal(PyObject_Vectorcall(cls.ptr(), args, 4, nullptr));
    py::object id = glue::steal(PyObject_GetItem(section.ptr(), TORVANE_NAME(id)));
    glue::check(PyObject_SetItem(index_.ptr(), id.ptr(), made.ptr()));
  }

  py::object self_, tasks_, sections_;
  py::dict index_;
};

py::object parser_prepare_sections(py::object self) {
  try {
    // A run's sections are built next to its record, often just loaded from the results cache:
    // millions of tracked objects that the collector would traverse again and again.
    glue::CollectorPause pause;
    SectionIndex index(self);
    index.build([] { return false; });
    index.install();
  } catch (...) {
    SectionIndex::drop(self);
    throw;
  }
  return py::none();
}

// One slice of an index built in slices: the collector is off within it (with it on, the
// sections made would be traversed again and again), and back as it was before the slice ends,
// so that a walk left suspended between slices, or never resumed, leaves it as it found it.
bool index_slice(py::handle self, std::optional<SectionIndex>& index, glue::Slices& slices) {
  glue::CollectorPause pause;
  if (!index) index.emplace(self);
  if (!index->build([&] { return slices.due(); })) return false;
  index->install();
  return true;
}

// parse, with the index built in slices and the event loop let run in between: for a reader
// whose own parse is a coroutine and whose parse and prepare_sections are this class's own.
Task parser_parse_in_slices(py::object self) {
  take_record_parts(self);
  glue::Slices slices;
  std::optional<SectionIndex> index;
  std::optional<py::error_already_set> failure;
  while (true) {
    bool whole = false;
    try {
      whole = index_slice(self, index, slices);
    } catch (py::error_already_set& e) {
      failure = std::move(e);
    }
    if (failure || whole) break;
    py::object turn = glue::yield_to_loop();
    co_await turn;
    slices.restart();
  }
  if (failure) {
    SectionIndex::drop(self);
    throw *failure;
  }
  co_return self;
}

py::object parser_get_section(py::object self, py::object section_uuid) {
  ensure_indexed(self);
  return self.attr("sections_dict").attr("get")(section_uuid);
}

py::list parser_get_task_names(py::object self) {
  ensure_indexed(self);
  py::list out;
  size_t position = 0;
  for (py::handle entry : self.attr("scripts")) {
    py::dict name;
    name["task_id"] = entry[py::str("meta")][py::str("task_id")];
    name["sequence_number"] = py::int_(position++);
    out.append(name);
  }
  return out;
}

py::dict parser_get_overview(py::object self) {
  ensure_indexed(self);
  py::dict overview;
  overview.attr("update")(self.attr("meta"));
  overview["summary"] = self.attr("summary");
  return overview;
}

// ---------------------------------------------------------------------------------------------
// LogSection

void section_init(py::object self, py::object archive, py::object section, py::object host,
                  py::object result_id) {
  glue::set_attr(self, TORVANE_NAME(data), section);
  glue::set_attr(self, TORVANE_NAME(archive), archive);
  glue::set_attr(self, TORVANE_NAME(log_start),
                 builtin_int(mapping_get(section, TORVANE_NAME(log_start), py::int_(0))));
  glue::set_attr(self, TORVANE_NAME(log_size),
                 builtin_int(mapping_get(section, TORVANE_NAME(log_size), py::int_(-1))));
  py::object log_file = mapping_get(section, TORVANE_NAME(log_file));
  if (glue::truthy(log_file)) {
    py::object dir = glue::get_attr(archive, TORVANE_NAME(dir));
    glue::set_attr(self, TORVANE_NAME(logfile), path_join(py::str(dir), log_file));
  } else {
    glue::set_attr(self, TORVANE_NAME(logfile), py::str(""));
  }
  glue::set_attr(self, TORVANE_NAME(host), host);
  py::object url = global(TORVANE_NAME(ADVERTISED_URL));
  if (glue::truthy(url) && glue::truthy(result_id)) {
    py::object link =
        py::str("{}results/{}/run-results/section/{}")
            .format(url, result_id, mapping_get(section, TORVANE_NAME(id), py::str("")));
    glue::check(PyObject_SetItem(section.ptr(), TORVANE_NAME(light_logviewer_url), link.ptr()));
  }
}

// ---------------------------------------------------------------------------------------------
// What the scan may do natively. A native form stands in for a step only while the step is this
// module's own, asked where the step is taken: anything that runs Python code (a line test or a
// class of the caller's, a finalizer, a turn of the event loop) may replace any of them.

// `self.name` is this module's function `func` (what the lookup finds, descriptors included).
bool own_step(py::handle self, PyObject* name, PyObject* func) {
  return glue::fast_paths() && glue::is_own_method(self, name, func);
}

bool own_line_tests(py::handle self) {
  return own_step(self, TORVANE_NAME(_has_line_prefix), own.has_line_prefix) &&
         own_step(self, TORVANE_NAME(_get_time), own.get_time);
}

// Pattern is this module's, holding the three patterns that it compiled: then they are matched
// natively.
bool own_patterns() {
  if (!glue::fast_paths()) return false;
  py::object cls = global(TORVANE_NAME(Pattern));
  return cls.ptr() == own.pattern_class &&
         glue::get_attr(cls, TORVANE_NAME(pattern_command)).ptr() == own.pattern_command &&
         glue::get_attr(cls, TORVANE_NAME(pattern_config_ping)).ptr() == own.pattern_config_ping &&
         glue::get_attr(cls, TORVANE_NAME(pattern_ping_ip)).ptr() == own.pattern_ping_ip;
}

// `cls(archive, **keywords)` is this module's LogExecute made as type.__call__ makes it:
// object.__new__, then this module's __init__. Its body may then be run directly on the new
// object, without packing the keywords into a dict that it unpacks again.
bool own_construction(py::handle cls) {
  if (!glue::fast_paths() || cls.ptr() != own.execute_class || Py_TYPE(cls.ptr()) != &PyType_Type)
    return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  return type->tp_new == PyBaseObject_Type.tp_new &&
         glue::cpython::type_lookup(type, TORVANE_NAME(__init__)) == own.execute_init;
}

// The attributes that the scan gives an execution, in the order that it gives them.
const std::array<PyObject*, 14>& execution_attributes() {
  static const std::array<PyObject*, 14> names = {TORVANE_NAME(archive),
                                                  TORVANE_NAME(start_line),
                                                  TORVANE_NAME(start_time),
                                                  TORVANE_NAME(logfile),
                                                  TORVANE_NAME(parent_id),
                                                  TORVANE_NAME(execute_id),
                                                  TORVANE_NAME(section_log_start),
                                                  TORVANE_NAME(section_log_size),
                                                  TORVANE_NAME(device),
                                                  TORVANE_NAME(execute_type),
                                                  TORVANE_NAME(title),
                                                  TORVANE_NAME(end_line),
                                                  TORVANE_NAME(stop_time),
                                                  TORVANE_NAME(logs)};
  return names;
}

// Executions of `cls` may be made from the native scan's findings, as plain objects with their
// attributes set directly: its own construction and type table (and, for `records`, its own
// to_json, so that a record is what to_json would give), the ordinary attribute access, and no
// class attribute under a name the scan sets (a descriptor would take the value).
bool native_executions(py::handle cls, bool records) {
  if (!own_construction(cls)) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  using glue::cpython::type_lookup;
  if (type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr ||
      type_lookup(type, TORVANE_NAME(_format_type)) != own.format_type ||
      (records && type_lookup(type, TORVANE_NAME(to_json)) != own.to_json))
    return false;
  for (PyObject* name : execution_attributes())
    if (type_lookup(type, name)) return false;
  return true;
}

// What a scan is awaited for: the property's dict of executions, the records of all of them
// (all_executions), or the one with a given id (get_execution).
enum class Want { kAll, kRecords, kOne };

// The section's child_execute is this module's property: then all_executions and get_execution
// may run the scan themselves instead of reading the property.
bool own_child_execute(py::handle self) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  return glue::fast_paths() && type->tp_getattro == PyObject_GenericGetAttr &&
         glue::cpython::type_lookup(type, TORVANE_NAME(child_execute)) == own.child_execute;
}

// The UTF-8 form of a text; false for anything else (or a text with lone surrogates).
bool text_utf8(py::handle text, std::string_view& out) {
  if (!PyUnicode_Check(text.ptr())) return false;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

// Python text of bytes that the scan took from a decoded line (valid UTF-8).
py::object scanned_text(std::string_view s) {
  if (!torvane::text::is_ascii(s)) return utf8_str(s);
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (!o) throw py::error_already_set();
  std::memcpy(PyUnicode_1BYTE_DATA(o), s.data(), s.size());
  return py::reinterpret_steal<py::object>(o);
}

py::object optional_text(bool present, const std::string& s) {
  return present ? scanned_text(s) : py::none();
}

// Texts that recur across a section's executions (types, device names), each made once per
// scan: a handful of distinct values at most, so a short list is searched.
class RecurringTexts {
 public:
  py::object get(std::string_view s) {
    for (const auto& [text, obj] : seen_)
      if (text == s) return obj;
    py::object made = scanned_text(s);
    if (seen_.size() < 16) seen_.emplace_back(std::string(s), made);
    return made;
  }

 private:
  std::vector<std::pair<std::string, py::object>> seen_;
};

void set_item(PyObject* dict, py::handle key, py::handle value) {
  glue::check(PyDict_SetItem(dict, key.ptr(), value.ptr()));
}

// ---------------------------------------------------------------------------------------------
// The native scan: the whole section in the worker thread, only the executions found made into
// Python objects.

struct NativeScanJob {
  NativeScanJob(std::string host, std::string_view id_prefix) : scan(std::move(host), id_prefix) {}
  std::string path;
  int64_t start = 0, hint = 0;
  section_text::ExecutionScan scan;
  section_text::ReadStatus status;
};

std::function<void()> read_native_scan_job(std::shared_ptr<NativeScanJob> job) {
  return [job] {
    job->status = section_text::read_line_runs(job->path, job->start, job->hint, job->scan);
  };
}

// What every execution of one section shares.
struct ExecutionContext {
  py::object archive, logfile, parent_id, log_start, log_size;
};

// Every step that the native scan stands in for is this module's own, and the section's log is
// a UTF-8 text file.
bool native_scan_applies(py::handle self, py::handle logfile, Want want) {
  std::string_view utf8;
  return own_line_tests(self) && own_patterns() &&
         native_executions(global(TORVANE_NAME(LogExecute)), want == Want::kRecords) &&
         text_utf8(logfile, utf8) && default_encoding_is_utf8();
}

// The record of an execution, as to_json gives it.
py::dict execution_record(const section_text::ScannedExecution& e, RecurringTexts& recurring) {
  py::dict record;
  set_item(record.ptr(), TORVANE_NAME(execute_id),
           scanned_text(std::string_view(e.id, sizeof e.id)));
  if (e.has_title) set_item(record.ptr(), TORVANE_NAME(title), scanned_text(e.title));
  set_item(record.ptr(), TORVANE_NAME(execute_type), recurring.get(e.execute_type));
  set_item(record.ptr(), TORVANE_NAME(device), recurring.get(e.device));
  set_item(record.ptr(), TORVANE_NAME(start_time), optional_text(e.has_start_time, e.start_time));
  if (e.has_logs) set_item(record.ptr(), TORVANE_NAME(logs), scanned_text(e.logs));
  return record;
}

// A LogExecute of the native scan: its attributes set in the order that its construction and
// the scan give them.
py::object execution_object(py::handle cls, const ExecutionContext& ctx,
                            const section_text::ScannedExecution& e, RecurringTexts& recurring) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::tuple no_args(0);
  py::object obj = glue::steal(type->tp_new(type, no_args.ptr(), nullptr));
  const std::array<PyObject*, 14>& n = execution_attributes();
  glue::set_attr(obj, n[0], ctx.archive);
  glue::set_attr(obj, n[1], py::int_(e.start_line));
  glue::set_attr(obj, n[2], optional_text(e.has_start_time, e.start_time));
  glue::set_attr(obj, n[3], ctx.logfile);
  glue::set_attr(obj, n[4], ctx.parent_id);
  glue::set_attr(obj, n[5], scanned_text(std::string_view(e.id, sizeof e.id)));
  glue::set_attr(obj, n[6], ctx.log_start);
  glue::set_attr(obj, n[7], ctx.log_size);
  glue::set_attr(obj, n[8], recurring.get(e.device));
  glue::set_attr(obj, n[9], recurring.get(e.execute_type));
  // A command's title comes with its header, a ping's with its target line: either way it
  // follows the type.
  if (e.has_title) glue::set_attr(obj, n[10], scanned_text(e.title));
  glue::set_attr(obj, n[11], py::int_(e.end_line));
  glue::set_attr(obj, n[12], optional_text(e.has_stop_time, e.stop_time));
  if (e.has_logs) glue::set_attr(obj, n[13], scanned_text(e.logs));
  return obj;
}

// The native scan's executions in the form the caller awaits; null when a step it stands in for
// is no longer this module's own. That is asked again before each execution is made: making one
// may run a finalizer, which may replace anything.
py::object native_result(py::handle self, const std::vector<section_text::ScannedExecution>& found,
                         Want want, py::handle wanted, const ExecutionContext& ctx) {
  RecurringTexts recurring;
  const bool records = want == Want::kRecords;
  py::object cls;
  auto still_native = [&] {
    cls = global(TORVANE_NAME(LogExecute));
    return own_line_tests(self) && own_patterns() && native_executions(cls, records);
  };
  if (!still_native()) return py::object();
  if (want == Want::kOne) {
    // `wanted` is a str: equal to an id exactly when it has the id's characters.
    std::string_view id;
    if (!text_utf8(wanted, id) || id.size() != 36) return py::none();
    for (const section_text::ScannedExecution& e : found)
      if (std::memcmp(e.id, id.data(), 36) == 0) return execution_object(cls, ctx, e, recurring);
    return py::none();
  }
  py::list out_records;
  py::dict out;
  bool first = true;
  for (const section_text::ScannedExecution& e : found) {
    if (!first && !still_native()) return py::object();
    first = false;
    if (records) {
      out_records.append(execution_record(e, recurring));
    } else {
      py::object obj = execution_object(cls, ctx, e, recurring);
      set_item(out.ptr(), glue::get_attr(obj, TORVANE_NAME(execute_id)), obj);
    }
  }
  if (records) return out_records;
  return out;
}

// Scans the section natively, for a section whose every step is this module's own: `out` is
// left null when the scan must be taken step by step after all (a step replaced meanwhile, or
// a ping target line that only `re` can judge).
Task native_scan(py::object self, py::object archive, py::object logfile, Want want,
                 py::object wanted, std::shared_ptr<py::object> out) {
  check_inside_archive(archive, logfile);
  std::string_view logfile_utf8;
  text_utf8(logfile, logfile_utf8);
  auto native =
      std::make_shared<NativeScanJob>(std::string(utf8_of(host_text(self))), logfile_utf8);
  native->path = fs_path(logfile);
  ExecutionContext ctx{archive, logfile, self.attr("get")("section_id"), self.attr("log_start"),
                       self.attr("log_size")};
  native->start = as_int64(ctx.log_start);
  native->hint = as_int64(ctx.log_size);
  py::object scan_read = glue::run_blocking(read_native_scan_job(native));
  co_await scan_read;
  raise_read_status(native->status, logfile, native->start);
  if (!native->scan.undecided) *out = native_result(self, native->scan.closed, want, wanted, ctx);
  co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// The scan step by step: the section's lines are read (natively in the worker thread for a
// UTF-8 file), then each line goes through the steps of the scan, each step taken natively only
// while it is this module's own at that line.

struct ScanJob {
  std::string path;
  int64_t start = 0, hint = 0;
  section_text::ScanSink sink;
  section_text::ReadStatus status;
};

// The blocking step of a scan: one pass over the section's lines.
std::function<void()> read_scan_job(std::shared_ptr<ScanJob> job) {
  return [job] {
    job->status = section_text::read_lines(job->path, job->start, job->hint, job->sink);
  };
}

// Every line of the section, into the sink: the section's Robot messages split at line ends,
// or the lines of its slice of the log file.
Task read_scan_lines(py::object self, py::object archive, py::object logfile, bool robot,
                     std::shared_ptr<ScanJob> job) {
  section_text::ScanSink& sink = job->sink;
  if (robot) {
    py::object page = co_await self.attr("get_robot_log_content")(0, -1);
    for (py::handle entry : page[py::str("file_content")]) {
      py::object text = entry[py::int_(-1)];
      // A message without text is one empty line.
      std::string_view t = text.is_none() ? std::string_view() : utf8_of(text);
      size_t pos = 0;
      for (;;) {
        size_t nl = t.find('\n', pos);
        sink.line(t.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
    }
    co_return py::none();
  }
  check_inside_archive(archive, logfile);
  py::object log_start = self.attr("log_start"), log_size = self.attr("log_size");
  if (default_encoding_is_utf8()) {
    job->path = fs_path(logfile);
    job->start = as_int64(log_start);
    job->hint = as_int64(log_size);
    py::object scan_read = glue::run_blocking(read_scan_job(job));
    co_await scan_read;
    raise_read_status(job->status, logfile, job->start);
  } else {
    py::list lines = co_await python_readlines(logfile, log_start, log_size);
    for (py::handle line : lines) sink.line(utf8_of(line));
  }
  co_return py::none();
}

// The excerpt of an execution without a title: its first lines, at most ten.
py::str excerpt(const section_text::ExcerptChunk& chunk, size_t lines) {
  if (lines <= 10)
    return utf8_str(section_text::py_rstrip(
        std::string_view(chunk.text).substr(0, chunk.line_ends[lines - 1])));
  return utf8_str(chunk.text + "(truncate)");
}

// LogExecute(archive=..., <names>=...) through vectorcall, keyword names in their order; this
// module's own class is made as type.__call__ would make it: object.__new__, then its __init__.
py::object new_execution(py::handle cls, std::vector<py::object>& values, py::handle kwnames) {
  // The native matches give eleven values; a replaced pattern may give any number of groups.
  // One slot in front for the instance of a direct construction.
  std::vector<PyObject*> args(values.size() + 1);
  for (size_t i = 0; i < values.size(); ++i) args[i + 1] = values[i].ptr();
  if (own_construction(cls)) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::tuple no_args(0);
    py::object obj = glue::steal(type->tp_new(type, no_args.ptr(), nullptr));
    args[0] = obj.ptr();
    execute_init(args.data(), 1, kwnames.ptr());
    return obj;
  }
  return glue::steal(PyObject_Vectorcall(cls.ptr(), args.data() + 1, 0, kwnames.ptr()));
}

// The scan's steps over the lines in the sink, with the section's values that every execution
// takes. Returns the dict of executions closed, by id.
class ExecutionWalk {
 public:
  ExecutionWalk(py::handle self, py::handle archive, py::handle logfile,
                const section_text::ScanSink& sink)
      : self_(py::reinterpret_borrow<py::object>(self)),
        archive_(py::reinterpret_borrow<py::object>(archive)),
        logfile_(py::reinterpret_borrow<py::object>(logfile)),
        sink_(sink) {
    parent_id_ = self_.attr("get")("section_id");
    log_start_ = self_.attr("log_start");
    log_size_ = self_.attr("log_size");
    logfile_is_text_ = PyUnicode_Check(logfile_.ptr());
    if (logfile_is_text_) id_name_ = std::string(utf8_of(logfile_));
    id_prefix_ = id_name_.size();
  }

  py::dict run() {
    for (const section_text::ScanEvent& ev : sink_.events) line(ev);
    // An execution still open at the end has no closing line: it is dropped.
    return result_;
  }

 private:
  // One line: the steps of the scan in their order.
  void line(const section_text::ScanEvent& ev) {
    ev_ = &ev;
    stripped_ = py::object();
    headed_ = -1;
    if (current_ && headed()) close();
    if (current_ && untitled_ping()) {
      ping_target();
      return;
    }
    if (ev.plus3 && ev.chunk >= 0 && headed()) open();
  }

  // The stripped line as text, made when a Python step needs it.
  py::handle stripped() {
    if (!stripped_) stripped_ = utf8_str(ev_->stripped);
    return stripped_;
  }

  bool headed() {
    if (headed_ < 0) {
      // A replaced line test may answer with any object: its truth counts.
      headed_ =
          own_step(self_, TORVANE_NAME(_has_line_prefix), own.has_line_prefix)
              ? ev_->headed
              : glue::truthy(glue::call_method(self_, TORVANE_NAME(_has_line_prefix), stripped()));
    }
    return headed_ == 1;
  }

  py::object time_of_line() {
    if (!own_step(self_, TORVANE_NAME(_get_time), own.get_time))
      return glue::call_method(self_, TORVANE_NAME(_get_time), stripped());
    std::string_view t;
    if (!section_text::line_time(ev_->stripped, t)) return py::none();
    return utf8_str(t);
  }

  void close() {
    glue::set_attr(current_, TORVANE_NAME(end_line), py::int_(ev_->line_no));
    glue::set_attr(current_, TORVANE_NAME(stop_time), time_of_line());
    if (!glue::optional_attr(current_, TORVANE_NAME(title)))
      glue::set_attr(current_, TORVANE_NAME(logs),
                     excerpt(sink_.chunks[current_chunk_], ev_->line_no - current_start_));
    set_item(result_.ptr(), current_id_, current_);
    current_ = py::object();
  }

  // The open execution is a ping without a title yet, as it stands at this line.
  bool untitled_ping() {
    py::object type = glue::optional_attr(current_, TORVANE_NAME(execute_type));
    return type && equals(type, TORVANE_NAME(ping)) &&
           !glue::optional_attr(current_, TORVANE_NAME(title));
  }

  void ping_target() {
    if (own_patterns()) {
      // Only a line that starts like a target line can match.
      if (!ev_->target) return;
      std::string_view ip;
      const int native = section_text::match_ping_target(ev_->stripped, ip);
      if (native == 1) glue::set_attr(current_, TORVANE_NAME(title), utf8_str(ip));
      if (native >= 0) return;
    }
    py::object pattern =
        glue::get_attr(global(TORVANE_NAME(Pattern)), TORVANE_NAME(pattern_ping_ip));
    py::object m = pattern.attr("match")(stripped());
    if (!m.is_none()) glue::set_attr(current_, TORVANE_NAME(title), m.attr("group")("ip"));
  }

  // Keyword names of LogExecute for the native matches: the values every execution takes, then
  // the pattern's groups.
  static py::tuple keyword_names(std::initializer_list<PyObject*> groups) {
    py::tuple names(8 + groups.size());
    size_t i = 0;
    for (PyObject* name : fixed_keywords()) names[i++] = py::handle(name);
    for (PyObject* name : groups) names[i++] = py::handle(name);
    return names;
  }

  static const std::array<PyObject*, 8>& fixed_keywords() {
    static const std::array<PyObject*, 8> names = {
        TORVANE_NAME(archive),           TORVANE_NAME(start_line),      TORVANE_NAME(start_time),
        TORVANE_NAME(logfile),           TORVANE_NAME(parent_id),       TORVANE_NAME(execute_id),
        TORVANE_NAME(section_log_start), TORVANE_NAME(section_log_size)};
    return names;
  }

  // The header's match: the keyword names and (after the eight values every execution takes)
  // the values of the pattern's groups; false when neither pattern matches.
  bool match(std::vector<py::object>& values, py::tuple& names) {
    std::string_view message = section_text::header_message(ev_->stripped);
    values.assign(8, py::object());
    if (own_patterns()) {
      section_text::HeaderMatch hm;
      if (!section_text::match_header(message, hm)) return false;
      values.push_back(utf8_str(hm.device));
      values.push_back(utf8_str(hm.execute_type));
      if (hm.has_title) values.push_back(utf8_str(hm.title));
      static const py::tuple* const command = new py::tuple(
          keyword_names({TORVANE_NAME(device), TORVANE_NAME(execute_type), TORVANE_NAME(title)}));
      static const py::tuple* const config_ping =
          new py::tuple(keyword_names({TORVANE_NAME(device), TORVANE_NAME(execute_type)}));
      names = hm.has_title ? *command : *config_ping;
      return true;
    }
    py::str message_obj = utf8_str(message);
    py::object patterns = global(TORVANE_NAME(Pattern));
    py::object m =
        glue::get_attr(patterns, TORVANE_NAME(pattern_config_ping)).attr("match")(message_obj);
    if (m.is_none())
      m = glue::get_attr(patterns, TORVANE_NAME(pattern_command)).attr("match")(message_obj);
    if (m.is_none()) return false;
    py::dict groups = m.attr("groupdict")();
    names = py::tuple(8 + py::len(groups));
    size_t i = 0;
    for (PyObject* name : fixed_keywords()) names[i++] = py::handle(name);
    for (auto item : groups) {
      names[i++] = item.first;
      values.push_back(py::reinterpret_borrow<py::object>(item.second));
    }
    return true;
  }

  py::object execution_id() {
    if (logfile_is_text_) {
      id_name_.resize(id_prefix_);
      id_name_ += std::to_string(ev_->line_no);
      return py::str(section_text::uuid3_x500(id_name_));
    }
    py::object uuid = glue::mod("uuid");
    return py::str(uuid.attr("uuid3")(uuid.attr("NAMESPACE_X500"),
                                      logfile_ + py::str(py::int_(ev_->line_no))));
  }

  void open() {
    std::vector<py::object> values;
    py::tuple names;
    if (!match(values, names)) return;
    values[0] = archive_;
    values[1] = py::int_(ev_->line_no);
    values[2] = time_of_line();
    values[3] = logfile_;
    values[4] = parent_id_;
    values[5] = execution_id();
    values[6] = log_start_;
    values[7] = log_size_;
    current_id_ = values[5];
    current_ = new_execution(global(TORVANE_NAME(LogExecute)), values, names);
    current_start_ = ev_->line_no;
    current_chunk_ = ev_->chunk;
  }

  py::object self_, archive_, logfile_, parent_id_, log_start_, log_size_;
  const section_text::ScanSink& sink_;
  bool logfile_is_text_ = false;
  std::string id_name_;
  size_t id_prefix_ = 0;

  py::dict result_;
  const section_text::ScanEvent* ev_ = nullptr;
  py::object stripped_;
  int headed_ = -1;
  py::object current_, current_id_;  // the open execution
  size_t current_start_ = 0;
  int64_t current_chunk_ = -1;
};

// The dict of executions (the scan's own result) in the form the caller awaits.
py::object scan_result(py::object result, Want want, py::handle wanted) {
  if (want == Want::kAll) return result;
  if (want == Want::kOne) return result.attr("get")(wanted);
  py::list out;
  for (py::handle execution : result.attr("values")())
    out.append(glue::call_method(execution, TORVANE_NAME(to_json)));
  return out;
}

Task scan_executions_as(py::object self, Want want, py::object wanted) {
  py::object archive = self.attr("archive");
  co_await archive.attr("extract_archive")();
  const bool robot = equals(result_format(self), "robot");
  py::object logfile = self.attr("logfile");
  if (!robot && native_scan_applies(self, logfile, want)) {
    auto found = std::make_shared<py::object>();
    co_await native_scan(self, archive, logfile, want, wanted, found);
    if (*found) co_return *found;
  }
  auto job = std::make_shared<ScanJob>();
  job->sink.host = std::string(utf8_of(host_text(self)));
  // Every line is kept, with the native answers of the line tests beside it: each step decides
  // at its line whether the native answer stands.
  job->sink.all_interesting = true;
  job->sink.native_headed = true;
  co_await read_scan_lines(self, archive, logfile, robot, job);
  co_return scan_result(ExecutionWalk(self, archive, logfile, job->sink).run(), want, wanted);
}

Task scan_executions(py::object self) {
  co_return co_await scan_executions_as(self, Want::kAll, py::none());
}

Task section_all_executions(py::object self) {
  // With the module's own property, the scan gives the records without the objects between.
  if (own_child_execute(self))
    co_return co_await scan_executions_as(self, Want::kRecords, py::none());
  py::object found = co_await self.attr("child_execute");
  co_return scan_result(found, Want::kRecords, py::none());
}

Task section_get_execution(py::object self, py::object execution_uuid) {
  // An exact str is found by its characters, so only that one execution need be made.
  if (own_child_execute(self) && PyUnicode_CheckExact(execution_uuid.ptr()))
    co_return co_await scan_executions_as(self, Want::kOne, execution_uuid);
  py::object found = co_await self.attr("child_execute");
  co_return found.attr("get")(execution_uuid);
}

// ---------------------------------------------------------------------------------------------
// LogExecute

// LogExecute(archive, **kwargs): vectorcall-shaped, since the scan builds thousands of them.
py::object execute_init(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  if (nargs < 1) glue::raise(PyExc_TypeError, "__init__() missing required argument: 'self'");
  if (nargs > 2)
    glue::raise(PyExc_TypeError, "__init__() takes 2 positional arguments but " +
                                     std::to_string(nargs) + " were given");
  py::handle self = args[0];
  PyObject* archive = nargs == 2 ? args[1] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Py_ssize_t archive_kw = -1;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, i);
    if (kw != TORVANE_NAME(archive) && PyUnicode_CompareWithASCIIString(kw, "archive") != 0)
      continue;
    if (archive)
      glue::raise(PyExc_TypeError, "__init__() got multiple values for argument 'archive'");
    archive = args[nargs + i];
    archive_kw = i;
  }
  if (!archive)
    glue::raise(PyExc_TypeError, "__init__() missing 1 required positional argument: 'archive'");
  if (PyObject_SetAttr(self.ptr(), TORVANE_NAME(archive), archive) < 0)
    throw py::error_already_set();
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    if (i == archive_kw) continue;
    if (PyObject_SetAttr(self.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
      throw py::error_already_set();
  }
  glue::call_method(self, TORVANE_NAME(_format_type));
  return py::none();
}

py::object execute_format_type(py::object self) {
  py::handle name = TORVANE_NAME(execute_type);
  if (!py::hasattr(self, name)) return py::none();
  py::object t = py::getattr(self, name);
  if (!PyUnicode_Check(t.ptr())) return py::none();
  if (equals(t, TORVANE_NAME(executing)))
    py::setattr(self, name, py::str("execute"));
  else if (equals(t, TORVANE_NAME(configure)))
    py::setattr(self, name, py::str("config"));
  return py::none();
}

// `keys`: the record's keys as Python strings, made once when the class is built.
py::dict execute_to_json(py::handle self, py::handle keys) {
  py::dict record;
  for (py::handle name : keys)
    if (py::object value = glue::optional_attr(self, name.ptr())) record[name] = value;
  return record;
}

Task execute_read_logs(py::object self) {
  py::object start = self.attr("start_line");
  co_return co_await archive_line_page(
      self.attr("archive"), self.attr("logfile"), self.attr("section_log_start"),
      self.attr("section_log_size"), start, py::object(self.attr("end_line")) - start);
}

}  // namespace base_reader

using namespace base_reader;

PYBIND11_MODULE(_base_reader_core, m) {
  glue::init(m);
  for (const char* name :
       {"re", "uuid", "asyncio", "logging", "concurrent.futures", "collections", "functools"})
    py::module_::import(name);
  // aiofiles is a hard dependency of this module.
  py::module_::import("aiofiles");

  py::object advertised = py::str("");
  try {
    advertised = py::module_::import("tolvan.results.settings").attr("ADVERTISED_URL");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  m.attr("ADVERTISED_URL") = advertised;
  m.attr("logger") = glue::mod("logging").attr("getLogger")(kModule);

  // --- BaseResultsParser
  {
    glue::ClassBuilder b(m, "BaseResultsParser");
    // One dict shared by every reader built without meta_info, as a default argument is.
    py::dict shared_meta_info;
    b.def("__init__", parser_init, py::arg("archive"), py::arg("result_id") = "",
          py::arg("uuid") = "", py::arg("store_results") = false, py::arg("related_id") = "N/A",
          py::arg("component") = "N/A", py::arg("branch") = "N/A", py::arg("created_by") = "",
          py::arg("meta_info") = shared_meta_info);
    b.def("parse", glue::fast(parser_parse));
    b.def_coroutine("_parse_in_slices", glue::fast(parser_parse_in_slices));
    b.def("prepare_sections", glue::fast(parser_prepare_sections));
    b.def("get_section", parser_get_section, py::arg("section_uuid"));
    b.def("get_task_names", glue::fast(parser_get_task_names));
    b.def("get_overview", glue::fast(parser_get_overview));
    b.build();
  }

  // --- Pattern
  {
    glue::ClassBuilder b(m, "Pattern");
    py::object compile = glue::mod("re").attr("compile");
    b.attr("pattern_command", compile(kPatternCommand));
    b.attr("pattern_config_ping", compile(kPatternConfigPing));
    b.attr("pattern_ping_ip", compile(kPatternPingIp));
    py::object built = b.build();
    own.pattern_class = built.ptr();
    for (auto [name, slot] : {std::pair{"pattern_command", &own.pattern_command},
                              std::pair{"pattern_config_ping", &own.pattern_config_ping},
                              std::pair{"pattern_ping_ip", &own.pattern_ping_ip}})
      *slot = py::object(built.attr(name)).release().ptr();
    built.release();
  }

  // --- LogSection
  {
    glue::ClassBuilder b(m, "LogSection",
                         py::make_tuple(glue::mod("collections").attr("UserDict")));
    b.def("__init__", section_init, py::arg("archive"), py::arg("section"), py::arg("host"),
          py::arg("result_id") = "");
    b.def("_has_line_prefix", section_has_line_prefix, py::arg("line"));
    b.def("_get_time", section_get_time, py::arg("line"));
    b.def_coroutine(
        "get_robot_log_content",
        [](py::object self, py::object offset, py::object limit) -> Task {
          return section_get_robot_log_content(self, offset, limit);
        },
        py::arg("offset"), py::arg("limit"));
    // The property's getter is a coroutine function: each read starts a new scan.
    glue::FunctionInfo info{"child_execute", "LogSection.child_execute", kModule, "", true};
    py::object getter = glue::make_function(
        glue::detail::body_of<true>(glue::fast(scan_executions), "child_execute"), info);
    py::object property = glue::mod("builtins").attr("property")(getter);
    own.child_execute = property.inc_ref().ptr();
    b.attr("child_execute", property);
    b.def_coroutine("all_executions", glue::fast(section_all_executions));
    b.def_coroutine(
        "get_execution",
        [](py::object self, py::object id) -> Task { return section_get_execution(self, id); },
        py::arg("execution_uuid"));
    b.def_coroutine(
        "read_logs",
        [](py::object self, py::object offset, py::object limit) -> Task {
          return section_read_logs(self, offset, limit);
        },
        py::arg("offset") = 0, py::arg("limit") = 0);
    b.def_coroutine(
        "read_log_lines",
        [](py::object self, py::object offset, py::object limit) -> Task {
          return section_read_log_lines(self, offset, limit);
        },
        py::arg("offset") = py::none(), py::arg("limit") = py::none());
    // Identity hash: the mapping compares by content, yet a section must serve as a dict key.
    b.def("__hash__", glue::fast([](py::object self) {
            return py::int_(reinterpret_cast<uintptr_t>(self.ptr()));
          }));
    py::object built = b.build();
    own.has_line_prefix = kept(built, "_has_line_prefix");
    own.get_time = kept(built, "_get_time");
    built.release();
  }

  // --- LogExecute
  {
    glue::ClassBuilder b(m, "LogExecute");
    b.def("__init__", glue::raw(execute_init, "(self, archive, **kwargs)"));
    b.def("_format_type", glue::fast(execute_format_type));
    py::tuple keys =
        py::make_tuple("execute_id", "title", "execute_type", "device", "start_time", "logs");
    b.def("to_json", glue::fast([keys](py::object self) { return execute_to_json(self, keys); }));
    b.def_coroutine("read_logs", glue::fast(execute_read_logs));
    py::object built = b.build();
    own.execute_init = kept(built, "__init__");
    own.format_type = kept(built, "_format_type");
    own.to_json = kept(built, "to_json");
    own.execute_class = built.release().ptr();
  }
}
