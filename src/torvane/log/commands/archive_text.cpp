// Plain C++ text pages and tail-start scans; see archive_text.hpp.
#include "archive_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>

namespace torvane::archive_text {
namespace {

constexpr size_t kChunk = 1 << 16;
constexpr size_t kScanChunk = 1 << 20;

// Owns a read-only descriptor; a folder fails like the interpreter's open() does.
class File {
 public:
  explicit File(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) err_ = EISDIR;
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

void set_error(std::optional<DecodeError>& error, const unsigned char* data, size_t size,
               size_t start, size_t end, const char* reason) {
  error = DecodeError{std::string(reinterpret_cast<const char*>(data), size), start, end, reason};
}

// The core of utf8_scan with a cap on the number of code points taken.
size_t scan(const unsigned char* d, size_t n, bool final, uint64_t limit, size_t& chars,
            std::optional<DecodeError>& error) {
  size_t i = 0;
  while (i < n && chars < limit) {
    if (d[i] < 0x80) {
      const uint64_t wanted = limit - chars;
      const size_t stop = wanted >= n - i ? n : i + size_t(wanted);
      size_t j = i;
      while (j + 8 <= stop) {
        uint64_t word;
        std::memcpy(&word, d + j, 8);
        if (word & 0x8080808080808080ULL) break;
        j += 8;
      }
      while (j < stop && d[j] < 0x80) ++j;
      chars += j - i;
      i = j;
      continue;
    }
    const unsigned b = d[i];
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0xC2 || b > 0xF4) {
      set_error(error, d, n, i, i + 1, "invalid start byte");
      return i;
    } else if (b < 0xE0) {
      need = 1;
    } else if (b < 0xF0) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= n) {
        if (final) set_error(error, d, n, i, n, "unexpected end of data");
        return i;
      }
      const unsigned c = d[i + k];
      if (c < (k == 1 ? lo : 0x80u) || c > (k == 1 ? hi : 0xBFu)) {
        set_error(error, d, n, i, i + k, "invalid continuation byte");
        return i;
      }
    }
    i += need + 1;
    ++chars;
  }
  return i;
}

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

}  // namespace

size_t utf8_scan(const unsigned char* data, size_t size, bool final, size_t& chars,
                 std::optional<DecodeError>& error) {
  return scan(data, size, final, kNoLimit, chars, error);
}

CharsResult read_chars(const std::string& path, int64_t pos, int64_t max_chars) {
  CharsResult r;
  File f(path);
  if ((r.failure.err = f.error())) return r;
  if (pos < 0) {
    r.failure.bad_seek = pos;
    return r;
  }
  const uint64_t limit = max_chars < 0 ? kNoLimit : uint64_t(max_chars);
  size_t chars = 0, done = 0;  // `done` bytes of r.text are complete characters
  int64_t at = pos;
  for (;;) {
    if (chars >= limit) break;
    // Ask for about as many bytes as characters are still wanted, in chunks of sane size.
    size_t want = kScanChunk;
    if (limit != kNoLimit) want = std::clamp<uint64_t>(limit - chars, kChunk, kScanChunk * 64);
    ssize_t got = f.read_at(at, want, r.text);
    if (got < 0) {
      r.failure.err = errno;
      return r;
    }
    at += got;
    const bool eof = got == 0;
    const auto* base = reinterpret_cast<const unsigned char*>(r.text.data()) + done;
    std::optional<DecodeError> error;
    done += scan(base, r.text.size() - done, eof, limit, chars, error);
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
  LinesResult r;
  File f(path);
  if ((r.failure.err = f.error())) return r;
  if (pos < 0) {
    r.failure.bad_seek = pos;
    return r;
  }
  int64_t at = pos;
  bool eof = false;
  size_t line_start = 0;  // in r.text
  size_t scanned = 0;     // bytes of the current line already searched for "\n"
  int64_t taken = 0;      // code points of the lines taken so far
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(
        r.text.data() + line_start + scanned, '\n', r.text.size() - line_start - scanned));
    size_t line_end;
    if (nl) {
      line_end = size_t(nl - r.text.data()) + 1;
    } else if (!eof) {
      scanned = r.text.size() - line_start;
      ssize_t got = f.read_at(at, kChunk, r.text);
      if (got < 0) {
        r.failure.err = errno;
        return r;
      }
      at += got;
      eof = got == 0;
      continue;
    } else if (line_start < r.text.size()) {
      line_end = r.text.size();  // a last line without a line end
    } else {
      break;
    }
    scanned = 0;
    size_t chars = 0;
    std::optional<DecodeError> error;
    const auto* base = reinterpret_cast<const unsigned char*>(r.text.data()) + line_start;
    size_t used = utf8_scan(base, line_end - line_start, true, chars, error);
    (void)used;
    if (error) {
      r.failure.decode = std::move(error);
      r.text.clear();
      r.ends.clear();
      return r;
    }
    r.ends.push_back(line_end);
    line_start = line_end;
    if (hint > 0) {
      if (int64_t(chars) > hint - taken) break;
      taken += int64_t(chars);
    }
  }
  r.text.resize(r.ends.empty() ? 0 : r.ends.back());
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
    size_t used = utf8_scan(data, buf.size(), eof, chars, error);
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
