/*
 * Packs and unpacks the local date-times of found files and turns them into FILETIME ticks and
 * short texts. PackDateTime clamps every field into its bit range, and UnpackDateTime reads the
 * fields back. PackedDateTimeToFileTime goes through mktime in the local zone.
 * TimeToPackedDateTime goes through localtime_r. The text functions print into fixed stack buffers
 * with snprintf and widen the result.
 */
#include "Base/DateTime.h"

#include <cstdio>
#include <ctime>

namespace {

WString Widen(const char* s) { return kv::W(s); }

} // namespace

PackedDateTime PackDateTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                            uint32_t second)
{
    uint32_t y;
    if (year >= 1980)
        y = (year - 1980) % 64;
    else if (year <= 99)
        y = year % 64; // two-digit years count from 1980
    else
        y = 0;
    if (month < 1 || month > 12)
        month = 1;
    if (day < 1 || day > 31)
        day = 1;
    if (hour > 23)
        hour = 23;
    if (minute > 59)
        minute = 59;
    if (second > 59)
        second = 59;
    // For example, 2024-03-07 14:05:09 becomes 44<<26 | 3<<22 | 7<<17 | 14<<12 | 5<<6 | 9.
    return y << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second;
}

namespace kv {

DateTimeFields UnpackDateTime(PackedDateTime v)
{
    // Fields are masked, not range-checked, so a value not made by PackDateTime can give a month
    // of 0 or 13 to 15, or an hour up to 31; the year always falls in 1980 to 2043.
    return {1980 + (v >> 26), (v >> 22) & 0xF, (v >> 17) & 0x1F, (v >> 12) & 0x1F, (v >> 6) & 0x3F, v & 0x3F};
}

} // namespace kv

int PackedDateTimeToFileTime(PackedDateTime value, uint64_t& fileTime)
{
    // A zero value leaves fileTime untouched and reports no time.
    if (value == 0)
        return 0;
    const kv::DateTimeFields f = kv::UnpackDateTime(value);
    std::tm tm{};
    tm.tm_year = static_cast<int>(f.year) - 1900;
    tm.tm_mon = static_cast<int>(f.month) - 1;
    tm.tm_mday = static_cast<int>(f.day);
    tm.tm_hour = static_cast<int>(f.hour);
    tm.tm_min = static_cast<int>(f.minute);
    tm.tm_sec = static_cast<int>(f.second);
    // Let the zone decide whether daylight saving applies on that date; a
    // fixed "standard time" would put summer times an hour off.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime gives -1 when it cannot represent the time; that is reported as failure rather than
    // turned into ticks.
    if (t == static_cast<std::time_t>(-1))
        return 0;
    fileTime = kv::UnixToFileTime(static_cast<int64_t>(t));
    return 1;
}

PackedDateTime TimeToPackedDateTime(int64_t unixTime)
{
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return PackDateTime(0, 0, 0, ~0u, ~0u, ~0u);
    // Years before 100 are no two-digit years here: they pack as 1980.
    const int year = tm.tm_year + 1900 < 100 ? 100 : tm.tm_year + 1900;
    return PackDateTime(static_cast<uint32_t>(year), static_cast<uint32_t>(tm.tm_mon + 1),
                        static_cast<uint32_t>(tm.tm_mday), static_cast<uint32_t>(tm.tm_hour),
                        static_cast<uint32_t>(tm.tm_min), static_cast<uint32_t>(tm.tm_sec));
}

WString FormatPackedDateTime(PackedDateTime value)
{
    if (value == 0)
        return u"1900-01-01  00:00";
    const kv::DateTimeFields f = kv::UnpackDateTime(value);
    char buf[64];
    // The year comes from a six-bit field, so it is always four digits and the 64-byte buffer is
    // ample.
    std::snprintf(buf, sizeof buf, "%u-%02u-%02u  %02u:%02u:%02u", f.year, f.month, f.day, f.hour, f.minute,
                  f.second);
    return Widen(buf);
}

WString GetNowText()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(tm.tm_year + 1900),
                  static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                  static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                  static_cast<unsigned>(tm.tm_sec));
    return Widen(buf);
}

WString IsoTimeToLocalText(WStringView utcText)
{
    const std::string s = kv::U8(utcText);
    int year, month, day, hour, minute, second;
    // The pattern needs the literal T and Z; any text after the Z is not checked.
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%dZ", &year, &month, &day, &hour, &minute, &second) != 6)
        return {};
    // Only times a calendar can hold; timegm would quietly roll anything else.
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return {};
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC; a second of 60 passes the range test and rolls into the next
    // minute.
    const std::time_t t = timegm(&utc);
    std::tm local{};
    if (!localtime_r(&t, &local))
        return {};
    char buf[80];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return Widen(buf);
}

WString FormatDuration(uint32_t seconds)
{
    char buf[40];
    // For example, 3725 seconds gives "1:02:05", 125 gives "02:05" and 7 gives "07".
    if (seconds >= 3600)
        std::snprintf(buf, sizeof buf, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else if (seconds >= 60)
        std::snprintf(buf, sizeof buf, "%02u:%02u", seconds / 60, seconds % 60);
    else
        std::snprintf(buf, sizeof buf, "%02u", seconds);
    return Widen(buf);
}
