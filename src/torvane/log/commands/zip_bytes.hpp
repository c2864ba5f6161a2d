// Little-endian fields and positioned reads of a zip file, shared by the central-directory
// reader and the member unpacker.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace torvane::zip_bytes {

inline uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t le64(const unsigned char* p) {
  return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32);
}

// Reads exactly `size` bytes at `pos`, or fails.
inline bool pread_all(int fd, void* buf, size_t size, uint64_t pos) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t got = ::pread(fd, p, size, off_t(pos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= size_t(got);
    pos += uint64_t(got);
  }
  return true;
}

}  // namespace torvane::zip_bytes
