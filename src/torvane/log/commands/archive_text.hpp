// Text pages and tail-start scans over files, in plain C++ (no Python, callable without the
// GIL). They read files as the interpreter's text layer does with encoding UTF-8, strict
// errors and newline "\n": only a line feed ends a line, a carriage return stays in the text,
// and lengths count code points while positions count bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvane/text/lines.hpp"

namespace torvane::archive_text {

using text::DecodeError;

// What a read reads: a file by its path, opened by the read, or the file open at a descriptor
// that the caller holds (the read works on its own copy of it, so the caller may close it once
// the read has started).
struct Source {
  std::string path;
  int fd = -1;
  Source(std::string p) : path(std::move(p)) {}  // NOLINT: a path is a source
  static Source descriptor(int fd) {
    Source s{std::string()};
    s.fd = fd;
    return s;
  }
};

// What went wrong, if anything: an errno of the open/read (with the path for the message),
// a negative seek position, or a decoding error.
struct Failure {
  int err = 0;                        // errno, 0 when none
  std::optional<int64_t> bad_seek;    // a negative position was asked for
  std::optional<DecodeError> decode;  // the text does not decode
  bool failed() const { return err || bad_seek || decode; }
};

// Up to `max_chars` code points (all to the end of the file when negative) from byte `pos`.
struct CharsResult {
  Failure failure;
  std::string text;  // valid UTF-8
};
CharsResult read_chars(const Source& source, int64_t pos, int64_t max_chars);

// Lines from byte `pos` taken as `readlines(hint)` takes them: all when `hint` <= 0, else
// lines are taken whole until one is longer (in code points) than what is left of the hint;
// that line is included.
struct LinesResult {
  Failure failure;
  std::string text;          // the lines, back to back, valid UTF-8
  std::vector<size_t> ends;  // byte offset in `text` just after each line
};
LinesResult read_lines(const Source& source, int64_t pos, int64_t hint);

// Scans every line from byte `pos` to the end of the file: `lines` is how many there are and
// `starts` the file offsets at which the last `keep` of them begin (oldest first). Memory
// stays bounded by `keep` whatever the size of the file.
struct TailStartResult {
  Failure failure;
  int64_t lines = 0;
  std::vector<int64_t> starts;
};
TailStartResult tail_start(const Source& source, int64_t pos, int64_t keep);

}  // namespace torvane::archive_text
