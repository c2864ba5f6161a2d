// One switch for the native fast paths of the log line: TORVANE_LOG_FAST_PATHS=0 in the
// environment when the module is imported leaves only the plain, always-correct path.
#pragma once

#include <cstdlib>
#include <cstring>

namespace torvane::log {

inline bool fast_paths_on() {
  static const bool on = [] {
    const char* value = std::getenv("TORVANE_LOG_FAST_PATHS");
    return !(value && std::strcmp(value, "0") == 0);
  }();
  return on;
}

}  // namespace torvane::log
