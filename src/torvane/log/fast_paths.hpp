// The switch of the log line's native fast paths: off when the package's switch is off
// (TORVANE_FAST_PATHS=0), or when TORVANE_LOG_FAST_PATHS=0 turns off the log line's alone.
#pragma once

#include "glue/fast_paths.hpp"

namespace torvane::log {

inline bool fast_paths_on() {
  static const bool on = glue::fast_paths() && glue::switch_on("TORVANE_LOG_FAST_PATHS");
  return on;
}

}  // namespace torvane::log
