/*
 * Loads the built package's skin and texts for screenshot tests and hooks them into the Qt side.
 * LoadRealSkin works in order: it resets the configuration state, reads the base and soft
 * configuration, sets up the Qt application, skin defaults and fonts, and then installs lookups
 * that serve skin images and texts by name. ShotDir and MakeFoundPageShotWindow give the tests
 * their output folder and a main window ready to be grabbed.
 */
#include "RealSkin.h"

#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "config/CfgTable.h"
#include "config/Edition.h"
#include "config/ResourcePackage.h"
#include "config/SkinImages.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MainPages.h"

#include <QDir>

#include <cstdlib>

namespace {

// Takes the size from the WString instead of looking for a terminator, so every UTF-16 unit is
// copied, including any embedded zero.
QString Q(const WString& w) { return QString::fromUtf16(w.data(), qsizetype(w.size())); }

} // namespace

bool LoadRealSkin(const std::u16string& edition)
{
    const char* bin = std::getenv("KV_BIN_DIR");
    if (!bin)
        return false;
    // The overwrite flag of 1 replaces any value that is already set, so the configuration read
    // that follows looks in KV_BIN_DIR.
    setenv("KV_PROGRAM_DIR", bin, 1);
    kv::ResetConfigState();
    kv::SetEditionVersion(edition);
    WString error;
    // A failed read gives false, just like a missing KV_BIN_DIR, so the tests skip instead of
    // failing. InitSoftCfg is not called when ReadBaseCfg fails.
    if (!ReadBaseCfg(error) || !InitSoftCfg(error))
        return false;
    kvtest::EnsureQtApp();
    InitSkinDefaults();
    InitUiFonts(false);
    // An unknown image name gives an empty QByteArray. A found image has its bytes copied into the
    // array.
    kv::SetSkinImageProvider([](const QString& name) {
        const SkinImage* img = GetSkinImage(WString(reinterpret_cast<const char16_t*>(name.utf16()), size_t(name.size())));
        return img ? QByteArray(reinterpret_cast<const char*>(img->data), qsizetype(img->size)) : QByteArray();
    });
    kv::SetLangTextProvider([](const QString& key) {
        return Q(GetLangText(WString(reinterpret_cast<const char16_t*>(key.utf16()), size_t(key.size()))));
    });
    return true;
}

QString ShotDir()
{
    const char* dir = std::getenv("KV_SCREENSHOT_DIR");
    const char* bin = std::getenv("KV_BIN_DIR");
    // For example, with KV_SCREENSHOT_DIR unset and KV_BIN_DIR=/b the path is /b/../screenshots.
    // With neither set, it is a relative folder under the working directory.
    const QString path = dir   ? QString::fromLocal8Bit(dir)
                         : bin ? QString::fromLocal8Bit(bin) + QStringLiteral("/../screenshots")
                               : QStringLiteral("screenshots");
    // mkpath makes any missing parents. Its result is ignored, so a folder that cannot be made
    // only shows up when a save fails.
    QDir().mkpath(path);
    return path;
}

std::unique_ptr<CKorvaneDlg> MakeFoundPageShotWindow()
{
    MainPageFactory pages;
    pages.devicePage = [](CKorvaneDlg* w) { return std::make_unique<CDevicePageBase>(w); };
    auto window = std::make_unique<CKorvaneDlg>(nullptr, pages);
    window->MainTimer().stop();
    window->SetDeviceMonitor(nullptr);
    // Qt limits resize to the minimum size, so the minimum is cleared first to make sure the
    // window takes 1130×820.
    window->setMinimumSize(0, 0);
    window->resize(1130, 820);
    return window;
}
