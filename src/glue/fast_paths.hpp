// The one switch for every native fast path of the package: TORVANE_FAST_PATHS=0 in the
// environment when a module is first asked leaves only the plain paths, which ask the objects
// as they stand at every step and give the same results, more slowly. Read once per module and
// kept for the life of the process.
#pragma once

#include <cstdlib>
#include <cstring>

namespace glue {

// True unless the environment variable `name` is exactly "0".
inline bool switch_on(const char* name) {
  const char* value = std::getenv(name);
  return !(value && std::strcmp(value, "0") == 0);
}

inline bool fast_paths() {
  static const bool on = switch_on("TORVANE_FAST_PATHS");
  return on;
}

}  // namespace glue
