/*
 * Keeps the process-wide skin colours and the two providers that hand out skin picture bytes and
 * language texts, with decoded pictures cached by name and key colour. One mutex guards the
 * providers and the cache. Each look-up copies the provider under the lock and calls it after
 * releasing the lock, so a provider that reaches these functions itself does not block. Installing
 * a new picture provider empties the cache, because the cached images came from the old one.
 */
#include "CkCtrl/SkinGlobals.h"

#include <QHash>
#include <mutex>

SkinGlobals g_SkinGlobals;

bool InitSkinDefaults()
{
    // Resets every field to the member defaults of SkinGlobals; it cannot fail, so the result is
    // always true.
    g_SkinGlobals = SkinGlobals{};
    return true;
}

namespace kv {

namespace {
// Providers are set on the GUI thread during start-up; pictures are decoded
// on the GUI thread only, but a mutex keeps a stray worker call harmless.
std::mutex g_skinMutex;
SkinImageProvider g_imageProvider;
LangTextProvider g_langProvider;
QHash<QString, QImage> g_pictureCache;
} // namespace

void SetSkinImageProvider(SkinImageProvider provider)
{
    std::lock_guard lock(g_skinMutex);
    g_imageProvider = std::move(provider);
    // Cached images were decoded from the previous provider's bytes, so they are dropped with it.
    g_pictureCache.clear();
}

QByteArray SkinImageBytes(const QString& name)
{
    SkinImageProvider provider;
    {
        std::lock_guard lock(g_skinMutex);
        provider = g_imageProvider;
    }
    return provider ? provider(name) : QByteArray();
}

QImage KeyToAlpha(const QImage& image, uint32_t keyColorRef)
{
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Any value above 0xFFFFFF, such as the default 0xFFFFFFFF, means no key: the image is only
    // converted.
    if (keyColorRef > 0xFFFFFF)
        return out;
    // The colour value keeps red in the low byte, so 0x0000FF becomes qRgb(255, 0, 0).
    const QRgb key = qRgb(int(keyColorRef & 0xFF), int((keyColorRef >> 8) & 0xFF), int((keyColorRef >> 16) & 0xFF));
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            if (qAlpha(row[x]) == 255 && (row[x] & 0xFFFFFF) == (key & 0xFFFFFF))
                row[x] = 0;
    }
    return out;
}

QImage SkinPicture(const QString& name, uint32_t keyColorRef)
{
    // Upper-casing the name makes "dlg/a.bmp" and "Dlg/A.bmp" share one entry, while each key
    // colour gets its own entry.
    const QString cacheKey = name.toUpper() + QLatin1Char('#') + QString::number(keyColorRef, 16);
    {
        std::lock_guard lock(g_skinMutex);
        auto it = g_pictureCache.constFind(cacheKey);
        if (it != g_pictureCache.constEnd())
            return *it;
    }
    const QByteArray bytes = SkinImageBytes(name);
    QImage image;
    // Missing or undecodable bytes are cached as a null image too, so the provider is asked for
    // each name and key only once.
    if (!bytes.isEmpty() && image.loadFromData(bytes))
        image = KeyToAlpha(image, keyColorRef);
    else
        image = QImage();
    std::lock_guard lock(g_skinMutex);
    g_pictureCache.insert(cacheKey, image);
    return image;
}

void ClearSkinPictureCache()
{
    std::lock_guard lock(g_skinMutex);
    g_pictureCache.clear();
}

void SetLangTextProvider(LangTextProvider provider)
{
    std::lock_guard lock(g_skinMutex);
    g_langProvider = std::move(provider);
}

QString LangText(const QString& key)
{
    LangTextProvider provider;
    {
        std::lock_guard lock(g_skinMutex);
        provider = g_langProvider;
    }
    // Without a provider, LangText("OK") returns "OK".
    return provider ? provider(key) : key;
}

} // namespace kv
