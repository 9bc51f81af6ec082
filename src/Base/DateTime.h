// Packed local date-times of found files and the small time texts.
//
// PackedDateTime (0 = no time), local time, whole seconds:
//   bits 26-31 year - 1980 | 22-25 month | 17-21 day | 12-16 hour |
//   6-11 minute | 0-5 second
// The year sits on top, so unsigned comparison orders values in time.
#pragma once

#include "platform/Utf.h"

#include <cstdint>

using PackedDateTime = uint32_t;

// Years from 1980 give (year - 1980) mod 64, years 0-99 give year mod 64,
// 100-1979 give 0 (1980). Month/day out of range become 1; hour, minute and
// second are clamped to 23/59/59.
PackedDateTime PackDateTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                            uint32_t second);
// The UTC FILETIME (100 ns ticks since 1601) of a local packed value; the
// calendar is normalised (30 February becomes 2 March). 0 for the value 0 or
// a time the C library cannot convert.
int PackedDateTimeToFileTime(PackedDateTime value, uint64_t& fileTime);
// The local packed value of a Unix time; an unconvertible time packs to
// 1980-01-01 23:59:59.
PackedDateTime TimeToPackedDateTime(int64_t unixTime);
// "2024-03-07  14:05:09" (two blanks); 0 gives "1900-01-01  00:00".
WString FormatPackedDateTime(PackedDateTime value);
// The local time now: "2024-03-07 14:05:09".
WString GetNowText();
// "2024-03-07T14:05:09Z" (UTC) as local "2024-03-07 14:05:09"; empty when the
// text is not in that form.
WString IsoTimeToLocalText(WStringView utcText);
// "h:mm:ss" from an hour, "mm:ss" from a minute, else "ss".
WString FormatDuration(uint32_t seconds);

namespace kv {

struct DateTimeFields {
    uint32_t year, month, day, hour, minute, second;
};
DateTimeFields UnpackDateTime(PackedDateTime value);

// FILETIME ticks (100 ns since 1601-01-01 UTC) <-> Unix seconds.
inline constexpr int64_t kFileTimeUnixEpochSeconds = 11644473600LL;
inline int64_t FileTimeToUnix(uint64_t fileTime)
{
    return static_cast<int64_t>(fileTime / 10000000ULL) - kFileTimeUnixEpochSeconds;
}
inline uint64_t UnixToFileTime(int64_t unixTime)
{
    return static_cast<uint64_t>(unixTime + kFileTimeUnixEpochSeconds) * 10000000ULL;
}

} // namespace kv
