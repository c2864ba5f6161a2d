// The one rule for "a name inside a folder"; see inside.hpp. Paths stay Python paths all the
// way: a name may hold surrogate escapes that have no UTF-8 form.
#include "torvane/paths/inside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "glue/calls.hpp"
#include "glue/fast_paths.hpp"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace torvane::paths {

namespace {

// Whether the resolved path `path` is the resolved folder `root` or lies below it.
bool within(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || (!root.empty() && root.back() == '/') ||
         path[root.size()] == '/';
}

int open_retrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether the relative name `rel` leads from the folder `root` to an existing entry through
// folders alone, with no symbolic link on the way (nor at its end) and never above `root`: its
// real path is then the folder's own followed by the name, which lies inside the folder. The
// kernel resolves the name in one call, at the cost of its length; realpath makes a status call
// for each component, each resolving the path so far from the top again, which made a listing
// of a folder a thousand deep take seconds per level. False where it cannot tell (a link, a
// missing entry, a step above the folder, a kernel without openat2): the full rule decides.
bool plainly_inside(const std::string& root, const std::string& rel) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  if (rel.empty()) return false;
  OwnedFd dir(open_retrying(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return false;
  ::close(int(fd));
  return true;
#else
  (void)root;
  (void)rel;
  return false;
#endif
}

}  // namespace

py::object inside(py::handle root, py::handle name, Names names) {
  py::module_ os = glue::mod("os");
  py::module_ osp = glue::mod("os.path");
  py::object folder = os.attr("fspath")(root);
  py::object text = os.attr("fspath")(name);
  const bool bytes = PyBytes_Check(text.ptr());
  // Looked at as the file system gets it (a str subclass's own methods play no part).
  const std::string raw = os.attr("fsencode")(text).cast<std::string>();
  if (raw.find('\0') != std::string::npos) glue::raise(PyExc_ValueError, "embedded null byte");
  if (names == Names::kRelative && !raw.empty()) {
    if (glue::truthy(osp.attr("isabs")(text))) return py::none();
    py::object folded = osp.attr("normpath")(text);
    py::object parent = osp.attr("pardir"), sep = osp.attr("sep");
    if (bytes) {
      parent = os.attr("fsencode")(parent);
      sep = os.attr("fsencode")(sep);
    }
    if (folded.equal(parent) || glue::truthy(folded.attr("startswith")(parent + sep)))
      return py::none();
  }
  py::object joined = osp.attr("join")(folder, text);
  if (glue::fast_paths() && !raw.empty() && raw[0] != '/') {
    const std::string raw_root = os.attr("fsencode")(folder).cast<std::string>();
    bool plain = false;
    if (raw_root.find('\0') == std::string::npos) {  // realpath refuses such a folder below
      py::gil_scoped_release unlocked;               // a lookup may wait on a slow file system
      plain = plainly_inside(raw_root, raw);
    }
    if (plain) return joined;
  }
  // Both resolved, the name lies inside when the folder's path is a whole-component prefix of
  // its path, compared as the file system's bytes.
  const std::string real_root =
      os.attr("fsencode")(osp.attr("realpath")(folder)).cast<std::string>();
  const std::string real_name =
      os.attr("fsencode")(osp.attr("realpath")(joined)).cast<std::string>();
  if (!within(real_root, real_name)) return py::none();
  return joined;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Opens `rel` (components separated by "/", none of them "." or "..", none expected to be a
// link) below the folder `root` without following any link: -1 with errno set otherwise. A
// component that is a link now fails with ELOOP (the last) or ENOTDIR (a folder on the way).
int open_beneath(const std::string& root, const std::string& rel) {
  constexpr int kFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  constexpr int kFile = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  OwnedFd dir(open_retrying(AT_FDCWD, root.c_str(), kFolder & ~O_NOFOLLOW));
  if (!dir) return -1;
  if (rel.empty()) return open_retrying(dir.get(), ".", kFile & ~O_NOFOLLOW);
  size_t at = 0;
  for (;;) {
    const size_t slash = rel.find('/', at);
    const std::string part = rel.substr(at, slash == std::string::npos ? slash : slash - at);
    if (slash == std::string::npos) return open_retrying(dir.get(), part.c_str(), kFile);
    OwnedFd next(open_retrying(dir.get(), part.c_str(), kFolder));
    if (!next) return -1;
    dir = std::move(next);
    at = slash + 1;
  }
}

}  // namespace

void check_walkable(py::handle path) {
  const std::string raw =
      glue::mod("os").attr("fsencode")(glue::mod("os").attr("fspath")(path)).cast<std::string>();
  // The name up to its last ".." component: the system walks all of it.
  size_t walked = std::string::npos;
  for (size_t at = 0; at <= raw.size();) {
    size_t end = raw.find('/', at);
    if (end == std::string::npos) end = raw.size();
    if (raw.compare(at, end - at, "..") == 0) walked = end;
    at = end + 1;
  }
  if (walked == std::string::npos) return;
  const std::string prefix = raw.substr(0, walked);
  int r, err;
  {
    py::gil_scoped_release unlocked;
    struct stat sb;
    r = ::stat(prefix.c_str(), &sb);
    err = errno;
  }
  if (r == 0) return;
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

OwnedFd open_inside(py::handle root, py::handle name, Names names) {
  py::module_ os = glue::mod("os");
  py::object osp = os.attr("path");
  // A link swapped in between the resolution and the open is met by the open, which then
  // resolves the name again: as often as a racing writer could plausibly swap it back and
  // forth, after which the open's own error stands (a loop of links ends here too).
  constexpr int kTries = 4;
  int err = 0;
  py::object joined;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    joined = inside(root, name, names);
    if (joined.is_none()) return OwnedFd();
    if (attempt == 0) check_walkable(joined);
    const std::string real_root =
        os.attr("fsencode")(osp.attr("realpath")(os.attr("fspath")(root))).cast<std::string>();
    const std::string real = os.attr("fsencode")(osp.attr("realpath")(joined)).cast<std::string>();
    std::string rel;
    if (real != real_root) {
      const std::string prefix = real_root == "/" ? real_root : real_root + "/";
      if (real.compare(0, prefix.size(), prefix) != 0) return OwnedFd();  // moved out meanwhile
      rel = real.substr(prefix.size());
    }
    int fd;
    {
      py::gil_scoped_release unlocked;  // an open may wait on a slow file system
      fd = open_beneath(real_root, rel);
      err = errno;
    }
    if (fd >= 0) return OwnedFd(fd);
    if (err != ELOOP && err != ENOTDIR) break;
  }
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, joined.ptr());
  throw py::error_already_set();
}

}  // namespace torvane::paths
