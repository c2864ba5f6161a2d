#include "dir_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane::dir_tree {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Entry {
  std::string name;
  bool is_dir;  // a folder itself, not a link to one
};

// The entries of the folder `rel` below the root open as `root_fd`, read whole before anything
// in it changes. Returns 0 or an errno.
int read_folder(int root_fd, const std::string& rel, std::vector<Entry>& out) {
  out.clear();
  const int fd =
      rel.empty() ? ::openat(root_fd, ".", kDirFlags) : ::openat(root_fd, rel.c_str(), kDirFlags);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({n, is_dir});
  }
  ::closedir(dir);
  return err;
}

// Makes the folder `rel` below `root_fd` unless a folder (or a link to one) is there already.
// Returns 0 or an errno (EEXIST: something else is in the way).
int make_folder(int root_fd, const std::string& rel) {
  if (::mkdirat(root_fd, rel.c_str(), 0777) == 0) return 0;
  const int err = errno;
  struct stat st;
  if (err == EEXIST && ::fstatat(root_fd, rel.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
    return 0;
  return err;
}

}  // namespace

Failure remove_tree(const std::string& root, bool keep_going) {
  Failure first;
  Fd root_fd(::open(root.c_str(), kDirFlags));
  if (root_fd.fd < 0) return {errno, root};
  // Returns whether to go on.
  auto failed = [&](int err, const std::string& rel) {
    if (!first) first = {err, rel.empty() ? root : root + "/" + rel};
    return keep_going;
  };
  // Folders still to empty and remove; a folder's sub-folders go on the stack above it, so it
  // is removed once they are.
  struct Pending {
    std::string rel;
    bool emptied = false;
  };
  std::vector<Pending> stack;
  stack.push_back({"", false});
  std::vector<Entry> entries;
  while (!stack.empty()) {
    if (stack.back().emptied) {
      const std::string rel = std::move(stack.back().rel);
      stack.pop_back();
      if (rel.empty()) {
        ::close(root_fd.fd);
        root_fd.fd = -1;
        if (::rmdir(root.c_str()) != 0 && errno != ENOENT) failed(errno, rel);
      } else if (::unlinkat(root_fd.fd, rel.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
                 !failed(errno, rel)) {
        break;
      }
      continue;
    }
    stack.back().emptied = true;
    const std::string rel = stack.back().rel;
    if (int err = read_folder(root_fd.fd, rel, entries)) {
      if (err == ENOENT) continue;  // gone already
      if (!failed(err, rel)) break;
      continue;
    }
    bool stop = false;
    for (const Entry& e : entries) {
      const std::string path = join(rel, e.name);
      if (e.is_dir) {
        stack.push_back({path, false});
      } else if (::unlinkat(root_fd.fd, path.c_str(), 0) != 0 && errno != ENOENT &&
                 !failed(errno, path)) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  return first;
}

Failure move_tree(const std::string& from, const std::string& to, const SkipTop& skip_top) {
  Fd from_fd(::open(from.c_str(), kDirFlags));
  if (from_fd.fd < 0) return {errno, from};
  Fd to_fd(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to_fd.fd < 0) return {errno, to};
  std::vector<std::string> stack{""};
  std::vector<Entry> entries;
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    if (int err = read_folder(from_fd.fd, rel, entries)) return {err, join(from, rel)};
    for (const Entry& e : entries) {
      if (rel.empty() && skip_top(e.name)) continue;
      const std::string path = join(rel, e.name);
      if (e.is_dir) {
        if (int err = make_folder(to_fd.fd, path)) return {err, to + "/" + path};
        stack.push_back(path);
      } else if (::renameat(from_fd.fd, path.c_str(), to_fd.fd, path.c_str()) != 0) {
        return {errno, from + "/" + path};
      }
    }
  }
  return {};
}

namespace {

// The folders that hold the zip member `name`, as the interpreter's extraction names them
// (empty, "." and ".." parts dropped): `path` the deepest, and where each ends within it,
// parents first.
struct MemberFolders {
  std::string path;
  std::vector<size_t> ends;
};

MemberFolders member_folders(const std::string& name) {
  MemberFolders out;
  size_t start = 0;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', start)) {
    const std::string_view part = std::string_view(name).substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == "." || part == "..") continue;
    if (!out.path.empty()) out.path += '/';
    out.path.append(part);
    out.ends.push_back(out.path.size());
  }
  return out;
}

}  // namespace

Failure make_member_folders(const std::string& root, const std::string& name, size_t& made) {
  made = 0;
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd < 0) return {errno, root};
  const MemberFolders folders = member_folders(name);
  if (folders.ends.empty()) return {};
  // Beyond the longest relative path nothing can be made: none of it is.
  if (folders.path.size() >= PATH_MAX)
    return {ENAMETOOLONG, root + "/" + folders.path.substr(0, PATH_MAX)};
  // Most members lie in a folder made for a member before them: one call. (Made level by
  // level for each member, a chain of folder entries thousands deep took minutes.)
  if (::mkdirat(root_fd.fd, folders.path.c_str(), 0777) == 0) {
    made = 1;
    return {};
  }
  struct stat st;
  if (errno == EEXIST && ::fstatat(root_fd.fd, folders.path.c_str(), &st, 0) == 0 &&
      S_ISDIR(st.st_mode))
    return {};
  for (size_t level = 0; level < folders.ends.size(); ++level) {
    const std::string rel = folders.path.substr(0, folders.ends[level]);
    if (::mkdirat(root_fd.fd, rel.c_str(), 0777) == 0) {
      // Every folder below one that was not there is new too.
      if (made == 0) made = folders.ends.size() - level;
      continue;
    }
    const int err = errno;
    if (err == EEXIST && ::fstatat(root_fd.fd, rel.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
      continue;
    // Something that is no folder lies where one must go: opening below it says ENOTDIR.
    return {err == EEXIST ? ENOTDIR : err, root + "/" + rel};
  }
  return {};
}

void remove_member_folders(const std::string& root, const std::string& name, size_t made) {
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd < 0) return;
  const MemberFolders folders = member_folders(name);
  made = std::min(made, folders.ends.size());
  for (size_t i = 0; i < made; ++i) {
    const size_t end = folders.ends[folders.ends.size() - 1 - i];
    if (::unlinkat(root_fd.fd, folders.path.substr(0, end).c_str(), AT_REMOVEDIR) == 0) continue;
    // A folder that holds something else, or is no folder, ends it.
    if (errno != ENOENT) return;
  }
}

}  // namespace torvane::dir_tree
