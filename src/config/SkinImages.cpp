/*
 * Builds the skin image list. For the banner and then each fixed name, it reads member
 * "<Brand>/<name>" from the descrambled package with ReadZipMember and wraps the bytes in a
 * SkinImage held in a tracked config block. Each image is appended under its upper-cased name.
 * GetSkinImage searches that list by name regardless of ASCII case, and ClearSkinImages frees both
 * blocks of every entry. Brand and Version must already be in the base table, since the member
 * paths are built from them.
 */
#include "config/SkinImages.h"

#include "config/CfgTable.h"
#include "config/ConfigIo.h"
#include "config/ResourcePackage.h"

// Owns every entry's SkinImage and data until ClearSkinImages. The banner comes first, then the
// names in list order. Nothing stops a name being added twice; lookups then find the first entry.
std::vector<SkinImageEntry> g_SkinImages;

namespace {

constexpr uint16_t kSkinImageTag = 367;

} // namespace

namespace kv {

const std::vector<WString>& SkinImageNames()
{
    // Names are relative to the brand folder. Any that the package lacks are skipped when loading.
    static const std::vector<WString> names = {
        u"Dlg/MainDlg.bmp", u"Dlg/DlgCorner.bmp", u"Dlg/ChildDlg.bmp", u"Dlg/MaxNormal.bmp",
        u"Dlg/MaxDown.bmp", u"Dlg/MaxMove.bmp", u"Dlg/CloseNormal.bmp", u"Dlg/CloseDown.bmp",
        u"Dlg/CloseMove.bmp", u"Dlg/MinNormal.bmp", u"Dlg/MinDown.bmp", u"Dlg/MinMove.bmp",
        u"OldMianBtn/DelFileRecoveryNormal.bmp", u"OldMianBtn/DelFileRecoveryDown.bmp",
        u"OldMianBtn/DelFileRecoveryUp.bmp", u"OldMianBtn/PartFileRecoveryDown.bmp",
        u"OldMianBtn/PartFileRecoveryNormal.bmp", u"OldMianBtn/PartFileRecoveryUp.bmp",
        u"OldMianBtn/DiskFileRecoveryDown.bmp", u"OldMianBtn/DiskFileRecoveryNormal.bmp",
        u"OldMianBtn/DiskFileRecoveryUp.bmp", u"OldMianBtn/SoftHelpDown.bmp",
        u"OldMianBtn/SoftHelpUp.bmp", u"OldMianBtn/SoftHelpNormal.bmp",
        u"NewMainBtn/NewAllRecoveryN.bmp", u"NewMainBtn/NewAllRecoveryD.bmp",
        u"NewMainBtn/NewDelRecoveryN.bmp", u"NewMainBtn/NewDelRecoveryD.bmp",
        u"NewMainBtn/NewFormatRecoveryN.bmp", u"NewMainBtn/NewFormatRecoveryD.bmp",
        u"NewMainBtn/NewUsbRecoveryN.bmp", u"NewMainBtn/NewUsbRecoveryD.bmp",
        u"NewMainBtn/NewRecycleRecoveryN.bmp", u"NewMainBtn/NewRecycleRecoveryD.bmp",
        u"NewMainBtn/NewDiskRecoveryN.bmp", u"NewMainBtn/NewDiskRecoveryD.bmp",
        u"NewMainBtn/AndroidRecoveryN.bmp", u"NewMainBtn/AndroidRecoveryD.bmp",
        u"NewMainBtn/IphoneRecoveryN.bmp", u"NewMainBtn/IphoneRecoveryD.bmp",
        u"NewMainBtn/NewHelpN.bmp", u"NewMainBtn/NewHelpD.bmp", u"NewMainBtn/NewAppleN.bmp",
        u"NewMainBtn/NewAppleD.bmp", u"NewMainBtn/NewAndroidN.bmp", u"NewMainBtn/NewAndroidD.bmp",
        u"Other/Splash.bmp", u"Other/DescBg.bmp",
        u"Dev/PartIco.png", u"Dev/PartSpace.png", u"Dev/DiskIco.png", u"Dev/LoadScanSaveIco.png",
        u"Dev/LoadImgIco.png", u"Dev/SetScanLocalIco.png", u"Dev/SetScanDesktopIco.png",
        u"Dev/SetScanRecycleIco.png", u"Dev/DevNormal.bmp", u"Dev/DevOver.bmp", u"Dev/DevSel.bmp",
        u"Dev/PartSize.bmp", u"Dev/PartUse.bmp", u"Dev/ShowDev.bmp", u"Dev/ShowDevBtnLeft.bmp",
        u"Dev/ShowDevBtnRight.bmp",
        u"Other/HelpVideoLinkN.bmp", u"Other/HelpVideoLinkU.bmp", u"Other/HelpVideoLinkD.bmp",
        u"Other/QQN.bmp", u"Other/QQU.bmp", u"Other/QQD.bmp", u"Other/BeginRecoveryN.bmp",
        u"Other/BeginRecoveryU.bmp", u"Other/BeginRecoveryD.bmp", u"Other/HelpVideoBtnN.bmp",
        u"Other/HelpVideoBtnU.bmp", u"Other/HelpVideoBtnD.bmp", u"Other/ExpertN.bmp",
        u"Other/ExpertU.bmp", u"Other/ExpertD.bmp", u"Other/LoadImgN.bmp", u"Other/LoadImgU.bmp",
        u"Other/LoadImgD.bmp", u"Other/RefreshN.bmp", u"Other/RefreshU.bmp", u"Other/RefreshD.bmp",
        u"Other/BackN.bmp", u"Other/BackU.bmp", u"Other/BackD.bmp", u"Other/ScanN.bmp",
        u"Other/ScanU.bmp", u"Other/ScanD.bmp", u"Other/PauseScanN.bmp", u"Other/PauseScanU.bmp",
        u"Other/PauseScanD.bmp", u"Other/SaveScanN.bmp", u"Other/SaveScanU.bmp",
        u"Other/SaveScanD.bmp", u"Other/HelpN.bmp", u"Other/HelpU.bmp", u"Other/HelpD.bmp",
        u"Other/RecoveryN.bmp", u"Other/RecoveryU.bmp", u"Other/RecoveryD.bmp",
        u"Other/FileDlgBg.bmp",
    };
    return names;
}

WString BannerImageName()
{
    // Version "Pro" gives "Banner/Pro.bmp", which AddSkinImage then puts under the brand folder.
    return u"Banner/" + GetBaseCfg(u"Version") + u".bmp";
}

void ClearSkinImages()
{
    // The data block is freed before the SkinImage block, because its pointer is read from that
    // struct.
    for (auto& entry : g_SkinImages) {
        FreeConfigBlock(entry.image->data);
        FreeConfigBlock(entry.image);
    }
    // Cleared after freeing so no entry keeps a pointer to a released block.
    g_SkinImages.clear();
}

} // namespace kv

void AddSkinImage(const uint8_t* data, uint32_t size, const WString& name)
{
    MemZipFile file;
    // MemZipFile stores its size as int32_t, so larger blocks are skipped.
    if (size > uint32_t(INT32_MAX))
        return;
    file.size = int32_t(size);
    file.data = data;
    zlib_filefunc64_def funcs;
    FillMemZipFuncs(&funcs);
    uint8_t* bytes = nullptr;
    uint32_t count = 0;
    // A missing, empty or over-limit member adds no entry, so GetSkinImage returns null for that
    // name.
    if (!ReadZipMember(&file, &funcs, GetBaseCfg(u"Brand") + u"/" + name, &bytes, &count))
        return;
    // The struct is raw config-block memory, so both fields are assigned explicitly. The key drops
    // the brand folder and is upper-cased: "Dlg/MainDlg.bmp" becomes "DLG/MAINDLG.BMP".
    auto* image = reinterpret_cast<SkinImage*>(kv::AllocConfigBlock(sizeof(SkinImage), kSkinImageTag));
    image->data = bytes;
    image->size = count;
    g_SkinImages.push_back({kv::UpperAscii(name), image});
}

void AddSkinImages(const uint8_t* data, uint32_t size, const std::vector<WString>& names)
{
    for (const WString& name : names)
        AddSkinImage(data, size, name);
}

void LoadSkinImages(const uint8_t* data, uint32_t size)
{
    // The banner is added before the fixed names.
    AddSkinImage(data, size, kv::BannerImageName());
    AddSkinImages(data, size, kv::SkinImageNames());
}

SkinImage* GetSkinImage(const WString& name)
{
    // The query is upper-cased the same way as the stored keys, so "dlg/maindlg.bmp" finds
    // "Dlg/MainDlg.bmp". The search is linear, returns the first match, and returns null when
    // nothing matches.
    const WString key = kv::UpperAscii(name);
    for (const auto& entry : g_SkinImages)
        if (entry.name == key)
            return entry.image;
    return nullptr;
}
