/*
 * Loads the program's configuration from two files next to the executable. Base.dat is an ini file
 * whose "Setting" values (brand, edition, language, owner and a few optional switches) go into the
 * base table. Recovery.dat is read whole and checked for byte count and MD5 against built-in
 * constants. It is then descrambled in place and opened as a zip straight from memory through the
 * MemZip callbacks. From the brand's VerCfg.txt and the language file it fills the soft-config and
 * language tables. ReadBaseCfg must run first, because the member paths and the version filter
 * come from the base table.
 */
#include "config/ResourcePackage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "config/CfgTable.h"
#include "config/ConfigIo.h"
#include "config/Edition.h"
#include "config/EngineOptions.h"
#include "config/IniFile.h"
#include "config/PackageScramble.h"
#include "config/SkinImages.h"
#include "KvPackageConsts.h"


namespace {

// Members whose directory entry claims more than this are not read, which also keeps every
// accepted size within uint32_t.
constexpr uint32_t kMaxMemberSize = 1073741824; // 1 GiB
constexpr uint16_t kZipMemberTag = 60;
// Longer values are cut to this many UTF-16 units. The cut happens before the emptiness check, in
// both ReadBaseDat and the optional settings.
constexpr size_t kMaxBaseValueUnits = 259;

// Pause before the second Base.dat attempt; SetBaseDatRetryDelay changes it.
int g_baseDatRetryMs = 1000;

// --- memory file functions for minizip ---------------------------------

voidpf ZCALLBACK MemZipOpen(voidpf, const void* descriptor, int)
{
    // The descriptor is the MemZipFile handed to unzOpen2_64 as its path. Const is cast away
    // because the reader's position lives in it. Returning null for an empty or dataless block
    // makes the zip open fail, and resetting the position lets one MemZipFile be opened again.
    auto* file = static_cast<MemZipFile*>(const_cast<void*>(descriptor));
    if (file == nullptr || file->size <= 0 || file->data == nullptr)
        return nullptr;
    file->position = 0;
    return file;
}

uLong ZCALLBACK MemZipRead(voidpf, voidpf stream, void* buf, uLong count)
{
    auto* file = static_cast<MemZipFile*>(stream);
    if (file == nullptr || file->data == nullptr || buf == nullptr)
        return 0;
    const uint32_t size = uint32_t(file->size);
    if (file->position >= size)
        return 0;
    // The request is clamped to what is left. With size 100, position 90 and count 64, it copies
    // 10 bytes and leaves position at 100; the next call returns 0, which minizip takes as end of
    // data.
    const uLong left = size - file->position;
    if (count > left)
        count = left;
    std::memcpy(buf, file->data + file->position, count);
    file->position += uint32_t(count);
    return count;
}

// The package is read-only: nothing is ever written into it.
uLong ZCALLBACK MemZipWrite(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T ZCALLBACK MemZipTell(voidpf, voidpf stream)
{
    auto* file = static_cast<MemZipFile*>(stream);
    if (file == nullptr || file->data == nullptr)
        return ZPOS64_T(-1);
    return file->position;
}

// Positions outside the block are refused so that a damaged directory
// cannot move the reader anywhere else.
long ZCALLBACK MemZipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* file = static_cast<MemZipFile*>(stream);
    if (file == nullptr || file->data == nullptr)
        return -1;
    // For CUR and END the offset is first checked against the size so the sum or difference cannot
    // wrap; the last check rejects targets past the end. With size 100 and position 80, SEEK_CUR
    // 30 gives 110 and fails with the position unchanged, while SEEK_END 0 gives 100 and succeeds.
    const uint64_t size = uint64_t(file->size);
    uint64_t target = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        target = offset;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        if (offset > size)
            return -1;
        target = file->position + offset;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        if (offset > size)
            return -1;
        target = size - offset;
        break;
    default:
        return -1;
    }
    if (target > size)
        return -1;
    file->position = uint32_t(target);
    return 0;
}

// The MemZipFile belongs to the caller, so closing has nothing to release.
int ZCALLBACK MemZipClose(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK MemZipError(voidpf, voidpf)
{
    return 0;
}

int32_t ReadMemberFromBytes(const uint8_t* data, uint32_t size, const WString& name,
                            uint8_t** out, uint32_t* outSize)
{
    // MemZipFile keeps its size as int32_t, so larger blocks are refused rather than cast to a
    // negative size.
    if (size > uint32_t(INT32_MAX))
        return 0;
    MemZipFile file;
    file.size = int32_t(size);
    file.data = data;
    zlib_filefunc64_def funcs;
    FillMemZipFuncs(&funcs);
    return ReadZipMember(&file, &funcs, name, out, outSize);
}

// Reads a UTF-16 text member and returns its lines; 0 when the member is
// missing or yields no line.
int32_t ReadTextMember(const uint8_t* data, uint32_t size, const WString& name,
                       std::vector<WString>& lines)
{
    uint8_t* text = nullptr;
    uint32_t textSize = 0;
    if (!ReadMemberFromBytes(data, size, name, &text, &textSize))
        return 0;
    int32_t ok = 0;
    // The byte count is halved into UTF-16 units, so an odd trailing byte is ignored, and a member
    // under 2 bytes gives 0.
    if (textSize >= 2)
        ok = SplitUtf16Lines(text, textSize / 2, lines);
    // The member buffer is released whether or not any line came out of it.
    kv::FreeConfigBlock(text);
    return ok;
}

// Only the exact value "1" counts as on; "true", "01" or an empty value are off.
bool IsOn(const WString& key)
{
    return GetSoftCfg(key) == u"1";
}

} // namespace

// Sets every callback the zip reader calls. opaque stays null because each callback finds its
// block through the stream argument.
void FillMemZipFuncs(zlib_filefunc64_def* funcs)
{
    funcs->zopen64_file = MemZipOpen;
    funcs->zread_file = MemZipRead;
    funcs->zwrite_file = MemZipWrite;
    funcs->ztell64_file = MemZipTell;
    funcs->zseek64_file = MemZipSeek;
    funcs->zclose_file = MemZipClose;
    funcs->zerror_file = MemZipError;
    funcs->opaque = nullptr;
}

int32_t ReadZipMember(MemZipFile* archive, zlib_filefunc64_def* funcs, const WString& name,
                      uint8_t** out, uint32_t* size)
{
    *out = nullptr;
    unzFile zip = unzOpen2_64(archive, funcs);
    if (zip == nullptr)
        return 0;
    // Zip names are matched as UTF-8. An empty name, or one of 256 bytes or more, is never looked
    // up.
    const std::string member = kv::U8(name);
    int32_t result = 0;
    unz_file_info64 info{};
    // 2: names compare without regard to case.
    if (!member.empty() && member.size() < 256 && unzLocateFile(zip, member.c_str(), 2) == UNZ_OK &&
        unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK) {
        *size = uint32_t(std::min<uint64_t>(info.uncompressed_size, UINT32_MAX));
        // *size is already set to the entry's size (capped at UINT32_MAX) even when the checks
        // here fail, so only the return value tells whether *out holds data. Empty and over-limit
        // members are refused.
        if (info.uncompressed_size != 0 && info.uncompressed_size <= kMaxMemberSize &&
            unzOpenCurrentFile(zip) == UNZ_OK) {
            const uint32_t total = uint32_t(info.uncompressed_size);
            uint8_t* buffer = kv::AllocConfigBlock(total, kZipMemberTag);
            uint32_t done = 0;
            // unzReadCurrentFile may return fewer bytes than asked, so it is called until the
            // buffer is full. It stops on 0 (end of data) or a negative error.
            while (done < total) {
                const int got = unzReadCurrentFile(zip, buffer + done, total - done);
                if (got <= 0)
                    break;
                done += uint32_t(got);
            }
            // A member shorter than its directory entry says is an error too:
            // the rest of the buffer would be handed out as if it were data.
            unzCloseCurrentFile(zip);
            if (done == total) {
                *out = buffer;
                result = 1;
            } else {
                kv::FreeConfigBlock(buffer);
            }
        }
    }
    // Every path past a successful unzOpen2_64 reaches this close.
    unzClose(zip);
    return result;
}

int32_t ReadBaseDat(const WString& key, WString& out)
{
    const std::string path = kv::JoinConfigPath(kv::ConfigProgramDir(), "Base.dat");
    // Two attempts at most: the second follows the delay. A file that will not load, lacks the
    // key, or holds an empty value both times gives 0, and out is left untouched.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(g_baseDatRetryMs));
        kv::IniFile ini;
        WString value;
        if (ini.Load(path) && ini.Get(u"Setting", key, value)) {
            if (value.size() > kMaxBaseValueUnits)
                value.resize(kMaxBaseValueUnits);
            if (!value.empty()) {
                out = value;
                return 1;
            }
        }
    }
    return 0;
}

int32_t ReadBaseCfg(WString& error)
{
    // Checked in this order: the first missing key stops the load with its own error text. Values
    // stored before that stay in the table. Each key is stored with a trailing colon, e.g. "Brand"
    // becomes "Brand:".
    static const struct {
        const char16_t* key;
        const char16_t* error;
    } required[] = {
        {u"Brand", u"ReadBaseCfg err 1"},
        {u"Version", u"ReadBaseCfg err 2"},
        {u"language", u"ReadBaseCfg err 3"},
    };
    for (const auto& r : required) {
        WString value;
        if (!ReadBaseDat(r.key, value)) {
            error = r.error;
            return 0;
        }
        // An edition named on the command line replaces Base.dat's.
        if (std::u16string_view(r.key) == u"Version" && !kv::EditionVersion().empty())
            value = kv::EditionVersion();
        g_BaseCfgTable.Set(WString(r.key) + u":", value);
    }
    WString value;
    // Owner is optional: its absence does not fail the load, but ReadBaseDat still spends the
    // retry delay before giving up.
    if (ReadBaseDat(u"Owner", value))
        g_BaseCfgTable.Set(u"Owner:", value);
    // The optional settings the options record takes (ReadEngineOptions);
    // absent means off or the default, so they are read once, without the
    // retry.
    kv::IniFile ini;
    // A Base.dat that fails to load here just leaves the optional settings unset; the function
    // still returns 1.
    if (ini.Load(kv::JoinConfigPath(kv::ConfigProgramDir(), "Base.dat"))) {
        for (const char16_t* key : {u"NoPickFile", u"NoNtfsMateFile", u"NoParseLsn", u"NoFixRecycle", u"CodePage"}) {
            WString v;
            if (ini.Get(u"Setting", key, v) && !v.empty()) {
                if (v.size() > kMaxBaseValueUnits)
                    v.resize(kMaxBaseValueUnits);
                g_BaseCfgTable.Set(WString(key) + u":", v);
            }
        }
    }
    return 1;
}

void GetSoftCfgKeys(std::vector<WString>& keys)
{
    // Each key carries the colon used in the table. LoadVerCfgFile tries the keys in this order
    // and stops at the first one AddSoftCfgKey accepts for a line.
    static const char16_t* const kKeys[] = {
        u"QQ:", u"Web:", u"ProDown:", u"ProName:", u"WebParam:", u"Company:", u"SoftCreater:",
        u"SingleRunStr:", u"SaveDir:", u"Splash:", u"ParseFileSys:", u"ShowProInfo:",
        u"ShowAllFile:", u"ClassifyFile:", u"SetParam:", u"MustScanEnd:", u"VideoSampleSize:",
        u"VideoSample01:", u"VideoSample02:", u"VideoSample20:", u"MtsFragRecovery:",
        u"MovFragRecovery:", u"Advert:", u"ShowUsbDev:", u"NormalName:", u"Key:", u"LocalName:",
        u"ShowDev:", u"NewMenu:", u"Android:", u"Iphone:", u"VideoHelp:", u"HelpSoft:",
        u"HelpParam:", u"HelpDeep:", u"HelpDelete:", u"HelpFormat:", u"HelpUsbDev:",
        u"HelpRecycle:", u"HelpPartLost:", u"HelpFileSel:", u"SoftDown:", u"NeedUpdate:",
        u"MustUpdate:", u"cmf:", u"tmp:", u"Link1:", u"Link2:", u"Link3:", u"Link4:", u"Link5:",
        u"ShowLoadImage:", u"ShowSaveSet:", u"ShowServeQQ:", u"SureQuit:", u"ServerMail:",
        u"SupporterQQ:", u"SupporterTelePhone:", u"SupporterMobilePhone:",
        // The main window's brand choices and help pages.
        u"MenuButton:", u"ShortMenu:", u"AboutMaker:", u"HideCopyright:", u"AllFilesModes:",
        u"ServiceAction:", u"ServiceText:", u"HelpButtonText:", u"ExpertPhone:", u"ExpertQQ:",
        u"PageVideoHelp:", u"PageHelp:", u"PageFindFile:", u"PageFileErr:", u"PageClone:", u"PageMov:",
        u"PageMts:",
    };
    // Cleared first so a reused vector does not collect duplicates.
    keys.clear();
    for (const char16_t* k : kKeys)
        keys.emplace_back(k);
}

int32_t LoadVerCfgFile(const uint8_t* data, uint32_t size)
{
    std::vector<WString> lines;
    // The member sits in the brand's folder: brand "X" gives "X/VerCfg.txt". Lines that match no
    // key are skipped, and the function returns 1 even when none matched.
    if (!ReadTextMember(data, size, GetBaseCfg(u"Brand") + u"/VerCfg.txt", lines))
        return 0;
    std::vector<WString> keys;
    GetSoftCfgKeys(keys);
    const WString version = GetBaseCfg(u"Version");
    for (const WString& line : lines)
        for (const WString& key : keys)
            if (AddSoftCfgKey(line, version, key))
                break;
    return 1;
}

int32_t LoadLangFile(const uint8_t* data, uint32_t size)
{
    std::vector<WString> lines;
    // The member path is "Lang/<Language>.txt". g_LangLoaded is set only after every line has been
    // parsed.
    if (!ReadTextMember(data, size, u"Lang/" + GetBaseCfg(u"Language") + u".txt", lines))
        return 0;
    for (const WString& line : lines)
        ParseLangText(line);
    g_LangLoaded = 1;
    return 1;
}

// Uses the package constants built into this program and discards the verified archive.
int32_t GetSoftCfgFromFile(WString& error)
{
    return kv::GetSoftCfgFromFile(error, kv::BuiltInPackageCheck(), nullptr);
}

int32_t InitSoftCfg(WString& error)
{
    return kv::InitSoftCfg(error, kv::BuiltInPackageCheck());
}

namespace kv {

PackageCheck BuiltInPackageCheck()
{
    return PackageCheck{KV_PACKAGE_MASK, KV_PACKAGE_SIZE, KV_PACKAGE_MD5};
}

int32_t GetSoftCfgFromFile(WString& error, const PackageCheck& check, std::vector<uint8_t>* archive)
{
    std::vector<uint8_t> bytes;
    // Both a missing file and an empty one give "err 1".
    if (!ReadConfigFile(JoinConfigPath(ConfigProgramDir(), "Recovery.dat"), bytes) || bytes.empty()) {
        error = u"GetSoftCfgFromFile err 1";
        return 0;
    }
    // The size is compared before the costlier digest. The digest covers the stored, still
    // scrambled bytes, compared as exact text.
    if (bytes.size() != check.size || Md5HexText(bytes.data(), bytes.size()) != Utf8ToUtf16(check.digest)) {
        error = u"GetSoftCfgFromFile err 3";
        return 0;
    }
    // Descrambling comes after verification, because the digest is over the scrambled form. Doing
    // it first would make every check fail.
    ScramblePackage(bytes.data(), bytes.size(), check.mask);
    const uint32_t size = uint32_t(bytes.size());
    // The version settings load before the language file; the separate error texts show which
    // member failed.
    if (!LoadVerCfgFile(bytes.data(), size)) {
        error = u"GetSoftCfgFromFile err 4";
        return 0;
    }
    if (!LoadLangFile(bytes.data(), size)) {
        error = u"GetSoftCfgFromFile err 5";
        return 0;
    }
    // The bytes are moved out only on full success, so on any error *archive keeps its previous
    // contents.
    if (archive != nullptr)
        *archive = std::move(bytes);
    return 1;
}

int32_t InitSoftCfg(WString& error, const PackageCheck& check)
{
    // The skin images come from the same verified bytes: reading the file a
    // second time would use data that was never checked.
    std::vector<uint8_t> archive;
    // The archive is kept from this call so the skin images come from the same bytes that were
    // checked.
    if (!GetSoftCfgFromFile(error, check, &archive))
        return 0;
    g_SoftCfgLoaded = 1;
    LoadEngineOptions();
    // A package without a Key value fails here, after the tables and g_SoftCfgLoaded have already
    // been filled.
    if (GetSoftCfg(u"Key").empty())
        return 0;
    // The video switches only turn on here; nothing later turns them off.
    EngineOptions options = *EngineOptionsNow();
    // Each switch is ORed: a value of "1" turns it on, and one already on stays on whatever the
    // setting says. For example, false with "1" gives true, and true with "0" stays true.
    options.movFragRecovery = options.movFragRecovery || IsOn(u"MovFragRecovery");
    options.mtsFragRecovery = options.mtsFragRecovery || IsOn(u"MtsFragRecovery");
    options.videoSampleSize = options.videoSampleSize || IsOn(u"VideoSampleSize");
    options.videoSample01 = options.videoSample01 || IsOn(u"VideoSample01");
    options.videoSample02 = options.videoSample02 || IsOn(u"VideoSample02");
    options.videoSample20 = options.videoSample20 || IsOn(u"VideoSample20");
    SetEngineOptions(options);
    // Skin images load last, from the descrambled archive; missing ones are skipped and do not
    // fail the call.
    LoadSkinImages(archive.data(), uint32_t(archive.size()));
    return 1;
}

void SetBaseDatRetryDelay(int milliseconds)
{
    // No range check: 0 makes the second attempt immediate.
    g_baseDatRetryMs = milliseconds;
}

// The Base.dat retry delay is not reset here.
void ResetConfigState()
{
    g_LangTable.Clear();
    g_BaseCfgTable.Clear();
    g_SoftCfgTable.Clear();
    g_LangLoaded = 0;
    g_SoftCfgLoaded = 0;
    SetEngineOptions(EngineOptions{});
    ClearSkinImages();
    SetEditionVersion(WString());
}

} // namespace kv
