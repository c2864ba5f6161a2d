// torvane.log.commands.archive: access to a run's files. `FileHandler` lists a directory tree
// and reads files whole or by byte and line pages; `Archive` serves the same from the cache
// directory of a result zip, picks its results reader and keeps the results JSON cache;
// `RunInfoFileHandler` tails the growing files of a running job through `tail`.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive_text.hpp"
#include "dir_tree.hpp"
#include "glue/calls.hpp"
#include "glue/fast_paths.hpp"
#include "glue/glue.hpp"
#include "glue/json.hpp"
#ifdef TORVANE_HAVE_ZLIB
#include "zip_index.hpp"
#include "zip_unpack.hpp"
#endif

namespace py = pybind11;
using glue::Task;
namespace text = torvane::archive_text;

namespace {

constexpr const char* kModule = "torvane.log.commands.archive";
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
// Names given by reports and browsers

// False for an absolute name, or one that still climbs out after "." and ".." are folded.
bool lexically_inside(py::handle name) {
  py::module_ path = glue::mod("os.path");
  py::object s = glue::mod("os").attr("fspath")(name);
  if (path.attr("isabs")(s).cast<bool>()) return false;
  py::object norm = path.attr("normpath")(s);
  py::object parent = py::isinstance<py::bytes>(norm) ? py::object(py::bytes("..")) : py::str("..");
  py::object sep = path.attr("sep");
  if (py::isinstance<py::bytes>(norm)) sep = py::bytes(sep.cast<std::string>());
  return !(norm.equal(parent) || norm.attr("startswith")(parent + sep).cast<bool>());
}

// True when `target`, with symbolic links followed, lies in `root` or is `root`.
bool resolved_inside(py::handle root, py::handle target) {
  py::module_ path = glue::mod("os.path");
  py::object r = path.attr("realpath")(root);
  py::object t = path.attr("realpath")(target);
  py::list both;
  both.append(r);
  both.append(t);
  return path.attr("commonpath")(both).equal(r);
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
  py::object exc = glue::mod("builtins")
                       .attr("OSError")(torvane::text::kNotRegularFile, "Not a regular file", path);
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
int64_t to_int64(py::handle value, bool position = false) {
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

py::object open_text(py::handle path) {
  return glue::mod("builtins")
      .attr("open")(path, "r", py::arg("newline") = "\n",
                    py::arg("opener") = py::cpp_function(&open_regular));
}

// Other encodings: the interpreter's text file does the read, `f.<method>(arg)` after seeking
// to byte `pos`, in a worker thread.
py::object python_read(py::object path, py::object pos, const char* method, py::object arg) {
  auto fn =
      py::cpp_function([](py::object path, py::object pos, std::string method, py::object arg) {
        py::object f = open_text(path);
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
  return glue::run_in_executor(fn, path, pos, method, arg);
}

// Awaitable text of up to `count` characters (negative: to the end) from byte `pos`.
py::object read_chars(py::object path, py::object pos, py::object count) {
  if (native_text()) {
    std::string p = fs_path(path);
    int64_t at = to_int64(pos, true), n = to_int64(count);
    return glue::run_blocking([p, at, n] { return text::read_chars(p, at, n); },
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
    std::string p = fs_path(path);
    int64_t at = to_int64(pos, true), h = to_int64(hint);
    return glue::run_blocking([p, at, h] { return text::read_lines(p, at, h); },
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
    if (!lexically_inside(folder) || !resolved_inside(root, root.attr("__truediv__")(folder)))
      glue::raise(PyExc_ValueError, glue::format("Folder {!r} lies outside {}", folder, root));
    path = root.attr("__truediv__")(folder);
  }
  py::object sort_key =
      py::cpp_function([](py::object entry) { return entry.attr("name").attr("lower")(); });
  py::list entries =
      glue::mod("builtins").attr("sorted")(path.attr("iterdir")(), py::arg("key") = sort_key);
  // Iterated as Python iterates it, holding each pattern: Path.match is Python code, which may
  // change the list while it is read.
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
    if (!resolved_inside(root, entry)) continue;
    py::object awaitable =
        self.attr("listdir")(py::arg("folder") = sub, py::arg("_depth") = depth + py::int_(1),
                             py::arg("_parent_id") = id);
    py::object children = co_await awaitable;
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

Task read_file(py::object self, py::object filename, py::object) {
  py::object root = glue::mod("os").attr("fspath")(self.attr("dir"));
  py::object full = glue::mod("os.path").attr("join")(root, filename);
  if (!lexically_inside(filename) || !resolved_inside(root, full)) co_return refusal_view(filename);
  py::object type =
      glue::mod("mimetypes").attr("guess_type")(full, py::arg("strict") = true)[py::int_(0)];
  if (!type.is_none() && !type.contains("text") && !type.contains("xml"))
    co_return refusal_view(filename);
  py::object page;
  bool refused = false;
  try {
    page = co_await self.attr("read_lines")(full);
  } catch (py::error_already_set& e) {
    if (!is_not_regular(e)) throw;
    refused = true;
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
    log_size = glue::mod("pathlib").attr("Path")(logfile).attr("stat")().attr("st_size");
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
struct OwnLineReads {
  PyObject* file_handler = nullptr;  // FileHandler.read_lines
  PyObject* archive = nullptr;       // Archive.read_lines
};
OwnLineReads own_line_reads;

// Whether `self.read_lines` is the line read of `own` (descriptors and the instance's own
// attributes considered), with the native text reads in use: then a native page of lines
// (which reads the file the same way, keeping only the page) gives what it gives. The reads
// that may run Python code come first; the decision is taken after them.
bool native_line_reads(py::handle self, PyObject* own) {
  if (!native_text()) return false;
  return glue::is_own_method(self, TORVANE_NAME(read_lines), own);
}

// For an archive, its read_lines unpacks and then calls FileHandler.read_lines as the module's
// FileHandler holds it: that one must be ours too.
bool archive_native_line_reads(py::handle self) {
  if (!native_text()) return false;
  py::object base = glue::get_attr(self_module().attr("FileHandler"), TORVANE_NAME(read_lines));
  if (base.ptr() != own_line_reads.file_handler) return false;
  return glue::is_own_method(self, TORVANE_NAME(read_lines), own_line_reads.archive);
}

// ---------------------------------------------------------------------------------------------
// file_flag: a marker file in the cache directory while a decorated method runs.

Task flagged_call(py::object func, py::object flag_name, py::object self, py::dict kwargs) {
  py::object dir = self.attr("dir");
  PyObject* marker_ptr = PyNumber_TrueDivide(dir.ptr(), flag_name.ptr());
  if (!marker_ptr) throw py::error_already_set();
  py::object marker = py::reinterpret_steal<py::object>(marker_ptr);
  marker.attr("touch")(py::arg("exist_ok") = true);
  py::object result;
  std::optional<py::error_already_set> failure;
  try {
    py::object call = func(self, **kwargs);
    result = co_await call;
  } catch (py::error_already_set& e) {
    failure = e;
  }
  try {
    marker.attr("unlink")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  if (failure) rethrow(*failure);
  co_return result;
}

py::object make_flag_wrapper(py::object func, py::object flag_name) {
  glue::FunctionInfo info;
  info.name = py::str(py::getattr(func, "__name__", py::str("wrapper"))).cast<std::string>();
  info.qualname =
      py::str(py::getattr(func, "__qualname__", py::str(info.name))).cast<std::string>();
  info.module = py::str(py::getattr(func, "__module__", py::str(kModule))).cast<std::string>();
  info.coroutine = true;
  // Called as the wrapped function is: it shows that function's parameters.
  info.signature = glue::Sig::from([func] { return glue::mod("inspect").attr("signature")(func); });
  std::string name = info.name;
  // Binds like `async def wrapper(self, **kwargs)`: the object by position or as `self=`.
  glue::RawBody body = [func, flag_name, name](PyObject* const* args, size_t nargs,
                                               PyObject* kwnames) -> py::object {
    if (nargs > 1)
      glue::raise(PyExc_TypeError,
                  glue::format("{}() takes 1 positional argument but {} were given", name, nargs));
    py::object self;
    if (nargs == 1) self = py::reinterpret_borrow<py::object>(args[0]);
    py::dict kwargs;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      py::handle key = PyTuple_GET_ITEM(kwnames, i);
      if (py::str(key).equal(py::str("self"))) {
        if (self)
          glue::raise(PyExc_TypeError,
                      glue::format("{}() got multiple values for argument 'self'", name));
        self = py::reinterpret_borrow<py::object>(args[nargs + i]);
        continue;
      }
      kwargs[key] = py::handle(args[nargs + i]);
    }
    if (!self)
      glue::raise(PyExc_TypeError,
                  glue::format("{}() missing 1 required positional argument: 'self'", name));
    return flagged_call(func, flag_name, self, kwargs);
  };
  return glue::make_function(std::move(body), info);
}

py::object file_flag(py::object flag_name) {
  glue::FunctionInfo info{"decorator", "file_flag.<locals>.decorator", kModule, "", false};
  return glue::make_function(
      glue::detail::forward_body(py::cpp_function(
          [flag_name](py::object func) { return make_flag_wrapper(func, flag_name); },
          py::name("decorator"), py::arg("func"))),
      info);
}

// ---------------------------------------------------------------------------------------------
// Archive

// One asyncio.Lock per archive and purpose, made for the running loop (an archive may outlive
// one loop, as in tests that run several).
py::object archive_lock(py::object self, const char* attr) {
  py::object loop = glue::mod("asyncio").attr("get_running_loop")();
  py::object held = py::getattr(self, attr, py::none());
  if (!held.is_none() && py::object(held[py::int_(0)]).is(loop)) return held[py::int_(1)];
  py::object lock = glue::mod("asyncio").attr("Lock")();
  self.attr(attr) = py::make_tuple(loop, lock);
  return lock;
}

// Calls `obj.<method>()` when the scope ends, however it ends: releases a held asyncio.Lock,
// closes a result zip. An error there cannot propagate from a destructor; it is reported as
// unraisable.
struct CallOnExit {
  py::object obj;
  const char* method;
  const char* what;
  ~CallOnExit() {
    if (!obj) return;
    try {
      obj.attr(method)();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(what);
    }
  }
};

#ifdef TORVANE_HAVE_ZLIB
namespace zu = torvane::zip_unpack;

namespace zi = torvane::zip_index;
using zi::clean_member_path;
using zi::UnpackPlan;

// GIL held. The whole-archive unpacking of the open zip `zf` for the native path, or nothing
// when the archive holds anything that the interpreter's extraction must handle itself:
// encrypted or patched members, methods other than stored and deflated, a name that occurs
// twice, a name that ends up empty, two members that land on one path or a file where a
// folder must go (where the interpreter's outcome depends on the order of the members).
std::optional<UnpackPlan> plan_unpack(py::handle zf) {
  py::module_ os = glue::mod("os");
  py::module_ osp = glue::mod("os.path");
  if (!py::str(osp.attr("sep")).equal(py::str("/")) || !osp.attr("altsep").is_none())
    return std::nullopt;
  py::object fsencode = os.attr("fsencode");
  py::object metadata_encoding = py::getattr(zf, "metadata_encoding", py::none());
  py::object name_encoding = py::bool_(metadata_encoding) ? metadata_encoding : py::str("cp437");
  py::dict by_name = zf.attr("NameToInfo");
  UnpackPlan plan;
  std::set<std::string> dirs;
  std::unordered_set<std::string> files;
  auto add_parents = [&dirs](const std::string& path) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      dirs.insert(path.substr(0, slash));
  };
  // extractall goes through namelist() and looks each name up again: a name that occurs
  // twice is extracted twice from its last entry.
  for (py::handle info : zf.attr("filelist")) {
    py::object filename = info.attr("filename");
    if (!by_name.contains(filename) || !py::object(by_name[filename]).is(info)) return std::nullopt;
    std::string path = clean_member_path(fsencode(filename).cast<std::string>());
    if (info.attr("is_dir")().cast<bool>()) {
      if (path.empty()) continue;  // the target folder itself
      add_parents(path);
      dirs.insert(path);
      continue;
    }
    if (path.empty()) return std::nullopt;
    const auto flags = info.attr("flag_bits").cast<uint32_t>();
    const auto method = info.attr("compress_type").cast<uint32_t>();
    // Encrypted, compressed patched data, strong encryption.
    if ((flags & (0x1 | 0x20 | 0x40)) || (method != 0 && method != 8)) return std::nullopt;
    if (!files.insert(path).second) return std::nullopt;
    add_parents(path);
    zu::FileMember m;
    m.path = path;
    py::object orig = info.attr("orig_filename");
    m.utf8_name = orig.attr("encode")("utf-8").cast<std::string>();
    try {
      m.cp437_name = orig.attr("encode")(name_encoding).cast<std::string>();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    }
    m.header_offset = info.attr("header_offset").cast<uint64_t>();
    m.compress_size = info.attr("compress_size").cast<uint64_t>();
    m.file_size = info.attr("file_size").cast<uint64_t>();
    m.crc = info.attr("CRC").cast<uint32_t>();
    m.method = uint16_t(method);
    py::object end_offset = py::getattr(info, "_end_offset", py::none());
    if (!end_offset.is_none()) m.end_offset = end_offset.cast<uint64_t>();
    plan.files.push_back(std::move(m));
  }
  for (const auto& f : plan.files)
    if (dirs.count(f.path)) return std::nullopt;
  plan.dirs.assign(dirs.begin(), dirs.end());
  return plan;
}

// Worker thread, GIL held on entry. Unpacks the whole of `zf` into `staging` on a pool of
// threads with the GIL released, then moves it into `dir`. False when the interpreter's own
// extraction must do it instead: the archive holds something this path leaves to it, or a
// member failed here (then the interpreter's extraction fails on it too, with its own error).
bool native_unpack(py::handle zf, py::handle staging, py::handle dir, py::handle cache_name) {
  const std::string from = fs_path(staging), to = fs_path(dir);
  const std::string skip = glue::mod("os").attr("fsencode")(cache_name).cast<std::string>();
  std::optional<UnpackPlan> plan;
  int zip_fd = -1;
  try {
    // A descriptor of our own for positioned reads; the zip object's file keeps its place.
    // Taken first: the plan is the last thing read from the zip object before its members
    // are written as it says.
    zip_fd = ::dup(zf.attr("fp").attr("fileno")().cast<int>());
    if (zip_fd >= 0) plan = plan_unpack(zf);
  } catch (py::error_already_set& e) {
    if (zip_fd >= 0) ::close(zip_fd);
    if (!is_exception(e)) throw;
    return false;
  } catch (const py::cast_error&) {
    if (zip_fd >= 0) ::close(zip_fd);
    return false;  // a size or offset that is no unsigned integer
  }
  if (zip_fd < 0) return false;
  if (!plan) {
    ::close(zip_fd);
    return false;
  }
  py::gil_scoped_release nogil;
  const bool ok = zu::write_members(zip_fd, from, plan->dirs, plan->files, zu::worker_count()) &&
                  zu::move_members(from, to, plan->dirs, plan->files, skip);
  ::close(zip_fd);
  return ok;
}

// A result zip opened by the native reader: its descriptor, held open until the operation ends
// as the interpreter's zip object holds its file, and its index. Owned by a capsule, so it is
// destroyed with the GIL held.
struct NativeZip {
  py::object file;  // as the caller named it, for the interpreter's reader when it must step in
  int fd = -1;
  std::shared_ptr<const zi::Index> index;
  NativeZip() = default;
  NativeZip(const NativeZip&) = delete;
  NativeZip& operator=(const NativeZip&) = delete;
  ~NativeZip() {
    if (fd >= 0) ::close(fd);
  }
};

NativeZip* as_native(py::handle zf) {
  if (!PyCapsule_CheckExact(zf.ptr())) return nullptr;
  return static_cast<NativeZip*>(PyCapsule_GetPointer(zf.ptr(), nullptr));
}

// Whether names reach the file system as zipfile's extraction would put them there: '/' the
// only separator, and UTF-8 the file-system encoding (the native names are valid UTF-8).
bool native_paths() {
  py::module_ osp = glue::mod("os.path");
  if (!py::str(osp.attr("sep")).equal(py::str("/")) || !osp.attr("altsep").is_none()) return false;
  py::object enc = glue::mod("sys").attr("getfilesystemencoding")();
  return glue::mod("codecs").attr("lookup")(enc).attr("name").cast<std::string>() == "utf-8";
}

// The index of the zip at `path`, read with the GIL released; nothing when the native reader
// declines the zip or cannot open the file (the interpreter's reader then opens it, and raises
// its own error).
std::unique_ptr<NativeZip> open_native(const std::string& path) {
  auto z = std::make_unique<NativeZip>();
  py::gil_scoped_release nogil;
  z->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (z->fd < 0) return nullptr;  // closes nothing: fd is -1
  z->index = zi::read_index(z->fd);
  if (!z->index) {
    ::close(z->fd);
    z->fd = -1;
    return nullptr;
  }
  return z;
}

// Worker thread, GIL held on entry. Unpacks `members` (None: all) of a natively opened zip into
// `staging` with the GIL released, then moves them into `dir`. False when the interpreter's
// extraction must do it instead (see native_unpack).
bool native_unpack_planned(const NativeZip& z, py::handle members, py::handle staging,
                           py::handle dir, py::handle cache_name) {
  const std::string from = fs_path(staging), to = fs_path(dir);
  const std::string skip = glue::mod("os").attr("fsencode")(cache_name).cast<std::string>();
  std::optional<std::string> one;
  if (!members.is_none()) {
    py::tuple names = py::reinterpret_borrow<py::tuple>(members);
    if (names.size() != 1 || !py::isinstance<py::str>(names[0])) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(names[0].ptr(), &size);
    if (!utf8) {  // a name with lone surrogates: no native entry is named so
      PyErr_Clear();
      return false;
    }
    one.emplace(utf8, size_t(size));
  }
  py::gil_scoped_release nogil;
  auto plan = one ? zi::plan_one(*z.index, *one) : zi::plan_all(*z.index);
  return plan &&
         zu::write_members(z.fd, from, plan->dirs, plan->files, one ? 1u : zu::worker_count()) &&
         zu::move_members(from, to, plan->dirs, plan->files, skip);
}
#endif

bool native_unzip_enabled() {
#ifdef TORVANE_HAVE_ZLIB
  return glue::fast_paths() && py::bool_(self_module().attr("_NATIVE_UNZIP"));
#else
  return false;
#endif
}

// Worker-thread body: opens the result zip `file`. The central directory of a large zip takes
// the interpreter's reader tens of milliseconds with the GIL held, which the event loop feels
// however the work is threaded; the native reader reads it without the GIL. Returns a capsule
// for a zip the native reader took, else the interpreter's zip object.
py::object open_zip(py::object file) {
#ifdef TORVANE_HAVE_ZLIB
  if (native_unzip_enabled() && native_paths()) {
    std::optional<std::string> path;
    try {
      path = fs_path(file);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;  // the interpreter's reader raises its own error for it
    }
    if (path) {
      if (auto z = open_native(*path)) {
        z->file = file;
        return py::capsule(z.release(), [](void* p) { delete static_cast<NativeZip*>(p); });
      }
    }
  }
#endif
  return glue::mod("zipfile").attr("ZipFile")(file);
}

void close_zip(py::handle zf) {
#ifdef TORVANE_HAVE_ZLIB
  if (as_native(zf)) return;  // its descriptor closes with the capsule
#endif
  zf.attr("close")();
}

py::object make_staging(py::handle dir) {
  return glue::mod("tempfile")
      .attr("mkdtemp")(py::arg("prefix") = ".unpack-", py::arg("dir") = dir);
}

[[noreturn]] void raise_os(const torvane::dir_tree::Failure& f) {
  errno = f.err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, f.path.c_str());
  throw py::error_already_set();
}

void remove_staging(py::handle staging) {
  const std::string path = fs_path(staging);
  py::gil_scoped_release nogil;
  torvane::dir_tree::remove_tree(path, true);
}

// zipfile's own extraction of `members` (None: all) of the open zip object `zf`, through a
// hidden staging folder inside `dir` (see unpack_members). It is extractall's own loop, with
// each member's folders made beforehand and the result moved into place without recursion:
// zipfile makes folders through os.makedirs, which recurses once per folder level.
void zipfile_unpack(py::object zf, py::object members, py::object dir, py::object cache_name) {
  py::object fsencode = glue::mod("os").attr("fsencode");
  py::object zip_info = glue::mod("zipfile").attr("ZipInfo");
  py::object staging = make_staging(dir);
  try {
    const std::string root = fs_path(staging);
    if (members.is_none()) members = zf.attr("namelist")();
    for (py::handle m : members) {
      py::object info = py::isinstance(m, zip_info)
                            ? py::reinterpret_borrow<py::object>(m)
                            : py::object(zf.attr("NameToInfo").attr("get")(m));
      if (!info.is_none())
        torvane::dir_tree::make_member_folders(root,
                                               fsencode(info.attr("filename")).cast<std::string>());
      zf.attr("extract")(m, staging);
    }
    const std::string to = fs_path(dir), skip = fsencode(cache_name).cast<std::string>();
    torvane::dir_tree::Failure failed;
    {
      py::gil_scoped_release nogil;
      failed = torvane::dir_tree::move_tree(root, to, skip);
    }
    if (failed) raise_os(failed);
  } catch (...) {
    remove_staging(staging);
    throw;
  }
  remove_staging(staging);
}

// Worker-thread body: unpacks `members` (None: all) of the open zip `zf` into `dir`. Members
// are extracted into a hidden staging folder inside `dir` and then renamed into place, so a
// reader that opens a file while an unpacking runs sees the old or the new file whole, never
// half of one. The whole archive is inflated natively on all cores where it can be; otherwise,
// and for single members, zipfile extracts them (so their names are sanitised exactly as
// zipfile does; the native path is held equal to it by the tests).
// The results JSON cache in `dir` is the viewer's own: a member that lands on its name (under
// any spelling that zipfile folds to it) stays in staging, or a hostile zip could replace the
// record that the reader parsed with one of its own making.
py::object unpack_members(py::object zf, py::object members, py::object dir,
                          py::object cache_name) {
#ifdef TORVANE_HAVE_ZLIB
  if (NativeZip* native = as_native(zf)) {
    py::object staging = make_staging(dir);
    bool done = false;
    try {
      done = native_unpack_planned(*native, members, staging, dir, cache_name);
    } catch (...) {
      remove_staging(staging);
      throw;
    }
    remove_staging(staging);
    if (done) return py::none();
    // The interpreter's extraction, on a zip object of its own: it handles what the native
    // path leaves to it, and raises its own error for a member that failed there.
    py::object own = glue::mod("zipfile").attr("ZipFile")(native->file);
    try {
      zipfile_unpack(own, members, dir, cache_name);
    } catch (...) {
      own.attr("close")();
      throw;
    }
    own.attr("close")();
    return py::none();
  }
  if (members.is_none() && native_unzip_enabled()) {
    py::object staging = make_staging(dir);
    bool done = false;
    try {
      done = native_unpack(zf, staging, dir, cache_name);
    } catch (...) {
      remove_staging(staging);
      throw;
    }
    remove_staging(staging);
    if (done) return py::none();
  }
#endif
  zipfile_unpack(zf, members, dir, cache_name);
  return py::none();
}

// Starts one unpacking of the open zip in the default executor on behalf of the holder of
// `lock`, and hands the lock over to the worker's completion: it stays held until the worker
// has finished, also when the awaiting caller is cancelled (a worker cannot be stopped), so
// two unpackings of one archive never overlap. `on_done(ok)` runs on the loop thread first.
// Returns the future to await (through asyncio.shield). If this raises, the lock is still
// the caller's.
py::object start_unpack(py::object lock, py::object zf, py::object members, py::object dir,
                        py::object on_done) {
  py::object fn = py::cpp_function(&unpack_members);
  py::object cache_name = glue::mod("torvane.log.commands.settings").attr("CACHED_RESULT_FILE");
  py::object fut = glue::run_in_executor(fn, zf, members, dir, cache_name);
  fut.attr("add_done_callback")(py::cpp_function([lock, on_done](py::object f) {
    bool ok = !f.attr("cancelled")().cast<bool>() && f.attr("exception")().is_none();
    try {
      on_done(ok);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("finishing an archive unpacking");
    }
    lock.attr("release")();
  }));
  return glue::mod("asyncio").attr("shield")(fut);
}

// Closes a result zip that open_zip opened when the scope ends, however it ends.
struct ZipCloser {
  py::object zf;
  ~ZipCloser() {
    if (!zf) return;
    try {
      close_zip(zf);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing a result zip");
    }
  }
};

// The member names of a zip that open_zip opened, as zipfile's namelist() gives them: looked up
// in the native index, or read from the interpreter's zip object.
class ZipNames {
 public:
  explicit ZipNames(py::handle zf) {
#ifdef TORVANE_HAVE_ZLIB
    if (NativeZip* z = as_native(zf)) {
      index_ = z->index;
      return;
    }
#endif
    names_ = zf.attr("namelist")();
  }
  size_t size() const {
#ifdef TORVANE_HAVE_ZLIB
    if (index_) return index_->entries.size();
#endif
    return names_.size();
  }
  bool contains(py::handle name) const {
#ifdef TORVANE_HAVE_ZLIB
    if (index_) {
      if (!py::isinstance<py::str>(name)) return false;
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
      if (!utf8) {  // lone surrogates: no decoded name holds one
        PyErr_Clear();
        return false;
      }
      return index_->find(std::string_view(utf8, size_t(size))) != nullptr;
    }
#endif
    return names_.contains(name);
  }

 private:
#ifdef TORVANE_HAVE_ZLIB
  std::shared_ptr<const zi::Index> index_;
#endif
  py::list names_;
};

void archive_init(py::object self, py::object archive, py::object unzip_dir) {
  self.attr("file") = archive;
  self.attr("results") = py::none();
  self.attr("_result_parser") = py::none();
  self.attr("health") = py::dict();
  self.attr("_uncompressed") = false;
  py::module_ pathlib = glue::mod("pathlib");
  if (!py::bool_(unzip_dir)) {
    py::object tmp = self_module().attr("_CacheDirectory")(
        py::arg("prefix") = self_module().attr("TEMP_DIR_PREFIX"));
    self.attr("_tmpdir") = tmp;
    self.attr("dir") = pathlib.attr("Path")(tmp.attr("name"));
  } else {
    py::object stem = pathlib.attr("Path")(archive).attr("stem");
    // The stem of "..zip" is ".", of "...zip" "..": joined to the cache root it would name the
    // root itself or its parent, and the unpacking would land outside the root.
    if (stem.equal(py::str("")) || stem.equal(py::str(".")) || stem.equal(py::str("..")))
      glue::raise(PyExc_ValueError,
                  glue::format("Archive {!r} has no name for a cache directory under {}: its stem "
                               "is {!r}",
                               archive, unzip_dir, stem));
    self.attr("_tmpdir") = py::none();
    py::object dir = pathlib.attr("Path")(unzip_dir).attr("__truediv__")(stem);
    self.attr("dir") = dir;
    dir.attr("mkdir")(py::arg("exist_ok") = true);
  }
}

Task extract_archive(py::object self) {
  if (py::bool_(self.attr("_uncompressed"))) co_return py::none();
  py::object lock = archive_lock(self, "_unpack_lock");
  co_await lock.attr("acquire")();
  py::object pending;
  {
    CallOnExit hold{lock, "release", "releasing an archive lock"};
    // Whoever held the lock before may have unpacked everything meanwhile.
    if (py::bool_(self.attr("_uncompressed"))) co_return py::none();
    py::object file = self.attr("file");
    // Reading the central directory of a large zip takes tens of milliseconds: not on the loop.
    py::object opening = glue::run_in_executor(py::cpp_function(&open_zip), py::str(file));
    py::object zf = co_await opening;
    ZipCloser guard{zf};
    // `file` is kept as the caller gave it, a path object or a text.
    log_debug(glue::format("extract all {}", glue::mod("pathlib").attr("Path")(file).attr("name")));
    py::object on_done = py::cpp_function([self, zf](bool ok) {
      close_zip(zf);
      if (ok) self.attr("_uncompressed") = true;
    });
    pending = start_unpack(lock, zf, py::none(), self.attr("dir"), on_done);
    hold.obj = py::object();  // the worker's completion releases it now, and closes the zip
    guard.zf = py::object();
  }
  co_await pending;
  co_return py::none();
}

// Extracts one report file for parse_archive, unless it lies in the cache directory already
// (perhaps put there by a whole unpacking that the lock made us wait for).
Task extract_report(py::object self, py::object zf, py::object name) {
  py::object lock = archive_lock(self, "_unpack_lock");
  co_await lock.attr("acquire")();
  py::object pending;
  {
    CallOnExit hold{lock, "release", "releasing an archive lock"};
    py::object dir = self.attr("dir");
    if (py::bool_(dir.attr("__truediv__")(name).attr("exists")())) co_return py::none();
    pending = start_unpack(lock, zf, py::make_tuple(name), dir, py::cpp_function([](bool) {}));
    hold.obj = py::object();
  }
  co_await pending;
  co_return py::none();
}

Task read_parsed_result(py::object, py::object cached_result_file) {
  if (!glue::mod("os.path").attr("exists")(cached_result_file).cast<bool>()) co_return py::none();
  log_debug(glue::format("Load cached json results from: {}", cached_result_file));
  try {
    if (glue::fast_paths() && glue::json::is_standard(glue::mod("json"))) {
      glue::CollectorPause pause;
      if (py::object value = glue::json::load_file(cached_result_file)) co_return value;
    }
    py::object f = glue::mod("builtins").attr("open")(cached_result_file, "r");
    py::object value;
    try {
      // A run's record: up to millions of containers, all kept (see CollectorPause).
      glue::CollectorPause pause;
      value = glue::mod("json").attr("load")(f);
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    co_return value;
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    log_debug(glue::format("Exception encountered when read json cache file: {}", e.value()));
  }
  co_return py::none();
}

Task write_parsed_result(py::object, py::object cached_result_file, py::object parsed_result) {
  py::object f = glue::mod("builtins").attr("open")(cached_result_file, "w");
  try {
    glue::mod("json").attr("dump")(parsed_result, f,
                                   py::arg("default") = glue::mod("builtins").attr("str"));
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  co_return py::none();
}

bool fatal_for_reader_loop(const py::error_already_set& e) {
  // Cancellation and interpreter exits are not a reader's failure: they end the call.
  return e.matches(glue::mod("asyncio").attr("CancelledError")) ||
         e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) ||
         e.matches(PyExc_GeneratorExit);
}

// Puts back the `results` that the archive had before the call unless the call succeeds, so
// an archive whose readers all failed never looks parsed.
struct ResultsRestore {
  py::object self;
  py::object previous;
  bool keep = false;
  ~ResultsRestore() {
    if (keep) return;
    try {
      self.attr("results") = previous;
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("restoring archive results");
    }
  }
};

Task parse_archive(py::object self, py::object result_store, py::dict kwargs) {
  py::object lock = archive_lock(self, "_parse_lock");
  co_await lock.attr("acquire")();
  CallOnExit hold{lock, "release", "releasing an archive lock"};

  py::module_ settings = glue::mod("torvane.log.commands.settings");
  py::object dir = self.attr("dir");
  py::object cached_result_file = dir.attr("__truediv__")(settings.attr("CACHED_RESULT_FILE"));
  py::object health_file = dir.attr("__truediv__")(settings.attr("TORVANE_HEALTH_FILE"));
  {
    py::object health = co_await self.attr("_read_parsed_result")(health_file);
    self.attr("health") = health;
  }
  py::module_ parsers = glue::mod("torvane.log.commands.parser");
  ResultsRestore restore{self, self.attr("results")};

  if (cached_result_file.attr("exists")().cast<bool>()) {
    py::object base = parsers.attr("BaseResultsParser");
    self.attr("_result_parser") = base;
    py::object reader = base(self);
    self.attr("results") = reader;
    py::object record = co_await self.attr("_read_parsed_result")(cached_result_file);
    reader.attr("results") = record;
    if (py::bool_(record)) {
      restore.keep = true;
      co_return py::none();
    }
  }

  py::object file = self.attr("file");
  py::object opening = glue::run_in_executor(py::cpp_function(&open_zip), file);
  py::object zf = co_await opening;
  ZipCloser zip{zf};
  ZipNames files(zf);
  // The parser package may build its reader table when it is first read, importing every
  // reader: tens of milliseconds on the first parse of the process. A worker thread does it,
  // so the loop keeps turning (it only takes turns with the worker for the GIL).
  if (!py::dict(parsers.attr("__dict__")).contains("FILE2PARSER"))
    co_await glue::run_in_executor(glue::mod("builtins").attr("getattr"), parsers,
                                   py::str("FILE2PARSER"));
  py::object table = parsers.attr("FILE2PARSER");

  bool unpacked = false;
  if (dir.attr("exists")().cast<bool>()) {
    size_t visible = 0;
    for (py::handle entry : dir.attr("glob")("[!.]*")) {
      (void)entry;
      ++visible;
    }
    unpacked = visible >= files.size();
  }
  if (!unpacked) log_debug(glue::format("unzip to cached_directory: {}", dir));

  bool parsed = false;
  std::optional<py::error_already_set> fatal;
  for (py::handle key : table) {
    py::object name = py::reinterpret_borrow<py::object>(key);
    if (unpacked) {
      if (!dir.attr("__truediv__")(name).attr("exists")().cast<bool>()) continue;
    } else {
      if (!files.contains(name)) continue;
      co_await extract_report(self, zip.zf, name);
    }
    py::object reader_class = table[name];
    self.attr("_result_parser") = reader_class;
    try {
      py::object reader = reader_class(self, **kwargs);
      py::object value = co_await reader.attr("parse")();
      self.attr("results") = value;
      parsed = true;
    } catch (py::error_already_set& e) {
      if (fatal_for_reader_loop(e))
        fatal = e;
      else
        log_debug_exc(glue::format("Exception encountered when parsing file: {}", name), e.value());
    }
    if (fatal) rethrow(*fatal);
    if (parsed) break;
  }
  if (!parsed) glue::raise(PyExc_Exception, glue::format("Result {} could not be parsed", file));
  restore.keep = true;
  close_zip(zip.zf);
  zip.zf = py::object();

  py::object results = self.attr("results");
  if (py::bool_(result_store) && py::bool_(results))
    co_await self.attr("_write_parsed_result")(cached_result_file, results.attr("results"));
  co_return py::none();
}

// The four reads of FileHandler, run once the archive is unpacked.
Task unpacked_then(py::object self, const char* method, py::tuple args) {
  if (!py::bool_(self.attr("_uncompressed"))) co_await self.attr("extract_archive")();
  py::object base = self_module().attr("FileHandler").attr(method);
  py::object call = base(self, *args);
  py::object result = co_await call;
  co_return result;
}

// A pickled archive is a read-only view of the same cache directory, as a results reader's
// worker process needs it: the copy must never own the directory (its clean-up would remove
// the cache under the viewer), and the per-loop locks and parsed results stay behind.
py::dict archive_getstate(py::object self) {
  PyObject* copy = PyDict_Copy(self.attr("__dict__").ptr());
  if (!copy) throw py::error_already_set();
  py::dict state = py::reinterpret_steal<py::dict>(copy);
  state["_tmpdir"] = py::none();
  state["results"] = py::none();
  state["_result_parser"] = py::none();
  for (const char* lock : {"_parse_lock", "_unpack_lock"})
    if (state.contains(lock)) PyDict_DelItemString(state.ptr(), lock);
  return state;
}

Task archive_aenter(py::object self) {
  co_await self.attr("extract_archive")();
  co_await self.attr("parse_archive")();
  co_return self;
}

Task archive_aexit(py::object self, py::object, py::object, py::object) {
  py::object tmpdir = self.attr("_tmpdir");
  if (py::bool_(tmpdir)) {
    tmpdir.attr("cleanup")();
    self.attr("dir") = py::none();
    self.attr("results") = py::none();
  }
  co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// RunInfoFileHandler

// `dir` / `filename` as text, after refusing a name that resolves outside `dir`.
py::object run_path(py::object self, py::object filename) {
  py::object root = self.attr("dir");
  py::object path = py::str(root.attr("__truediv__")(filename));
  if (!resolved_inside(root, path))
    glue::raise(PyExc_ValueError,
                glue::format("{!r} lies outside the run directory {}", filename, root));
  return path;
}

// The line count after `pos` and the starts of the last `keep` lines, through the
// interpreter's own text layer (for default encodings other than UTF-8). Worker thread.
py::object tail_start_python(py::object path, py::object pos, int64_t keep) {
  py::object f = open_text(path);
  std::deque<int64_t> ring;
  int64_t n = 0;
  try {
    f.attr("seek")(pos);
    int64_t at = pos.cast<int64_t>();
    for (;;) {
      py::str line = f.attr("readline")();
      if (PyUnicode_GET_LENGTH(line.ptr()) == 0) break;
      ++n;
      if (keep > 0) {
        ring.push_back(at);
        if (int64_t(ring.size()) > keep) ring.pop_front();
      }
      at = f.attr("tell")().cast<int64_t>();
    }
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return py::make_tuple(n, std::vector<int64_t>(ring.begin(), ring.end()));
}

// Awaitable (line count, starts of the last `keep` lines) of `path` from byte `pos`.
py::object scan_tail_start(py::object path, py::object pos, int64_t keep) {
  if (!native_text())
    return glue::run_in_executor(py::cpp_function(&tail_start_python), path, pos, keep);
  std::string p = fs_path(path);
  const int64_t at = to_int64(pos, true);
  return glue::run_blocking([p, at, keep] { return text::tail_start(p, at, keep); },
                            [path](text::TailStartResult r) -> py::object {
                              raise_failure(r.failure, path);
                              return py::make_tuple(r.lines, r.starts);
                            });
}

Task get_tail_start(py::object self, py::object filename, py::object start_bytes,
                    py::object line_offset) {
  py::object logfile = run_path(self, filename);
  // Line arithmetic in Python integers: no line_offset, however large or negative, may
  // overflow it, and a missing line is reported under the index the arithmetic gives.
  py::object offset = py::reinterpret_steal<py::object>(PyNumber_Index(line_offset.ptr()));
  if (!offset) throw py::error_already_set();
  const py::int_ zero(0), one(1);
  // Only the last line_offset + 1 starts can be asked for, so only they are kept.
  py::object wanted = offset + one;
  const int64_t keep = wanted <= zero ? 0
                       : wanted > py::int_(std::numeric_limits<int64_t>::max())
                           ? std::numeric_limits<int64_t>::max()
                           : wanted.cast<int64_t>();
  py::object scanned = co_await scan_tail_start(logfile, start_bytes, keep);
  const int64_t lines = scanned[py::int_(0)].cast<int64_t>();
  py::list starts = scanned[py::int_(1)];
  py::object start_line = py::int_(lines) - one - offset;
  if (start_line < zero) start_line = zero;
  // The kept starts are those of lines [lines - len(starts), lines).
  const int64_t first_kept = lines - int64_t(starts.size());
  if (start_line >= py::int_(lines) || start_line < py::int_(first_kept)) {
    PyErr_SetObject(PyExc_KeyError, start_line.ptr());
    throw py::error_already_set();
  }
  py::dict out;
  out["start_line"] = start_line;
  out["start_bytes"] = starts[size_t(start_line.cast<int64_t>() - first_kept)];
  out["section_start_bytes"] = start_bytes;
  co_return out;
}

// One tail's own state: its child, the pipe and the text read but not yet handed out.
struct Tail {
  enum Phase { kNew, kPoll, kRead, kAfterYield, kDone };
  py::object handler, filename, start_bytes;
  py::object proc;     // subprocess.Popen, None before the start and after the stop
  py::object decoder;  // incremental decoder with universal-newline translation
  int fd = -1;
  Phase phase = kNew;
};

// Stops the child: terminate, close the pipe, kill if it still runs, and have it reaped off
// the loop thread so that no zombie stays behind. Never raises.
void stop_child(Tail& t) {
  if (!t.proc || t.proc.is_none()) return;
  py::object proc = t.proc;
  t.proc = py::none();
  t.fd = -1;
  try {
    if (proc.attr("poll")().is_none()) proc.attr("terminate")();
    proc.attr("stdout").attr("close")();
    if (proc.attr("poll")().is_none()) {
      proc.attr("kill")();
      if (proc.attr("poll")().is_none())
        glue::mod("threading")
            .attr("Thread")(py::arg("target") = proc.attr("wait"), py::arg("daemon") = true)
            .attr("start")();
    }
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    glue::mod("builtins").attr("print")(py::str(e.value()));
  }
}

// Tails whose child runs. A consumer that is still iterating when the interpreter exits never
// closes its tail, and `tail -f` would run on for good: the exit hook stops them all.
std::vector<std::weak_ptr<Tail>>& live_tails() {
  static auto* tails = new std::vector<std::weak_ptr<Tail>>();  // outlives interpreter exit
  return *tails;
}

void register_tail(const std::shared_ptr<Tail>& t) {
  auto& tails = live_tails();
  std::erase_if(tails, [](const std::weak_ptr<Tail>& w) { return w.expired(); });
  tails.push_back(t);
}

void stop_all_tails() {
  auto tails = std::move(live_tails());
  live_tails().clear();
  for (auto& w : tails)
    if (auto t = w.lock()) stop_child(*t);
}

// A batch is bounded only so that one read of a huge backlog cannot take the viewer's memory;
// a job would have to log this much within one 0.25 s tick to reach it.
constexpr size_t kMaxBatchBytes = size_t(8) << 20;

// Reads all that the pipe holds now and returns it as the next batch, so that a tail keeps up
// with a job that logs faster than one small batch per tick; the last line may be unfinished
// and goes on in the next batch. Empty when nothing is available.
py::str next_batch(Tail& t) {
  std::string raw;
  char buf[65536];
  while (raw.size() < kMaxBatchBytes) {
    ssize_t got = ::read(t.fd, buf, sizeof buf);
    if (got > 0) {
      raw.append(buf, size_t(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    break;  // nothing more now, or the end of the pipe
  }
  if (raw.empty()) return py::str("");
  // The decoder keeps back only an unfinished character or a CR that may start a CR LF.
  return t.decoder.attr("decode")(py::bytes(raw), false);
}

bool pipe_readable(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

[[noreturn]] void end_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw py::error_already_set();
}

Task tail_next(std::shared_ptr<Tail> t) {
  if (t->phase == Tail::kDone) end_iteration();
  if (t->phase == Tail::kNew) {
    t->phase = Tail::kDone;  // until started: a failed start ends the tail
    py::object fpath = run_path(t->handler, t->filename);
    py::object st;
    try {
      st = glue::mod("os").attr("stat")(fpath);  // a status only: it opens nothing
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;  // a missing file is `tail`'s to report
    }
    if (st && !glue::mod("stat").attr("S_ISREG")(st.attr("st_mode")).cast<bool>()) {
      glue::mod("builtins").attr("print")(glue::format("Not a regular file: {!r}", fpath));
      end_iteration();
    }
    py::module_ sp = glue::mod("subprocess");
    py::list argv;
    argv.append("tail");
    argv.append("-c");
    argv.append(py::str("+{}").format(t->start_bytes + py::int_(1)));
    argv.append("-f");
    argv.append(fpath);
    // The child's standard error is never read: it goes to the null device, so a chatty
    // `tail` can never block on a full pipe.
    t->proc = sp.attr("Popen")(argv, py::arg("stdout") = sp.attr("PIPE"),
                               py::arg("stderr") = sp.attr("DEVNULL"));
    register_tail(t);
    t->phase = Tail::kPoll;
    co_await asyncio_sleep(0.1);
    try {
      t->fd = t->proc.attr("stdout").attr("fileno")().cast<int>();
      int flags = ::fcntl(t->fd, F_GETFL);
      if (flags < 0 || ::fcntl(t->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
      }
#ifdef F_SETPIPE_SZ
      // A pipe of the default 64 KiB caps a tail at 64 KiB per tick (256 KiB/s), whatever each
      // batch takes; 1 MiB (the usual unprivileged maximum) keeps up with a few MB/s. Where
      // the system refuses, the tail is only slower.
      (void)::fcntl(t->fd, F_SETPIPE_SZ, 1 << 20);
#endif
      py::object enc = glue::mod("locale").attr("getpreferredencoding")(false);
      py::object inner = glue::mod("codecs").attr("getincrementaldecoder")(enc)();
      t->decoder = glue::mod("io").attr("IncrementalNewlineDecoder")(inner, true);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      glue::mod("builtins").attr("print")(py::str(e.value()));
      stop_child(*t);
      t->phase = Tail::kDone;
    }
    if (t->phase == Tail::kDone) end_iteration();
  }
  for (;;) {
    std::optional<py::str> batch;
    bool finished = false;
    try {
      switch (t->phase) {
        case Tail::kAfterYield:
          co_await asyncio_sleep(0.25);
          t->phase = Tail::kRead;
          break;
        case Tail::kPoll:
          if (!t->proc.attr("poll")().is_none()) {
            finished = true;
          } else if (pipe_readable(t->fd)) {
            t->phase = Tail::kRead;
          } else {
            co_await asyncio_sleep(0.25);
          }
          break;
        case Tail::kRead: {
          py::str got = next_batch(*t);
          if (PyUnicode_GET_LENGTH(got.ptr()) == 0) {
            t->phase = Tail::kPoll;
            co_await asyncio_sleep(0.25);
          } else {
            t->phase = Tail::kAfterYield;
            batch = py::str(t->handler.attr("_escape")(got));
          }
          break;
        }
        default:
          finished = true;
      }
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      glue::mod("builtins").attr("print")(py::str(e.value()));
      stop_child(*t);
      finished = true;
    }
    if (finished) {
      t->phase = Tail::kDone;
      end_iteration();
    }
    if (batch) co_return *batch;
  }
}

py::object tailing_file(py::object self, py::object filename, py::object start_bytes) {
  auto t = std::make_shared<Tail>();
  t->handler = self;
  t->filename = filename;
  t->start_bytes = start_bytes;
  return glue::make_async_iterator([t]() { return tail_next(t); }, [t]() { stop_child(*t); });
}

py::object escape(py::object, py::object stdinput) {
  py::object out = stdinput;
  for (py::handle pair : self_module().attr("ESCAPE_STD")) {
    py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
    out = out.attr("replace")(p[0], p[1]);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(archive, m) {
  glue::init(m);
  glue::json::remember_standard();
  m.attr("logger") = glue::mod("logging").attr("getLogger")(kModule);
  m.attr("TEMP_DIR_PREFIX") = "torvane.logviewer.";
  m.attr("ARCHIVE_FILE") = ".archives";
  m.attr("PARSING_FLAG") = ".parsing";
  py::list ignore;
  for (const char* p : {"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"})
    ignore.append(p);
  m.attr("IGNORE_FILES") = ignore;
  // Tail batches go to the browser as socket.io text, which the viewer's page inserts as
  // text, not markup; nothing needs escaping, so the one pair leaves batches unchanged.
  m.attr("ESCAPE_STD") = py::make_tuple(py::make_tuple("\n", "\n"));
  // Reads and scans go through plain C++ when the default text encoding is UTF-8; tests
  // turn this off to hold the two paths equal.
  m.attr("_NATIVE_TEXT") = true;
  // Whole archives are unpacked natively on every core when the module was built with zlib;
  // tests turn this off to hold the result equal to zipfile's own extraction.
#ifdef TORVANE_HAVE_ZLIB
  m.attr("_NATIVE_UNZIP") = true;
  // For the tests that hold the native index equal to zipfile's: one tuple per entry, or None
  // when the native reader leaves the zip to zipfile.
  glue::def(
      m, "_zip_index",
      [](py::object file) -> py::object {
        auto z = open_native(fs_path(file));
        if (!z) return py::none();
        py::list out;
        auto text = [](std::string_view s) {
          return py::reinterpret_steal<py::str>(
              PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "strict"));
        };
        const zi::Index& index = *z->index;
        for (const auto& e : index.entries)
          out.append(py::make_tuple(text(index.name(e)), text(index.orig_name(e)), e.file_size,
                                    e.compress_size, e.crc, e.header_offset, e.flag_bits,
                                    e.compress_type, index.is_dir(e)));
        return out;
      },
      py::arg("file"));
#else
  m.attr("_NATIVE_UNZIP") = false;
#endif
  glue::mod("atexit").attr("register")(py::cpp_function(&stop_all_tails));

  glue::def(
      m, "file_flag", [](py::object flag_name) { return file_flag(flag_name); },
      py::arg("flag_name"));

  // --- FileHandler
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
    b.def("_native_line_reads", glue::fast([](py::object self) {
            return native_line_reads(self, own_line_reads.file_handler);
          }));
    b.build();
  }
  py::object file_handler = m.attr("FileHandler");
  own_line_reads.file_handler =
      py::object(file_handler.attr("__dict__")["read_lines"]).release().ptr();

  // --- _CacheDirectory: a temporary cache directory. The standard clean-up (shutil.rmtree)
  // recurses once per folder level and fails on a tree that a zip made thousands of folders
  // deep; it is the one the exit, the finalizer and cleanup() all call, so it is replaced.
  {
    glue::ClassBuilder b(m, "_CacheDirectory",
                         py::make_tuple(glue::mod("tempfile").attr("TemporaryDirectory")));
    b.doc("A temporary cache directory, removed however deep its tree is.");
    b.def_classmethod(
        "_rmtree",
        [](py::object, py::object name, py::object ignore_errors, py::kwargs) {
          const std::string path = fs_path(name);
          torvane::dir_tree::Failure failed;
          {
            py::gil_scoped_release nogil;
            failed = torvane::dir_tree::remove_tree(path, true);
          }
          // As the standard clean-up, a directory that is gone already is no failure.
          if (failed && failed.err != ENOENT && !py::bool_(ignore_errors)) raise_os(failed);
        },
        py::arg("name"), py::arg("ignore_errors") = false);
    b.build();
  }

  // --- Archive
  {
    glue::ClassBuilder b(m, "Archive", py::make_tuple(file_handler));
    b.doc("A result zip served from its cache directory, with its parsed results.");
    b.def("__init__", &archive_init, py::arg("archive"), py::arg("unzip_dir") = py::none());
    {
      glue::FunctionInfo info{"parse_archive", "Archive.parse_archive", kModule, "", true};
      py::object inner = glue::make_function(
          glue::detail::forward_body(py::cpp_function(
              [](py::object self, py::object result_store, py::kwargs kwargs) -> py::object {
                return parse_archive(self, result_store, kwargs);
              },
              py::name("parse_archive"), py::arg("self"), py::arg("result_store") = false)),
          info);
      b.attr("parse_archive", file_flag(m.attr("PARSING_FLAG"))(inner));
    }
    {
      glue::FunctionInfo info{"extract_archive", "Archive.extract_archive", kModule, "", true};
      py::object inner = glue::make_function(
          glue::detail::fast_body(
              [](py::object self) -> py::object { return extract_archive(self); },
              "extract_archive"),
          info);
      b.attr("extract_archive", file_flag(m.attr("ARCHIVE_FILE"))(inner));
    }
    b.def_coroutine(
        "listdir",
        [](py::object self, py::object folder, py::object depth, py::object parent) -> py::object {
          return unpacked_then(self, "listdir", py::make_tuple(folder, depth, parent));
        },
        py::arg("folder") = py::none(), py::arg("_depth") = 0, py::arg("_parent_id") = 0);
    b.def_coroutine(
        "read_file",
        [](py::object self, py::object filename, py::object flag) -> py::object {
          return unpacked_then(self, "read_file", py::make_tuple(filename, flag));
        },
        py::arg("filename"), py::arg("read_lines") = false);
    b.def_coroutine(
        "read_bytes",
        [](py::object self, py::object logfile, py::object log_start, py::object log_size,
           py::object offset, py::object limit) -> py::object {
          return unpacked_then(self, "read_bytes",
                               py::make_tuple(logfile, log_start, log_size, offset, limit));
        },
        py::arg("logfile"), py::arg("log_start") = 0, py::arg("log_size") = -1,
        py::arg("offset") = 0, py::arg("limit") = 0);
    b.def_coroutine(
        "read_lines",
        [](py::object self, py::object logfile, py::object offset, py::object limit,
           py::object log_start, py::object log_size) -> py::object {
          return unpacked_then(self, "read_lines",
                               py::make_tuple(logfile, offset, limit, log_start, log_size));
        },
        py::arg("logfile"), py::arg("offset") = py::none(), py::arg("limit") = py::none(),
        py::arg("log_start") = 0, py::arg("log_size") = -1);
    b.def_coroutine(
        "_read_parsed_result",
        [](py::object self, py::object cached_result_file) -> py::object {
          return read_parsed_result(self, cached_result_file);
        },
        py::arg("cached_result_file"));
    b.def_coroutine(
        "_write_parsed_result",
        [](py::object self, py::object cached_result_file, py::object parsed_result) -> py::object {
          return write_parsed_result(self, cached_result_file, parsed_result);
        },
        py::arg("cached_result_file"), py::arg("parsed_result"));
    b.def("_native_line_reads",
          glue::fast([](py::object self) { return archive_native_line_reads(self); }));
    b.def("__getstate__", glue::fast(archive_getstate));
    b.def_coroutine("__aenter__", glue::fast(archive_aenter));
    b.def_coroutine(
        "__aexit__",
        [](py::object self, py::object exc_type, py::object exc_value, py::object traceback)
            -> py::object { return archive_aexit(self, exc_type, exc_value, traceback); },
        py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    py::object archive_class = b.build();
    own_line_reads.archive =
        py::object(archive_class.attr("__dict__")["read_lines"]).release().ptr();
  }

  // --- RunInfoFileHandler
  {
    glue::ClassBuilder b(m, "RunInfoFileHandler", py::make_tuple(file_handler));
    auto cls = b.ref();
    b.doc("The run directory of a running job: file access and tails of growing files.");
    b.def(
        "__init__",
        [cls](py::object self, py::object runinfo_dir) {
          glue::super_attr(cls->get(), self, "__init__")(runinfo_dir);
          self.attr("socketpath") = py::str(self.attr("dir").attr("__truediv__")("reporter.sock"));
        },
        py::arg("runinfo_dir"));
    b.def_coroutine(
        "get_tail_start",
        [](py::object self, py::object filename, py::object start_bytes, py::object line_offset)
            -> py::object { return get_tail_start(self, filename, start_bytes, line_offset); },
        py::arg("filename"), py::arg("start_bytes") = 0, py::arg("line_offset") = 20);
    b.def("tailing_file", &tailing_file, py::arg("filename"), py::arg("start_bytes") = 0);
    b.def("_escape", &escape, py::arg("stdinput"));
    b.build();
  }
}
