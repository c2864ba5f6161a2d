// Helpers shared by the module's files, and LogSection's pages: bytes and lines of its log
// through the archive (or the native line page in place of the archive's own), and its Robot
// Framework messages.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base_reader_core.hpp"
#include "glue/fast_paths.hpp"
#include "torvane/paths/inside.hpp"

namespace base_reader {

py::str utf8_str(std::string_view s) {
  return glue::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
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

namespace {

// OSError(errno, strerror, filename): the interpreter picks the subclass (FileNotFoundError...).
[[noreturn]] void raise_os_error(int error_number, py::handle filename) {
  py::object exc = glue::builtin("OSError")(
      error_number, glue::mod("os").attr("strerror")(error_number), filename);
  throw_object(exc);
}

}  // namespace

// A section's log file comes from the archive: it is read only when, resolved (symlinks
// included), it lies inside the archive's directory. Anything else fails like a missing file,
// so a hostile report cannot make the viewer read /etc/passwd through "../../".
void check_inside_archive(py::handle archive, py::handle path) {
  py::object dir = archive.attr("dir");
  bool inside = false;
  if (!dir.is_none() && PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) > 0) {
    // The path is opened as it stands (a relative one from the working folder), not joined to
    // the archive's folder.
    py::object opened = glue::mod("os.path").attr("abspath")(path);
    inside = !torvane::paths::inside(dir, opened, torvane::paths::Names::kPath).is_none();
  }
  if (!inside) raise_os_error(ENOENT, path);
}

// The section's log opened once, by the rule of check_inside_archive: a link met on the way
// that leads outside the archive's directory is not followed (see torvane::paths::open_inside),
// so the descriptor is of the file that was checked. Refused as check_inside_archive refuses;
// a file that cannot be opened, or a folder, fails as reading it by its name would, naming
// `path`. Readers read this descriptor, never the name again: what is opened is the path as
// the check folds it (a ".." after a link is not the link's parent).
torvane::paths::OwnedFd open_log(py::handle archive, py::handle path) {
  py::object dir = archive.attr("dir");
  if (dir.is_none() || !PyUnicode_Check(path.ptr()) || PyUnicode_GET_LENGTH(path.ptr()) == 0)
    raise_os_error(ENOENT, path);
  // The name as the file system would get it: open(2) would stop at a NUL.
  const std::string raw = glue::mod("os").attr("fsencode")(path).cast<std::string>();
  if (raw.find('\0') != std::string::npos) glue::raise(PyExc_ValueError, "embedded null byte");
  // Made absolute without folding: a ".." after a folder that is missing, or after a file,
  // fails as the system fails it.
  py::object osp = glue::mod("os.path");
  py::object opened = glue::truthy(osp.attr("isabs")(path))
                          ? py::reinterpret_borrow<py::object>(path)
                          : osp.attr("join")(glue::mod("os").attr("getcwd")(), path);
  torvane::paths::OwnedFd fd;
  try {
    fd = torvane::paths::open_inside(dir, opened, torvane::paths::Names::kPath);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) e.value().attr("filename") = path;  // not the folded path
    throw;
  }
  if (!fd) raise_os_error(ENOENT, path);
  struct stat sb;
  if (::fstat(fd.get(), &sb) == 0 && S_ISDIR(sb.st_mode)) raise_os_error(EISDIR, path);
  return fd;
}

// How the viewer reads a member of an archive (torvane.log.commands.zip_members).
py::object zip_members() { return glue::mod("torvane.log.commands.zip_members"); }

// The member of the zip that a section's log is read from in place of the file at `logfile`,
// or None when the file is read. A log under one of the viewer's own names in the cache
// directory is the zip's member of that name, never the viewer's own file (see
// zip_members.log_member). Its name is walked as the file's would be (the archive is unpacked
// by then): a ".." after a missing folder or a file fails as opening it on disk fails.
Task log_member(py::object archive, py::object logfile) {
  py::object member = co_await zip_members().attr("log_member")(archive, logfile);
  if (!member.is_none()) torvane::paths::check_walkable(logfile);
  co_return member;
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

// Other encodings: Python reads the lines (seek, readlines(hint)) of the open log in a worker
// thread. The worker reads a copy of the descriptor of its own, taken here, so that it holds
// the file whatever becomes of the caller's descriptor meanwhile.
py::object python_readlines(py::object path, int fd, py::object start, py::object hint) {
  py::object enc = glue::mod("locale").attr("getpreferredencoding")(false);
  const int copied = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copied < 0) raise_os_error(errno, path);
  auto copy = std::make_shared<torvane::paths::OwnedFd>(copied);
  py::object fn = py::cpp_function([path, copy, start, hint, enc]() {
    struct stat sb;
    if (::fstat(copy->get(), &sb) == 0 && !S_ISREG(sb.st_mode))
      raise_os_error(S_ISDIR(sb.st_mode) ? EISDIR : torvane::text::kNotRegularFile, path);
    py::object f = glue::builtin("open")(copy->release(), "r", py::arg("encoding") = enc,
                                         py::arg("newline") = "\n");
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
  return glue::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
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

namespace {

struct PageJob {
  torvane::paths::OwnedFd log;
  int64_t start = 0, hint = 0;
  section_text::PageSink sink;
  section_text::ReadStatus status;
};

// The blocking step of a page read. Built outside the co_await expression: GCC destroys
// lambda temporaries of a co_await full-expression twice, which drops a shared_ptr capture
// early and frees the job under the suspended coroutine.
std::function<void()> read_page_job(std::shared_ptr<PageJob> job) {
  return [job] {
    job->status = section_text::read_lines(job->log.get(), job->start, job->hint, job->sink);
  };
}

// What reads a page of the archive's lines, by one lookup of its read_lines: null when the
// native line page stands in for that step (it gives the same page without holding the
// section's other lines in memory), else the read_lines found, which the caller calls. The
// archive answers for itself (`_line_reads()`, which makes the lookup and answers (True, None)
// or (False, what it found)); an archive that cannot (a test double), or any archive with the
// switch off, is asked for read_lines as Python asks.
py::object line_reads(py::handle archive) {
  if (glue::fast_paths()) {
    if (py::object ask = glue::optional_attr(archive, TORVANE_NAME(_line_reads))) {
      py::object answer = ask();
      if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 2) {
        PyErr_SetString(PyExc_TypeError, "_line_reads() must answer (native, read_lines)");
        throw py::error_already_set();
      }
      py::object native = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(answer.ptr(), 0));
      py::object found = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(answer.ptr(), 1));
      if (glue::truthy(native)) return py::object();
      return found;
    }
  }
  return glue::get_attr(archive, TORVANE_NAME(read_lines));
}

}  // namespace

py::dict log_page(py::object count, py::object content) {
  py::dict page;
  page["count"] = count;
  page["file_content"] = content;
  return page;
}

namespace {

Task line_page(py::object archive, py::object logfile, py::object log_start, py::object log_size,
               py::object offset, py::object limit) {
  auto job = std::make_shared<PageJob>();

  // The page bounds; an error of forming them (one of offset and limit None, an index that is
  // not an integer) is raised after the read, as readlines-then-slice would.
  bool keep_all = offset.is_none() && limit.is_none();
  py::object slice_error;
  Py_ssize_t first = 0, stop = 0;
  if (!keep_all) {
    try {
      py::object sl = slice_of(offset, offset + limit);
      Py_ssize_t step = 1;
      glue::check(PySlice_Unpack(sl.ptr(), &first, &stop, &step));
    } catch (py::error_already_set& e) {
      slice_error = e.value();
    }
  }

  if (!default_encoding_is_utf8()) {
    torvane::paths::OwnedFd log = open_log(archive, logfile);
    py::list lines = co_await python_readlines(logfile, log.get(), log_start, log_size);
    if (slice_error) throw_object(slice_error);
    py::object joined = py::str("").attr("join");
    if (keep_all) co_return log_page(py::int_(py::len(lines)), joined(lines));
    co_return log_page(py::int_(py::len(lines)), joined(lines[slice_of(offset, offset + limit)]));
  }

  job->start = as_int64(log_start);
  job->hint = as_int64(log_size);
  job->log = open_log(archive, logfile);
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

// `found(logfile, *args, **kwargs)`: a read of the archive (read_bytes or read_lines, `own` the
// archive's own, `own_base` the file handler's one that it reads through). When `found` is the
// archive's own read, what that does is done here with the log opened once: the archive
// unpacked first (the log may not exist before), then the file handler's read given the
// descriptor. Any other read is the caller's, given the name as it asks. A read that `opens`
// nothing (a byte page past its region) is given the name: it answers without opening it.
Task read_opened(py::object archive, const char* name, py::object found, PyObject* own,
                 PyObject* own_base, py::object logfile, py::tuple args, py::dict kwargs,
                 bool opens = true) {
  if (!glue::is_bound(found, archive.ptr(), own))
    co_return co_await found(logfile, *args, **kwargs);
  if (!glue::truthy(archive.attr("_uncompressed"))) co_await archive.attr("extract_archive")();
  py::object base = glue::mod("torvane.log.commands.archive").attr("FileHandler").attr(name);
  if (base.ptr() != own_base || !opens) co_return co_await base(archive, logfile, *args, **kwargs);
  torvane::paths::OwnedFd log = open_log(archive, logfile);
  py::int_ number(log.get());
  py::object reading = base(archive, number, *args, **kwargs);
  py::object page;
  try {
    page = co_await reading;
  } catch (py::error_already_set& e) {
    torvane::paths::name_the_path(e, number, logfile);
    throw;
  }
  co_return page;
}

// Whether a byte page of `offset` lies wholly past a region of `log_size` bytes (a positive
// size): read_bytes answers it without opening the file. Asked of plain integers only.
bool past_the_region(py::handle log_size, py::handle offset) {
  if (!PyLong_CheckExact(log_size.ptr()) || !PyLong_CheckExact(offset.ptr())) return false;
  const py::int_ size = py::reinterpret_borrow<py::int_>(log_size);
  return size > py::int_(0) && py::reinterpret_borrow<py::int_>(offset) >= size;
}

}  // namespace

// A page of lines of a section's log: the archive's read_lines, or the native page in its
// place. Either way the log file is checked to lie inside the archive first, and then
// read_lines is looked up once, as `check(...); await archive.read_lines(...)` would. The log
// is read from what was opened once the archive is unpacked (read_lines unpacks it; the
// native page stands in only for an unpacked one).
Task archive_line_page(py::object archive, py::object logfile, py::object log_start,
                       py::object log_size, py::object offset, py::object limit) {
  check_inside_archive(archive, logfile);
  py::object member = co_await log_member(archive, logfile);
  if (!member.is_none())
    co_return co_await zip_members().attr("read_lines")(member, offset, limit, log_start, log_size);
  py::object reads = line_reads(archive);
  if (!reads) co_return co_await line_page(archive, logfile, log_start, log_size, offset, limit);
  py::dict kwargs;
  kwargs["offset"] = offset;
  kwargs["limit"] = limit;
  kwargs["log_start"] = log_start;
  kwargs["log_size"] = log_size;
  co_return co_await read_opened(archive, "read_lines", reads, own.archive_read_lines,
                                 own.handler_read_lines, logfile, py::tuple(), kwargs);
}

// A host that is not text (a run without exec_host) is taken as the empty text, which every
// line contains: detection then rests on the piece count.
namespace {

py::str host_text(py::handle self) {
  py::object host = self.attr("host");
  return PyUnicode_Check(host.ptr()) ? py::str(host) : py::str("");
}

}  // namespace

bool section_has_line_prefix(py::object self, py::object line) {
  const int found = PySequence_Contains(line.ptr(), host_text(self).ptr());
  glue::check(found);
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

namespace {

[[noreturn]] void raise_no_logfile(py::handle self) {
  glue::raise(PyExc_Exception,
              glue::format("Section {} doesn't have a logfile.", self[py::str("id")]));
}

}  // namespace

py::object result_format(py::handle self) {
  py::object results = self.attr("archive").attr("results").attr("results");
  return results.attr("get")("meta", py::dict()).attr("get")("result_format");
}

bool equals(py::handle a, py::handle text) {
  const int r = PyObject_RichCompareBool(a.ptr(), text.ptr(), Py_EQ);
  glue::check(r);
  return r == 1;
}

bool equals(py::handle a, const char* text) { return equals(a, py::str(text)); }

Task section_read_logs(py::object self, py::object offset, py::object limit) {
  if (equals(result_format(self), "robot"))
    co_return co_await self.attr("get_robot_log_content")(py::arg("offset") = offset,
                                                          py::arg("limit") = limit);
  py::object logfile = self.attr("logfile");
  if (!glue::truthy(logfile)) raise_no_logfile(self);
  py::object archive = self.attr("archive");
  check_inside_archive(archive, logfile);  // read_bytes unpacks the archive itself
  py::object log_start = self.attr("log_start"), log_size = self.attr("log_size");
  // A page past the region is the empty page, whether the log is on disk, in the zip or
  // nowhere: the file is not opened for it.
  const bool past = past_the_region(log_size, offset);
  py::object member = py::none();
  if (!past) member = co_await log_member(archive, logfile);
  if (!member.is_none())
    co_return co_await zip_members().attr("read_bytes")(member, log_start, log_size, offset, limit);
  py::object reads = glue::get_attr(archive, TORVANE_NAME(read_bytes));
  py::dict kwargs;
  kwargs["offset"] = offset;
  kwargs["limit"] = limit;
  co_return co_await read_opened(archive, "read_bytes", reads, own.archive_read_bytes,
                                 own.handler_read_bytes, logfile,
                                 py::make_tuple(log_start, log_size), kwargs, !past);
}

Task section_read_log_lines(py::object self, py::object offset, py::object limit) {
  py::object logfile = self.attr("logfile");
  if (!glue::truthy(logfile)) raise_no_logfile(self);
  co_return co_await archive_line_page(self.attr("archive"), logfile, self.attr("log_start"),
                                       self.attr("log_size"), offset, limit);
}

namespace {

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

}  // namespace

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

}  // namespace base_reader
