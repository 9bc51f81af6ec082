#include "Base/Trace.h"

#include <cinttypes>
#include <cstdio>

size_t InsertPercentChar(WString& text, size_t position)
{
    if (position > text.size())
        position = text.size();
    text.insert(text.begin() + static_cast<ptrdiff_t>(position), u'%');
    return text.size();
}

namespace kv {

WString EscapeTracePercents(WStringView text)
{
    WString out(text);
    // From the last '%' back to the first, so earlier positions stay valid.
    for (size_t i = out.size(); i-- > 0;) {
        if (out[i] == u'%')
            InsertPercentChar(out, i);
    }
    return out;
}

} // namespace kv

void TraceOut(WStringView text)
{
    // No sink: the line is made safe for use as a format string, then dropped.
    WString line = kv::EscapeTracePercents(text);
    (void)line;
}

void TraceText(WStringView text) { TraceOut(WString(text)); }

void TraceSourcePos(WStringView message, WStringView sourcePath, uint64_t line)
{
    WString text(message);
    text += u"   ";
    text += sourcePath;
    text += u"   ";
    text += kv::W(std::to_string(line));
    TraceOut(text);
}

void TraceHexValue(WStringView name, uint64_t value)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "   0x%" PRIx64 "  0x%llx  0x%llx  0x%llx", value, 0ULL, 0ULL, 0ULL);
    WString text(name);
    text += kv::W(buf);
    TraceOut(text);
}
