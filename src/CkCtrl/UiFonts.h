// The named interface fonts. The program's faces ("Microsoft YaHei", its
// Chinese name, "Times New Roman", else "MS Shell Dlg") are roles here: each
// is mapped to an installed family through fontconfig. The YaHei role is a
// CJK-capable sans family, taken only when the interface language needs CJK;
// the fallback role is the fontconfig "sans-serif" family (DejaVu Sans from
// scripts/deps.sh), so tests render the same everywhere.
#pragma once

#include <QFont>
#include <QString>

#include <vector>

struct NamedFont {
    QString name;
    int heightYaHei;
    int heightOther;
};

extern int g_HasYaHeiFont;
extern int g_HasYaHeiCnFont;
extern int g_HasTimesFont;
extern std::vector<NamedFont> g_NamedFonts;

// Sets the face flags. needCjk: the interface language is Chinese (or
// another CJK language).
void DetectUiFonts(bool needCjk);
// The installed family to use for the interface.
QString GetUiFontFace();
void AddNamedFont(const QString& name, int heightYaHei, int heightOther);
// The cell height of a named font for the installed face; 19 when unknown.
int GetNamedFontSize(const QString& name);
QFont CreateNamedFont(const QString& name);
// Fills the table (once) after DetectUiFonts.
void InitUiFonts(bool needCjk);

namespace kv {
// A font of the given family whose cell (ascent + descent) is about
// cellHeight pixels, as the program's font heights mean.
QFont MakeFont(const QString& family, int cellHeight, int weight = QFont::Normal);
// The family fontconfig picks for a pattern ("sans-serif:lang=zh-cn"), and
// whether that family covers the language of the pattern.
QString FontconfigFamily(const QString& pattern, bool* coversLang = nullptr);
} // namespace kv
