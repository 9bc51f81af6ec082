/*
 * Maps the program's font roles to installed families through fontconfig and builds fonts by cell
 * height. InitUiFonts runs DetectUiFonts, which sets the role flags and the hidden family names,
 * and then refills the name-to-height table. GetUiFontFace picks a family from the flags, and
 * CreateNamedFont sizes it from the table through MakeFont.
 */
#include "CkCtrl/UiFonts.h"

#include <QFontMetrics>

#include <fontconfig/fontconfig.h>

int g_HasYaHeiFont = 0;
int g_HasYaHeiCnFont = 0;
int g_HasTimesFont = 0;
std::vector<NamedFont> g_NamedFonts;

namespace {
QString g_yaHeiFamily;  // CJK sans family standing in for the YaHei role
QString g_timesFamily;  // an installed "Times New Roman", when there is one
QString g_defaultFamily; // fontconfig's sans-serif
} // namespace

namespace kv {

QString FontconfigFamily(const QString& pattern, bool* coversLang)
{
    // Cleared first so every early return reports no coverage.
    if (coversLang)
        *coversLang = false;
    if (!FcInit())
        return {};
    const QByteArray utf8 = pattern.toUtf8();
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(utf8.constData()));
    if (!pat)
        return {};
    // Config substitution, then default substitution, before matching: the order FcFontMatch needs
    // to resolve aliases such as sans-serif.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pat, &result);
    QString family;
    if (match) {
        FcChar8* fam = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &fam) == FcResultMatch && fam)
            family = QString::fromUtf8(reinterpret_cast<const char*>(fam));
        if (coversLang) {
            FcLangSet* wanted = nullptr;
            FcLangSet* have = nullptr;
            if (FcPatternGetLangSet(pat, FC_LANG, 0, &wanted) == FcResultMatch &&
                FcPatternGetLangSet(match, FC_LANG, 0, &have) == FcResultMatch) {
                FcStrSet* langs = FcLangSetGetLangs(wanted);
                FcStrList* list = FcStrListCreate(langs);
                // Each language of the pattern must be in the match's set at least up to
                // territory: FcLangDifferentTerritory still counts, and only FcLangDifferentLang
                // clears the flag. When either set is absent, the flag stays false.
                bool all = true;
                while (FcChar8* lang = FcStrListNext(list))
                    if (FcLangSetHasLang(have, lang) == FcLangDifferentLang)
                        all = false;
                FcStrListDone(list);
                FcStrSetDestroy(langs);
                *coversLang = all;
            }
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
    return family;
}

QFont MakeFont(const QString& family, int cellHeight, int weight)
{
    QFont font(family);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setWeight(QFont::Weight(weight));
    // Start from the usual ratio of a sans face and correct once by the
    // measured line height, so the cell matches the program's height.
    int pixel = std::max(1, cellHeight * 86 / 100);
    font.setPixelSize(pixel);
    const int measured = QFontMetrics(font).height();
    if (measured > 0 && measured != cellHeight) {
        pixel = std::max(1, (pixel * cellHeight + measured / 2) / measured);
        font.setPixelSize(pixel);
    }
    return font;
}

} // namespace kv

void DetectUiFonts(bool needCjk)
{
    // Everything is reset, so a repeated call reflects only the current needCjk and the installed
    // fonts.
    g_HasYaHeiFont = g_HasYaHeiCnFont = g_HasTimesFont = 0;
    g_yaHeiFamily.clear();
    g_timesFamily.clear();
    g_defaultFamily = kv::FontconfigFamily(QStringLiteral("sans-serif"));
    if (g_defaultFamily.isEmpty())
        g_defaultFamily = QStringLiteral("Sans Serif");
    if (needCjk) {
        bool covers = false;
        const QString cjk = kv::FontconfigFamily(QStringLiteral("sans-serif:lang=zh-cn"), &covers);
        // A CJK family counts only when fontconfig says it covers the language; otherwise the
        // YaHei role stays unset and a later role is used.
        if (covers && !cjk.isEmpty()) {
            g_yaHeiFamily = cjk;
            g_HasYaHeiFont = 1;
        }
    }
    // Only the real face counts: fontconfig substitutes a metric twin
    // otherwise, which is the fallback role's business.
    const QString times = kv::FontconfigFamily(QStringLiteral("Times New Roman"));
    if (times == QLatin1String("Times New Roman")) {
        g_timesFamily = times;
        g_HasTimesFont = 1;
    }
}

QString GetUiFontFace()
{
    // Role order: the YaHei family, then Times New Roman, then the sans-serif family.
    if (g_HasYaHeiFont || g_HasYaHeiCnFont)
        return g_yaHeiFamily;
    if (g_HasTimesFont)
        return g_timesFamily;
    return g_defaultFamily.isEmpty() ? QStringLiteral("Sans Serif") : g_defaultFamily;
}

void AddNamedFont(const QString& name, int heightYaHei, int heightOther)
{
    g_NamedFonts.push_back({name, heightYaHei, heightOther});
}

int GetNamedFontSize(const QString& name)
{
    // Linear search, where the first entry with the name wins because AddNamedFont appends without
    // checking. Example: "Desc" gives 19 with the YaHei face and 15 otherwise.
    for (const NamedFont& f : g_NamedFonts)
        if (f.name == name)
            return (g_HasYaHeiFont || g_HasYaHeiCnFont) ? f.heightYaHei : f.heightOther;
    return 19;
}

QFont CreateNamedFont(const QString& name)
{
    return kv::MakeFont(GetUiFontFace(), GetNamedFontSize(name));
}

void InitUiFonts(bool needCjk)
{
    DetectUiFonts(needCjk);
    // Cleared so calling InitUiFonts again does not append a second set of entries.
    g_NamedFonts.clear();
    AddNamedFont(QStringLiteral("Desc"), 19, 15);
    AddNamedFont(QStringLiteral("BigBtn"), 21, 20);
    AddNamedFont(QStringLiteral("GuideBtn"), 19, 15);
    AddNamedFont(QStringLiteral("MinBtn"), 17, 15);
    AddNamedFont(QStringLiteral("MenuBig"), 32, 32);
    AddNamedFont(QStringLiteral("MenuNom"), 21, 20);
    AddNamedFont(QStringLiteral("MenuBtn"), 21, 19);
    AddNamedFont(QStringLiteral("Banner"), 36, 36);
}
