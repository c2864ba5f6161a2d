// Robot Framework time stamps ("20240305 14:07:09.120") in plain C++, no Python.
//
// The interpreter's strptime with "%Y%m%d %H:%M:%S.%f" stays the authority: `parse_strict`
// accepts only the one spelling whose meaning is beyond doubt (eight date digits, a single blank,
// two-digit hours, minutes and seconds, one to six fraction digits, a date that exists) and
// answers nullopt for anything else, so that the caller hands that text to strptime, which
// either reads it (strptime also takes single digits, runs of blanks, Unicode digits) or raises
// its own ValueError. Both paths then give the same texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace robot_time {

struct Stamp {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
  // Microseconds since 0001-01-01 00:00:00, for differences.
  int64_t micros() const;
};

std::optional<Stamp> parse_strict(std::string_view text);

// str(datetime): "2024-03-05 14:07:09", with ".120000" only when the microseconds are not 0.
std::string datetime_text(const Stamp& stamp);

// str(timedelta(microseconds=micros)): "0:00:01.500000", "1 day, 2:00:00",
// "-1 day, 23:59:59.500000".
std::string duration_text(int64_t micros);

}  // namespace robot_time
