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

constexpr size_t kScanChunk = 1 << 20;

// Owns a read-only descriptor; a folder fails like the interpreter's open() does, and anything
// else that is no regular file (opened without waiting, should it be a named pipe) with
// kNotRegularFile.
class File {
 public:
  explicit File(const Source& source) {
    fd_ = source.fd >= 0 ? ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0)
                         : ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

namespace {

// The interpreter's text layer reads a file in chunks of at least this many bytes.
constexpr uint64_t kTextChunk = 8192;

// Reads [from, end of file) onto `out`; false (errno set) when a read fails.
bool read_to_end(File& f, int64_t from, std::string& out) {
  for (;;) {
    const ssize_t got = f.read_at(from, kScanChunk, out);
    if (got < 0) return false;
    if (got == 0) return true;
    from += got;
  }
}

// Scans `data`, all of it one decode call's input: the first `take` characters go to `text`
// (`take` goes down by them), the rest is only checked. Returns the bytes of the complete
// characters and adds the characters to `chars`; fills `error` (positions in `data`).
size_t scan_taking(const std::string& data, bool final, uint64_t& take, std::string& text,
                   uint64_t& chars, std::optional<DecodeError>& error) {
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  size_t used = 0;
  if (take > 0) {
    size_t n = 0;
    used = text::utf8_scan(d, data.size(), final, n, &error, take);
    text.append(data, 0, used);
    take -= n;
    chars += n;
  }
  if (!error && used < data.size()) {
    const size_t base = used;
    size_t n = 0;
    used += text::utf8_scan(d + base, data.size() - base, final, n, &error);
    if (error) {
      error->object = data;
      error->start += base;
      error->end += base;
    }
    chars += n;
  }
  return used;
}

}  // namespace

CharsResult read_chars(const Source& source, int64_t pos, int64_t max_chars) {
  CharsResult r;
  File f(source);
  if ((r.failure.err = f.error())) return r;
  if (pos < 0) {
    r.failure.bad_seek = pos;
    return r;
  }
  if (max_chars < 0) {
    // All of it: the text layer decodes the rest of the file in one call.
    size_t chars = 0, done = 0;  // `done` bytes of r.text are complete characters
    for (int64_t at = pos;;) {
      const ssize_t got = f.read_at(at, kScanChunk, r.text);
      if (got < 0) {
        r.failure.err = errno;
        return r;
      }
      at += got;
      const auto* base = reinterpret_cast<const unsigned char*>(r.text.data()) + done;
      std::optional<DecodeError> error;
      done += text::utf8_scan(base, r.text.size() - done, got == 0, chars, &error);
      if (error) {
        // Told as that one call tells it: the whole rest is what it decoded.
        if (!read_to_end(f, at, r.text)) {
          r.failure.err = errno;
          return r;
        }
        error->object = std::move(r.text);
        error->start += done;
        error->end += done;
        r.failure.decode = std::move(error);
        r.text.clear();
        return r;
      }
      if (got == 0) break;
    }
    r.text.resize(done);
    return r;
  }
  // `max_chars` characters, read as the text layer reads them after a seek: in chunks, the
  // first of max(8192, n) bytes, each next one of max(8192, what is still wanted times the
  // bytes per character of the chunk before). Each chunk is decoded whole, with the
  // incomplete sequence that the one before left over, so a byte that does not decode fails
  // the read where it lies in a chunk read, even past the characters wanted; past the last
  // chunk it is never met. The chunks are read here in pieces of bounded size.
  uint64_t remaining = uint64_t(max_chars);
  double bytes_per_char = 0;
  int64_t at = pos;
  std::string carry;
  while (remaining > 0) {
    const double wanted = std::max(bytes_per_char, 1.0) * double(remaining);
    const uint64_t size =
        wanted >= 0x1p62 ? uint64_t(1) << 62 : std::max<uint64_t>(kTextChunk, uint64_t(wanted));
    const int64_t chunk_at = at;
    const std::string chunk_carry = carry;
    uint64_t chunk_bytes = 0, chunk_chars = 0;
    bool eof = false;
    while (chunk_bytes < size) {
      std::string data = carry;
      const ssize_t got =
          f.read_at(at, size_t(std::min<uint64_t>(size - chunk_bytes, kScanChunk)), data);
      if (got < 0) {
        r.failure.err = errno;
        return r;
      }
      eof = got == 0 && chunk_bytes == 0;
      if (got == 0 && !eof) break;  // a short chunk: the end of the file is met by the next
      at += got;
      chunk_bytes += uint64_t(got);
      std::optional<DecodeError> error;
      const size_t used = scan_taking(data, eof, remaining, r.text, chunk_chars, error);
      if (error) {
        // Told as the decode call of the whole chunk tells it.
        const size_t piece_at = chunk_carry.size() + size_t(at - got - chunk_at) - carry.size();
        std::string object = chunk_carry;
        const uint64_t end = uint64_t(chunk_at) + size;
        while (uint64_t(chunk_at) + (object.size() - chunk_carry.size()) < end) {
          const uint64_t have = uint64_t(chunk_at) + (object.size() - chunk_carry.size());
          const ssize_t more =
              f.read_at(int64_t(have), size_t(std::min<uint64_t>(end - have, kScanChunk)), object);
          if (more < 0) {
            r.failure.err = errno;
            return r;
          }
          if (more == 0) break;
        }
        error->object = std::move(object);
        error->start += piece_at;
        error->end += piece_at;
        r.failure.decode = std::move(error);
        r.text.clear();
        return r;
      }
      carry.assign(data, used, std::string::npos);
      if (eof) break;
    }
    bytes_per_char = chunk_chars ? double(chunk_bytes) / double(chunk_chars) : 0.0;
    if (eof) break;
  }
  return r;
}

LinesResult read_lines(const Source& source, int64_t pos, int64_t hint) {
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
  text::ReadStatus st = source.fd >= 0 ? text::read_lines(source.fd, pos, hint, sink)
                                       : text::read_lines(source.path, pos, hint, sink);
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

TailStartResult tail_start(const Source& source, int64_t pos, int64_t keep) {
  TailStartResult r;
  File f(source);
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
