// What unpacking a set of zip entries costs the disk, as the unpack bound counts it: every
// entry at least one file-system block (a file its declared size rounded up to whole blocks,
// a folder entry one block), and every folder that an entry's path implies one block, each
// folder counted once however many entries lie in it. Sums saturate at the largest value
// instead of wrapping, so no zip can declare its way back under the bound. Plain C++: the
// same count for the native unpacking and the interpreter's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace torvane::unpack_cost {

class UnpackCost {
 public:
  explicit UnpackCost(uint64_t block) : block_(block ? block : 4096) {}

  // `path`: the entry's path below the target as the extraction lands it ('/'-separated, no
  // empty, "." or ".." parts; empty for the target folder itself).
  void add_file(std::string_view path, uint64_t size) {
    add_parents(path);
    uint64_t blocks = size / block_ + (size % block_ != 0);
    add_blocks(blocks ? blocks : 1);
  }
  void add_dir(std::string_view path) {
    walk(path, path.size());  // the empty path, the target folder itself, costs nothing
  }
  uint64_t total() const { return total_; }
  uint64_t block() const { return block_; }

 private:
  void add_blocks(uint64_t blocks) {
    const uint64_t bytes = blocks > UINT64_MAX / block_ ? UINT64_MAX : blocks * block_;
    total_ = bytes > UINT64_MAX - total_ ? UINT64_MAX : total_ + bytes;
  }
  // The folders are a tree of (parent, name) nodes, so that a path thousands of folders deep
  // costs its length, not the sum of its prefixes' lengths.
  uint64_t node(uint64_t parent, std::string_view name) {
    std::string key = std::to_string(parent);
    key += '/';
    key.append(name);
    auto [at, added] = folders_.try_emplace(std::move(key), folders_.size() + 1);
    if (added) add_blocks(1);
    return at->second;
  }
  uint64_t walk(std::string_view path, size_t end) {
    uint64_t parent = 0;
    size_t start = 0;
    while (start < end) {
      size_t slash = path.find('/', start);
      if (slash == std::string_view::npos || slash > end) slash = end;
      parent = node(parent, path.substr(start, slash - start));
      start = slash + 1;
    }
    return parent;
  }
  void add_parents(std::string_view path) {
    const size_t last = path.rfind('/');
    if (last != std::string_view::npos) walk(path, last);
  }

  uint64_t block_;
  uint64_t total_ = 0;
  std::unordered_map<std::string, uint64_t> folders_;
};

}  // namespace torvane::unpack_cost
