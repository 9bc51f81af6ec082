/*
 * Checks that trace text has each percent sign doubled so it cannot act as a format directive.
 * Also checks that InsertPercentChar clamps its position, and that each trace call accepts empty,
 * directive-laden or long text.
 */
#include "Base/Trace.h"

#include <gtest/gtest.h>

TEST(Trace, PercentSignsAreDoubled)
{
    const struct {
        WString in, out;
    } cases[] = {
        {u"100%", u"100%%"}, {u"", u""}, {u"no percent", u"no percent"}, {u"a%b%c", u"a%%b%%c"},
        {u"%%", u"%%%%"},    {u"%s%n", u"%%s%%n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kv::EscapeTracePercents(c.in), c.out) << kv::U8(c.in);

    WString t = u"ab";
    // The return value is the new length: "ab" becomes 3 units, then 4 after the insert at 0.
    EXPECT_EQ(InsertPercentChar(t, 99), 3u); // clamped to the end
    EXPECT_EQ(t, u"ab%");
    EXPECT_EQ(InsertPercentChar(t, 0), 4u);
    EXPECT_EQ(t, u"%ab%");
}

TEST(Trace, EveryOperationTakesAnyText)
{
    for (const WString& s : {WString(), WString(u"%s%n%x"), WString(4096, u'%')}) {
        TraceOut(s);
        TraceText(s);
        TraceSourcePos(s, s, ~0ull);
        TraceHexValue(s, ~0ull);
    }
    SUCCEED();
}
