/*
 * Reads the end record of a zip (and its zip64 locator and record when present), checks that the
 * central directory lies directly before it, and parses every central header into an Entry whose
 * name is decoded into the one shared `names` buffer. read_index then fills in each entry's end
 * offset, the name-sorted `by_name` list and the `last_of_name` marks; find, plan_all, plan_one
 * and add_cost depend on all three, so they only work on an index that read_index returned. The
 * plans turn entries into sorted folder paths and FileMembers for the unpacker, declining with
 * nullopt wherever the native path would not match the interpreter.
 */
#include "zip_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <numeric>
#include <set>
#include <unordered_set>

#include "zip_bytes.hpp"

namespace torvane::zip_index {

namespace {

using zip_bytes::le16;
using zip_bytes::le32;
using zip_bytes::le64;
using zip_bytes::pread_all;

constexpr size_t kEndRecordSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kEnd64RecordSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kMaxComment = size_t(1) << 16;
constexpr unsigned kMaxExtractVersion = 63;
constexpr uint16_t kUtf8NameFlag = 0x800;
constexpr uint16_t kZip64Extra = 0x0001;
// Newer interpreters take a member's name from this extra field where older ones ignore it.
constexpr uint16_t kUnicodePathExtra = 0x7075;
constexpr uint32_t kNoValue32 = 0xFFFFFFFFu;

// Code page 437 from 0x80 up; below, it is ASCII (control characters included).
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Writes one code point as one to four UTF-8 bytes; for example U+00E9 gives 0xC3 0xA9 (0xE9 >> 6
// = 3 and 0xE9 & 0x3F = 0x29).
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Decodes one strict UTF-8 sequence at `i` (no overlong forms, no surrogates, nothing past
// U+10FFFF: what the interpreter's strict decoder accepts); false on anything else.
bool next_utf8(std::string_view s, size_t& i, char32_t& c) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  size_t n;
  char32_t min;
  if (lead < 0x80) {
    c = lead;
    ++i;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    n = 1, min = 0x80, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 2, min = 0x800, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 3, min = 0x10000, c = lead & 0x07;
  } else {
    return false;
  }
  // The lead byte plus `n` continuation bytes must all lie in `s`, so fewer than n + 1 bytes left
  // is a truncated sequence.
  if (s.size() - i <= n) return false;
  for (size_t k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms through `min`: "\xE0\x80\x80" builds c = 0, which is below 0x800, while
  // "\xC3\xA9" builds 0xE9 and passes.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  i += n + 1;
  return true;
}

bool valid_utf8(std::string_view s) {
  char32_t c;
  for (size_t i = 0; i < s.size();)
    if (!next_utf8(s, i, c)) return false;
  return true;
}

void append_cp437(std::string& out, std::string_view raw) {
  // Every byte maps to exactly one code point, so a name without the UTF-8 flag always decodes and
  // is never rejected.
  for (unsigned char b : raw) put_utf8(out, b < 0x80 ? char32_t(b) : kCp437High[b - 0x80]);
}

// The zip64 extra field's values in place of the 32-bit ones that say "look there", as the
// interpreter decodes it. False on a field that it would reject, or that a newer interpreter
// reads differently from an older one.
bool decode_extra(std::string_view extra, Entry& e) {
  bool seen_zip64 = false;
  // Each block is a 4-byte type and length header followed by `len` bytes; a length that runs past
  // the field declines the whole zip.
  while (extra.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    const uint16_t type = le16(p), len = le16(p + 2);
    if (size_t(len) + 4 > extra.size()) return false;
    if (type == kUnicodePathExtra) return false;
    if (type == kZip64Extra) {
      if (seen_zip64) return false;
      seen_zip64 = true;
      std::string_view data = extra.substr(4, len);
      auto take = [&data](uint64_t& value) {
        if (data.size() < 8) return false;
        value = le64(reinterpret_cast<const unsigned char*>(data.data()));
        data.remove_prefix(8);
        return true;
      };
      // Only the fields whose 32-bit value is 0xFFFFFFFF take a value, in the order file size,
      // compressed size, header offset; a zip64 block too short for the fields it must supply
      // declines.
      if (e.file_size == kNoValue32 && !take(e.file_size)) return false;
      if (e.compress_size == kNoValue32 && !take(e.compress_size)) return false;
      if (e.header_offset == kNoValue32 && !take(e.header_offset)) return false;
    }
    extra.remove_prefix(size_t(len) + 4);
  }
  // One to three bytes left over, too few for a header, make the field malformed.
  return extra.empty();
}

struct EndRecord {
  uint64_t position = 0;
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
  bool zip64 = false;
};

std::optional<EndRecord> read_end_record(int fd, uint64_t file_size) {
  if (file_size < kEndRecordSize) return std::nullopt;
  // Only the last 64 KiB plus one record can hold the end record; for a 100,000-byte file the tail
  // starts at 100000 - 65536 - 22 = 34442.
  const uint64_t start =
      file_size > kMaxComment + kEndRecordSize ? file_size - kMaxComment - kEndRecordSize : 0;
  std::vector<unsigned char> tail(size_t(file_size - start));
  if (!pread_all(fd, tail.data(), tail.size(), start)) return std::nullopt;
  // The last signature, as the interpreter searches for it; its comment must reach exactly to
  // the end of the file (the interpreter ignores what lies after; we let it decide).
  const std::string_view text(reinterpret_cast<const char*>(tail.data()), tail.size());
  const size_t at = text.rfind(std::string_view("PK\x05\x06", 4));
  if (at == std::string_view::npos || tail.size() - at < kEndRecordSize) return std::nullopt;
  const unsigned char* p = tail.data() + at;
  // The 16-bit comment length at offset 20 must end the record exactly at the end of the file, so
  // a signature found inside a comment or followed by trailing bytes is declined.
  if (at + kEndRecordSize + le16(p + 20) != tail.size()) return std::nullopt;
  EndRecord r;
  r.position = start + at;
  const uint16_t disk = le16(p + 4), cd_disk = le16(p + 6), here = le16(p + 8);
  r.entries = le16(p + 10);
  r.cd_size = le32(p + 12);
  r.cd_offset = le32(p + 16);
  // Multi-disk archives are declined: both disk numbers must be 0 and the entries on this disk
  // must equal the total.
  if (disk != 0 || cd_disk != 0 || here != r.entries) return std::nullopt;

  // Fewer than 20 bytes before the end record leave no room for a locator, so the plain record
  // stands.
  if (r.position < kLocatorSize) return r;
  unsigned char loc[kLocatorSize];
  if (!pread_all(fd, loc, sizeof loc, r.position - kLocatorSize)) return std::nullopt;
  if (le32(loc) != 0x07064b50) return r;
  // A locator: the zip64 end record must lie just before it, on the one disk.
  if (le32(loc + 4) != 0 || le32(loc + 16) > 1) return std::nullopt;
  if (r.position < kLocatorSize + kEnd64RecordSize) return std::nullopt;
  const uint64_t record_at = r.position - kLocatorSize - kEnd64RecordSize;
  if (le64(loc + 8) != record_at) return std::nullopt;
  unsigned char rec[kEnd64RecordSize];
  if (!pread_all(fd, rec, sizeof rec, record_at)) return std::nullopt;
  if (le32(rec) != 0x06064b50) return std::nullopt;
  // The zip64 record's disk numbers must be 0 and its per-disk entry count must equal the total,
  // as in the plain record.
  if (le32(rec + 16) != 0 || le32(rec + 20) != 0 || le64(rec + 24) != le64(rec + 32))
    return std::nullopt;
  r.entries = le64(rec + 32);
  r.cd_size = le64(rec + 40);
  r.cd_offset = le64(rec + 48);
  r.zip64 = true;
  return r;
}

// Inserts every proper prefix that ends before a '/': "a/b/c" adds "a" and "a/b". Cleaned paths
// have no empty parts, so no empty prefix is added.
void add_parents(std::set<std::string>& dirs, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    dirs.insert(path.substr(0, slash));
}

// A file member for the unpacker, or nothing when its data is not for the native path.
std::optional<zip_unpack::FileMember> file_member(const Index& index, const Entry& e,
                                                  std::string path) {
  // Encrypted, compressed patched data, strong encryption; methods other than stored and deflated.
  if ((e.flag_bits & (0x1 | 0x20 | 0x40)) || (e.compress_type != 0 && e.compress_type != 8))
    return std::nullopt;
  // `cp437_name` is nullopt when the full name has a character that code page 437 cannot spell.
  zip_unpack::FileMember m;
  m.path = std::move(path);
  // A name that was stored in code page 437 comes back as its stored bytes.
  m.utf8_name = std::string(index.orig_name(e));
  m.cp437_name = encode_cp437(m.utf8_name);
  m.header_offset = e.header_offset;
  m.compress_size = e.compress_size;
  m.file_size = e.file_size;
  m.end_offset = e.end_offset;
  m.crc = e.crc;
  m.method = e.compress_type;
  return m;
}

}  // namespace

// The inverse of append_cp437: ASCII passes through, and any other character becomes 0x80 plus its
// position in the table, found by a linear search of the 128 entries.
std::optional<std::string> encode_cp437(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t c;
  for (size_t i = 0; i < text.size();) {
    if (!next_utf8(text, i, c)) return std::nullopt;
    if (c < 0x80) {
      out += char(c);
      continue;
    }
    const auto* hit = std::find(std::begin(kCp437High), std::end(kCp437High), c);
    if (hit == std::end(kCp437High)) return std::nullopt;
    out += char(0x80 + (hit - std::begin(kCp437High)));
  }
  return out;
}

// Splits on '/' and keeps only non-empty parts other than "." and ".."; "/a/./b/../c" becomes
// "a/b/c". The loop runs while start <= size so the part after the last slash is seen, and an
// empty name yields "".
std::string clean_member_path(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

std::shared_ptr<const Index> read_index(int fd) {
  struct stat st;
  // Only regular files are read; anything else, or a failed fstat, declines.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const uint64_t file_size = uint64_t(st.st_size);
  auto end = read_end_record(fd, file_size);
  if (!end) return nullptr;
  // Bytes before the archive (a zip appended to something else) shift every offset; the
  // interpreter allows for them, we leave such zips to it.
  const uint64_t records = end->zip64 ? kLocatorSize + kEnd64RecordSize : 0;
  // With the end record at 1000 and a 200-byte directory, the directory must start at 800, or at
  // 724 when the 76 bytes of zip64 locator and record sit between them.
  if (end->cd_size > end->position || end->cd_offset != end->position - end->cd_size - records)
    return nullptr;
  // Every entry takes at least its fixed header: a count that cannot fit is a damaged record.
  if (end->entries > end->cd_size / kCentralHeaderSize) return nullptr;

  std::vector<unsigned char> cd(size_t(end->cd_size));
  // An empty archive has a zero-size directory and needs no read.
  if (!cd.empty() && !pread_all(fd, cd.data(), cd.size(), end->cd_offset)) return nullptr;
  auto index = std::make_shared<Index>();
  index->start_dir = end->cd_offset;
  index->entries.reserve(size_t(end->entries));
  size_t pos = 0;
  // The headers must fill the directory exactly: a partial header, a wrong signature or a variable
  // part that runs past the end declines.
  while (pos < cd.size()) {
    if (cd.size() - pos < kCentralHeaderSize) return nullptr;
    const unsigned char* p = cd.data() + pos;
    if (le32(p) != 0x02014b50) return nullptr;
    const size_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
    const size_t whole = kCentralHeaderSize + name_len + extra_len + comment_len;
    if (cd.size() - pos < whole) return nullptr;
    // p[6] is the low byte of the version needed to extract; the field at offset 34 is the disk on
    // which the entry starts, which must be 0.
    if (p[6] > kMaxExtractVersion || le16(p + 34) != 0) return nullptr;
    Entry e;
    e.flag_bits = le16(p + 8);
    e.compress_type = le16(p + 10);
    e.crc = le32(p + 16);
    e.compress_size = le32(p + 20);
    e.file_size = le32(p + 24);
    e.header_offset = le32(p + 42);
    const std::string_view raw(reinterpret_cast<const char*>(p + kCentralHeaderSize), name_len);
    e.name_at = index->names.size();
    if (e.flag_bits & kUtf8NameFlag) {
      if (!valid_utf8(raw)) return nullptr;
      index->names.append(raw);
    } else {
      append_cp437(index->names, raw);
    }
    // The decoded name runs from `name_at` to the end of the buffer, since it was just appended.
    const std::string_view orig = std::string_view(index->names).substr(size_t(e.name_at));
    if (orig.size() > UINT32_MAX) return nullptr;
    e.orig_len = uint32_t(orig.size());
    // find returns npos when there is no NUL, so min keeps the whole length.
    e.name_len = uint32_t(std::min(orig.size(), orig.find('\0')));
    const std::string_view extra(reinterpret_cast<const char*>(p + kCentralHeaderSize + name_len),
                                 extra_len);
    if (!decode_extra(extra, e)) return nullptr;
    index->entries.push_back(e);
    pos += whole;
  }
  if (index->entries.size() != end->entries) return nullptr;

  auto& entries = index->entries;
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // Entries sorted by header offset from highest down, so that each one ends where the next higher
  // entry begins; offsets 0, 100 and 250 with the directory at 400 give end offsets 100, 250 and
  // 400.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].header_offset > entries[b].header_offset;
  });
  uint64_t next = index->start_dir;
  for (size_t i : order) {
    entries[i].end_offset = next;
    next = entries[i].header_offset;
  }
  if (entries.size() > UINT32_MAX) return nullptr;
  auto& by_name = index->by_name;
  by_name.resize(entries.size());
  std::iota(by_name.begin(), by_name.end(), uint32_t(0));
  const Index& ix = *index;
  // Sorted by name, then by entry number, so that the last entry of each run of equal names is the
  // highest-numbered one with that name.
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
    const int c = ix.name(entries[a]).compare(ix.name(entries[b]));
    return c < 0 || (c == 0 && a < b);
  });
  for (size_t k = 0; k < by_name.size(); ++k)
    entries[by_name[k]].last_of_name =
        k + 1 == by_name.size() || ix.name(entries[by_name[k]]) != ix.name(entries[by_name[k + 1]]);
  return index;
}

const Entry* Index::find(std::string_view wanted) const {
  // The last of the run of entries with this name.
  auto past =
      std::upper_bound(by_name.begin(), by_name.end(), wanted,
                       [&](std::string_view w, uint32_t i) { return w < name(entries[i]); });
  // upper_bound gives the first entry whose name sorts after `wanted`; the one before it is the
  // last of the run only when its name equals `wanted`.
  if (past == by_name.begin() || name(entries[*(past - 1)]) != wanted) return nullptr;
  return &entries[*(past - 1)];
}

// Uses the cleaned path, as the extraction lands it; with `one` set, a name that find does not
// know adds nothing.
void add_cost(const Index& index, const std::string* one, unpack_cost::UnpackCost& cost) {
  auto add = [&](const Entry& e) {
    const std::string path = clean_member_path(index.name(e));
    if (index.is_dir(e))
      cost.add_dir(path);
    else
      cost.add_file(path, e.file_size);
  };
  if (!one) {
    for (const Entry& e : index.entries) add(e);
  } else if (const Entry* e = index.find(*one)) {
    add(*e);
  }
}

std::optional<UnpackPlan> plan_all(const Index& index) {
  UnpackPlan plan;
  std::set<std::string> dirs;
  std::unordered_set<std::string> files;
  files.reserve(index.entries.size());
  for (const Entry& e : index.entries) {
    // The extraction goes by name and finds the last entry of each: a name that occurs twice
    // is extracted twice from its last entry.
    if (e.name_len == 0 || !e.last_of_name) return std::nullopt;
    std::string path = clean_member_path(index.name(e));
    if (path.size() >= PATH_MAX) return std::nullopt;
    if (index.is_dir(e)) {
      // A folder entry whose path cleans to nothing, such as "./", is skipped rather than
      // declined.
      if (path.empty()) continue;  // the target folder itself
      add_parents(dirs, path);
      dirs.insert(std::move(path));
      continue;
    }
    // Two different names that clean to one path decline, for example "a/b" and "a//b".
    if (path.empty() || !files.insert(path).second) return std::nullopt;
    add_parents(dirs, path);
    auto m = file_member(index, e, std::move(path));
    if (!m) return std::nullopt;
    plan.files.push_back(std::move(*m));
  }
  // A file whose path is also a folder, such as file "a" beside "a/b", declines.
  for (const auto& f : plan.files)
    if (dirs.count(f.path)) return std::nullopt;
  // std::set orders by string, and a folder sorts before every path that extends it, which gives
  // the order that UnpackPlan::dirs promises.
  plan.dirs.assign(dirs.begin(), dirs.end());
  return plan;
}

std::optional<UnpackPlan> plan_one(const Index& index, std::string_view name) {
  const Entry* found = index.find(name);
  if (!found) return std::nullopt;
  const Entry& e = *found;
  // find already returns the last entry of the name, so only empty names and folders need
  // declining here.
  if (e.name_len == 0 || index.is_dir(e)) return std::nullopt;
  std::string path = clean_member_path(index.name(e));
  if (path.empty() || path.size() >= PATH_MAX) return std::nullopt;
  std::set<std::string> dirs;
  add_parents(dirs, path);
  auto m = file_member(index, e, std::move(path));
  if (!m) return std::nullopt;
  UnpackPlan plan;
  plan.dirs.assign(dirs.begin(), dirs.end());
  plan.files.push_back(std::move(*m));
  return plan;
}

}  // namespace torvane::zip_index
