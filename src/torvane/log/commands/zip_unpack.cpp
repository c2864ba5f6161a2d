#include "zip_unpack.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "zip_bytes.hpp"
#ifdef TORVANE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace torvane::zip_unpack {

namespace {

using zip_bytes::le16;
using zip_bytes::le32;
using zip_bytes::le64;
using zip_bytes::pread_all;

constexpr size_t kInChunk = size_t(1) << 20;
constexpr size_t kOutChunk = size_t(1) << 20;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kUtf8NameFlag = 0x800;
#ifdef TORVANE_HAVE_LIBDEFLATE
// Members up to this size are inflated whole in memory by libdeflate (about twice as fast as
// zlib); bigger ones stream through zlib, so a thread never holds more than twice this.
constexpr uint64_t kWholeMemberMax = uint64_t(8) << 20;
#endif

uint32_t crc_update(uint32_t crc, const unsigned char* data, size_t size) {
#ifdef TORVANE_HAVE_LIBDEFLATE
  return libdeflate_crc32(crc, data, size);
#else
  return uint32_t(crc32_z(crc, data, size));
#endif
}

bool write_all(int fd, const void* buf, size_t size) {
  auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t put = ::write(fd, p, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    size -= size_t(put);
  }
  return true;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One thread's tools, reused from member to member.
class Inflater {
 public:
  Inflater() : in_(new unsigned char[kInChunk]), out_(new unsigned char[kOutChunk]) {
    ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;  // raw deflate, as zip stores it
#ifdef TORVANE_HAVE_LIBDEFLATE
    whole_ = libdeflate_alloc_decompressor();
    ok_ = ok_ && whole_;
#endif
  }
  ~Inflater() {
    inflateEnd(&z_);
#ifdef TORVANE_HAVE_LIBDEFLATE
    if (whole_) libdeflate_free_decompressor(whole_);
#endif
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool unpack(int zip_fd, uint64_t zip_size, int staging_fd, const FileMember& m) {
    if (!ok_) return false;
    auto data_start = check_local_header(zip_fd, m);
    if (!data_start) return false;
    // Data that runs past the next entry or the end of the file: the interpreter has its own
    // view of that (an overlap error, or a short read at the end); let it decide.
    if (m.compress_size > zip_size || *data_start > zip_size - m.compress_size) return false;
    if (m.end_offset && *data_start + m.compress_size > *m.end_offset) return false;
    Fd out(::openat(staging_fd, m.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.fd < 0) return false;
    if (m.method == 0) return copy_stored(zip_fd, *data_start, out.fd, m);
#ifdef TORVANE_HAVE_LIBDEFLATE
    if (m.method == 8 && m.file_size <= kWholeMemberMax && m.compress_size <= kWholeMemberMax)
      return inflate_whole(zip_fd, *data_start, out.fd, m);
#endif
    if (m.method == 8) return inflate(zip_fd, *data_start, out.fd, m);
    return false;
  }

 private:
  // The offset at which the member's data begins, when the local header is one the
  // interpreter would accept for this member.
  std::optional<uint64_t> check_local_header(int zip_fd, const FileMember& m) {
    unsigned char h[kLocalHeaderSize];
    if (!pread_all(zip_fd, h, sizeof h, m.header_offset)) return std::nullopt;
    if (le32(h) != kLocalHeaderSignature) return std::nullopt;
    const uint16_t flags = le16(h + 6);
    const size_t name_len = le16(h + 26), extra_len = le16(h + 28);
    const std::string* expected = &m.utf8_name;
    if (!(flags & kUtf8NameFlag)) {
      if (!m.cp437_name) return std::nullopt;
      expected = &*m.cp437_name;
    }
    if (name_len != expected->size()) return std::nullopt;
    name_.resize(name_len);
    if (name_len && !pread_all(zip_fd, name_.data(), name_len, m.header_offset + sizeof h))
      return std::nullopt;
    if (name_ != *expected) return std::nullopt;
    return m.header_offset + sizeof h + name_len + extra_len;
  }

  bool copy_stored(int zip_fd, uint64_t at, int out_fd, const FileMember& m) {
    if (m.compress_size != m.file_size) return false;
    uint32_t crc = 0;
    uint64_t left = m.file_size;
    while (left > 0) {
      const size_t n = size_t(std::min<uint64_t>(left, kInChunk));
      if (!pread_all(zip_fd, in_.get(), n, at)) return false;
      crc = crc_update(crc, in_.get(), n);
      if (!write_all(out_fd, in_.get(), n)) return false;
      at += n;
      left -= n;
    }
    return crc == m.crc;
  }

#ifdef TORVANE_HAVE_LIBDEFLATE
  // As inflate() below, the whole member at once.
  bool inflate_whole(int zip_fd, uint64_t at, int out_fd, const FileMember& m) {
    const size_t in_size = size_t(m.compress_size), out_size = size_t(m.file_size);
    if (whole_in_.size() < in_size) whole_in_.resize(in_size);
    if (whole_out_.size() < out_size) whole_out_.resize(out_size);
    if (in_size && !pread_all(zip_fd, whole_in_.data(), in_size, at)) return false;
    size_t used = 0, produced = 0;
    // INSUFFICIENT_SPACE: the stream holds more than `file_size` bytes.
    if (libdeflate_deflate_decompress_ex(whole_, whole_in_.data(), in_size, whole_out_.data(),
                                         out_size, &used, &produced) != LIBDEFLATE_SUCCESS)
      return false;
    if (produced != m.file_size || crc_update(0, whole_out_.data(), produced) != m.crc)
      return false;
    return write_all(out_fd, whole_out_.data(), produced);
  }
#endif

  // Succeeds only when the stream ends within the stored data after exactly `file_size`
  // bytes whose CRC is the recorded one: then the interpreter's reader, which stops at
  // `file_size` bytes, yields the same bytes and accepts them.
  bool inflate(int zip_fd, uint64_t at, int out_fd, const FileMember& m) {
    uint32_t crc = 0;
    uint64_t produced = 0;
    const Inflated end =
        stream(zip_fd, at, m.compress_size, m.file_size, [&](const unsigned char* p, size_t n) {
          produced += n;
          crc = crc_update(crc, p, n);
          return n == 0 || write_all(out_fd, p, n);
        });
    return end == Inflated::kEnded && produced == m.file_size && crc == m.crc;
  }

 public:
  enum class Inflated { kEnded, kPast, kFailed };

  // Inflates the `compress_size` bytes of deflated data at `at`, handing each piece to
  // `sink(data, size)` (false: stop); kPast as soon as it yields more than `file_size` bytes,
  // kFailed when the data ends before the stream does, is bad, or the sink stops.
  template <class Sink>
  Inflated stream(int zip_fd, uint64_t at, uint64_t compress_size, uint64_t file_size,
                  Sink&& sink) {
    if (!ok_ || inflateReset(&z_) != Z_OK) return Inflated::kFailed;
    uint64_t in_left = compress_size, produced = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z_.avail_in == 0) {
        if (in_left == 0) return Inflated::kFailed;  // the data ends before the stream does
        const size_t n = size_t(std::min<uint64_t>(in_left, kInChunk));
        if (!pread_all(zip_fd, in_.get(), n, at)) return Inflated::kFailed;
        at += n;
        in_left -= n;
        z_.next_in = in_.get();
        z_.avail_in = uInt(n);
      }
      z_.next_out = out_.get();
      z_.avail_out = uInt(kOutChunk);
      rc = ::inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return Inflated::kFailed;  // bad data, or no progress
      const size_t got = kOutChunk - z_.avail_out;
      produced += got;
      if (produced > file_size) return Inflated::kPast;
      if (!sink(static_cast<const unsigned char*>(out_.get()), got)) return Inflated::kFailed;
    }
    return Inflated::kEnded;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  std::unique_ptr<unsigned char[]> in_, out_;
#ifdef TORVANE_HAVE_LIBDEFLATE
  libdeflate_decompressor* whole_ = nullptr;
  std::vector<unsigned char> whole_in_, whole_out_;
#endif
  std::string name_;
};

std::string top_part(const std::string& path) { return path.substr(0, path.find('/')); }

}  // namespace

unsigned worker_count() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool write_members(int zip_fd, const std::string& staging, const std::vector<std::string>& dirs,
                   const std::vector<FileMember>& files, unsigned threads) {
  Fd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return false;
  for (const auto& d : dirs)
    if (::mkdirat(root.fd, d.c_str(), 0777) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::fstat(zip_fd, &st) != 0) return false;
  const uint64_t zip_size = uint64_t(st.st_size);

  // Largest first, so that one big member does not start last and keep a single thread busy
  // while the others idle.
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return files[a].compress_size > files[b].compress_size; });
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    Inflater inflater;
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= order.size()) return;
      if (!inflater.unpack(zip_fd, zip_size, root.fd, files[order[i]])) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  threads = std::max(1u, std::min<unsigned>(threads, unsigned(std::max<size_t>(files.size(), 1))));
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones that started, and this one, do the work.
  }
  work();
  for (auto& t : pool) t.join();
  return !failed.load();
}

bool inflates_past(int zip_fd, uint64_t header_offset, uint64_t compress_size, uint64_t file_size) {
  unsigned char h[kLocalHeaderSize];
  if (!pread_all(zip_fd, h, sizeof h, header_offset) || le32(h) != kLocalHeaderSignature)
    return false;
  const uint64_t at = header_offset + sizeof h + le16(h + 26) + le16(h + 28);
  Inflater inflater;
  return inflater.stream(zip_fd, at, compress_size, file_size, [](const unsigned char*, size_t) {
    return true;
  }) == Inflater::Inflated::kPast;
}

bool move_members(const std::string& staging, const std::string& dir,
                  const std::vector<std::string>& dirs, const std::vector<FileMember>& files,
                  const std::function<bool(std::string_view)>& skip_top) {
  Fd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd to(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.fd < 0 || to.fd < 0) return false;
  for (const auto& d : dirs) {
    if (skip_top(top_part(d))) continue;
    if (::mkdirat(to.fd, d.c_str(), 0777) == 0) continue;
    // An existing folder is kept (followed if it is a link, as os.makedirs does); anything
    // else in the way is a failure.
    struct stat st;
    if (errno != EEXIST || ::fstatat(to.fd, d.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
      return false;
  }
  for (const auto& f : files) {
    if (skip_top(top_part(f.path))) continue;
    if (::renameat(from.fd, f.path.c_str(), to.fd, f.path.c_str()) != 0) return false;
  }
  return true;
}

}  // namespace torvane::zip_unpack
