#include "torvane/log/task_log_core.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

AppendResult append_log_locked(const std::string& child, const std::string& parent) {
  AppendResult r;
  Fd in{::open(child.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    r.error = errno;
    r.error_on_child = true;
    return r;
  }
  // No O_CREAT: a parent file that vanished is an error, not a new file.
  Fd out{::open(parent.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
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
