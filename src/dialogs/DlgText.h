// Settings and texts as the windows use them: Qt strings from the settings
// tables and the language table.
#pragma once

#include "Base/TextUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "config/CfgTable.h"

#include <QString>
#include <QStringList>

namespace kv {

inline QString Q(const WString& text) { return QString::fromUtf16(text.data(), qsizetype(text.size())); }
inline WString ToW(const QString& text)
{
    return WString(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
}
// A brand setting (VerCfg.txt) and a base setting (Base.dat).
inline QString SoftCfg(const char16_t* key) { return Q(GetSoftCfg(key)); }
inline QString BaseCfg(const char16_t* key) { return Q(GetBaseCfg(key)); }
// A brand flag: on only when its value is "1".
inline bool SoftFlag(const char16_t* key) { return GetSoftCfg(key) == u"1"; }
inline QString Lang(const char* key) { return LangText(QLatin1String(key)); }
// A language text that labels a value ("Phone:") and the value after a blank.
inline QString LabelValue(const char* key, const QString& value) { return Lang(key) + QLatin1Char(' ') + value; }
// A NUL-terminated UTF-16 field of a packed record (see PackedText).
inline QString FieldText(const void* field, size_t bytes) { return Q(PackedText(field, bytes)); }
// A text of the language file with its placeholders ("%s", "%u", "%d",
// "%llu") replaced by the values in order ("%%" is a percent sign). The text
// is never used as a format: a missing value leaves the place empty and a
// value too many is dropped.
QString FillText(const QString& pattern, const QStringList& values);
inline QString LangFill(const char* key, const QStringList& values) { return FillText(Lang(key), values); }

} // namespace kv
