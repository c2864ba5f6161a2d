// UTF-8 checks and line reading shared by the modules that page through log files, in plain
// C++ (no Python, callable without the GIL). Files are read as the interpreter's text layer
// reads them with encoding UTF-8, strict errors and newline "\n": only a line feed ends a
// line, a carriage return stays in the text, lengths count code points and positions bytes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::text {

// ---------------------------------------------------------------------------------------------
// UTF-8

// A UTF-8 decoding failure, as UnicodeDecodeError describes it: `object` holds the bytes that
// were being decoded and [start, end) the offending bytes within them.
struct DecodeError {
  std::string object;
  size_t start = 0;
  size_t end = 0;
  std::string reason;
};

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Validates strict UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF) in
// [data, data + size), taking at most `limit` code points. Returns the number of bytes that
// form the complete characters taken (an incomplete sequence at the end is left over unless
// `final`) and adds their count to `chars`. On bad input it stops there and, when `error` is
// given, fills it (positions relative to `data`).
size_t utf8_scan(const unsigned char* data, size_t size, bool final, size_t& chars,
                 std::optional<DecodeError>* error, uint64_t limit = kNoLimit);

// Number of code points in `s` if it is valid UTF-8 (a truncated sequence at the end is not),
// else -1.
int64_t utf8_length(std::string_view s);

// True when every byte of `s` is below 0x80.
bool is_ascii(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Reading lines of a text file

// The errno with which a file that is neither regular nor a folder (a named pipe, a socket, a
// device) is refused: what opening a socket gives, "no such device or address".
constexpr int kNotRegularFile = ENXIO;

struct ReadStatus {
  enum Kind { kOk, kOsError, kDecodeError, kNegativeSeek } kind = kOk;
  int error_number = 0;               // kOsError: the errno of the open or read
  std::optional<DecodeError> decode;  // kDecodeError: `object` is the line that does not decode
};

class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void line(std::string_view text) = 0;
};

// Calls `sink.line(text)` for each line of the file at `path` from byte `start` on, each line
// with its "\n" (the last one may lack it), the way `readlines(hint)` gives them: a line is
// taken, then reading stops once the total of the line lengths in code points exceeds `hint`;
// `hint` <= 0 reads to the end. Each line is decoded on its own, so undecodable bytes fail
// only a read that reaches them; the lines before were already handed to the sink. The file
// is read in blocks, so memory stays at one block (or the longest line) plus what the sink
// keeps. Failures come in the order open() and seek() give them: an open error (a folder is
// EISDIR, anything else that is no regular file kNotRegularFile), then a negative `start`.
ReadStatus read_lines(const std::string& path, int64_t start, int64_t hint, LineSink& sink);
// The same, of the file open at the caller's descriptor `fd` (which stays the caller's).
ReadStatus read_lines(int fd, int64_t start, int64_t hint, LineSink& sink);

// Runs of whole lines, for consumers that look at few of the lines they read.
class LineRunSink {
 public:
  virtual ~LineRunSink() = default;
  // `text` is one or more whole lines, each with its "\n" (the file's last line may lack it),
  // valid UTF-8; `ascii` is true when every byte of `text` is below 0x80.
  virtual void lines(std::string_view text, bool ascii) = 0;
};

// read_lines with the lines handed out a block at a time: the same lines, hint, errors and
// order of failures, without a call per line. On a decoding error the lines before the bad
// one have been handed out.
ReadStatus read_line_runs(const std::string& path, int64_t start, int64_t hint, LineRunSink& sink);
// The same, of the file open at the caller's descriptor `fd` (which stays the caller's).
ReadStatus read_line_runs(int fd, int64_t start, int64_t hint, LineRunSink& sink);

// Number of "\n" bytes in [p, p + n).
size_t count_newlines(const char* p, size_t n);

}  // namespace torvane::text
