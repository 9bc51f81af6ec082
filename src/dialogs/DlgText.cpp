/*
 * Fills the placeholders of language texts with given values, in order.
 */
#include "dialogs/DlgText.h"

namespace kv {

QString FillText(const QString& pattern, const QStringList& values)
{
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != QLatin1Char('%') || i + 1 >= pattern.size()) {
            out += pattern[i];
            continue;
        }
        if (pattern[i + 1] == QLatin1Char('%')) {
            out += QLatin1Char('%');
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < pattern.size() && pattern[end] == QLatin1Char('l'))
            ++end;
        if (end < pattern.size() && QStringLiteral("sudc").contains(pattern[end])) {
            if (next < values.size())
                out += values[next];
            ++next;
            i = end;
            continue;
        }
        // An unknown placeholder keeps its percent sign and following text, so "%d of %x" with "5"
        // gives "5 of %x".
        out += pattern[i];
    }
    return out;
}

} // namespace kv
