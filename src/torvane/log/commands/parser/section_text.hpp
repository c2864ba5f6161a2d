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

#include "torvane/text/lines.hpp"

namespace section_text {

// ---------------------------------------------------------------------------------------------
// UTF-8 (validation and counting are in lines.hpp)

// `s` without the leading and trailing characters that Python's str.isspace() accepts.
// `s` must be valid UTF-8.
std::string_view py_strip(std::string_view s);
std::string_view py_rstrip(std::string_view s);

// `s` from its `n`-th code point on (empty when it has fewer). `s` must be valid UTF-8.
std::string_view skip_code_points(std::string_view s, size_t n);

// ---------------------------------------------------------------------------------------------
// Reading lines of a text file

// The lines of a file from a byte on, as `readlines(hint)` gives them (see lines.hpp).
using torvane::text::count_newlines;
using torvane::text::LineRunSink;
using torvane::text::LineSink;
using torvane::text::read_line_runs;
using torvane::text::read_lines;
using torvane::text::ReadStatus;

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
// The three header patterns, matched natively
//
// They give what Python's `re` gives for the patterns as the module compiles them (checked
// against `re` by the parity tests): `device` is the longest run of non-whitespace (Python's
// str.isspace) after "+++ " that still leaves the type word's ": " after it; the command's
// ": <type> command '" is the rightmost one that leaves a title of one character or more
// before the final "' +++".

struct HeaderMatch {
  std::string_view device, execute_type, title;
  bool has_title = false;
};

// pattern_config_ping, then pattern_command, on a header message; false when neither matches.
bool match_header(std::string_view message, HeaderMatch& out);

// pattern_ping_ip on a stripped line: 1 match (`ip` set), 0 no match, -1 undecided here
// (non-ASCII text, where \d takes every Unicode decimal digit).
int match_ping_target(std::string_view line, std::string_view& ip);

// ---------------------------------------------------------------------------------------------
// The execution scan's first pass

// A line of the section, with the native answers of the scan's tests on it.
struct ScanEvent {
  size_t line_no = 0;
  std::string stripped;
  bool headed = false;  // has_line_prefix of the stripped line
  bool plus3 = false;   // the stripped line holds "+++"
  bool target = false;  // the stripped line starts like a ping target line
  int64_t chunk = -1;   // the excerpt chunk that starts at this line, when it holds "+++"
};

// The first (up to) ten raw lines from a line that may open an execution: enough for any
// excerpt, without keeping the section in memory.
struct ExcerptChunk {
  std::string text;
  std::vector<size_t> line_ends;
};

// Streams a section's lines once: keeps an event for each line, and the excerpt chunks.
struct ScanSink : LineSink {
  std::string host;  // for has_line_prefix
  size_t count = 0;
  std::vector<ScanEvent> events;
  std::vector<ExcerptChunk> chunks;
  std::vector<size_t> filling;  // chunks with fewer than ten lines so far

  void line(std::string_view raw) override;
};

// ---------------------------------------------------------------------------------------------
// Execution ids

// Text form of uuid3(NAMESPACE_X500, name), as Python's uuid module gives it.
std::string uuid3_x500(std::string_view name);

// The ids of one section's executions: uuid3(NAMESPACE_X500, prefix + str(line_no)). The hash
// of the name space and of the prefix's whole blocks is taken once.
class ExecutionIds {
 public:
  explicit ExecutionIds(std::string_view prefix);
  // Writes the 36 characters of the id of the execution that starts at `line_no`.
  void id(size_t line_no, char out[36]) const;

 private:
  uint32_t state_[4];
  std::string tail_;  // the bytes after the last whole block of name space + prefix
  uint64_t hashed_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The whole execution scan, natively

// One execution as its closing line leaves it.
struct ScannedExecution {
  size_t start_line = 0, end_line = 0;
  char id[36];
  std::string device, execute_type, title, logs, start_time, stop_time;
  bool has_title = false, has_logs = false, has_start_time = false, has_stop_time = false;
};

// The scan's state machine over a section's lines, for the module's own line tests, patterns
// and execution class: only lines that can change its state are looked at. While nothing is
// open that is a line holding "+++"; while an execution is open, a line holding ":" (every
// headed line and every ping target line has one) and the execution's first ten lines (its
// excerpt).
class ExecutionScan : public LineRunSink {
 public:
  ExecutionScan(std::string host, std::string_view id_prefix);
  void lines(std::string_view text, bool ascii) override;

  std::vector<ScannedExecution> closed;  // in closing order
  // A ping target line that only Python's re can decide (\d takes every Unicode decimal
  // digit): the scan stopped there, and its result is not to be used.
  bool undecided = false;

 private:
  void line(std::string_view raw);
  void close(std::string_view stripped);
  void open(std::string_view raw, std::string_view stripped, const HeaderMatch& match);

  std::string host_;
  ExecutionIds ids_;
  size_t line_no_ = 0;
  bool is_open_ = false;
  ScannedExecution current_;
  bool current_ping_ = false;
  std::string excerpt_;               // the open execution's first lines, ten at most
  std::vector<size_t> excerpt_ends_;  // where each of them ends in `excerpt_`
};

}  // namespace section_text
