#include "torvane/log/task_log_core.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace torvane::log {
namespace {

constexpr std::string_view kTclPrefix = "torvane.log.tcl.";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Dotted part `index` of `name` (as name.split(".")[index]); the caller knows it exists.
std::string_view dotted_part(std::string_view name, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = name.find('.', start) + 1;
  size_t end = name.find('.', start);
  return name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Closes a descriptor on every path, keeping errno of the failure being reported.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
    }
  }
};

bool write_all(int fd, const char* data, size_t size, std::int64_t* first_offset) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (*first_offset < 0) {
      // With O_APPEND the file position is the end of what this write put there.
      off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end >= 0) *first_offset = end - n;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

AppNames app_names(std::string_view name) {
  AppNames r;
  if (name == "__main__") {
    r.app = "SCRIPT";
  } else if (starts_with(name, kTclPrefix)) {
    r.app = "TCL";
    r.tcl = true;
    r.msgname = dotted_part(name, 3);
  } else if (starts_with(name, "torvane.quillet.testscript.")) {
    r.app = "SCRIPT";
  } else if (starts_with(name, "torvane.") || starts_with(name, "threnn_shared.") ||
             starts_with(name, "regression.") || starts_with(name, "qorm_shared.")) {
    r.app = dotted_part(name, 1);
  } else {
    r.app = dotted_part(name, 0);
  }
  return r;
}

bool ends_inside_a_line(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// Writes the line feed that ends a line cut short, so that what follows starts a line.
void end_cut_line(int fd) {
  if (!ends_inside_a_line(fd)) return;
  std::int64_t ignored = 0;
  write_all(fd, "\n", 1, &ignored);
}

struct RecordLock::Entry {
  pid_t pid;
  dev_t dev;
  ino_t ino;
  int fd;              // this process's own description of the file, for the flock
  std::mutex writing;  // held, with the flock, by the one thread of this process that writes
  int users = 0;       // RecordLocks holding or waiting for this entry (under g_table)
};

namespace {

// This process's lock descriptions, by file. Entries copied into a forked child are left alone
// (their mutexes may have been held by a thread that the child does not have): the child makes
// its own.
std::mutex g_table;
std::vector<RecordLock::Entry*> g_entries;
constexpr size_t kKeptEntries = 8;  // a process that switches files often keeps a few open

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork([] { g_table.lock(); }, [] { g_table.unlock(); },
                   [] {
                     // The forking thread held the table across the fork; the entries are the
                     // parent's: their descriptions are closed here (the parent keeps its own).
                     for (RecordLock::Entry* e : g_entries) ::close(e->fd);
                     g_entries.clear();
                     g_table.unlock();
                   });
  });
}

RecordLock::Entry* acquire_entry(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  install_fork_handlers();
  const pid_t pid = ::getpid();
  std::lock_guard<std::mutex> table(g_table);
  for (RecordLock::Entry* e : g_entries)
    if (e->pid == pid && e->dev == st.st_dev && e->ino == st.st_ino) {
      ++e->users;
      return e;
    }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC);
  if (own < 0) own = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (own < 0) return nullptr;
  if (g_entries.size() >= kKeptEntries) {
    // Forget descriptions that nobody uses; the oldest go first.
    for (auto it = g_entries.begin(); it != g_entries.end() && g_entries.size() >= kKeptEntries;) {
      if ((*it)->users == 0) {
        ::close((*it)->fd);
        delete *it;
        it = g_entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto* e = new RecordLock::Entry();
  e->pid = pid;
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  e->fd = own;
  e->users = 1;
  g_entries.push_back(e);
  return e;
}

void release_entry(RecordLock::Entry* e) {
  std::lock_guard<std::mutex> table(g_table);
  --e->users;
}

}  // namespace

RecordLock::RecordLock(int fd) {
  if (fd < 0) return;
  Entry* e = acquire_entry(fd);
  if (!e) return;
  e->writing.lock();
  while (::flock(e->fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      e->writing.unlock();
      release_entry(e);
      return;
    }
  }
  entry_ = e;
  end_cut_line(e->fd);
}

RecordLock::~RecordLock() {
  if (!entry_) return;
  ::flock(entry_->fd, LOCK_UN);
  entry_->writing.unlock();
  release_entry(entry_);
}

AppendResult append_log_locked(const std::string& child, const std::string& parent) {
  AppendResult r;
  Fd in{::open(child.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    r.error = errno;
    r.error_on_child = true;
    return r;
  }
  // No O_CREAT: a parent file that vanished is an error, not a new file. Readable when allowed,
  // to see whether the file ends inside a line.
  Fd out{::open(parent.c_str(), O_RDWR | O_APPEND | O_CLOEXEC)};
  if (out.fd < 0 && errno == EACCES)
    out.fd = ::open(parent.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out.fd < 0) {
    r.error = errno;
    return r;
  }
  struct stat si{}, so{};
  if (::fstat(in.fd, &si) == 0 && ::fstat(out.fd, &so) == 0 && si.st_dev == so.st_dev &&
      si.st_ino == so.st_ino) {
    // Appending a file to itself would double it and the caller would then delete it.
    r.status = AppendResult::same_file;
    return r;
  }
  while (::flock(out.fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      r.error = errno;
      return r;
    }
  }
  // A block or record cut short before this one must not glue onto our first line.
  end_cut_line(out.fd);
  constexpr size_t kChunk = 1 << 16;
  constexpr size_t kMaxLine = 1 << 23;  // beyond this a single line is written in pieces
  std::vector<char> buf(kChunk);
  size_t held = 0;  // bytes in buf not yet written (a partial last line)
  std::int64_t first = -1;
  for (;;) {
    if (held == buf.size()) {
      if (buf.size() < kMaxLine) {
        buf.resize(buf.size() * 2);
      } else {
        if (!write_all(out.fd, buf.data(), held, &first)) break;
        held = 0;
      }
    }
    ssize_t n = ::read(in.fd, buf.data() + held, buf.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      r.error_on_child = true;
      flock(out.fd, LOCK_UN);
      return r;
    }
    if (n == 0) {
      // End of file: what is left is a last line without its line feed.
      if (held > 0 && !write_all(out.fd, buf.data(), held, &first)) break;
      r.status = AppendResult::appended;
      if (first < 0) {
        struct stat now{};
        first = ::fstat(out.fd, &now) == 0 ? now.st_size : 0;
      }
      r.offset = first;
      ::flock(out.fd, LOCK_UN);
      return r;
    }
    size_t filled = held + static_cast<size_t>(n);
    const char* nl = static_cast<const char*>(memrchr(buf.data(), '\n', filled));
    if (nl == nullptr) {
      held = filled;
      continue;
    }
    size_t whole = static_cast<size_t>(nl - buf.data()) + 1;
    if (!write_all(out.fd, buf.data(), whole, &first)) break;
    std::memmove(buf.data(), buf.data() + whole, filled - whole);
    held = filled - whole;
  }
  r.error = errno;
  ::flock(out.fd, LOCK_UN);
  return r;
}

}  // namespace torvane::log
