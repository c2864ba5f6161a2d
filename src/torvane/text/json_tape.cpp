/*
 * Scans JSON text into a flat tape of tokens and decodes or re-encodes the texts it holds. scan()
 * runs a recursive Scanner over the bytes: value() picks the kind by the first byte, and
 * containers call back into value() one level deeper. Each token is pushed in document order, and
 * a container's token is patched with its entry count once its close is read. Strings and
 * non-integer numbers keep only offsets into the text. decode_string() and hex4() later read those
 * bytes without checking them again, so they rely on scan() having accepted them first.
 */
#include "torvane/text/json_tape.hpp"

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvane::text::json {
namespace {

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight bytes at once: whether any is a quote, a backslash, below 0x20 or above 0x7f.
inline bool has_special(uint64_t w) {
  // A hit here only ends the eight-byte loop in plain_run(); the byte loop after it decides
  // exactly, so a borrow that flags a neighbouring byte costs speed, not correctness.
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (ones * '"');
  const uint64_t slash = w ^ (ones * '\\');
  const uint64_t zero_quote = (quote - ones) & ~quote;
  const uint64_t zero_slash = (slash - ones) & ~slash;
  const uint64_t control = w - ones * 0x20;  // borrows into the high bit of bytes below 0x20
  // Masking w itself with the high bits catches every byte at 0x80 or above.
  return ((zero_quote | zero_slash | control | w) & highs) != 0;
}

class Scanner {
 public:
  // The tape is the caller's vector, filled in place; offsets stored in tokens are from base_, the
  // start of `text`.
  Scanner(std::string_view text, size_t max_depth, std::vector<Token>& tape)
      : base_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(base_),
        end_(base_ + text.size()),
        max_depth_(max_depth),
        tape_(tape) {}

  // Only whitespace may follow the value: "1 2" scans the 1, then declines because p_ stops short
  // of end_.
  bool document() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(const char* word, size_t n, Kind kind) {
    // Only the word itself is matched: in "truex" the literal is taken and the trailing "x" then
    // fails the document or its container.
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    Token t;
    t.kind = kind;
    t.at = 0;
    tape_.push_back(t);
    return true;
  }

  bool value(size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true", 4, Kind::true_value);
      case 'f':
        return literal("false", 5, Kind::false_value);
      case 'n':
        return literal("null", 4, Kind::null_value);
      case 'N':
        return literal("NaN", 3, Kind::nan);
      case 'I':
        return literal("Infinity", 8, Kind::infinity);
      case '-':
        // A '-' followed by 'I' can only be -Infinity; anything else goes to number(), which
        // declines a '-' without a digit.
        if (p_ + 1 < end_ && p_[1] == 'I') return literal("-Infinity", 9, Kind::minus_infinity);
        return number();
      default:
        // Any other first byte, '+' or '.' included, declines.
        return is_digit(*p_) && number();
    }
  }

  bool object(size_t depth) {
    return container(depth, Kind::object, '}', [&] {
      // A key must be a string, and it goes onto the tape as its own string token just before its
      // value's tokens.
      if (p_ == end_ || *p_ != '"' || !string()) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      return value(depth + 1);
    });
  }

  bool array(size_t depth) {
    return container(depth, Kind::array, ']', [&] { return value(depth + 1); });
  }

  // A container at p_ whose entries `entry` scans, separated by commas, up to `close`; its token
  // gets the number of entries.
  template <class Entry>
  bool container(size_t depth, Kind kind, unsigned char close, Entry entry) {
    // The top value is at depth 0, so with max_depth 2, [[1]] is accepted and [[[1]]] declines.
    if (depth >= max_depth_) return false;
    // The slot is kept by index, not by reference, since the pushes of the entries may move the
    // vector.
    const size_t at = tape_.size();
    Token t;
    t.kind = kind;
    t.at = 0;
    tape_.push_back(t);
    ++p_;
    skip_space();
    uint64_t entries = 0;
    // An empty container keeps the size 0 of its default-initialized token.
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!entry()) return false;
      ++entries;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      // A trailing comma, as in [1,], reaches entry() at the ']' and declines there.
      if (*p_ != close) return false;
      ++p_;
      break;
    }
    if (entries > std::numeric_limits<uint32_t>::max()) return false;
    tape_[at].size = static_cast<uint32_t>(entries);
    return true;
  }

  // The end of the one UTF-8 sequence at `p` (a byte above 0x7f) that the strict decoder
  // accepts, or null.
  static const unsigned char* utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    const size_t left = static_cast<size_t>(end - p);
    auto cont = [&](size_t i) { return (p[i] & 0xC0) == 0x80; };
    // Lead bytes 0x80 to 0xC1 fall through to null: continuation bytes and overlong two-byte
    // forms.
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || !cont(1)) return nullptr;
      return p + 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !cont(1) || !cont(2)) return nullptr;
      if (c == 0xE0 && p[1] < 0xA0) return nullptr;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return nullptr;  // a surrogate
      return p + 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return nullptr;
      if (c == 0xF0 && p[1] < 0x90) return nullptr;   // overlong
      if (c == 0xF4 && p[1] >= 0x90) return nullptr;  // above U+10FFFF
      return p + 4;
    }
    return nullptr;
  }

  // The bytes up to the first quote, backslash, control character or non-ASCII byte: the
  // whole of most texts.
  static const unsigned char* plain_run(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // In the SSE2 loop the first hit's index comes from the lowest set bit of the byte mask.
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed: bytes from 0x80 up count as negative, so below 0x20 as control characters do.
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                       _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(hit);
      if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (has_special(w)) break;
      p += 8;
    }
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
    return p;
  }

  bool string() {
    // p_ is at the opening quote; the token's span excludes both quotes.
    const unsigned char* start = p_ + 1;
    const unsigned char* p = start;
    uint8_t flags = 0;
    for (;;) {
      p = plain_run(p, end_);
      if (p == end_) return false;
      const unsigned char c = *p;
      if (c == '"') break;
      if (c == '\\') {
        flags |= kEscaped;
        if (end_ - p < 2) return false;
        switch (p[1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            p += 2;
            break;
          case 'u':
            if (end_ - p < 6) return false;
            for (int i = 2; i < 6; ++i)
              if (hex_value(p[i]) < 0) return false;
            p += 6;
            break;
          default:
            return false;
        }
      } else if (c < 0x20) {
        return false;  // strict: a control character must be escaped
      } else {
        flags |= kNonAscii;
        p = utf8_sequence(p, end_);
        if (!p) return false;
      }
    }
    const size_t size = static_cast<size_t>(p - start);
    // p_ moves past the closing quote even when the size check below then declines.
    p_ = p + 1;
    if (size > std::numeric_limits<uint32_t>::max()) return false;
    Token t;
    t.kind = Kind::string;
    t.flags = flags;
    t.size = static_cast<uint32_t>(size);
    t.at = static_cast<uint64_t>(start - base_);
    tape_.push_back(t);
    return true;
  }

  bool number() {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    // A leading zero ends the integer part, so "01" scans as 0 and the "1" then fails the
    // document.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    const unsigned char* int_end = p_;
    bool real = false;
    // A '.' without a digit after it is left unscanned and fails the document, as "1." does.
    if (end_ - p_ >= 2 && *p_ == '.' && is_digit(p_[1])) {
      p_ += 2;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      real = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const unsigned char* q = p_ + 1;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q < end_ && is_digit(*q)) {
        while (q < end_ && is_digit(*q)) ++q;
        p_ = q;
        real = true;
      }
      // Else the number ends before the "e", and the "e" fails the document.
    }
    const size_t size = static_cast<size_t>(p_ - start);
    if (size > std::numeric_limits<uint32_t>::max()) return false;
    Token t;
    t.size = static_cast<uint32_t>(size);
    // Digits of the integer part without the sign: "-42" gives 2.
    const size_t digits = static_cast<size_t>(int_end - start) - (negative ? 1 : 0);
    if (real) {
      t.kind = Kind::real;
      t.at = static_cast<uint64_t>(start - base_);
    } else if (digits <= 18) {
      int64_t v = 0;
      for (const unsigned char* d = int_end - digits; d < int_end; ++d) v = v * 10 + (*d - '0');
      t.kind = Kind::small_int;
      t.value = negative ? -v : v;
    } else {
      t.kind = Kind::big_int;
      t.at = static_cast<uint64_t>(start - base_);
    }
    tape_.push_back(t);
    return true;
  }

  const unsigned char* base_;
  const unsigned char* p_;
  const unsigned char* end_;
  size_t max_depth_;
  std::vector<Token>& tape_;
};

inline uint32_t hex4(const unsigned char* p) {
  // Each digit is already checked by string(), so no -1 reaches the shifts.
  return static_cast<uint32_t>(hex_value(p[0]) << 12 | hex_value(p[1]) << 8 | hex_value(p[2]) << 4 |
                               hex_value(p[3]));
}

}  // namespace

bool scan(std::string_view text, size_t max_depth, std::vector<Token>& tape) {
  tape.clear();
  // A token takes at least two bytes of text (a digit and a comma); reports average about ten.
  tape.reserve(text.size() / 8 + 16);
  return Scanner(text, max_depth, tape).document();
}

uint32_t decode_string(std::string_view raw, std::u32string& out) {
  out.clear();
  uint32_t widest = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  while (p < end) {
    uint32_t c = *p;
    if (c == '\\') {
      // p[1] exists because scan() declined a backslash in the last byte.
      const unsigned char e = p[1];
      p += 2;
      switch (e) {
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'u':
          c = hex4(p);
          p += 4;
          // A high surrogate and a low one written as two escapes make one code point; any
          // other escape after a high surrogate is decoded on its own.
          if (c >= 0xD800 && c <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const uint32_t low = hex4(p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
            }
          }
          break;
        default:  // '"', '\\', '/'
          c = e;
      }
    } else if (c < 0x80) {
      ++p;
    } else if (c < 0xE0) {
      c = (c & 0x1F) << 6 | (p[1] & 0x3F);
      p += 2;
    } else if (c < 0xF0) {
      c = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      p += 3;
    } else {
      c = (c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
      p += 4;
    }
    // The largest code point seen is returned; an empty string returns 0.
    if (c > widest) widest = c;
    out.push_back(static_cast<char32_t>(c));
  }
  return widest;
}

void encode_points(std::u32string_view points, std::string& out) {
  out.clear();
  for (char32_t cp : points) {
    const uint32_t c = static_cast<uint32_t>(cp);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

}  // namespace torvane::text::json
