// The central directory of a result zip, read in plain C++ (no Python, run without the GIL), and
// the whole-archive unpacking planned from it.
//
// The reader accepts only zips that the interpreter's zip reader reads the same way in every
// version we run on: one disk, no bytes before the archive, a central directory that fills its
// stated size exactly with as many entries as the end record says, well-formed extra fields,
// names that decode. Anything else makes it decline, and the caller opens the zip with the
// interpreter's reader instead, which then reads it or raises its own error. Names come out as
// that reader gives them: UTF-8 when the entry's flag bit 11 is set, else code page 437, cut at
// the first NUL (POSIX only: no separator other than '/').
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unpack_cost.hpp"
#include "zip_unpack.hpp"

namespace torvane::zip_index {

// The names of all entries lie in one buffer of the index, so that an index of 100,000 entries is
// a handful of allocations: freeing it on the event loop's thread costs nothing to speak of.
struct Entry {
  uint64_t name_at = 0;   // where the whole name (as UTF-8) begins in Index::names
  uint32_t orig_len = 0;  // the whole name: what the interpreter calls `orig_filename`
  uint32_t name_len = 0;  // cut at the first NUL: what it calls `filename`
  uint64_t header_offset = 0;
  uint64_t compress_size = 0;
  uint64_t file_size = 0;
  uint64_t end_offset = 0;  // where the next entry (or the central directory) begins
  uint32_t crc = 0;
  uint16_t flag_bits = 0;
  uint16_t compress_type = 0;
  bool last_of_name = false;  // no later entry has the same name
};

struct Index {
  std::vector<Entry> entries;  // in central-directory order
  std::string names;
  // Entry numbers ordered by name, then by number: the interpreter's name lookup finds the
  // last entry of each name.
  std::vector<uint32_t> by_name;
  uint64_t start_dir = 0;

  std::string_view orig_name(const Entry& e) const {
    return std::string_view(names).substr(size_t(e.name_at), e.orig_len);
  }
  std::string_view name(const Entry& e) const {
    return std::string_view(names).substr(size_t(e.name_at), e.name_len);
  }
  bool is_dir(const Entry& e) const { return e.name_len > 0 && name(e).back() == '/'; }
  // The entry that the interpreter finds under `name`, if any.
  const Entry* find(std::string_view name) const;
};

// Reads the index of the zip open on `fd` (positioned reads only). Nothing when the zip is not
// one that this reader accepts (see above).
std::shared_ptr<const Index> read_index(int fd);

struct UnpackPlan {
  std::vector<std::string> dirs;  // sorted: a folder before what lies in it
  std::vector<zip_unpack::FileMember> files;
};

// The whole-archive unpacking, or nothing when the interpreter's extraction must handle the
// archive itself: encrypted or patched members, methods other than stored and deflated, a name
// that occurs twice, a name that ends up empty, two members that land on one path or a file
// where a folder must go (where the outcome depends on the order of the members), a path too
// long to make (whose member the interpreter's extraction leaves off alone).
std::optional<UnpackPlan> plan_all(const Index& index);

// The extraction of the one member named `name` (the last entry of that name), or nothing when
// there is none or the interpreter's extraction must handle it.
std::optional<UnpackPlan> plan_one(const Index& index, std::string_view name);

// Adds to `cost` what the whole-archive unpacking (`one` null) or the extraction of the member
// named `*one` costs (see UnpackCost): every entry, as it lands.
void add_cost(const Index& index, const std::string* one, unpack_cost::UnpackCost& cost);

// A member name as the interpreter's extraction turns it into a path below the target on
// POSIX: absolute names made relative, and empty, "." and ".." parts dropped.
std::string clean_member_path(std::string_view name);

// `text` (UTF-8) in code page 437, or nothing when a character has no spelling there.
std::optional<std::string> encode_cp437(std::string_view text);

}  // namespace torvane::zip_index
