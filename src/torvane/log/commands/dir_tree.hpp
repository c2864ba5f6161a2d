// Whole folder trees of the cache directory, walked in plain C++ with a stack of our own (no
// Python, no recursion): a zip may hold a member thousands of folders deep, which the
// interpreter's recursive helpers (shutil.rmtree, os.walk, os.makedirs) fail on.
//
// Paths below a root are opened relative to the root's descriptor, so a tree is as deep as a
// relative path may be long (PATH_MAX), which is as deep as the unpacking can write one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace torvane::dir_tree {

// The first failure of an operation: its errno and the path it happened on (empty when all
// went well).
struct Failure {
  int err = 0;
  std::string path;
  explicit operator bool() const { return err != 0; }
};

// Deletes `root` and everything below it. Symbolic links are removed, never followed. With
// `keep_going` it removes all it can and reports the first failure; otherwise it stops there.
Failure remove_tree(const std::string& root, bool keep_going);

// Moves everything below `from` into `to`, each folder created where missing (an existing
// folder, or a link to one, is kept) and each file renamed over whatever lies at its path.
// Top-level entries whose name `skip_top` holds stay behind. Stops at the first failure.
using SkipTop = std::function<bool(std::string_view)>;
Failure move_tree(const std::string& from, const std::string& to, const SkipTop& skip_top);

// Creates the folders that hold the zip member `name` below `root`, as the interpreter's
// extraction names them (empty, "." and ".." parts dropped), parents first. An existing folder
// (or a link to one) is kept; `made` tells how many of the deepest it created. Stops at the
// first folder that cannot be made and reports it: ENOTDIR where something other than a folder
// is in the way, ENAMETOOLONG (nothing made) when the deepest lies past the longest path. The
// member's extraction must then not run (it would make the rest through os.makedirs, which
// recurses once per level).
Failure make_member_folders(const std::string& root, const std::string& name, size_t& made);

// Removes the `made` deepest folders that hold the zip member `name` below `root` (named as
// for make_member_folders), deepest first, as long as they are empty: what was made for a
// member that could not be written then. Folders that were there before, made for other
// members, stay.
void remove_member_folders(const std::string& root, const std::string& name, size_t made);

}  // namespace torvane::dir_tree
