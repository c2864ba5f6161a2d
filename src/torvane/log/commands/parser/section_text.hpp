// Plain C++ over the bytes of section logs: line reading with the semantics of a Python text
// file opened with newline="\n" (UTF-8, strict), Python's whitespace stripping, the task-log
// line tests of the execution scan, and the name-based UUIDs of executions.
//
// Nothing here includes Python.h or touches a Python object; every function may run with the
// GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace section_text {

// ---------------------------------------------------------------------------------------------
// UTF-8

// Number of code points in `s` if it is valid UTF-8 (strict: no surrogates, no overlong forms,
// nothing above U+10FFFF, no truncated sequence), else -1.
int64_t utf8_length(std::string_view s);

// `s` without the leading and trailing characters that Python's str.isspace() accepts.
// `s` must be valid UTF-8.
std::string_view py_strip(std::string_view s);
std::string_view py_rstrip(std::string_view s);

// `s` from its `n`-th code point on (empty when it has fewer). `s` must be valid UTF-8.
std::string_view skip_code_points(std::string_view s, size_t n);

// ---------------------------------------------------------------------------------------------
// Reading lines of a text file

struct ReadStatus {
  enum Kind { kOk, kOsError, kDecodeError, kNegativeSeek } kind = kOk;
  int error_number = 0;  // kOsError
  std::string bad_line;  // kDecodeError: the bytes of the line that does not decode
};

// Calls `sink(line)` for each line of the file at `path` from byte `start` on, each line with
// its "\n" (the last one may lack it), the way Python's `readlines(hint)` gives them on a text
// file opened with newline="\n": a line is taken, then reading stops once the total of the
// line lengths in code points exceeds `hint`; `hint` <= 0 reads to the end. The file is read
// in blocks, so memory stays at one block plus what the sink keeps.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void line(std::string_view text) = 0;
};
ReadStatus read_lines(const std::string& path, int64_t start, int64_t hint, LineSink& sink);

// Splits `text` into lines as above (for text already in memory, such as a decoded file in
// another encoding re-encoded to UTF-8). Returns false with `bad_line` set when a line is not
// valid UTF-8.
ReadStatus split_lines(std::string_view text, int64_t hint, LineSink& sink);

// Counts every line and keeps those with indexes in [first, stop) (all of them when
// `keep_all`), joined: one page of lines without holding the rest.
struct PageSink : LineSink {
  bool keep_all = false;
  int64_t first = 0, stop = 0;
  int64_t count = 0;
  std::string content;
  void line(std::string_view text) override {
    if (keep_all || (count >= first && count < stop)) content.append(text);
    ++count;
  }
};

// ---------------------------------------------------------------------------------------------
// Task-log line tests

// True when `host` occurs in `line` and `line` splits at ": " into more than four pieces.
bool has_line_prefix(std::string_view line, std::string_view host);

// The time of day of a task-log line: line.split(": ")[2].split("T")[1]; false when a piece
// is missing.
bool line_time(std::string_view line, std::string_view& out);

// The message of a header line: the text after the first "]: ", or from the third code point
// on when there is none.
std::string_view header_message(std::string_view line);

// ---------------------------------------------------------------------------------------------
// The execution scan's first pass

// One line of a section log as the scan sees it.
struct ScanLine {
  size_t begin = 0, end = 0;              // the line in the buffer, line end included
  size_t strip_begin = 0, strip_end = 0;  // the stripped line
  bool headed = false;                    // has_line_prefix of the stripped line
  bool plus3 = false;                     // the stripped line holds "+++"
  bool target = false;                    // the stripped line starts like a ping target line
};

// The lines of one section log and what the first pass found in them.
struct ScanBuffer : LineSink {
  std::string text;
  std::vector<ScanLine> lines;
  void line(std::string_view t) override;
  std::string_view raw(size_t i) const;
  std::string_view stripped(size_t i) const;
  // Fills strip bounds and flags for every line. Lines that matter to the scan's state
  // machine are listed in `interesting` (every line when `all_interesting`).
  void classify(std::string_view host, bool all_interesting, std::vector<size_t>& interesting);
};

// ---------------------------------------------------------------------------------------------
// Execution ids

// Text form of uuid3(NAMESPACE_X500, name), as Python's uuid module gives it.
std::string uuid3_x500(std::string_view name);

}  // namespace section_text
