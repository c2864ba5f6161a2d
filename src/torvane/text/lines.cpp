// UTF-8 checks and line reading; see lines.hpp. No Python here.
#include "torvane/text/lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace torvane::text {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

void set_error(std::optional<DecodeError>* error, const unsigned char* data, size_t size,
               size_t start, size_t end, const char* reason) {
  if (error)
    *error =
        DecodeError{std::string(reinterpret_cast<const char*>(data), size), start, end, reason};
}

// The scanner, compiled apart for the common case of no cap on the code points taken: that
// loop has no cap to check, which pays on text that is not ASCII. It counts in a local: the
// bytes it reads may alias `chars` as far as the compiler knows. Kept out of line: inlined
// into the line reader's loop it made that loop slower on mixed text.
template <bool kCapped>
[[gnu::noinline]] size_t scan(const unsigned char* d, size_t n, bool final, size_t& chars,
                              std::optional<DecodeError>* error, uint64_t limit) {
  size_t i = 0, count = chars;
  auto fail = [&](size_t start, size_t end, const char* reason) {
    chars = count;
    set_error(error, d, n, start, end, reason);
    return i;
  };
  while (i < n && (!kCapped || count < limit)) {
    if (d[i] < 0x80) {
      // Runs of ASCII go eight bytes at a time.
      size_t stop = n;
      if (kCapped) {
        const uint64_t wanted = limit - count;
        if (wanted < n - i) stop = i + size_t(wanted);
      }
      size_t j = i;
      while (j + 8 <= stop) {
        uint64_t word;
        std::memcpy(&word, d + j, 8);
        if (word & 0x8080808080808080ULL) break;
        j += 8;
      }
      while (j < stop && d[j] < 0x80) ++j;
      count += j - i;
      i = j;
      continue;
    }
    const unsigned b = d[i];
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0xC2 || b > 0xF4) {
      return fail(i, i + 1, "invalid start byte");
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
    if (i + need < n) {
      // The whole sequence is at hand, the usual case.
      const unsigned c = d[i + 1];
      if (c < lo || c > hi) return fail(i, i + 1, "invalid continuation byte");
      for (size_t k = 2; k <= need; ++k)
        if ((d[i + k] & 0xC0) != 0x80) return fail(i, i + k, "invalid continuation byte");
      i += need + 1;
      ++count;
      continue;
    }
    // Cut short by the end of the data: bad bytes before the cut are still reported as such.
    for (size_t k = 1; i + k < n; ++k) {
      const unsigned c = d[i + k];
      if (c < (k == 1 ? lo : 0x80u) || c > (k == 1 ? hi : 0xBFu))
        return fail(i, i + k, "invalid continuation byte");
    }
    if (final) return fail(i, n, "unexpected end of data");
    chars = count;
    return i;
  }
  chars = count;
  return i;
}

}  // namespace

size_t utf8_scan(const unsigned char* data, size_t size, bool final, size_t& chars,
                 std::optional<DecodeError>* error, uint64_t limit) {
  if (limit == kNoLimit) return scan<false>(data, size, final, chars, error, limit);
  return scan<true>(data, size, final, chars, error, limit);
}

int64_t utf8_length(std::string_view s) {
  size_t chars = 0;
  const size_t used =
      utf8_scan(reinterpret_cast<const unsigned char*>(s.data()), s.size(), true, chars, nullptr);
  return used == s.size() ? static_cast<int64_t>(chars) : -1;
}

#if defined(__x86_64__)
namespace {

// The scans below run over every byte of a log; with AVX2 they take 32 bytes a step. The
// package is built for plain x86-64, so the wider form is chosen when the process starts.
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

__attribute__((target("avx2"))) bool is_ascii_avx2(const unsigned char* p, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const auto* v = reinterpret_cast<const __m256i*>(p + i);
    acc = _mm256_or_si256(
        acc,
        _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                        _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3))));
  }
  for (; i + 32 <= n; i += 32)
    acc = _mm256_or_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  if (_mm256_movemask_epi8(acc)) return false;
  unsigned char rest = 0;
  for (; i < n; ++i) rest |= p[i];
  return rest < 0x80;
}

__attribute__((target("avx2"))) size_t count_newlines_avx2(const char* p, size_t n) {
  // Byte counters that add 1 per match (a match compares as -1), summed before they can wrap.
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  size_t total = 0;
  while (n >= 64) {
    const size_t rounds = std::min<size_t>(n / 64, 255);
    __m256i a = zero, b = zero;
    for (size_t i = 0; i < rounds; ++i, p += 64) {
      const auto* v = reinterpret_cast<const __m256i*>(p);
      a = _mm256_sub_epi8(a, _mm256_cmpeq_epi8(_mm256_loadu_si256(v), newline));
      b = _mm256_sub_epi8(b, _mm256_cmpeq_epi8(_mm256_loadu_si256(v + 1), newline));
    }
    const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero));
    total += static_cast<size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                 _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    n -= rounds * 64;
  }
  for (const char* end = p + n; p < end; ++p) total += *p == '\n';
  return total;
}

}  // namespace
#endif

bool is_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
#if defined(__x86_64__)
  if (has_avx2()) return is_ascii_avx2(p, n);
#endif
  uint64_t acc = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    acc |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ULL) == 0;
}

// ---------------------------------------------------------------------------------------------
// Reading lines

namespace {

// Hands complete lines to the sink and applies the hint.
struct LineFeeder {
  int64_t hint;
  LineSink& sink;
  int64_t total = 0;
  bool done = false;
  ReadStatus status;

  // Lines that end at or before this point of the current block are known to be ASCII.
  const char* ascii_end = nullptr;

  // Returns false when reading must stop (hint reached or a decode error).
  bool feed(std::string_view line) {
    size_t n = line.size();
    if (line.data() + line.size() > ascii_end) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
      n = 0;
      if (utf8_scan(bytes, line.size(), true, n, nullptr) != line.size()) {
        // Scanned again for the details, off the hot path.
        size_t ignored = 0;
        utf8_scan(bytes, line.size(), true, ignored, &status.decode);
        status.kind = ReadStatus::kDecodeError;
        done = true;
        return false;
      }
    }
    sink.line(line);
    if (hint > 0) {
      // readlines(hint): the line that makes the total exceed the hint is still taken.
      if (static_cast<int64_t>(n) > hint - total) {
        done = true;
        return false;
      }
      total += static_cast<int64_t>(n);
    }
    return true;
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` for reading from `start` as Python's open() and seek() would fail it. Returns -1
// with `st` filled on failure.
// `fd` (closed here on failure) when it is a regular file that can be read from `start` as
// Python's open() and seek() would fail it; else -1 with `st` filled.
int checked_at(int fd, int64_t start, ReadStatus& st) {
  if (fd < 0) {
    st.kind = ReadStatus::kOsError;
    st.error_number = errno;
    return -1;
  }
  struct stat sb;
  if (::fstat(fd, &sb) == 0 && !S_ISREG(sb.st_mode)) {
    ::close(fd);
    st.kind = ReadStatus::kOsError;
    st.error_number = S_ISDIR(sb.st_mode) ? EISDIR : kNotRegularFile;
    return -1;
  }
  if (start < 0) {
    ::close(fd);
    st.kind = ReadStatus::kNegativeSeek;
    return -1;
  }
  return fd;
}

// Opens `path` for reading from `start` as Python's open() and seek() would fail it. Returns -1
// with `st` filled on failure.
int open_at(const std::string& path, int64_t start, ReadStatus& st) {
  if (path.empty()) {
    st.kind = ReadStatus::kOsError;
    st.error_number = ENOENT;
    return -1;
  }
  // Non-blocking, so that opening a named pipe cannot wait for a writer; it changes nothing
  // for the regular files that are all we read.
  return checked_at(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), start, st);
}

// A copy of the caller's descriptor, checked as open_at checks what it opens. Reads are
// positioned (pread), so the copy shares no offset that matters with the caller's.
int copy_at(int fd, int64_t start, ReadStatus& st) {
  return checked_at(::fcntl(fd, F_DUPFD_CLOEXEC, 0), start, st);
}

// The read buffer: unlike std::string, growing it does not zero the bytes that pread fills.
struct BlockBuffer {
  std::unique_ptr<char[]> bytes;
  size_t cap = 0, len = 0;
  const char* data() const { return bytes.get(); }
  size_t size() const { return len; }
  void reserve_more(size_t extra) {
    if (len + extra <= cap) return;
    size_t grown = std::max(cap * 2, len + extra);
    std::unique_ptr<char[]> next(new char[grown]);
    if (len) std::memcpy(next.get(), bytes.get(), len);
    bytes = std::move(next);
    cap = grown;
  }
  // Drops the first `n` bytes (the lines already handed out).
  void consume(size_t n) {
    if (n && n < len) std::memmove(bytes.get(), bytes.get() + n, len - n);
    len = n < len ? len - n : 0;
  }
};

// Reads one block at `pos` onto the end of `buf`; returns the bytes read, or -1 (errno set).
ssize_t read_block(int fd, BlockBuffer& buf, off_t pos, size_t block) {
  buf.reserve_more(block);
  ssize_t got;
  do {
    got = ::pread(fd, buf.bytes.get() + buf.len, block, pos);
  } while (got < 0 && errno == EINTR);
  if (got > 0) buf.len += static_cast<size_t>(got);
  return got;
}

constexpr size_t kBlock = 1 << 18;

// The interpreter's text layer decodes a file in chunks of this many bytes from the seek
// position, whatever lines it is asked for, and a byte that does not decode fails the read
// that decodes its chunk, even when it lies after the last line wanted.
constexpr int64_t kTextChunk = 8192;

// The decoding error that text layer meets reading from `start` up to and including the chunk
// that holds byte `until - 1`: each chunk is decoded with the incomplete sequence the one
// before left over, and the error names the bytes of that one decode call, as the interpreter
// names them. True (with `st` filled) when there is one, or when a read fails.
bool chunk_error(int fd, int64_t start, int64_t until, ReadStatus& st) {
  std::string data;
  int64_t pos = start;
  while (pos < until) {
    const size_t carry = data.size();
    data.resize(carry + size_t(kTextChunk));
    ssize_t got;
    do {
      got = ::pread(fd, data.data() + carry, size_t(kTextChunk), static_cast<off_t>(pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      st.kind = ReadStatus::kOsError;
      st.error_number = errno;
      return true;
    }
    data.resize(carry + size_t(got));
    pos += got;
    size_t chars = 0;
    std::optional<DecodeError> error;
    const size_t used = utf8_scan(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  got == 0, chars, &error);
    if (error) {
      st.kind = ReadStatus::kDecodeError;
      st.decode = std::move(error);
      return true;
    }
    if (got == 0) break;
    data.erase(0, used);
  }
  return false;
}

// The end of the chunk that the text layer decodes last when the lines it takes from `start`
// end at `stop` (just after a line feed).
int64_t decoded_span_end(int64_t start, int64_t stop) {
  return start + ((stop - 1 - start) / kTextChunk + 1) * kTextChunk;
}

// Checks what the text layer decodes beyond the lines taken, [stop, end of stop's chunk), as
// the continuation of text that ends cleanly at `stop`: an incomplete sequence at the chunk's
// end is carried to a chunk never read, and so is no error. False (with `st` filled as the
// interpreter would fail) when it does not decode.
bool rest_of_chunk_decodes(int fd, int64_t start, int64_t stop, ReadStatus& st) {
  const int64_t end = decoded_span_end(start, stop);
  char rest[kTextChunk];
  ssize_t got;
  do {
    got = ::pread(fd, rest, size_t(end - stop), static_cast<off_t>(stop));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return true;  // the end of the file, or a read error the text layer never meets
  const std::string_view bytes(rest, size_t(got));
  if (is_ascii(bytes)) return true;
  size_t chars = 0;
  std::optional<DecodeError> error;
  utf8_scan(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false, chars,
            &error);
  if (!error) return true;
  if (!chunk_error(fd, start, end, st)) {
    st.kind = ReadStatus::kDecodeError;
    st.decode = std::move(error);
  }
  return false;
}

// A decoding error found in a line, restated as the text layer reports it (the bytes of the
// decode call that meets it): the same failure, in the same words on both paths.
void restate_decode_error(int fd, int64_t start, ReadStatus& st) {
  ReadStatus chunked;
  if (chunk_error(fd, start, std::numeric_limits<int64_t>::max(), chunked) &&
      chunked.kind == ReadStatus::kDecodeError)
    st = std::move(chunked);
}

}  // namespace

namespace {

ReadStatus read_lines_of(Fd& f, ReadStatus st, int64_t start, int64_t hint, LineSink& sink) {
  if (f.fd < 0) return st;
  LineFeeder feeder{hint, sink, 0, false, {}};
  BlockBuffer buf;
  size_t scan_from = 0;  // where the search for "\n" resumes in buf
  off_t pos = static_cast<off_t>(start);
  int64_t stop = -1;  // the file offset after the last line, when the hint ended the read there
  while (!feeder.done) {
    ssize_t got = read_block(f.fd, buf, pos, kBlock);
    if (got < 0) {
      st.kind = ReadStatus::kOsError;
      st.error_number = errno;
      return st;
    }
    pos += got;
    size_t line_start = 0;
    // One check for the whole block's complete lines: log text is mostly ASCII, which needs
    // no per-line validation or character count.
    {
      const void* last = ::memrchr(buf.data() + scan_from, '\n', buf.size() - scan_from);
      std::string_view whole(buf.data(),
                             last ? static_cast<const char*>(last) - buf.data() + 1 : 0);
      feeder.ascii_end = is_ascii(whole) ? whole.data() + whole.size() : nullptr;
    }
    while (!feeder.done) {
      const void* nl = std::memchr(buf.data() + scan_from, '\n', buf.size() - scan_from);
      if (!nl) break;
      size_t end = static_cast<const char*>(nl) - buf.data() + 1;
      if (!feeder.feed(std::string_view(buf.data() + line_start, end - line_start)) &&
          feeder.status.kind == ReadStatus::kOk)
        stop = static_cast<int64_t>(pos) - static_cast<int64_t>(buf.size() - end);
      line_start = scan_from = end;
    }
    if (feeder.done) break;
    if (got == 0) {
      if (line_start < buf.size())
        feeder.feed(std::string_view(buf.data() + line_start, buf.size() - line_start));
      break;
    }
    buf.consume(line_start);
    scan_from = buf.size();
  }
  if (feeder.status.kind != ReadStatus::kOk) {
    restate_decode_error(f.fd, start, feeder.status);
    return feeder.status;
  }
  if (stop >= 0) rest_of_chunk_decodes(f.fd, start, stop, st);
  return st;
}

}  // namespace

ReadStatus read_lines(const std::string& path, int64_t start, int64_t hint, LineSink& sink) {
  ReadStatus st;
  Fd f;
  f.fd = open_at(path, start, st);
  return read_lines_of(f, std::move(st), start, hint, sink);
}

ReadStatus read_lines(int fd, int64_t start, int64_t hint, LineSink& sink) {
  ReadStatus st;
  Fd f;
  f.fd = copy_at(fd, start, st);
  return read_lines_of(f, std::move(st), start, hint, sink);
}

size_t count_newlines(const char* p, size_t n) {
#if defined(__x86_64__)
  if (has_avx2()) return count_newlines_avx2(p, n);
  // SSE2, which every x86-64 has: 16 bytes a step.
  size_t total = 0;
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (n >= 16) {
    const size_t rounds = std::min<size_t>(n / 16, 255);
    __m128i counts = zero;
    for (size_t i = 0; i < rounds; ++i, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(bytes, newline));
    }
    const __m128i sums = _mm_sad_epu8(counts, zero);
    total += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_extract_epi16(sums, 4));
    n -= rounds * 16;
  }
#else
  size_t total = 0;
#endif
  for (const char* end = p + n; p < end; ++p) total += *p == '\n';
  return total;
}

namespace {

// The line of `run` that holds byte `at`: [begin, end).
std::string_view line_around(std::string_view run, size_t at) {
  size_t begin = at;
  while (begin > 0 && run[begin - 1] != '\n') --begin;
  const size_t nl = run.find('\n', at);
  return run.substr(begin, (nl == std::string_view::npos ? run.size() : nl + 1) - begin);
}

// Fails the read on the undecodable `line` of `run`, after handing out the lines before it;
// the error is told as the text layer reading from `start` on the descriptor `fd` tells it.
ReadStatus decode_failure(int fd, int64_t start, std::string_view run, std::string_view line,
                          LineRunSink& sink) {
  const size_t before = static_cast<size_t>(line.data() - run.data());
  if (before) sink.lines(run.substr(0, before), false);
  ReadStatus st;
  size_t ignored = 0;
  utf8_scan(reinterpret_cast<const unsigned char*>(line.data()), line.size(), true, ignored,
            &st.decode);
  st.kind = ReadStatus::kDecodeError;
  restate_decode_error(fd, start, st);
  return st;
}

}  // namespace

namespace {

ReadStatus read_line_runs_of(Fd& f, ReadStatus st, int64_t start, int64_t hint, LineRunSink& sink) {
  if (f.fd < 0) return st;
  BlockBuffer buf;
  size_t scan_from = 0;  // bytes before this point of buf hold no "\n"
  off_t pos = static_cast<off_t>(start);
  int64_t total = 0;  // code points of the lines taken, for the hint
  for (;;) {
    const ssize_t got = read_block(f.fd, buf, pos, kBlock);
    if (got < 0) {
      st.kind = ReadStatus::kOsError;
      st.error_number = errno;
      return st;
    }
    pos += got;
    size_t end = buf.size();
    if (got > 0) {
      const void* last = ::memrchr(buf.data() + scan_from, '\n', buf.size() - scan_from);
      if (!last) {
        scan_from = buf.size();
        continue;
      }
      end = static_cast<size_t>(static_cast<const char*>(last) - buf.data()) + 1;
    }
    const std::string_view run(buf.data(), end);
    const bool ascii = is_ascii(run);
    size_t take = end;
    bool done = got == 0;
    bool hint_stopped = false;  // the hint ended the read after run[take - 1]
    if (hint > 0) {
      // readlines(hint): the line that makes the total exceed the hint is still taken.
      if (ascii) {
        const auto room = static_cast<uint64_t>(hint - total);
        if (room < end) {
          const size_t nl = run.find('\n', static_cast<size_t>(room));
          take = nl == std::string_view::npos ? end : nl + 1;
          done = hint_stopped = true;
        } else {
          total += static_cast<int64_t>(end);
        }
      } else {
        for (size_t a = 0; a < end;) {
          const size_t nl = run.find('\n', a);
          const size_t c = nl == std::string_view::npos ? end : nl + 1;
          size_t n = 0;
          const auto* bytes = reinterpret_cast<const unsigned char*>(run.data() + a);
          if (utf8_scan(bytes, c - a, true, n, nullptr) != c - a)
            return decode_failure(f.fd, start, run, run.substr(a, c - a), sink);
          if (static_cast<int64_t>(n) > hint - total) {
            take = c;
            done = hint_stopped = true;
            break;
          }
          total += static_cast<int64_t>(n);
          a = c;
        }
      }
    } else if (!ascii) {
      size_t chars = 0;
      const size_t valid =
          utf8_scan(reinterpret_cast<const unsigned char*>(run.data()), end, true, chars, nullptr);
      if (valid != end) return decode_failure(f.fd, start, run, line_around(run, valid), sink);
    }
    if (take) sink.lines(run.substr(0, take), ascii);
    if (done) {
      if (hint_stopped) {
        const int64_t stop = static_cast<int64_t>(pos) - static_cast<int64_t>(buf.size() - take);
        rest_of_chunk_decodes(f.fd, start, stop, st);
      }
      return st;
    }
    buf.consume(end);
    scan_from = buf.size();
  }
}

}  // namespace

ReadStatus read_line_runs(const std::string& path, int64_t start, int64_t hint, LineRunSink& sink) {
  ReadStatus st;
  Fd f;
  f.fd = open_at(path, start, st);
  return read_line_runs_of(f, std::move(st), start, hint, sink);
}

ReadStatus read_line_runs(int fd, int64_t start, int64_t hint, LineRunSink& sink) {
  ReadStatus st;
  Fd f;
  f.fd = copy_at(fd, start, st);
  return read_line_runs_of(f, std::move(st), start, hint, sink);
}

}  // namespace torvane::text
