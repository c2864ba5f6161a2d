// Ordering paths by modification time, as a GIL-free pass over plain file-system names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace torvane {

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
