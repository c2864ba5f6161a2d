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
// Several workers may end at once and the parent process keeps writing its own records. The
// whole append holds an exclusive flock on the parent, which every writer of a file that workers
// merge into takes too (RecordLock below), so a worker's block lands whole: no record of the
// parent or of another worker falls inside it. A file left ending inside a line (a block or a
// record cut short) gets its line feed first. Bytes are copied verbatim, in bounded memory; every
// write carries whole lines, so that a writer that does not lock (another program) still lands
// between two lines (a line longer than the buffer cap is the only thing written in pieces).
struct AppendResult {
  enum Status { appended, same_file, failed } status = failed;
  std::int64_t offset = 0;      // where the child's first byte landed in the parent
  int error = 0;                // errno when failed
  bool error_on_child = false;  // which file the error belongs to
};

AppendResult append_log_locked(const std::string& child, const std::string& parent);

// The same exclusive lock for one record that a process writes into a task-log file that workers
// merge into, so that the record never lands inside a worker's block. Locks belong to open file
// descriptions and a forked child shares its parent's, so the lock is taken through a description
// of the file of the process's own, opened again from `fd` through /proc (a renamed or removed
// file is still the same file) and kept for the next record. Threads of one process that write
// the same file take turns on it. When the file ends inside a line (a merge or a write cut short
// by a kill, a full disk or the file-size limit), a line feed is written first, so that the
// record starts on a line of its own. `fd` -1, or a file that is not a regular one: nothing is
// locked. Blocks while another process holds the file: call it without the GIL.
class RecordLock {
 public:
  explicit RecordLock(int fd);
  ~RecordLock();
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  bool held() const { return entry_ != nullptr; }

  struct Entry;

 private:
  Entry* entry_ = nullptr;
};

// True when the regular file open as `fd` (readable) is not empty and does not end in a line
// feed.
bool ends_inside_a_line(int fd);

}  // namespace torvane::log
