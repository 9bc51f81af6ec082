/*
 * Tests how calendar fields pack into a PackedDateTime, how packed values become FILETIME and Unix
 * seconds, round trips through local time in several zones, and the text formatters for durations,
 * ISO times and the current time. ZoneScope sets the process TZ for as long as it lives and then
 * sets it to UTC, not to whatever was set before. UtcSeconds builds expected values with timegm,
 * so they do not depend on the zone in force.
 */
#include "Base/DateTime.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string U8(const WString& w) { return kv::U8(w); }

// Switches the process time zone for one test.
class ZoneScope {
public:
    explicit ZoneScope(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

int64_t UtcSeconds(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

} // namespace

TEST(DateTime, PackingClampsAndWrapsAsDefined)
{
    // Years wrap in six bits from 1980: 2044 gives 64, which keeps 0, so 1980; 99 gives 1980 + (99
    // & 63) = 2015.
    const struct {
        uint32_t y, mo, d, h, mi, s;
        const char* text;
    } cases[] = {
        {2024, 3, 7, 14, 5, 9, "2024-03-07  14:05:09"},
        {1980, 1, 1, 0, 0, 0, "1980-01-01  00:00:00"},
        {2043, 12, 31, 23, 59, 59, "2043-12-31  23:59:59"},
        {1979, 0, 0, 99, 99, 99, "1980-01-01  23:59:59"}, // before 1980, fields out of range
        {2044, 6, 1, 0, 0, 0, "1980-06-01  00:00:00"},     // six year bits wrap
        {99, 1, 2, 3, 4, 5, "2015-01-02  03:04:05"},       // two-digit years count from 1980
        {5, 2, 30, 0, 0, 0, "1985-02-30  00:00:00"},       // kept as given
        {2024, 13, 32, ~0u, ~0u, ~0u, "2024-01-01  23:59:59"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U8(FormatPackedDateTime(PackDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s))), c.text) << c.y;

    const PackedDateTime v = PackDateTime(2024, 3, 7, 14, 5, 9);
    // The year sits in the top six bits from bit 26: 2024 - 1980 = 44.
    EXPECT_EQ(v >> 26, 44u);
    const kv::DateTimeFields f = kv::UnpackDateTime(v);
    EXPECT_EQ(f.month, 3u);
    EXPECT_EQ(f.day, 7u);
    EXPECT_EQ(f.hour, 14u);
    EXPECT_EQ(f.minute, 5u);
    EXPECT_EQ(f.second, 9u);

    // Zero formats as a fixed text without seconds.
    EXPECT_EQ(U8(FormatPackedDateTime(0)), "1900-01-01  00:00");
    // Unsigned order is time order.
    EXPECT_LT(PackDateTime(2023, 12, 31, 23, 59, 59), PackDateTime(2024, 1, 1, 0, 0, 0));
    // Seconds survive packing, so dates one second apart stay ordered.
    EXPECT_LT(PackDateTime(2024, 1, 1, 0, 0, 58), PackDateTime(2024, 1, 1, 0, 0, 59));
}

TEST(DateTime, FileTimeNormalisesTheCalendar)
{
    uint64_t ft = 0;
    // 1985 is no leap year, so February 30 becomes March 2 once converted.
    ASSERT_EQ(PackedDateTimeToFileTime(PackDateTime(5, 2, 30, 0, 0, 0), ft), 1);
    EXPECT_EQ(kv::FileTimeToUnix(ft), UtcSeconds(1985, 3, 2, 0, 0, 0));
    ASSERT_EQ(PackedDateTimeToFileTime(PackDateTime(2024, 3, 7, 14, 5, 9), ft), 1);
    EXPECT_EQ(ft, 133542939090000000ull); // FILETIME of 2024-03-07 14:05:09 UTC
    // A packed zero does not convert, and the call returns 0.
    EXPECT_EQ(PackedDateTimeToFileTime(0, ft), 0);
}

TEST(DateTime, RoundTripThroughLocalTime)
{
    // Local dates stay inside 1980-2043 in every zone tried.
    const int64_t times[] = {UtcSeconds(1980, 1, 2, 0, 0, 0), UtcSeconds(2001, 2, 28, 23, 59, 59),
                             UtcSeconds(2023, 1, 15, 8, 30, 0), UtcSeconds(2023, 7, 1, 12, 0, 0),
                             UtcSeconds(2043, 6, 30, 23, 59, 59)};
    for (const char* tz : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Shanghai"}) {
        // Each pass sets its zone and sets UTC again when the scope ends.
        ZoneScope zone(tz);
        for (int64_t t : times) {
            uint64_t ft = 0;
            const PackedDateTime p = TimeToPackedDateTime(t);
            ASSERT_EQ(PackedDateTimeToFileTime(p, ft), 1);
            // Summer dates included: daylight saving must not shift the time.
            EXPECT_EQ(kv::FileTimeToUnix(ft), t) << tz << " " << U8(FormatPackedDateTime(p));
        }
    }
    ZoneScope zone("Europe/Berlin");
    // Berlin is UTC+2 in July, so 12:00 UTC shows as 14:00.
    EXPECT_EQ(U8(FormatPackedDateTime(TimeToPackedDateTime(UtcSeconds(2023, 7, 1, 12, 0, 0)))),
              "2023-07-01  14:00:00");
}

TEST(DateTime, UnconvertibleTimePacksToFixedValue)
{
    // A time that cannot be converted packs to the same value as the out-of-range fields above.
    EXPECT_EQ(U8(FormatPackedDateTime(TimeToPackedDateTime(INT64_MAX))), "1980-01-01  23:59:59");
}

TEST(DateTime, TimeTexts)
{
    const struct {
        uint32_t s;
        const char* text;
    } durations[] = {{0, "00"},          {59, "59"},         {60, "01:00"},     {61, "01:01"},
                     {3599, "59:59"},    {3600, "1:00:00"},  {3601, "1:00:01"}, {90061, "25:01:01"}};
    // Hours are not padded and do not roll into days: 90061 is 25 hours, 1 minute and 1 second.
    for (const auto& d : durations)
        EXPECT_EQ(U8(FormatDuration(d.s)), d.text) << d.s;

    EXPECT_EQ(U8(IsoTimeToLocalText(u"2024-03-07T14:05:09Z")), "2024-03-07 14:05:09");
    // Text without a time, a month of 13 or an hour of 25 gives an empty result.
    for (const char16_t* bad : {u"", u"yesterday", u"2024-03-07", u"2024-13-01T00:00:00Z", u"2024-01-01T25:00:00Z"})
        EXPECT_EQ(U8(IsoTimeToLocalText(bad)), "") << U8(bad);
    {
        ZoneScope zone("Europe/Berlin");
        EXPECT_EQ(U8(IsoTimeToLocalText(u"2024-07-07T14:05:09Z")), "2024-07-07 16:05:09");
    }

    const std::string now = U8(GetNowText());
    // Nineteen characters with a single space between date and time, unlike the two spaces of a
    // formatted packed date.
    ASSERT_EQ(now.size(), 19u);
    EXPECT_TRUE(now[4] == '-' && now[7] == '-' && now[10] == ' ' && now[13] == ':' && now[16] == ':') << now;
}
