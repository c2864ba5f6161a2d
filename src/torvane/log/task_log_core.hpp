// Plain C++ parts of the task log: no Python in here, so they run without the GIL and can be
// tested on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torvane::log {

// The application part of a logger name and, for the device-command loggers
// ("torvane.log.tcl.<x>.<msg>..."), the message-name part. Views into `logger_name`; upper-casing
// is left to the caller because it must follow Python's str.upper for any text.
struct AppNames {
  std::string_view app;
  bool tcl = false;          // message name comes from the name, not from the level
  std::string_view msgname;  // dotted part 3 when `tcl`
};

AppNames app_names(std::string_view logger_name);

// Appends the file `child` to the file `parent` for a forked worker's task log that ends.
//
// Several workers may end at once and the parent process keeps writing its own records (one
// O_APPEND write per record). So the whole append holds an exclusive flock on the parent, which
// keeps each worker's block in one piece with respect to the other workers, and every write
// carries whole lines only, so that a record the parent writes meanwhile lands between two lines,
// never inside one. Bytes are copied verbatim, in bounded memory (a line longer than the buffer
// cap is the only thing written in pieces).
struct AppendResult {
  enum Status { appended, same_file, failed } status = failed;
  std::int64_t offset = 0;      // where the child's first byte landed in the parent
  int error = 0;                // errno when failed
  bool error_on_child = false;  // which file the error belongs to
};

AppendResult append_log_locked(const std::string& child, const std::string& parent);

}  // namespace torvane::log
