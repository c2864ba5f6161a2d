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

// The modification time of one match as os.stat gives st_mtime (links followed), or the errno
// of that status call.
struct MatchTime {
  double mtime = 0;
  int error = 0;
};

struct SearchResult {
  std::vector<std::string> relative;  // matches, relative to the root, in search order
  std::vector<MatchTime> times;       // one per match: see search_run_area
  int error = 0;                      // errno of a failure that is not skipped
  std::string failed_path;            // where it happened
};

// The matches of `pattern` below `root` in the order of pathlib's Path.glob("**/...") of
// Python 3.11: folders in pre-order (the root first, then each sub-folder's subtree in
// directory-read order; links to folders are not descended into), and within each folder its
// entries in directory-read order. A name match needs no status call; an exact-name match
// must exist (links followed). Folders that cannot be read, or that vanish during the search,
// are skipped; a root that is not a folder yields nothing. Each match's time is taken by a
// status call by name in its open folder, not by the whole path (many of them on a few
// threads, once the walk is done): the time of the file itself for a suffix pattern, the time
// of the folder that holds it for an exact name (the run directory, which is what live mode
// lists). Touches no Python object.
SearchResult search_run_area(const std::string& root, const RunAreaPattern& pattern);

struct MtimeOrder {
  std::vector<size_t> indices;  // positions in the input, sorted
  int error = 0;                // errno of the first stat failure other than a vanished path
  size_t failed_index = 0;      // its position in the input
};

// Orders the positions of `times` by modification time, newest first when `newest_first`,
// else oldest first; equal times keep their input order in both directions, as Python's stable
// sorted(..., reverse=True) does. A match that no longer existed when its time was taken
// (ENOENT, ENOTDIR) is left out; any other failure is reported. The time is compared as the
// same double that os.stat gives as st_mtime, so ties fall exactly where they fall in Python.
// Touches no Python object.
MtimeOrder order_by_mtime(const std::vector<MatchTime>& times, bool newest_first);

}  // namespace torvane
