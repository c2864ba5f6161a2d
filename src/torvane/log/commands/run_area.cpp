#include "torvane/log/commands/run_area.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace torvane {
namespace {

struct Entry {
  std::string name;
  unsigned char type;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;

// The entries of one open folder, in read order, without "." and "..". Returns 0 or an errno.
int read_folder(DIR* dir, std::vector<Entry>& out) {
  out.clear();
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
      continue;
    out.push_back({e->d_name, e->d_type});
  }
  return errno;
}

// CPython's st_mtime: seconds plus nanoseconds scaled, in double arithmetic.
double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

MatchTime time_of(int status, const struct stat& st) {
  if (status != 0) return {0, errno};
  return {mtime_of(st), 0};
}

// The folder tests of os.DirEntry: is_dir() follows links, is_symlink() does not.
bool entry_is_dir(const std::string& path, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool entry_is_symlink(const std::string& path, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_LNK;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool skippable(int err) { return err == EACCES || err == EPERM || err == ENOENT || err == ENOTDIR; }

class Search {
 public:
  Search(const std::string& root, const RunAreaPattern& pattern) : root_(root), pattern_(pattern) {}

  SearchResult run() {
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::move(result_);
    walk("");
    return std::move(result_);
  }

 private:
  // One folder of the pre-order: its own matches first, then each sub-folder's subtree.
  bool walk(const std::string& rel) {
    const std::string path = rel.empty() ? root_ : join(root_, rel);
    std::vector<Entry> entries;
    {
      // Open only while this folder is read and its matches timed, not while its sub-folders
      // are walked: a deep tree holds one descriptor at a time.
      Folder dir(::opendir(path.c_str()), ::closedir);
      if (!dir) return fail_or_skip(errno, path);
      int err = read_folder(dir.get(), entries);
      if (err) return fail_or_skip(err, path);
      select(rel, path, ::dirfd(dir.get()), entries);
    }
    for (const Entry& e : entries) {
      const std::string child = join(path, e.name);
      if (entry_is_dir(child, e.type) && !entry_is_symlink(child, e.type)) {
        if (!walk(join(rel, e.name))) return false;
      }
    }
    return true;
  }

  void select(const std::string& rel, const std::string& path, int folder_fd,
              const std::vector<Entry>& entries) {
    struct stat st;
    if (pattern_.suffix) {
      for (const Entry& e : entries) {
        if (!ends_with(e.name, pattern_.name)) continue;
        result_.relative.push_back(join(rel, e.name));
        result_.times.push_back(time_of(::fstatat(folder_fd, e.name.c_str(), &st, 0), st));
      }
      return;
    }
    const std::string candidate = join(path, pattern_.name);
    if (::stat(candidate.c_str(), &st) != 0) return;
    result_.relative.push_back(join(rel, pattern_.name));
    result_.times.push_back(time_of(::fstat(folder_fd, &st), st));
  }

  bool fail_or_skip(int err, const std::string& path) {
    if (skippable(err)) return true;
    result_.error = err;
    result_.failed_path = path;
    return false;
  }

  std::string root_;
  RunAreaPattern pattern_;
  SearchResult result_;
};

}  // namespace

SearchResult search_run_area(const std::string& root, const RunAreaPattern& pattern) {
  return Search(root, pattern).run();
}

MtimeOrder order_by_mtime(const std::vector<MatchTime>& times, bool newest_first) {
  MtimeOrder out;
  std::vector<std::pair<double, size_t>> keyed;
  keyed.reserve(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i].error) {
      if (times[i].error == ENOENT || times[i].error == ENOTDIR) continue;
      out.error = times[i].error;
      out.failed_index = i;
      return out;
    }
    keyed.emplace_back(times[i].mtime, i);
  }
  if (newest_first) {
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
  } else {
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  out.indices.reserve(keyed.size());
  for (const auto& k : keyed) out.indices.push_back(k.second);
  return out;
}

}  // namespace torvane
