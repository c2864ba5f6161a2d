// Plain C++ text pages and tail-start scans; see archive_text.hpp.
#include "archive_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace torvane::archive_text {
namespace {

constexpr size_t kChunk = 1 << 16;
constexpr size_t kScanChunk = 1 << 20;

// Owns a read-only descriptor; a folder fails like the interpreter's open() does, and anything
// else that is no regular file (opened without waiting, should it be a named pipe) with
// kNotRegularFile.
class File {
 public:
  explicit File(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    struct stat st;
    if (::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode))
      err_ = S_ISDIR(st.st_mode) ? EISDIR : text::kNotRegularFile;
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int error() const { return err_; }

  // Appends up to `n` bytes read at `pos` to `out`; returns the count (0 at the end), or -1
  // with errno set.
  ssize_t read_at(int64_t pos, size_t n, std::string& out) {
    size_t old = out.size();
    out.resize(old + n);
    ssize_t got;
    do {
      got = ::pread(fd_, out.data() + old, n, pos);
    } while (got < 0 && errno == EINTR);
    out.resize(old + (got > 0 ? size_t(got) : 0));
    return got;
  }

 private:
  int fd_ = -1;
  int err_ = 0;
};

}  // namespace

CharsResult read_chars(const std::string& path, int64_t pos, int64_t max_chars) {
  CharsResult r;
  File f(path);
  if ((r.failure.err = f.error())) return r;
  if (pos < 0) {
    r.failure.bad_seek = pos;
    return r;
  }
  const uint64_t limit = max_chars < 0 ? text::kNoLimit : uint64_t(max_chars);
  size_t chars = 0, done = 0;  // `done` bytes of r.text are complete characters
  int64_t at = pos;
  for (;;) {
    if (chars >= limit) break;
    // Ask for about as many bytes as characters are still wanted, in chunks of sane size.
    size_t want = kScanChunk;
    if (limit != text::kNoLimit)
      want = std::clamp<uint64_t>(limit - chars, kChunk, kScanChunk * 64);
    ssize_t got = f.read_at(at, want, r.text);
    if (got < 0) {
      r.failure.err = errno;
      return r;
    }
    at += got;
    const bool eof = got == 0;
    const auto* base = reinterpret_cast<const unsigned char*>(r.text.data()) + done;
    std::optional<DecodeError> error;
    done += text::utf8_scan(base, r.text.size() - done, eof, chars, &error, limit);
    if (error) {
      r.failure.decode = std::move(error);
      r.text.clear();
      return r;
    }
    if (eof) break;
  }
  r.text.resize(done);
  return r;
}

LinesResult read_lines(const std::string& path, int64_t pos, int64_t hint) {
  // The lines back to back, with where each ends.
  struct Collect : text::LineSink {
    LinesResult& r;
    explicit Collect(LinesResult& r) : r(r) {}
    void line(std::string_view t) override {
      r.text.append(t);
      r.ends.push_back(r.text.size());
    }
  };
  LinesResult r;
  Collect sink(r);
  text::ReadStatus st = text::read_lines(path, pos, hint, sink);
  switch (st.kind) {
    case text::ReadStatus::kOk:
      return r;
    case text::ReadStatus::kOsError:
      r.failure.err = st.error_number;
      break;
    case text::ReadStatus::kNegativeSeek:
      r.failure.bad_seek = pos;
      break;
    case text::ReadStatus::kDecodeError:
      r.failure.decode = std::move(st.decode);
      break;
  }
  r.text.clear();
  r.ends.clear();
  return r;
}

TailStartResult tail_start(const std::string& path, int64_t pos, int64_t keep) {
  TailStartResult r;
  File f(path);
  if ((r.failure.err = f.error())) return r;
  if (pos < 0) {
    r.failure.bad_seek = pos;
    return r;
  }
  std::deque<int64_t> ring;
  auto record = [&](int64_t start) {
    ++r.lines;
    if (keep <= 0) return;
    ring.push_back(start);
    if (int64_t(ring.size()) > keep) ring.pop_front();
  };
  std::string buf;
  std::string carry;  // bytes of a character cut by the chunk boundary
  int64_t at = pos;   // file offset of the next read
  int64_t line_start = pos;
  for (;;) {
    buf.assign(carry);
    const int64_t buf_pos = at - int64_t(carry.size());
    ssize_t got = f.read_at(at, kScanChunk, buf);
    if (got < 0) {
      r.failure.err = errno;
      return r;
    }
    at += got;
    const bool eof = got == 0;
    size_t chars = 0;
    std::optional<DecodeError> error;
    const auto* data = reinterpret_cast<const unsigned char*>(buf.data());
    size_t used = text::utf8_scan(data, buf.size(), eof, chars, &error);
    if (error) {
      r.failure.decode = std::move(error);
      return r;
    }
    // Line ends are searched only in bytes not searched before (the carry holds none).
    for (size_t i = carry.size(); i < buf.size();) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + i, '\n', buf.size() - i));
      if (!nl) break;
      size_t off = size_t(nl - buf.data());
      record(line_start);
      line_start = buf_pos + int64_t(off) + 1;
      i = off + 1;
    }
    carry.assign(buf, used, std::string::npos);
    if (eof) break;
  }
  if (line_start < at) record(line_start);  // a last line without a line end
  r.starts.assign(ring.begin(), ring.end());
  return r;
}

}  // namespace torvane::archive_text
