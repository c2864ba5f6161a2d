// The run-area search of archive discovery as GIL-free passes over plain file-system names:
// the recursive search for archives or reporter sockets, and the order by modification time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace torvane {

// What the search looks for below a root, as the path patterns "**/*<suffix>" (any name that
// ends with `name`) or "**/<name>" (exactly `name`, an entry that exists).
struct RunAreaPattern {
  std::string name;
  bool suffix = false;
};

struct SearchResult {
  std::vector<std::string> relative;  // matches, relative to the root, in search order
  int error = 0;                      // errno of a failure that is not skipped
  std::string failed_path;            // where it happened
};

// The matches of `pattern` below `root` in the order of pathlib's Path.glob("**/...") of
// Python 3.11: folders in pre-order (the root first, then each sub-folder's subtree in
// directory-read order; links to folders are not descended into), and within each folder its
// entries in directory-read order. A name match needs no status call; an exact-name match
// must exist (links followed). Folders that cannot be read, or that vanish during the search,
// are skipped; a root that is not a folder yields nothing. Touches no Python object.
SearchResult search_run_area(const std::string& root, const RunAreaPattern& pattern);

struct MtimeOrder {
  std::vector<size_t> indices;  // positions in the input, sorted
  int error = 0;                // errno of the first stat failure other than a vanished path
  size_t failed_index = 0;      // its position in the input
};

// stat() each name (symbolic links followed) and order the positions by st_mtime, newest first
// when `newest_first`, else oldest first; equal times keep their input order in both
// directions, as Python's stable sorted(..., reverse=True) does. A name that no longer exists
// (ENOENT, ENOTDIR) is left out. The time is compared as the same double that os.stat gives as
// st_mtime, so ties fall exactly where they fall in Python. Touches no Python object.
MtimeOrder order_by_mtime(const std::vector<std::string>& names, bool newest_first);

}  // namespace torvane
