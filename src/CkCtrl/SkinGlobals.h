// Shared skin defaults and the two look-ups every skinned window needs: the
// skin pictures of the resource package and the language texts. Both are
// reached through providers the program installs at start-up (tests install
// their own), so the controls never depend on how the package is read.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>

// Colours of the skin are Windows colour values: red in bits 0-7, green in
// bits 8-15, blue in bits 16-23. Every constant goes through this helper.
inline QColor FromColorRef(uint32_t colorRef)
{
    return QColor(int(colorRef & 0xFF), int((colorRef >> 8) & 0xFF), int((colorRef >> 16) & 0xFF));
}
inline uint32_t ToColorRef(QRgb rgb)
{
    return uint32_t(qRed(rgb)) | (uint32_t(qGreen(rgb)) << 8) | (uint32_t(qBlue(rgb)) << 16);
}

constexpr uint32_t kKeyMagenta = 0xFF00FF; // transparent pixels of button and check pictures
constexpr uint32_t kKeyGreen = 0x00FF00;   // pixels outside a dialog's window

struct SkinGlobals {
    int frameButtonRightMargin = 0;
    int frameButtonTopMargin = 0;
    uint32_t dialogCaptionColor = 0xFFFFFF;
    uint32_t dialogKeyColor = 0x00FF00;
    uint32_t listOddRowColor = 0xFAFAFA;
    uint32_t listEvenRowColor = 0xFFFFFF;
    uint32_t listSelColorFocused = 0xCCEFFF;
    uint32_t listHoverRowColor = 0xEFEFEF;
    uint32_t listSelColorUnfocused = 0xF9E4CF;
    uint32_t listTextColor = 0x37342F;
    uint32_t listSelTextColor = 0x000000;
    uint32_t listBorderColor = 0xCFCCCA;
    uint32_t listHeaderTextColor = 0x37342F;
    int listRowHeight = 30;
};

extern SkinGlobals g_SkinGlobals;

// Writes the defaults into g_SkinGlobals; called once before the first
// skinned window exists.
bool InitSkinDefaults();

namespace kv {

// Returns the bytes of a skin picture by its folder-qualified name
// ("Dlg/ChildDlg.bmp", any letter case), or an empty array when missing.
using SkinImageProvider = std::function<QByteArray(const QString& name)>;
void SetSkinImageProvider(SkinImageProvider provider);
QByteArray SkinImageBytes(const QString& name);

// A skin picture decoded once, with the pixels of the key colour turned into
// alpha 0 (key 0xFFFFFFFF: no key). Null image when missing or undecodable.
QImage SkinPicture(const QString& name, uint32_t keyColorRef = 0xFFFFFFFF);
// Forgets decoded pictures (after the provider changed).
void ClearSkinPictureCache();

// Language texts by key; without a provider the key itself is returned.
using LangTextProvider = std::function<QString(const QString& key)>;
void SetLangTextProvider(LangTextProvider provider);
QString LangText(const QString& key);

// The pixels of the key colour (opaque, exact match) become alpha 0. The
// result is ARGB32 premultiplied.
QImage KeyToAlpha(const QImage& image, uint32_t keyColorRef);

} // namespace kv
