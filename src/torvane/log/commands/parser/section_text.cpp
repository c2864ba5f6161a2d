// Plain C++ over section-log bytes; see section_text.hpp. No Python here.
#include "section_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace section_text {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

// Matches UTF-8 continuation bytes (10xxxxxx), e.g. 0xA9 & 0xC0 == 0x80; py_rstrip steps back over
// them to reach a code point's lead byte.
inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point at s[i] (valid UTF-8 assumed) and its length.
inline uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // The lead byte alone picks the length, and nothing is validated or bounds-checked, so `i` must
  // sit on a lead byte of valid UTF-8. Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9 with len
  // 2.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
  }
  // Every lead byte from 0xF0 up is taken as a four-byte sequence.
  len = 4;
  return ((c & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
         (static_cast<unsigned char>(s[i + 3]) & 0x3F);
}

// Python's str.isspace() for one code point (Py_UNICODE_ISSPACE).
inline bool py_space(uint32_t c) {
  // The ASCII spaces are 0x09–0x0D and 0x1C–0x20, the same two ranges that py_strip's byte test
  // uses.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Code points not listed above are spaces only in the block U+2000–U+200A.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view py_strip(std::string_view s) {
  // ASCII ends, the common case, without decoding.
  auto ascii_space = [](unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  };
  // The two byte loops stop at the first non-ASCII byte, since only decoding can tell whether it
  // begins a Unicode space.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) < 0x80 && ascii_space(s[b])) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) < 0x80 && ascii_space(s[e - 1])) --e;
  // When either remaining end is non-ASCII, the decoding lstrip (skip_code_points with n == 0) and
  // py_rstrip finish the job. Example: "  \xC2\xA0x " trims to "\xC2\xA0x", and U+00A0 is then
  // decoded and dropped, leaving "x".
  if ((b < e && static_cast<unsigned char>(s[b]) >= 0x80) ||
      (e > b && static_cast<unsigned char>(s[e - 1]) >= 0x80))
    return py_rstrip(skip_code_points(s.substr(b, e - b), 0));
  // All-ASCII ends need no decoding; an all-space input gives b == e and an empty view.
  return s.substr(b, e - b);
}

std::string_view py_rstrip(std::string_view s) {
  // Walks back one code point at a time and stops at the first that is not a Python space; empty
  // input returns empty.
  size_t end = s.size();
  while (end > 0) {
    // Backs up from the last byte over continuation bytes to the lead byte that decode_at needs.
    size_t start = end - 1;
    while (start > 0 && cont(static_cast<unsigned char>(s[start]))) --start;
    size_t len;
    if (!py_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view skip_code_points(std::string_view s, size_t n) {
  // n == 0 is the lstrip used by py_strip; n > 0 skips that many code points.
  size_t i = 0;
  // n == 0 means lstrip: code points are skipped while they are Python spaces.
  if (n == 0) {
    while (i < s.size()) {
      size_t len;
      if (!py_space(decode_at(s, i, len))) break;
      i += len;
    }
    return s.substr(i);
  }
  // Each step skips one whole code point, so "é" counts once even though it is two bytes.
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    decode_at(s, i, len);
    i += len;
  }
  // Skipping every code point gives an empty view; for example, n = 2 on "ab" returns empty.
  return i >= s.size() ? std::string_view() : s.substr(i);
}

// ---------------------------------------------------------------------------------------------
// Task-log line tests

namespace {

// True when `line` holds ": " four times or more (it cannot overlap itself).
bool four_separators(std::string_view line) {
  // Counts non-overlapping ": " by finding each ':' and checking the byte after it. "a: b: c: d:
  // e" reaches four and returns true.
  int seps = 0;
  size_t pos = 0;
  while (seps < 4) {
    // An empty view may have no data at all, which memchr must not be given.
    if (pos >= line.size()) return false;
    const void* colon = std::memchr(line.data() + pos, ':', line.size() - pos);
    if (!colon) return false;
    pos = static_cast<const char*>(colon) - line.data() + 1;
    // A ':' that is last or is followed by a non-space does not count, and the search resumes just
    // after it. In "a:: b" only the second colon counts.
    if (pos < line.size() && line[pos] == ' ') {
      ++seps;
      ++pos;
    }
  }
  return true;
}

}  // namespace

bool has_line_prefix(std::string_view line, std::string_view host) {
  // More than four pieces: at least four separators. Counted first: device output rarely has
  // them, and the test is a plain conjunction.
  return four_separators(line) && line.find(host) != std::string_view::npos;
}

bool line_time(std::string_view line, std::string_view& out) {
  // Follows line.split(": ")[2].split("T")[1]. Example: "h: p: dayT12:30:05: rest" yields
  // "12:30:05", because ':' without a following space does not split.
  size_t p1 = line.find(": ");
  if (p1 == std::string_view::npos) return false;
  size_t p2 = line.find(": ", p1 + 2);
  if (p2 == std::string_view::npos) return false;
  size_t p3 = line.find(": ", p2 + 2);
  // With no third ": ", the third piece runs to the end of the line, as split leaves it.
  std::string_view third =
      line.substr(p2 + 2, p3 == std::string_view::npos ? std::string_view::npos : p3 - p2 - 2);
  size_t t1 = third.find('T');
  if (t1 == std::string_view::npos) return false;
  size_t t2 = third.find('T', t1 + 1);
  // With no second 'T', the rest of the piece is taken. A 'T' at the very end gives an empty time
  // but still returns true.
  out = third.substr(t1 + 1, t2 == std::string_view::npos ? std::string_view::npos : t2 - t1 - 1);
  return true;
}

std::string_view header_message(std::string_view line) {
  size_t p = line.find("]: ");
  // Without "]: ", the first two code points are dropped. Example: "[x]: msg" gives "msg".
  if (p == std::string_view::npos) return skip_code_points(line, 2);
  return line.substr(p + 3);
}

// ---------------------------------------------------------------------------------------------
// Header patterns

namespace {

// End of the run of non-whitespace code points that starts at `from` (valid UTF-8).
size_t non_space_run(std::string_view s, size_t from) {
  // Returns `from` itself when s[from] is a space or `from` is the end.
  size_t i = from;
  while (i < s.size()) {
    size_t len;
    if (py_space(decode_at(s, i, len))) break;
    i += len;
  }
  return i;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool match_header(std::string_view m, HeaderMatch& out) {
  // The message must start with "+++ ", and any message holding a newline is rejected outright.
  if (m.substr(0, 4) != "+++ " || m.find('\n') != std::string_view::npos) return false;
  const size_t run_end = non_space_run(m, 4);
  // A space right after "+++ " leaves no device, so no pattern can match.
  if (run_end == 4) return false;

  // ^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$
  for (std::string_view type : {std::string_view("config"), std::string_view("ping")}) {
    // The fixed tail for "config" is 2 + 6 + 4 = 12 bytes, ": config +++", and it must end the
    // message.
    const size_t tail = 2 + type.size() + 4;  // ": " type " +++"
    if (m.size() < tail) continue;
    const size_t q = m.size() - tail;
    if (m.substr(q, 2) != ": " || m.substr(q + 2, type.size()) != type ||
        m.substr(q + 2 + type.size()) != " +++")
      continue;
    // The device stops at the type's ": " when its non-space run reaches it. For "+++ r1: config
    // +++", run_end is 7 (through "r1:") and q is 6, so the device is "r1".
    const size_t device_end = std::min(run_end, q);
    if (device_end <= 4) continue;
    out.device = m.substr(4, device_end - 4);
    out.execute_type = m.substr(q + 2, type.size());
    out.has_title = false;
    return true;
  }

  // ^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command
  //   \'(?P<title>[\s\S]+?)\' \+\+\+$
  if (!ends_with(m, "' +++")) return false;
  // The title ends just before the final "' +++", which is 5 bytes.
  const size_t title_end = m.size() - 5;
  size_t q = m.size();
  // Tries each ": " from right to left; the rightmost one that leads into "<type> command '" with
  // a non-empty title wins.
  while (q > 5) {
    q = m.rfind(": ", q - 1);
    // A ": " before byte 5 leaves no byte for the device after "+++ ", so the search ends.
    if (q == std::string_view::npos || q < 5) break;
    std::string_view rest = m.substr(q + 2);
    for (std::string_view type : {std::string_view("executing"), std::string_view("execute"),
                                  std::string_view("configure")}) {
      if (rest.substr(0, type.size()) != type || rest.substr(type.size(), 10) != " command '")
        continue;
      const size_t title_begin = q + 2 + type.size() + 10;
      // "...: execute command '' +++" is skipped here, and an earlier ": " is tried next.
      if (title_begin >= title_end) continue;  // the title takes one character or more
      // q is at least 5, so the device holds one byte or more.
      out.device = m.substr(4, std::min(run_end, q) - 4);
      out.execute_type = m.substr(q + 2, type.size());
      out.title = m.substr(title_begin, title_end - title_begin);
      out.has_title = true;
      return true;
    }
  }
  return false;
}

int match_ping_target(std::string_view line, std::string_view& ip) {
  static constexpr std::string_view kTarget = "Target IP address: ";
  if (line.substr(0, kTarget.size()) != kTarget) return 0;
  std::string_view rest = line.substr(kTarget.size());
  if (rest.empty()) return 0;
  for (char c : rest) {
    if (static_cast<unsigned char>(c) >= 0x80) return -1;
    if (!((c >= '0' && c <= '9') || c == '.')) return 0;
  }
  ip = rest;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Scan sink

void ScanSink::line(std::string_view raw) {
  static constexpr std::string_view kTarget = "Target IP address: ";
  const size_t line_no = count++;
  // Earlier openers collect their following lines, ten at most.
  for (size_t k = 0; k < filling.size();) {
    // Each chunk still filling takes this raw line. A chunk leaves `filling` at ten lines (its
    // opener plus nine) by swapping with the last entry, and k stays put so the moved entry is
    // still handled.
    ExcerptChunk& c = chunks[filling[k]];
    c.text.append(raw);
    c.line_ends.push_back(c.text.size());
    if (c.line_ends.size() >= 10) {
      filling[k] = filling.back();
      filling.pop_back();
    } else {
      ++k;
    }
  }
  // The events store the stripped text, while chunks keep the raw bytes with their newlines.
  std::string_view s = py_strip(raw);
  ScanEvent& e = events.emplace_back();
  e.line_no = line_no;
  e.stripped.assign(s);
  e.headed = has_line_prefix(s, host);
  e.plus3 = s.find("+++") != std::string_view::npos;
  // The first byte settles almost every line without a library compare.
  e.target = !s.empty() && s[0] == 'T' && s.substr(0, kTarget.size()) == kTarget;
  // Earlier chunks have already taken this line above, so a new chunk holds its opener exactly
  // once.
  if (e.plus3) {
    e.chunk = static_cast<int64_t>(chunks.size());
    ExcerptChunk& c = chunks.emplace_back();
    c.text.assign(raw);
    c.line_ends.push_back(c.text.size());
    filling.push_back(chunks.size() - 1);
  }
}

// ---------------------------------------------------------------------------------------------
// MD5 (RFC 1321) for the version-3 UUIDs of executions

namespace {

struct Md5 {
  // The fixed MD5 starting words. length counts bytes hashed so far, and fill counts bytes
  // buffered in `block` (0–63 between calls).
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
  uint64_t length = 0;
  std::array<unsigned char, 64> block{};
  size_t fill = 0;

  // The shift counts in R run from 4 to 23, so no shift is ever by 32.
  static uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void compress(const unsigned char* p) {
    static constexpr uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static constexpr int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    // Message words are read little-endian, as MD5 requires.
    for (int i = 0; i < 16; ++i)
      m[i] = uint32_t(p[i * 4]) | (uint32_t(p[i * 4 + 1]) << 8) | (uint32_t(p[i * 4 + 2]) << 16) |
             (uint32_t(p[i * 4 + 3]) << 24);
    uint32_t A = a, B = b, C = c, D = d;
    for (int i = 0; i < 64; ++i) {
      uint32_t F;
      int g;
      if (i < 16) {
        F = (B & C) | (~B & D);
        g = i;
      } else if (i < 32) {
        F = (D & B) | (~D & C);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        F = B ^ C ^ D;
        g = (3 * i + 5) % 16;
      } else {
        F = C ^ (B | ~D);
        g = (7 * i) % 16;
      }
      // Rotates the four registers; only B takes the new mixed value.
      uint32_t tmp = D;
      D = C;
      C = B;
      B = B + rotl(A + F + K[i] + m[g], R[i]);
      A = tmp;
    }
    // Each 64-byte block adds its result onto the running state.
    a += A;
    b += B;
    c += C;
    d += D;
  }

  // Buffers input into `block` and compresses each full block. Example: 100 bytes from fill 0
  // compress one block and leave fill at 36.
  void update(const unsigned char* p, size_t n) {
    length += n;
    while (n > 0) {
      size_t take = std::min(n, 64 - fill);
      std::memcpy(block.data() + fill, p, take);
      fill += take;
      p += take;
      n -= take;
      if (fill == 64) {
        compress(block.data());
        fill = 0;
      }
    }
  }

  // The padding in one step: 0x80, zeros up to 56 bytes into a block, the length in bits.
  std::array<unsigned char, 16> digest() {
    // The bit length is taken before the padding byte changes anything. digest() changes the
    // state, so it can be called only once per Md5.
    const uint64_t bits = length * 8;
    block[fill++] = 0x80;
    // If the 0x80 leaves fewer than 8 bytes for the length (fill 57 or more), a block of zeros is
    // compressed first. Fill 55 becomes 56 and still fits.
    if (fill > 56) {
      std::memset(block.data() + fill, 0, 64 - fill);
      compress(block.data());
      fill = 0;
    }
    std::memset(block.data() + fill, 0, 56 - fill);
    // The 64-bit bit count is stored little-endian in the last 8 bytes.
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
    compress(block.data());
    std::array<unsigned char, 16> out;
    const uint32_t words[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<unsigned char>(words[i] >> (8 * k));
    return out;
  }
};

// NAMESPACE_X500 = 6ba7b814-9dad-11d1-80b4-00c04fd430c8
constexpr unsigned char kNamespaceX500[16] = {0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1,
                                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The text form of a version-3 UUID from its MD5 digest.
void uuid3_text(std::array<unsigned char, 16> h, char* out) {
  // Sets the version nibble to 3 and the top two bits of byte 8 to 10, as RFC 4122 specifies.
  h[6] = (h[6] & 0x0F) | 0x30;  // version 3
  h[8] = (h[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 form: 36 characters with no
    // terminator.
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kHex[h[i] >> 4];
    *out++ = kHex[h[i] & 0x0F];
  }
}

}  // namespace

std::string uuid3_x500(std::string_view name) {
  Md5 md5;
  md5.update(kNamespaceX500, 16);
  md5.update(reinterpret_cast<const unsigned char*>(name.data()), name.size());
  // The 36 characters are written straight into the string's buffer.
  std::string out(36, '\0');
  uuid3_text(md5.digest(), out.data());
  return out;
}

// Hashes the namespace and prefix once and keeps the midstate. With a 50-byte prefix, 66 bytes go
// in: one block is compressed, the 2 leftover bytes go to tail_, and hashed_ becomes 64.
ExecutionIds::ExecutionIds(std::string_view prefix) {
  Md5 md5;
  md5.update(kNamespaceX500, 16);
  md5.update(reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size());
  state_[0] = md5.a;
  state_[1] = md5.b;
  state_[2] = md5.c;
  state_[3] = md5.d;
  tail_.assign(reinterpret_cast<const char*>(md5.block.data()), md5.fill);
  // Counts only the bytes already compressed; id() adds tail_ back through update.
  hashed_ = md5.length - md5.fill;
}

void ExecutionIds::id(size_t line_no, char out[36]) const {
  Md5 md5;
  md5.a = state_[0];
  md5.b = state_[1];
  md5.c = state_[2];
  md5.d = state_[3];
  // Starting length at hashed_ and then hashing tail_ restores the exact byte count, so the
  // padding matches a one-shot hash of prefix + str(line_no).
  md5.length = hashed_;
  md5.update(reinterpret_cast<const unsigned char*>(tail_.data()), tail_.size());
  char digits[24];
  // 24 bytes hold the 20 digits of the largest 64-bit value, so the conversion cannot run out of
  // room.
  const auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, line_no);
  (void)ec;
  md5.update(reinterpret_cast<const unsigned char*>(digits), digits_end - digits);
  uuid3_text(md5.digest(), out);
}

// ---------------------------------------------------------------------------------------------
// The native execution scan

namespace {

// The first "+++" in [p, end), or null.
const char* find_plus3(const char* p, const char* end) {
  while (end - p >= 3) {
    // Searches only up to end - 2, so plus[1] and plus[2] stay in range.
    const auto* plus = static_cast<const char*>(std::memchr(p, '+', end - p - 2));
    if (!plus) return nullptr;
    if (plus[1] == '+' && plus[2] == '+') return plus;
    // Resumes one byte after the '+'. In "a++b+++" this skips the '+' at 1 and 2 and finds the run
    // at 4.
    p = plus + 1;
  }
  return nullptr;
}

}  // namespace

ExecutionScan::ExecutionScan(std::string host, std::string_view id_prefix)
    : host_(std::move(host)), ids_(id_prefix) {}

// `text` may hold many lines, and the last one may lack '\n' and run to the end. The ascii flag is
// not used.
void ExecutionScan::lines(std::string_view text, bool) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Once `undecided` is set, the rest of the input is ignored.
  while (p < end && !undecided) {
    const char* begin = p;
    // The first lines of an untitled execution are kept for its excerpt: each one is taken.
    const bool keep = is_open_ && !current_.has_title && excerpt_ends_.size() < 10;
    if (!keep) {
      // A line without "+++" cannot open an execution, one without ":" can neither close one
      // (a headed line holds ": " four times) nor name a ping's target: skip to the next line
      // that can.
      const char* hit =
          is_open_ ? static_cast<const char*>(std::memchr(p, ':', end - p)) : find_plus3(p, end);
      // With no candidate byte left, only the line count is advanced.
      if (!hit) {
        line_no_ += count_newlines(p, end - p);
        return;
      }
      // Backs up from the hit to the start of its line, counting the skipped lines into line_no_.
      const void* before = ::memrchr(p, '\n', hit - p);
      begin = before ? static_cast<const char*>(before) + 1 : p;
      line_no_ += count_newlines(p, begin - p);
    }
    const void* nl = std::memchr(begin, '\n', end - begin);
    const char* line_end = nl ? static_cast<const char*>(nl) + 1 : end;
    std::string_view raw(begin, line_end - begin);
    if (keep) {
      excerpt_.append(raw);
      excerpt_ends_.push_back(excerpt_.size());
    }
    // line() and its open/close see line_no_ before the increment, so they record the index of the
    // header or closing line.
    line(raw);
    ++line_no_;
    p = line_end;
  }
}

void ExecutionScan::line(std::string_view raw) {
  const std::string_view s = py_strip(raw);
  if (is_open_) {
    if (!has_line_prefix(s, host_)) {
      // Only a ping execution with no title yet takes a target line, and the first match wins.
      if (current_ping_ && !current_.has_title) {
        std::string_view ip;
        const int target = match_ping_target(s, ip);
        if (target == 1) {
          current_.title.assign(ip);
          current_.has_title = true;
        } else if (target < 0) {
          // A non-ASCII target line stops the whole scan (see lines()).
          undecided = true;
        }
      }
      return;
    }
    // A headed line closes the open execution, then falls through so the same line may open the
    // next one.
    close(s);
  }
  // The cheap tests run first; header parsing happens only for headed lines holding "+++".
  if (s.find("+++") == std::string_view::npos || !has_line_prefix(s, host_)) return;
  HeaderMatch match;
  if (!match_header(header_message(s), match)) return;
  open(raw, s, match);
}

void ExecutionScan::close(std::string_view stripped) {
  current_.end_line = line_no_;
  std::string_view time;
  current_.has_stop_time = line_time(stripped, time);
  if (current_.has_stop_time) current_.stop_time.assign(time);
  if (!current_.has_title) {
    const size_t n = current_.end_line - current_.start_line;
    if (n <= 10) {
      current_.logs.assign(py_rstrip(std::string_view(excerpt_).substr(0, excerpt_ends_[n - 1])));
    } else {
      // More than ten lines keeps the first ten unstripped and marks them "(truncate)".
      current_.logs.assign(excerpt_, 0, excerpt_ends_[9]);
      current_.logs.append("(truncate)");
    }
    current_.has_logs = true;
  }
  // current_ is moved out, and open() resets it before it is used again.
  closed.push_back(std::move(current_));
  is_open_ = false;
}

void ExecutionScan::open(std::string_view raw, std::string_view stripped,
                         const HeaderMatch& match) {
  // Starts from a fresh execution so no field carries over from the last one.
  current_ = ScannedExecution{};
  current_.start_line = line_no_;
  std::string_view time;
  current_.has_start_time = line_time(stripped, time);
  if (current_.has_start_time) current_.start_time.assign(time);
  // The device is copied because `match` holds views into the caller's line.
  current_.device.assign(match.device);
  // The type table of LogExecute._format_type.
  if (match.execute_type == "executing")
    current_.execute_type = "execute";
  else if (match.execute_type == "configure")
    current_.execute_type = "config";
  else
    current_.execute_type.assign(match.execute_type);
  if (match.has_title) {
    current_.title.assign(match.title);
    current_.has_title = true;
  }
  // The id depends only on the id prefix and the header's line index.
  ids_.id(line_no_, current_.id);
  current_ping_ = current_.execute_type == "ping";
  is_open_ = true;
  // The excerpt starts with the raw header line, and its first end marks that line.
  excerpt_.assign(raw);
  excerpt_ends_.assign(1, excerpt_.size());
}

}  // namespace section_text
