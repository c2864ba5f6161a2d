#include "torvane/log/commands/run_area.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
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

// The times of a suffix pattern's matches are taken after the walk, a folder's by name in that
// folder (kept open for it), on a few threads when there are many: most of the time of a
// search over thousands of archives is the kernel looking each name up, which parallelises
// well. Folders beyond kMaxOpenFolders are timed during the walk, on the walking thread.
constexpr size_t kMaxOpenFolders = 128;
constexpr size_t kSlice = 128;             // matches per unit of work
constexpr size_t kParallelFrom = 512;      // fewer matches are timed on the calling thread
constexpr unsigned kMaxTimingThreads = 4;  // the lookups stop scaling beyond a few threads

class Search {
 public:
  Search(const std::string& root, const RunAreaPattern& pattern) : root_(root), pattern_(pattern) {}
  ~Search() {
    for (const Deferred& d : deferred_) ::close(d.fd);
  }

  SearchResult run() {
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::move(result_);
    if (walk("")) time_deferred();
    return std::move(result_);
  }

 private:
  // Matches [begin, end) of one folder, open as `fd`, whose times are still to be taken.
  struct Deferred {
    int fd;
    size_t begin, end;
  };

  // One folder of the pre-order: its own matches first, then each sub-folder's subtree.
  bool walk(const std::string& rel) {
    const std::string path = rel.empty() ? root_ : join(root_, rel);
    std::vector<Entry> entries;
    {
      // Open only while this folder is read, not while its sub-folders are walked: a deep
      // tree holds one descriptor at a time (and at most kMaxOpenFolders kept for timing).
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
      const size_t begin = result_.relative.size();
      for (const Entry& e : entries) {
        if (!ends_with(e.name, pattern_.name)) continue;
        result_.relative.push_back(join(rel, e.name));
        result_.times.emplace_back();
      }
      const size_t end = result_.relative.size();
      if (begin == end) return;
      int kept = -1;
      if (deferred_.size() < kMaxOpenFolders) kept = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
      if (kept >= 0) {
        deferred_.push_back({kept, begin, end});
      } else {
        time_matches(folder_fd, begin, end);
      }
      return;
    }
    const std::string candidate = join(path, pattern_.name);
    if (::stat(candidate.c_str(), &st) != 0) return;
    result_.relative.push_back(join(rel, pattern_.name));
    result_.times.push_back(time_of(::fstat(folder_fd, &st), st));
  }

  // The times of matches [begin, end), all entries of the folder open as `fd`.
  void time_matches(int fd, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const std::string& rel = result_.relative[i];
      const size_t slash = rel.rfind('/');
      const char* name = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
      struct stat st;
      result_.times[i] = time_of(::fstatat(fd, name, &st, 0), st);
    }
  }

  void time_deferred() {
    std::vector<Deferred> slices;
    for (const Deferred& d : deferred_)
      for (size_t b = d.begin; b < d.end; b += kSlice)
        slices.push_back({d.fd, b, std::min(d.end, b + kSlice)});
    const size_t matches = result_.relative.size();
    unsigned workers = 1;
    if (matches >= kParallelFrom) {
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      workers = static_cast<unsigned>(std::min<size_t>({kMaxTimingThreads, cores, slices.size()}));
    }
    // Worker k takes slices k, k + workers, ...; each slice writes only its own times.
    auto share = [&](unsigned k) {
      for (size_t i = k; i < slices.size(); i += workers)
        time_matches(slices[i].fd, slices[i].begin, slices[i].end);
    };
    std::vector<std::thread> threads;
    std::vector<unsigned> not_started;
    for (unsigned k = 1; k < workers; ++k) {
      try {
        threads.emplace_back(share, k);
      } catch (const std::system_error&) {
        not_started.push_back(k);  // no thread to be had: this thread does that share too
      }
    }
    share(0);
    for (unsigned k : not_started) share(k);
    for (std::thread& t : threads) t.join();
    for (const Deferred& d : deferred_) ::close(d.fd);
    deferred_.clear();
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
  std::vector<Deferred> deferred_;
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
