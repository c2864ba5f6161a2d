// torvane.log.commands.archive: access to a run's files. `FileHandler` lists a directory tree
// and reads files whole or by byte and line pages (archive_file_handler.cpp); `Archive`, here,
// serves the same from the cache directory of a result zip, unpacking it natively where it
// can, picks its results reader and keeps the results JSON cache; `RunInfoFileHandler` tails
// the growing files of a running job through `tail` (archive_tails.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive_parts.hpp"
#include "archive_text.hpp"
#include "dir_tree.hpp"
#include "glue/calls.hpp"
#include "glue/fast_paths.hpp"
#include "glue/glue.hpp"
#include "glue/json.hpp"
#include "unpack_cost.hpp"
#ifdef TORVANE_HAVE_ZLIB
#include "zip_index.hpp"
#include "zip_unpack.hpp"
#endif

namespace torvane::archive_parts {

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
      glue::detail::forward_body(
          py::cpp_function(
              [flag_name](py::object func) { return make_flag_wrapper(func, flag_name); },
              py::name("decorator"), py::arg("func")),
          info.qualname, false),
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

// The viewer's own names at the top of a cache directory (its results cache, the version
// file, the markers, the staging folders; see folder_versions.own_names), as file-system bytes.
// A member whose path begins with one is never put on disk: the viewer reads it from the zip.
struct OwnNames {
  std::vector<std::string> names, prefixes;
  bool covers_top(std::string_view top) const {
    for (const auto& n : names)
      if (top == n) return true;
    for (const auto& p : prefixes)
      if (top.substr(0, p.size()) == p) return true;
    return false;
  }
  bool covers(std::string_view path) const { return covers_top(path.substr(0, path.find('/'))); }
};

OwnNames own_names_of(py::handle spec) {
  py::object fsencode = glue::mod("os").attr("fsencode");
  OwnNames own;
  py::tuple pair = py::reinterpret_borrow<py::tuple>(spec);
  for (py::handle n : pair[0]) own.names.push_back(fsencode(n).cast<std::string>());
  for (py::handle p : pair[1]) own.prefixes.push_back(fsencode(p).cast<std::string>());
  return own;
}

// A member that a whole unpacking leaves off the disk: one of the viewer's own names (no
// `reason`), or one that could not be written (`reason` says why).
struct OffDisk {
  std::string path;  // as the member lands below the cache directory
  std::string name;  // the zip's own name for it, by which it is read from the zip
  uint64_t size = 0;
  bool is_dir = false;
  std::string reason;
};

// {path: (size, is_dir, reason or None, member name)}, file-system text.
py::dict off_disk_dict(const std::vector<OffDisk>& off) {
  py::dict out;
  py::object fsdecode = glue::mod("os").attr("fsdecode");
  for (const auto& o : off) {
    py::object reason = o.reason.empty() ? py::object(py::none()) : py::object(py::str(o.reason));
    out[fsdecode(py::bytes(o.path))] =
        py::make_tuple(o.size, o.is_dir, reason, fsdecode(py::bytes(o.name)));
  }
  return out;
}

using torvane::unpack_cost::UnpackCost;

// The block of the file system that holds `dir`: what a folder, or a small file, takes there
// at least.
uint64_t block_of(py::handle dir) {
  try {
    const auto block = glue::mod("os").attr("statvfs")(dir).attr("f_bsize").cast<uint64_t>();
    if (block > 0) return block;
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
  }
  return 4096;
}

// Refuses an unpacking whose entries cost more than the archive's bound (see UnpackCost),
// before anything is written, a folder included: no member is written past its declared size,
// so at most the bound is ever written.
void check_unpack_bound(const UnpackCost& cost, uint64_t bound) {
  if (cost.total() <= bound) return;
  glue::raise(glue::mod("torvane.log.commands.folder_versions").attr("TooLarge"),
              glue::format("The archive needs {} bytes to unpack (each file and folder takes at "
                           "least a block of {} bytes), more than the {} bytes that "
                           "VIEWER_UNPACK_BYTES (set by TORVANE_VIEWER_UNPACK_BYTES) allows",
                           cost.total(), cost.block(), bound));
}

// How the viewer reads a member out of a zip (torvane.log.commands.zip_members): the step in
// which its bytes come out, which marks whatever is raised there as the member's damage.
py::module_ zip_members() { return glue::mod("torvane.log.commands.zip_members"); }

// Whether `e` was raised while a member's bytes came out of the zip: that member's damage,
// which fails the unpacking whatever the error's class (see zip_members.reading).
bool member_damage(const py::error_already_set& e) {
  return !zip_members().attr("damaged_member")(e.value()).is_none();
}

// A member that the archive cannot give back as it declares it, where zipfile raises nothing:
// the unpacking fails on it, whatever its name (folder_versions.DamagedMember, a BadZipFile).
[[noreturn]] void raise_damaged(const std::string& name, const std::string& why) {
  py::object exc =
      glue::mod("torvane.log.commands.folder_versions")
          .attr("DamagedMember")(glue::mod("os").attr("fsdecode")(py::bytes(name)), py::str(why));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Why the zip cannot give back the member `info` at all, told from its entry before anything
// is read: encrypted, or packed by a method that is not read here. Empty when it can be read.
std::string unreadable_entry(py::handle info) {
  const auto flags = info.attr("flag_bits").cast<uint32_t>();
  const auto method = info.attr("compress_type").cast<uint32_t>();
  if (flags & 0x40) return "it is encrypted (strong encryption)";
  if (flags & 0x1) return "it is encrypted, and no password is known for it";
  // Stored, deflated, bzip2, LZMA: the methods that zipfile reads (the last two only when the
  // interpreter has their modules, else zipfile's own error says so).
  if (method != 0 && method != 8 && method != 12 && method != 14)
    return glue::format("it is compressed by method {}, which cannot be read", method);
  return {};
}

// Whether the zipfile entry `info` is a folder, as ZipInfo.is_dir() tells it, also for a name
// that reads as empty (one that begins with NUL, or has no bytes), on which is_dir() fails.
bool entry_is_dir(py::handle info) {
  py::str name = info.attr("filename");
  return py::bool_(name.attr("endswith")("/"));
}

#ifdef TORVANE_HAVE_ZLIB
namespace zi = torvane::zip_index;
using zi::clean_member_path;
#endif

// What extracting the zipfile entries `infos` (None items skipped) into `dir` costs.
UnpackCost infos_cost(py::handle infos, py::handle dir) {
  UnpackCost cost(block_of(dir));
  py::object fsencode = glue::mod("os").attr("fsencode");
  for (py::handle info : infos) {
    if (info.is_none()) continue;
    const std::string path = clean_member_path(fsencode(info.attr("filename")).cast<std::string>());
    if (entry_is_dir(info))
      cost.add_dir(path);
    else
      cost.add_file(path, info.attr("file_size").cast<uint64_t>());
  }
  return cost;
}

#ifdef TORVANE_HAVE_ZLIB
namespace zu = torvane::zip_unpack;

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
    if (path.size() >= PATH_MAX) return std::nullopt;
    if (entry_is_dir(info)) {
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

// Whether `plan` puts anything under the viewer's own names. Such members are left to the
// interpreter's extraction (zipfile_unpack), which keeps them off the disk and reads them
// through, so that one the zip cannot give back fails the unpacking as any other member does.
// Plain C++: runs without the GIL.
bool covers_own(const UnpackPlan& plan, const OwnNames& own) {
  for (const auto& f : plan.files)
    if (own.covers(f.path)) return true;
  for (const auto& d : plan.dirs)
    if (own.covers(d)) return true;
  return false;
}

// Worker thread, GIL held on entry. Unpacks the whole of `zf` into `staging` on a pool of
// threads with the GIL released, then moves it into `dir`. False when the interpreter's own
// extraction must do it instead: the archive holds something this path leaves to it, or a
// member failed here (then the interpreter's extraction fails on it too, with its own error).
bool native_unpack(py::handle zf, py::handle staging, py::handle dir, const OwnNames& own,
                   uint64_t bound) {
  const std::string from = fs_path(staging), to = fs_path(dir);
  // The bound is checked first: a plan holds each folder's path whole, which a zip of folder
  // chains thousands deep must not get to make.
  check_unpack_bound(infos_cost(zf.attr("infolist")(), dir), bound);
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
  if (!plan || covers_own(*plan, own)) {
    ::close(zip_fd);
    return false;
  }
  auto skip = [&own](std::string_view top) { return own.covers_top(top); };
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
                           py::handle dir, const OwnNames& own, uint64_t bound) {
  const std::string from = fs_path(staging), to = fs_path(dir);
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
  // The bound is checked first: a plan holds each folder's path whole, which a zip of folder
  // chains thousands deep must not get to make.
  UnpackCost cost(block_of(dir));
  std::optional<UnpackPlan> plan;
  {
    py::gil_scoped_release nogil;
    zi::add_cost(*z.index, one ? &*one : nullptr, cost);
  }
  check_unpack_bound(cost, bound);
  {
    py::gil_scoped_release nogil;
    plan = one ? zi::plan_one(*z.index, *one) : zi::plan_all(*z.index);
    if (plan && covers_own(*plan, own)) plan.reset();
  }
  if (!plan) return false;
  auto skip = [&own](std::string_view top) { return own.covers_top(top); };
  py::gil_scoped_release nogil;
  return zu::write_members(z.fd, from, plan->dirs, plan->files, one ? 1u : zu::worker_count()) &&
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

// A hidden staging folder inside `dir` (tempfile.mkdtemp's, named ".unpack-" and eight
// characters), removed with all it holds when this goes. Its path is kept as file-system bytes,
// made before the folder is, so that neither learning it nor the removal needs a Python object
// once the folder exists: under failing allocations a leftover would otherwise be taken for a
// member by the next unpacking.
class StagingFolder {
 public:
  explicit StagingFolder(py::handle dir) : path_(fs_path(dir)) {
    object_ =
        glue::mod("tempfile").attr("mkdtemp")(py::arg("prefix") = ".unpack-", py::arg("dir") = dir);
    // mkdtemp's names are ASCII, whose text the string holds as it is: read without allocating.
    PyObject* made = object_.ptr();
    if (PyUnicode_Check(made) && PyUnicode_IS_ASCII(made)) {
      std::string_view whole(static_cast<const char*>(PyUnicode_DATA(made)),
                             static_cast<size_t>(PyUnicode_GET_LENGTH(made)));
      path_.push_back('/');
      path_.append(whole.substr(whole.rfind('/') + 1));
    } else {
      path_ = fs_path(made);
    }
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() { remove(); }

  py::handle object() const { return object_; }
  const std::string& path() const { return path_; }

 private:
  void remove() noexcept {
    if (!object_) return;
    py::gil_scoped_release nogil;
    torvane::dir_tree::remove_tree(path_, true);
  }

  std::string path_;
  py::object object_;
};

[[noreturn]] void raise_os(const torvane::dir_tree::Failure& f) {
  errno = f.err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, f.path.c_str());
  throw py::error_already_set();
}

// Whether an error while writing a member is the disk's, not the member's: no room, a quota,
// a file size limit. Those end the unpacking; any other costs only the member.
bool disk_full(const py::error_already_set& e) {
  if (!e.matches(PyExc_OSError)) return false;
  py::object err = py::getattr(e.value(), "errno", py::none());
  if (err.is_none()) return false;
  const int code = err.cast<int>();
  return code == ENOSPC || code == EDQUOT || code == EFBIG;
}

// Why the deflated member `info` of the open zip object `zf` is refused: it inflates past the
// size that the zip declares for it (zipfile would write that many bytes and stop, and take
// them for the member when their CRC is the declared one). Empty when it does not.
std::string inflates_past(py::handle zf, py::handle info) {
#ifdef TORVANE_HAVE_ZLIB
  if (info.attr("compress_type").cast<int>() != 8) return {};
  py::object fp = py::getattr(zf, "fp", py::none());
  if (fp.is_none() || !py::hasattr(fp, "fileno")) return {};
  int fd = -1;
  try {
    fd = fp.attr("fileno")().cast<int>();
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return {};
  }
  const auto offset = info.attr("header_offset").cast<uint64_t>();
  const auto compressed = info.attr("compress_size").cast<uint64_t>();
  const auto size = info.attr("file_size").cast<uint64_t>();
  bool past;
  {
    py::gil_scoped_release nogil;
    past = zu::inflates_past(fd, offset, compressed, size);
  }
  if (past) return glue::format("it inflates past the {} bytes that the zip declares for it", size);
#endif
  return {};
}

// zipfile's own extraction of `members` (None: all) of the open zip object `zf`, through a
// hidden staging folder inside `dir` (see unpack_members). It is extractall's own loop, with
// each member's folders made beforehand and the result moved into place without recursion:
// zipfile makes folders through os.makedirs, which recurses once per folder level, so a member
// whose folders cannot all be made is never handed to it. In a whole unpacking, a member that
// cannot be written (a name the file system refuses, a file where a folder is, a name that
// comes to nothing) is noted in `off` with the reason, and the others are written all the same.
// A member that the zip cannot give back fails the unpacking with what reading it raised,
// marked as its damage (zip_members.reading; DamagedMember where zipfile raises nothing: see
// inflates_past and zip_members.MemberBytes), whatever its name: those under the viewer's own
// names, which are read from the zip and never written, are read through here. Whether a
// failure is the member's or the disk's is told by the step that failed (reading the member
// out of the zip, or writing it), never by the error's class: bz2 raises OSError for bad data.
void zipfile_unpack(py::object zf, py::object members, py::object dir, const OwnNames& own,
                    uint64_t bound, std::vector<OffDisk>& off) {
  py::object fsencode = glue::mod("os").attr("fsencode");
  py::object zip_info = glue::mod("zipfile").attr("ZipInfo");
  const bool whole = members.is_none();
  if (whole) members = zf.attr("namelist")();
  // Each member, its entry and its name; `write` false for those under the viewer's own names.
  struct Write {
    py::object member, info;
    std::string name;
    bool write = true;
  };
  std::vector<Write> writes;
  py::list infos;
  for (py::handle m : members) {
    py::object info = py::isinstance(m, zip_info)
                          ? py::reinterpret_borrow<py::object>(m)
                          : py::object(zf.attr("NameToInfo").attr("get")(m));
    std::string name;
    bool write = true;
    if (!info.is_none()) {
      name = fsencode(info.attr("filename")).cast<std::string>();
      const std::string path = clean_member_path(name);
      // Refused before anything is written, with zipfile's own error for the entry.
      std::string why = unreadable_entry(info);
      if (!why.empty()) {
        zip_members().attr("open_entry")(zf, info);
        raise_damaged(name, why);
      }
      if (whole && own.covers(path)) {
        const bool is_dir = entry_is_dir(info);
        off.push_back(
            {path, name, is_dir ? 0 : info.attr("file_size").cast<uint64_t>(), is_dir, {}});
        infos.append(info);
        if (is_dir) continue;  // not made, and nothing to read
        write = false;
      } else {
        infos.append(info);
      }
    }
    writes.push_back({py::reinterpret_borrow<py::object>(m), info, name, write});
  }
  check_unpack_bound(infos_cost(infos, dir), bound);
  StagingFolder staging(dir);
  {
    const std::string& root = staging.path();
    for (const Write& w : writes) {
      if (!w.info.is_none()) {
        std::string why = inflates_past(zf, w.info);
        if (!why.empty()) raise_damaged(w.name, why);
      }
      size_t folders_made = 0;
      try {
        if (!w.write) {
          zip_members().attr("read_through")(zf, w.info);
          continue;
        }
        // A file whose name comes to nothing once cleaned (".", "./") would be written over
        // the target folder itself. Interpreters differ in how they refuse it (an
        // IsADirectoryError from the open, or a ValueError before it): the reason is the file
        // system's either way. A name that reads as empty (its first byte NUL, or none at all)
        // is named as the zip holds it.
        if (whole && !w.info.is_none() && clean_member_path(w.name).empty() &&
            !entry_is_dir(w.info)) {
          std::string named = w.name;
          if (named.empty()) named = fsencode(w.info.attr("orig_filename")).cast<std::string>();
          off.push_back({named, w.name, w.info.attr("file_size").cast<uint64_t>(), false,
                         w.name.empty() ? std::string("its name reads as empty")
                                        : std::string(std::strerror(EISDIR))});
          continue;
        }
        if (!w.name.empty()) {
          size_t made = 0;
          torvane::dir_tree::Failure failed =
              torvane::dir_tree::make_member_folders(root, w.name, made);
          folders_made = made;
          if (failed) raise_os(failed);
        }
        zip_members().attr("extract")(zf, w.member, staging.object());
      } catch (py::error_already_set& e) {
        if (member_damage(e)) throw;  // fails the unpacking, as it was raised
        if (!whole || w.info.is_none() || !e.matches(PyExc_OSError) || disk_full(e)) throw;
        const bool is_dir = entry_is_dir(w.info);
        const std::string path = clean_member_path(w.name);
        py::object why = py::getattr(e.value(), "strerror", py::none());
        off.push_back({path.empty() ? w.name : path, w.name,
                       is_dir ? 0 : w.info.attr("file_size").cast<uint64_t>(), is_dir,
                       py::str(why.is_none() ? e.value() : why).cast<std::string>()});
        // What was made for it alone.
        torvane::dir_tree::remove_member_folders(root, w.name, folders_made);
      }
    }
    const std::string to = fs_path(dir);
    auto skip = [&own](std::string_view top) { return own.covers_top(top); };
    torvane::dir_tree::Failure failed;
    {
      py::gil_scoped_release nogil;
      failed = torvane::dir_tree::move_tree(root, to, skip);
    }
    if (failed) raise_os(failed);
  }
}

// Worker-thread body: unpacks `members` (None: all) of the open zip `zf` into `dir`. Members
// are extracted into a hidden staging folder inside `dir` and then renamed into place, so a
// reader that opens a file while an unpacking runs sees the old or the new file whole, never
// half of one. The whole archive is inflated natively on all cores where it can be; otherwise,
// and for single members, zipfile extracts them (so their names are sanitised exactly as
// zipfile does; the native path is held equal to it by the tests).
// The viewer's own files in `dir` (the results cache, the version file, the markers, staging)
// are never a member's: a member that lands under one of their names (under any spelling that
// zipfile folds to it) is not written, or a hostile zip could replace the record that the
// reader parsed, or the version that the folder holds, and a marker's removal would delete the
// member. The viewer reads such members from the zip. Returns the members left off the disk
// (see OffDisk) as {path: (size, is_dir, reason or None, member name)}. An unpacking that
// would write more than `bound` bytes raises folder_versions.TooLarge before it writes any.
py::object unpack_members(py::object zf, py::object members, py::object dir, py::object own_spec,
                          uint64_t bound) {
  const OwnNames own = own_names_of(own_spec);
  std::vector<OffDisk> off;
#ifdef TORVANE_HAVE_ZLIB
  if (NativeZip* native = as_native(zf)) {
    bool done = false;
    {
      StagingFolder staging(dir);
      done = native_unpack_planned(*native, members, staging.object(), dir, own, bound);
    }
    if (done) return off_disk_dict(off);
    off.clear();
    // The interpreter's extraction, on a zip object of its own: it handles what the native
    // path leaves to it, and raises its own error for a member that failed there.
    py::object own_zip = glue::mod("zipfile").attr("ZipFile")(native->file);
    try {
      zipfile_unpack(own_zip, members, dir, own, bound, off);
    } catch (...) {
      own_zip.attr("close")();
      throw;
    }
    own_zip.attr("close")();
    return off_disk_dict(off);
  }
  if (members.is_none() && native_unzip_enabled()) {
    bool done = false;
    {
      StagingFolder staging(dir);
      done = native_unpack(zf, staging.object(), dir, own, bound);
    }
    if (done) return off_disk_dict(off);
    off.clear();
  }
#endif
  zipfile_unpack(zf, members, dir, own, bound, off);
  return off_disk_dict(off);
}

// Starts one unpacking of the open zip in the default executor on behalf of the holder of
// `lock`, and hands the lock over to the worker's completion: it stays held until the worker
// has finished, also when the awaiting caller is cancelled (a worker cannot be stopped), so
// two unpackings of one archive never overlap. `on_done(ok, off_disk)` runs on the loop thread
// first, `off_disk` the members left off the disk (see unpack_members), None on a failure.
// Returns the future to await (through asyncio.shield). If this raises, the lock is still
// the caller's.
py::object start_unpack(py::object lock, py::object zf, py::object members, py::object dir,
                        py::object on_done) {
  py::object fn = py::cpp_function(&unpack_members);
  py::object own = glue::mod("torvane.log.commands.folder_versions").attr("own_names")();
  py::object bound = glue::mod("torvane.log.commands.settings").attr("VIEWER_UNPACK_BYTES");
  py::object fut = glue::run_in_executor(fn, zf, members, dir, own, bound);
  fut.attr("add_done_callback")(py::cpp_function([lock, on_done](py::object f) {
    bool ok = !f.attr("cancelled")().cast<bool>() && f.attr("exception")().is_none();
    try {
      on_done(ok, ok ? f.attr("result")() : py::object(py::none()));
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
  // The first member, in the zip's order, named `report` inside a folder ("out/results.json"
  // for "results.json"); None when there is none.
  py::object in_folder(std::string_view report) const {
    const std::string tail = "/" + std::string(report);
    auto lies_in_folder = [&](std::string_view name) {
      return name.size() > tail.size() && name.substr(name.size() - tail.size()) == tail;
    };
#ifdef TORVANE_HAVE_ZLIB
    if (index_) {
      for (const zi::Entry& e : index_->entries) {
        std::string_view name = index_->name(e);
        if (lies_in_folder(name)) return py::str(name.data(), name.size());
      }
      return py::none();
    }
#endif
    for (py::handle name : names_)
      if (py::isinstance<py::str>(name) && py::bool_(name.attr("endswith")(tail)) &&
          py::len(name) > tail.size())
        return py::reinterpret_borrow<py::object>(name);
    return py::none();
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
  // The members that the last whole unpacking left off the disk (see unpack_members).
  self.attr("_off_disk") = py::dict();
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
    py::object on_done = py::cpp_function([self, zf](bool ok, py::object off_disk) {
      close_zip(zf);
      if (!ok) return;
      self.attr("_off_disk") = off_disk;
      self.attr("_uncompressed") = true;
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
    pending = start_unpack(lock, zf, py::make_tuple(name), dir,
                           py::cpp_function([](bool, py::object) {}));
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
    py::object f = glue::builtin("open")(cached_result_file, "r");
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
  py::object f = glue::builtin("open")(cached_result_file, "w");
  try {
    glue::mod("json").attr("dump")(parsed_result, f, py::arg("default") = glue::builtin("str"));
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  co_return py::none();
}

// "JSONDecodeError: Expecting value: line 1 column 1 (char 0)": the kind of a reader's failure
// and the first line of what it says, as a user is shown why their report was not read.
std::string failure_line(const py::error_already_set& e) {
  std::string line = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
  try {
    py::list lines = py::str(e.value()).attr("splitlines")();
    if (!lines.empty()) line += ": " + py::str(lines[0]).cast<std::string>();
    // A reader that can say why it refused a report (where and what it expected) says so as
    // the exception's `detail`, beside the exception it raises.
    py::object detail = py::getattr(e.value(), "detail", py::none());
    if (PyUnicode_Check(detail.ptr())) line += ": " + detail.cast<std::string>();
  } catch (py::error_already_set& unprintable) {
    if (!is_exception(unprintable)) throw;
  }
  return line;
}

// What a user needs to know when no report was found where the readers look for one: the names
// they read at the top level of the zip, and where the zip holds one of them in a folder
// instead (a zip made of a whole output folder).
std::string report_names_hint(py::handle table, const ZipNames& files) {
  std::vector<std::string> names;
  for (py::handle key : table) {
    if (!py::isinstance<py::str>(key)) continue;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!utf8) {
      PyErr_Clear();
      continue;
    }
    names.emplace_back(utf8, size_t(size));
  }
  if (names.empty()) return {};
  std::string hint = ". Its report must sit at the top level of the zip under one of the names ";
  std::vector<std::string> found;
  for (size_t i = 0; i < names.size(); ++i) {
    hint += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    py::object where = files.in_folder(names[i]);
    if (!where.is_none()) found.push_back(py::str(where).cast<std::string>());
  }
  for (size_t i = 0; i < found.size(); ++i)
    hint += (i == 0                  ? "; in a folder, this zip holds "
             : i + 1 == found.size() ? " and "
                                     : ", ") +
            found[i];
  hint += ".";
  return hint;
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

// Puts the report that could not be read into the run's job information, from which the
// overview (the run list's row and the run page) is made, and which the results cache keeps.
void mark_unread_report(py::handle reader, py::handle name, const std::string& why) {
  py::object record = py::getattr(reader, "results", py::none());
  if (!PyDict_Check(record.ptr())) return;
  PyObject* meta = PyDict_GetItemWithError(record.ptr(), py::str("meta").ptr());
  if (!meta) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  if (!PyDict_Check(meta)) return;
  py::object held = py::reinterpret_borrow<py::object>(meta);
  py::dict unread;
  unread["file"] = name;
  unread["error"] = py::str(why);
  held[py::str("unread_report")] = unread;
}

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
    co_await glue::run_in_executor(glue::builtin("getattr"), parsers, py::str("FILE2PARSER"));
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
  // A reader that knows its report but not the form it is in (a newer version of the format)
  // says so with a NotImplementedError; its text tells the user why the run is not shown.
  std::string refused;
  // The first report that was there but that its reader could not read, and why. A later
  // reader (the raw one) may still make the run's logs browsable, but the run must not look
  // clean: the record says which report was not read.
  py::object unread_name;
  std::string unread_why;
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
      else {
        if (e.matches(PyExc_NotImplementedError)) refused = py::str(e.value()).cast<std::string>();
        if (!unread_name) {
          unread_name = name;
          unread_why = failure_line(e);
        }
        log_debug_exc(glue::format("Exception encountered when parsing file: {}", name), e.value());
      }
    }
    if (fatal) rethrow(*fatal);
    if (parsed) break;
  }
  if (!parsed) {
    // The exception's text is fixed, and callers compare it. What a person needs to know to
    // mend the run travels beside it, as `detail`, which the viewer answers with.
    std::string message = glue::format("Result {} could not be parsed", file);
    std::string detail = message;
    if (!refused.empty())
      detail += ": " + refused;
    else if (unread_name)
      detail +=
          ": " + py::str(unread_name).cast<std::string>() + " could not be read: " + unread_why;
    else
      detail += report_names_hint(table, files);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_Exception)(message);
    exc.attr("detail") = py::str(detail);
    PyErr_SetObject(PyExc_Exception, exc.ptr());
    throw py::error_already_set();
  }
  if (unread_name) mark_unread_report(self.attr("results"), unread_name, unread_why);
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

}  // namespace torvane::archive_parts

using namespace torvane::archive_parts;

GLUE_MODULE(archive, m) {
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

  glue::def(
      m, "file_flag", [](py::object flag_name) { return file_flag(flag_name); },
      py::arg("flag_name"));

  py::object file_handler = define_file_handler(m);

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
          glue::detail::forward_body(
              py::cpp_function(
                  [](py::object self, py::object result_store, py::kwargs kwargs) -> py::object {
                    return parse_archive(self, result_store, kwargs);
                  },
                  py::name("parse_archive"), py::arg("self"), py::arg("result_store") = false),
              info.qualname, true),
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
    b.def("_line_reads", glue::fast([](py::object self) { return archive_line_reads(self); }));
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

  define_run_info_file_handler(m, file_handler);
}
