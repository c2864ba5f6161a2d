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

// The entries of one folder, in read order, without "." and "..". Returns 0 or an errno.
int read_folder(const std::string& path, std::vector<Entry>& out) {
  out.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return errno;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
      continue;
    out.push_back({e->d_name, e->d_type});
  }
  return errno;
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
    int err = read_folder(path, entries);
    if (err) return fail_or_skip(err, path);
    if (!select(rel, path, entries)) return false;
    for (const Entry& e : entries) {
      const std::string child = join(path, e.name);
      if (entry_is_dir(child, e.type) && !entry_is_symlink(child, e.type)) {
        if (!walk(join(rel, e.name))) return false;
      }
    }
    return true;
  }

  bool select(const std::string& rel, const std::string& path, const std::vector<Entry>& entries) {
    if (pattern_.suffix) {
      for (const Entry& e : entries)
        if (ends_with(e.name, pattern_.name)) result_.relative.push_back(join(rel, e.name));
      return true;
    }
    const std::string candidate = join(path, pattern_.name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) result_.relative.push_back(join(rel, pattern_.name));
    return true;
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

MtimeOrder order_by_mtime(const std::vector<std::string>& names, bool newest_first) {
  MtimeOrder out;
  std::vector<std::pair<double, size_t>> keyed;
  keyed.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat st;
    if (::stat(names[i].c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      out.error = errno;
      out.failed_index = i;
      return out;
    }
    // CPython's st_mtime: seconds plus nanoseconds scaled, in double arithmetic.
    const double mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    keyed.emplace_back(mtime, i);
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
