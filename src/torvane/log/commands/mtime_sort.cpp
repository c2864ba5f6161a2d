/*
 * Stats each name and returns the input positions ordered by modification time; vanished paths are
 * skipped, and any other stat failure stops the pass with its errno and position.
 */
#include "torvane/log/commands/mtime_sort.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace torvane {

MtimeOrder order_by_mtime(const std::vector<std::string>& names, bool newest_first) {
  MtimeOrder out;
  std::vector<std::pair<double, size_t>> keyed;
  keyed.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat st;
    if (::stat(names[i].c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      out.error = errno;
      // On this early return indices stays empty, even for names already stat'ed.
      out.failed_index = i;
      return out;
    }
    // CPython's st_mtime: seconds plus nanoseconds scaled, in double arithmetic.
    const double mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    keyed.emplace_back(mtime, i);
  }
  if (newest_first) {
    // A reversed comparator, rather than reversing an ascending sort, keeps ties in input order:
    // mtimes 5, 9, 5 give positions 1, 0, 2.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
  } else {
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  out.indices.reserve(keyed.size());
  for (const auto& k : keyed) out.indices.push_back(k.second);
  return out;
}

}  // namespace torvane
