// A JSON document scanned into a flat tape of tokens, in plain C++ (no Python, callable without
// the GIL), so that the objects can be built afterwards in one quick pass that needs the GIL.
//
// The scanner accepts only what the standard library's `json.loads` reads and decodes one way:
// strict JSON (no control character inside a text), the constants NaN, Infinity and -Infinity,
// whitespace of space, tab, line feed and carriage return around tokens, strict UTF-8 (no
// overlong forms, no encoded surrogates, nothing above U+10FFFF). Anything else, a byte order
// mark or data after the value included, makes it decline, and the caller hands the text to
// the standard library, which then answers or fails as it always does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::text::json {

enum class Kind : uint8_t {
  null_value,
  true_value,
  false_value,
  small_int,  // `value` holds it
  big_int,    // more digits than an int64 surely holds: the text at [at, at + size)
  real,       // a number with a fraction or an exponent: the text at [at, at + size)
  string,     // the raw bytes between the quotes at [at, at + size)
  array,      // `size` elements follow, each a whole value
  object,     // `size` pairs follow: a string token (the key), then a whole value
  nan,
  infinity,
  minus_infinity,
};

// Flags of a string token.
constexpr uint8_t kEscaped = 1;   // holds a backslash escape
constexpr uint8_t kNonAscii = 2;  // holds a byte above 0x7f (valid UTF-8)

struct Token {
  Kind kind;
  uint8_t flags = 0;
  uint32_t size = 0;
  union {
    uint64_t at;
    int64_t value;
  };
};

// Scans `text` into `tape` (cleared first). Containers nested deeper than `max_depth` decline.
// Returns false when it declines; `tape` is then unspecified.
bool scan(std::string_view text, size_t max_depth, std::vector<Token>& tape);

// The code points of a string token's raw bytes, escapes decoded as `json.loads` decodes them
// (a \u escape of a high surrogate followed by one of a low surrogate makes one code point; a
// lone surrogate stays). Only for bytes that `scan` accepted. Returns the largest code point.
uint32_t decode_string(std::string_view raw, std::u32string& out);

// `points` written as UTF-8, surrogates included as their three-byte forms: one byte sequence
// per distinct sequence of code points, so that it can key a table of texts.
void encode_points(std::u32string_view points, std::string& out);

}  // namespace torvane::text::json
