// Unpacking the members of a result zip in parallel, in plain C++ (no Python, run without the
// GIL). The caller has read the central directory and decided every member's path; this code
// inflates the members on a pool of threads into a staging folder, checks each against its
// CRC, and then moves them into the cache directory.
//
// It is built to succeed only where the interpreter's own zip extraction would succeed with
// the same bytes: anything it does not recognise (a bad local header, a name that differs
// from the central directory, data that runs past where the next entry begins, a stream that
// does not end where the sizes say, a bad CRC) is reported as a failure without a reason, and
// the caller then runs the interpreter's extraction, which raises its own error or, for the
// oddities it accepts, writes what it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::zip_unpack {

// One file member, as the central directory describes it.
struct FileMember {
  std::string path;  // below the staging root: '/'-separated, no empty, "." or ".." parts
  // The name bytes that the local header must carry: the name encoded as UTF-8 when the local
  // header says its name is UTF-8, else as code page 437 (none when the name has no such
  // spelling).
  std::string utf8_name;
  std::optional<std::string> cp437_name;
  uint64_t header_offset = 0;
  uint64_t compress_size = 0;
  uint64_t file_size = 0;
  std::optional<uint64_t> end_offset;  // where the next entry begins, when the reader knows it
  uint32_t crc = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated; nothing else reaches this code
};

// Threads to inflate with: the cores this process may run on.
unsigned worker_count();

// Creates `dirs` (parents listed before children) and writes every file of `files` below
// `staging`, reading the zip through `zip_fd` (positioned reads only, so the descriptor may be
// shared). Files are created new (O_EXCL): two members that would land on one file, however
// the file system folds their names, make it fail. False on the first failure; the others
// stop soon after.
bool write_members(int zip_fd, const std::string& staging, const std::vector<std::string>& dirs,
                   const std::vector<FileMember>& files, unsigned threads);

// Whether the deflated data of the member whose local header lies at `header_offset` inflates
// to more than `file_size` bytes within its `compress_size` bytes: a member that says it is
// small and is not. False when it does not, or when its header or data cannot be read (what
// the interpreter's reader then says of it stands).
bool inflates_past(int zip_fd, uint64_t header_offset, uint64_t compress_size, uint64_t file_size);

// Moves what write_members wrote from `staging` into `dir`: each folder is created where
// missing, each file renamed over whatever lies at its path, so that a reader sees the old
// file or the new one, whole. Entries whose first path part `skip_top` holds stay behind.
// False on the first failure.
bool move_members(const std::string& staging, const std::string& dir,
                  const std::vector<std::string>& dirs, const std::vector<FileMember>& files,
                  const std::function<bool(std::string_view)>& skip_top);

}  // namespace torvane::zip_unpack
