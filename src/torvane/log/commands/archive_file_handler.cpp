// torvane.log.commands.archive, the file handler: names given by reports and browsers checked
// against the tree they must stay in, text reads (in C++ for UTF-8, else through the
// interpreter's text files) and `FileHandler`, which lists a directory tree and reads files
// whole or by byte and line pages. The helpers here serve the archive and the tails too.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "archive_parts.hpp"
#include "glue/calls.hpp"
#include "glue/fast_paths.hpp"
#include "torvane/paths/inside.hpp"

namespace torvane::archive_parts {

py::module_ self_module() { return glue::mod(kModule); }

// Debug lines go through the module global `logger`, looked up at every call as Python code
// would, so a caller that replaces it gets them.
void log_debug(const std::string& msg) { self_module().attr("logger").attr("debug")(msg); }

// A debug line with the traceback of `exc` attached.
void log_debug_exc(const std::string& msg, py::handle exc) {
  self_module().attr("logger").attr("debug")(msg, py::arg("exc_info") = exc);
}

py::object asyncio_sleep(double seconds) { return glue::mod("asyncio").attr("sleep")(seconds); }

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Restores a Python error kept in C++ and throws it again, unchanged.
[[noreturn]] void rethrow(py::error_already_set& e) { throw e; }

py::dict log_page(py::object count, py::object content) {
  py::dict page;
  page["count"] = count;
  page["file_content"] = content;
  return page;
}

// ---------------------------------------------------------------------------------------------
// Text reads: one trip to the executor, in C++ for UTF-8 and through the interpreter's own
// text layer for any other default encoding.

bool native_text() {
  if (!glue::fast_paths() || !py::bool_(self_module().attr("_NATIVE_TEXT"))) return false;
  py::object enc = glue::mod("locale").attr("getpreferredencoding")(false);
  return glue::mod("codecs").attr("lookup")(enc).attr("name").cast<std::string>() == "utf-8";
}

std::string fs_path(py::handle p) {
  py::object b = glue::mod("os").attr("fsencode")(p);
  std::string bytes = b.cast<std::string>();
  // open(2) would stop at a NUL and open another file than the one named; Python refuses it.
  if (bytes.find('\0') != std::string::npos) glue::raise(PyExc_ValueError, "embedded null byte");
  return bytes;
}

// Only regular files are read or tailed: a named pipe would hold a worker thread (or a `tail`)
// until someone writes to it, a device may never end.
[[noreturn]] void raise_not_regular(py::handle path) {
  py::object exc =
      glue::builtin("OSError")(torvane::text::kNotRegularFile, "Not a regular file", path);
  PyErr_SetObject(PyExc_OSError, exc.ptr());
  throw py::error_already_set();
}

bool is_not_regular(const py::error_already_set& e) {
  return e.matches(PyExc_OSError) && py::getattr(e.value(), "errno", py::none())
                                         .equal(py::int_(torvane::text::kNotRegularFile));
}

// Turns a failure of the plain C++ reads into the exception the interpreter would raise.
// GIL held.
void raise_failure(const text::Failure& f, py::handle path) {
  if (f.err == torvane::text::kNotRegularFile) raise_not_regular(path);
  if (f.err) {
    errno = f.err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  if (f.bad_seek)
    glue::raise(PyExc_ValueError, glue::format("negative seek position {}", *f.bad_seek));
  if (f.decode) {
    const auto& d = *f.decode;
    PyObject* exc =
        PyUnicodeDecodeError_Create("utf-8", d.object.data(), Py_ssize_t(d.object.size()),
                                    Py_ssize_t(d.start), Py_ssize_t(d.end), d.reason.c_str());
    if (!exc) throw py::error_already_set();
    PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
  }
}

// Integer arguments as the interpreter's text files take them: a seek position through int()
// (a float is truncated), a count or size hint through __index__ (a float is a TypeError);
// OverflowError for what does not fit.
int64_t to_int64(py::handle value, bool position) {
  py::object number = py::reinterpret_steal<py::object>(position ? PyNumber_Long(value.ptr())
                                                                 : PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  long long v = PyLong_AsLongLong(number.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::str utf8_str(const char* data, size_t size) {
  PyObject* s = PyUnicode_DecodeUTF8(data, Py_ssize_t(size), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// The descriptor for open_text: opened without waiting and refused unless it is a regular
// file (a folder is left to open(), which refuses it in its own words).
int open_regular(py::object path, int flags) {
  py::module_ os = glue::mod("os");
  const int fd = os.attr("open")(path, flags | O_NONBLOCK).cast<int>();
  try {
    py::object mode = os.attr("fstat")(fd).attr("st_mode");
    py::module_ stat = glue::mod("stat");
    if (!stat.attr("S_ISREG")(mode).cast<bool>() && !stat.attr("S_ISDIR")(mode).cast<bool>())
      raise_not_regular(path);
  } catch (...) {
    os.attr("close")(fd);
    throw;
  }
  return fd;
}

std::optional<int> given_descriptor(py::handle logfile) {
  if (!PyLong_Check(logfile.ptr()) || PyBool_Check(logfile.ptr())) return std::nullopt;
  return logfile.cast<int>();
}

py::object open_text(py::handle path) {
  if (given_descriptor(path)) {
    // A descriptor of the caller's (see source_of), taken over by the text file.
    py::module_ os = glue::mod("os");
    try {
      py::object mode = os.attr("fstat")(path).attr("st_mode");
      if (glue::mod("stat").attr("S_ISDIR")(mode).cast<bool>()) {
        errno = EISDIR;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
      }
      if (!glue::mod("stat").attr("S_ISREG")(mode).cast<bool>()) raise_not_regular(path);
    } catch (...) {
      os.attr("close")(path);
      throw;
    }
    return glue::builtin("open")(path, "r", py::arg("newline") = "\n");
  }
  return glue::builtin("open")(path, "r", py::arg("newline") = "\n",
                               py::arg("opener") = py::cpp_function(&open_regular));
}

// For a read that runs in a worker thread: a descriptor given in place of a path is copied
// here, on the caller's thread, so that the read holds the file open whatever becomes of the
// caller's descriptor meanwhile (a read whose caller was cancelled goes on in its thread).
// The copy is the worker's own, and open_text takes it over.
py::object held_for_worker(py::object logfile) {
  if (!given_descriptor(logfile)) return logfile;
  return glue::mod("os").attr("dup")(logfile);
}

SharedSource source_of(py::handle logfile) {
  auto out = std::make_shared<HeldSource>();
  if (auto fd = given_descriptor(logfile)) {
    out->copy = paths::OwnedFd(::fcntl(*fd, F_DUPFD_CLOEXEC, 0));
    if (!out->copy) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    out->source = text::Source::descriptor(out->copy.get());
  } else {
    out->source = text::Source(fs_path(logfile));
  }
  return out;
}

// Other encodings: the interpreter's text file does the read, `f.<method>(arg)` after seeking
// to byte `pos`, in a worker thread.
py::object python_read(py::object path, py::object pos, const char* method, py::object arg) {
  auto fn =
      py::cpp_function([](py::object path, py::object pos, std::string method, py::object arg) {
        py::object f = open_text(path);  // a descriptor is the copy held_for_worker made
        py::object out;
        try {
          f.attr("seek")(pos);
          out = f.attr(method.c_str())(arg);
        } catch (...) {
          f.attr("close")();
          throw;
        }
        f.attr("close")();
        return out;
      });
  return glue::run_in_executor(fn, held_for_worker(path), pos, method, arg);
}

// Awaitable text of up to `count` characters (negative: to the end) from byte `pos`.
py::object read_chars(py::object path, py::object pos, py::object count) {
  if (native_text()) {
    SharedSource p = source_of(path);
    int64_t at = to_int64(pos, true), n = to_int64(count);
    return glue::run_blocking([p, at, n] { return text::read_chars(p->source, at, n); },
                              [path](text::CharsResult r) -> py::object {
                                raise_failure(r.failure, path);
                                return utf8_str(r.text.data(), r.text.size());
                              });
  }
  return python_read(path, pos, "read", count);
}

// Awaitable (list of lines) as `readlines(hint)` gives them from byte `pos`.
py::object read_line_list(py::object path, py::object pos, py::object hint) {
  if (native_text()) {
    SharedSource p = source_of(path);
    int64_t at = to_int64(pos, true), h = to_int64(hint);
    return glue::run_blocking([p, at, h] { return text::read_lines(p->source, at, h); },
                              [path](text::LinesResult r) -> py::object {
                                raise_failure(r.failure, path);
                                py::list lines(r.ends.size());
                                size_t start = 0;
                                for (size_t i = 0; i < r.ends.size(); ++i) {
                                  lines[i] = utf8_str(r.text.data() + start, r.ends[i] - start);
                                  start = r.ends[i];
                                }
                                return lines;
                              });
  }
  return python_read(path, pos, "readlines", hint);
}

// ---------------------------------------------------------------------------------------------
// FileHandler

void file_handler_init(py::object self, py::object dir) {
  self.attr("dir") = glue::mod("pathlib").attr("Path")(dir);
}

Task listdir(py::object self, py::object folder, py::object depth, py::object parent_id) {
  py::module_ os = glue::mod("os");
  py::object root = self.attr("dir");
  py::object path = root;
  const bool has_folder = py::bool_(folder);
  if (has_folder) {
    if (paths::inside(root, folder, paths::Names::kRelative).is_none())
      glue::raise(PyExc_ValueError, glue::format("Folder {!r} lies outside {}", folder, root));
    path = root.attr("__truediv__")(folder);
  }
  py::object sort_key =
      py::cpp_function([](py::object entry) { return entry.attr("name").attr("lower")(); });
  // The entries and the patterns are iterated as Python iterates them, each item held: the
  // loop runs Python code (Path.match, stat, a subclass's listdir), and a replaced sorted()
  // may give a list that such code reaches and changes.
  py::object entries = glue::builtin("sorted")(path.attr("iterdir")(), py::arg("key") = sort_key);
  py::object ignore = self_module().attr("IGNORE_FILES");
  py::list out;
  long index = -1;
  for (py::handle entry : entries) {
    ++index;
    bool skip = false;
    for (py::handle pattern : ignore)
      if (entry.attr("match")(pattern).cast<bool>()) {
        skip = true;
        break;
      }
    if (skip) continue;
    // A link that leads nowhere (dangling, or a loop) is listed as the link it is; an entry
    // that went away since the folder was read is left out. Either way the rest is listed.
    py::object st;
    try {
      st = entry.attr("stat")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
    if (!st) {
      try {
        st = entry.attr("lstat")();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
      }
      if (!st) continue;
    }
    const bool is_dir = glue::mod("stat").attr("S_ISDIR")(st.attr("st_mode")).cast<bool>();
    py::str id = py::str("{}-{}").format(depth, index);
    py::object name = entry.attr("name");
    py::dict item;
    item["file_name"] = name;
    item["file_size"] = st.attr("st_size");
    item["is_dir"] = py::bool_(is_dir);
    item["id"] = id;
    item["parent_id"] = parent_id;
    item["item_path"] = py::str(entry.attr("relative_to")(root));
    out.append(item);
    if (!is_dir) continue;
    py::object sub = has_folder ? os.attr("path").attr("join")(folder, name) : name;
    // A folder that resolves outside the tree (a symbolic link) is listed, not descended into.
    if (paths::inside(root, sub, paths::Names::kRelative).is_none()) continue;
    py::object awaitable =
        self.attr("listdir")(py::arg("folder") = sub, py::arg("_depth") = depth + py::int_(1),
                             py::arg("_parent_id") = id);
    py::object children;
    try {
      children = co_await awaitable;
    } catch (py::error_already_set& e) {
      // A folder that went away since this one was read (a staging folder of an unpacking, a
      // cache directory being emptied) is left out, as a file that went away is.
      if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_NotADirectoryError)) throw;
    }
    if (!children) {
      out.attr("pop")();
      continue;
    }
    for (py::handle child : children) out.append(child);
  }
  co_return out;
}

py::dict refusal_view(py::object filename) {
  py::dict view;
  view["filename"] = filename;
  view["file_content"] = "Could not read file.";
  return view;
}

Task read_lines(py::object, py::object logfile, py::object offset, py::object limit,
                py::object log_start, py::object log_size);

// The view reads by awaiting the object's own read_lines with the full path as text. When that
// read is the package's own (the file handler's, or the archive's, which unpacks the archive
// and then reads through the file handler's), the file is opened here once, below `dir` with
// no link followed, and read from that descriptor, which is closed here: what was checked is
// what is shown. Any other read_lines is given the path, and opens it as it will.
Task read_file(py::object self, py::object filename, py::object) {
  py::object root = self.attr("dir");
  py::object full = paths::inside(root, filename, paths::Names::kRelative);
  if (full.is_none()) co_return refusal_view(filename);
  py::object type =
      glue::mod("mimetypes").attr("guess_type")(full, py::arg("strict") = true)[py::int_(0)];
  if (!type.is_none() && !type.contains("text") && !type.contains("xml"))
    co_return refusal_view(filename);
  py::object found = glue::get_attr(self, TORVANE_NAME(read_lines));
  bool own = glue::is_bound(found, self.ptr(), own_line_reads.file_handler);
  if (!own && glue::is_bound(found, self.ptr(), own_line_reads.archive)) {
    // What the archive's read does first; the read it then reads through is looked up after.
    if (!glue::truthy(self.attr("_uncompressed"))) co_await self.attr("extract_archive")();
    py::object base = glue::get_attr(self_module().attr("FileHandler"), TORVANE_NAME(read_lines));
    own = base.ptr() == own_line_reads.file_handler;
  }
  py::object page;
  bool refused = false;
  if (!own) {
    try {
      page = co_await found(full);
    } catch (py::error_already_set& e) {
      if (!is_not_regular(e)) throw;
      refused = true;
    }
  } else {
    paths::OwnedFd opened = paths::open_inside(root, filename, paths::Names::kRelative);
    if (!opened) co_return refusal_view(filename);
    struct stat sb;
    if (::fstat(opened.get(), &sb) != 0) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, full.ptr());
      throw py::error_already_set();
    }
    if (S_ISDIR(sb.st_mode)) {  // as opening it by its name fails
      errno = EISDIR;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, full.ptr());
      throw py::error_already_set();
    }
    if (!S_ISREG(sb.st_mode)) co_return refusal_view(filename);
    py::int_ number(opened.get());
    try {
      page = co_await read_lines(self, number, py::none(), py::none(), py::int_(0), py::int_(-1));
    } catch (py::error_already_set& e) {
      paths::name_the_path(e, number, full);
      throw;
    }
  }
  if (refused) co_return refusal_view(filename);
  py::dict view;
  view["file_name"] = filename;
  view["file_content"] = page[py::str("file_content")];
  view["content_type"] = type.is_none() ? py::str("text/plain") : type;
  co_return view;
}

Task read_bytes(py::object, py::object logfile, py::object log_start, py::object log_size,
                py::object offset, py::object limit) {
  const py::int_ zero(0);
  if (log_size <= zero)
    log_size = given_descriptor(logfile)
                   ? glue::mod("os").attr("fstat")(logfile).attr("st_size")
                   : glue::mod("pathlib").attr("Path")(logfile).attr("stat")().attr("st_size");
  if (offset >= log_size) co_return log_page(log_size, py::str(""));
  py::object count;
  if (offset.equal(zero) && limit.equal(zero)) {
    count = log_size;
  } else {
    if (offset + limit > log_size) limit = log_size - offset;
    count = limit;
  }
  py::object content = co_await read_chars(logfile, log_start + offset, count);
  co_return log_page(log_size, content);
}

Task read_lines(py::object, py::object logfile, py::object offset, py::object limit,
                py::object log_start, py::object log_size) {
  py::list lines = co_await read_line_list(logfile, log_start, log_size);
  py::object count = py::int_(lines.size());
  if (offset.is_none() && limit.is_none())
    co_return log_page(count, py::str("").attr("join")(lines));
  py::object stop = offset + limit;  // TypeError when only one of them is given
  py::object page = lines[py::slice(offset, stop, py::none())];
  co_return log_page(count, py::str("").attr("join")(page));
}

// The line reads as the classes were built, kept for the life of the process: compared by
// identity with what an object's `read_lines` finds.
OwnLineReads own_line_reads;

// What reads a page of `self`'s lines, by one lookup of `self.read_lines`: (True, None) when
// that finds `own` bound to `self` with the native text reads in use, so that a native page of
// lines (which reads the file the same way, keeping only the page) stands in for the call; else
// (False, what the lookup found), which the caller calls in its place (whatever it is: None
// found is None called). The reads that may run Python code (the switch, the preferred
// encoding) come before the lookup.
py::tuple native_page() { return py::make_tuple(true, py::none()); }
py::tuple found_read(py::object found) { return py::make_tuple(false, std::move(found)); }

py::tuple line_reads(py::handle self, PyObject* own) {
  glue::Step step = glue::own_step(self, TORVANE_NAME(read_lines), own, native_text());
  return step.own() ? native_page() : found_read(std::move(step.found));
}

// For an archive, once the lookup found its own read_lines, the native page stands in for the
// whole of that step only when the step would read at once through FileHandler.read_lines as
// the module's FileHandler holds it, and that one is ours. Otherwise the step itself is what the
// caller calls, made here by binding it (the lookup's answer, not a second lookup).
py::tuple archive_line_reads(py::handle self) {
  glue::Step step =
      glue::own_step(self, TORVANE_NAME(read_lines), own_line_reads.archive, native_text());
  if (!step.own()) return found_read(std::move(step.found));
  py::object bound = glue::steal(PyMethod_New(own_line_reads.archive, self.ptr()));
  if (!glue::truthy(glue::get_attr(self, TORVANE_NAME(_uncompressed)))) return found_read(bound);
  py::object base = glue::get_attr(self_module().attr("FileHandler"), TORVANE_NAME(read_lines));
  if (base.ptr() != own_line_reads.file_handler) return found_read(bound);
  return native_page();
}

py::object define_file_handler(py::module_& m) {
  {
    glue::ClassBuilder b(m, "FileHandler");
    b.doc("Coroutine access to one directory tree: listing, file views and paged reads.");
    b.def("__init__", &file_handler_init, py::arg("_dir"));
    b.def_coroutine(
        "listdir",
        [](py::object self, py::object folder, py::object depth, py::object parent) -> py::object {
          return listdir(self, folder, depth, parent);
        },
        py::arg("folder") = py::none(), py::arg("_depth") = 0, py::arg("_parent_id") = 0);
    b.def_coroutine(
        "read_file",
        [](py::object self, py::object filename, py::object flag) -> py::object {
          return read_file(self, filename, flag);
        },
        py::arg("filename"), py::arg("read_lines") = false);
    b.def_coroutine(
        "read_bytes",
        [](py::object self, py::object logfile, py::object log_start, py::object log_size,
           py::object offset, py::object limit) -> py::object {
          return read_bytes(self, logfile, log_start, log_size, offset, limit);
        },
        py::arg("logfile"), py::arg("log_start") = 0, py::arg("log_size") = -1,
        py::arg("offset") = 0, py::arg("limit") = 0);
    b.def_coroutine(
        "read_lines",
        [](py::object self, py::object logfile, py::object offset, py::object limit,
           py::object log_start, py::object log_size) -> py::object {
          return read_lines(self, logfile, offset, limit, log_start, log_size);
        },
        py::arg("logfile"), py::arg("offset") = py::none(), py::arg("limit") = py::none(),
        py::arg("log_start") = 0, py::arg("log_size") = -1);
    b.def("_line_reads", glue::fast([](py::object self) {
            return line_reads(self, own_line_reads.file_handler);
          }));
    b.build();
  }
  // The rule for names inside a folder, for the viewer server's own file reads.
  glue::def(
      m, "_path_inside",
      [](py::object root, py::object name, bool relative) {
        return paths::inside(root, name, relative ? paths::Names::kRelative : paths::Names::kPath);
      },
      py::arg("root"), py::arg("name"), py::arg("relative") = true);
  // Whether the system can walk `path` as far as its last "..": the system's error when it
  // cannot (a missing folder, or a file, before it), for names that are read from the zip.
  glue::def(
      m, "_check_walkable", [](py::object path) { paths::check_walkable(path); }, py::arg("path"));
  // The same rule, for readers that then read what they opened: a descriptor of the file that
  // `name` leads to inside `root`, which the caller closes, or None when it leads outside.
  glue::def(
      m, "_open_inside",
      [](py::object root, py::object name, bool relative) -> py::object {
        paths::OwnedFd fd = paths::open_inside(
            root, name, relative ? paths::Names::kRelative : paths::Names::kPath);
        if (!fd) return py::none();
        py::int_ out(fd.get());
        fd.release();
        return out;
      },
      py::arg("root"), py::arg("name"), py::arg("relative") = true);
  py::object file_handler = m.attr("FileHandler");
  own_line_reads.file_handler =
      py::object(file_handler.attr("__dict__")["read_lines"]).release().ptr();
  return file_handler;
}

}  // namespace torvane::archive_parts
